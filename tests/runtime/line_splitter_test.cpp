// Lines from reads that fall anywhere: every row is split whole, one byte a
// read, and in two reads at every place, and must give the same lines.
#include "runtime/line_splitter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Got {
    std::string text;
    std::size_t bytes = 0;
    bool cut = false;
    std::size_t trailing = 0, leading = 0;
    std::string after = {};
    bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
    os << '"' << g.text << "\" " << g.bytes;
    if (g.cut) os << " cut, trailing " << g.trailing << ", leading " << g.leading << ", after \"" << g.after << '"';
    return os;
}

Got plain(std::string text) { return {text, text.size()}; }

class Recorder final : public runtime::LineConsumer {
public:
    void line(const runtime::Line& l) override {
        got.push_back({std::string(l.text), l.bytes, l.cut, l.cut ? l.trailing_blank : 0, l.cut ? l.leading_blank : 0,
                       l.cut ? std::string(l.after_blank) : std::string()});
    }
    void lines(const runtime::Lines& ls) override {
        ++runs;
        std::string joined;
        for (std::size_t i = 0; i < ls.texts.size(); ++i) {
            got.push_back(plain(std::string(ls.texts[i])));
            joined += (i ? "\n" : "") + std::string(ls.texts[i]);
        }
        if (ls.joined) {
            EXPECT_EQ(std::string(*ls.joined), joined);
        }
    }
    std::vector<Got> got;
    int runs = 0;
};

// One buffer for every read, as the runner has: what an earlier read left
// past the end of this one must not be taken for output.
runtime::ReadBuffer& buffer() {
    static auto b = std::make_unique<runtime::ReadBuffer>();
    return *b;
}

std::vector<Got> split(const std::vector<std::string>& reads, std::size_t max_line) {
    Recorder r;
    runtime::LineSplitter s(runtime::Stream::Out, max_line, &r);
    for (const auto& read : reads) {
        std::memcpy(buffer().data(), read.data(), read.size());
        s.take(buffer(), read.size());
    }
    s.finish();
    return r.got;
}

const std::string bad = "\xEF\xBF\xBD";

struct Case {
    const char* name;
    std::string output;
    std::vector<Got> lines;
    std::size_t max_line = 8;
};

TEST(LineSplitter, LinesWhereverTheReadsFall) {
    const std::vector<Case> cases = {
        {"lines and a last one without a line feed",
         "one\n\ntwo\nlast",
         {plain("one"), plain(""), plain("two"), plain("last")}},
        {"an empty first line", "\nx\n", {plain(""), plain("x")}},
        {"carriage returns before line feeds go", "a\r\n\r\nb\r\n", {plain("a"), plain(""), plain("b")}},
        {"others stay", "a\rb\n\r\r\n", {plain("a\rb"), plain("\r")}},
        {"characters", "caf\xC3\xA9\nt\xE2\x82\xAC\n", {plain("café"), plain("t€")}},
        {"bad bytes are replaced",
         "a\xFF"
         "b\n\xE2\x82\n\x80z",
         {{"a" + bad + "b", 3}, {bad + bad, 2}, {bad + "z", 2}}},
        {"NUL is a character", std::string("a\0b\n", 4), {plain(std::string("a\0b", 3))}},
        {"at the bound nothing is cut", "12345678\r\n", {plain("12345678")}},
        // Past it: the head up to the bound and a little more, in whole
        // characters, the full length, and the white space at the ends.
        {"a line over the bound", "0123456789abcdef\n", {{"0123456789ab", 16, true, 0, 0, "0123456789ab"}}},
        {"a character across the kept head",
         "a\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\n",
         {{"a€€€", 16, true, 0, 0, "a€€€"}}},
        {"white space at both ends",
         "  \u3000\u3000xyz\u00a0 \n",
         {{"  \u3000\u3000xyz", 14, true, 3, 8, "xyz\u00a0 "}}},
        {"a long head of white space",
         "\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0 0123456789abcdef\n",
         {{"\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0", 33, true, 0, 17, "0123456789ab"}}},
        {"nothing but white space",
         "\u3000\u3000\u3000\u3000\r\n",
         {{"\u3000\u3000\u3000\u3000", 12, true, 12, 12, ""}}},
        {"a carriage return after a blank", "0123456789 \r\n", {{"0123456789 ", 11, true, 1, 0, "0123456789 "}}},
        {"an unfinished character is not white space",
         "xxxxxxxxx \xE2\x80\n",
         {{"xxxxxxxxx " + bad + bad, 12, true, 0, 0, "xxxxxxxxx " + bad + bad}}},
        {"nor is one in the head",
         "   \xE2\x80 abcdefgh\n",
         {{"   " + bad + bad + " abcdef", 14, true, 0, 3, bad + bad + " abcdefgh"}}},
        {"a bad byte in a long line",
         "\xFF"
         "abcdefghij\n",
         {{bad + "abcdefghij", 11, true, 0, 0, bad + "abcdefghij"}}},
        {"short lines around a long one",
         "a\n0123456789\nb",
         {plain("a"), {"0123456789", 10, true, 0, 0, "0123456789"}, plain("b")}},
        {"no bound", "0123456789abcdef\n", {plain("0123456789abcdef")}, 0},
    };
    for (const auto& c : cases) {
        const std::string& out = c.output;
        EXPECT_EQ(split({out}, c.max_line), c.lines) << c.name << ": one read";
        std::vector<std::string> bytes;
        for (char b : out) bytes.emplace_back(1, b);
        EXPECT_EQ(split(bytes, c.max_line), c.lines) << c.name << ": a read for each byte";
        for (std::size_t at = 1; at < out.size(); ++at)
            EXPECT_EQ(split({out.substr(0, at), out.substr(at)}, c.max_line), c.lines)
                << c.name << ": reads split at " << at;
    }
}

// Many short lines of one read go over in a few calls, each line where it
// lies in the read.
TEST(LineSplitter, ManyLinesOfOneReadInRuns) {
    // The first run lies in the read as it is; the others have carriage
    // returns dropped.
    std::string out;
    for (int i = 0; i < 9000; ++i) out += i < 5000 ? "k\n" : "\r\n";
    Recorder r;
    runtime::LineSplitter s(runtime::Stream::Err, 8, &r);
    std::memcpy(buffer().data(), out.data(), out.size());
    s.take(buffer(), out.size());
    s.finish();
    ASSERT_EQ(r.got.size(), 9000u);
    EXPECT_EQ(r.got[0], plain("k"));
    EXPECT_EQ(r.got[8999], plain(""));
    EXPECT_LT(r.runs, 10);
}

// A consumer that goes away inside a call gets nothing more, from that read
// or a later one.
TEST(LineSplitter, NothingAfterTheConsumerDetaches) {
    struct Leaving final : runtime::LineConsumer {
        runtime::LineSplitter* splitter = nullptr;
        int calls = 0;
        void line(const runtime::Line&) override {
            ++calls;
            splitter->detach();
        }
        void lines(const runtime::Lines&) override {
            ++calls;
            splitter->detach();
        }
    };
    for (std::string first : {"a\nb\n0123456789\nc\n", "0123456789\na\n", "a\nb"}) {
        Leaving c;
        runtime::LineSplitter s(runtime::Stream::Out, 8, &c);
        c.splitter = &s;
        std::memcpy(buffer().data(), first.data(), first.size());
        s.take(buffer(), first.size());
        std::memcpy(buffer().data(), "more\nlines\n", 11);
        s.take(buffer(), 11);
        s.finish();
        EXPECT_EQ(c.calls, 1) << first;
    }
}

}  // namespace
