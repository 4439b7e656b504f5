#include "services/model/store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
              "  \"deepseek_url\": \"" + d.deepseek_url + "\",\n  \"deepseek_model\": \"deepseek-chat\"\n}");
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
        {R"({"recent":["a",1]})", Registry{}},
        {R"({"recent":null})", Registry{}},
        {R"({"recent":"a"})", Registry{}},
        {R"({"recent":["a"],"recent":["b"]})", Registry{}},
        {R"({"recent":["x","y"],"other":[1]})", Registry{{"x", "y"}}},
        {R"({"recent":["1","2","3","4","5","6","7","8","9","10"]})",
         Registry{{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}}},  // the limit is not enforced on load
    };
    for (const auto& [text, want] : cases) {
        put("repos.json", text);
        EXPECT_EQ(load_registry(), want) << text;
    }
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
        {R"({"hidden":{"/r":["a",2]}})", RepoFlows{}},
        {R"({"hidden":{"/r":"a"}})", RepoFlows{}},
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

TEST(StoreFiles, SaveFailuresAreSilent) {
    support::IsolatedEnv env;
    // The data folder's place is taken by a file: nothing can be written, and nothing throws.
    support::write_file(env.data_home() / "corvane", "not a folder");
    save_settings(custom_settings());
    save_layout(Layout{1, 2});
    EXPECT_EQ(load_settings(), LlmConfig{});
    EXPECT_EQ(support::read_file(env.data_home() / "corvane"), "not a folder");
    EXPECT_FALSE(write_file_atomic(env.data_home() / "corvane" / "x.json", "{}"));
}
