#include "base/escape.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <cstdint>
#include <cstring>

#include "base/text.hpp"

namespace base::escape {

namespace {

bool non_printable(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_CONTROL:
        case G_UNICODE_FORMAT:
        case G_UNICODE_UNASSIGNED:
        case G_UNICODE_SURROGATE:
        case G_UNICODE_PRIVATE_USE:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR: return true;
        default: return false;
    }
}

// The backslash escapes both forms share; false for any other character.
bool append_common(std::string& out, gunichar c) {
    switch (c) {
        case '"': out += "\\\""; return true;
        case '\\': out += "\\\\"; return true;
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        case '\t': out += "\\t"; return true;
        default: return false;
    }
}

// Whether any byte of an 8-byte block needs a closer look inside a JSON
// string: a control character, a quote, a backslash or a byte of a
// multi-byte character (validated on its own).
bool block_needs_care(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & high; };
    return ((w - ones * 0x20) & ~w & high) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | (w & high);
}

bool plain_json(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        // NUL is a character here; GLib's validator would refuse it.
        if (text[i] == '\0') {
            out += "\\0";
            ++i;
            continue;
        }
        gunichar c = g_utf8_get_char_validated(text.data() + i, gssize(text.size() - i));
        if (c == gunichar(-1) || c == gunichar(-2)) {
            out += "\xEF\xBF\xBD";  // an invalid byte reads as U+FFFD
            ++i;
            continue;
        }
        std::size_t len = std::size_t(g_utf8_skip[static_cast<unsigned char>(text[i])]);
        if (!append_common(out, c)) {
            if (non_printable(c))
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
            else
                out.append(text.substr(i, len));
        }
        i += len;
    }
    out += "\"";
    return out;
}

void append_json_string(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    const auto* run = p;  // start of the text not yet appended, which needs no escape
    auto flush = [&] { out.append(reinterpret_cast<const char*>(run), std::size_t(p - run)); };
    while (p < end) {
        // A patch is mostly plain text: it is skipped a block at a time and
        // appended in whole runs.
        for (std::uint64_t w; end - p >= 8; p += 8) {
            std::memcpy(&w, p, 8);
            if (block_needs_care(w)) break;
        }
        while (p < end && plain_json(*p)) ++p;
        if (p == end) break;
        const unsigned char c = *p;
        if (c >= 0x80) {
            const std::size_t n = text::sequence_length(p, std::size_t(end - p));
            // U+2028 and U+2029 end a line for older script parsers.
            const bool separator = n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
            if (n != 0 && !separator) {
                p += n;
                continue;
            }
            flush();
            if (n == 0) {
                out += "\xef\xbf\xbd";  // U+FFFD for each byte that does not start a valid sequence
                p += 1;
            } else {
                out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
                p += 3;
            }
        } else {
            flush();
            if (!append_common(out, c)) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            p += 1;
        }
        run = p;
    }
    flush();
    out += '"';
}

}  // namespace base::escape
