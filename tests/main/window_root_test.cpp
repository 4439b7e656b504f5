// The window root and the window factory, headless: stylesheet injection,
// the body class and the palette poll, routing between the welcome screen and
// a folder's screen, window titles and configuration.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "main/app.hpp"
#include "main/window_root.hpp"
#include "services/model/store.hpp"
#include "support/support.hpp"
#include "ui/embedded.hpp"
#include "ui/testing.hpp"
#include "ui/web_host.hpp"

namespace fs = std::filesystem;
namespace store = services::store;
using ui::testing::Harness;

namespace {

// The title of a folder's window.
std::string title(const std::string& name) { return std::string(corvane::kAppTitle) + " — " + name; }

// Counts calls to the colour-scheme stub: one when a root is created, then one per poll tick.
// Tests compare it before and after pinning to show that polling stopped.
std::atomic<int> g_queries{0};
// The answer the stub gives. A test changes it to act as the desktop switching palette, and the
// next poll tick picks up the change.
std::atomic<ui::ColorScheme> g_scheme{ui::ColorScheme::NoPreference};

// Each test gets its own isolated environment and fresh stubs for the colour scheme and the folder
// picker.
class Root : public ::testing::Test {
protected:
    void SetUp() override {
        // The globals outlive each test, so they are reset here. Otherwise query counts and the
        // desktop answer would leak from one test into the next.
        g_queries = 0;
        g_scheme = ui::ColorScheme::NoPreference;
        ui::testing::set_color_scheme_stub([] {
            ++g_queries;
            return g_scheme.load();
        });
        // The picker answers with whatever `pick` holds when it is asked, so a test sets `pick`
        // before clicking "Open folder…".
        ui::testing::set_picker_stub([this](const ui::testing::PickRequest&) { return pick; });
    }
    // Both stubs are cleared here. The picker lambda captures `this`, so leaving it installed
    // would leave it pointing at a destroyed fixture.
    void TearDown() override {
        ui::testing::set_color_scheme_stub(nullptr);
        ui::testing::set_picker_stub(nullptr);
    }
    // Returns the scripts that set the body class, in the order they ran. An rfind at position 0
    // is a prefix test, and the number of matches is the number of palette writes.
    static std::vector<std::string> body_scripts(const ui::testing::HeadlessWindow& w) {
        std::vector<std::string> out;
        for (const auto& s : w.scripts)
            if (s.rfind("document.body.className", 0) == 0) out.push_back(s);
        return out;
    }
    // Counts the stylesheet injections, recognised by the 'cv-css' id. Each window must have
    // exactly one, even after re-renders, pinning, or a return to the welcome screen.
    static int sheet_scripts(const ui::testing::HeadlessWindow& w) {
        int n = 0;
        for (const auto& s : w.scripts) n += s.find("'cv-css'") != std::string::npos;
        return n;
    }

    support::IsolatedEnv env;
    std::optional<std::string> pick;
};

}  // namespace

// The CSS goes into a JS template literal, and the id guard means a second injection adds nothing.
// Only the backtick and "${" are escaped, since only they could end the literal or start an
// interpolation. A lone "$z" and "{w}" stay as they are.
TEST(StylesheetScript, AddsTheSheetOnceAndEscapesOnlyTemplateBreakers) {
    std::string s = corvane::stylesheet_script("a{content:'`x` ${y} $z {w}'}");
    EXPECT_EQ(s,
              "if(!document.getElementById('cv-css')){var s=document.createElement('style');s.id='cv-css';"
              "s.textContent=`a{content:'\\`x\\` \\${y} $z {w}'}`;document.head.appendChild(s);}");
    // true selects the light palette through the `light` class. false clears the class, which is
    // how the dark palette shows.
    EXPECT_EQ(corvane::body_class_script(true), "document.body.className = 'light';");
    EXPECT_EQ(corvane::body_class_script(false), "document.body.className = '';");
}

// The sheet must contain no backticks, no "${" and no backslashes. Inside the template literal a
// backslash would be read as an escape and would change the CSS.
TEST(Stylesheet, EmbeddedSheetIsTemplateSafeAndHasBothPalettes) {
    std::string_view css = ui::embedded::style_css();
    EXPECT_EQ(css.find('\\'), std::string_view::npos);
    EXPECT_EQ(css.find('`'), std::string_view::npos);
    EXPECT_EQ(css.find("${"), std::string_view::npos);
    EXPECT_NE(css.find("body.light {"), std::string_view::npos);
    for (const char* word : {".welcome-card", ".repo-row", ".modal-backdrop", ".seg-on", ".key-missing", ".probe-bad",
                             ".dot-awaiting", ".status-blocked", ".diff-file-off", ".pr-link", "@keyframes spin",
                             "@keyframes pulse", "@keyframes awaiting-glow"})
        EXPECT_NE(css.find(word), std::string_view::npos) << word;
}

// The window is 1240×820. The web data folder falls back from XDG_DATA_HOME, to HOME/.local/share,
// to a relative folder in the working directory.
TEST(WindowConfig, SizeTitleAndWebDataFolder) {
    support::IsolatedEnv env;
    auto c = corvane::window_config(corvane::kAppTitle);
    EXPECT_EQ(c.title, std::string(corvane::kAppTitle));
    EXPECT_EQ(c.width, 1240);
    EXPECT_EQ(c.height, 820);
    EXPECT_EQ(c.data_dir, (env.data_home() / "Corvane").string());

    // Passing nullopt unsets the variable, which moves the lookup to the next fallback.
    env.set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(corvane::window_config("x").data_dir, (env.home() / ".local/share/Corvane").string());
    env.set("HOME", std::nullopt);
    EXPECT_EQ(corvane::window_config("x").data_dir, "./Corvane");
}

// The stylesheet is the first script run, and it carries the whole embedded sheet. With no desktop
// preference, the page starts light.
TEST_F(Root, FirstRenderInjectsTheSheetAndSetsTheBodyClass) {
    Harness h;
    h.mount(ui::child<corvane::App>());
    EXPECT_TRUE(h.first(".welcome"));
    EXPECT_EQ(sheet_scripts(h.window()), 1);
    EXPECT_NE(h.window().scripts[0].find(std::string(ui::embedded::style_css())), std::string::npos);
    EXPECT_EQ(body_scripts(h.window()), std::vector<std::string>{"document.body.className = 'light';"});
    EXPECT_EQ(g_queries, 1) << "the initial palette is read when the root is created";
}

TEST_F(Root, DarkDesktopStartsDark) {
    g_scheme = ui::ColorScheme::Dark;
    Harness h;
    h.mount(ui::child<corvane::App>());
    EXPECT_EQ(body_scripts(h.window()), std::vector<std::string>{"document.body.className = '';"});
    // The third welcome button names the palette it switches to, so on a dark desktop it reads
    // "Light".
    EXPECT_EQ(h.select(".welcome-actions button")[2].text(), "Light");
}

TEST_F(Root, PollFollowsTheDesktopUntilPinned) {
    // The default interval is 2000 ms. This test shortens it to 50 ms so several ticks fit inside
    // the 4000 ms waits.
    EXPECT_EQ(corvane::WindowRootProps{}.palette_poll_ms, 2000u) << "the app asks the desktop every 2 s";
    corvane::WindowRootProps props;
    props.palette_poll_ms = 50;
    Harness h;
    h.mount(ui::child<corvane::WindowRoot>(props));
    // An unchanged answer writes nothing.
    ASSERT_TRUE(h.run_until([] { return g_queries >= 2; }, 4000));
    // By now at least one poll tick has come back with the same answer, and only the first
    // body-class write may exist.
    h.settle();
    EXPECT_EQ(body_scripts(h.window()).size(), 1u);

    // Once the desktop turns dark, the next tick writes a second body-class script.
    g_scheme = ui::ColorScheme::Dark;
    ASSERT_TRUE(h.run_until([&] { return body_scripts(h.window()).size() == 2; }, 4000));
    EXPECT_EQ(body_scripts(h.window()).back(), "document.body.className = '';");
    EXPECT_EQ(h.select(".welcome-actions button")[2].text(), "Light");

    // The palette button pins: the poll asks no more and the desktop is ignored.
    h.click(h.by_text("Light")[0]);
    EXPECT_EQ(body_scripts(h.window()).back(), "document.body.className = 'light';");
    int asked = g_queries;
    g_scheme = ui::ColorScheme::Dark;
    // The predicate is never true, so the loop runs the full 500 ms. That gives the 50 ms poll
    // about ten chances to ask the desktop again, and it must not.
    h.run_until([] { return false; }, 500);
    EXPECT_EQ(g_queries, asked);
    EXPECT_EQ(body_scripts(h.window()).back(), "document.body.className = 'light';");
    EXPECT_EQ(sheet_scripts(h.window()), 1);
}

TEST_F(Root, FolderWindowsAreIndependentAndReturnToWelcome) {
    // The picked folder contains a repository folder; opening it opens a second window and leaves
    // the welcome window as it is.
    fs::create_directories(env.root() / "work" / "app" / ".git");
    std::string folder = (env.root() / "work").string();
    Harness h;
    h.mount(ui::child<corvane::App>());
    pick = folder;
    h.click(h.by_text("Open folder…")[0]);
    ASSERT_TRUE(h.run_until([&] { return !h.window().opened.empty(); }));
    auto& second = *h.window().opened[0];
    // The folder window's title uses the folder's base name, and its size and data folder match
    // the welcome window's. The folder is recorded as the only recent entry.
    EXPECT_EQ(second.title(), title("work"));
    EXPECT_EQ(second.config.width, 1240);
    EXPECT_EQ(second.config.height, 820);
    EXPECT_EQ(second.config.data_dir, (env.data_home() / "Corvane").string());
    EXPECT_EQ(store::load_registry().recent, std::vector<std::string>{folder});

    // A harness on the new window; settling runs the loop until that window's root has rendered
    // and injected its own sheet.
    Harness in_second(second);
    in_second.settle();
    EXPECT_EQ(sheet_scripts(second), 1);
    EXPECT_EQ(in_second.first(".topbar-path").text(), folder);
    EXPECT_FALSE(in_second.first(".welcome"));
    EXPECT_TRUE(h.first(".welcome")) << "the welcome window stays";

    // Pinning in the first window leaves the second one following the desktop.
    h.click(h.by_text("Dark")[0]);
    g_scheme = ui::ColorScheme::Dark;
    ASSERT_TRUE(in_second.run_until([&] { return body_scripts(second).size() == 2; }, 4000));
    EXPECT_EQ(body_scripts(second).back(), "document.body.className = '';");
    EXPECT_EQ(body_scripts(h.window()).back(), "document.body.className = '';");  // from the button
    // The desktop turning light reaches only the second window; the first keeps the palette its
    // button set.
    g_scheme = ui::ColorScheme::Light;
    ASSERT_TRUE(in_second.run_until([&] { return body_scripts(second).size() == 3; }, 4000));
    EXPECT_EQ(body_scripts(h.window()).back(), "document.body.className = '';");

    // Back to the welcome screen in the same window.
    in_second.click(in_second.by_text("⇄")[0]);
    EXPECT_EQ(second.title(), std::string(corvane::kAppTitle));
    EXPECT_TRUE(in_second.first(".welcome"));
    EXPECT_EQ(in_second.select(".repo-list .repo-path").size(), 1u) << "a fresh welcome screen reads the list";
    EXPECT_EQ(sheet_scripts(second), 1);
}

TEST_F(Root, SettingsSurviveTheReturnToWelcome) {
    fs::create_directories(env.root() / "w" / ".git");
    std::string folder = (env.root() / "w").string();
    Harness h;
    corvane::WindowRootProps props;
    props.folder = folder;
    // Passing a folder in the props opens the workspace at once, without going through the welcome
    // screen.
    h.mount(ui::child<corvane::WindowRoot>(props));
    EXPECT_EQ(h.first(".topbar-path").text(), folder);
    // Edit the window's settings in its workspace, through the model dialog.
    h.click(h.by_text("qwen2.5-coder:14b")[0]);
    ASSERT_TRUE(h.first(".modal"));
    // Index 1 is the field whose value the welcome screen later shows after "Model: ".
    h.input(h.select(".modal .field input")[1], "edited");
    h.click(h.first(".modal-close"));
    // Another window saves its own settings meanwhile: this window keeps its copy.
    store::LlmConfig other;
    other.ollama_model = "from another window";
    store::save_settings(other);
    h.click(h.by_text("⇄")[0]);
    ASSERT_TRUE(h.first(".welcome"));
    EXPECT_EQ(h.select(".welcome-actions button")[1].text(), "Model: edited");
}

// With the folder already in the registry, the welcome screen lists it as a row. Two clicks open
// two windows; the same folder is not merged into one.
TEST_F(Root, SameFolderTwiceOpensTwoWindows) {
    fs::create_directories(env.root() / "twice" / ".git");
    std::string folder = (env.root() / "twice").string();
    store::Registry reg;
    reg.recent = {folder};
    store::save_registry(reg);
    Harness h;
    h.mount(ui::child<corvane::App>());
    h.click(h.first(".repo-row"));
    h.click(h.first(".repo-row"));
    ASSERT_EQ(h.window().opened.size(), 2u);
    EXPECT_EQ(h.window().opened[0]->title(), title("twice"));
    EXPECT_EQ(h.window().opened[1]->title(), title("twice"));
}

TEST_F(Root, FolderTitlesUseTheDisplayName) {
    fs::create_directories(env.root() / "trail" / ".git");
    {
        Harness h;
        h.mount(ui::child<corvane::App>());
        // A trailing slash must not leave an empty display name; the title still reads "trail".
        pick = (env.root() / "trail").string() + "/";
        h.click(h.by_text("Open folder…")[0]);
        ASSERT_TRUE(h.run_until([&] { return !h.window().opened.empty(); }));
        EXPECT_EQ(h.window().opened[0]->title(), title("trail"));
    }
    struct Case {
        std::string path, title;
    } cases[] = {{"/", title("/")}, {"/srv/caf\xff", title("caf\xEF\xBF\xBD")}, {"/srv/x/..", title("/srv/x/..")}};
    for (const auto& c : cases) {
        Harness h;
        h.mount(ui::child<corvane::App>());
        // Each case uses a fresh harness, so the window's `opened` list starts empty and holds
        // exactly this call's window.
        corvane::open_in_new_window(c.path);
        ASSERT_EQ(h.window().opened.size(), 1u) << c.path;
        EXPECT_EQ(h.window().opened[0]->title(), c.title);
    }
}

// The root in a real window (needs a display; skipped without one): what the
// stylesheet does to the page, and a page that comes back after its web
// process died.
namespace {

// Runs the root in a real web window. The colour-scheme stub always answers Light, so the page's
// starting palette does not depend on the desktop.
class RootPage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !ui::web::available()) GTEST_SKIP() << "no display";
        ui::testing::set_color_scheme_stub([] { return ui::ColorScheme::Light; });
    }
    void TearDown() override { ui::testing::set_color_scheme_stub(nullptr); }

    // Waits up to 30 s for the page to load, then for the welcome buttons to exist in the DOM. The
    // caller must close the returned window.
    ui::Window& open() {
        ui::Window& w = ui::web::open(corvane::window_config("Corvane 0.1.15"), ui::child<corvane::App>());
        EXPECT_TRUE(support::wait_until([&] { return ui::web::page_ready(w); }, 30000)) << "page never loaded";
        EXPECT_TRUE(wait_js(w, "document.querySelector('.welcome-actions .btn')"));
        return w;
    }
    // Runs a script in the page and parses its JSON result. If the script fails, the test is
    // marked failed and JSON null is returned, so later comparisons fail instead of crashing.
    nlohmann::json eval(ui::Window& w, const std::string& script) {
        auto r = support::run_task(ui::web::evaluate(w, script), 10000);
        if (!r) {
            ADD_FAILURE() << "script failed: " << script;
            return nullptr;
        }
        return nlohmann::json::parse(*r);
    }
    bool wait_js(ui::Window& w, const std::string& cond) {
        // "!!(…)" turns any truthy value into JSON true, which is what the comparison needs. The
        // check is polled for up to 10 s.
        return support::wait_until([&] { return eval(w, "!!(" + cond + ")") == true; }, 10000);
    }

    support::IsolatedEnv env;
};

}  // namespace

TEST_F(RootPage, ALongModelNameIsCutInsideTheCard) {
    store::LlmConfig c;
    c.ollama_model = std::string(300, 'q');
    store::save_settings(c);
    auto& w = open();
    ASSERT_TRUE(wait_js(w, "document.getElementById('cv-css')"));
    const std::string buttons = "Array.from(document.querySelectorAll('.welcome-actions .btn'))";
    // The half-pixel margin allows for subpixel layout at the card's edges.
    EXPECT_EQ(eval(w, "var card = document.querySelector('.welcome-card').getBoundingClientRect(); " + buttons +
                          ".every(b => { var r = b.getBoundingClientRect(); "
                          "return r.left >= card.left - 0.5 && r.right <= card.right + 0.5; })"),
              true)
        << "every button stays inside the card";
    // scrollWidth greater than clientWidth means the text overflows. Only the second button, the
    // one showing the 300-character model name, may overflow.
    EXPECT_EQ(eval(w, buttons + ".map(b => b.scrollWidth > b.clientWidth)"), nlohmann::json({false, true, false}))
        << "only the model button is cut";
    EXPECT_EQ(eval(w, buttons + "[1].title"), "Model: " + std::string(300, 'q'));
    EXPECT_EQ(eval(w, "getComputedStyle(" + buttons + "[1]).textOverflow"), "ellipsis");
    ui::web::close(w);
}

TEST_F(RootPage, APageBackFromACrashHasTheSheetAndTheCurrentPalette) {
    auto& w = open();
    ASSERT_TRUE(wait_js(w, "document.getElementById('cv-css') && document.body.className === 'light'"));
    // Clicking "Dark" pins the palette before the crash, so the reloaded page must keep the empty
    // class rather than the stub's Light.
    eval(w, "Array.from(document.querySelectorAll('.welcome-actions .btn'))[2].click();");  // "Dark"
    ASSERT_TRUE(wait_js(w, "document.body.className === ''"));
    // Reaches the web view through the window's child: an overlay whose own child is the view.
    GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(ui::web::native_window(&w)));
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(overlay));
    webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view));
    // The page first drops out of the ready state and then returns, which shows a reload actually
    // took place.
    ASSERT_TRUE(support::wait_until([&] { return !ui::web::page_ready(w); }, 10000));
    ASSERT_TRUE(support::wait_until([&] { return ui::web::page_ready(w); }, 30000)) << "the page never came back";
    EXPECT_TRUE(wait_js(w, "document.querySelector('.welcome-card')"));
    // After the reload there is exactly one sheet, the pinned palette, and a card width that only
    // the stylesheet can give.
    EXPECT_EQ(eval(w, "document.querySelectorAll('#cv-css').length"), 1);
    EXPECT_EQ(eval(w, "document.body.className"), "") << "the palette chosen before the crash";
    EXPECT_EQ(eval(w, "Array.from(document.querySelectorAll('.welcome-actions .btn'))[2].textContent"), "Light");
    EXPECT_EQ(eval(w, "getComputedStyle(document.querySelector('.welcome-card')).width"), "560px")
        << "the sheet applies";
    ui::web::close(w);
}
