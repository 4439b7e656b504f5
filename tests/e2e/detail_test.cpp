// The detail pane, the diff view and the branches panel in the real program:
// a commit flow on a repository with changes followed and steered from the
// pane (approvals, the scan's file checklist, a declined step and its retry,
// a one-click fix), the highlighted diff in both palettes, and the clean-up
// of merged branches. Real git with a bare origin; the forge is the fake gh,
// the model the fake model server, `ollama` a script.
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

constexpr const char* kModel = "qwen2.5-coder:14b";

// What the model answers for both drafts: each takes the members it asks for.
support::FakeModel::Reply drafts() {
    json answer = {{"branch", "feat/greeting"},
                   {"subject", "feat: greet the user"},
                   {"title", "Greet the user"},
                   {"body", "Say hello on start."}};
    return support::FakeModel::Reply::ollama_answer(answer.dump());
}

class Detail : public e2e::WindowTest {
protected:
    Detail() : WindowTest(30000) {}

    void arrange() override {
        folder = env.root() / "work";
        repo = folder / "app";
        bare = env.root() / "origins" / "app.git";
        fs::create_directories(repo);
        fs::create_directories(bare);
        // The origin reads as a GitHub address for the forge; pushes go to the bare repository.
        support::sh("git init -q --bare -b main " + quote(bare.string()));
        git("init -q -b main && git config user.email t@example.test && git config user.name T && "
            "echo hello > README.md && git add README.md && git commit -qm init && git remote add origin " +
            quote(bare.string()) +
            " && git push -q -u origin main && git remote set-head origin main && "
            "git remote set-url origin https://github.com/acme/app.git && "
            "git remote set-url --push origin " +
            quote(bare.string()));

        gh = e2e::signed_in_gh(env.bin());
        gh->on_prefix("gh", {"pr", "create"}, "https://github.com/acme/app/pull/7\n");

        model = std::make_unique<support::FakeModel>();
        model->fallback("/api/tags", support::FakeModel::Reply::ollama_tags({kModel}));
        model->fallback("/api/chat", drafts());
        e2e::write_model_settings(data_file("settings.json"), model->url(), kModel);
    }

    support::Ran git(const std::string& script, bool must = true) {
        return support::sh("git " + script, repo.string(), must);
    }
    std::string git_out(const std::string& script) {
        std::string out = git(script).out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }
    std::string origin_out(const std::string& script) {
        std::string out = support::sh("git --git-dir=" + quote(bare.string()) + " " + script).out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // The working tree's changes for the commit flow: a modified file, a new
    // C++ file and a new note.
    void make_changes() {
        support::write_file(repo / "README.md", "hello\nand welcome\n");
        support::write_file(repo / "src" / "greet.cpp",
                            "#include <cstdio>\n\n/* Says hello. */\nint main() {\n    const char* who = \"world\";\n"
                            "    std::printf(\"hello %s\\n\", who);\n    return 0;\n}\n");
        support::write_file(repo / "notes.txt", "not for the commit\n");
    }

    // Starts the program, opens the folder from the recent list and waits
    // for the repository's column.
    void open_folder(bool click_row = false) {
        ASSERT_NO_FATAL_FAILURE(launch_with_recent(folder));
        ASSERT_NO_FATAL_FAILURE(open_recent());
        // A repository with changes is picked by itself; a clean one by a click.
        if (click_row) {
            auto row = driver->wait_for(".sidebar-list .sidebar-row", 30000);
            ASSERT_TRUE(row) << driver->last_error();
            ASSERT_TRUE(driver->click(*row));
        }
        ASSERT_TRUE(wait_text(".col-title", "app", 20000)) << text_of(".col-title");
    }

    // Opens the folder and starts the commit flow from the run button.
    void run_commit_flow() {
        ASSERT_NO_FATAL_FAILURE(open_folder());
        ASSERT_TRUE(wait_text(".flow-tab-on .flow-tab-main", "Commit → PR"));
        ASSERT_TRUE(wait_text(".col-head .btn-primary", "Commit 3 files")) << text_of(".col-head .btn-primary");
        ASSERT_TRUE(driver->click(*driver->find(".col-head .btn-primary")));
    }

    void show_step(const std::string& title) {
        click_text(".node-card .node-title", title);
        ASSERT_TRUE(wait_text(".detail-title", title));
    }
    // Every card's status, for a failure message.
    std::string cards() {
        auto v =
            js("return [...document.querySelectorAll('.node-card')].map(c => "
               "c.querySelector('.node-title').textContent + ': ' + "
               "c.querySelector('.node-status').textContent).join(', ');");
        return v.is_string() ? v.get<std::string>() : "<no cards>";
    }
    // Waits until the pane shows the step with that status label. Steps run
    // git and the fakes: on a loaded machine that can take a while.
    void wait_pane(const std::string& title, const std::string& status, unsigned ms = 60000) {
        ASSERT_TRUE(support::wait_until(
            [&] { return text_of(".detail-title") == title && text_of(".detail-status") == status; }, ms))
            << "pane: " << text_of(".detail-title") << " / " << text_of(".detail-status") << "\n"
            << text_of(".detail") << "\ncards: " << cards();
    }
    // Approves the step the pane shows once it asks, and waits until it has moved on.
    void approve(const std::string& title) {
        ASSERT_NO_FATAL_FAILURE(wait_pane(title, "needs approval"));
        click_text(".approval-actions .btn-primary", "Approve");
        ASSERT_TRUE(support::wait_until([&] { return card_status(title) != "awaiting"; }, 10000)) << cards();
    }

    // A fake `ollama`: records its arguments, waits for the test to release
    // the n-th call (a file "release-{n}"), then fails the first `failing`
    // calls and succeeds afterwards.
    fs::path fake_ollama(int failing = 1) {
        const fs::path dir = env.root() / "ollama";
        fs::create_directories(dir);
        const std::string d = quote(dir.string());
        fs::path script = env.bin() / "ollama";
        support::write_file(script, "#!/bin/sh\necho \"$*\" >> " + d + "/calls\nn=$(wc -l < " + d +
                                        "/calls | tr -d ' ')\n"
                                        "while [ ! -e " +
                                        d +
                                        "/release-$n ]; do sleep 0.02; done\n"
                                        "if [ \"$n\" -le " +
                                        std::to_string(failing) +
                                        " ]; then echo 'Error: pull model manifest: connection reset' >&2; exit 1; fi\n"
                                        "echo 'pulling manifest'; echo success\n");
        fs::permissions(script, fs::perms::owner_all);
        return dir;
    }

    fs::path folder, repo, bare;
    std::unique_ptr<support::FakeCli> gh;
    std::unique_ptr<support::FakeModel> model;
};

}  // namespace

TEST_F(Detail, CommitFlowTakesOnlyTheTickedFilesAndShowsTheDiffInBothPalettes) {
    make_changes();
    const std::string initial = git_out("rev-parse HEAD");
    // The commit draft waits until the scan's checklist has been changed.
    model->hold("/api/chat");
    ASSERT_NO_FATAL_FAILURE(run_commit_flow());

    // The scan asks first, showing the highlighted working-tree diff.
    ASSERT_NO_FATAL_FAILURE(wait_pane("Scan changes", "needs approval"));
    EXPECT_EQ(card_status("Preflight"), "done");
    EXPECT_EQ(text_of(".approval-head"), "Diff to review:");
    ASSERT_TRUE(wait_js("document.querySelectorAll('.approval .diff-view .diff-file').length === 3"));
    EXPECT_EQ(js("return [...document.querySelectorAll('.approval .diff-file-path')].map(e => e.textContent);"),
              json({"README.md", "notes.txt", "src/greet.cpp"}));
    EXPECT_EQ(js("return document.querySelectorAll('.approval .diff-file-check').length;"), 0);
    EXPECT_EQ(js("return document.querySelectorAll('.approval .diff-line.diff-add').length;"), 10);
    EXPECT_EQ(js("return document.querySelectorAll('.approval .diff-line.diff-remove').length;"), 0);

    // The C++ file's lines are styled runs; a string literal's text stays text.
    const std::string runs =
        "[...[...document.querySelectorAll('.approval .diff-file')].find(f => "
        "f.querySelector('.diff-file-path').textContent === 'src/greet.cpp')"
        ".querySelectorAll('.diff-code span[style*=\"color\"]')]";
    auto colours = [&] { return js("return " + runs + ".map(s => s.getAttribute('style')).join('|');"); };
    ASSERT_TRUE(wait_js(runs + ".length > 3")) << text_of(".approval");
    EXPECT_TRUE(js("return [...document.querySelectorAll('.approval .diff-code')].some(c => "
                   "c.textContent === '    std::printf(\"hello %s\\\\n\", who);');")
                    .get<bool>());
    EXPECT_EQ(js("return document.querySelectorAll('.diff-code script, .diff-code img').length;"), 0);

    // Both palettes: the body class, the theme of the runs, a picture of each.
    ASSERT_TRUE(wait_js("document.body.className === 'light'"));
    const json light = colours();
    screenshot("diff-light.png");
    click_text(".topbar-right .btn-ghost", "Dark");
    ASSERT_TRUE(wait_js("document.body.className === ''"));
    ASSERT_TRUE(support::wait_until([&] { return colours() != light; }, 5000)) << light.dump();
    const json dark = colours();
    EXPECT_TRUE(dark.is_string()) << dark.dump();
    screenshot("diff-dark.png");
    click_text(".topbar-right .btn-ghost", "Light");
    ASSERT_TRUE(wait_js("document.body.className === 'light'"));
    EXPECT_TRUE(support::wait_until([&] { return colours() == light; }, 5000));

    // Approved, the scan lists its files with a checkbox each; one is unticked there.
    ASSERT_NO_FATAL_FAILURE(approve("Scan changes"));
    ASSERT_TRUE(support::wait_until([&] { return model->requests_to("/api/chat").size() == 1; }, 60000)) << cards();
    ASSERT_NO_FATAL_FAILURE(show_step("Scan changes"));
    EXPECT_EQ(text_of(".detail-status"), "done");
    ASSERT_TRUE(wait_text(".log-head .items-count", "3 of 3 files selected"));
    ASSERT_EQ(js("return [...document.querySelectorAll('.diff-file-path')].map(e => e.textContent);"),
              json({"README.md", "notes.txt", "src/greet.cpp"}));
    ASSERT_TRUE(driver->click(driver->find_all(".diff-file .diff-file-check").at(1)));
    ASSERT_TRUE(wait_text(".log-head .items-count", "2 of 3 files selected"));
    EXPECT_EQ(js("return [...document.querySelectorAll('.diff-file-off .diff-file-path')].map(e => e.textContent);"),
              json({"notes.txt"}));
    EXPECT_EQ(js("return [...document.querySelectorAll('.diff-file-check')].map(e => e.checked);"),
              json({true, false, true}));
    model->release("/api/chat");

    // The commit's own checklist carries the untick.
    ASSERT_NO_FATAL_FAILURE(wait_pane("Commit", "needs approval"));
    EXPECT_EQ(card_status("Draft commit message"), "done");
    EXPECT_EQ(text_of(".approval .items-count"), "2 of 3 selected");
    EXPECT_FALSE(driver->find(".approval .items"));
    click_text(".approval .items-toggle", "…");
    ASSERT_TRUE(driver->wait_for(".approval .items .item"));
    EXPECT_EQ(js("return [...document.querySelectorAll('.approval .items .item')].map(e => "
                 "[e.querySelector('.item-label').textContent, e.querySelector('.item-note').textContent, "
                 "e.querySelector('input').checked]);"),
              json({{"README.md", "modified", true}, {"notes.txt", "new", false}, {"src/greet.cpp", "new", true}}));
    EXPECT_EQ(git_out("rev-parse HEAD"), initial) << "nothing is committed before the approval";
    ASSERT_NO_FATAL_FAILURE(approve("Commit"));

    // Push and pull request, each approved in turn.
    ASSERT_NO_FATAL_FAILURE(approve("Push branch"));
    ASSERT_NO_FATAL_FAILURE(approve("Open pull request"));
    ASSERT_NO_FATAL_FAILURE(wait_pane("Open pull request", "done"));
    EXPECT_EQ(text_of(".log"), "https://github.com/acme/app/pull/7");
    for (const char* step : {"Preflight", "Scan changes", "Draft commit message", "Commit", "Draft PR description",
                             "Push branch", "Open pull request"})
        EXPECT_EQ(card_status(step), "done") << step;
    EXPECT_TRUE(wait_js("!document.querySelector('.flow-tab-on .flow-tab-dot')"));

    // On disk: the ticked files are committed on the new branch and pushed; the unticked one is still a change.
    EXPECT_EQ(git_out("rev-parse --abbrev-ref HEAD"), "feat/greeting");
    EXPECT_EQ(git_out("show --name-only --format= HEAD"), "README.md\nsrc/greet.cpp");
    EXPECT_EQ(git_out("log -1 --format=%s%n%b"), "feat: greet the user\nSay hello on start.");
    EXPECT_EQ(origin_out("show --name-only --format= feat/greeting"), "README.md\nsrc/greet.cpp");
    EXPECT_EQ(origin_out("rev-parse feat/greeting"), git_out("rev-parse HEAD"));
    EXPECT_EQ(origin_out("rev-parse main"), initial);
    EXPECT_EQ(git_out("status --porcelain"), "?? notes.txt");
    EXPECT_EQ(support::read_file(repo / "notes.txt"), "not for the commit\n");

    std::vector<support::FakeCli::Call> created;
    for (auto& c : gh->calls_of("gh"))
        if (c.args.size() > 1 && c.args[0] == "pr" && c.args[1] == "create") created.push_back(c);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].args, (std::vector<std::string>{"pr", "create", "--base", "main", "--head", "feat/greeting",
                                                         "--title", "Greet the user", "--body-file", "-"}));
    EXPECT_EQ(created[0].body, "Say hello on start.\n");
}

TEST_F(Detail, DeclinedStepRunsNothingUntilRetriedAndApproved) {
    make_changes();
    const std::string initial = git_out("rev-parse HEAD");
    ASSERT_NO_FATAL_FAILURE(run_commit_flow());
    ASSERT_NO_FATAL_FAILURE(approve("Scan changes"));

    // Declined: the commit and what depends on it go no further.
    ASSERT_NO_FATAL_FAILURE(wait_pane("Commit", "needs approval"));
    click_text(".approval-actions .btn-danger", "Reject");
    // The draft of the description does not depend on the commit: it still runs, and then the run ends.
    ASSERT_TRUE(support::wait_until([&] { return card_status("Draft PR description") == "done"; }, 60000)) << cards();
    EXPECT_TRUE(wait_js("!document.querySelector('.flow-tab-on .flow-tab-dot')")) << "the run has ended";
    EXPECT_EQ(card_status("Commit"), "rejected");
    EXPECT_EQ(card_status("Push branch"), "blocked");
    EXPECT_EQ(card_status("Open pull request"), "blocked");
    ASSERT_NO_FATAL_FAILURE(show_step("Commit"));
    EXPECT_EQ(text_of(".detail-status"), "rejected");
    EXPECT_EQ(text_of(".remedies-none"), "No automatic fix for this. Resolve it, then retry.");
    EXPECT_FALSE(driver->find(".approval"));

    EXPECT_EQ(git_out("rev-parse HEAD"), initial);
    EXPECT_EQ(git_out("branch --list --format='%(refname:short)'"), "main");
    EXPECT_EQ(git_out("status --porcelain -uall"), " M README.md\n?? notes.txt\n?? src/greet.cpp");
    EXPECT_EQ(git_out("diff --cached --name-only"), "");
    EXPECT_EQ(origin_out("for-each-ref --format='%(refname)'"), "refs/heads/main");

    // Retried: it asks again, and approved it runs.
    click_text(".remedy-actions .btn", "Retry this step");
    ASSERT_NO_FATAL_FAILURE(wait_pane("Commit", "needs approval"));
    EXPECT_EQ(text_of(".approval .items-count"), "3 of 3 selected");
    EXPECT_EQ(card_status("Push branch"), "pending");
    EXPECT_EQ(git_out("rev-parse HEAD"), initial);
    ASSERT_NO_FATAL_FAILURE(approve("Commit"));
    ASSERT_NO_FATAL_FAILURE(wait_pane("Push branch", "needs approval"));
    EXPECT_EQ(card_status("Commit"), "done");
    EXPECT_EQ(git_out("rev-parse --abbrev-ref HEAD"), "feat/greeting");
    EXPECT_EQ(git_out("show --name-only --format= HEAD"), "README.md\nnotes.txt\nsrc/greet.cpp");
    EXPECT_EQ(git_out("status --porcelain"), "");
    EXPECT_EQ(origin_out("for-each-ref --format='%(refname)'"), "refs/heads/main") << "the push still waits";
}

TEST_F(Detail, RemedyRunsFromThePaneAndTheStepPassesAfterIt) {
    make_changes();
    const fs::path ollama = fake_ollama();
    model->fallback("/api/tags", support::FakeModel::Reply::ollama_tags({"llama3"}));
    ASSERT_NO_FATAL_FAILURE(run_commit_flow());

    ASSERT_NO_FATAL_FAILURE(wait_pane("Preflight", "failed"));
    EXPECT_EQ(card_status("Scan changes"), "blocked");
    EXPECT_EQ(text_of(".log-head"), "Error");
    EXPECT_NE(text_of(".log.log-error").find("not pulled"), std::string::npos) << text_of(".log");
    EXPECT_EQ(text_of(".remedies-head"), "Fix it from here");
    EXPECT_EQ(text_of(".remedy-label"), std::string("Pull ") + kModel);
    EXPECT_EQ(text_of(".remedy-cmd"), std::string("ollama pull ") + kModel);
    ASSERT_EQ(text_of(".remedy .btn"), "Run");
    EXPECT_EQ(js("return document.querySelector('.remedy .btn').className;"), "btn btn-primary");

    // A fix that fails: running, then its output, and the button offered again.
    ASSERT_TRUE(driver->click(*driver->find(".remedy .btn")));
    ASSERT_TRUE(wait_text(".remedy .btn", "Running…"));
    EXPECT_TRUE(js("return document.querySelector('.remedy .btn').disabled;").get<bool>());
    driver->click(*driver->find(".remedy .btn"));  // disabled: starts nothing
    support::write_file(ollama / "release-1", "");
    ASSERT_TRUE(wait_text(".remedy .btn", "Run"));
    EXPECT_NE(text_of(".remedy-out").find("connection reset"), std::string::npos) << text_of(".remedy-out");
    EXPECT_EQ(text_of(".detail-status"), "failed");
    EXPECT_EQ(card_status("Scan changes"), "blocked");

    // It works the second time: the step is retried and passes; the run goes on.
    model->fallback("/api/tags", support::FakeModel::Reply::ollama_tags({"llama3", kModel}));
    support::write_file(ollama / "release-2", "");
    ASSERT_TRUE(driver->click(*driver->find(".remedy .btn")));
    ASSERT_NO_FATAL_FAILURE(wait_pane("Scan changes", "needs approval"));
    EXPECT_EQ(card_status("Preflight"), "done");
    EXPECT_EQ(support::read_file(ollama / "calls"), std::string("pull ") + kModel + "\npull " + kModel + "\n");
    ASSERT_NO_FATAL_FAILURE(show_step("Preflight"));
    EXPECT_EQ(text_of(".detail-status"), "done");
    EXPECT_FALSE(driver->find(".remedies"));
    EXPECT_NE(text_of(".log").find(std::string(kModel) + " is loaded and ready"), std::string::npos) << text_of(".log");
}

TEST_F(Detail, AFixStillRunningWhenTheRunStartsAgainLandsInTheNewRun) {
    make_changes();
    const fs::path ollama = fake_ollama(0);
    model->fallback("/api/tags", support::FakeModel::Reply::ollama_tags({"llama3"}));
    ASSERT_NO_FATAL_FAILURE(run_commit_flow());
    ASSERT_NO_FATAL_FAILURE(wait_pane("Preflight", "failed"));
    ASSERT_TRUE(driver->click(*driver->find(".remedy .btn")));
    ASSERT_TRUE(wait_text(".remedy .btn", "Running…"));

    // Run again while the pull goes on: the new run fails the same way and offers the fix afresh.
    // (The button's longer label reaches under the detail pane, so a pointer click there would
    // land on the pane: the click goes to the button itself.)
    ASSERT_TRUE(wait_js("!document.querySelector('.col-head .btn-primary').disabled"))
        << text_of(".col-head .btn-primary");
    js("document.querySelector('.col-head .btn-primary').click();");
    ASSERT_TRUE(wait_text(".remedy .btn", "Run", 60000)) << text_of(".detail");
    ASSERT_NO_FATAL_FAILURE(wait_pane("Preflight", "failed"));

    // The pull ends well: the step of the run there now is retried and passes.
    model->fallback("/api/tags", support::FakeModel::Reply::ollama_tags({"llama3", kModel}));
    support::write_file(ollama / "release-1", "");
    ASSERT_NO_FATAL_FAILURE(wait_pane("Scan changes", "needs approval"));
    EXPECT_EQ(card_status("Preflight"), "done");
    EXPECT_EQ(support::read_file(ollama / "calls"), std::string("pull ") + kModel + "\n");
}

TEST_F(Detail, DeleteAllMergedKeepsABranchWithLaterCommits) {
    // Three branches whose pull requests were merged: one merged as it is,
    // one squashed (its tip is the pull request's head), one that gained a
    // commit after its merge. A fourth is merged in git but has no pull request.
    auto branch_off = [&](const std::string& name, const std::string& file) {
        git("checkout -q -b " + name + " main && echo " + name + " > " + file + " && git add " + file +
            " && git commit -qm " + quote("work on " + name));
        return git_out("rev-parse HEAD");
    };
    const std::string merged = branch_off("feature-merged", "a.txt");
    git("checkout -q main && git merge -q --no-ff -m 'Merge feature-merged' feature-merged");
    const std::string squashed = branch_off("feature-squashed", "b.txt");
    git("checkout -q main && git merge -q --squash feature-squashed && git commit -qm 'Squashed work'");
    const std::string extra_head = branch_off("feature-extra", "c.txt");
    git("checkout -q main && git merge -q --no-ff -m 'Merge feature-extra' feature-extra");
    git("checkout -q feature-extra && echo later >> c.txt && git commit -qam 'after the merge'");
    const std::string extra_tip = git_out("rev-parse HEAD");
    branch_off("feature-local", "d.txt");
    git("checkout -q main && git merge -q --no-ff -m 'Merge feature-local' feature-local && git push -q");

    auto pr = [](int n, const std::string& head, const std::string& oid) {
        return json{{"number", n},
                    {"title", "Work on " + head},
                    {"state", "MERGED"},
                    {"headRefName", head},
                    {"headRefOid", oid}};
    };
    gh->on_prefix("gh", {"pr", "list", "--state", "all"},
                  json::array({pr(3, "feature-merged", merged), pr(4, "feature-squashed", squashed),
                               pr(5, "feature-extra", extra_head)})
                      .dump());

    ASSERT_NO_FATAL_FAILURE(open_folder(true));
    // The panel asks GitHub for pull requests once the probe has named the forge.
    ASSERT_TRUE(wait_js("!!document.querySelector('.sidebar-row .forge-icon') && "
                        "!document.querySelector('.sidebar-actions .spinning')"))
        << text_of(".sidebar");
    click_text(".col-head .btn-ghost", "Branches");
    ASSERT_TRUE(wait_text(".modal-head span", "Branches — app"));
    ASSERT_TRUE(wait_js("document.querySelectorAll('.branches-list .branch-row').length === 5"))
        << text_of(".modal-body");
    auto rows = [&] {
        return js(
            "return [...document.querySelectorAll('.branches-list .branch-row')].map(r => "
            "r.querySelector('.branch-name').textContent + ': ' + r.querySelector('.branch-pr').textContent);");
    };
    EXPECT_EQ(rows(), json({"feature-extra: #5 merged", "feature-local: no PR", "feature-merged: #3 merged",
                            "feature-squashed: #4 merged", "▸ main: no PR"}));
    EXPECT_EQ(text_of(".branches-cleanup span"), "3 branches already merged — nothing here is only on these branches.");
    screenshot("branches-panel.png");

    click_text(".branches-cleanup .btn-danger", "Delete all merged");
    ASSERT_TRUE(
        wait_js("document.querySelectorAll('.branches-list .branch-row').length === 3 && "
                "!!document.querySelector('.modal-body > .pr-list-error')"))
        << text_of(".modal-body");
    EXPECT_EQ(rows(), json({"feature-extra: #5 merged", "feature-local: no PR", "▸ main: no PR"}));
    EXPECT_EQ(text_of(".modal-body > .pr-list-error"),
              "Couldn't delete feature-extra: it has commits that the merged pull request does not hold — look at "
              "them with `git log origin/main..feature-extra`, then delete it with `git branch -D feature-extra` if "
              "they are not needed");
    EXPECT_EQ(text_of(".branches-cleanup span"), "1 branch already merged — nothing here is only on these branches.");

    EXPECT_EQ(git_out("branch --list --format='%(refname:short)'"), "feature-extra\nfeature-local\nmain");
    EXPECT_EQ(git_out("rev-parse feature-extra"), extra_tip);
    EXPECT_EQ(git_out("rev-parse --abbrev-ref HEAD"), "main");
}
