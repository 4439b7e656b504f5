#pragma once
// Small text helpers on UTF-8 strings. A leaf: includes nothing of ours.
#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::text {

// White space is Unicode's White_Space property, vertical tab and U+0085 included.
bool is_space(char32_t c);

// Without white space at the ends. Bytes that are not valid UTF-8 are never
// white space, so they stay.
std::string_view trim_view(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string trim(std::string_view s);
// Empty, or nothing but white space.
bool is_blank(std::string_view s);

// Valid UTF-8: each byte that does not start a valid sequence becomes U+FFFD.
// NUL is a character like any other.
std::string decode_lossy(std::string_view bytes);
void append_decoded(std::string& out, std::string_view bytes);
// The length of the longest prefix that is valid UTF-8 (NUL included).
std::size_t valid_prefix(std::string_view bytes);
// The length of the well-formed UTF-8 sequence that starts at p[0] >= 0x80
// (of `avail` bytes), or 0 when none does: overlong forms, surrogates,
// values past U+10FFFF and cut sequences are not well formed.
inline std::size_t sequence_length(const unsigned char* p, std::size_t avail) {
    auto cont = [&](std::size_t i, unsigned lo, unsigned hi) { return i < avail && p[i] >= lo && p[i] <= hi; };
    const unsigned c = p[0];
    if (c < 0xC2) return 0;
    if (c < 0xE0) return cont(1, 0x80, 0xBF) ? 2 : 0;
    if (c < 0xF0) return cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if (c < 0xF5)
        return cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)
                   ? 4
                   : 0;
    return 0;
}

// Full Unicode lower-casing (of the decoded text).
std::string lower(std::string_view s);

// The lines of `text`, split at line feeds, a carriage return before one
// dropped. A final line feed ends the last line and starts no empty one.
std::vector<std::string> lines(std::string_view text);
// The lines that are not blank, each trimmed.
std::vector<std::string> nonblank_lines(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The last component of a path that names something: repeated and trailing
// separators and "." are skipped. None when that is ".." or there is none.
std::optional<std::string_view> last_component(std::string_view path);

// What a path is shown as: its last component, or the whole path when it has
// none ("/", a path ending in ".."), with invalid UTF-8 replaced.
std::string display_name(std::string_view path);

// A decimal number without sign (a leading "+" allowed) that fits in T; none
// for anything else.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace base::text
