# Writes a C++ source that holds a file's bytes, so the program carries the file inside itself.
#
#   cmake -DINPUT=<file> -DOUTPUT=<source.cc> -DNAMESPACE=<ns> -DSYMBOL=<name> -P EmbedFile.cmake
#
# The source defines `const std::string_view <ns>::<name>` over the file's bytes. Build rules use
# corvane_embed_file() from Corvane.cmake, which reruns this whenever the file changes.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Break the initializer into lines of 16 bytes so compilers and editors stay comfortable (CMake's
# regular expressions have no counted repetition).
string(REPEAT "'[^']+'," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${name} at build time; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "namespace {\n"
  "constexpr char kData[${size} + 1] = {\n  ${bytes}'\\0'};\n"
  "}  // namespace\n\n"
  "extern const std::string_view ${SYMBOL};\n"
  "const std::string_view ${SYMBOL}(kData, ${size});\n\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
