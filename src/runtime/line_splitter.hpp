#pragma once
// One stream of a child's output as lines, from reads that fall anywhere:
// split at line feeds (a carriage return before one dropped), decoded as
// UTF-8, and a line longer than its bound kept only up to it, its length and
// the white space at its ends counted, so memory stays bounded whatever the
// child writes and a caller can still trim the line it never holds. For one
// thread: the reads of every splitter share one buffer.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace runtime {

enum class Stream { Out, Err };

// One line of a streamed run, as UTF-8 (invalid bytes replaced with U+FFFD;
// NUL is kept), without its line end and a carriage return before it.
struct Line {
    Stream stream = Stream::Out;
    std::string_view text;  // valid only during the call
    // The line's length in bytes as the child wrote it. When `cut`, it was
    // longer than its `max_line` and `text` holds only its beginning, in
    // whole characters (more than max_line bytes).
    std::size_t bytes = 0;
    // When `cut`: how many of those bytes at its end are white space
    // (base::text::is_space), so a caller can trim the whole line it never
    // holds.
    std::size_t trailing_blank = 0;
    // When `cut`: how many bytes at its start are white space, and the line's
    // beginning after them (whole characters, more than max_line bytes or up
    // to its end), so a caller can trim a line whose head is all white space.
    std::size_t leading_blank = 0;
    std::string_view after_blank;  // valid only during the call
    bool cut = false;
};

// Whole lines of one stream from one read, in order: each valid UTF-8,
// within its bound, and not continuing an earlier read.
struct Lines {
    Stream stream = Stream::Out;
    std::span<const std::string_view> texts;  // valid only during the call
    // When no carriage return was dropped from any of them, the lines as they
    // lie in the read, joined by their line feeds (from the first one's start
    // to the last one's end); valid only during the call.
    std::optional<std::string_view> joined;
};

// Takes a streamed run's lines on the main context, in arrival order across
// the two streams: most come in runs (one call for many), the others one at
// a time.
class LineConsumer {
public:
    virtual void line(const Line& line) = 0;
    virtual void lines(const Lines& lines) = 0;

protected:
    ~LineConsumer() = default;
};

// What a splitter's reads go into: its scan looks at the byte before a read
// and up to 63 bytes past its end. Room for a child's whole pipe: a fast
// writer costs one read and one turn of the main loop per pipe-full.
class ReadBuffer {
public:
    static constexpr std::size_t kSize = 256 * 1024;
    ReadBuffer() { bytes_[0] = '\n'; }
    char* data() { return bytes_ + 1; }
    const char* data() const { return bytes_ + 1; }

private:
    char bytes_[1 + kSize + 64];
};

class LineSplitter {
public:
    // `max_line` 0: no bound. A null `to` drops every line.
    LineSplitter(Stream stream, std::size_t max_line, LineConsumer* to)
        : stream_(stream), max_line_(max_line), to_(to) {}

    // The stream's next `n` bytes, at the start of `read`; the lines they
    // end go to the consumer at once. One call at a time on the thread.
    void take(const ReadBuffer& read, std::size_t n);
    // The stream's end: a last line without a line feed goes too.
    void finish();
    // The consumer gets nothing more, also when it detaches from inside one
    // of its calls: the rest of that read is dropped.
    void detach() { to_ = nullptr; }

private:
    bool hand_over(std::size_t count, bool cr_seen);
    void add_partial(const char* s, std::size_t n);
    void count_white(std::string_view s);
    void deliver_whole(std::string_view line, bool known_valid);
    void deliver_partial();
    void deliver(std::string_view raw, std::size_t bytes, std::size_t blank, bool cut, bool known_valid,
                 std::size_t lead, std::string_view after);

    Stream stream_;
    std::size_t max_line_;
    LineConsumer* to_;
    // The pending line, at most max_line + 4 bytes when bounded, its full
    // length and its last byte.
    std::string partial_;
    std::size_t partial_bytes_ = 0;
    char partial_last_ = 0;
    // Bounded runs: the white space bytes at the line's current end and at
    // its start, and what follows them up to the bound when it starts with
    // any. They are counted in whole characters: the start of one that a read
    // split waits in `open_` for the rest.
    std::size_t partial_blank_ = 0;
    std::size_t lead_ = 0;
    bool leading_ = true;
    std::string after_lead_;
    std::string open_;
};

}  // namespace runtime
