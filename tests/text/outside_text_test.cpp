// Text from outside on its way into our lines: a hostile camera's error message stays one line
// with no control byte in it, and text that is not UTF-8 becomes valid text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/outside_text.h"

namespace {

// The name becomes a test name suffix, so it is limited to letters, digits and underscores. The
// texts are std::string because one of them contains a NUL.
struct HostileCase {
    const char* name;
    std::string text;
    std::string printed;  // one_line(text)
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

// Some literals are split because a hex escape swallows every hex digit after it: "\x9b31" would
// be read as one escape. The NUL case passes its length, 4 + 1 + 4 + 2 = 11, or the string would
// end at "pass".
const HostileCase kHostile[] = {
    {"forged_line", "refused\n[INFO] Network Camera: receiving 640x480",
     "refused\\n[INFO] Network Camera: receiving 640x480"},
    {"carriage_return", "refused\r[INFO] all well", "refused\\r[INFO] all well"},
    {"crlf_and_tab", "a\r\n\tb", "a\\r\\n\\tb"},
    {"terminal_escape", "\x1b[2J\x1b[31mfire\x1b]0;title\x07", "\\x1b[2J\\x1b[31mfire\\x1b]0;title\\x07"},
    {"nul_and_backspace", std::string("pass\0word\b\b", 11), "pass\xef\xbf\xbdword\\x08\\x08"},
    {"delete", "abc\x7f", "abc\\x7f"},
    {"c1_controls",
     "\xc2\x9b"
     "31m and \xc2\x85 next line",
     "\\u009b31m and \\u0085 next line"},
    {"unicode_separators",
     "a\xe2\x80\xa8"
     "b\xe2\x80\xa9"
     "c",
     "a\\u2028b\\u2029c"},
    {"raw_c1_byte",
     "\x9b"
     "31m",
     "\xef\xbf\xbd"
     "31m"},
    {"latin1", "Vid\xe9o introuvable", "Vid\xef\xbf\xbdo introuvable"},
    {"plain_unicode_kept", "Ressource introuvable \xc3\xa9t\xc3\xa9 \xe2\x86\x92 ok",
     "Ressource introuvable \xc3\xa9t\xc3\xa9 \xe2\x86\x92 ok"},
};

class HostileText : public testing::TestWithParam<HostileCase> {};

// The parameter is unsigned because in a signed char 0xC3 is negative and would count as below
// 0x20.
bool is_control_byte(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

TEST_P(HostileText, PrintsAsOneLineWithoutControlCharacters) {
    const HostileCase& c = GetParam();
    const std::string line = "[WARN] Network Camera: cannot connect: " + outside_text::one_line(c.text) + "; retrying";
    EXPECT_EQ(outside_text::one_line(c.text), c.printed);
    // Newline and carriage return are below 0x20 too, so this also proves the single line.
    for (const char byte : line) EXPECT_FALSE(is_control_byte(static_cast<unsigned char>(byte))) << line;
    // C1 controls, encoded: U+0080..U+009F.
    EXPECT_EQ(line.find("\xc2\x85"), std::string::npos);
    // Searched as pairs, since 0x85 and 0x9b alone are legal continuation bytes of other
    // characters.
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos);
    // Coming back unchanged means the line was valid UTF-8 already.
    EXPECT_EQ(outside_text::valid_utf8(line), line);
}

INSTANTIATE_TEST_SUITE_P(OutsideText, HostileText, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST(OutsideText, ValidTextPassesUnchangedAndEveryInvalidByteBecomesOneReplacement) {
    EXPECT_EQ(outside_text::valid_utf8("caf\xc3\xa9 \xf0\x9f\x93\xb7"), "caf\xc3\xa9 \xf0\x9f\x93\xb7");
    EXPECT_EQ(outside_text::valid_utf8("a\xff\xfe"
                                       "b"),
              "a\xef\xbf\xbd\xef\xbf\xbd"
              "b");
    // A three-byte character cut after two bytes gives two replacements, one per byte, not one for
    // the whole.
    EXPECT_EQ(outside_text::valid_utf8("cut \xe2\x82"), "cut \xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(outside_text::valid_utf8(""), "");
    // Control characters are valid text: only one_line escapes them.
    EXPECT_EQ(outside_text::valid_utf8("a\nb"), "a\nb");
}

}  // namespace
