# Build step: writes the bytes of docs/PROTOCOL.md into a C++ source, so velkor.spec.get serves
# exactly the file in the repository. Run as `cmake -DINPUT=<md> -DOUTPUT=<cpp> -P <this file>`.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from docs/PROTOCOL.md; do not edit.\n"
  "#include <cstddef>\n"
  "extern \"C\" const unsigned char velkor_protocol_md[] = {\n${bytes}0x00};\n"
  "extern \"C\" const std::size_t velkor_protocol_md_size = ${size};\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
