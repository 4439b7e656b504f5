// Random and mutated inputs for the file readers: they must never crash, and
// whatever they accept must survive a save and a load unchanged.
#include <gtest/gtest.h>

#include <random>

#include "services/model/flowdef.hpp"
#include "services/model/store.hpp"
#include "support/support.hpp"

using namespace services;
namespace fs = std::filesystem;

namespace {

// Tokens for building and mutating inputs: bracket and quote forms, separators, unusual numbers,
// escapes and bytes that are not valid UTF-8. The last entry is an empty C string, which token()
// turns into one NUL byte.
const char* const kTokens[] = {"[", "]", "[[", "]]", "{", "}", "\"", "'", "'''", "\"\"\"", "=", "\n", "\r\n",
                               "\\", ",", ":", "#", "0", "-1", "1.5", "true", "null", "\x7f", "\xff", "\xc3",
                               "\xe2\x86\x92", " ", "\t", "flow", "node", "id", "step", "deps", "gated", "config",
                               "\\u0000", "\\ud800", "1e999", "4294967296", "inf", "nan", "\0"};

// Output depends only on the seed, so a failing input comes back on every run.
class Mutator {
public:
    explicit Mutator(unsigned seed) : rng_(seed) {}

    std::string mutate(std::string s) {
        // Makes one to three edits, since upto includes its bound.
        int edits = upto(2) + 1;
        for (int i = 0; i < edits; ++i) {
            // at falls in the range from zero to size, so the end of the string is a possible
            // position; each case checks the bounds it needs.
            std::size_t at = s.empty() ? 0 : upto(static_cast<int>(s.size()));
            // upto(4) gives 0 to 4, so truncation runs on 4.
            switch (upto(4)) {
                case 0:  // insert a token
                    s.insert(at, token());
                    break;
                case 1:  // delete a range
                    // erase clamps the count to the end of the string.
                    if (!s.empty()) s.erase(at, upto(8) + 1);
                    break;
                case 2:  // flip a byte
                    if (at < s.size()) s[at] = static_cast<char>(upto(255));
                    break;
                case 3:  // duplicate a range
                    // Inserts a copy of up to 41 bytes at the same position; substr clamps to the
                    // end.
                    if (at < s.size()) s.insert(at, s.substr(at, upto(40) + 1));
                    break;
                default:  // truncate
                    s.resize(at);
            }
        }
        return s;
    }

    std::string random_text() {
        std::string s;
        int n = upto(60);
        for (int i = 0; i < n; ++i) s += token();
        return s;
    }

    // Inclusive range from zero to n; with n of zero it always returns zero.
    int upto(int n) { return std::uniform_int_distribution<int>(0, n)(rng_); }

private:
    std::string token() {
        const char* t = kTokens[upto(static_cast<int>(std::size(kTokens)) - 1)];
        // The empty entry yields one NUL byte, since building from the C string would give an
        // empty string.
        return *t ? std::string(t) : std::string(1, '\0');
    }
    std::mt19937 rng_;
};

}  // namespace

// Three seeds: the default book as to_toml writes it, an inline-table form, and an array-of-tables
// form with a multi-line string.
TEST(LoaderFuzz, FlowBookText) {
    std::vector<std::string> seeds = {*flowdef::to_toml(flowdef::FlowBook::defaults()),
                                      "flow = [{id='a', label='b', node=[{id='n', step='run_script', "
                                      "config={command='''\nx\\y'''}, gated=true, deps=['a','b']}]}]\n",
                                      "[[flow]]\nid = \"x\"\nlabel = \"\"\"\nmulti\"\"\"\nnode = []\n"};
    Mutator m(7);
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        // One input in five is random text; the rest are mutations of a seed chosen at random.
        std::string text = m.upto(4) == 0 ? m.random_text() : m.mutate(seeds[m.upto(static_cast<int>(seeds.size()) - 1)]);
        std::optional<flowdef::FlowBook> book = flowdef::parse_toml(text);
        if (!book) continue;
        ++accepted;
        std::optional<std::string> again = flowdef::to_toml(*book);
        ASSERT_TRUE(again) << text;
        // Whatever parse_toml accepts must be written back and parse again to an equal book.
        ASSERT_EQ(flowdef::parse_toml(*again), book) << "accepted:\n" << text << "\nwritten:\n" << *again;
        // Accepted books also go through validation, ordering and graph building, so odd input is
        // checked for crashes there too.
        for (const flowdef::FlowDef& f : book->flow) {
            (void)flowdef::validate(f);
            (void)flowdef::topological_order(f);
            graph::Graph g = f.to_graph();
            graph::RunState s = graph::RunState::fresh(g);
            s.propagate_block(g);
            (void)s.next_ready(g);
        }
    }
    EXPECT_GT(accepted, 50);  // the mutations must also reach the reader's later stages
    // Nesting 50000 brackets deep must be rejected without a crash.
    EXPECT_FALSE(flowdef::parse_toml(std::string(50000, '[')));
    EXPECT_FALSE(flowdef::parse_toml("a = " + std::string(50000, '[')));
    EXPECT_FALSE(flowdef::parse_toml("a = " + std::string(50000, '{')));
}

TEST(LoaderFuzz, JsonFiles) {
    support::IsolatedEnv env;
    fs::create_directories(store::data_dir());
    // What a load and a save made of one file's text.
    struct Outcome {
        bool whole = false;        // the text went into the record in full
        bool survives = false;     // the record read back unchanged after its save
        bool kept_aside = false;   // a text not read in full was moved aside intact before the save
    };
    struct File {
        const char* name;
        std::string seed;
        // With `all` clear, a text not read in full is only loaded, not saved
        // (each save waits for the disk).
        std::function<Outcome(const std::string&, bool all)> load_save_load;
    };
    // Builds one load_save_load for a file. parse gives the expected record and whether the text
    // was read whole, and load and save work on the store's file in data_dir.
    auto check = [](const char* name, auto parse, auto load, auto save) {
        return [=](const std::string& text, bool all) {
            const fs::path path = store::data_dir() / name;
            // Empties the data folder so copies set aside by earlier inputs are not counted.
            for (const auto& e : fs::directory_iterator(store::data_dir())) fs::remove(e.path());
            support::write_file(path, text);
            Outcome o;
            auto parsed = parse(text);
            auto first = load();
            o.whole = parsed.whole;
            // A partly read text without a save only has to load as its parse; kept_aside is set
            // so the check in the loop passes.
            if (!all && !o.whole) {
                o.survives = first == parsed.record;
                o.kept_aside = true;
                return o;
            }
            save(first);
            // The loaded record must match the parse, and a fresh load after the save must return
            // it unchanged.
            o.survives = first == parsed.record && load() == first;
            std::vector<fs::path> aside;
            // Collects files whose names start with the file's name plus ".unreadable-", the
            // copies set aside by the save.
            for (const auto& e : fs::directory_iterator(store::data_dir()))
                if (e.path().filename().string().rfind(std::string(name) + ".unreadable-", 0) == 0)
                    aside.push_back(e.path());
            // Exactly one copy must exist, holding the original bytes.
            o.kept_aside = aside.size() == 1 && support::read_file(aside[0]) == text;
            // A whole read must leave no copy; setting kept_aside here makes the check in the loop
            // fail.
            if (parsed.whole && !aside.empty()) o.kept_aside = true;  // reported below as a failure
            return o;
        };
    };
    std::vector<File> files = {
        {"settings.json",
         R"({"kind":"DeepSeek","ollama_url":"u","ollama_model":"m","ollama_num_ctx":7,"deepseek_url":"d","deepseek_model":"x"})",
         check("settings.json", store::parse_settings, store::load_settings, store::save_settings)},
        {"repos.json", R"({"recent":["/a","/b\n\u00e9"]})",
         check("repos.json", store::parse_registry, store::load_registry, store::save_registry)},
        {"layout.json", R"({"sidebar":1.5,"middle":3})",
         check("layout.json", store::parse_layout, store::load_layout, store::save_layout)},
        {"repo_bases.json", R"({"base":{"/a":"main","/b":"x"}})",
         check("repo_bases.json", store::parse_repo_bases, store::load_repo_bases, store::save_repo_bases)},
        {"repo_flows.json", R"({"hidden":{"/a":["x","y"],"/b":[]}})",
         check("repo_flows.json", store::parse_repo_flows, store::load_repo_flows, store::save_repo_flows)},
    };
    Mutator m(11);
    for (const File& f : files) {
        int whole = 0, partial = 0;
        for (int i = 0; i < 600; ++i) {
            std::string text = m.upto(4) == 0 ? m.random_text() : m.mutate(f.seed);
            // Every eighth input goes through the full save, even when only partly read.
            Outcome o = f.load_save_load(text, i % 8 == 0);
            ASSERT_TRUE(o.survives) << f.name << ":\n" << text;
            // Read in full: replaced with no copy; otherwise: kept, byte for byte.
            ASSERT_EQ(o.kept_aside, !o.whole) << f.name << ":\n" << text;
            (o.whole ? whole : partial)++;
        }
        EXPECT_GT(whole, 5) << f.name << ": some mutants must still be valid records";
        // Most mutants must be only partly readable, so the set-aside path gets exercised.
        EXPECT_GT(partial, 300) << f.name;
        // Nesting far deeper than any record: rejected, without a crash, and kept.
        for (const std::string& deep : {std::string(100000, '['), "{\"x\":" + std::string(100000, '{')}) {
            Outcome o = f.load_save_load(deep, true);
            EXPECT_FALSE(o.whole) << f.name;
            EXPECT_TRUE(o.survives) << f.name;
            EXPECT_TRUE(o.kept_aside) << f.name;
        }
    }
}
