#include "base/escape.hpp"

#include <fmt/format.h>
#include <glib.h>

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

// A byte written as it is inside a JSON string (0xE2 may start U+2028/9).
bool plain_json(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c != 0xE2; }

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
    out += '"';
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        const char* valid_end = nullptr;
        const char* bad = g_utf8_validate(p, end - p, &valid_end) ? nullptr : valid_end;
        // GLib stops at a NUL as if it were invalid; JSON writes it escaped.
        const char* stop = bad ? bad : end;
        for (const char* q = p; q < stop; ++q) {
            // Runs that need no escape go in whole (a patch is mostly such text).
            const char* run = q;
            while (q < stop && plain_json(static_cast<unsigned char>(*q))) ++q;
            out.append(run, q);
            if (q == stop) break;
            unsigned char c = static_cast<unsigned char>(*q);
            if (append_common(out, c)) continue;
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else if (c == 0xE2 && stop - q >= 3 && static_cast<unsigned char>(q[1]) == 0x80 &&
                       (static_cast<unsigned char>(q[2]) == 0xA8 || static_cast<unsigned char>(q[2]) == 0xA9)) {
                out += static_cast<unsigned char>(q[2]) == 0xA8 ? "\\u2028" : "\\u2029";
                q += 2;
            } else {
                out += static_cast<char>(c);
            }
        }
        p = stop;
        if (bad) {
            if (*bad == '\0')
                out += "\\u0000";
            else
                out += "\xef\xbf\xbd";  // U+FFFD for each byte that does not start a valid sequence
            ++p;
        }
    }
    out += '"';
}

}  // namespace base::escape
