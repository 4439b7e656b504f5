#include "base/escape.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string fmt_u(unsigned c) {
    char b[8];
    g_snprintf(b, sizeof b, "\\u%04x", c);
    return b;
}

TEST(Quoted, EscapesOnlyWhatIsNotPrintable) {
    struct Case {
        std::string in, want;
    };
    std::vector<Case> cases = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\path", "\"C:\\\\path\""},
        {"a\nb\r\n", "\"a\\nb\\r\\n\""},
        {std::string("nul\0end", 7), "\"nul\\0end\""},
        {"\x7f\x01", "\"\\u{7f}\\u{1}\""},
        {"zero\u200bwidth", "\"zero\\u{200b}width\""},
        {"日本語 ü 🙂 'single'", "\"日本語 ü 🙂 'single'\""},
    };
    for (const auto& c : cases) EXPECT_EQ(base::escape::quoted(c.in), c.want) << c.in;
}

TEST(JsonString, EscapesAndReplaces) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain ü", "\"plain ü\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
        {"a\u2028b\u2029", "\"a\\u2028b\\u2029\""},
        {"bad\xff", "\"bad\xEF\xBF\xBD\""},
        {std::string("nul\0", 4), "\"nul\\u0000\""},
        {std::string("\0mid\0dle", 8), "\"\\u0000mid\\u0000dle\""},
        {"\b\f\x0b\x7f", "\"\\u0008\\u000c\\u000b\x7f\""},
        {"'single' <b>&amp;", "\"'single' <b>&amp;\""},
        // Escapes on either side of an 8-byte block's edge, and long clean runs.
        {"0123456\"89abcdef\\", "\"0123456\\\"89abcdef\\\\\""},
        {"C:\\projects\\corvane\\src", "\"C:\\\\projects\\\\corvane\\\\src\""},
        {"01234567\n89abcdef\t", "\"01234567\\n89abcdef\\t\""},
        {"<span style=\"color:#a71d5d;\">int</span>", "\"<span style=\\\"color:#a71d5d;\\\">int</span>\""},
        // Characters that stand as they are: two, three and four bytes,
        // U+2027 just below the line separator, the last code point.
        {"é→🙂\u2027\U0010FFFF", "\"é→🙂\u2027\U0010FFFF\""},
        {"0123456\u2028x", "\"0123456\\u2028x\""},
        // Not well formed: each byte that starts no character becomes U+FFFD.
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                          // overlong "/"
        {"\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},              // overlong, 3 bytes
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},              // a surrogate
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // past U+10FFFF
        {"a\xE2\x80", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},                          // cut off at the end
        {"\xF0\x9F\x99x", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx\""},           // cut off before a letter
        {"\x80\xBF\xF8\xFF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        std::string out = "[";
        base::escape::append_json_string(out, c.in);
        EXPECT_EQ(out, "[" + c.want) << c.in;
    }
}

// What GLib's decoder makes of the text, one character at a time.
std::string json_by_glib(std::string_view in) {
    std::string out = "\"";
    for (std::size_t i = 0; i < in.size();) {
        const gunichar c = in[i] == '\0' ? 0 : g_utf8_get_char_validated(in.data() + i, gssize(in.size() - i));
        if (c == gunichar(-1) || c == gunichar(-2)) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        const std::size_t len = c == 0 ? 1 : std::size_t(g_utf8_skip[static_cast<unsigned char>(in[i])]);
        if (c == '"' || c == '\\')
            out += {'\\', char(c)};
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x2028 || c == 0x2029)
            out += fmt_u(c);
        else
            out.append(in.substr(i, len));
        i += len;
    }
    return out + "\"";
}

// Random byte strings, mostly plain text, with the bytes where escaping and
// validation change their minds, agree with GLib's reading of them.
TEST(JsonString, AgreesWithGlibOnRandomBytes) {
    const unsigned char edges[] = {0x00, 0x01, 0x0a, 0x1f, 0x20, '"',  '\\', 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xa8,
                                   0xa9, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    std::mt19937 rng(20251216);
    for (int round = 0; round < 200000; ++round) {
        std::string in(rng() % 24, 'a');
        for (auto& b : in)
            if (rng() % 2) b = static_cast<char>(edges[rng() % sizeof edges]);
        std::string out;
        base::escape::append_json_string(out, in);
        ASSERT_EQ(out, json_by_glib(in)) << testing::PrintToString(in);
    }
}

}  // namespace
