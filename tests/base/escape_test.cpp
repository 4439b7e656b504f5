#include "base/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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
    };
    for (const auto& c : cases) {
        std::string out = "[";
        base::escape::append_json_string(out, c.in);
        EXPECT_EQ(out, "[" + c.want) << c.in;
    }
}

}  // namespace
