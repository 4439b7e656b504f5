// The include rule of the source tree, read from the sources themselves:
// main → screens → components → ui; screens and components → services →
// runtime; anything → base. Inside services: run → clients → model. An
// include names a file from src/ by its path from there, in either form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The layers each layer may include (itself always).
const std::map<std::string, std::set<std::string>>& rules() {
    // Built once, on the first call. Each key is a layer, and its set holds the other layers it
    // may include; a layer including itself is allowed by allowed(), not listed here. The services
    // layers are keyed by two folders and "services" alone is no key, so a file directly in
    // services/, or in another folder of it, falls under no rule.
    static const std::map<std::string, std::set<std::string>> r = {
        {"base", {}},
        {"runtime", {"base"}},
        {"services/model", {"runtime", "base"}},
        {"services/clients", {"services/model", "runtime", "base"}},
        {"services/run", {"services/clients", "services/model", "runtime", "base"}},
        {"ui", {"runtime", "base"}},
        {"components", {"ui", "services/run", "services/clients", "services/model", "runtime", "base"}},
        {"screens", {"components", "ui", "services/run", "services/clients", "services/model", "runtime", "base"}},
        {"main",
         {"screens", "components", "ui", "services/run", "services/clients", "services/model", "runtime", "base"}},
    };
    return r;
}

// The layer a path from src/ is in: the longest layer its folders start
// with, else its first folder (which then has no rule).
std::string layer_of(const std::string& path_from_src) {
    // Matching "layer/" rather than "layer" keeps "uix/…" out of "ui" and "services/modelling/…"
    // out of "services/model". When several keys match, the longest is kept. With no match, the
    // first folder is returned; for a path with no slash, find gives npos, so the whole path comes
    // back.
    std::string best;
    for (const auto& [layer, _] : rules())
        if (path_from_src.compare(0, layer.size() + 1, layer + "/") == 0 && layer.size() > best.size()) best = layer;
    return best.empty() ? path_from_src.substr(0, path_from_src.find('/')) : best;
}

// Both ends must be layers with a rule, so "services" or an unknown folder fails either way. After
// that, the same layer passes; otherwise the target must be in the source layer's set.
bool allowed(const std::string& from, const std::string& to) {
    auto it = rules().find(from);
    return it != rules().end() && rules().count(to) && (from == to || it->second.count(to));
}

// The extension must equal one of these exactly, case included; files with another extension or
// none are never scanned.
bool is_source(const fs::path& p) {
    static const std::set<std::string> exts = {".c",  ".cc",  ".cpp", ".cxx", ".h",
                                               ".hh", ".hpp", ".hxx", ".ipp", ".inl"};
    return exts.count(p.extension().string()) > 0;
}

// One directive as found: file uses '/' separators, line counts from 1, and angled is set only
// when the name was closed by '>'.
struct Include {
    std::string file;  // from src/
    int line = 0;
    std::string target;  // empty when the directive names no file this test can read
    bool angled = false;
};

// Every include directive of one source: `#`, any blanks, `include`, any
// blanks, then a quoted or angled name. Anything else after `include` (a
// macro, a comment, a continued line) is kept with no target, so it fails.
std::vector<Include> includes_in(const std::string& file, const std::string& text) {
    std::vector<Include> out;
    std::istringstream in(text);
    std::string line;
    int n = 0;
    // Bounds-checked, so each blank-skipping loop stops at the end of the line.
    auto blank = [&](std::size_t p) { return p < line.size() && (line[p] == ' ' || line[p] == '\t'); };
    while (std::getline(in, line)) {
        ++n;
        std::size_t p = 0;
        while (blank(p)) ++p;
        // Only lines whose first non-blank is '#' count, so a commented-out "// #include" is
        // ignored.
        if (p >= line.size() || line[p] != '#') continue;
        ++p;
        while (blank(p)) ++p;
        // Other directives, such as #define, stop here. p is at most the line length, so compare
        // does not throw.
        if (line.compare(p, 7, "include") != 0) continue;
        p += 7;
        // "#include_next" is read as an include, so its target is checked like any other.
        if (line.compare(p, 5, "_next") == 0) p += 5;
        while (blank(p)) ++p;
        Include inc{file, n, "", false};
        // The name runs to the first matching close character, and anything after it is ignored.
        // With no close character, or with a macro instead of a name, the target stays empty.
        if (p < line.size() && (line[p] == '"' || line[p] == '<')) {
            char close_char = line[p] == '"' ? '"' : '>';
            std::size_t close = line.find(close_char, p + 1);
            if (close != std::string::npos) {
                inc.target = line.substr(p + 1, close - p - 1);
                inc.angled = close_char == '>';
            }
        }
        // Directives with an empty target are kept, so problems() reports them instead of letting
        // them pass.
        out.push_back(inc);
    }
    return out;
}

// The includes of every C or C++ source below src/.
std::vector<Include> includes_of(const fs::path& src) {
    std::vector<Include> out;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (!e.is_regular_file() || !is_source(e.path())) continue;
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        // The path from src/ uses '/' on every platform, the form that layer_of and the rule keys
        // expect.
        auto found = includes_in(fs::relative(e.path(), src).generic_string(), text.str());
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

// What is wrong with each include, one line each. An angled name is ours when
// its first folder is a folder of src/ (the compiler finds it there too);
// the others are the system's and libraries'.
std::vector<std::string> problems(const fs::path& src, const std::vector<Include>& all) {
    std::vector<std::string> out;
    for (const auto& inc : all) {
        std::string at = inc.file + ":" + std::to_string(inc.line) + ": ";
        std::string from = layer_of(inc.file);
        // Reported but not skipped: the target is still checked.
        if (!rules().count(from)) out.push_back(at + "a folder of src/ with no layer");
        if (inc.target.empty()) {
            out.push_back(at + "an include that names no file");
            continue;
        }
        std::string first = inc.target.substr(0, inc.target.find('/'));
        // Angled names with no folder, like <string>, or whose first folder is not a folder of
        // src/, like <gtest/gtest.h>, are left alone. <ui/signal.hpp> is checked like a quoted
        // name.
        if (inc.angled && (inc.target.find('/') == std::string::npos || !fs::is_directory(src / first))) continue;
        std::string target = fs::path(inc.target).lexically_normal().generic_string();
        // The name must already be in normal form and must name an existing file under src/.
        // "services/../ui/signal.hpp" normalises to another string, and "../../ui/signal.hpp" or
        // "signal.hpp" name no file there.
        if (target != inc.target || !fs::is_regular_file(src / target)) {
            out.push_back(at + "\"" + inc.target + "\" is not a path of a file from src/");
            continue;
        }
        std::string to = layer_of(target);
        if (!allowed(from, to)) out.push_back(at + from + " must not include \"" + inc.target + "\"");
    }
    return out;
}

// One problem per line, so a failed comparison with "" prints them all.
std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// Checks the table through allowed() alone: allowed edges, edges going up or sideways, a target
// with no rule and a source with no rule.
TEST(Layers, TheRuleItself) {
    struct Case {
        const char* from;
        const char* to;
        bool ok;
    } cases[] = {
        {"main", "screens", true},
        {"screens", "components", true},
        {"components", "ui", true},
        {"screens", "services/run", true},
        {"components", "services/model", true},
        {"services/run", "runtime", true},
        {"ui", "runtime", true},
        {"main", "base", true},
        {"runtime", "base", true},
        {"services/run", "services/clients", true},
        {"services/run", "services/model", true},
        {"services/clients", "services/model", true},
        {"screens", "main", false},
        {"components", "main", false},
        {"components", "screens", false},
        {"ui", "components", false},
        {"ui", "services/model", false},
        {"services/run", "ui", false},
        {"services/model", "ui", false},
        {"services/clients", "components", false},
        {"runtime", "services/model", false},
        {"base", "runtime", false},
        {"services/run", "nowhere", false},
        {"services/model", "services/clients", false},
        {"services/model", "services/run", false},
        {"services/clients", "services/run", false},
        {"services", "runtime", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allowed(c.from, c.to), c.ok) << c.from << " -> " << c.to;
}

TEST(Layers, LayerOfAPath) {
    EXPECT_EQ(layer_of("services/run/driver.cpp"), "services/run");
    // "services/model/" needs its slash right after "model", so no key matches and the first
    // folder is used.
    EXPECT_EQ(layer_of("services/modelling/x.hpp"), "services");
    EXPECT_EQ(layer_of("services/loose.cpp"), "services");
    EXPECT_EQ(layer_of("ui/signal.hpp"), "ui");
    EXPECT_EQ(layer_of("uix/signal.hpp"), "uix");
}

// A small tree with one file per layer, and one more source the case writes.
class LayersInATree : public ::testing::Test {
protected:
    // The folder name carries the run's seed and the test's name, so tests and runs do not share a
    // tree. Removing it first drops anything an interrupted run left behind.
    void SetUp() override {
        src = fs::temp_directory_path() /
              ("corvane-layers-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(src);
        // One include-free header per layer, so the bare tree has no problems and quoted includes
        // of these files pass the existence check.
        for (const char* f : {"base/text.hpp", "runtime/task.hpp", "services/model/store.hpp",
                              "services/clients/git.hpp", "services/run/driver.hpp", "ui/signal.hpp",
                              "components/node_card.hpp", "screens/workspace/layout.hpp", "main/app.hpp"})
            write(f, "#pragma once\n");
    }
    void TearDown() override { fs::remove_all(src); }
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((src / rel).parent_path());
        // The stream is a temporary closed at the end of this statement, so the text is on disk
        // before includes_of reads it.
        std::ofstream(src / rel) << text;
    }
    fs::path src;
};

TEST_F(LayersInATree, EachWayAroundTheRuleIsCaught) {
    struct Case {
        const char* file;
        const char* text;
        bool ok;
    } cases[] = {
        {"services/run/x.cpp", "#include \"services/clients/git.hpp\"\n#include <string>\n", true},
        {"components/x.cpp", "#include <ui/signal.hpp>\n#include <gtest/gtest.h>\n", true},
        {"ui/x.cpp", "#include \"runtime/task.hpp\"  // why\n", true},
        {"ui/x.cpp", "// #include \"components/node_card.hpp\"\n", true},
        {"services/clients/x.cpp", "#include \"ui/signal.hpp\"\n", false},
        {"services/clients/x.cpp", "#include <ui/signal.hpp>\n", false},
        {"services/clients/x.cpp", "# include \"ui/signal.hpp\"\n", false},
        {"services/clients/x.cpp", "  #\tinclude\t<ui/signal.hpp>\n", false},
        {"services/clients/x.h", "#include \"ui/signal.hpp\"\n", false},
        {"services/clients/x.hh", "#include \"ui/signal.hpp\"\n", false},
        {"services/model/x.cpp", "#include \"services/clients/git.hpp\"\n", false},
        {"services/model/x.cpp", "#include \"services/run/driver.hpp\"\n", false},
        {"services/clients/x.cpp", "#include \"services/run/driver.hpp\"\n", false},
        {"services/clients/x.cpp", "#include \"services/../ui/signal.hpp\"\n", false},
        {"services/clients/x.cpp", "#include \"../../ui/signal.hpp\"\n", false},
        {"ui/x.cpp", "#include \"signal.hpp\"\n", false},
        {"services/clients/x.cpp", "#define UI \"ui/signal.hpp\"\n#include UI\n", false},
        {"services/loose.cpp", "#include \"base/text.hpp\"\n", false},
        {"services/model/x.cpp", "#include_next <ui/signal.hpp>\n", false},
    };
    // Each case adds one file to the base tree, scans the whole tree, then removes the file, so
    // the problems found come only from that case's file.
    for (const auto& c : cases) {
        write(c.file, c.text);
        auto found = problems(src, includes_of(src));
        EXPECT_EQ(found.empty(), c.ok) << c.file << ":\n" << c.text << joined(found);
        fs::remove(src / c.file);
    }
}

TEST(Layers, EveryIncludeOfTheTreeFollowsTheRule) {
    const fs::path src = fs::path(CORVANE_SOURCE_DIR) / "src";
    auto all = includes_of(src);
    // A wrong or nearly empty folder would pass with few includes, so at least 100 must be read
    // before the rule counts.
    ASSERT_GT(all.size(), 100u) << "no sources read from " << src;
    EXPECT_EQ(joined(problems(src, all)), "");
}

}  // namespace
