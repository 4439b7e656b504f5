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

const char* const kTokens[] = {"[", "]", "[[", "]]", "{", "}", "\"", "'", "'''", "\"\"\"", "=", "\n", "\r\n",
                               "\\", ",", ":", "#", "0", "-1", "1.5", "true", "null", "\x7f", "\xff", "\xc3",
                               "\xe2\x86\x92", " ", "\t", "flow", "node", "id", "step", "deps", "gated", "config",
                               "\\u0000", "\\ud800", "1e999", "4294967296", "inf", "nan", "\0"};

class Mutator {
public:
    explicit Mutator(unsigned seed) : rng_(seed) {}

    std::string mutate(std::string s) {
        int edits = upto(2) + 1;
        for (int i = 0; i < edits; ++i) {
            std::size_t at = s.empty() ? 0 : upto(static_cast<int>(s.size()));
            switch (upto(4)) {
                case 0:  // insert a token
                    s.insert(at, token());
                    break;
                case 1:  // delete a range
                    if (!s.empty()) s.erase(at, upto(8) + 1);
                    break;
                case 2:  // flip a byte
                    if (at < s.size()) s[at] = static_cast<char>(upto(255));
                    break;
                case 3:  // duplicate a range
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

    int upto(int n) { return std::uniform_int_distribution<int>(0, n)(rng_); }

private:
    std::string token() {
        const char* t = kTokens[upto(static_cast<int>(std::size(kTokens)) - 1)];
        return *t ? std::string(t) : std::string(1, '\0');
    }
    std::mt19937 rng_;
};

}  // namespace

TEST(LoaderFuzz, FlowBookText) {
    std::vector<std::string> seeds = {*flowdef::to_toml(flowdef::FlowBook::defaults()),
                                      "flow = [{id='a', label='b', node=[{id='n', step='run_script', "
                                      "config={command='''\nx\\y'''}, gated=true, deps=['a','b']}]}]\n",
                                      "[[flow]]\nid = \"x\"\nlabel = \"\"\"\nmulti\"\"\"\nnode = []\n"};
    Mutator m(7);
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text = m.upto(4) == 0 ? m.random_text() : m.mutate(seeds[m.upto(static_cast<int>(seeds.size()) - 1)]);
        std::optional<flowdef::FlowBook> book = flowdef::parse_toml(text);
        if (!book) continue;
        ++accepted;
        std::optional<std::string> again = flowdef::to_toml(*book);
        ASSERT_TRUE(again) << text;
        ASSERT_EQ(flowdef::parse_toml(*again), book) << "accepted:\n" << text << "\nwritten:\n" << *again;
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
    EXPECT_FALSE(flowdef::parse_toml(std::string(50000, '[')));
    EXPECT_FALSE(flowdef::parse_toml("a = " + std::string(50000, '[')));
    EXPECT_FALSE(flowdef::parse_toml("a = " + std::string(50000, '{')));
}

TEST(LoaderFuzz, JsonFiles) {
    support::IsolatedEnv env;
    fs::create_directories(store::data_dir());
    struct File {
        const char* name;
        std::string seed;
        std::function<bool()> load_save_load;  // false when an accepted record does not survive a save
    };
    int accepted = 0;
    auto check = [&accepted](auto load, auto save) {
        return [=, &accepted]() {
            auto first = load();
            if (first == decltype(first){}) return true;
            ++accepted;
            save(first);
            return load() == first;
        };
    };
    std::vector<File> files = {
        {"settings.json",
         R"({"kind":"DeepSeek","ollama_url":"u","ollama_model":"m","ollama_num_ctx":7,"deepseek_url":"d","deepseek_model":"x"})",
         check(store::load_settings, store::save_settings)},
        {"repos.json", R"({"recent":["/a","/b\n\u00e9"]})", check(store::load_registry, store::save_registry)},
        {"layout.json", R"({"sidebar":1.5,"middle":3})", check(store::load_layout, store::save_layout)},
        {"repo_bases.json", R"({"base":{"/a":"main","/b":"x"}})", check(store::load_repo_bases, store::save_repo_bases)},
        {"repo_flows.json", R"({"hidden":{"/a":["x","y"],"/b":[]}})",
         check(store::load_repo_flows, store::save_repo_flows)},
    };
    Mutator m(11);
    for (const File& f : files) {
        for (int i = 0; i < 600; ++i) {
            std::string text = m.upto(4) == 0 ? m.random_text() : m.mutate(f.seed);
            support::write_file(store::data_dir() / f.name, text);
            ASSERT_TRUE(f.load_save_load()) << f.name << ":\n" << text;
        }
        support::write_file(store::data_dir() / f.name, std::string(100000, '['));
        EXPECT_TRUE(f.load_save_load());
        support::write_file(store::data_dir() / f.name, "{\"x\":" + std::string(100000, '{'));
        EXPECT_TRUE(f.load_save_load());
    }
    EXPECT_GT(accepted, 20);  // some mutants must still be valid records
}
