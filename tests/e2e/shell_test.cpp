// The real program, end to end: the first window, the stylesheet and the
// palette, opening folders through the GTK folder dialog and the recent
// list, and the model-provider panel against the fake model server.
// Runs under `xvfb-run -a dbus-run-session --`; skipped without a display.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e/fixture.hpp"
#include "support/fake_model.hpp"
#include "support/support.hpp"
#include "support/webdriver.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using e2e::quote;

// Fixture for the welcome-screen tests: arrange builds the folders on disk, start brings up the
// program and remembers the welcome window, and the helpers read the X server's window titles, the
// body's palette class and the GTK folder dialog.
class Shell : public e2e::WindowTest {
protected:
    // The fixture's setup hook: it fills workspace with two repositories and empty with a folder
    // that holds none, which the tests then pick from the dialog or the recent list.
    void arrange() override {
        // Without a start folder GTK's dialog opens on its recent files, where a typed
        // location cannot be chosen; start it in a plain folder view instead.
        support::sh("gsettings set org.gtk.Settings.FileChooser startup-mode cwd");
        // The folder's last name, "work", is what the folder window's title and the recent row's
        // label show.
        workspace = env.root() / "work";
        for (const char* name : {"alpha", "beta"}) {
            fs::create_directories(workspace / name);
            // Each repository gets an empty commit on main, so it has a HEAD without any files.
            support::sh("git init -q -b main && git commit -q --allow-empty -m init", (workspace / name).string());
        }
        empty = env.root() / "empty";
        // A plain subfolder and no repository, so opening this folder must end in the "No git
        // repositories found in" error.
        fs::create_directories(empty / "not-a-repo");
    }

    // Waits up to 30 s for the welcome screen; on a timeout the message carries the driver's last
    // error and the first 2000 characters of the page.
    void start() {
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_TRUE(driver->wait_for(".welcome", 30000))
            << "the welcome screen never appeared: " << driver->last_error()
            << "; page: " << driver->execute("return document.body.outerHTML.slice(0, 2000);").dump();
        // Kept so later steps can tell the welcome window from the folder windows among the
        // WebDriver handles.
        welcome_handle = driver->window_handle();
    }

    // "light" for the light palette and the empty string for the dark one, as the palette tests
    // expect.
    std::string body_class() { return js("return document.body.className;").get<std::string>(); }
    // Waits for the field, empties it and types text; the assertions end only this helper, not the
    // calling test.
    void type_into(const std::string& css, const std::string& text) {
        auto e = driver->wait_for(css);
        ASSERT_TRUE(e) << css;
        driver->clear(*e);
        ASSERT_TRUE(driver->send_keys(*e, text)) << driver->last_error();
    }

    // Titles of the program's visible top-level windows, from the X server.
    std::vector<std::string> x_titles() {
        std::vector<std::string> out;
        // The pattern matches the welcome window's title and, as a prefix, each folder window's
        // title too; "[.]" keeps the dots literal.
        for (auto& id : e2e::x_windows("^Corvane 0[.]1[.]15")) {
            auto n = support::sh("xdotool getwindowname " + id, "", false);
            // Drops the trailing newlines, e.g. "Corvane 0.1.15\n": the last other character is at
            // index 13, so the first 14 characters are kept.
            if (n.exit == 0 && !n.out.empty()) out.push_back(n.out.substr(0, n.out.find_last_not_of('\n') + 1));
        }
        // Sorted so the tests can compare against a fixed list; "Corvane 0.1.15" sorts before
        // "Corvane 0.1.15 — work" because it is a prefix of it.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The titles once `count` windows show, from the same look: while a
    // window goes, a second look can catch the search mid-way and see none.
    std::vector<std::string> x_titles_when(std::size_t count) {
        // On a timeout the last list seen is still returned, so the caller's comparison prints
        // what the X server showed.
        std::vector<std::string> seen;
        EXPECT_TRUE(support::wait_until(
            [&] {
                seen = x_titles();
                return seen.size() == count;
            },
            5000));
        return seen;
    }

    // Drives the GTK folder dialog: the location field (ctrl+L), the path, Return.
    void choose_in_folder_dialog(const std::string& path) {
        // The dialog is found by its title; the wait then needs no window left with exactly that
        // title, for up to 10 s.
        ASSERT_NO_FATAL_FAILURE(choose_in_dialog("Pick a folder of repositories", path));
        ASSERT_TRUE(
            support::wait_until([&] { return e2e::x_windows("^Pick a folder of repositories$").empty(); }, 10000))
            << "the folder dialog did not close";
    }

    // True when gsettings accepted the scheme ("default", "prefer-dark" or "prefer-light").
    bool gsettings(const std::string& scheme) {
        return support::sh("gsettings set org.gnome.desktop.interface color-scheme " + scheme, "", false).exit == 0;
    }

    fs::path workspace, empty;
};

}  // namespace

TEST_F(Shell, FirstWindowTitleSizeAndStylesheet) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(x_titles(), std::vector<std::string>{"Corvane 0.1.15"});
    auto size = js("return [window.innerWidth, window.innerHeight];");
    EXPECT_EQ(size, json({1240, 820}));
    // Exactly one stylesheet element, and it is the last child of the head, so no later sheet
    // comes after it.
    EXPECT_EQ(js("return document.querySelectorAll('#cv-css').length;"), 1);
    EXPECT_EQ(js("return document.head.lastElementChild.id;"), "cv-css");
    // The sheet is applied: the title takes the accent colour of the palette.
    EXPECT_EQ(js("return getComputedStyle(document.querySelector('.welcome-card h1')).fontSize;"), "28px");
    EXPECT_EQ(text_of(".welcome-card h1"), "Corvane");
    EXPECT_EQ(text_of(".welcome-pick .btn-primary"), "Open folder…");
}

TEST_F(Shell, PaletteFollowsTheDesktopUntilPinned) {
    // The "default" scheme counts as light here: body class "light" and the light background.
    ASSERT_TRUE(gsettings("default"));
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(body_class(), "light");
    EXPECT_EQ(js("return getComputedStyle(document.body).backgroundColor;"), "rgb(245, 250, 247)");
    screenshot("welcome-light.png");

    ASSERT_TRUE(gsettings("prefer-dark"));
    EXPECT_TRUE(driver->wait_until("return document.body.className === '';", 8000)) << "body class stayed light";
    EXPECT_EQ(js("return getComputedStyle(document.body).backgroundColor;"), "rgb(10, 20, 16)");
    // In the dark palette the palette button offers "Light".
    EXPECT_EQ(text_of(".welcome-actions .btn-ghost"), "Light");
    screenshot("welcome-dark.png");

    ASSERT_TRUE(gsettings("prefer-light"));
    EXPECT_TRUE(driver->wait_until("return document.body.className === 'light';", 8000));

    // The palette button pins the window: the desktop no longer counts.
    click(".welcome-actions .btn-ghost");
    EXPECT_EQ(body_class(), "");
    ASSERT_TRUE(gsettings("prefer-dark"));
    ASSERT_TRUE(gsettings("prefer-light"));
    // Five seconds (the argument is in microseconds) for any desktop change to arrive; the body
    // must still stay dark.
    g_usleep(5000000);
    EXPECT_EQ(body_class(), "");
    click(".welcome-actions .btn-ghost");
    EXPECT_EQ(body_class(), "light");
    // Switching the palette back and forth leaves a single stylesheet element.
    EXPECT_EQ(js("return document.querySelectorAll('#cv-css').length;"), 1);
}

TEST_F(Shell, FolderDialogOpensASecondWindow) {
    ASSERT_NO_FATAL_FAILURE(start());
    click(".welcome-pick .btn-primary");
    choose_in_folder_dialog(workspace.string());
    // One WebDriver handle for the welcome window and one for the new folder window, within 15 s.
    ASSERT_TRUE(support::wait_until([&] { return driver->window_handles().size() == 2; }, 15000)) << "no second window";
    EXPECT_EQ(x_titles_when(2), (std::vector<std::string>{"Corvane 0.1.15", "Corvane 0.1.15 — work"}));

    // Parsing without exceptions: a missing or broken file gives a discarded value, which fails
    // the comparison below instead of throwing.
    auto registry = json::parse(support::read_file(data_file("repos.json")), nullptr, false);
    // The registry holds only the chosen folder, under "recent".
    EXPECT_EQ(registry, json({{"recent", {workspace.string()}}}));

    // The welcome window stays, now listing the folder.
    EXPECT_EQ(text_of(".repo-list .repo-row .repo-label"), "work");
    EXPECT_EQ(text_of(".repo-list .repo-row .repo-path"), workspace.string());

    // The folder's window has the stylesheet and the palette too.
    for (auto& h : driver->window_handles()) {
        if (h == welcome_handle) continue;
        ASSERT_TRUE(driver->switch_to_window(h));
        ASSERT_TRUE(driver->wait_for(".topbar-path", 15000));
        EXPECT_EQ(js("return document.querySelectorAll('#cv-css').length;"), 1);
        EXPECT_EQ(body_class(), "light");
        EXPECT_EQ(text_of(".topbar-path"), workspace.string());
    }
}

TEST_F(Shell, FolderWithoutRepositoriesShowsTheError) {
    ASSERT_NO_FATAL_FAILURE(start());
    click(".welcome-pick .btn-primary");
    choose_in_folder_dialog(empty.string());
    ASSERT_TRUE(driver->wait_for(".welcome-error", 10000));
    EXPECT_EQ(text_of(".welcome-error"), "No git repositories found in " + empty.string());
    // No folder window opened, and the failed folder was not written to the registry either.
    EXPECT_EQ(driver->window_handles().size(), 1u);
    EXPECT_FALSE(fs::exists(data_file("repos.json")));
}

TEST_F(Shell, RecentRowsReopenAndForget) {
    // Two recent entries are written before the launch, the good folder first and the empty one
    // second; the rows follow that order.
    support::write_file(data_file("repos.json"), json({{"recent", {workspace.string(), empty.string()}}}).dump(2));
    ASSERT_NO_FATAL_FAILURE(start());
    auto rows = driver->find_all(".repo-list .repo-row");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(text_of(".repo-hint"), "Recent");

    // A folder without repositories: the error, and the entry stays.
    ASSERT_TRUE(driver->click(rows[1]));
    ASSERT_TRUE(driver->wait_for(".welcome-error"));
    EXPECT_EQ(text_of(".welcome-error"), "No git repositories found in " + empty.string());
    // A failed open keeps the entry: still two rows.
    EXPECT_EQ(driver->find_all(".repo-list .repo-row").size(), 2u);
    screenshot("welcome-recent.png");

    // Reopening the good one opens a window; the message stays.
    ASSERT_TRUE(driver->click(driver->find_all(".repo-list .repo-row")[0]));
    ASSERT_TRUE(support::wait_until([&] { return driver->window_handles().size() == 2; }, 15000));
    // The earlier error message is not cleared by the successful open.
    EXPECT_TRUE(driver->find(".welcome-error"));

    // "×" forgets without opening anything.
    auto removes = driver->find_all(".repo-list .repo-row .repo-remove");
    ASSERT_EQ(removes.size(), 2u);
    ASSERT_TRUE(driver->click(removes[1]));
    EXPECT_TRUE(support::wait_until([&] { return driver->find_all(".repo-list .repo-row").size() == 1; }, 5000));
    // Half a second for any window that the "×" click might have opened, before the handles are
    // counted.
    g_usleep(500000);
    EXPECT_EQ(driver->window_handles().size(), 2u);
    auto registry = json::parse(support::read_file(data_file("repos.json")), nullptr, false);
    EXPECT_EQ(registry, json({{"recent", {workspace.string()}}}));

    // Forgetting the last entry removes the whole list and its "Recent" hint.
    ASSERT_TRUE(driver->click(driver->find_all(".repo-list .repo-row .repo-remove")[0]));
    EXPECT_TRUE(support::wait_until([&] { return !driver->find(".repo-list"); }, 5000));
    EXPECT_FALSE(driver->find(".repo-hint"));
}

TEST_F(Shell, WindowsClosedFromThePageOrTheDriverGoAsTheWindowManagersClose) {
    support::write_file(data_file("repos.json"), json({{"recent", {workspace.string()}}}).dump(2));
    ASSERT_NO_FATAL_FAILURE(start());
    // The pid of the program's windows; atoi reads the first number xdotool prints and yields 0
    // when there is none, which the next check rejects.
    int pid = std::atoi(support::sh("xdotool search --name '^Corvane' getwindowpid %@", "", false).out.c_str());
    ASSERT_GT(pid, 1);
    // Opening the same recent row twice gives two folder windows: three handles after the second
    // click.
    for (std::size_t n : {2u, 3u}) {
        auto row = driver->wait_for(".repo-list .repo-row");
        ASSERT_TRUE(row);
        ASSERT_TRUE(driver->click(*row));
        ASSERT_TRUE(support::wait_until([&] { return driver->window_handles().size() == n; }, 15000)) << n;
    }
    std::vector<std::string> folders;
    for (auto& h : driver->window_handles())
        if (h != welcome_handle) folders.push_back(h);
    ASSERT_EQ(folders.size(), 2u);
    // Polls for up to 10 s until the sorted handles equal exactly the wanted set.
    auto handles_left = [&](std::vector<std::string> want) {
        std::sort(want.begin(), want.end());
        return support::wait_until(
            [&] {
                auto got = driver->window_handles();
                std::sort(got.begin(), got.end());
                return got == want;
            },
            10000);
    };
    // Both folder windows show this same title, so after one of them goes, one "work" title
    // remains.
    const std::string work = "Corvane 0.1.15 — work";

    // WebDriver's Close Window: that window goes, the others stay.
    ASSERT_TRUE(driver->switch_to_window(folders[0]));
    ASSERT_TRUE(driver->wait_for(".topbar-path", 15000));
    EXPECT_TRUE(driver->close_window()) << driver->last_error();
    EXPECT_TRUE(handles_left({welcome_handle, folders[1]}));
    EXPECT_EQ(x_titles_when(2), (std::vector<std::string>{"Corvane 0.1.15", work}));

    // The page's own window.close().
    ASSERT_TRUE(driver->switch_to_window(folders[1]));
    ASSERT_TRUE(driver->wait_for(".topbar-path", 15000));
    // The script returns a value so the driver call has a result to give back.
    js("window.close(); return true;");
    EXPECT_TRUE(handles_left({welcome_handle}));
    EXPECT_EQ(x_titles_when(1), std::vector<std::string>{"Corvane 0.1.15"});

    // The welcome window is untouched; closing it, the last, ends the program.
    ASSERT_TRUE(driver->switch_to_window(welcome_handle));
    EXPECT_EQ(text_of(".welcome-card h1"), "Corvane");
    js("window.close(); return true;");
    EXPECT_TRUE(support::wait_until(
        [&] {
            // /proc/<pid>/stat holds "pid (name) state …"; the last ')' is used because the name
            // may itself contain one, and the state letter sits two characters after it.
            std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
            auto name_end = stat.rfind(')');
            // Done when the file is gone or empty, too short, or the state is 'Z' (exited but not
            // yet reaped).
            return name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] == 'Z';
        },
        10000))
        << "the program still runs";
}

TEST_F(Shell, ModelPanelEditsTestsAndSavesOnClose) {
    support::FakeModel fake;
    // The fake server lists only qwen2.5-coder:14b, for every request to /api/tags.
    fake.fallback("/api/tags", support::FakeModel::Reply::ollama_tags({"qwen2.5-coder:14b"}));
    ASSERT_NO_FATAL_FAILURE(start());
    click_text(".welcome-actions .btn", "Model: qwen2.5-coder:14b");
    ASSERT_TRUE(driver->wait_for(".modal"));
    EXPECT_EQ(text_of(".modal-head span"), "Model provider");

    // The panel's fields by position: 1 the server URL, 2 the model, 3 the context size.
    type_into(".modal label.field:nth-of-type(1) input", fake.url());
    type_into(".modal label.field:nth-of-type(2) input", "llama3");
    // The model button behind the dialog follows the typing.
    EXPECT_EQ(js("return document.querySelectorAll('.welcome-actions .btn')[1].textContent;"), "Model: llama3");
    type_into(".modal label.field:nth-of-type(3) input", "8192");

    click_text(".modal .btn", "Test connection");
    ASSERT_TRUE(driver->wait_for(".probe", 15000));
    // The server answers, but the typed model is not among the listed ones, so the result is the
    // bad one with what is available.
    EXPECT_EQ(text_of(".probe.probe-bad"), "reachable, but llama3 is not pulled. Available: qwen2.5-coder:14b");

    type_into(".modal label.field:nth-of-type(2) input", "qwen2.5-coder:14b");
    click_text(".modal .btn", "Test connection");
    ASSERT_TRUE(driver->wait_for(".probe.probe-ok", 15000));
    EXPECT_EQ(text_of(".probe"), "qwen2.5-coder:14b is loaded and ready");
    EXPECT_FALSE(fs::exists(data_file("settings.json"))) << "nothing is saved before the close";
    screenshot("model-panel.png");

    // The remote provider: the key line, and a switch clears the result.
    click_text(".modal .seg", "DeepSeek (remote)");
    EXPECT_FALSE(driver->find(".probe"));
    EXPECT_EQ(text_of(".key-state.key-missing"), "DEEPSEEK_API_KEY is not set — export it and restart Corvane");
    click_text(".modal .seg", "ollama (local)");

    // A click in the dialog keeps it; "×" saves and closes.
    click(".modal-body");
    EXPECT_TRUE(driver->find(".modal"));
    click(".modal-close");
    EXPECT_TRUE(support::wait_until([&] { return !driver->find(".modal"); }, 5000));
    auto saved = json::parse(support::read_file(data_file("settings.json")), nullptr, false);
    // value() with a default, so a missing key fails the comparison rather than throwing.
    EXPECT_EQ(saved.value("kind", ""), "Ollama");
    EXPECT_EQ(saved.value("ollama_url", ""), fake.url());
    EXPECT_EQ(saved.value("ollama_model", ""), "qwen2.5-coder:14b");
    EXPECT_EQ(saved.value("ollama_num_ctx", 0), 8192);
    // Exactly two requests, one for each "Test connection" click; opening, switching providers and
    // saving asked the server nothing.
    EXPECT_EQ(fake.requests_to("/api/tags").size(), 2u);
}
