// A working-tree change far over the diff cap in the real program: the scan's
// preview says where it was cut and lists every file it does not show, in
// both palettes. Real git with a bare origin; the forge is the fake gh, the
// model the fake model server.
// Runs under `xvfb-run -a dbus-run-session --`; skipped without a display.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/fixture.hpp"
#include "support/fake_model.hpp"
#include "support/support.hpp"
#include "support/webdriver.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kFiles = 340;
constexpr const char* kModel = "qwen2.5-coder:14b";

// "1 034 567"
std::string grouped(std::size_t value) {
    std::string n = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < n.size(); ++i) {
        if (i > 0 && (n.size() - i) % 3 == 0) out += ' ';
        out += n[i];
    }
    return out;
}

class CappedDiff : public e2e::WindowTest {
protected:
    CappedDiff() : WindowTest(30000) {}

    void arrange() override {
        folder = env.root() / "work";
        repo = folder / "app";
        e2e::make_pushed_repo(folder, env.root() / "origins", "app");
        // Hundreds of files of a few hundred lines each, all changed: a diff
        // of about a megabyte, as a large refactoring makes.
        for (int f = 0; f < kFiles; ++f) support::write_file(repo / "src" / name(f), body(f, "int"));
        // Pushed to the bare origin itself: its address reads as GitHub's.
        const fs::path bare = env.root() / "origins" / "app.git";
        support::sh("git add -A && git commit -qm files && git push -q " + e2e::quote(bare.string()) +
                        " main && git fetch -q " + e2e::quote(bare.string()) + " main:refs/remotes/origin/main",
                    repo.string());
        for (int f = 0; f < kFiles; ++f) support::write_file(repo / "src" / name(f), body(f, "long"));
        support::write_file(repo / "zz new b" / "notes.txt", "a new file past the cut\n");

        gh = e2e::signed_in_gh(env.bin());
        // Preflight asks the model server for the model.
        model = std::make_unique<support::FakeModel>();
        model->fallback("/api/tags", support::FakeModel::Reply::ollama_tags({kModel}));
        e2e::write_model_settings(data_file("settings.json"), model->url(), kModel);
    }

    static std::string name(int f) { return "module_" + std::to_string(1000 + f) + ".c"; }
    static std::string body(int f, const std::string& type) {
        std::string b = "/* module " + std::to_string(f) + " */\n";
        for (int i = 0; i < 30; ++i)
            b +=
                "static " + type + " value_" + std::to_string(i) + "(void) { return " + std::to_string(i * f) + "; }\n";
        return b;
    }

    fs::path folder, repo;
    std::unique_ptr<support::FakeCli> gh;
    std::unique_ptr<support::FakeModel> model;
};

}  // namespace

TEST_F(CappedDiff, ThePreviewSaysWhereItWasCutAndListsTheFilesItDoesNotShow) {
    ASSERT_NO_FATAL_FAILURE(launch_with_recent(folder));
    ASSERT_NO_FATAL_FAILURE(open_recent());
    ASSERT_TRUE(wait_text(".col-title", "app", 20000)) << text_of(".col-title");
    ASSERT_TRUE(wait_text(".col-head .btn-primary", "Commit " + std::to_string(kFiles + 1) + " files"))
        << text_of(".col-head .btn-primary");
    ASSERT_TRUE(driver->click(*driver->find(".col-head .btn-primary")));

    ASSERT_TRUE(support::wait_until(
        [&] { return text_of(".detail-title") == "Scan changes" && text_of(".detail-status") == "needs approval"; },
        60000))
        << text_of(".detail");
    ASSERT_TRUE(wait_js("document.querySelector('.approval .diff-cut') !== null")) << text_of(".approval");

    // What is shown and what is listed are every file once.
    const int shown = js("return document.querySelectorAll('.approval .diff-file').length;").get<int>();
    const int listed = js("return document.querySelectorAll('.approval .diff-cut-file').length;").get<int>();
    EXPECT_GT(shown, 10);
    EXPECT_LT(shown, kFiles / 2);
    EXPECT_EQ(shown + listed, kFiles + 1);
    const std::string full = support::sh("git diff HEAD --unified=3", repo.string()).out;
    EXPECT_EQ(text_of(".approval .diff-cut-head"),
              "Only part of this diff is shown: it was cut at 60 000 of " + grouped(full.size()) + " bytes.");
    EXPECT_EQ(text_of(".approval .diff-cut-sub"), std::to_string(listed) + " more files are not shown:");
    // The last file shown stops at the cut, and says so.
    EXPECT_EQ(js("const f = [...document.querySelectorAll('.approval .diff-file')].pop();"
                 "return f.lastElementChild.className;"),
              "diff-cut-here");
    // The first file listed follows the last one shown, with git's counts; the
    // new file comes last, its lines never counted.
    EXPECT_EQ(js("return [...document.querySelectorAll('.approval .diff-cut-file')].slice(0, 1).map(r => "
                 "r.querySelector('.diff-cut-path').textContent + ' ' + "
                 "r.querySelector('.diff-cut-lines').textContent);"),
              json({"src/" + name(shown) + " +30 -30"}));
    EXPECT_EQ(js("return [...document.querySelectorAll('.approval .diff-cut-file')].pop().textContent;"),
              "zz new b/notes.txt");

    // Pictures of the notice in both palettes, at the window's first size.
    js("document.querySelector('.approval .diff-cut-here').scrollIntoView({block: 'center'});");
    ASSERT_TRUE(wait_js("document.body.className === 'light'"));
    screenshot("capped-diff-light.png");
    click_text(".topbar-right .btn-ghost", "Dark");
    ASSERT_TRUE(wait_js("document.body.className === ''"));
    screenshot("capped-diff-dark.png");
}
