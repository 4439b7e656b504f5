#include "services/model/store.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>

#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace services::store;
namespace fs = std::filesystem;
using V = std::vector<std::string>;

namespace {

void put(const char* file, const std::string& text) {
    fs::create_directories(data_dir());
    support::write_file(data_dir() / file, text);
}

std::string got(const char* file) { return support::read_file(data_dir() / file); }

LlmConfig custom_settings() {
    LlmConfig c;
    c.kind = ProviderKind::DeepSeek;
    c.ollama_url = "http://10.0.0.2:11434";
    c.ollama_model = "m";
    c.ollama_num_ctx = 0;
    c.deepseek_url = "https://example.test/v1";
    c.deepseek_model = "d";
    return c;
}

const char* const kCustomSettingsText =
    R"({"kind":"DeepSeek","ollama_url":"http://10.0.0.2:11434","ollama_model":"m","ollama_num_ctx":0,)"
    R"("deepseek_url":"https://example.test/v1","deepseek_model":"d")";

}  // namespace

TEST(DataDir, FollowsXdgDataHomeThenHome) {
    support::IsolatedEnv env;
    EXPECT_EQ(data_dir(), env.data_home() / "corvane");
    env.set("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(data_dir(), env.home() / ".local/share/corvane");
    env.set("XDG_DATA_HOME", "");
    EXPECT_EQ(data_dir(), env.home() / ".local/share/corvane");
    env.set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(data_dir(), env.home() / ".local/share/corvane");
    env.set("HOME", std::nullopt);
    EXPECT_TRUE(data_dir().is_absolute());  // the account's home folder stands in
    EXPECT_EQ(data_dir().filename(), "corvane");
}

TEST(Settings, DefaultsAndLayout) {
    support::IsolatedEnv env;
    LlmConfig d = load_settings();
    EXPECT_EQ(d, LlmConfig{});
    EXPECT_EQ(d.kind, ProviderKind::Ollama);
    EXPECT_EQ(d.ollama_url, "http://localhost:11434");
    EXPECT_EQ(d.ollama_model, "qwen2.5-coder:14b");
    EXPECT_EQ(d.ollama_num_ctx, 16384u);
    EXPECT_EQ(d.deepseek_url.rfind("https://", 0), 0u);
    EXPECT_TRUE(d.deepseek_url.ends_with("/v1"));
    EXPECT_EQ(d.deepseek_model, "deepseek-chat");
    EXPECT_EQ(provider_name(ProviderKind::Ollama), "Ollama");
    EXPECT_EQ(provider_name(ProviderKind::DeepSeek), "DeepSeek");
    EXPECT_FALSE(fs::exists(data_dir()));  // loading never creates the folder

    save_settings(d);
    EXPECT_EQ(got("settings.json"),
              "{\n  \"kind\": \"Ollama\",\n  \"ollama_url\": \"http://localhost:11434\",\n"
              "  \"ollama_model\": \"qwen2.5-coder:14b\",\n  \"ollama_num_ctx\": 16384,\n"
              "  \"deepseek_url\": \"" +
                  d.deepseek_url + "\",\n  \"deepseek_model\": \"deepseek-chat\"\n}");
    save_settings(custom_settings());
    EXPECT_EQ(load_settings(), custom_settings());
}

TEST(Settings, StrictLoading) {
    support::IsolatedEnv env;
    const std::string body = std::string(kCustomSettingsText);
    struct Case {
        std::string name, text;
        bool loads;  // custom record, else defaults
    };
    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = body + "}";
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const Case cases[] = {
        {"as written", body + "}", true},
        {"white space around", " \r\n\t" + body + "}\n \t\r\n", true},
        {"extra key of any type", body + R"(,"extra":{"a":[1,null,{"b":true}]}})", true},
        {"extra key twice", body + R"(,"extra":1,"extra":2})", true},
        {"empty object", "{}", false},
        {"a key missing", with(R"(,"deepseek_model":"d")", ""), false},
        {"lower-case kind", with("\"DeepSeek\"", "\"deepseek\""), false},
        {"other kind", with("\"DeepSeek\"", "\"Other\""), false},
        {"kind null", with("\"DeepSeek\"", "null"), false},
        {"fraction", with("\"ollama_num_ctx\":0", "\"ollama_num_ctx\":1.0"), false},
        {"exponent", with("\"ollama_num_ctx\":0", "\"ollama_num_ctx\":1e3"), false},
        {"negative", with("\"ollama_num_ctx\":0", "\"ollama_num_ctx\":-1"), false},
        {"above 32 bits", with("\"ollama_num_ctx\":0", "\"ollama_num_ctx\":4294967296"), false},
        {"huge", with("\"ollama_num_ctx\":0", "\"ollama_num_ctx\":123456789012345678901234567890"), false},
        {"number as text", with("\"ollama_num_ctx\":0", "\"ollama_num_ctx\":\"0\""), false},
        {"url not a text", with("\"http://10.0.0.2:11434\"", "5"), false},
        {"record key twice", body + R"(,"kind":"Ollama"})", false},
        {"trailing text", body + "} x", false},
        {"two values", body + "}{}", false},
        {"trailing comma", body + ",}", false},
        {"comment", "// hi\n" + body + "}", false},
        {"byte order mark", "\xEF\xBB\xBF" + body + "}", false},
        {"invalid UTF-8", with("\"m\"", "\"\xff\""), false},
        {"array", "[" + body + "}]", false},
        {"null", "null", false},
        {"string", "\"x\"", false},
        {"empty file", "", false},
        {"case of keys matters", with("\"kind\"", "\"Kind\""), false},
    };
    for (const Case& c : cases) {
        put("settings.json", c.text);
        EXPECT_EQ(load_settings(), c.loads ? custom_settings() : LlmConfig{}) << c.name;
    }
    put("settings.json", with("\"ollama_num_ctx\":0", "\"ollama_num_ctx\":4294967295"));
    EXPECT_EQ(load_settings().ollama_num_ctx, 4294967295u);

    // An unknown key is dropped at the next save.
    put("settings.json", body + R"(,"extra":1})");
    save_settings(load_settings());
    EXPECT_EQ(got("settings.json").find("extra"), std::string::npos);
    EXPECT_EQ(load_settings(), custom_settings());
}

TEST(RegistryFile, LoadSaveAndLayout) {
    support::IsolatedEnv env;
    EXPECT_EQ(load_registry(), Registry{});
    save_registry(Registry{});
    EXPECT_EQ(got("repos.json"), "{\n  \"recent\": []\n}");
    save_registry(Registry{{"/a/one", "/b/twö \"q\"\n"}});
    EXPECT_EQ(got("repos.json"), "{\n  \"recent\": [\n    \"/a/one\",\n    \"/b/twö \\\"q\\\"\\n\"\n  ]\n}");
    EXPECT_EQ(load_registry(), (Registry{{"/a/one", "/b/twö \"q\"\n"}}));

    const std::pair<std::string, Registry> cases[] = {
        {"{}", Registry{}},
        {R"({"recent":["a",1]})", Registry{{"a"}}},  // the valid entries stay
        {R"({"recent":[null,"x",{"a":1},"y",[]]})", Registry{{"x", "y"}}},
        {R"({"recent":null})", Registry{}},
        {R"({"recent":"a"})", Registry{}},
        {R"({"recent":["a"],"recent":["b"]})", Registry{}},
        {R"({"recent":["x","y"],"other":[1]})", Registry{{"x", "y"}}},
        {R"({"recent":["1","2","3","4","5","6","7","8","9","10"]})",
         Registry{{"1", "2", "3", "4", "5", "6", "7", "8"}}},  // the limit holds on load too
        {R"({"recent":[1,"1",2,"2","3","4","5","6","7","8","9"]})", Registry{{"1", "2", "3", "4", "5", "6", "7", "8"}}},
    };
    for (const auto& [text, want] : cases) {
        put("repos.json", text);
        EXPECT_EQ(load_registry(), want) << text;
    }

    // A very long list costs the welcome screen nothing: it gets eight rows.
    std::string many = R"({"recent":[)";
    for (int i = 0; i < 140000; ++i) many += (i ? ",\"/r/" : "\"/r/") + std::to_string(i) + "\"";
    put("repos.json", many + "]}");
    EXPECT_EQ(load_registry(), (Registry{{"/r/0", "/r/1", "/r/2", "/r/3", "/r/4", "/r/5", "/r/6", "/r/7"}}));
}

TEST(RegistryOps, RememberAndForget) {
    Registry r{{"1", "2", "3", "4", "5", "6", "7", "8"}};
    r.remember("new");
    EXPECT_EQ(r.recent, (V{"new", "1", "2", "3", "4", "5", "6", "7"}));
    r.remember("4");
    EXPECT_EQ(r.recent, (V{"4", "new", "1", "2", "3", "5", "6", "7"}));
    Registry dup{{"a", "b", "a", "c"}};
    dup.remember("a");
    EXPECT_EQ(dup.recent, (V{"a", "b", "c"}));
    dup.forget("b");
    EXPECT_EQ(dup.recent, (V{"a", "c"}));
    dup.forget("zzz");
    EXPECT_EQ(dup.recent, (V{"a", "c"}));
    Registry many{{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}};
    many.remember("x");
    EXPECT_EQ(many.recent.size(), 8u);
    EXPECT_EQ(many.recent.back(), "7");
}

TEST(LayoutFile, WidthsAsStoredAndWritten) {
    support::IsolatedEnv env;
    EXPECT_EQ(load_layout(), (Layout{224, 330}));
    save_layout(Layout{});
    EXPECT_EQ(got("layout.json"), "{\n  \"sidebar\": 224.0,\n  \"middle\": 330.0\n}");
    save_layout(Layout{250.5, 0.1});
    EXPECT_EQ(got("layout.json"), "{\n  \"sidebar\": 250.5,\n  \"middle\": 0.1\n}");
    EXPECT_EQ(load_layout(), (Layout{250.5, 0.1}));

    const std::pair<std::string, Layout> cases[] = {
        {R"({"sidebar":300})", Layout{}},
        {R"({"middle":300})", Layout{}},
        {R"({"sidebar":300,"middle":400})", Layout{300, 400}},
        {R"({"sidebar":-5,"middle":1e4})", Layout{-5, 10000}},  // no range check
        {R"({"sidebar":"300","middle":400})", Layout{}},
        {R"({"sidebar":null,"middle":400})", Layout{}},
        {R"({"sidebar":1,"middle":2,"sidebar":3})", Layout{}},
    };
    for (const auto& [text, want] : cases) {
        put("layout.json", text);
        EXPECT_EQ(load_layout(), want) << text;
    }
    put("layout.json", R"({"sidebar":300,"middle":400})");
    save_layout(load_layout());
    EXPECT_EQ(got("layout.json"), "{\n  \"sidebar\": 300.0,\n  \"middle\": 400.0\n}");

    save_layout(Layout{std::numeric_limits<double>::infinity(), 200});
    EXPECT_EQ(got("layout.json"), "{\n  \"sidebar\": null,\n  \"middle\": 200.0\n}");
    EXPECT_EQ(load_layout(), Layout{});
    save_layout(Layout{224, std::nan("")});
    EXPECT_EQ(load_layout(), Layout{});
}

TEST(RepoBasesFile, MapInByteOrderAndStrictValues) {
    support::IsolatedEnv env;
    EXPECT_EQ(load_repo_bases(), RepoBases{});
    save_repo_bases(RepoBases{});
    EXPECT_EQ(got("repo_bases.json"), "{\n  \"base\": {}\n}");
    RepoBases b;
    b.base = {{"/r/é", "x"}, {"/r/a", "main"}, {"/r/B", "dev"}};
    save_repo_bases(b);
    EXPECT_EQ(got("repo_bases.json"),
              "{\n  \"base\": {\n    \"/r/B\": \"dev\",\n    \"/r/a\": \"main\",\n    \"/r/é\": \"x\"\n  }\n}");
    EXPECT_EQ(load_repo_bases(), b);

    RepoBases later;
    later.base = {{"/r", "second"}};
    const std::pair<std::string, RepoBases> cases[] = {
        {"{}", RepoBases{}},
        {R"({"base":{"/r":"first","/r":"second"}})", later},
        {R"({"base":{"/r":1}})", RepoBases{}},
        {R"({"base":{"/a":"main","/b":null,"/r":"second","/z":["x"]}})", RepoBases{{{"/a", "main"}, {"/r", "second"}}}},
        {R"({"base":[]})", RepoBases{}},
        {R"({"base":{}, "base":{}})", RepoBases{}},
        {R"({"base":{"/r":"second"},"zzz":{"a":1,"a":2}})", later},
    };
    for (const auto& [text, want] : cases) {
        put("repo_bases.json", text);
        EXPECT_EQ(load_repo_bases(), want) << text;
    }
}

TEST(RepoBasesOps, SetTrimsAndBlankRemoves) {
    RepoBases b;
    b.set("/r ", "  develop\t\n");
    EXPECT_EQ(b.base, (std::map<std::string, std::string>{{"/r ", "develop"}}));  // the key is not trimmed
    b.set("/r ", "\u00a0release/1\u2003");
    EXPECT_EQ(b.base.at("/r "), "release/1");
    b.set("/r ", " \u3000 ");
    EXPECT_TRUE(b.base.empty());
    b.set("/none", "");
    EXPECT_TRUE(b.base.empty());
}

TEST(RepoFlowsFile, HideShowAndStrictLoading) {
    support::IsolatedEnv env;
    RepoFlows f;
    f.hide("/r", "b");
    f.hide("/r", "a");
    f.hide("/r", "b");
    f.hide("/q", "x");
    EXPECT_EQ(f.hidden, (std::map<std::string, V>{{"/q", {"x"}}, {"/r", {"b", "a"}}}));
    save_repo_flows(f);
    EXPECT_EQ(got("repo_flows.json"),
              "{\n  \"hidden\": {\n    \"/q\": [\n      \"x\"\n    ],\n    \"/r\": [\n      \"b\",\n      \"a\"\n"
              "    ]\n  }\n}");
    EXPECT_EQ(load_repo_flows(), f);

    f.show("/q", "x");
    EXPECT_FALSE(f.hidden.contains("/q"));
    f.show("/r", "b");
    EXPECT_EQ(f.hidden.at("/r"), V{"a"});
    f.show("/none", "a");
    save_repo_flows(f);
    EXPECT_EQ(got("repo_flows.json").find("/q"), std::string::npos);

    const std::pair<std::string, RepoFlows> cases[] = {
        {"{}", RepoFlows{}},
        {R"({"hidden":{"/r":["a",2]}})", RepoFlows{{{"/r", {"a"}}}}},
        {R"({"hidden":{"/r":"a"}})", RepoFlows{}},
        {R"({"hidden":{"/p":["x",null,"y"],"/q":{"a":"b"},"/r":["z"]}})",
         RepoFlows{{{"/p", {"x", "y"}}, {"/r", {"z"}}}}},
        {R"({"hidden":null})", RepoFlows{}},
        {R"({"hidden":{"/r":[]}})", RepoFlows{{{"/r", {}}}}},
        {R"({"hidden":{"/r":["x"],"/r":["a"]}})", RepoFlows{{{"/r", {"a"}}}}},
    };
    for (const auto& [text, want] : cases) {
        put("repo_flows.json", text);
        EXPECT_EQ(load_repo_flows(), want) << text;
    }
}

TEST(StoreFiles, FirstSaveCreatesTheFolderAndSavesReplaceFiles) {
    support::IsolatedEnv env;
    env.set("XDG_DATA_HOME", (env.root() / "deep/er/data").string());
    EXPECT_EQ(load_registry(), Registry{});
    EXPECT_FALSE(fs::exists(env.root() / "deep"));
    save_registry(Registry{{"/x"}});
    EXPECT_EQ(load_registry(), Registry{{"/x"}});

    fs::create_hard_link(data_dir() / "repos.json", data_dir() / "old.json");
    save_registry(Registry{{"/y"}});
    EXPECT_EQ(got("old.json"), "{\n  \"recent\": [\n    \"/x\"\n  ]\n}");
    EXPECT_EQ(load_registry(), Registry{{"/y"}});
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(data_dir())) ++entries;
    EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

TEST(StoreFiles, AFailedSaveChangesNothing) {
    support::IsolatedEnv env;
    // The data folder's place is taken by a file: nothing can be written, and nothing throws.
    support::write_file(env.data_home() / "corvane", "not a folder");
    save_settings(custom_settings());
    save_layout(Layout{1, 2});
    EXPECT_EQ(load_settings(), LlmConfig{});
    EXPECT_EQ(support::read_file(env.data_home() / "corvane"), "not a folder");
    EXPECT_FALSE(write_file_atomic(env.data_home() / "corvane" / "x.json", "{}"));
}

namespace {

// The copies set aside beside `file`, oldest first.
std::vector<std::string> copies_of(const std::string& file) {
    std::vector<std::string> out;
    if (!fs::exists(data_dir())) return out;
    for (const auto& e : fs::directory_iterator(data_dir()))
        if (e.path().filename().string().rfind(file + ".unreadable-", 0) == 0) out.push_back(e.path().filename());
    // By time, then by the number a second copy within the same second gets.
    auto key = [&](const std::string& n) {
        std::size_t z = file.size() + std::string(".unreadable-").size() + 16;
        return std::pair(n.substr(0, z), n.size() > z ? std::stoi(n.substr(z + 1)) : 1);
    };
    std::sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    return out;
}

struct StoreFile {
    const char* name;
    std::function<void()> load_and_save;  // as a screen does: load, change, save
};

const StoreFile kFiles[] = {
    {"settings.json",
     [] {
         LlmConfig c = load_settings();
         c.ollama_model = "changed";
         save_settings(c);
     }},
    {"repos.json",
     [] {
         Registry r = load_registry();
         r.remember("/new");
         save_registry(r);
     }},
    {"layout.json",
     [] {
         Layout l = load_layout();
         l.sidebar = 300;
         save_layout(l);
     }},
    {"repo_bases.json",
     [] {
         RepoBases b = load_repo_bases();
         b.set("/new", "main");
         save_repo_bases(b);
     }},
    {"repo_flows.json",
     [] {
         RepoFlows f = load_repo_flows();
         f.hide("/new", "x");
         save_repo_flows(f);
     }},
};

}  // namespace

TEST(StoreFiles, AFileNotReadInFullIsMovedAsideBeforeTheFirstSave) {
    support::IsolatedEnv env;
    const std::pair<const char*, std::string> broken[] = {
        {"settings.json", std::string(kCustomSettingsText) + R"(,"ollama_num_ctx":-5})"},
        {"settings.json",
         std::string(kCustomSettingsText).replace(std::string(kCustomSettingsText).find(":0,"), 3, ":-5,") + "}"},
        {"repos.json", R"({"recent":["/a",null]})"},
        {"layout.json", R"({"sidebar":300})"},
        {"repo_bases.json", R"({"base":{"/a":"main","/b":"dev","/c":null}})"},
        {"repo_flows.json", R"({"hidden":{"/a":["x",1]}})"},
        {"repos.json", "{\"recent\":[\"/a\"]"},  // cut off
        {"repos.json", "\xff\xfe garbage"},
        {"repos.json", ""},
    };
    for (const auto& [name, text] : broken) {
        fs::remove_all(data_dir());
        put(name, text);
        const StoreFile& f = *std::find_if(std::begin(kFiles), std::end(kFiles),
                                           [&](const StoreFile& s) { return std::string(s.name) == name; });
        f.load_and_save();
        std::vector<std::string> kept = copies_of(name);
        ASSERT_EQ(kept.size(), 1u) << name << ": " << text;
        EXPECT_TRUE(std::regex_match(kept[0], std::regex(std::string(name) + R"(\.unreadable-\d{8}T\d{6}Z)")))
            << kept[0];
        EXPECT_EQ(got(kept[0].c_str()), text) << "the copy holds the file as it was";
        // The second save goes over a file of our own making: no further copy.
        f.load_and_save();
        EXPECT_EQ(copies_of(name).size(), 1u) << name;
    }

    // The loss the copy guards against: the valid entries stay, and nothing of the file is gone.
    fs::remove_all(data_dir());
    put("repo_bases.json", R"({"base":{"/a":"main","/b":"dev","/c":null}})");
    RepoBases b = load_repo_bases();
    b.set("/d", "trunk");
    save_repo_bases(b);
    EXPECT_EQ(load_repo_bases().base,
              (std::map<std::string, std::string>{{"/a", "main"}, {"/b", "dev"}, {"/d", "trunk"}}));

    // Files read in full are replaced in place, with no copy: valid ones, unknown keys, a long recent list.
    fs::remove_all(data_dir());
    put("settings.json", std::string(kCustomSettingsText) + R"(,"extra":[1]})");
    put("repos.json", R"({"recent":["1","2","3","4","5","6","7","8","9"]})");
    put("layout.json", R"({"sidebar":300,"middle":400})");
    put("repo_bases.json", R"({"base":{}})");
    put("repo_flows.json", "{}");
    for (const StoreFile& f : kFiles) {
        f.load_and_save();
        EXPECT_TRUE(copies_of(f.name).empty()) << f.name;
    }
    // No file at all: nothing to keep.
    fs::remove_all(data_dir());
    for (const StoreFile& f : kFiles) f.load_and_save();
    for (const StoreFile& f : kFiles) EXPECT_TRUE(copies_of(f.name).empty()) << f.name;
}

TEST(StoreFiles, OnlyTheNewestFewCopiesAreKept) {
    support::IsolatedEnv env;
    for (int i = 1; i <= 5; ++i) {
        put("repos.json", "broken " + std::to_string(i));
        save_registry(Registry{{"/x"}});
    }
    std::vector<std::string> kept = copies_of("repos.json");
    ASSERT_EQ(kept.size(), kUnreadableCopies);
    std::vector<std::string> texts;
    for (const std::string& k : kept) texts.push_back(got(k.c_str()));
    EXPECT_EQ(texts, (std::vector<std::string>{"broken 3", "broken 4", "broken 5"}));
    EXPECT_EQ(load_registry(), Registry{{"/x"}});
}

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(StoreFiles, AFailedSaveIsLoggedWithTheFileAndTheReason) {
    support::IsolatedEnv env;
    struct Case {
        const char* what;
        std::function<void(const char* file)> block;
        const char* reason;
    };
    const Case cases[] = {
        {"a file where the data folder should be",
         [](const char*) {
             fs::create_directories(data_dir().parent_path());
             support::write_file(data_dir(), "not a folder");
         },
         "Not a directory"},
        // A folder in the file's place is moved aside like an unreadable file, so it does not block a save.
    };
    for (const Case& c : cases) {
        for (const StoreFile& f : kFiles) {
            fs::remove_all(env.data_home());
            c.block(f.name);
            support::LogCapture log(G_LOG_LEVEL_WARNING);
            f.load_and_save();
            ASSERT_EQ(log.lines.size(), 1u) << c.what << ", " << f.name;
            EXPECT_TRUE(has(log.lines[0], (data_dir() / f.name).string())) << log.lines[0];
            EXPECT_TRUE(has(log.lines[0], c.reason)) << log.lines[0];
        }
        // The result says so too, and cannot be dropped unseen.
        fs::remove_all(env.data_home());
        c.block("x.json");
        support::LogCapture log(G_LOG_LEVEL_WARNING);
        runtime::Result<FileStamp> r = save_file(data_dir() / "x.json", "{}", [](std::string_view) { return true; });
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(has(r.error(), c.reason)) << r.error();
        EXPECT_EQ(log.lines.size(), 1u);
    }
    // A save that works says nothing.
    fs::remove_all(env.data_home());
    support::LogCapture log(G_LOG_LEVEL_WARNING);
    for (const StoreFile& f : kFiles) f.load_and_save();
    EXPECT_EQ(log.lines, V{});
}

TEST(StoreFiles, ASavedFileCanAlwaysBeReadAndWrittenByItsOwner) {
    support::IsolatedEnv env;
    // A file another user's tool left unreadable (or write-only) must not pass that on: the
    // next load would fail and every later save would move the last file aside again.
    for (unsigned mode : {0000u, 0200u, 0400u, 0040u, 0604u, 0444u, 0750u, 02600u}) {
        for (const char* text : {R"({"recent":["/mine"]})", "broken"}) {
            fs::remove_all(data_dir());
            put("repos.json", text);
            ASSERT_EQ(::chmod((data_dir() / "repos.json").c_str(), mode), 0);
            save_registry(Registry{{"/x"}});
            struct stat st {};
            ASSERT_EQ(::stat((data_dir() / "repos.json").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode | 0600) << std::oct << mode << " " << text;
            EXPECT_EQ(load_registry(), Registry{{"/x"}});
            save_registry(Registry{{"/y"}});
            // Only root reads a file its owner may not.
            const bool lost = std::string(text) == "broken" || (geteuid() != 0 && !(mode & 0400));
            EXPECT_EQ(copies_of("repos.json").size(), lost ? 1u : 0u) << "the second save goes over our own file";
        }
    }
}

TEST(StoreFiles, TheUsersOwnCopyOutlivesItsReplacementsWhileTheyFailToo) {
    support::IsolatedEnv env;
    // A width that is not finite is written as null, which the next load rejects: every save
    // moves the last one aside again. The user's own file stays among the copies.
    put("layout.json", R"({"sidebar":300})");
    const Layout endless{std::numeric_limits<double>::infinity(), 200};
    for (int i = 0; i < 6; ++i) save_layout(endless);
    std::vector<std::string> kept = copies_of("layout.json");
    ASSERT_EQ(kept.size(), kUnreadableCopies + 1);
    EXPECT_EQ(got(kept[0].c_str()), R"({"sidebar":300})");
    for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_TRUE(has(got(kept[i].c_str()), "null")) << kept[i];

    // Once a file reads in full, the next run of failures starts with a first copy of its own.
    save_layout(Layout{1, 2});
    save_layout(Layout{3, 4});  // reads in full: no copy
    ASSERT_EQ(copies_of("layout.json").size(), kUnreadableCopies + 1);
    put("layout.json", "second");
    for (int i = 0; i < 6; ++i) save_layout(endless);
    kept = copies_of("layout.json");
    ASSERT_EQ(kept.size(), kUnreadableCopies + 1);
    std::vector<std::string> texts;
    for (const std::string& k : kept) texts.push_back(got(k.c_str()));
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "second"), 1) << "the new first copy is kept";
    EXPECT_EQ(std::count(texts.begin(), texts.end(), R"({"sidebar":300})"), 0) << "the old one may go now";

    // A file put in place by someone else is a first copy in its turn, as are the user's later ones.
    for (int i = 1; i <= 5; ++i) {
        put("layout.json", "user " + std::to_string(i));
        save_layout(endless);
    }
    texts.clear();
    for (const std::string& k : copies_of("layout.json")) texts.push_back(got(k.c_str()));
    EXPECT_EQ(texts, (V{"user 3", "user 4", "user 5"}));
}

namespace {

// Runs `body` in a child process as a user other than root (root reads every
// file, so an unreadable one needs somebody else), on the isolated folders
// made that user's. The child's exit status: 0 when every step worked.
int as_other_user(const support::IsolatedEnv& env, const std::function<void()>& body) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        uid = nobody ? nobody->pw_uid : 65534;
        gid = nobody ? nobody->pw_gid : 65534;
        if (::chown(env.root().c_str(), uid, gid) != 0) return 100;
        for (const auto& e : fs::recursive_directory_iterator(env.root()))
            if (::lchown(e.path().c_str(), uid, gid) != 0) return 100;
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) _exit(101);
        body();
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return 102;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In the child: a failed step ends it with `code`.
void must(bool ok, int code) {
    if (!ok) _exit(code);
}

void unreadable(const fs::path& p) { must(::chmod(p.c_str(), 0) == 0, 10); }

}  // namespace

TEST(StoreFiles, TheUsersOwnCopyOutlivesWhateverIsDoneToTheReplacements) {
    const Layout endless{std::numeric_limits<double>::infinity(), 200};
    const std::function<void()> reads_in_full = [] { save_registry(Registry{{"/x"}}); };
    const std::function<void()> never_reads_in_full = [endless] { save_layout(endless); };
    struct Case {
        const char* what;
        const char* file;
        const std::function<void()>& save;
        std::function<void(const fs::path& file, int save)> after;  // done to our replacement after each save
        const char* first;                                          // the copy kept as the user's
    };
    const Case cases[] = {
        {"made unreadable", "repos.json", reads_in_full, [](const fs::path& p, int) { unreadable(p); }, "mine"},
        {"made unreadable, its time set back", "repos.json", reads_in_full,
         [](const fs::path& p, int) {
             unreadable(p);
             const timespec back[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
             must(::utimensat(AT_FDCWD, p.c_str(), back, 0) == 0, 11);
         },
         "mine"},
        {"made unreadable, failing anyway", "layout.json", never_reads_in_full,
         [](const fs::path& p, int) { unreadable(p); }, "mine"},
        {"mode changed, failing anyway", "layout.json", never_reads_in_full,
         [](const fs::path& p, int) { must(::chmod(p.c_str(), 0640) == 0, 12); }, "mine"},
        {"touched, failing anyway", "layout.json", never_reads_in_full,
         [](const fs::path& p, int) { must(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0) == 0, 13); }, "mine"},
        {"removed once", "repos.json", reads_in_full,
         [](const fs::path& p, int i) {
             if (i == 0)
                 must(::unlink(p.c_str()) == 0, 15);
             else
                 unreadable(p);
         },
         "mine"},
        // A file of the user's after all: it becomes the first copy in its turn.
        {"written over by the user once", "repos.json", reads_in_full,
         [](const fs::path& p, int i) {
             if (i == 0) support::write_file(p, "mine 2");
             unreadable(p);
         },
         "mine 2"},
        {"replaced by a file of the user's once", "repos.json", reads_in_full,
         [](const fs::path& p, int i) {
             if (i == 0) {
                 support::write_file(p.string() + ".new", "mine 2");
                 must(::rename((p.string() + ".new").c_str(), p.c_str()) == 0, 14);
             }
             unreadable(p);
         },
         "mine 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::IsolatedEnv env;
        fs::create_directories(data_dir());
        const int status = as_other_user(env, [&] {
            const fs::path file = data_dir() / c.file;
            support::write_file(file, "mine");
            unreadable(file);
            for (int i = 0; i < 6; ++i) {
                c.save();
                c.after(file, i);
            }
        });
        EXPECT_EQ(status, 0) << "a step failed in the child";
        V texts;
        for (const std::string& k : copies_of(c.file)) {
            fs::permissions(data_dir() / k, fs::perms::owner_read);
            texts.push_back(got(k.c_str()));
        }
        EXPECT_EQ(texts.size(), kUnreadableCopies + 1);
        EXPECT_EQ(texts.empty() ? "" : texts[0], c.first) << "the oldest copy kept";
    }
}

TEST(StoreFiles, AFileThatCannotBeReadIsKeptAsWell) {
    // A folder where the file should be cannot be read by anyone, root included;
    // a file without read permission only by others than root.
    enum class Unreadable { Folder, NoPermission };
    for (Unreadable how : {Unreadable::Folder, Unreadable::NoPermission}) {
        const bool folder = how == Unreadable::Folder;
        SCOPED_TRACE(folder ? "folder" : "no read permission");
        if (!folder && geteuid() == 0) continue;  // root reads every file
        support::IsolatedEnv env;
        if (folder) {
            fs::create_directories(data_dir() / "repos.json");
            put("repos.json/inside", R"({"recent":["/mine"]})");
        } else {
            put("repos.json", R"({"recent":["/mine"]})");
            fs::permissions(data_dir() / "repos.json", fs::perms::none);
        }
        EXPECT_EQ(load_registry(), Registry{});
        save_registry(Registry{{"/x"}});
        EXPECT_EQ(load_registry(), Registry{{"/x"}});
        std::vector<std::string> kept = copies_of("repos.json");
        ASSERT_EQ(kept.size(), 1u);
        if (folder) {
            EXPECT_EQ(got((kept[0] + "/inside").c_str()), R"({"recent":["/mine"]})");
        } else {
            fs::permissions(data_dir() / kept[0], fs::perms::owner_read);
            EXPECT_EQ(got(kept[0].c_str()), R"({"recent":["/mine"]})");
        }
    }
}

TEST(StoreFiles, ASaveKeepsTheFileMode) {
    support::IsolatedEnv env;
    for (fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write,
                           fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read}) {
        save_registry(Registry{{"/a"}});
        fs::permissions(data_dir() / "repos.json", mode);
        save_registry(Registry{{"/b"}});
        EXPECT_EQ(fs::status(data_dir() / "repos.json").permissions(), mode);
        // Also when the old file is moved aside first.
        put("repos.json", "broken");
        fs::permissions(data_dir() / "repos.json", mode);
        save_registry(Registry{{"/c"}});
        EXPECT_EQ(fs::status(data_dir() / "repos.json").permissions(), mode);
        EXPECT_EQ(load_registry(), Registry{{"/c"}});
    }
    // The flow book too.
    fs::path book = data_dir() / "flows.toml";
    support::write_file(book, "flow = []\n");
    fs::permissions(book, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(write_file_atomic(book, "flow = []\n"));
    EXPECT_EQ(fs::status(book).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StoreFiles, StaleTemporaryFilesAreRemovedBeforeTheNextSave) {
    support::IsolatedEnv env;
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    const std::string me = std::to_string(getpid()), gone = std::to_string(dead);
    fs::create_directories(data_dir());
    auto temp = [&](const std::string& name, bool old) {
        support::write_file(data_dir() / name, std::string(4096, 'x'));
        if (old) {
            struct timespec times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
            utimensat(AT_FDCWD, (data_dir() / name).c_str(), times, 0);
        }
    };
    temp(".repos.json." + gone + ".0.tmp", false);  // its save was killed
    temp(".repos.json." + gone + ".17.tmp", false);
    temp(".repos.json." + me + ".3.tmp", true);   // ours, but hours old
    temp(".repos.json." + me + ".4.tmp", false);  // a save still writing
    temp(".repos.json.bak", true);                // not of our pattern
    temp(".repos.json.x.1.tmp", true);
    temp(".layout.json." + gone + ".0.tmp", false);  // another file's: left to its own save
    save_registry(Registry{{"/x"}});
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(data_dir())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".layout.json." + gone + ".0.tmp", ".repos.json." + me + ".4.tmp",
                                              ".repos.json.bak", ".repos.json.x.1.tmp", "repos.json"}));
    save_layout(Layout{});
    EXPECT_FALSE(fs::exists(data_dir() / (".layout.json." + gone + ".0.tmp")));
}
