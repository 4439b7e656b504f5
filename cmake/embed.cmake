# Turns a text file into a C++ source holding it as a byte array.
#   cmake -DIN=file -DOUT=file.cpp -DNAME=symbol [-DTEMPLATE_SAFE=ON] -P embed.cmake
# TEMPLATE_SAFE: the text is later placed inside a JavaScript template literal,
# where a backslash, a backtick or "${" would change it; refuse such a file.
file(READ "${IN}" content)
if(TEMPLATE_SAFE)
  string(FIND "${content}" "\\" bs)
  string(FIND "${content}" "`" bt)
  string(FIND "${content}" "\${" tpl)
  if(NOT bs EQUAL -1 OR NOT bt EQUAL -1 OR NOT tpl EQUAL -1)
    message(FATAL_ERROR "${IN}: the stylesheet must not contain a backslash, a backtick or \"\${\" "
      "(it is injected through a JavaScript template literal); write characters "
      "themselves instead of CSS backslash escapes.")
  endif()
endif()
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the initialiser into lines of 32 bytes so compilers and editors cope.
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.
#include <cstddef>
#include <string_view>
namespace ui::embedded {
namespace { const unsigned char data[] = {
${bytes}0x00};
}
std::string_view ${NAME}() { return std::string_view(reinterpret_cast<const char*>(data), ${size}); }
}  // namespace ui::embedded
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
