// The model-provider panel, headless: provider switch, live edits, the
// context-window field, the key line, closing (which saves) and the
// connection test against the fake model server.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "components/settings_panel.hpp"
#include "services/model/store.hpp"
#include "support/fake_model.hpp"
#include "support/support.hpp"
#include "ui/testing.hpp"

namespace fs = std::filesystem;
namespace store = services::store;
using corvane::components::settings_panel::SettingsPanel;
using corvane::components::settings_panel::SettingsPanelProps;
using ui::testing::Harness;

namespace {

// The fixture keeps one harness, the settings signal the panel edits, and a count of on_close
// calls; saved() reports whether the panel has written the settings file under the store's data
// directory.
class Panel : public ::testing::Test {
protected:
    // The signal is replaced before mounting, so the panel edits the same signal the tests peek
    // at; on_close only counts calls, so anything found on disk afterwards was written by the
    // panel itself.
    void mount(store::LlmConfig initial = {}) {
        settings = ui::Signal<store::LlmConfig>(initial);
        SettingsPanelProps p;
        p.settings = settings;
        p.on_close = [this] { ++closed; };
        h.mount<SettingsPanel>(p);
    }
    // Finds the label.field whose first child's text equals the caption and returns its second
    // child, the input; with no match it returns an empty Node, which tests read as false.
    ui::testing::Node field_input(const std::string& caption) {
        for (auto f : h.select(".modal-body label.field"))
            if (f.children()[0].text() == caption) return f.children()[1];
        return {};
    }
    // Span texts of every field label, in order, so a test can check which fields the current
    // provider shows.
    std::vector<std::string> captions() {
        std::vector<std::string> out;
        for (auto s : h.select(".modal-body label.field span")) out.push_back(s.text());
        return out;
    }
    // The last button in the field rows; an empty Node if there is none.
    ui::testing::Node test_button() {
        auto rows = h.select(".modal-body .field-row button.btn");
        return rows.empty() ? ui::testing::Node{} : rows.back();
    }
    // True once settings.json exists in the data directory; live edits alone must leave it false.
    bool saved() const { return fs::exists(store::data_dir() / "settings.json"); }

    support::IsolatedEnv env;
    Harness h;
    ui::Signal<store::LlmConfig> settings;
    int closed = 0;
};

// A default config with only the kind switched to DeepSeek.
store::LlmConfig remote() {
    store::LlmConfig c;
    c.kind = store::ProviderKind::DeepSeek;
    return c;
}

}  // namespace

// With a default config the local provider is active and its three fields show their defaults;
// neither a probe result nor the key line is rendered.
TEST_F(Panel, LocalProviderMarkup) {
    mount();
    EXPECT_EQ(h.first(".modal-head span").text(), "Model provider");
    EXPECT_EQ(h.first(".modal-head .modal-close").text(), "×");
    auto segs = h.select(".modal-body .seg");
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].text(), "ollama (local)");
    EXPECT_TRUE(segs[0].has_class("seg-on"));
    EXPECT_EQ(segs[1].text(), "DeepSeek (remote)");
    EXPECT_FALSE(segs[1].has_class("seg-on"));
    EXPECT_EQ(captions(), (std::vector<std::string>{"Base URL", "Model", "Context window"}));
    EXPECT_EQ(field_input("Base URL").value(), "http://localhost:11434");
    EXPECT_EQ(field_input("Model").value(), "qwen2.5-coder:14b");
    EXPECT_EQ(field_input("Context window").value(), "16384");
    EXPECT_EQ(field_input("Context window").attr("type"), "number");
    EXPECT_EQ(h.first(".field-note").text(),
              "ollama defaults to 4096 tokens whatever the model supports, which silently truncates a real diff. "
              "This value is sent with every call.");
    EXPECT_EQ(test_button().text(), "Test connection");
    EXPECT_FALSE(h.first(".probe"));
    EXPECT_FALSE(h.first(".key-state"));
}

// Each input writes straight into the signal. Each provider has its own URL and model members, so
// switching to DeepSeek and back shows "llama3" again.
TEST_F(Panel, EditsGoStraightIntoTheSettingsAndNotToDisk) {
    mount();
    h.input(field_input("Base URL"), "http://10.0.0.2:11434/");
    h.input(field_input("Model"), "llama3");
    EXPECT_EQ(settings.peek().ollama_url, "http://10.0.0.2:11434/");
    EXPECT_EQ(settings.peek().ollama_model, "llama3");
    EXPECT_FALSE(saved());

    h.click(h.by_text("DeepSeek (remote)")[0]);
    EXPECT_EQ(settings.peek().kind, store::ProviderKind::DeepSeek);
    // The remote provider has no context-window field.
    EXPECT_EQ(captions(), (std::vector<std::string>{"Base URL", "Model"}));
    h.input(field_input("Base URL"), "https://example.invalid/v1");
    h.input(field_input("Model"), "deepseek-reasoner");
    // The other kind's values stay as they were.
    EXPECT_EQ(settings.peek().ollama_model, "llama3");
    EXPECT_EQ(settings.peek().deepseek_url, "https://example.invalid/v1");
    EXPECT_EQ(settings.peek().deepseek_model, "deepseek-reasoner");
    h.click(h.by_text("ollama (local)")[0]);
    EXPECT_EQ(field_input("Model").value(), "llama3");
}

// Each typed text is stored only if it parses as an unsigned 32-bit number; otherwise the previous
// value stays. "-1" and "12.5" keep 8192 and 512, "+512" is taken as 512, the empty text keeps
// 512, "4294967296" is one past the largest value and keeps 512, and "4294967295" and "0" are both
// stored.
TEST_F(Panel, ContextWindowStoresOnlyU32Texts) {
    mount();
    struct Step {
        const char* typed;
        std::uint32_t stored;
    } steps[] = {{"8192", 8192}, {"-1", 8192}, {"+512", 512}, {"12.5", 512}, {"", 512},
                 {"4294967296", 512}, {"0", 0}, {"4294967295", 4294967295u}};
    for (const auto& s : steps) {
        h.input(field_input("Context window"), s.typed);
        EXPECT_EQ(settings.peek().ollama_num_ctx, s.stored) << s.typed;
    }
}

// Each bad text is typed one prefix at a time, and some of those prefixes ("4", "42"…) are whole
// numbers on their own. After every close, both the file and the signal must still hold the
// default 16384.
TEST_F(Panel, ContextWindowLeftInvalidIsShownSoAndNotSaved) {
    mount();
    auto ctx = [&] { return field_input("Context window"); };
    // Sends every prefix as its own input event, one per key.
    auto type = [&](const std::string& text) {  // key by key, as the page reports it
        for (std::size_t i = 1; i <= text.size(); ++i) h.input(ctx(), text.substr(0, i));
    };
    EXPECT_FALSE(ctx().has_class("input-invalid"));
    for (const std::string typed : {"4294967296", "12.5", "-"}) {
        type(typed);
        EXPECT_TRUE(ctx().has_class("input-invalid")) << typed;
        EXPECT_EQ(ctx().value(), typed);
        // Editing another field makes the panel render again; the bad text must survive that
        // instead of being replaced by the stored number.
        h.input(field_input("Model"), "m-" + typed);  // the panel renders again: the text stays as typed
        EXPECT_EQ(ctx().value(), typed);
        EXPECT_TRUE(ctx().has_class("input-invalid"));
        h.click(h.first(".modal-close"));
        // The close did save, as the model name read back shows, yet the context window is still
        // the default.
        EXPECT_EQ(store::load_settings().ollama_num_ctx, 16384u) << typed << ": no prefix of it is saved";
        EXPECT_EQ(settings.peek().ollama_num_ctx, 16384u);
        EXPECT_EQ(store::load_settings().ollama_model, "m-" + typed);
    }
    // A whole value clears the mark and is what the close saves.
    type("2048");
    EXPECT_FALSE(ctx().has_class("input-invalid"));
    EXPECT_EQ(ctx().value(), "2048");
    h.click(h.first(".modal-close"));
    EXPECT_EQ(store::load_settings().ollama_num_ctx, 2048u);
}

// The key line for an unset variable, an empty value, a value holding a non-ASCII byte and a plain
// value; only the last one counts as found. Each case mounts a fresh harness after setting the
// variable, so the line reflects that case's environment.
TEST_F(Panel, KeyStateLine) {
    struct Case {
        std::optional<std::string> value;
        bool ok;
    } cases[] = {{std::nullopt, false}, {std::string(), false}, {std::string("sk-\xff"), false},
                 {std::string("sk-test"), true}};
    for (const auto& c : cases) {
        env.set("DEEPSEEK_API_KEY", c.value);
        Harness local;
        auto s = ui::Signal<store::LlmConfig>(remote());
        SettingsPanelProps p;
        p.settings = s;
        local.mount<SettingsPanel>(p);
        auto line = local.first(".key-state");
        ASSERT_TRUE(line);
        if (c.ok) {
            EXPECT_TRUE(line.has_class("key-ok"));
            EXPECT_EQ(line.text(), "DEEPSEEK_API_KEY found in the environment");
        } else {
            EXPECT_TRUE(line.has_class("key-missing"));
            EXPECT_EQ(line.text(), "DEEPSEEK_API_KEY is not set — export it and restart Corvane");
        }
        EXPECT_EQ(local.select(".field-note").back().text(),
                  "The key is read from the environment on every call and never written to disk. This endpoint is "
                  "OpenAI-compatible, so the same client will cover other remote providers later.");
    }
}

// Clicks on the modal, its body, an input or a segment must neither close nor save. The close
// button and the backdrop both close and save; the second save picks up a change made directly on
// the signal after the first close.
TEST_F(Panel, CloseSavesFromTheButtonAndTheBackdropButNotFromInside) {
    mount();
    h.input(field_input("Model"), "mine");
    h.click(h.first(".modal"));
    h.click(h.first(".modal-body"));
    h.click(field_input("Model"));
    h.click(h.first(".seg"));
    EXPECT_EQ(closed, 0);
    EXPECT_FALSE(saved());

    h.click(h.first(".modal-close"));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(store::load_settings().ollama_model, "mine");

    settings.update([](store::LlmConfig& c) { c.ollama_num_ctx = 2048; });
    h.click(h.first(".modal-backdrop"));
    EXPECT_EQ(closed, 2);
    EXPECT_EQ(store::load_settings().ollama_num_ctx, 2048u);
}

// The fake answers /api/tags only after 300 ms, so the running state can be seen: the button reads
// "Testing…" and is disabled. The test uses the unsaved URL (with its trailing slash) and then the
// unsaved model "mistral"; the fake receives one request per click, two in all.
TEST_F(Panel, ConnectionTestUsesUnsavedEdits) {
    support::FakeModel fake;
    fake.fallback("/api/tags", support::FakeModel::Reply::ollama_tags({"qwen2.5-coder:14b", "llama3"}).after(300));
    mount();
    h.input(field_input("Base URL"), fake.url() + "/");

    h.click(test_button());
    EXPECT_EQ(test_button().text(), "Testing…");
    EXPECT_TRUE(test_button().has_attr("disabled"));
    EXPECT_FALSE(h.first(".probe"));
    ASSERT_TRUE(h.run_until([&] { return bool(h.first(".probe")); }, 10000));
    EXPECT_TRUE(h.first(".probe").has_class("probe-ok"));
    EXPECT_EQ(h.first(".probe").text(), "qwen2.5-coder:14b is loaded and ready");
    EXPECT_EQ(test_button().text(), "Test connection");
    EXPECT_FALSE(test_button().has_attr("disabled"));
    EXPECT_FALSE(saved());

    h.input(field_input("Model"), "mistral");
    h.click(test_button());
    ASSERT_TRUE(h.run_until([&] { return bool(h.first(".probe")); }, 10000));
    EXPECT_TRUE(h.first(".probe").has_class("probe-bad"));
    EXPECT_EQ(h.first(".probe").text(), "reachable, but mistral is not pulled. Available: qwen2.5-coder:14b, llama3");
    EXPECT_EQ(fake.requests_to("/api/tags").size(), 2u);
}

// Nothing listens at closed_url, so the result must start with "unreachable: " (rfind at position
// 0 is a prefix check). Switching provider clears that result; with the key unset, the remote test
// reports the missing variable.
TEST_F(Panel, ConnectionFailuresAreShownAsBad) {
    store::LlmConfig c;
    c.ollama_url = support::FakeModel::closed_url();
    mount(c);
    h.click(test_button());
    ASSERT_TRUE(h.run_until([&] { return bool(h.first(".probe")); }, 10000));
    EXPECT_TRUE(h.first(".probe").has_class("probe-bad"));
    EXPECT_EQ(h.first(".probe").text().rfind("unreachable: ", 0), 0u) << h.first(".probe").text();

    env.set("DEEPSEEK_API_KEY", std::nullopt);
    h.click(h.by_text("DeepSeek (remote)")[0]);
    EXPECT_FALSE(h.first(".probe"));
    h.click(test_button());
    ASSERT_TRUE(h.run_until([&] { return bool(h.first(".probe")); }, 10000));
    EXPECT_EQ(h.first(".probe").text(), "DEEPSEEK_API_KEY is not set");
}

// Clicking either provider button, even the one already active, removes the previous test result.
TEST_F(Panel, ProviderButtonsClearTheResult) {
    support::FakeModel fake;
    fake.fallback("/api/tags", support::FakeModel::Reply::ollama_tags({"qwen2.5-coder:14b"}));
    store::LlmConfig c;
    c.ollama_url = fake.url();
    mount(c);
    auto run_test = [&] {
        h.click(test_button());
        ASSERT_TRUE(h.run_until([&] { return bool(h.first(".probe")); }, 10000));
    };
    run_test();
    h.click(h.by_text("ollama (local)")[0]);  // the active one
    EXPECT_FALSE(h.first(".probe"));
    run_test();
    h.click(h.by_text("DeepSeek (remote)")[0]);
    EXPECT_FALSE(h.first(".probe"));
    h.click(h.by_text("ollama (local)")[0]);
    EXPECT_FALSE(h.first(".probe"));
}

// The reply comes 400 ms after the click, but the panel is dropped straight after it. Running the
// loop for 900 ms lets the reply arrive after the unmount, and nothing may render the panel again.
TEST_F(Panel, TestStillRunningWhenClosedShowsNowhere) {
    support::FakeModel fake;
    fake.fallback("/api/tags", support::FakeModel::Reply::ollama_tags({"qwen2.5-coder:14b"}).after(400));
    auto s = ui::Signal<store::LlmConfig>(store::LlmConfig{});
    s.update([&](store::LlmConfig& c) { c.ollama_url = fake.url(); });
    ui::Signal<bool> open(true);
    // A parent that drops the panel on close, like the screens do.
    struct Parent : ui::ComponentOf<SettingsPanelProps> {
        ui::Signal<bool> shown{true};
        ui::Element render() override {
            if (!shown.get()) return ui::div({ui::cls("closed")});
            SettingsPanelProps p = props();
            p.on_close = [this] { shown.set(false); };
            return ui::child<SettingsPanel>(p);
        }
    };
    SettingsPanelProps p;
    p.settings = s;
    h.mount<Parent>(p);
    h.click(test_button());
    h.click(h.first(".modal-close"));
    EXPECT_TRUE(h.first(".closed"));
    // Let the reply arrive; nothing may resurrect the panel or crash.
    h.run_until([] { return false; }, 900);
    EXPECT_TRUE(h.first(".closed"));
    EXPECT_FALSE(h.first(".probe"));
}
