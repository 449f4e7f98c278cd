# Environment for the tests of the installed library, the binding and the
# demos in a sanitizer build:
#   VORN_SANITIZER_ENV         for instrumented programs
#   VORN_PYTHON_SANITIZER_ENV  for the (uninstrumented) Python interpreter
# Leak checking is off: the library keeps its device for the life of the
# process by design, and the Vulkan driver's own allocations would be reported.
set(VORN_SANITIZER_ENV "")
set(VORN_PYTHON_SANITIZER_ENV "")
if(VORN_SANITIZE MATCHES "address")
  set(VORN_SANITIZER_ENV ASAN_OPTIONS=detect_leaks=0)
  # The ASan runtime must come first, and libstdc++ be loaded with it so that
  # its exception interceptors find the real functions.
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                  OUTPUT_VARIABLE stdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(VORN_PYTHON_SANITIZER_ENV ${VORN_SANITIZER_ENV} LD_PRELOAD=${asan}:${stdcxx})
endif()
