# Interface targets for the project's own targets: vorn_warnings (the warning
# flags) and vorn_sanitizers (the sanitizers chosen with VORN_SANITIZE).
add_library(vorn_warnings INTERFACE)
target_compile_options(vorn_warnings INTERFACE -Wall -Wextra)

set(VORN_SANITIZE "" CACHE STRING
    "Sanitizers to build with: empty, address,undefined, or thread")
add_library(vorn_sanitizers INTERFACE)
if(VORN_SANITIZE)
  target_compile_options(vorn_sanitizers INTERFACE
      -fsanitize=${VORN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(vorn_sanitizers INTERFACE -fsanitize=${VORN_SANITIZE})
endif()
