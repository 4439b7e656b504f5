// Every character beyond ASCII that the program may show needs a font on the
// machine, or the page draws an empty box in its place. The characters are
// read from the sources: the string literals of the C++ files (escapes
// decoded) and the stylesheet; comments are left out. Fontconfig answers
// which fonts have a character, as it does for the web view.
#include <glib.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {

// Code point -> where it was first seen.
using Glyphs = std::map<char32_t, std::string>;

void append_code_point(std::string& out, char32_t c) {
    char buf[6];
    out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(static_cast<gunichar>(c), buf)));
}

// Characters that are never drawn as a glyph of their own: white space, the
// second block of control characters and the invisible format characters
// (a byte order mark is only ever compared with).
bool drawn(char32_t c) {
    if (base::text::is_space(c) || (c >= 0x80 && c <= 0x9F)) return false;
    if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
        c == 0xFEFF)
        return false;
    return true;
}

void add_text(std::string_view bytes, const std::string& where, Glyphs& out) {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            ++p;  // not UTF-8: a byte string, no text
            continue;
        }
        if (c > 0x7F && drawn(c)) out.emplace(c, where);
        p = g_utf8_next_char(p);
    }
}

bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The bytes of an ordinary C++ string literal's body, escapes decoded; `i`
// stands after the opening quote and ends after the closing one.
std::string cpp_literal(std::string_view s, std::size_t& i, char quote) {
    std::string out;
    while (i < s.size() && s[i] != quote && s[i] != '\n') {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i++];
            continue;
        }
        char e = s[++i];
        ++i;
        auto digits = [&](std::size_t max, bool (*is)(char)) {
            std::size_t from = i;
            while (i < s.size() && i - from < max && is(s[i])) ++i;
            return std::string(s.substr(from, i - from));
        };
        switch (e) {
            case 'x': out += static_cast<char>(std::stoul(digits(8, hex), nullptr, 16)); break;
            case 'u': append_code_point(out, static_cast<char32_t>(std::stoul(digits(4, hex), nullptr, 16))); break;
            case 'U': append_code_point(out, static_cast<char32_t>(std::stoul(digits(8, hex), nullptr, 16))); break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            default:
                if (e >= '0' && e <= '7') {
                    --i;
                    out += static_cast<char>(
                        std::stoul(digits(3, [](char c) { return c >= '0' && c <= '7'; }), nullptr, 8));
                } else {
                    out += e;  // \\ \" \' \? and the other one-letter escapes are ASCII
                }
        }
    }
    if (i < s.size()) ++i;
    return out;
}

// The characters of the string and character literals of C++ source text.
void scan_cpp(std::string_view s, const std::string& where, Glyphs& out) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.substr(i, 2) == "//") {
            i = s.find('\n', i);
            if (i == std::string_view::npos) return;
        } else if (s.substr(i, 2) == "/*") {
            i = s.find("*/", i + 2);
            if (i == std::string_view::npos) return;
            i += 2;
        } else if (s[i] == '"' && i > 0 && s[i - 1] == 'R' &&
                   (i < 2 || !ident(s[i - 2]) || s[i - 2] == '8' || s[i - 2] == 'u' || s[i - 2] == 'U' ||
                    s[i - 2] == 'L')) {
            // R"delim( ... )delim"
            std::size_t open = s.find('(', i);
            if (open == std::string_view::npos) return;
            std::string close = ")" + std::string(s.substr(i + 1, open - i - 1)) + "\"";
            std::size_t stop = s.find(close, open);
            if (stop == std::string_view::npos) return;
            add_text(s.substr(open + 1, stop - open - 1), where, out);
            i = stop + close.size();
        } else if (s[i] == '"') {
            ++i;
            add_text(cpp_literal(s, i, '"'), where, out);
        } else if (s[i] == '\'') {
            // A digit separator (300'000) when the token before it is a number.
            std::size_t b = i;
            while (b > 0 && (ident(s[b - 1]) || s[b - 1] == '\'')) --b;
            ++i;
            if (b < i - 1 && std::isdigit(static_cast<unsigned char>(s[b]))) continue;
            add_text(cpp_literal(s, i, '\''), where, out);
        } else {
            ++i;
        }
    }
}

// The characters of a stylesheet outside its comments, escapes decoded.
void scan_css(std::string_view s, const std::string& where, Glyphs& out) {
    std::string text;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.substr(i, 2) == "/*") {
            i = s.find("*/", i + 2);
            if (i == std::string_view::npos) break;
            i += 2;
        } else if (s[i] == '\\' && i + 1 < s.size() && hex(s[i + 1])) {
            std::size_t from = ++i;
            while (i < s.size() && i - from < 6 && hex(s[i])) ++i;
            append_code_point(text,
                              static_cast<char32_t>(std::stoul(std::string(s.substr(from, i - from)), nullptr, 16)));
            if (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        } else {
            text += s[i++];
        }
    }
    add_text(text, where, out);
}

Glyphs source_glyphs() {
    Glyphs out;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(CORVANE_SOURCE_DIR) / "src")) {
        if (!e.is_regular_file()) continue;
        const fs::path& p = e.path();
        std::string where = fs::relative(p, CORVANE_SOURCE_DIR).string();
        if (p.extension() == ".cpp" || p.extension() == ".hpp")
            scan_cpp(support::read_file(p), where, out);
        else if (p.extension() == ".css")
            scan_css(support::read_file(p), where, out);
    }
    return out;
}

std::set<char32_t> keys(const Glyphs& g) {
    std::set<char32_t> out;
    for (const auto& [c, _] : g) out.insert(c);
    return out;
}

}  // namespace

// The reader finds what is shown and nothing that is not.
TEST(Fonts, TheSourcesAreReadForTheirShownCharacters) {
    struct Case {
        const char* name;
        void (*scan)(std::string_view, const std::string&, Glyphs&);
        const char* text;
        std::set<char32_t> want;
    };
    const Case cases[] = {
        {"C++",
         scan_cpp,
         "// ⏸ in a comment\n"
         "/* ✓ in another */ auto a = \"\\xE2\\x86\\x92 next\"; auto b = u8\"⑂ main\";\n"
         "auto c = R\"x(⧉ \" // ✗)x\"; long n = 300'000; auto d = '\\'', e = \"×\";\n"
         "auto f = \"\\u2212\"; auto g = \"\\xEF\\xBB\\xBF\\xC2\\xA0\";  // a mark and a space, never drawn ⟳\n",
         {0x2192, 0x2442, 0x29C9, 0x2717, 0xD7, 0x2212}},
        {"stylesheet",
         scan_css,
         "/* ⑂ */ .a::after { content: \"\\2192\"; }\n.b::before { content: '×'; }\n.c::after { content: \"\\1F4A1 "
         "x\"; }\n",
         {0x2192, 0xD7, 0x1F4A1}},
    };
    for (const Case& c : cases) {
        Glyphs got;
        c.scan(c.text, "case", got);
        EXPECT_EQ(keys(got), c.want) << c.name;
    }
    // The program's own sources: the branch mark of the sidebar is among them.
    EXPECT_TRUE(source_glyphs().contains(0x2442));
}

TEST(Fonts, EveryShownCharacterHasAFont) {
    Glyphs glyphs = source_glyphs();
    ASSERT_FALSE(glyphs.empty());
    ASSERT_EQ(support::sh("command -v fc-list", "", false).exit, 0) << "fc-list (fontconfig) is not installed";
    for (const auto& [c, where] : glyphs) {
        std::string utf8;
        append_code_point(utf8, c);
        std::string code = fmt::format("{:X}", static_cast<std::uint32_t>(c));
        support::Ran r = support::sh("fc-list ':charset=" + code + "' family", "", false);
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.out.find_first_not_of(" \n"), std::string::npos)
            << "no font has U+" << code << " (" << utf8 << "), used in " << where;
    }
}
