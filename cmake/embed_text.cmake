# Writes OUT, a C++ file that holds the file IN as the text NAME in the
# namespace NS, declared elsewhere as extern const std::string_view. Run at
# build time:
#   cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<name> -DNS=<namespace> -P embed_text.cmake
file(READ ${IN} hex HEX)
file(SIZE ${IN} size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
set(out "// Made by cmake/embed_text.cmake.\n#include <string_view>\n\nnamespace ${NS} {\nnamespace {\n")
string(APPEND out "const char kBytes[] = {${bytes}0};\n}  // namespace\n\n")
string(APPEND out "extern const std::string_view ${NAME};\nconst std::string_view ${NAME}(kBytes, ${size});\n\n}  // namespace ${NS}\n")
file(WRITE ${OUT} "${out}")
