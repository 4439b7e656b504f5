// The welcome screen, headless: recent folders, opening and forgetting them,
// the folder picker, the error line, the model button and the palette button.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "main/app.hpp"
#include "screens/welcome/welcome.hpp"
#include "services/model/store.hpp"
#include "support/support.hpp"
#include "ui/testing.hpp"

namespace fs = std::filesystem;
namespace store = services::store;
using corvane::screens::welcome::Welcome;
using corvane::screens::welcome::WelcomeProps;
using ui::testing::Harness;

namespace {

// The title of a folder's window.
std::string title(const std::string& name) { return std::string(corvane::kAppTitle) + " — " + name; }

// A folder holding `repos` repositories (a .git folder is what marks one).
fs::path make_folder(const fs::path& parent, const std::string& name, int repos) {
    // Creates repo0 to repo{n-1}, each with a .git folder. n = 0 gives an empty folder that still
    // exists.
    fs::path dir = parent / name;
    fs::create_directories(dir);
    for (int i = 0; i < repos; ++i) fs::create_directories(dir / ("repo" + std::to_string(i)) / ".git");
    return dir;
}

// Each test gets a fresh isolated environment, a harness, and picker and color-scheme stubs.
class WelcomeScreen : public ::testing::Test {
protected:
    // The picker stub records every request and returns pick_answer as it is when called, so tests
    // set it before clicking. The color scheme is fixed to light.
    void SetUp() override {
        ui::testing::set_picker_stub([this](const ui::testing::PickRequest& r) {
            requests.push_back(r);
            return pick_answer;
        });
        ui::testing::set_color_scheme_stub([] { return ui::ColorScheme::Light; });
    }
    // The stubs are cleared so they do not carry into later tests.
    void TearDown() override {
        ui::testing::set_picker_stub(nullptr);
        ui::testing::set_color_scheme_stub(nullptr);
    }

    // Settings are loaded from the store at mount time, so registry and settings must be saved
    // before mount() to be seen. props stays a member so tests can read its signals after clicks.
    Harness& mount() {
        props.settings = ui::Signal<store::LlmConfig>(store::load_settings());
        props.light = ui::Signal<bool>(true);
        props.theme_pinned = ui::Signal<bool>(false);
        props.on_open_window = [](std::string path) { corvane::open_in_new_window(std::move(path)); };
        h.mount<Welcome>(props);
        return h;
    }
    std::vector<std::string> row_paths() {
        std::vector<std::string> out;
        for (auto n : h.select(".repo-list .repo-row .repo-path")) out.push_back(n.text());
        return out;
    }
    // Matches on the path text exactly, so "/srv/two/" and "/srv/two" are different rows.
    ui::testing::Node row(const std::string& path) {
        for (auto n : h.select(".repo-row"))
            if (n.children().size() > 0 && n.children()[0].children()[1].text() == path) return n;
        return {};
    }
    std::string error_text() {
        auto e = h.first(".welcome-error");
        return e ? e.text() : "";
    }
    // Titles of the windows opened from the welcome window, in the order they opened.
    std::vector<std::string> opened_titles() {
        std::vector<std::string> t;
        for (auto& w : h.window().opened) t.push_back(w->title());
        return t;
    }

    // Declared before h, so the environment is built before the harness and torn down after it.
    support::IsolatedEnv env;
    Harness h;
    WelcomeProps props;
    std::optional<std::string> pick_answer;
    std::vector<ui::testing::PickRequest> requests;
};

}  // namespace

// With no stored registry, neither the Recent hint nor the list is rendered. The model button
// shows the model from the loaded settings. The palette button offers "Dark" because the stubbed
// scheme is light.
TEST_F(WelcomeScreen, StaticPartsAndNoRecentSection) {
    mount();
    EXPECT_EQ(h.first("h1").text(), "Corvane");
    EXPECT_EQ(h.first(".subtitle").text(), "An agentic graph for commit and deploy");
    EXPECT_EQ(h.first(".welcome-pick button.btn.btn-primary").text(), "Open folder…");
    EXPECT_EQ(h.first(".welcome-pick-note").text(), "Every git repository directly inside it becomes available.");
    EXPECT_FALSE(h.first(".repo-hint"));
    EXPECT_FALSE(h.first(".repo-list"));
    auto actions = h.select(".welcome-actions button");
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0].text(), "Setup");
    EXPECT_EQ(actions[1].text(), "Model: qwen2.5-coder:14b");
    EXPECT_EQ(actions[2].text(), "Dark");
    EXPECT_TRUE(actions[2].has_class("btn-ghost"));
    EXPECT_FALSE(h.first(".welcome-error"));
}

// Rows keep the stored order and the paths verbatim. The label is the last path component,
// ignoring a trailing slash, and "/" labels itself.
TEST_F(WelcomeScreen, RecentRowsInStoredOrder) {
    store::Registry reg;
    reg.recent = {"/srv/one", "/srv/two/", "/"};
    store::save_registry(reg);
    mount();
    EXPECT_EQ(h.first(".repo-hint").text(), "Recent");
    EXPECT_EQ(row_paths(), reg.recent);
    auto labels = h.select(".repo-row .repo-label");
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0].text(), "one");
    EXPECT_EQ(labels[1].text(), "two");
    EXPECT_EQ(labels[2].text(), "/");
    auto remove = h.first(".repo-row .repo-remove");
    EXPECT_EQ(remove.attr("title"), "Forget this folder");
    EXPECT_EQ(remove.text(), "×");
    EXPECT_EQ(h.first(".repo-row .repo-open").text(), "Open ›");
}

// Opening a row opens a new window titled after the folder and moves the path to the front, both
// on screen and in the saved registry.
TEST_F(WelcomeScreen, RecentRowOpensAWindowAndMovesToTheFront) {
    auto a = make_folder(env.root(), "alpha", 2);
    auto b = make_folder(env.root(), "beta", 1);
    store::Registry reg;
    reg.recent = {a.string(), b.string()};
    store::save_registry(reg);
    mount();

    h.click(row(b.string()));
    EXPECT_EQ(opened_titles(), std::vector<std::string>{title("beta")});
    EXPECT_EQ(row_paths(), (std::vector<std::string>{b.string(), a.string()}));
    EXPECT_EQ(store::load_registry().recent, (std::vector<std::string>{b.string(), a.string()}));
    // Opening happens in a new window. The welcome window's own title stays empty.
    EXPECT_EQ(h.window().title(), "") << "the welcome window itself is unchanged";

    // Opening the first folder again keeps the order and opens one more window.
    h.click(row(b.string()));
    EXPECT_EQ(opened_titles().size(), 2u);
    EXPECT_EQ(row_paths(), (std::vector<std::string>{b.string(), a.string()}));
}

// A folder with no repositories and a folder that does not exist both give the same error. Neither
// opens a window, and the registry is unchanged.
TEST_F(WelcomeScreen, FolderWithoutRepositoriesShowsTheErrorAndStaysListed) {
    auto good = make_folder(env.root(), "good", 1);
    auto empty = make_folder(env.root(), "empty", 0);
    std::string gone = (env.root() / "gone").string();
    store::Registry reg;
    reg.recent = {good.string(), empty.string(), gone};
    store::save_registry(reg);
    mount();

    h.click(row(empty.string()));
    EXPECT_EQ(error_text(), "No git repositories found in " + empty.string());
    EXPECT_TRUE(h.window().opened.empty());
    EXPECT_EQ(store::load_registry().recent, reg.recent);

    h.click(row(gone));
    EXPECT_EQ(error_text(), "No git repositories found in " + gone);

    // A later success from a recent row leaves the message; "Open folder…" clears it.
    h.click(row(good.string()));
    EXPECT_EQ(h.window().opened.size(), 1u);
    EXPECT_EQ(error_text(), "No git repositories found in " + gone);
    // With no answer the picker returns nothing, yet the click still clears the error line.
    pick_answer.reset();
    h.click(h.by_text("Open folder…")[0]);
    EXPECT_FALSE(h.first(".welcome-error"));
}

// Forgetting a path removes every copy of it from screen and registry, and opens nothing.
TEST_F(WelcomeScreen, ForgetRemovesTheRowWithoutOpening) {
    auto a = make_folder(env.root(), "alpha", 1);
    auto b = make_folder(env.root(), "beta", 1);
    store::Registry reg;
    reg.recent = {a.string(), b.string(), a.string()};  // duplicates all leave
    store::save_registry(reg);
    mount();

    auto r = row(a.string());
    // The forget button is the row's third child.
    h.click(r.children()[2]);
    EXPECT_TRUE(h.window().opened.empty());
    EXPECT_EQ(row_paths(), std::vector<std::string>{b.string()});
    EXPECT_EQ(store::load_registry().recent, std::vector<std::string>{b.string()});

    h.click(row(b.string()).children()[2]);
    EXPECT_FALSE(h.first(".repo-hint"));
    EXPECT_FALSE(h.first(".repo-list"));
    EXPECT_TRUE(store::load_registry().recent.empty());
}

// The picker asks for a folder with no start folder. The picked path is stored and listed exactly
// as returned, trailing slash included, while the window title uses just "picked".
TEST_F(WelcomeScreen, PickerOpensTheChosenFolder) {
    auto dir = make_folder(env.root(), "picked", 2);
    mount();
    pick_answer = dir.string() + "/";
    h.click(h.by_text("Open folder…")[0]);
    // Waits until a window opens rather than assuming the pick is handled within the click.
    ASSERT_TRUE(h.run_until([&] { return !h.window().opened.empty(); }));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].folder);
    EXPECT_EQ(requests[0].title, "Pick a folder of repositories");
    EXPECT_FALSE(requests[0].start_folder);
    EXPECT_EQ(opened_titles(), std::vector<std::string>{title("picked")});
    EXPECT_EQ(store::load_registry().recent, std::vector<std::string>{dir.string() + "/"});
    EXPECT_EQ(row_paths(), std::vector<std::string>{dir.string() + "/"});
}

// A cancelled pick sends one request, then opens nothing, shows no error and leaves the list as
// loaded.
TEST_F(WelcomeScreen, PickerCancelChangesNothing) {
    auto dir = make_folder(env.root(), "kept", 1);
    store::Registry reg;
    reg.recent = {dir.string()};
    store::save_registry(reg);
    mount();
    pick_answer.reset();
    h.click(h.by_text("Open folder…")[0]);
    h.settle();
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_TRUE(h.window().opened.empty());
    EXPECT_FALSE(h.first(".welcome-error"));
    EXPECT_EQ(row_paths(), reg.recent);
}

// A picked folder without repositories shows the error and is never recorded: repos.json is not
// even created.
TEST_F(WelcomeScreen, PickedFolderWithoutRepositories) {
    auto dir = make_folder(env.root(), "nothing here", 0);
    mount();
    pick_answer = dir.string();
    h.click(h.by_text("Open folder…")[0]);
    ASSERT_TRUE(h.run_until([&] { return bool(h.first(".welcome-error")); }));
    EXPECT_EQ(error_text(), "No git repositories found in " + dir.string());
    EXPECT_FALSE(h.first(".repo-list"));
    EXPECT_FALSE(fs::exists(store::data_dir() / "repos.json"));
}

// Nine picks, newest first: the list keeps 8. paths[8] is at the front, and paths[0], the oldest,
// has been dropped, leaving paths[1] last.
TEST_F(WelcomeScreen, NinthFolderDropsTheOldest) {
    std::vector<std::string> paths;
    for (int i = 0; i < 9; ++i) paths.push_back(make_folder(env.root(), "f" + std::to_string(i), 1).string());
    mount();
    for (const auto& p : paths) {
        pick_answer = p;
        h.click(h.by_text("Open folder…")[0]);
        h.settle();
    }
    auto shown = row_paths();
    ASSERT_EQ(shown.size(), 8u);
    EXPECT_EQ(shown.front(), paths[8]);
    EXPECT_EQ(shown.back(), paths[1]);
}

// The model button updates on each keystroke in the settings modal, before it closes. The second
// input is the model field. Switching provider shows that provider's model, and the model typed
// earlier is still saved under ollama_model.
TEST_F(WelcomeScreen, ModelButtonFollowsTheSettingsLive) {
    mount();
    h.click(h.by_text("Model: qwen2.5-coder:14b")[0]);
    ASSERT_TRUE(h.first(".modal"));
    auto model_input = h.select(".modal .field input")[1];
    h.input(model_input, "llama3:8b");
    EXPECT_EQ(h.select(".welcome-actions button")[1].text(), "Model: llama3:8b");
    h.click(h.by_text("DeepSeek (remote)")[0]);
    EXPECT_EQ(h.select(".welcome-actions button")[1].text(), "Model: deepseek-chat");
    h.click(h.first(".modal-close"));
    EXPECT_FALSE(h.first(".modal"));
    EXPECT_EQ(h.select(".welcome-actions button")[1].text(), "Model: deepseek-chat");
    auto saved = store::load_settings();
    EXPECT_EQ(saved.kind, store::ProviderKind::DeepSeek);
    EXPECT_EQ(saved.ollama_model, "llama3:8b");
}

// The first click pins the theme and switches to dark, after which the button offers "Light".
// Clicking again flips back and keeps the pin.
TEST_F(WelcomeScreen, PaletteButtonPinsAndFlips) {
    mount();
    h.click(h.by_text("Dark")[0]);
    EXPECT_FALSE(props.light.peek());
    EXPECT_TRUE(props.theme_pinned.peek());
    EXPECT_EQ(h.select(".welcome-actions button")[2].text(), "Light");
    h.click(h.by_text("Light")[0]);
    EXPECT_TRUE(props.light.peek());
    EXPECT_TRUE(props.theme_pinned.peek());
}

// repos.json is written by hand with a folder that does not exist, so clicking its row sets the
// error line. Setup replaces the whole welcome screen. Done must restore the same text, error
// included, so the welcome state survives the swap.
TEST_F(WelcomeScreen, SetupReplacesTheScreenUntilDone) {
    support::write_file(store::data_dir() / "repos.json", R"({"recent": ["/nowhere"]})");
    mount();
    h.click(h.first(".repo-row"));
    const std::string before = h.text();
    h.click(h.by_text("Setup")[0]);
    EXPECT_FALSE(h.first(".welcome"));
    ASSERT_TRUE(h.first(".topbar-brand"));
    EXPECT_EQ(h.first(".topbar-brand").text(), "Setup");
    h.click(h.by_text("Done")[0]);
    // The same welcome screen, its error line included.
    EXPECT_FALSE(h.first(".topbar-brand"));
    EXPECT_EQ(h.text(), before);
    EXPECT_EQ(error_text(), "No git repositories found in /nowhere");
}

// A folder name containing markup characters must reach the label and the error line as one plain
// text node, not as parsed elements.
TEST_F(WelcomeScreen, OutsideTextStaysText) {
    auto dir = make_folder(env.root(), "<i>x&amp;y", 0);
    store::Registry reg;
    reg.recent = {dir.string()};
    store::save_registry(reg);
    mount();
    auto label = h.first(".repo-label");
    EXPECT_EQ(label.text(), "<i>x&amp;y");
    ASSERT_EQ(label.children().size(), 1u);
    EXPECT_TRUE(label.children()[0].is_text());
    h.click(row(dir.string()));
    auto err = h.first(".welcome-error");
    ASSERT_EQ(err.children().size(), 1u);
    EXPECT_TRUE(err.children()[0].is_text());
}

// Names whose bytes are not UTF-8 are shown with those bytes replaced, as `shown` spells. The
// registry keeps the original bytes, so the window opens, and reopening from the recent row works
// too.
TEST_F(WelcomeScreen, FolderNamesThatAreNotUtf8OpenByTheirBytes) {
    // "caf\xe9" is Latin-1 for café: a name UTF-8 text cannot hold.
    auto dir = make_folder(env.root(), "caf\xe9-repos", 1);
    auto empty = make_folder(env.root(), "caf\xe9-empty", 0);
    const std::string shown = (env.root() / "caf\xEF\xBF\xBD-repos").string();
    mount();
    pick_answer = dir.string();
    h.click(h.by_text("Open folder…")[0]);
    ASSERT_TRUE(h.run_until([&] { return !h.window().opened.empty() || h.first(".welcome-error"); }));
    EXPECT_EQ(error_text(), "");
    EXPECT_EQ(opened_titles(), std::vector<std::string>{"Corvane 0.1.15 — caf\xEF\xBF\xBD-repos"});
    EXPECT_EQ(row_paths(), std::vector<std::string>{shown}) << "shown as text";
    // The recent row opens the same folder again: the list holds the bytes.
    h.click(h.first(".repo-row"));
    EXPECT_EQ(opened_titles().size(), 2u);
    EXPECT_EQ(error_text(), "");

    // The error line names the folder in the same replaced text form as the list.
    pick_answer = empty.string();
    h.click(h.by_text("Open folder…")[0]);
    ASSERT_TRUE(h.run_until([&] { return bool(h.first(".welcome-error")); }));
    EXPECT_EQ(error_text(), "No git repositories found in " + (env.root() / "caf\xEF\xBF\xBD-empty").string());
}
