// A scan approved in the real program whose shown file changed before the
// step ran: the scan asks again with the new diff and says why, in both
// palettes, and what goes on to be committed is what the second approval
// showed. Real git with a bare origin; the forge is the fake gh, the model
// the fake model server.
// Runs under `xvfb-run -a dbus-run-session --`; skipped without a display.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "e2e/fixture.hpp"
#include "support/fake_model.hpp"
#include "support/support.hpp"
#include "support/webdriver.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kModel = "qwen2.5-coder:14b";
constexpr const char* kAgain = "The working tree changed after your approval — review it again.";

class Reapprove : public e2e::WindowTest {
protected:
    Reapprove() : WindowTest(30000) {}

    void arrange() override {
        folder = env.root() / "work";
        repo = folder / "app";
        e2e::make_pushed_repo(folder, env.root() / "origins", "app");
        gh = e2e::signed_in_gh(env.bin());

        model = std::make_unique<support::FakeModel>();
        model->fallback("/api/tags", support::FakeModel::Reply::ollama_tags({kModel}));
        json answer = {{"branch", "feat/notes"}, {"subject", "docs: notes"}, {"title", "Notes"}, {"body", "Notes."}};
        model->fallback("/api/chat", support::FakeModel::Reply::ollama_answer(answer.dump()));
        e2e::write_model_settings(data_file("settings.json"), model->url(), kModel);
    }

    void wait_pane(const std::string& title, const std::string& status) {
        ASSERT_TRUE(support::wait_until(
            [&] { return text_of(".detail-title") == title && text_of(".detail-status") == status; }, 60000))
            << text_of(".detail-title") << " / " << text_of(".detail-status") << "\n"
            << text_of(".detail");
    }
    // The added lines of the diff under review.
    json added() {
        return js("return [...document.querySelectorAll('.approval .diff-line.diff-add .diff-code')]"
                  ".map(e => e.textContent);");
    }

    fs::path folder, repo;
    std::unique_ptr<support::FakeCli> gh;
    std::unique_ptr<support::FakeModel> model;
};

}  // namespace

TEST_F(Reapprove, AShownFileChangedBeforeTheScanRanIsShownAgainWithTheReason) {
    support::write_file(repo / "README", "hi\nfirst draft\n");
    support::write_file(repo / "notes.txt", "a note\n");
    ASSERT_NO_FATAL_FAILURE(launch_with_recent(folder));
    ASSERT_NO_FATAL_FAILURE(open_recent());
    ASSERT_TRUE(wait_text(".col-title", "app", 20000)) << text_of(".col-title");
    ASSERT_TRUE(wait_text(".col-head .btn-primary", "Commit 2 files")) << text_of(".col-head .btn-primary");
    ASSERT_TRUE(driver->click(*driver->find(".col-head .btn-primary")));

    ASSERT_NO_FATAL_FAILURE(wait_pane("Scan changes", "needs approval"));
    ASSERT_TRUE(wait_js("document.querySelectorAll('.approval .diff-file').length === 2"));
    EXPECT_EQ(added(), json({"first draft", "a note"}));
    EXPECT_FALSE(driver->find(".approval-notice")) << "the first ask gives no reason";

    // Shown and about to be approved, the file changes.
    support::write_file(repo / "README", "hi\nsecond thoughts\n");
    click_text(".approval-actions .btn-primary", "Approve");

    ASSERT_TRUE(wait_text(".approval-notice", kAgain, 60000)) << text_of(".detail");
    EXPECT_EQ(text_of(".detail-status"), "needs approval");
    EXPECT_EQ(card_status("Scan changes"), "awaiting");
    ASSERT_TRUE(wait_js("document.querySelectorAll('.approval .diff-file').length === 2"));
    EXPECT_EQ(added(), json({"second thoughts", "a note"}));
    EXPECT_EQ(card_status("Draft commit message"), "pending") << "nothing goes on before the second approval";

    ASSERT_TRUE(wait_js("document.body.className === 'light'"));
    screenshot("reapprove-light.png");
    click_text(".topbar-right .btn-ghost", "Dark");
    ASSERT_TRUE(wait_js("document.body.className === ''"));
    screenshot("reapprove-dark.png");
    click_text(".topbar-right .btn-ghost", "Light");
    ASSERT_TRUE(wait_js("document.body.className === 'light'"));

    // Approved in its turn, the scan hands on what it showed the second time.
    click_text(".approval-actions .btn-primary", "Approve");
    ASSERT_NO_FATAL_FAILURE(wait_pane("Commit", "needs approval"));
    EXPECT_EQ(card_status("Scan changes"), "done");
    EXPECT_FALSE(driver->find(".approval-notice"));
    click_text(".approval-actions .btn-primary", "Approve");
    ASSERT_TRUE(support::wait_until([&] { return card_status("Commit") == "done"; }, 60000)) << text_of(".detail");
    EXPECT_EQ(support::sh("git show HEAD:README", repo.string()).out, "hi\nsecond thoughts\n");
}
