/*
 * Table-driven checks of base::text on UTF-8 byte strings, where bad bytes are cases of their own.
 * trim stops at a bad byte and keeps it, decode_lossy and lower turn each one into U+FFFD, and
 * valid_prefix ends just before the first. The path helpers take the last component past trailing
 * slashes and ".", and give nothing for a trailing "..". parse_unsigned accepts only whole decimal
 * text that fits the requested type.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace text = base::text;
using namespace std::string_literals;

namespace {

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"  plain \t\n", "plain"},
        {"\v\fmain\r", "main"},
        {"main\u0085", "main"},
        {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
        {"a  b", "a  b"},
        {"\u200bzero\u200b", "\u200bzero\u200b"},  // a zero width space is not white space
        {"", ""},
        {" \u0085 \u3000 ", ""},
        // Invalid bytes are kept, and stop the trim.
        {" \xff x\xc2 ", "\xff x\xc2"},
        {"\x85main", "\x85main"},  // a lone continuation byte, not U+0085
        {"\0 x \0"s, "\0 x \0"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trim(c.in), c.want) << c.in;
        // is_blank must be true exactly when trimming leaves nothing, so both are checked on one
        // table.
        EXPECT_EQ(text::is_blank(c.in), c.want.empty()) << c.in;
    }
    // One-sided trims: only the start or only the end loses its blanks, the ideographic space
    // included.
    EXPECT_EQ(text::trim_start("\u3000 a \u3000"), "a \u3000");
    EXPECT_EQ(text::trim_end("\u3000 a \u3000"), "\u3000 a");
}

TEST(DecodeLossy, EachInvalidByteBecomesReplacement) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain ü 🙂", "plain ü 🙂"},
        {"a\xff"
         "b",
         "a" + fffd + "b"},
        {"\xe2\x82", fffd + fffd},             // a cut sequence: one per byte
        {"\xed\xa0\x80", fffd + fffd + fffd},  // a surrogate is not UTF-8
        {"\xc0\xaf", fffd + fffd},             // an overlong slash
        {"nul\0inside\0"s, "nul\0inside\0"s},  // NUL is a character
        {"\0\xff\0"s, "\0"s + fffd + "\0"s},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::decode_lossy(c.in), c.want) << c.in;
}

// ASCII is skipped in blocks: a character or a bad byte at any offset, near
// or across a block's edge, is still seen where it is.
TEST(ValidPrefix, FindsTheFirstBadByteAtEveryOffset) {
    struct Case {
        std::string seq;
        std::size_t valid;  // bytes of seq that are valid
    } cases[] = {
        {"\xff", 0},
        {"\xc3\xbc", 2},          // ü
        {"\xc3", 0},              // cut before its second byte
        {"\xf0\x9f\x99\x82", 4},  // a four-byte emoji
        {"\xed\xa0\x80", 0},      // a surrogate
        {"\x80", 0},              // a lone continuation byte
    };
    for (const auto& c : cases)
        for (std::size_t at = 0; at <= 140; ++at)
            for (std::size_t tail : {0, 1, 70}) {
                std::string s = std::string(at, 'a') + c.seq + std::string(tail, 'b');
                // For example, with at = 10 and seq "\xc3" (valid 0), the bad byte is the
                // eleventh, so the answer is 10. For "\xc3\xbc" (valid 2) the whole string is
                // valid and the answer is its length. Offsets up to 140 move the sequence within
                // and across blocks. Tails of 0, 1 and 70 put it last, before one byte, or before
                // a long ASCII run.
                std::size_t want = c.valid == c.seq.size() ? s.size() : at;
                EXPECT_EQ(text::valid_prefix(s), want) << "offset " << at << ", tail " << tail;
            }
}

TEST(Lower, FullUnicodeAndSafeOnBadInput) {
    EXPECT_EQ(text::lower("MAIN"), "main");
    EXPECT_EQ(text::lower("ÄÖÜ Ω"), "äöü ω");
    EXPECT_EQ(text::lower("A\xff"
                          "B"),
              "a\xEF\xBF\xBD"
              "b");
    // NUL is kept as a character rather than ending the text.
    EXPECT_EQ(text::lower("A\0B"s), "a\0b"s);
}

TEST(Lines, SplitAtLineFeeds) {
    using V = std::vector<std::string>;
    EXPECT_EQ(text::lines(""), V{});
    EXPECT_EQ(text::lines("a\r\nb\n\nc"), (V{"a", "b", "", "c"}));
    EXPECT_EQ(text::lines("a\n"), V{"a"});
    EXPECT_EQ(text::lines("a\r"), V{"a\r"});  // only a carriage return before a line feed goes
    EXPECT_EQ(text::nonblank_lines("  a \n\u3000\n\nb\r\n"), (V{"a", "b"}));
    EXPECT_EQ(text::join({"a", "b", ""}, ", "), "a, b, ");
    EXPECT_EQ(text::join({}, ", "), "");
}

TEST(LastComponent, SkipsSeparatorsAndDot) {
    struct Case {
        const char* path;
        std::optional<std::string_view> want;
    } cases[] = {
        {"/home/me/work", "work"}, {"/home/me/work//", "work"}, {"/home/me/work/.", "work"},   {"work", "work"},
        {"/", std::nullopt},       {"", std::nullopt},          {"/home/me/..", std::nullopt}, {"../x", "x"},
        {"./.", std::nullopt},
    };
    // nullopt when only separators, "." or a trailing ".." are left.
    for (const auto& c : cases) EXPECT_EQ(text::last_component(c.path), c.want) << c.path;
}

TEST(DisplayName, LastComponentOrWholePath) {
    struct Case {
        std::string path, name;
    } cases[] = {
        {"/home/me/work", "work"},
        {"/home/me/work/", "work"},
        {"/home/me/work//", "work"},
        {"/home/me/work/.", "work"},
        {"work", "work"},
        {"/", "/"},
        {"//", "//"},
        {"/home/me/..", "/home/me/.."},
        {"/srv/caf\xff"
         "e",
         "caf\xEF\xBF\xBD"
         "e"},
        {"/srv/caf\xC3\xA9", "caf\xC3\xA9"},
    };
    // The whole path is kept when there is no last component, as for "/" and "/home/me/..". The
    // name is decoded lossily, so "\xff" shows as U+FFFD.
    for (const auto& c : cases) EXPECT_EQ(text::display_name(c.path), c.name) << c.path;
}

TEST(ParseUnsigned, WholeTextOnly) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> v;
    } cases[] = {
        {"8192", 8192u},
        {"+512", 512u},
        {"0", 0u},
        {"007", 7u},
        {"4294967295", 4294967295u},
        {"-1", std::nullopt},
        {"12.5", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"1e3", std::nullopt},
        {"++1", std::nullopt},
        {"abc", std::nullopt},
    };
    // Leading zeros and a single leading plus are accepted. Blanks, minus signs, fractions,
    // exponents and values past the maximum give nullopt.
    for (const auto& c : cases) EXPECT_EQ(text::parse_unsigned<std::uint32_t>(c.text), c.v) << '"' << c.text << '"';
}

// The limit is that of the requested type: 255 fits uint8_t and 256 does not, and the same holds
// at 2^64 for uint64_t.
TEST(ParseUnsigned, WidthOfTheType) {
    EXPECT_EQ(text::parse_unsigned<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(text::parse_unsigned<std::uint64_t>("18446744073709551616"), std::nullopt);
    EXPECT_EQ(text::parse_unsigned<std::uint8_t>("255"), 255);
    EXPECT_EQ(text::parse_unsigned<std::uint8_t>("256"), std::nullopt);
}

}  // namespace
