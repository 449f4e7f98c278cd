# cmake -DSPV=<module.spv> -DSYMBOL=<array name> -DOUT=<file.cpp> -P EmbedSpirv.cmake
# Writes the SPIR-V module as a constant array of 32-bit words and its byte size.
file(READ "${SPV}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR rem "${hex_len} % 8")
if(hex_len EQUAL 0 OR NOT rem EQUAL 0)
  message(FATAL_ERROR "${SPV} is not a SPIR-V module")
endif()
# Bytes are little-endian: word = b3 b2 b1 b0.
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1u," words "${hex}")
string(REGEX REPLACE "((0x........u,){8})" "\\1\n  " words "${words}")
math(EXPR bytes "${hex_len} / 2")
file(WRITE "${OUT}.tmp"
"// Generated from ${SPV}; do not edit.\n#include <cstddef>\n#include <cstdint>\n\n"
"extern const uint32_t ${SYMBOL}[] = {\n  ${words}\n};\n"
"extern const size_t ${SYMBOL}_bytes = ${bytes};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
