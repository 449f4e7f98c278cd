# FFTW 3: the independent reference of the numerical tests and the peer of the
# benchmarks. PkgConfig::FFTW3, and vorn_fftw3_threads for its threaded planner
# (Debian ships no pkg-config file for that library; it sits beside fftw3).
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET GLOBAL fftw3)
find_library(FFTW3_THREADS_LIBRARY fftw3_threads HINTS ${FFTW3_LIBRARY_DIRS} REQUIRED)
add_library(vorn_fftw3_threads INTERFACE)
target_link_libraries(vorn_fftw3_threads INTERFACE ${FFTW3_THREADS_LIBRARY} PkgConfig::FFTW3
                      Threads::Threads)
