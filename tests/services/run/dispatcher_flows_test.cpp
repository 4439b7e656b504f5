// The built-in review flow run to its end by the run driver: a real
// repository with a bare origin, a second clone that lands the merge on
// origin, the fake gh and the fake model server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/model/flowdef.hpp"
#include "services/run/driver.hpp"
#include "services/run/flow.hpp"
#include "support/board.hpp"
#include "support/fake_model.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using services::graph::NodeStatus;
using services::graph::RunState;
using support::FakeModel;

namespace {

void git_in(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = support::run_sync(argv, dir.string());
    ASSERT_EQ(r.exit, 0) << r.err;
}

TEST(ReviewFlow, FindToSyncLeavesTheCloneOnTheMergedBase) {
    support::IsolatedEnv env;
    support::TempRepo repo;
    fs::path other = repo.clone("other");
    support::FakeCli cli{env.bin()};
    FakeModel model;

    // The pull request's branch, made and pushed from the working clone.
    repo.git({"checkout", "-q", "-b", "feature"});
    repo.write("greeting.txt", "Hello, reviewer\n");
    repo.commit_all("Add greeting");
    repo.git({"push", "-q", "-u", "origin", "feature"});

    cli.on("gh", {"pr", "view", "--json", "number,title,url,state,baseRefName,headRefName,isDraft"},
           R"({"number":7,"title":"Add greeting","url":"https://github.com/o/r/pull/7","state":"OPEN",)"
           R"("baseRefName":"main","headRefName":"feature","isDraft":false})");
    cli.on("gh", {"pr", "view", "7", "--json", "statusCheckRollup,mergeable,mergeStateStatus"},
           R"({"mergeable":"MERGEABLE","mergeStateStatus":"CLEAN","statusCheckRollup":[)"
           R"({"__typename":"CheckRun","name":"build","status":"COMPLETED","conclusion":"SUCCESS"}]})");
    cli.on("gh", {"pr", "merge", "7", "--squash", "--delete-branch"}, "✓ Squashed and merged pull request #7\n");
    json answer = {{"verdict", "worth_a_look"},
                   {"summary", "A new file."},
                   {"findings", json::array({json{{"severity", "low"},
                                                  {"file", "greeting.txt"},
                                                  {"claim", "The greeting has no trailing punctuation."},
                                                  {"trigger", "reading the file"},
                                                  {"evidence", "+Hello, reviewer"}}})}};
    model.queue("/api/chat", FakeModel::Reply::ollama_answer(answer.dump()));
    services::store::LlmConfig config;
    config.ollama_url = model.url();

    auto book = services::flowdef::FlowBook::defaults();
    const auto* def = book.get("review_and_merge");
    ASSERT_NE(def, nullptr);
    auto graph = def->to_graph();
    RunState state = RunState::fresh(graph);
    state.started = true;
    // What preflight would have left behind.
    state.artifacts = {{"forge", "github"}, {"base", "main"}, {"remote_url", repo.origin().string()}};
    state.set_status("preflight", NodeStatus::Done);

    // Through the run driver, resumed after the preflight with the model settings of the window.
    support::Board board;
    board.cells.settings.set(config);
    services::driver::RunKey key{repo.dir(), "review_and_merge", ""};
    board.launch(graph, key, state);
    std::vector<std::string> approved;
    ASSERT_TRUE(board.approve_all(key, [&](const std::string& id) {
        approved.push_back(id);
        if (id != "merge") return;
        const std::string text = board.run(key).runs["merge"].proposal;
        EXPECT_EQ(text.rfind("gh pr merge 7 --squash --delete-branch\n\n── CI ", 0), 0u) << text;
        EXPECT_NE(text.find("1 passing, 0 failing, 0 pending\n  pass     build\nmerge state: CLEAN\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("verdict: worth_a_look\n\nA new file.\n\n[low] The greeting"), std::string::npos) << text;
        // The forge merges: the squashed commit lands on origin's main and the branch goes.
        git_in(other, {"fetch", "-q", "origin"});
        git_in(other, {"merge", "-q", "--squash", "origin/feature"});
        git_in(other, {"commit", "-q", "-m", "Add greeting (#7)"});
        git_in(other, {"push", "-q", "origin", "main"});
        git_in(other, {"push", "-q", "origin", "--delete", "feature"});
    }));
    state = board.run(key);

    EXPECT_EQ(approved, (std::vector<std::string>{"pr_diff", "merge"}));
    for (const auto& id : {"find_pr", "pr_status", "pr_diff", "analyse", "merge", "sync"})
        EXPECT_EQ(state.runs[id].status, NodeStatus::Done) << id << ": " << state.runs[id].output;
    EXPECT_EQ(state.runs["find_pr"].summary, "#7 Add greeting");
    EXPECT_EQ(state.runs["pr_status"].summary, "passing · CLEAN");
    EXPECT_EQ(state.runs["pr_diff"].summary, "1 file(s)");
    EXPECT_EQ(state.runs["analyse"].summary, "worth_a_look · 1 finding(s)");
    EXPECT_EQ(state.runs["merge"].summary, "merged #7");
    EXPECT_EQ(state.runs["sync"].summary, "on main, up to date");
    EXPECT_NE(state.artifact("pr_diff").find("+Hello, reviewer"), std::string::npos);
    EXPECT_EQ(state.artifact("finding_count"), "1");

    // The model saw the pull request's own diff.
    auto asked = model.requests_to("/api/chat");
    ASSERT_EQ(asked.size(), 1u);
    std::string user = asked[0].json()["messages"][1]["content"];
    EXPECT_EQ(user.rfind("Title: Add greeting\n\nDiffstat:\ngreeting.txt | 1 +\n", 0), 0u) << user;

    // Back on the base branch, at the merged commit, with nothing left over.
    EXPECT_EQ(repo.git_out({"branch", "--show-current"}), "main");
    std::string origin_main = support::run_sync({"git", "--git-dir", repo.origin().string(), "rev-parse", "main"}).out;
    EXPECT_EQ(repo.git_out({"rev-parse", "HEAD"}) + "\n", origin_main);
    EXPECT_EQ(support::read_file(repo.path() / "greeting.txt"), "Hello, reviewer\n");
    EXPECT_EQ(repo.git_out({"status", "--porcelain"}), "");

    // Every forge call ran in the repository.
    auto calls = cli.calls_of("gh");
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& c : calls) EXPECT_EQ(c.cwd, fs::canonical(repo.path()).string());
}

}  // namespace
