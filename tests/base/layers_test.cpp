// The include rule of the source tree, read from the sources themselves:
// main → screens → components → ui; screens and components → services →
// runtime; anything → base. A quoted include names a file from src/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The layers each layer may include (itself always).
const std::map<std::string, std::set<std::string>>& rules() {
    static const std::map<std::string, std::set<std::string>> r = {
        {"base", {}},
        {"runtime", {"base"}},
        {"services", {"runtime", "base"}},
        {"ui", {"runtime", "base"}},
        {"components", {"ui", "services", "runtime", "base"}},
        {"screens", {"components", "ui", "services", "runtime", "base"}},
        {"main", {"screens", "components", "ui", "services", "runtime", "base"}},
    };
    return r;
}

std::string layer_of(const std::string& path_from_src) { return path_from_src.substr(0, path_from_src.find('/')); }

bool allowed(const std::string& from, const std::string& to) {
    auto it = rules().find(from);
    return it != rules().end() && rules().count(to) && (from == to || it->second.count(to));
}

struct Include {
    std::string file;  // from src/
    int line = 0;
    std::string target;
};

// The quoted includes of every source below src/.
std::vector<Include> includes_of(const fs::path& src) {
    std::vector<Include> out;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (!e.is_regular_file()) continue;
        auto ext = e.path().extension();
        if (ext != ".cpp" && ext != ".hpp") continue;
        std::ifstream in(e.path());
        std::string text;
        int n = 0;
        while (std::getline(in, text)) {
            ++n;
            std::size_t p = text.find_first_not_of(" \t");
            if (p == std::string::npos || text.compare(p, 8, "#include") != 0) continue;
            std::size_t open = text.find('"', p);
            if (open == std::string::npos) continue;
            std::size_t close = text.find('"', open + 1);
            if (close == std::string::npos) continue;
            out.push_back({fs::relative(e.path(), src).generic_string(), n, text.substr(open + 1, close - open - 1)});
        }
    }
    return out;
}

TEST(Layers, TheRuleItself) {
    struct Case {
        const char* from;
        const char* to;
        bool ok;
    } cases[] = {
        {"main", "screens", true},      {"screens", "components", true}, {"components", "ui", true},
        {"screens", "services", true},  {"components", "services", true}, {"services", "runtime", true},
        {"ui", "runtime", true},        {"main", "base", true},           {"runtime", "base", true},
        {"screens", "main", false},     {"components", "main", false},    {"components", "screens", false},
        {"ui", "components", false},    {"ui", "services", false},        {"services", "ui", false},
        {"services", "components", false}, {"runtime", "services", false}, {"base", "runtime", false},
        {"services", "nowhere", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allowed(c.from, c.to), c.ok) << c.from << " -> " << c.to;
}

TEST(Layers, EveryIncludeOfTheTreeFollowsTheRule) {
    const fs::path src = fs::path(CORVANE_SOURCE_DIR) / "src";
    auto all = includes_of(src);
    ASSERT_GT(all.size(), 100u) << "no sources read from " << src;
    for (const auto& inc : all) {
        std::string from = layer_of(inc.file);
        std::string to = layer_of(inc.target);
        EXPECT_TRUE(rules().count(from)) << inc.file << ": a folder of src/ with no layer";
        EXPECT_TRUE(fs::exists(src / inc.target)) << inc.file << ":" << inc.line << ": \"" << inc.target
                                                  << "\" is not a file of src/";
        EXPECT_TRUE(allowed(from, to)) << inc.file << ":" << inc.line << ": " << from << " must not include \""
                                       << inc.target << "\"";
    }
}

}  // namespace
