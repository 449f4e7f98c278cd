# FFTW, the independent reference the numerical tests compare against.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET GLOBAL fftw3)
