#include "runtime/line_splitter.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.hpp"

namespace runtime {

namespace {

// Lines handed over in one call at most: a typical read holds fewer, and
// a read of nothing but line feeds is a few calls.
constexpr std::size_t kBatch = 4096;
// Kept beyond a line's bound, so a character that straddles it is whole.
constexpr std::size_t kSlack = 4;

// The line feeds of [from, end), in order. Most lines are short: one mask
// for 64 bytes beats a call to memchr for each line.
class LineFeeds {
public:
    LineFeeds(const char* from, const char* end) : block_(from), end_(end) { load(); }

    const char* next() {
#if defined(__SSE2__)
        while (mask_ == 0) {
            block_ += 64;
            if (block_ >= end_) return nullptr;
            load();
        }
        const char* nl = block_ + __builtin_ctzll(mask_);
        mask_ &= mask_ - 1;
        return nl;
#else
        const char* nl = static_cast<const char*>(std::memchr(block_, '\n', std::size_t(end_ - block_)));
        if (nl) block_ = nl + 1;
        return nl;
#endif
    }

private:
    void load() {
#if defined(__SSE2__)
        // Up to 63 bytes past the end are read (the buffer has room) and masked off.
        const auto* p = reinterpret_cast<const __m128i*>(block_);
        const __m128i lf = _mm_set1_epi8('\n');
        auto feeds = [&](int k) {
            return std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + k), lf))));
        };
        mask_ = feeds(0) | feeds(1) << 16 | feeds(2) << 32 | feeds(3) << 48;
        auto left = std::size_t(end_ - block_);
        if (left < 64) mask_ &= (std::uint64_t(1) << left) - 1;
#endif
    }

    const char* block_;
    const char* end_;
    std::uint64_t mask_ = 0;
};

// White space is base::text's one definition, also for a line held only in
// part. The length of the white space character at p[0], else 0.
std::size_t white_at(const unsigned char* p, std::size_t avail) {
    const unsigned c = p[0];
    if (c < 0x80) return base::text::is_space(c) ? 1 : 0;
    const std::size_t len = base::text::sequence_length(p, avail);
    char32_t cp = 0;
    if (len == 2)
        cp = (c & 0x1Fu) << 6 | (p[1] & 0x3Fu);
    else if (len == 3)
        cp = (c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    else
        return 0;  // none of four bytes is white space
    return base::text::is_space(cp) ? len : 0;
}

// Bytes of white space at the start of `s`.
std::size_t white_prefix(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t w = white_at(p + i, s.size() - i);
        if (w == 0) break;
        i += w;
    }
    return i;
}

// Bytes of white space at the end of `s`.
std::size_t white_suffix(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t j = s.size();
    while (j > 0) {
        // The start of the last character: continuation bytes are 10xxxxxx.
        std::size_t start = j - 1;
        while (start > 0 && j - start < 4 && (p[start] & 0xC0) == 0x80) --start;
        if (white_at(p + start, j - start) != j - start) break;
        j = start;
    }
    return s.size() - j;
}

// The length of the sequence a byte starts, or 0 when it starts none.
std::size_t lead_length(unsigned char c) { return c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0; }

// Bytes at the end of `s` that start a character more bytes could complete.
std::size_t open_tail(std::string_view s) {
    for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
        auto c = static_cast<unsigned char>(s[s.size() - k]);
        if ((c & 0xC0) == 0x80) continue;
        return lead_length(c) > k ? k : 0;
    }
    return 0;
}

// `s` less a character it would split, when the text goes on after it.
std::string_view whole(std::string_view s, bool goes_on) { return goes_on ? s.substr(0, s.size() - open_tail(s)) : s; }

// The first `keep` bytes of `s`, less a character they would split.
std::string_view whole_head(std::string_view s, std::size_t keep) { return whole(s.substr(0, keep), s.size() > keep); }

// Shared by every splitter, like the read buffer: the lines of one read, and
// the decoded forms of a line that needed replacing.
std::string_view run[kBatch];
std::string decoded, decoded_after;

}  // namespace

void LineSplitter::take(const ReadBuffer& read, std::size_t n) {
    if (!to_ || n == 0) return;
    const char* data = read.data();
    const char* end = data + n;
    const char* cur = data;
    const char* last_nl = static_cast<const char*>(memrchr(data, '\n', n));
    if (!last_nl) {
        add_partial(cur, n);
        return;
    }
    // One validation for the whole run of complete lines; only a read
    // holding bad bytes is decoded line by line.
    const auto complete = std::size_t(last_nl - data);
    const bool valid = base::text::valid_prefix(std::string_view(data, complete)) == complete;
    // Only the first line can continue an earlier read.
    if (partial_bytes_ > 0) {
        const char* nl = static_cast<const char*>(std::memchr(cur, '\n', std::size_t(end - cur)));
        add_partial(cur, std::size_t(nl - cur));
        deliver_partial();
        if (!to_) return;
        cur = nl + 1;
    }
    const std::size_t bound = max_line_ ? max_line_ : std::size_t(-1);
    // `data[-1]` is a line feed: an empty first line sees no carriage return.
    LineFeeds feeds(cur, last_nl + 1);
    if (!valid) {
        while (const char* nl = feeds.next()) {
            deliver_whole(std::string_view(cur, std::size_t(nl - cur)), false);
            if (!to_) return;
            cur = nl + 1;
        }
    } else {
        // Most lines are within the bound: they go over in runs, one call
        // each, and a longer one alone, in order. The run's end and its flag
        // are locals of the loop, so they stay out of memory.
        std::string_view* out = run;
        bool cr_seen = false;  // a carriage return dropped in this run
        while (const char* nl = feeds.next()) {
            const bool cr = nl[-1] == '\r';
            const std::size_t len = std::size_t(nl - cur) - cr;
            if (len > bound) [[unlikely]] {
                if (!hand_over(std::size_t(out - run), cr_seen)) return;
                out = run;
                cr_seen = false;
                deliver_whole(std::string_view(cur, len + cr), true);
                if (!to_) return;
            } else {
                *out++ = std::string_view(cur, len);
                cr_seen |= cr;
                if (out == run + kBatch) [[unlikely]] {
                    if (!hand_over(kBatch, cr_seen)) return;
                    out = run;
                    cr_seen = false;
                }
            }
            cur = nl + 1;
        }
        if (!hand_over(std::size_t(out - run), cr_seen)) return;
    }
    add_partial(last_nl + 1, std::size_t(end - last_nl - 1));
}

// The first `count` lines of the run; false when the consumer went away.
bool LineSplitter::hand_over(std::size_t count, bool cr_seen) {
    if (count == 0) return to_ != nullptr;
    Lines lines;
    lines.stream = stream_;
    lines.texts = std::span<const std::string_view>(run, count);
    if (!cr_seen) lines.joined = std::string_view(run[0].data(), run[count - 1].data() + run[count - 1].size());
    to_->lines(lines);
    return to_ != nullptr;
}

void LineSplitter::finish() {
    if (to_ && partial_bytes_ > 0) deliver_partial();
    partial_.clear();
    partial_.shrink_to_fit();
    after_lead_.clear();
    after_lead_.shrink_to_fit();
}

void LineSplitter::add_partial(const char* s, std::size_t n) {
    if (n == 0) return;
    partial_bytes_ += n;
    partial_last_ = s[n - 1];
    if (!max_line_) {
        partial_.append(s, n);
        return;
    }
    const std::size_t keep = max_line_ + kSlack;
    if (partial_.size() < keep) partial_.append(s, std::min(n, keep - partial_.size()));
    std::string_view rest(s, n);
    while (!open_.empty() && !rest.empty()) {
        if ((static_cast<unsigned char>(rest[0]) & 0xC0) != 0x80) {
            count_white(open_);  // broken off: not white space
            open_.clear();
            break;
        }
        open_.push_back(rest[0]);
        rest.remove_prefix(1);
        if (open_.size() == lead_length(static_cast<unsigned char>(open_[0]))) {
            count_white(open_);
            open_.clear();
        }
    }
    if (rest.empty()) return;
    const std::size_t open = open_tail(rest);
    count_white(rest.substr(0, rest.size() - open));
    open_.assign(rest.substr(rest.size() - open));
}

// Whole characters of the pending line, in order.
void LineSplitter::count_white(std::string_view s) {
    if (s.empty()) return;
    std::size_t i = 0;
    if (leading_) {
        i = white_prefix(s);
        lead_ += i;
        leading_ = i == s.size();
    }
    const std::size_t keep = max_line_ + kSlack;
    if (lead_ > 0 && i < s.size() && after_lead_.size() < keep)
        after_lead_.append(s.substr(i, keep - after_lead_.size()));
    const std::size_t blank = white_suffix(s);
    partial_blank_ = blank == s.size() ? partial_blank_ + blank : blank;
}

// A line that lies whole in one read.
void LineSplitter::deliver_whole(std::string_view line, bool known_valid) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t bytes = line.size();
    const bool cut = max_line_ && bytes > max_line_;
    std::size_t blank = 0, lead = 0;
    std::string_view after;
    if (cut) {
        blank = white_suffix(line);
        lead = white_prefix(line);
        after = whole_head(line.substr(lead), max_line_ + kSlack);
        line = whole_head(line, max_line_ + kSlack);
    }
    deliver(line, bytes, blank, cut, known_valid && !cut, lead, after);
}

void LineSplitter::deliver_partial() {
    // An unfinished character at the line's end is not white space.
    count_white(open_);
    std::size_t bytes = partial_bytes_;
    std::size_t blank = partial_blank_;
    if (partial_last_ == '\r') {
        --bytes;
        blank -= blank > 0;
    }
    if (partial_.size() > bytes) partial_.resize(bytes);
    const bool cut = max_line_ && bytes > max_line_;
    const std::size_t lead = std::min(lead_, bytes);
    if (after_lead_.size() > bytes - lead) after_lead_.resize(bytes - lead);
    std::string_view head = whole(partial_, partial_.size() < bytes);
    std::string_view after = lead_ ? std::string_view(after_lead_) : std::string_view(partial_);
    after = whole(after, after.size() < bytes - lead);
    deliver(head, bytes, blank, cut, false, lead, after);
    partial_.clear();
    partial_bytes_ = 0;
    partial_blank_ = 0;
    partial_last_ = 0;
    lead_ = 0;
    leading_ = true;
    after_lead_.clear();
    open_.clear();
    // An unbounded run may have held one huge line: give it back.
    if (partial_.capacity() > 4 * ReadBuffer::kSize) partial_.shrink_to_fit();
}

void LineSplitter::deliver(std::string_view raw, std::size_t bytes, std::size_t blank, bool cut, bool known_valid,
                           std::size_t lead, std::string_view after) {
    Line line;
    line.stream = stream_;
    line.bytes = bytes;
    line.cut = cut;
    auto decode = [&](std::string_view s, std::string& buf) {
        if (known_valid || base::text::valid_prefix(s) == s.size()) return s;
        buf.clear();
        base::text::append_decoded(buf, s);
        return std::string_view(buf);
    };
    line.text = decode(raw, decoded);
    if (cut) {
        line.trailing_blank = blank;
        line.leading_blank = lead;
        line.after_blank = decode(after, decoded_after);
    }
    to_->line(line);
}

}  // namespace runtime
