/*
 * Covers the text and file side of FlowBook. to_toml writes one fixed layout with a chosen form
 * for every string and key. parse_toml reads any valid TOML that fits the structure and rejects
 * the whole text otherwise. load and save move books through flows.toml in the data folder: load
 * falls back to the built-in flows on any failure. save replaces the file rather than rewriting
 * it, follows a symlink, and writes nothing for an unwritable book. It also first sets aside a
 * file it could not read, or one changed from outside, and logs failures.
 */
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "services/model/flowdef.hpp"
#include "services/model/store.hpp"
#include "support/nodes.hpp"
#include "support/support.hpp"

using namespace services::flowdef;
namespace fs = std::filesystem;
using V = std::vector<std::string>;

namespace {

using support::node;

// A book of one flow, f/F, holding just the given node, to isolate how one node is written.
FlowBook one_node_book(NodeDef n) {
    FlowBook b;
    b.flow.push_back(FlowDef{"f", "F", {std::move(n)}});
    return b;
}

// An unwritable book shows up as "<unwritable>", which no expected text equals, instead of reading
// an empty optional.
std::string text_of(const FlowBook& b) { return to_toml(b).value_or("<unwritable>"); }

// The file that load reads and save writes.
fs::path book_path() { return services::store::data_dir() / "flows.toml"; }

// Exact canonical text of the built-in book. It has a blank line before each table header, a
// one-element deps array inline, and longer arrays one element per line with a trailing comma.
const char* const kBuiltInText = R"([[flow]]
id = "commit_and_pr"
label = "Commit → PR"

[[flow.node]]
id = "preflight"
step = "preflight"

[[flow.node]]
id = "scan"
step = "scan_changes"
deps = ["preflight"]

[[flow.node]]
id = "draft_commit"
step = "draft_commit"
deps = ["scan"]

[[flow.node]]
id = "commit"
step = "commit"
deps = ["draft_commit"]

[[flow.node]]
id = "draft_pr"
step = "draft_pr"
deps = ["draft_commit"]

[[flow.node]]
id = "push"
step = "push"
deps = ["commit"]

[[flow.node]]
id = "open_pr"
step = "open_pr"
deps = [
    "push",
    "draft_pr",
]

[[flow]]
id = "review_and_merge"
label = "Review → Merge"

[[flow.node]]
id = "preflight"
step = "preflight"

[[flow.node]]
id = "find_pr"
step = "find_pr"
deps = ["preflight"]

[[flow.node]]
id = "pr_status"
step = "pr_status"
deps = ["find_pr"]

[[flow.node]]
id = "pr_diff"
step = "pr_diff"
deps = ["find_pr"]

[[flow.node]]
id = "analyse"
step = "analyse"
deps = ["pr_diff"]

[[flow.node]]
id = "merge"
step = "merge"
deps = [
    "pr_status",
    "analyse",
]

[[flow.node]]
id = "sync"
step = "sync"
deps = ["merge"]
)";

}  // namespace

TEST(FlowBookText, BuiltInBookLayout) {
    // Writing must match byte for byte, and reading the text back must rebuild the built-in book.
    EXPECT_EQ(text_of(FlowBook::defaults()), kBuiltInText);
    EXPECT_EQ(parse_toml(kBuiltInText), FlowBook::defaults());
}

TEST(FlowBookText, NodeKeysAndSections) {
    // Keys are written as id, step, title, subtitle, deps and gated, then a config subtable whose
    // keys come out sorted. A title of one space is still written, since only an empty one is left
    // out.
    NodeDef n = node("deploy", "run_script", {"a"});
    n.title = " ";
    n.subtitle = "Sub";
    n.gated = false;
    n.config = {{"stdin", "y"}, {"command", "make"}};
    EXPECT_EQ(text_of(one_node_book(n)),
              "[[flow]]\nid = \"f\"\nlabel = \"F\"\n\n[[flow.node]]\nid = \"deploy\"\nstep = \"run_script\"\n"
              "title = \" \"\nsubtitle = \"Sub\"\ndeps = [\"a\"]\ngated = false\n\n[flow.node.config]\n"
              "command = \"make\"\nstdin = \"y\"\n");
    n.gated = true;
    n.title.clear();
    // Both gate values are written when set, and an empty title is omitted.
    EXPECT_NE(text_of(one_node_book(n)).find("\ngated = true\n"), std::string::npos);
    EXPECT_EQ(text_of(one_node_book(n)).find("\ntitle"), std::string::npos);

    FlowBook empty_flow;
    empty_flow.flow.push_back(FlowDef{"e", "E", {}});
    // An empty node list is written as node = [] and an empty book as flow = [], so neither
    // vanishes from the text.
    EXPECT_EQ(text_of(empty_flow), "[[flow]]\nid = \"e\"\nlabel = \"E\"\nnode = []\n");
    EXPECT_EQ(text_of(FlowBook{}), "flow = []\n");
}

TEST(FlowBookText, StringAndKeyForms) {
    struct Case {
        std::string value;
        std::string written;
    };
    // Basic quotes are the default, and literal single quotes are used for these backslash values.
    // A multi-line literal is used once an apostrophe or newline joins them. A trailing
    // apostrophe, three apostrophes or a carriage return force basic again. Newlines give
    // multi-line basic, opening with a newline that TOML drops on reading, hence the doubled
    // leading newline. Control and delete characters are escaped in uppercase hex; other Unicode
    // is written raw.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"C:\\tools\\x.exe", "'C:\\tools\\x.exe'"},
        {"it's C:\\x", "'''\nit's C:\\x'''"},
        {"a\\b\nc", "'''\na\\b\nc'''"},
        {"C:\\x'", "\"C:\\\\x'\""},                 // trailing apostrophe: basic
        {"a\\'''b", "\"a\\\\'''b\""},               // three apostrophes: basic
        {"a\\\r\nb", "\"\"\"\na\\\\\\r\nb\"\"\""},  // carriage return: basic, multi-line
        {"\\\x7f", "\"\\\\\\u007F\""},              // delete character: basic, escaped
        {"x\x7fy", "\"x\\u007Fy\""},
        {"tab\there", "\"tab\\there\""},
        {"\b\f\x01", "\"\\b\\f\\u0001\""},
        {"line1\nline2", "\"\"\"\nline1\nline2\"\"\""},
        {"\nlead", "\"\"\"\n\nlead\"\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"日本 é", "\"日本 é\""},
        {"", "\"\""},
    };
    // Each case checks only the command line inside the full text; the whole text is printed on
    // failure.
    for (const Case& c : cases) {
        NodeDef n = node("n", "run_script");
        n.config = {{"command", c.value}};
        std::string text = text_of(one_node_book(n));
        EXPECT_NE(text.find("\ncommand = " + c.written + "\n"), std::string::npos) << c.written << "\n" << text;
    }

    struct KeyCase {
        std::string key;
        std::string written;
    };
    // Keys made of letters, digits, dashes and underscores stay bare. Anything else, the empty key
    // included, is quoted as an escaped basic string, so a dot cannot split it into a dotted key.
    const KeyCase keys[] = {
        {"port", "port"},      {"a-b_C9", "a-b_C9"}, {"", "\"\""},
        {"a b", "\"a b\""},    {"x.y", "\"x.y\""},   {"ключ", "\"ключ\""},
        {"a\nb", "\"a\\nb\""}, {"q\"", "\"q\\\"\""}, {"back\\slash", "\"back\\\\slash\""},
    };
    for (const KeyCase& k : keys) {
        NodeDef n = node("n", "run_script");
        n.config = {{k.key, "v"}};
        std::string text = text_of(one_node_book(n));
        EXPECT_NE(text.find("\n" + k.written + " = \"v\"\n"), std::string::npos) << k.written << "\n" << text;
    }
}

TEST(FlowBookText, RoundTripOverTrickyValues) {
    // Awkward strings used for ids, labels, steps, texts, deps and setting values. They include
    // quote runs and backslash-newline pairs, which a multi-line basic string would read as line
    // continuations. There is also an embedded NUL and text that looks like TOML syntax.
    const std::vector<std::string> pool = {
        "",
        " ",
        "a",
        "\n",
        "\nlead",
        "trail\n",
        "a\r\nb",
        "\r",
        "C:\\path\\to",
        "\\",
        "it's",
        "'",
        "''",
        "x'",
        "'''",
        "a'''b",
        "\\'''",
        "\\x'",
        "\\'",
        "'\\",
        "x\x7fy",
        "\x7f",
        "\t",
        "a\tb\\",
        "é ü 日本 🚀",
        "\"",
        "\"\"\"",
        "a\"\"\"b\n",
        "\\\n",
        "a\\\nb'",
        "line\\\n  next",
        "\b\f\x01\x1f",
        std::string("nul\0x", 5),
        "= [",
        "[[flow]]",
        "# not a comment",
        "key = \"v\"",
        "\u00a0",
        "\\u0041",
        "'''\n'''",
        "\\\t'x",
    };
    const std::vector<std::string> keys = {"command", "",      "a b", "ключ", "x.y", "\n",
                                           "\"",      "stdin", "=",   "\x7f", "port"};
    // Fixed seed, so failing rounds repeat.
    std::mt19937 rng(20240611);
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    auto upto = [&](int n) { return std::uniform_int_distribution<int>(0, n)(rng); };

    for (int round = 0; round < 400; ++round) {
        FlowBook b;
        int flows = upto(3);
        for (int f = 0; f < flows; ++f) {
            FlowDef fd{pick(pool), pick(pool), {}};
            int nodes = upto(3);
            for (int i = 0; i < nodes; ++i) {
                NodeDef n = node(pick(pool), pick(pool));
                if (upto(1)) n.title = pick(pool);
                if (upto(1)) n.subtitle = pick(pool);
                int deps = upto(3);
                for (int d = 0; d < deps; ++d) n.deps.push_back(pick(pool));
                // 0 leaves the gate absent, 1 sets true, 2 sets false.
                int g = upto(2);
                if (g) n.gated = g == 1;
                int cfg = upto(3);
                for (int c = 0; c < cfg; ++c) n.config[pick(keys)] = pick(pool);
                fd.node.push_back(std::move(n));
            }
            b.flow.push_back(std::move(fd));
        }
        // Writing must succeed for all these values, and reading must restore the same book.
        // Writing that book again must give identical text, so the written form is stable.
        std::optional<std::string> text = to_toml(b);
        ASSERT_TRUE(text) << round;
        std::optional<FlowBook> back = parse_toml(*text);
        ASSERT_TRUE(back) << "unreadable text:\n" << *text;
        ASSERT_EQ(*back, b) << *text;
        ASSERT_EQ(to_toml(*back), text);
    }
}

TEST(FlowBookText, ReadingAcceptsAnyTomlForm) {
    const char* text = R"(version = 3
[[flow]]
label = 'Inline'
id = """x"""
node = [ { id = "a", step = "run_script", config = { z = "2", a = '1' }, extra = [1, { q = true }] },
         { id = "b", step = "sync", deps = [ "a", ], gated = false } ]
[flow.more]
whatever = 1970-01-01
)";
    std::optional<FlowBook> b = parse_toml(text);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->flow.size(), 1u);
    const FlowDef& f = b->flow[0];
    EXPECT_EQ(f.id, "x");
    EXPECT_EQ(f.label, "Inline");
    ASSERT_EQ(f.node.size(), 2u);
    // config is a std::map, so it comes back sorted regardless of the order in the text.
    EXPECT_EQ(f.node[0].config, (std::map<std::string, std::string>{{"a", "1"}, {"z", "2"}}));
    EXPECT_EQ(f.node[1].deps, V{"a"});
    EXPECT_EQ(f.node[1].gated, false);
    // Written back in the canonical layout, with the unknown keys gone.
    EXPECT_EQ(text_of(*b),
              "[[flow]]\nid = \"x\"\nlabel = \"Inline\"\n\n[[flow.node]]\nid = \"a\"\nstep = \"run_script\"\n\n"
              "[flow.node.config]\na = \"1\"\nz = \"2\"\n\n[[flow.node]]\nid = \"b\"\nstep = \"sync\"\n"
              "deps = [\"a\"]\ngated = false\n");

    // Unchecked content is loaded as written: shared ids, unknown steps and deps.
    std::optional<FlowBook> loose = parse_toml(
        "[[flow]]\nid = 'a'\nlabel = ''\n[[flow.node]]\nid = 'n'\nstep = 'nope'\ndeps = ['ghost']\n"
        "[[flow]]\nid = 'a'\nlabel = 'again'\n");
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->flow.size(), 2u);
    EXPECT_EQ(loose->flow[0].node[0].step, "nope");
}

// parse_toml returns nullopt for the whole text, not a partial book, on any of these. They are a
// missing id, label or step; a value of the wrong type, such as a number where a setting string
// belongs; and any TOML error.
TEST(FlowBookText, InvalidTextsAreRejectedWhole) {
    const std::string good_node = "[[flow]]\nid = 'f'\nlabel = 'F'\n[[flow.node]]\nid = 'n'\nstep = 'sync'\n";
    const std::pair<const char*, std::string> cases[] = {
        {"flow without label", "[[flow]]\nid = 'f'\n"},
        {"flow without id", "[[flow]]\nlabel = 'f'\n"},
        {"node without step", "[[flow]]\nid = 'f'\nlabel = 'F'\n[[flow.node]]\nid = 'n'\n"},
        {"node without id", "[[flow]]\nid = 'f'\nlabel = 'F'\n[[flow.node]]\nstep = 'n'\n"},
        {"integer setting", good_node + "[flow.node.config]\nport = 22\n"},
        {"number as title", good_node + "title = 5\n"},
        {"string as deps", good_node + "deps = 'a'\n"},
        {"number in deps", good_node + "deps = ['a', 1]\n"},
        {"string as gated", good_node + "gated = 'yes'\n"},
        {"config not a table", good_node + "config = 'x'\n"},
        {"node not an array", "[[flow]]\nid = 'f'\nlabel = 'F'\nnode = 'x'\n"},
        {"node element not a table", "[[flow]]\nid = 'f'\nlabel = 'F'\nnode = [1]\n"},
        {"flow as a table", "[flow]\nid = 'f'\nlabel = 'F'\n"},
        {"flow as a number", "flow = 5\n"},
        {"flow element not a table", "flow = ['x']\n"},
        {"key twice", "[[flow]]\nid = 'f'\nid = 'g'\nlabel = 'F'\n"},
        {"table twice", "[a]\nx = 1\n[a]\ny = 2\n" + good_node},
        {"syntax error", good_node + "title = \n"},
        {"raw delete character", good_node + "title = '\x7f'\n"},
        {"invalid UTF-8", good_node + "title = '\xff'\n"},
        {"id with the wrong type", "[[flow]]\nid = 1\nlabel = 'F'\n"},
    };
    // The control text alone parses, and a port given as a string is accepted, so each case fails
    // only because of its one change.
    ASSERT_TRUE(parse_toml(good_node));
    ASSERT_TRUE(parse_toml(good_node + "[flow.node.config]\nport = '22'\n"));
    for (const auto& [name, text] : cases) EXPECT_EQ(parse_toml(text), std::nullopt) << name;
}

TEST(FlowBookFile, LoadFallsBackToTheBuiltInFlows) {
    support::IsolatedEnv env;
    // With no file, load gives the built-in book.
    EXPECT_EQ(FlowBook::load(), FlowBook::defaults());  // no file
    // Empty, comment-only, flowless and invalid texts all load as the built-in flows.
    const std::string fallbacks[] = {
        "",
        "# only a comment\n\n   \n",
        "flow = []\n",
        "[[flow]]\nid = 'f'\n",
        "[[flow]]\nid = 'f'\nlabel = 'F'\n[[flow.node]]\nid = 'n'\nstep = 's'\n[flow.node.config]\nport = 22\n",
    };
    fs::create_directories(book_path().parent_path());
    for (const std::string& t : fallbacks) {
        support::write_file(book_path(), t);
        EXPECT_EQ(FlowBook::load(), FlowBook::defaults()) << t;
    }
    fs::remove(book_path());
    // A directory where the file should be also falls back to the built-in flows.
    fs::create_directories(book_path());  // a folder where the file should be
    EXPECT_EQ(FlowBook::load(), FlowBook::defaults());
}

TEST(FlowBookFile, SaveAndLoadBack) {
    support::IsolatedEnv env;
    FlowBook b = FlowBook::defaults();
    NodeDef s = node("deploy", "run_script", {"open_pr"});
    // Values that need literal and multi-line forms, plus an explicit false gate, go through the
    // file.
    s.config = {{"command", "C:\\deploy.bat\nsecond line"}, {"stdin", "y\n"}};
    s.gated = false;
    b.flow[0].node.push_back(s);
    b.flow.push_back(FlowDef{"empty", "Nothing yet", {}});
    b.save();  // creates the data folder and its parents
    ASSERT_TRUE(fs::exists(book_path()));
    EXPECT_EQ(FlowBook::load(), b);

    // An extra key the structure does not have loads and is gone after the next save.
    std::string text = support::read_file(book_path());
    // The offset 14 is the length of "[[flow.node]]\n", so the unknown key lands right after the
    // scan node's header.
    text.insert(text.find("[[flow.node]]\nid = \"scan\"") + 14, "colour = [1, 2]\n");
    support::write_file(book_path(), text);
    FlowBook loaded = FlowBook::load();
    EXPECT_EQ(loaded, b);
    loaded.save();
    // Loading ignored the key and saving writes from the structure, so the key is dropped.
    EXPECT_EQ(support::read_file(book_path()).find("colour"), std::string::npos);

    // An empty book is written, and reads back as the built-in flows.
    FlowBook{}.save();
    // An empty book is still written as flow = [], but load treats a book with no flows like a
    // missing file.
    EXPECT_EQ(support::read_file(book_path()), "flow = []\n");
    EXPECT_EQ(FlowBook::load(), FlowBook::defaults());
}

TEST(FlowBookFile, SaveReplacesTheFileInsteadOfRewritingIt) {
    support::IsolatedEnv env;
    FlowBook::defaults().save();
    const std::string old_text = support::read_file(book_path());
    // A second name for the old file keeps the old contents: the save never truncates it in place,
    // so a failed or interrupted write cannot leave a cut-off book behind.
    fs::create_hard_link(book_path(), book_path().parent_path() / "old.toml");
    FlowBook b;
    b.flow.push_back(FlowDef{"x", "X", {}});
    b.save();
    EXPECT_EQ(support::read_file(book_path().parent_path() / "old.toml"), old_text);
    EXPECT_EQ(FlowBook::load(), b);
    std::vector<std::string> names;
    // Only the book and the hard link remain in the folder.
    for (const auto& e : fs::directory_iterator(book_path().parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (V{"flows.toml", "old.toml"}));  // no temporary file left over
}

TEST(FlowBookFile, SaveWritesThroughASymbolicLink) {
    support::IsolatedEnv env;
    support::TempDir elsewhere;
    fs::create_directories(book_path().parent_path());
    support::write_file(elsewhere.path() / "mine.toml", "flow = []\n");
    fs::create_symlink(elsewhere.path() / "mine.toml", book_path());
    FlowBook::defaults().save();
    // The link stays a link, and its target gets the new text.
    EXPECT_TRUE(fs::is_symlink(book_path()));
    EXPECT_EQ(support::read_file(elsewhere.path() / "mine.toml"), kBuiltInText);
}

TEST(FlowBookFile, AnUnwritableBookLeavesTheFileAlone) {
    support::IsolatedEnv env;
    FlowBook::defaults().save();
    FlowBook bad = FlowBook::defaults();
    // A byte that is not valid UTF-8 makes to_toml fail, so save has nothing to write and the
    // previous file stays as it was.
    bad.flow[0].label = "broken \xff byte";
    EXPECT_EQ(to_toml(bad), std::nullopt);
    bad.save();
    EXPECT_EQ(support::read_file(book_path()), kBuiltInText);
}

TEST(FlowBookFile, ABookThatFailedToLoadIsMovedAsideBeforeTheFirstEdit) {
    support::IsolatedEnv env;
    fs::create_directories(book_path().parent_path());
    // One bad value (a port written as a number) and the file loads as the built-in flows...
    const std::string mine =
        "[[flow]]\nid = 'deploy'\nlabel = 'Deploy'\n[[flow.node]]\nid = 'ssh'\n"
        "step = 'run_remote'\n[flow.node.config]\nhost = 'box'\nport = 2222\n";
    support::write_file(book_path(), mine);
    // The port as an integer makes the whole text invalid, so load returns the built-in flows.
    FlowBook b = FlowBook::load();
    EXPECT_EQ(b, FlowBook::defaults());
    // ...but the first edit's save keeps the user's file beside the new one.
    b.flow[0].label = "Edited";
    b.save();
    std::vector<std::string> aside;
    // Besides the note of which copy is the user's, kept until a book is found to read in full.
    for (const auto& e : fs::directory_iterator(book_path().parent_path()))
        if (e.path().filename() != "flows.toml" && e.path().filename() != ".flows.toml.first-copy")
            aside.push_back(e.path().filename());
    ASSERT_EQ(aside.size(), 1u);
    // The set-aside copy is named flows.toml.unreadable- followed by a suffix, and it holds the
    // user's text unchanged.
    EXPECT_EQ(aside[0].rfind("flows.toml.unreadable-", 0), 0u) << aside[0];
    EXPECT_EQ(support::read_file(book_path().parent_path() / aside[0]), mine);
    // The new file holds the edited book.
    EXPECT_EQ(FlowBook::load(), b);
    // Later saves go over our own file.
    b.save();
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(book_path().parent_path())) ++files;
    // Two entries remain, so the second save made no further copy.
    EXPECT_EQ(files, 2u);

    // A book that loaded in full (even as no flows at all) is simply replaced.
    fs::remove_all(book_path().parent_path());
    fs::create_directories(book_path().parent_path());
    support::write_file(book_path(), "flow = []\n");
    // flow = [] reads in full. Even though load gave the built-in flows, the save replaces it
    // without a copy.
    FlowBook::load().save();
    files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(book_path().parent_path())) ++files;
    EXPECT_EQ(files, 1u);
}

namespace {

// Names of the set-aside copies in the data folder, found by their prefix.
std::vector<std::string> copies_of_book() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(book_path().parent_path()))
        if (e.path().filename().string().rfind("flows.toml.unreadable-", 0) == 0) out.push_back(e.path().filename());
    return out;
}

}  // namespace

TEST(FlowBookFile, ABookChangedBehindOurBackSinceTheLastLoadOrSaveIsStillMovedAside) {
    support::IsolatedEnv env;
    FlowBook mine = FlowBook::defaults();
    mine.flow[0].label = "Mine";
    // The same length as the saved text, broken.
    auto broken_like = [](std::string text) { return text.replace(text.find("[[flow]]"), 8, "[[flow]x"); };
    const auto old_mtime = [] {
        struct stat st {};
        ::stat(book_path().c_str(), &st);
        return st.st_mtim;
    };
    // Sets both access and modification time back to t, so the change cannot be seen in the
    // timestamps.
    auto keep_mtime = [](timespec t) {
        timespec times[2] = {t, t};
        ::utimensat(AT_FDCWD, book_path().c_str(), times, 0);
    };
    struct Change {
        const char* what;
        std::function<void()> change;
    };
    // Three outside changes. The first is a longer rewrite. The second is a same-length rewrite
    // with the old time restored. The third is a same-length file renamed over the book, again
    // with the old time restored.
    const Change changes[] = {
        {"rewritten in place, longer", [] { support::write_file(book_path(), "[[flow]]\nid = 1\n\n\n\n"); }},
        {"rewritten in place, same length and time",
         [&] {
             timespec t = old_mtime();
             support::write_file(book_path(), broken_like(support::read_file(book_path())));
             keep_mtime(t);
         }},
        {"replaced, same length and time",
         [&] {
             timespec t = old_mtime();
             fs::path other = book_path().parent_path() / "other";
             support::write_file(other, broken_like(support::read_file(book_path())));
             fs::rename(other, book_path());
             keep_mtime(t);
         }},
    };
    // Each change is tried after a save alone and after a save followed by a load, each time
    // starting from an empty data folder.
    for (bool after_load : {false, true}) {
        for (const Change& c : changes) {
            fs::remove_all(book_path().parent_path());
            mine.save();
            if (after_load) {
                ASSERT_EQ(FlowBook::load(), mine);
            }
            // A change within the same tick of the file system's clock could not be told apart.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            c.change();
            const std::string theirs = support::read_file(book_path());
            // The outside version must be unreadable, which is the case in which the save sets it
            // aside.
            ASSERT_EQ(parse_toml(theirs), std::nullopt) << c.what;
            // The save must notice each of these changes and keep the outside text in one
            // set-aside copy.
            mine.save();
            std::vector<std::string> aside = copies_of_book();
            ASSERT_EQ(aside.size(), 1u) << c.what << (after_load ? ", after a load" : ", after a save");
            EXPECT_EQ(support::read_file(book_path().parent_path() / aside[0]), theirs);
            EXPECT_EQ(FlowBook::load(), mine);
            // Unchanged since: replaced with no further copy.
            mine.save();
            // Two more saves with no change in between add no copy.
            mine.save();
            EXPECT_EQ(copies_of_book().size(), 1u) << c.what;
        }
    }
}

TEST(FlowBookFile, AFailedSaveIsLogged) {
    support::IsolatedEnv env;
    fs::create_directories(book_path().parent_path().parent_path());
    // A regular file where the data folder should go makes creating the folder fail.
    support::write_file(book_path().parent_path(), "not a folder");
    std::vector<std::string> lines;
    // Collects the warnings logged under the corvane domain while the save runs.
    guint id = g_log_set_handler(
        "corvane", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING),
        [](const gchar*, GLogLevelFlags, const gchar* msg, gpointer p) {
            static_cast<std::vector<std::string>*>(p)->emplace_back(msg);
        },
        &lines);
    FlowBook::defaults().save();
    // Removed while lines still exists; a handler left installed would point at a destroyed
    // vector.
    g_log_remove_handler("corvane", id);
    ASSERT_EQ(lines.size(), 1u);
    // One warning, naming the book's path and the system's error text for a path part that is not
    // a directory.
    EXPECT_NE(lines[0].find(book_path().string()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Not a directory"), std::string::npos) << lines[0];
}
