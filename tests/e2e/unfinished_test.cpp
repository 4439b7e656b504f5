// A repository stopped in the middle of a rebase, in the real program: the
// commit flow fails at preflight with the text that says how to finish or
// undo the rebase, and nothing after it runs. Real git with a bare origin;
// the forge is the fake gh, the model the fake model server.
// Runs under `xvfb-run -a dbus-run-session --`; skipped without a display.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/fixture.hpp"
#include "support/fake_model.hpp"
#include "support/git_states.hpp"
#include "support/support.hpp"
#include "support/webdriver.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kModel = "qwen2.5-coder:14b";
constexpr const char* kRebase =
    "a rebase is in progress — finish it with `git rebase --continue` or undo it with `git rebase --abort`";

class Unfinished : public e2e::WindowTest {
protected:
    Unfinished() : WindowTest(30000) {}

    void arrange() override {
        folder = env.root() / "work";
        repo = folder / "app";
        e2e::make_pushed_repo(folder, env.root() / "origins", "app");
        support::stop_rebase_on_conflict(repo);

        gh = e2e::signed_in_gh(env.bin());
        model = std::make_unique<support::FakeModel>();
        model->fallback("/api/tags", support::FakeModel::Reply::ollama_tags({kModel}));
        e2e::write_model_settings(data_file("settings.json"), model->url(), kModel);
    }

    std::string git(const std::string& script) { return support::sh("git " + script, repo.string()).out; }

    // The status words of the step cards, in flow order.
    json statuses() {
        return js(
            "return [...document.querySelectorAll('.node-card .node-status')].map(e => "
            "e.className.replace('node-status status-', ''));");
    }

    fs::path folder, repo;
    std::unique_ptr<support::FakeCli> gh;
    std::unique_ptr<support::FakeModel> model;
};

}  // namespace

TEST_F(Unfinished, RebaseStoppedOnAConflictFailsAtPreflight) {
    const std::string head = git("rev-parse HEAD");
    const std::string index = git("ls-files --stage");
    ASSERT_NO_FATAL_FAILURE(launch_with_recent(folder));
    ASSERT_NO_FATAL_FAILURE(open_recent());
    ASSERT_TRUE(wait_text(".col-title", "app")) << text_of(".col-title");
    ASSERT_TRUE(wait_text(".flow-tab-on .flow-tab-main", "Commit → PR"));
    ASSERT_TRUE(
        wait_js("!!document.querySelector('.col-head .btn-primary') && "
                "!document.querySelector('.col-head .btn-primary').disabled"))
        << text_of(".col-head .btn-primary");
    ASSERT_TRUE(driver->click(*driver->find(".col-head .btn-primary")));

    // Preflight fails and every step after it is blocked: nothing was scanned, staged or committed.
    ASSERT_TRUE(support::wait_until(
        [&] {
            json s = statuses();
            return s.is_array() && !s.empty() && s[0] == "failed";
        },
        60000))
        << statuses();
    EXPECT_EQ(statuses(), json({"failed", "blocked", "blocked", "blocked", "blocked", "blocked", "blocked"}));
    ASSERT_TRUE(wait_text(".detail-title", "Preflight"));
    const std::string shown = text_of(".log.log-error");
    EXPECT_EQ(
        shown.rfind(std::string("Preflight failed. Nothing in the repository has been touched.\n\n") + kRebase + "\n\n",
                    0),
        0u)
        << shown;
    EXPECT_NE(shown.find(std::string("FAIL  git state  ") + kRebase + "\n"), std::string::npos) << shown;

    ASSERT_TRUE(wait_js("document.body.className === 'light'"));
    screenshot("unfinished-rebase-light.png");
    click_text(".topbar-right .btn-ghost", "Dark");
    ASSERT_TRUE(wait_js("document.body.className === ''"));
    screenshot("unfinished-rebase-dark.png");

    // The rebase is still where git left it.
    EXPECT_EQ(git("rev-parse HEAD"), head);
    EXPECT_EQ(git("ls-files --stage"), index);
    EXPECT_TRUE(fs::exists(repo / ".git" / "rebase-merge"));
}
