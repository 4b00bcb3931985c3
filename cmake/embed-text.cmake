# Writes OUT, a C++ source that defines `std::string_view NAME()` (in NAMESPACE)
# returning the bytes of the file IN, so that the binary carries the file.
# Run with cmake -DIN=... -DOUT=... -DNAMESPACE=... -DNAME=... -P embed-text.cmake.
file(READ "${IN}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\nstd::string_view ${NAME}() {\n  static constexpr char kBytes[] = {${bytes} '\\0'};\n  return {kBytes, sizeof kBytes - 1};\n}\n\n}  // namespace ${NAMESPACE}\n")
