#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>
#include <thread>

#include "base/text.hpp"
#include "services/clients/git_run.hpp"
#include "services/model/store.hpp"
#include "support/support.hpp"

namespace git = services::git;
using support::run_task;

namespace {

class Runner : public ::testing::Test {
protected:
    support::IsolatedEnv env;
    support::TempDir dir;
};

// Every module trims with the same white space: a name padded with vertical
// tab, U+0085 or U+3000 is "main" to each of them.
TEST_F(Runner, WhiteSpaceIsOneDefinitionEverywhere) {
    for (std::string padded : {"main\u0085", "\vmain\v", "\u3000main\u00a0\n"}) {
        EXPECT_TRUE(git::is_protected(padded)) << padded;
        EXPECT_EQ(base::text::trim(padded), "main") << padded;
        auto s = run_task(git::run_streaming(dir.str(), "printf", {"%s", padded}, "", nullptr));
        EXPECT_EQ(git::output(s), "main") << padded;
        auto r = run_task(git::run(dir.str(), "sh", {"-c", "printf '%s' \"$1\" >&2; exit 1", "sh", padded}));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().substr(0, 6), "main\n\n") << padded;
        services::store::RepoBases bases;
        bases.set("repo", padded);
        EXPECT_EQ(bases.base["repo"], "main") << padded;
    }
    EXPECT_FALSE(git::is_protected("main\u200b"));  // zero width space is not white space
}

TEST_F(Runner, RunReturnsStdoutUntrimmed) {
    auto r = run_task(git::run(dir.str(), "sh", {"-c", "printf ' out \\n'; echo noise >&2"}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), " out \n");
}

struct FailCase {
    const char* script;
    std::string expected;
};

TEST_F(Runner, FailureTexts) {
    const std::string long41(41, 'a');
    const std::string long40(40, 'b');
    std::vector<FailCase> cases = {
        {"echo '  bad  ' >&2; echo out; exit 1", "bad\n\nwhile running: `sh -c echo '  bad  ' >&2; echo out; exit 1`"},
        {"echo '  only out '; exit 3", "only out\n\nwhile running: `sh -c echo '  only out '; exit 3`"},
        {"exit 1", "\n\nwhile running: `sh -c exit 1`"},
    };
    for (auto& c : cases) {
        auto r = run_task(git::run(dir.str(), "sh", {"-c", c.script}));
        ASSERT_FALSE(r.ok()) << c.script;
        EXPECT_EQ(r.error(), c.expected) << c.script;
    }
    auto r = run_task(git::run(dir.str(), "sh", {"-c", "exit 2", long41, long40}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "\n\nwhile running: `sh -c exit 2 " + std::string(40, 'a') + "… (41 chars) " + long40 + "`");
}

TEST_F(Runner, SignalDeathIsAFailure) {
    auto r = run_task(git::run(dir.str(), "sh", {"-c", "echo dying >&2; kill -9 $$"}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().substr(0, 7), "dying\n\n");
    auto s = run_task(git::run_streaming(dir.str(), "sh", {"-c", "echo dying; kill -TERM $$"}, "", nullptr));
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(git::output(s), "dying");
}

TEST_F(Runner, MissingProgramAndFolder) {
    auto r = run_task(git::run(dir.str(), "corvane-no-such-program", {}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("could not run `corvane-no-such-program`: ", 0), 0u) << r.error();

    auto f = run_task(git::run((dir.path() / "missing").string(), "sh", {"-c", "true"}));
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().rfind("could not run `sh`: ", 0), 0u) << f.error();

    EXPECT_EQ(run_task(git::run_lenient(dir.str(), "corvane-no-such-program", {})), "");

    int calls = 0;
    auto s = run_task(
        git::run_streaming(std::nullopt, "corvane-no-such-program", {}, "", [&](std::string_view) { ++calls; }));
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(git::output(s).rfind("could not run `corvane-no-such-program`: ", 0), 0u);
    EXPECT_EQ(calls, 0);
    auto c = run_task(git::run_command("corvane-no-such-program", {"x"}));
    EXPECT_FALSE(c.ok());
}

TEST_F(Runner, LenientIgnoresExitStatus) {
    EXPECT_EQ(run_task(git::run_lenient(dir.str(), "sh", {"-c", "echo diff; echo err >&2; exit 1"})), "diff\n");
}

TEST_F(Runner, InvalidUtf8IsReplacedInCapturedOutput) {
    auto r = run_task(git::run(dir.str(), "printf", {"a\\377b"}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(),
              "a\xEF\xBF\xBD"
              "b");
}

TEST_F(Runner, StreamingOrderTrimAndCallbacks) {
    std::vector<std::string> lines;
    auto s = run_task(git::run_streaming(
        dir.str(), "sh",
        {"-c", "echo; echo out; sleep 0.05; echo err >&2; sleep 0.05; printf 'crlf\\r\\n\\n'; printf last"}, "",
        [&](std::string_view l) { lines.emplace_back(l); }));
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(lines, (std::vector<std::string>{"", "out", "err", "crlf", "", "last"}));
    EXPECT_EQ(git::output(s), "out\nerr\ncrlf\n\nlast");
}

TEST_F(Runner, StreamingNonZeroExitKeepsOutputInText) {
    auto s = run_task(git::run_streaming(dir.str(), "sh", {"-c", "echo partial; exit 4"}, "", nullptr));
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(git::output(s), "partial");
}

TEST_F(Runner, StdinGetsOneFinalLineFeed) {
    struct Case {
        std::string in;
        std::string seen;
    };
    for (auto c : std::vector<Case>{{"abc", "abc\n"}, {"abc\n", "abc\n"}, {"", ""}}) {
        // od shows the exact bytes the child received.
        auto s = run_task(git::run_streaming(dir.str(), "sh", {"-c", "cat > got"}, c.in, nullptr));
        EXPECT_TRUE(s.ok());
        EXPECT_EQ(support::read_file(dir.path() / "got"), c.seen);
    }
    // Empty input is the null device: a reader sees end of file at once.
    auto s = run_task(git::run_streaming(
        dir.str(), "sh", {"-c", "if [ -p /dev/stdin ]; then echo pipe; else echo null; fi"}, "", nullptr));
    EXPECT_EQ(git::output(s), "null");
}

TEST_F(Runner, LargeStdinThroughCatDoesNotDeadlock) {
    std::string big;
    big.reserve(1 << 20);
    while (big.size() < (1u << 20)) big += "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n";
    std::size_t count = 0, bytes = 0;
    auto s = run_task(git::run_streaming(dir.str(), "cat", {}, big,
                                         [&](std::string_view l) {
                                             ++count;
                                             bytes += l.size() + 1;
                                         }),
                      60000);
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(bytes, big.size());
    EXPECT_EQ(count, big.size() / 64);
    EXPECT_NE(git::output(s).find("[…truncated at 60000 of"), std::string::npos);
}

TEST_F(Runner, StreamedTextIsTrimmedAndCapped) {
    // The runner keeps only what the cap can show; the texts are spelled out
    // here so that neither its trim nor its cap checks itself.
    auto marker = [](std::size_t full) { return "\n\n[…truncated at 60000 of " + std::to_string(full) + " bytes…]"; };
    auto blanks = [](std::size_t n) {
        std::string s;
        while (s.size() < n) s += " \t\v\f";
        s.resize(n);
        return s;
    };
    std::string hs;  // 1600 lines of 37 bytes and their line feeds
    for (int i = 0; i < 1600; ++i) hs += std::string(37, 'h') + "\n";
    struct Case {
        std::string output;
        std::string want;
    };
    std::vector<Case> cases = {
        {"  \n\n  lead and trail  \n \n", "lead and trail"},
        {std::string(59990, 'a') + "\n" + std::string(20, ' ') + "\n", std::string(59990, 'a')},
        // 60031 bytes once trimmed; byte 60000 falls inside the é, which goes whole.
        {"\n" + std::string(59999, 'b') + "é" + std::string(30, 'c') + "  \n", std::string(59999, 'b') + marker(60031)},
        {std::string(70000, 'd') + "\n\n   \n", std::string(60000, 'd') + marker(70000)},
        {"   \n  \n", ""},
        // Inner blanks count: 60001 bytes, cut just before the x.
        {std::string(30000, 'e') + "\n" + std::string(29999, ' ') + "x\n",
         std::string(30000, 'e') + "\n" + std::string(29999, ' ') + marker(60001)},
        // A first line longer than the bound whose head is blanks: the text
        // starts after them, however many there are.
        {std::string(70000, ' ') + "hello\n", "hello"},
        {std::string(30000, ' ') + std::string(40000, 'a') + "\n", std::string(40000, 'a')},
        {std::string(100, ' ') + std::string(70000, 'a') + "\n", std::string(60000, 'a') + marker(70000)},
        {"\n \t\n" + blanks(35000) + std::string(40000, 'f') + "  \r\n \n", std::string(40000, 'f')},
        // Within one read: 61000 bytes, 5000 of them blanks.
        {blanks(5000) + std::string(56000, 'g') + "\n", std::string(56000, 'g')},
        // Blanks are trimmed only at the start of the text, not of a later line.
        {"x\n" + std::string(70000, ' ') + "hello\n", "x\n" + std::string(59998, ' ') + marker(70007)},
        // Short lines beyond the cap: the length still counts, blanks at the end do not.
        {hs + "k  \n \t\n\n", hs.substr(0, 60000) + marker(60801)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto file = dir.path() / ("out" + std::to_string(i));
        support::write_file(file, cases[i].output);
        auto s = run_task(git::run_streaming(dir.str(), "cat", {file.string()}, "", nullptr));
        EXPECT_TRUE(s.ok());
        EXPECT_EQ(git::output(s), cases[i].want) << "case " << i;
    }
}

// A line longer than the bound is never held whole, yet its white space is
// the same as a short line's: Unicode blanks at either end of the text go,
// and no character is split, wherever a read or the bound falls. Each row
// runs twice: every part a write of its own, and all of it in one file.
TEST_F(Runner, UnicodeBlanksAroundLongLines) {
    auto times = [](std::string_view s, std::size_t n) {
        std::string r;
        r.reserve(s.size() * n);
        while (n--) r += s;
        return r;
    };
    auto marker = [](std::size_t full) { return "\n\n[…truncated at 60000 of " + std::to_string(full) + " bytes…]"; };
    const std::string nbsp = "\u00a0", ideo = "\u3000", em = "\u2003", nel = "\u0085";
    struct Case {
        const char* name;
        std::vector<std::string> parts;
        std::string want;
    };
    std::vector<Case> cases = {
        {"no-break spaces in front of the text", {times(nbsp, 40000) + "Y visible\n"}, "Y visible"},
        {"a first line of no-break spaces", {times(nbsp, 40000) + "\nY visible\n"}, "Y visible"},
        {"ASCII blanks, then ideographic spaces",
         {std::string(10, ' ') + times(ideo, 30000) + "X visible\n"},
         "X visible"},
        {"a cut line ending in no-break spaces",
         {std::string(70000, 'a') + times(nbsp, 5) + "\n"},
         std::string(60000, 'a') + marker(70000)},
        {"a last line of Unicode blanks", {"x\n" + times(nbsp, 40000) + "\n" + times(em, 100) + "\n"}, "x"},
        {"a long line of Unicode blanks between text",
         {"x\n" + times(em, 30000) + "\ny\n"},
         "x\n" + times(em, 19999) + marker(90004)},
        // A blank character split between two reads.
        {"in the lead, after ASCII blanks",
         {std::string(10, ' ') + times(ideo, 20000) + "\xE3", "\x80\x80" + times(ideo, 9999) + "X visible\n"},
         "X visible"},
        {"in the lead, no-break spaces",
         {times(nbsp, 35000) + "\xC2", "\xA0" + times(nbsp, 4999) + "Y visible\n"},
         "Y visible"},
        {"the lead over three reads",
         {times(ideo, 25000), "\xE3\x80", "\x80" + times(ideo, 5000) + "end \u00a0\n"},
         "end"},
        {"the last blank of a cut line",
         {std::string(70000, 'a') + "\xE3\x80", "\x80" + nbsp + "\r\n"},
         std::string(60000, 'a') + marker(70000)},
        {"trailing blanks over two reads",
         {std::string(70000, 'a') + times(ideo, 1000), times(nel, 1000) + "\n \n"},
         std::string(60000, 'a') + marker(70000)},
        // The bound inside a character after a Unicode lead: the text keeps
        // all it can show.
        {"a two-byte character at the bound",
         {times(ideo, 3) + std::string(59999, 'z') + "é" + std::string(100, 'z') + "\n"},
         std::string(59999, 'z') + marker(60101)},
        {"a blank at the bound",
         {times(nbsp, 10) + std::string(59998, 'q') + ideo + "q\n"},
         std::string(59998, 'q') + marker(60002)},
        {"the text after the lead within the bound",
         {times(em, 21000) + "é" + std::string(59997, 'w') + "\n"},
         "é" + std::string(59997, 'w')},
    };
    const std::string replacement = "\xEF\xBF\xBD";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string script, whole;
        for (std::size_t k = 0; k < c.parts.size(); ++k) {
            std::string part = "p" + std::to_string(i) + "_" + std::to_string(k);
            support::write_file(dir.path() / part, c.parts[k]);
            script += (k ? "; sleep 0.1; cat " : "cat ") + part;
            whole += c.parts[k];
        }
        support::write_file(dir.path() / ("w" + std::to_string(i)), whole);
        for (const std::string& how : {script, "cat w" + std::to_string(i)}) {
            std::vector<std::string> lines;
            auto s = run_task(git::run_streaming(dir.str(), "sh", {"-c", how}, "",
                                                 [&](std::string_view l) { lines.emplace_back(l); }));
            EXPECT_TRUE(s.ok()) << c.name;
            EXPECT_TRUE(git::output(s) == c.want)
                << c.name << " (" << how << "): " << git::output(s).size() << " bytes, ending "
                << git::output(s).substr(git::output(s).size() - std::min<std::size_t>(git::output(s).size(), 50));
            for (const auto& l : lines) EXPECT_EQ(l.find(replacement), std::string::npos) << c.name;
        }
    }
}

TEST_F(Runner, EmptyFolderIsRefusedNotTheAppsOwn) {
    auto r = run_task(git::run("", "pwd", {}));
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error(), "could not run `pwd`: no working folder given");
    auto bytes = run_task(git::run_bytes("", "pwd", {}));
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), r.error());
    EXPECT_EQ(run_task(git::run_lenient("", "pwd", {})), "");
}

TEST_F(Runner, RunBytesKeepsWhatIsNotUtf8) {
    auto r = run_task(git::run_bytes(dir.str(), "printf", {"a\\377\\0b"}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, std::string("a\xFF\0b", 4));
    auto decoded = run_task(git::run(dir.str(), "printf", {"a\\377"}));
    EXPECT_EQ(*decoded, "a\xEF\xBF\xBD");
}

TEST_F(Runner, ChildThatIgnoresItsInputIsFine) {
    std::string big(1 << 20, 'x');
    auto s = run_task(git::run_streaming(dir.str(), "sh", {"-c", "echo quick"}, big, nullptr));
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(git::output(s), "quick");
}

TEST_F(Runner, StreamsDecodeLossilyAndKeepGoing) {
    struct Case {
        const char* script;
        std::vector<std::string> lines;
    };
    const std::string bad = "\xEF\xBF\xBD";
    std::vector<Case> cases = {
        // NUL is a character like any other.
        {"printf 'a\\0b\\nnext\\n'", {std::string("a\0b", 3), "next"}},
        {"printf 'bad\\377\\nafter\\n'", {"bad" + bad, "after"}},
        // A truncated sequence, a lone continuation byte, an overlong form and a surrogate.
        {"printf 'x\\342\\202y\\n\\200z\\n\\300\\257\\n\\355\\240\\200\\n'",
         {"x" + bad + bad + "y", bad + "z", bad + bad, bad + bad + bad}},
        // Bad bytes in a last line without a line feed, on stderr.
        {"echo ok; sleep 0.05; printf 'tail\\377' >&2", {"ok", "tail" + bad}},
        {"printf '\\303\\251t\\303\\251\\n'", {"été"}},
    };
    for (auto& c : cases) {
        std::vector<std::string> lines;
        auto s = run_task(git::run_streaming(dir.str(), "sh", {"-c", c.script}, "",
                                             [&](std::string_view l) { lines.emplace_back(l); }));
        EXPECT_TRUE(s.ok()) << c.script;
        EXPECT_EQ(lines, c.lines) << c.script;
    }
    // Everything after a bad line still arrives.
    std::vector<std::string> lines;
    auto s = run_task(
        git::run_streaming(
            dir.str(), "sh",
            {"-c",
             "echo good; printf 'bad\\377\\n'; head -c 50000 /dev/zero | tr '\\0' 'y'; echo; sleep 0.1; echo err >&2"},
            "", [&](std::string_view l) { lines.emplace_back(l); }),
        30000);
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(lines, (std::vector<std::string>{"good", "bad" + bad, std::string(50000, 'y'), "err"}));
}

// Lines reach the callback whole and in order, and the text is the same,
// wherever the reads of a pipe fall: the pauses let each part arrive in a read
// of its own, and the rows without them put many lines in one read.
TEST_F(Runner, LinesAcrossReads) {
    const std::string bad = "\xEF\xBF\xBD";
    auto repeat = [](const std::string& line, int n) {
        std::vector<std::string> v(std::size_t(n), line);
        return v;
    };
    auto joined = [](const std::vector<std::string>& v) {
        std::string s;
        for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "\n" : "") + v[i];
        return s;
    };
    std::vector<std::string> lengths;
    for (std::size_t n = 1; n <= 70; ++n) lengths.push_back(std::string(n, char('a' + n % 26)));
    auto sixteen = repeat(std::string(15, 's'), 16384), seventeen = repeat(std::string(16, 'v'), 16384);
    struct Case {
        std::string script;
        std::vector<std::string> lines;
        std::string text = {};  // empty: the lines joined
    };
    std::vector<Case> cases = {
        {"printf 'one\\nab'; sleep 0.05; printf 'c\\nd\\n'", {"one", "abc", "d"}},
        {"printf 'ab'; sleep 0.05; printf 'cd'; sleep 0.05; printf 'ef\\n'", {"abcdef"}},
        // A carriage return at the end of one read, its line feed in the next.
        {"printf 'x\\r'; sleep 0.05; printf '\\ny\\r\\n'", {"x", "y"}},
        // One not before a line feed stays.
        {"printf 'a\\r'; sleep 0.05; printf 'b\\n'", {"a\rb"}},
        // Carriage returns among plain lines in one read.
        {"printf 'a\\r\\nb\\nc\\r\\n\\r\\nd'", {"a", "b", "c", "", "d"}},
        // A character split between two reads.
        {"printf 'caf\\303'; sleep 0.05; printf '\\251\\nt\\342\\202'; sleep 0.05; printf '\\254\\n'",
         {"café", "t€"}},
        // A bad byte in the middle of a read: the lines before it, the bad
        // one replaced, and everything after, in order.
        {"printf 'good\\nba\\377d\\nafter\\r\\nmore\\n'; sleep 0.05; printf 'next\\n'",
         {"good", "ba" + bad + "d", "after", "more", "next"}},
        // The same at the end of a read whose line goes on in the next.
        {"printf 'ok\\nha\\377'; sleep 0.05; printf 'lf\\n'", {"ok", "ha" + bad + "lf"}},
        // Last lines without a line feed, whole or split.
        {"printf 'one\\ntw'; sleep 0.05; printf 'o'", {"one", "two"}},
        {"printf 'x\\n'; sleep 0.05; printf tail", {"x", "tail"}},
        // Blank lines first, in one read and across two.
        {"printf '\\n \\n\\t\\n'; sleep 0.05; printf '\\n  x \\n\\n'", {"", " ", "\t", "", "  x ", ""}, "x"},
        // More lines in one read than are handed over at once.
        {"yes k | head -n 9000", repeat("k", 9000)},
        {"yes '' | head -n 9000; echo z", [&] {
             auto v = repeat("", 9000);
             v.push_back("z");
             return v;
         }(),
         "z"},
        // Line feeds at every place in a block of the scan, and at the very
        // end of full reads (16 bytes a line) or just past it (17).
        {"cat lengths", lengths},
        {"cat sixteen", sixteen, git::cap(joined(sixteen))},
        {"cat seventeen", seventeen, git::cap(joined(seventeen))},
        // A line over the bound among short ones in the same read.
        {"cat long",
         {"a", std::string(60000, 'x') + "\n\n[…truncated at 60000 of 60001 bytes…]", "b"},
         "a\n" + std::string(59998, 'x') + "\n\n[…truncated at 60000 of 60005 bytes…]"},
    };
    support::write_file(dir.path() / "long", "a\n" + std::string(60001, 'x') + "\nb\n");
    support::write_file(dir.path() / "lengths", joined(lengths) + "\n");
    support::write_file(dir.path() / "sixteen", joined(sixteen) + "\n");
    support::write_file(dir.path() / "seventeen", joined(seventeen) + "\n");
    for (auto& c : cases) {
        std::vector<std::string> lines;
        auto s = run_task(git::run_streaming(dir.str(), "sh", {"-c", c.script}, "",
                                             [&](std::string_view l) { lines.emplace_back(l); }));
        EXPECT_TRUE(s.ok()) << c.script;
        EXPECT_TRUE(lines == c.lines) << c.script << ": " << ::testing::PrintToString(lines).substr(0, 300);
        std::string want = c.text.empty() ? joined(c.lines) : c.text;
        EXPECT_TRUE(git::output(s) == want) << c.script << ": " << git::output(s).substr(0, 300);
    }
}

TEST_F(Runner, LongLinesAreCutLikeTheCap) {
    const std::string marker20m = "\n\n[…truncated at 60000 of 20000000 bytes…]";
    struct Case {
        std::string script;
        std::vector<std::string> lines;
    };
    std::vector<Case> cases = {
        // 20 MB without a line feed: held only up to the cap.
        {"head -c 20000000 /dev/zero | tr '\\0' x", {std::string(60000, 'x') + marker20m}},
        // The same with a line feed, a carriage return, and a line after it.
        {"head -c 20000000 /dev/zero | tr '\\0' x; printf '\\r\\nafter\\n'",
         {std::string(60000, 'x') + marker20m, "after"}},
        // At the bound exactly nothing is cut.
        {"head -c 60000 /dev/zero | tr '\\0' z; echo", {std::string(60000, 'z')}},
        // A two-byte character across the bound is dropped whole.
        {"head -c 59999 /dev/zero | tr '\\0' a; printf '\\303\\251bc\\n'",
         {std::string(59999, 'a') + "\n\n[…truncated at 60000 of 60003 bytes…]"}},
    };
    for (auto& c : cases) {
        std::vector<std::string> lines;
        auto s = run_task(git::run_streaming(dir.str(), "sh", {"-c", c.script}, "",
                                             [&](std::string_view l) { lines.emplace_back(l); }),
                          60000);
        EXPECT_TRUE(s.ok()) << c.script;
        EXPECT_EQ(lines, c.lines) << c.script;
        EXPECT_LE(git::output(s).size(), git::kCapLimit + 100) << c.script;
    }
}

// A child is a session of its own (no terminal to prompt on) with the null
// device as stdin, and git is told not to prompt.
TEST_F(Runner, ChildrenHaveNoTerminalAndGitDoesNotPrompt) {
    env.set("GIT_TERMINAL_PROMPT", std::nullopt);
    auto r = run_task(git::run(dir.str(), "sh",
                               {"-c",
                                "echo $$; cat /proc/$$/stat; readlink /proc/$$/fd/0; "
                                "printf '%s\\n' \"$GIT_TERMINAL_PROMPT\""}));
    ASSERT_TRUE(r.ok()) << r.error();
    std::istringstream in(r.value());
    std::string pid, stat, input, prompt;
    std::getline(in, pid);
    std::getline(in, stat);
    std::getline(in, input);
    std::getline(in, prompt);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, pgrp, session, tty;
    fields >> state >> ppid >> pgrp >> session >> tty;
    EXPECT_EQ(session, pid);
    EXPECT_EQ(tty, "0");
    EXPECT_EQ(input, "/dev/null");
    EXPECT_EQ(prompt, "0");

    // A streamed run with input has a pipe there, and is its own session too.
    auto s = run_task(
        git::run_streaming(dir.str(), "sh", {"-c", "cat >/dev/null; ps -o sid= -p $$; echo $$"}, "x", nullptr));
    std::istringstream lines(git::output(s));
    std::string sid, self;
    lines >> sid >> self;
    EXPECT_EQ(sid, self);
}

TEST_F(Runner, CredentialQuestionFailsAtOnceWithGitsMessage) {
    env.set("GIT_TERMINAL_PROMPT", std::nullopt);
    env.set("GIT_ASKPASS", std::nullopt);
    env.set("SSH_ASKPASS", std::nullopt);
    httplib::Server server;
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"corvane\"");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/repo.git";
    auto r = run_task(git::run(dir.str(), "git", {"ls-remote", url}), 20000);
    server.stop();
    serving.join();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("terminal prompts disabled"), std::string::npos) << r.error();
}

// Everything a child's pipes and exit do on the main loop runs below the
// renderer's idle source and GTK's resize, level with GTK's redraw, so a
// window gets its frames however busy the pipes are (a turn of the loop
// serves every ready source of one priority).
TEST_F(Runner, ChildWorkRunsBelowTheRenderersPriority) {
    std::vector<int> seen;
    auto here = [&] {
        GSource* s = g_main_current_source();
        seen.push_back(s ? g_source_get_priority(s) : G_PRIORITY_DEFAULT);
    };
    auto t = [](std::string d, std::function<void()>& note) -> runtime::Task<void> {
        git::Args args{"-c", "head -c 300000 /dev/zero | tr '\\0' 'x' | fold -w 100; echo err >&2"};
        git::OnLine on_line = [&](std::string_view) { note(); };
        co_await git::run_streaming(d, "sh", args, "", on_line);
        note();  // resumed by the child's exit
        co_await git::run(d, "true", {});
        note();
    };
    std::function<void()> note = here;
    run_task(t(dir.str(), note));
    ASSERT_GT(seen.size(), 3000u);
    for (int prio : seen) EXPECT_GT(prio, G_PRIORITY_HIGH_IDLE + 10) << "callback at priority " << prio;
}

TEST_F(Runner, ShellStreamingAndRunCommand) {
    auto s = run_task(git::run_shell_streaming(dir.str(), "read x; echo \"got $x\"; pwd", "hi", nullptr));
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(git::output(s), "got hi\n" + dir.str());
    auto c = run_task(git::run_command("sh", {"-c", "echo fine"}));
    EXPECT_TRUE(c.ok());
    EXPECT_EQ(git::output(c), "fine");
}

TEST_F(Runner, CancelledStreamLeavesChildToFinish) {
    auto marker = dir.path() / "finished";
    {
        runtime::TaskScope scope;
        scope.spawn([](std::string d, std::string m) -> runtime::Task<void> {
            git::Args args{"-c", "head -c 300000 /dev/zero; sleep 0.1; touch " + m};
            co_await git::run_streaming(d, "sh", args, "",
                                        [](std::string_view) { ADD_FAILURE() << "line after cancel"; });
        }(dir.str(), marker.string()));
    }
    EXPECT_TRUE(support::wait_until([&] { return std::filesystem::exists(marker); }, 5000));
}

TEST(Cap, Limits) {
    EXPECT_EQ(git::cap(std::string(60000, 'a')), std::string(60000, 'a'));
    EXPECT_EQ(git::cap(std::string(60001, 'a')), std::string(60000, 'a') + "\n\n[…truncated at 60000 of 60001 bytes…]");
    // "é" is two bytes; placed across the limit it is dropped whole.
    std::string t = std::string(59999, 'a') + "é" + "zz";
    EXPECT_EQ(git::cap(t), std::string(59999, 'a') + "\n\n[…truncated at 60000 of 60003 bytes…]");
    std::string u = std::string(59998, 'a') + "é" + "z";
    EXPECT_EQ(git::cap(u), std::string(59998, 'a') + "é" + "\n\n[…truncated at 60000 of 60001 bytes…]");
}

TEST(ShortCommand, Shortening) {
    std::string s40 = std::string(39, 'x') + "é";  // 40 characters, 41 bytes
    std::string s41 = std::string(40, 'y') + "é";
    EXPECT_EQ(git::short_command({"status", s40, s41}), "status " + s40 + " " + std::string(40, 'y') + "… (41 chars)");
    EXPECT_EQ(git::short_command({}), "");
}

}  // namespace
