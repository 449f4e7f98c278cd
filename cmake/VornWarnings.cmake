# Interface target carrying the project's warning and sanitizer flags.
add_library(vorn_warnings INTERFACE)
target_compile_options(vorn_warnings INTERFACE -Wall -Wextra)

set(VORN_SANITIZE "" CACHE STRING
    "Sanitizers to build with: empty, address,undefined, or thread")
if(VORN_SANITIZE)
  target_compile_options(vorn_warnings INTERFACE
      -fsanitize=${VORN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(vorn_warnings INTERFACE -fsanitize=${VORN_SANITIZE})
endif()
