# Writes OUTPUT, a C++ source that defines viewer_page() over the bytes of INPUT.
# Bytes rather than a string literal, so no character of the page needs escaping.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
       "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from viewer/index.html at build time; edit that file instead.
#include \"viewer/viewer_page.h\"

namespace {
// unsigned: bytes above 0x7f (UTF-8) would narrow into a signed char.
constexpr unsigned char kPage[${size} + 1] = {
${bytes}0};
}  // namespace

std::string_view viewer_page() { return {reinterpret_cast<const char*>(kPage), ${size}}; }
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
