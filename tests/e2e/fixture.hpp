#pragma once
// The set-up every window suite shares: the program started in an isolated
// environment, the WebDriver session ended at the end, and reading, waiting
// on and clicking the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "e2e/page.hpp"
#include "support/support.hpp"
#include "support/webdriver.hpp"

namespace e2e {

// A repository `folder/name` with a pushed first commit, its origin a bare
// repository in `origins` whose address then reads as a GitHub one.
inline void make_pushed_repo(const std::filesystem::path& folder, const std::filesystem::path& origins,
                             const std::string& name) {
    const std::filesystem::path dir = folder / name;
    const std::filesystem::path bare = origins / (name + ".git");
    support::sh("git init -q --bare -b main " + quote(bare.string()));
    std::filesystem::create_directories(dir);
    support::sh(
        "git init -q -b main && git config user.email t@example.test && git config user.name T && "
        "echo hi > README && git add README && git commit -qm init && git remote add origin " +
            quote(bare.string()) + " && git push -q -u origin main && git remote set-url origin " +
            quote("https://github.com/acme/" + name + ".git"),
        dir.string());
}

// A fake `gh` on PATH, installed and signed in, that finds no pull request.
inline std::unique_ptr<support::FakeCli> signed_in_gh(const std::filesystem::path& bin) {
    auto gh = std::make_unique<support::FakeCli>(bin, std::vector<std::string>{"gh"});
    gh->on_prefix("gh", {"--version"}, "gh version 2.40.0\n");
    gh->on_prefix("gh", {"auth", "status"}, "github.com\n  ✓ Logged in to github.com account tester\n");
    gh->on_prefix("gh", {"pr", "view"}, "", "no pull requests found for branch \"main\"", 1);
    gh->on_prefix("gh", {"pr", "list"}, "[]");
    return gh;
}

// The model settings file of a program whose local model server is at `url`.
inline void write_model_settings(const std::filesystem::path& file, const std::string& url, const std::string& model) {
    nlohmann::json settings = {{"kind", "Ollama"},
                               {"ollama_url", url},
                               {"ollama_model", model},
                               {"ollama_num_ctx", 8192},
                               {"deepseek_url", "https://api.deepseek.com/v1"},
                               {"deepseek_model", "deepseek-chat"}};
    support::write_file(file, settings.dump(2));
}

// An open, mergeable pull request of acme/app as `gh pr list --json` gives it.
inline nlohmann::json open_pr_json(int number, const std::string& title, const std::string& head, int changed_files) {
    return {{"number", number},
            {"title", title},
            {"url", "https://github.com/acme/app/pull/" + std::to_string(number)},
            {"state", "OPEN"},
            {"statusCheckRollup", nlohmann::json::array()},
            {"changedFiles", changed_files},
            {"additions", 5},
            {"deletions", 1},
            {"commits", nlohmann::json::array({nlohmann::json::object()})},
            {"baseRefName", "main"},
            {"headRefName", head},
            {"isDraft", false},
            {"mergeable", "MERGEABLE"},
            {"mergeStateStatus", "CLEAN"}};
}

// The visible top-level X windows whose name matches `name_regex`, by id.
inline std::vector<std::string> x_windows(const std::string& name_regex) {
    return base::text::nonblank_lines(
        support::sh("xdotool search --onlyvisible --name " + quote(name_regex), "", false).out);
}

class WindowTest : public ::testing::Test {
protected:
    // `wait_ms`: how long the suite's page waits last by default.
    explicit WindowTest(unsigned wait_ms = 20000) : wait_ms_(wait_ms) {}

    void SetUp() final {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run -a dbus-run-session --)";
        // The desktop preference lives in a key file of this test's own
        // config folder, which both the program and `gsettings` read.
        env.set("GSETTINGS_BACKEND", "keyfile");
        env.set("SHELL", "/bin/sh");
        env.set("DEEPSEEK_API_KEY", std::nullopt);
        arrange();
    }
    // The suite's own set-up, after the shared one.
    virtual void arrange() {}

    void TearDown() override { support::end_session(driver); }

    std::filesystem::path data_file(const std::string& name) const { return env.data_home() / "corvane" / name; }

    // Starts the program; the driver is on its first window.
    void launch() {
        std::string error;
        driver = support::WebDriver::start(CORVANE_APP, {}, &error);
        ASSERT_TRUE(driver) << error;
    }

    // Starts the program with `folder` as its one recent folder and waits for
    // the welcome window to list it.
    void launch_with_recent(const std::filesystem::path& folder) {
        support::write_file(data_file("repos.json"), nlohmann::json({{"recent", {folder.string()}}}).dump(2));
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_TRUE(driver->wait_for(".welcome .repo-row", 30000)) << driver->last_error();
        welcome_handle = driver->window_handle();
    }

    // Opens the recent folder from the welcome window and switches to the
    // window it opens.
    void open_recent() {
        ASSERT_TRUE(driver->switch_to_window(welcome_handle));
        const std::size_t before = driver->window_handles().size();
        ASSERT_TRUE(driver->click(driver->find_all(".repo-list .repo-row")[0]));
        ASSERT_TRUE(support::wait_until([&] { return driver->window_handles().size() == before + 1; }, 15000));
        for (auto& h : driver->window_handles())
            if (std::find(seen.begin(), seen.end(), h) == seen.end() && h != welcome_handle) {
                seen.push_back(h);
                ASSERT_TRUE(driver->switch_to_window(h));
            }
    }

    nlohmann::json js(const std::string& body, nlohmann::json args = nlohmann::json::array()) {
        return driver->execute(body, std::move(args));
    }
    // The status word of a step's card ("done", "awaiting", …), by its title.
    std::string card_status(const std::string& title) {
        auto v =
            js("for (const c of document.querySelectorAll('.node-card'))"
               "  if (c.querySelector('.node-title').textContent === arguments[0])"
               "    return c.querySelector('.node-status').className.replace('node-status status-', '');"
               "return null;",
               nlohmann::json::array({title}));
        return v.is_string() ? v.get<std::string>() : "<no card " + title + ">";
    }
    // textContent: the text as the program wrote it (the sheet upper-cases some).
    std::string text_of(const std::string& css) { return e2e::text_of(*driver, css); }
    bool wait_js(const std::string& expr) { return wait_js(expr, wait_ms_); }
    bool wait_js(const std::string& expr, unsigned ms) { return driver->wait_until("return " + expr + ";", ms); }
    bool wait_text(const std::string& css, const std::string& text) { return wait_text(css, text, wait_ms_); }
    bool wait_text(const std::string& css, const std::string& text, unsigned ms) {
        return support::wait_until([&] { return text_of(css) == text; }, ms);
    }
    void click(const std::string& css) {
        auto e = driver->wait_for(css);
        ASSERT_TRUE(e) << css;
        ASSERT_TRUE(driver->click(*e)) << css << ": " << driver->last_error();
    }
    // Clicks the element among `css` whose textContent is `label`.
    void click_text(const std::string& css, const std::string& label) {
        ASSERT_TRUE(e2e::click_text(*driver, css, label))
            << "no " << css << " reading " << label << ": " << driver->last_error();
    }

    // A divider drag as the page sees it: down on the divider at `from`,
    // moves and up on the body at `to`.
    void drag(int divider, double from, double to) {
        js("var d = document.querySelectorAll('.divider')[arguments[0]];"
           "var b = document.querySelector('.body');"
           "function ev(t, n, x) { n.dispatchEvent(new MouseEvent(t, {bubbles: true, clientX: x})); }"
           "ev('mousedown', d, arguments[1]);"
           "ev('mousemove', b, (arguments[1] + arguments[2]) / 2);"
           "ev('mousemove', b, arguments[2]);"
           "ev('mouseup', b, arguments[2]);",
           nlohmann::json::array({divider, from, to}));
    }

    // A painted frame after the last change, for a screenshot of what the page shows.
    void screenshot(const std::string& name) {
        js("window.__painted = false;"
           "requestAnimationFrame(() => requestAnimationFrame(() => { window.__painted = true; }));");
        // Without a painted frame the screenshot command waits for one, up to its own time-out.
        EXPECT_TRUE(wait_js("window.__painted === true", 20000))
            << "no frame painted; the page is " << js("return document.visibilityState;").dump();
        auto path = artifacts_dir() / name;
        EXPECT_TRUE(driver->screenshot(path.string())) << driver->last_error();
        EXPECT_GT(std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0, 1000u) << path;
    }

    // Types `path` into the location field of the GTK file dialog titled
    // `title` (ctrl+L) and accepts it.
    void choose_in_dialog(const std::string& title, const std::string& path) {
        std::string id;
        ASSERT_TRUE(support::wait_until(
            [&] {
                auto ids = x_windows("^" + title + "$");
                if (!ids.empty()) id = ids.front();
                return !id.empty();
            },
            15000))
            << "the dialog \"" << title << "\" never appeared";
        support::sh("xdotool windowfocus --sync " + id +
                    " && sleep 0.3 && xdotool key --clearmodifiers ctrl+l"
                    " && sleep 0.3 && xdotool type --delay 10 " +
                    quote(path) + " && sleep 0.5");
        // Inline completion may have selected a suffix: drop it, then accept.
        support::sh("xdotool key --clearmodifiers Delete && sleep 0.2 && xdotool key --clearmodifiers Return");
    }

    support::IsolatedEnv env;
    std::unique_ptr<support::WebDriver> driver;
    std::string welcome_handle;
    std::vector<std::string> seen;  // the windows open_recent has switched to

private:
    unsigned wait_ms_;
};

}  // namespace e2e
