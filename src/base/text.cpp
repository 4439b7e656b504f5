/*
 * Validates, repairs and reshapes UTF-8 text. valid_prefix is the core: it skips ASCII in wide
 * blocks and checks each multi-byte sequence with sequence_length, stopping at the first byte that
 * starts none. append_decoded and decode_lossy build on it to put U+FFFD in place of each such
 * byte, and lower and display_name decode that way before going on. first_char, which treats NUL
 * as a character, drives both trims one character at a time, so trimming stops at any invalid
 * byte.
 */
#include "base/text.hpp"

#include <glib.h>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::text {

namespace {

// ASCII 32 bytes, then eight, at a time: most output is ASCII.
std::size_t valid_prefix(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        // One sign-bit mask for 64 bytes: a third of the word loop's work.
        while (i + 64 <= n) {
            auto at = [&](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + k)); };
            // Any byte at or above 0x80 among the 64 sets a sign bit in the OR, which the movemask
            // gathers; zero means all 64 are ASCII.
            __m128i any = _mm_or_si128(_mm_or_si128(at(0), at(16)), _mm_or_si128(at(32), at(48)));
            // Breaking leaves i at the block's start, so the 32- and 8-byte loops below narrow
            // down to where the high byte lies.
            if (_mm_movemask_epi8(any)) break;
            i += 64;
        }
#else
        while (i + 64 <= n) {
            std::uint64_t w[8];
            std::memcpy(w, s + i, 64);
            if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) & 0x8080808080808080ULL) break;
            i += 64;
        }
#endif
        while (i + 32 <= n) {
            std::uint64_t w[4];
            std::memcpy(w, s + i, 32);
            if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
            i += 32;
        }
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = s[i];
        // An ASCII byte in a block that held a high byte, or in a tail shorter than eight bytes,
        // is passed one at a time.
        if (c < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = sequence_length(s + i, n - i);
        // A byte that starts no well-formed sequence ends the prefix: for "ab\xC0" this returns 2.
        if (len == 0) return i;
        i += len;
    }
    return n;
}

// The character at the start of `s` and its length; none for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> first_char(std::string_view s) {
    gunichar c = g_utf8_get_char_validated(s.data(), static_cast<gssize>(s.size()));
    // GLib returns -1 for an invalid sequence and -2 for one cut short by the end of s.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
        // GLib refuses NUL as a character; it is one, and not white space.
        if (!s.empty() && s.front() == '\0') return std::pair<char32_t, std::size_t>{0, 1};
        return std::nullopt;
    }
    return std::pair<char32_t, std::size_t>{c, static_cast<std::size_t>(g_utf8_skip[static_cast<unsigned char>(s[0])])};
}

}  // namespace

std::size_t valid_prefix(std::string_view s) {
    return valid_prefix(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

void append_decoded(std::string& out, std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t ok = valid_prefix(bytes);
        out.append(bytes.data(), ok);
        if (ok == bytes.size()) break;
        // Each failure replaces exactly one byte and retries from the next, so a cut sequence
        // gives one U+FFFD per byte: "\xE2\x82" becomes two.
        out += "\xEF\xBF\xBD";
        bytes.remove_prefix(ok + 1);
    }
}

bool is_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_start(std::string_view s) {
    while (!s.empty()) {
        auto c = first_char(s);
        // NUL decodes as a character that is not white space, and an invalid byte as none, so
        // either one stops the trim.
        if (!c || !is_space(c->first)) break;
        s.remove_prefix(c->second);
    }
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty()) {
        // The start of the last character: continuation bytes are 10xxxxxx.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // For a text ending in U+3000 (E3 80 80) start lands on E3, and first_char decodes those
        // three bytes.
        auto c = first_char(s.substr(start));
        // The decoded length must reach the end exactly: stray continuation bytes after a whole
        // character, or any invalid tail, stop the trim and stay.
        if (!c || c->second != s.size() - start || !is_space(c->first)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::string_view trim_view(std::string_view s) { return trim_end(trim_start(s)); }

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    append_decoded(out, bytes);
    return out;
}

std::string lower(std::string_view s) {
    // Decoding first hands GLib only valid UTF-8, which g_utf8_strdown expects.
    std::string valid = decode_lossy(s);
    std::string out;
    std::string_view rest = valid;
    // GLib's result ends at a NUL: lower each piece between NULs.
    while (true) {
        std::size_t nul = rest.find('\0');
        std::string_view piece = rest.substr(0, nul);
        gchar* l = g_utf8_strdown(piece.data(), static_cast<gssize>(piece.size()));
        // The result is appended up to its terminating NUL; the NUL that split the piece is put
        // back below, so "A\0B" becomes "a", NUL, "b".
        out += l;
        g_free(l);
        if (nul == std::string_view::npos) break;
        out.push_back('\0');
        rest.remove_prefix(nul + 1);
    }
    return out;
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Stopping once start reaches the end keeps a final line feed from starting an empty line;
    // empty text gives no lines.
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        // A carriage return is dropped only before a line feed: "a\r\nb\r" gives "a" and "b\r".
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.emplace_back(line);
        start = end + 1;
    }
    return out;
}

std::vector<std::string> nonblank_lines(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        // The text after the last line feed is still a line and is handled before the loop ends:
        // "x\n \n" gives just "x".
        std::size_t nl = text.find('\n');
        std::string_view line = trim_view(text.substr(0, nl));
        if (!line.empty()) out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::optional<std::string_view> last_component(std::string_view path) {
    while (!path.empty()) {
        // Segments are taken from the end: for "a/b/./" the empty and "." segments are skipped and
        // "b" returned; "a/.." gives none, as does "/".
        std::size_t slash = path.find_last_of('/');
        std::string_view seg = slash == std::string_view::npos ? path : path.substr(slash + 1);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") return std::nullopt;
        return seg;
    }
    return std::nullopt;
}

// A path without a component, such as "/" or "a/..", is shown whole.
std::string display_name(std::string_view path) { return decode_lossy(last_component(path).value_or(path)); }

}  // namespace base::text
