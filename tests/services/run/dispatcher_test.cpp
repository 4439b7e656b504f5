/*
 * Runs single steps through flow::execute without the run driver, apart from the last test, which
 * goes through the driver. A test builds a RunState by hand with the artifacts earlier steps would
 * have left, runs a support::node of one StepKind in the test repository and checks the summary,
 * artifacts or error text it returns. The Execute fixture points every test's LlmConfig at
 * FakeModel::closed_url(), so a step that reaches the model fails unless the test swaps in a live
 * FakeModel. The commit test saves its configuration to the store before starting, and fake gh
 * commands answer every forge call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "services/model/flowdef.hpp"
#include "services/run/driver.hpp"
#include "services/run/flow.hpp"
#include "services/run/review.hpp"
#include "support/board.hpp"
#include "support/fake_model.hpp"
#include "support/nodes.hpp"
#include "support/support.hpp"

namespace flow = services::flow;
using nlohmann::json;
using services::catalogue::StepKind;
using services::graph::NodeSpec;
using services::graph::NodeStatus;
using services::graph::RunState;
using services::store::LlmConfig;
using services::store::ProviderKind;
using support::FakeCli;
using support::FakeModel;
using support::run_task;
using Reply = support::FakeModel::Reply;

namespace {

class Execute : public ::testing::Test {
protected:
    // The provider and the unreachable URL are the defaults for every test;
    // CommitFlowFromWorkingTreeToPullRequest replaces ollama_url with a live fake server before
    // saving the settings.
    Execute() {
        config.kind = ProviderKind::Ollama;
        config.ollama_url = FakeModel::closed_url();
    }
    // Its bin() is the directory FakeCli writes its fake commands into, which is how the gh calls
    // below reach the canned answers.
    support::ModelEnv env;
    support::TempRepo repo;
    LlmConfig config;
};

TEST_F(Execute, EachReviewKindRunsItsOwnStep) {
    // A pull request from `feat` into main that exists on origin, and a gh
    // that answers for it: each kind must come back with its own step's result.
    repo.git({"checkout", "-q", "-b", "feat"});
    repo.write("feature.txt", "f\n");
    repo.commit_all("feature");
    repo.git({"push", "-q", "origin", "feat"});
    repo.git({"checkout", "-q", "main"});
    FakeCli cli(env.bin());
    cli.on("gh", {"pr", "view", "--json", "number,title,url,state,baseRefName,headRefName,isDraft"},
           R"({"number":3,"title":"Add feature","url":"https://github.com/o/r/pull/3","state":"OPEN",)"
           R"("baseRefName":"main","headRefName":"feat"})");
    cli.on("gh", {"pr", "view", "3", "--json", "statusCheckRollup,mergeable,mergeStateStatus"},
           R"({"statusCheckRollup":[],"mergeable":"MERGEABLE","mergeStateStatus":"CLEAN"})");
    cli.on("gh", {"pr", "merge", "3", "--squash", "--delete-branch"}, "");
    // Results are never merged back into st, so every step sees only these hand-set artifacts:
    // PrStatus and Merge take pr_number 3 from here, not from FindPr's result.
    RunState st;
    st.artifacts = {{"forge", "github"}, {"pr_base", "main"}, {"pr_head", "feat"}, {"pr_number", "3"}};
    // Counts lines sent to the sink; the test ends expecting zero, because none of these review
    // steps stream, unlike RunScript in the next test.
    int lines = 0;
    auto run = [&](StepKind k) {
        return run_task(flow::execute(support::node(k), repo.dir(), config, st, [&](std::string_view) { ++lines; }));
    };

    auto find = run(StepKind::FindPr);
    ASSERT_TRUE(find.ok()) << find.error().message;
    EXPECT_EQ(find.value().summary, "#3 Add feature");
    // The PR number must come first among FindPr's artifacts.
    EXPECT_EQ(find.value().artifacts[0], (std::pair<std::string, std::string>{"pr_number", "3"}));

    auto status = run(StepKind::PrStatus);
    ASSERT_TRUE(status.ok()) << status.error().message;
    // An empty statusCheckRollup still reads as passing, joined to the merge state.
    EXPECT_EQ(status.value().summary, "passing \xC2\xB7 CLEAN");

    auto diff = run(StepKind::PrDiff);
    ASSERT_TRUE(diff.ok()) << diff.error().message;
    EXPECT_EQ(diff.value().summary, "1 file(s)");
    // No gh answer is set for a diff, so the hunk checked here comes from the branches in the
    // repository.
    EXPECT_NE(diff.value().artifacts.at(0).second.find("+++ b/feature.txt"), std::string::npos);

    // The model is unreachable: the analysis fails with the model client's text.
    auto analyse = run(StepKind::Analyse);
    ASSERT_FALSE(analyse.ok());
    // The error has to begin with the client's own text, naming the URL and the endpoint it tried.
    EXPECT_EQ(analyse.error().message.rfind("ollama unreachable at " + config.ollama_url + "/api/chat", 0), 0u)
        << analyse.error().message;

    auto merge = run(StepKind::Merge);
    ASSERT_TRUE(merge.ok()) << merge.error().message;
    EXPECT_EQ(merge.value().summary, "merged #3");

    // Sync starts from the feature branch so the test shows it moves back to main; main is up to
    // date because the fake merge never touched origin.
    repo.git({"checkout", "-q", "feat"});
    auto sync = run(StepKind::Sync);
    ASSERT_TRUE(sync.ok()) << sync.error().message;
    EXPECT_EQ(sync.value().summary, "on main, up to date");
    EXPECT_EQ(repo.git_out({"branch", "--show-current"}), "main");

    EXPECT_EQ(lines, 0);
}

TEST_F(Execute, OnlyCommandStepsStreamAndTheCommitUsesItsOwnRecord) {
    std::vector<std::string> seen;
    auto sink = [&](std::string_view l) { seen.emplace_back(l); };
    auto script = run_task(flow::execute(support::node(StepKind::RunScript, "say", {{"command", "echo hi"}}),
                                         repo.dir(), config, RunState{}, sink));
    ASSERT_TRUE(script.ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"hi"}));
    // A script's output is also recorded as an artifact named after the step id with an _output
    // suffix.
    EXPECT_EQ(script.value().artifacts[0], (std::pair<std::string, std::string>{"say_output", "hi"}));

    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
    RunState st;
    st.artifacts = {{"branch", "topic"}, {"base", "main"}, {"commit_paths", "a.txt\nb.txt"}, {"commit_subject", "s"}};
    // The last field of each item is its included flag; only b.txt is ticked, so the step's own
    // items decide what is committed even though commit_paths lists both files.
    st.runs["second_commit"].items = {{"a.txt", "a.txt", "new", false}, {"b.txt", "b.txt", "new", true}};
    auto r = run_task(flow::execute(support::node(StepKind::Commit, "second_commit"), repo.dir(), config, st, sink));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(repo.git_out({"show", "--name-only", "--format=", "HEAD"}), "b.txt");
    // The commit streamed nothing: the only line is still the script's "hi".
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(Execute, AFailureInARemovedFolderSaysTheFolderIsGone) {
    // Cloning and then deleting gives a path that is absent on disk, for every step kind in the
    // list to run in.
    const std::string gone = repo.clone("gone").string();
    std::filesystem::remove_all(gone);
    RunState st;
    st.artifacts = {{"branch", "topic"}, {"base", "main"}, {"commit_paths", "a.txt"}, {"commit_subject", "s"}};
    st.runs["commit"].items = {{"a.txt", "a.txt", "new", true}};
    const std::vector<NodeSpec> steps = {
        support::node(StepKind::RunScript, "say", {{"command", "echo hi"}}),
        support::node(StepKind::Preflight, "preflight"),
        support::node(StepKind::Scan, "scan"),
        support::node(StepKind::Commit, "commit"),
        support::node(StepKind::Push, "push"),
        support::node(StepKind::FindPr, "find_pr"),
    };
    for (const NodeSpec& step : steps) {
        SCOPED_TRACE(step.id);
        auto r = run_task(flow::execute(step, gone, config, st, [](std::string_view) {}));
        ASSERT_FALSE(r.ok());
        // Each message must begin with the folder-gone sentence and the path, followed by a blank
        // line before the step's own error.
        EXPECT_EQ(r.error().message.rfind("The repository's folder is gone: " + gone + "\n\n", 0), 0u)
            << r.error().message;
    }
    // A failure where the folder is still there says nothing of the kind.
    auto failed = run_task(flow::execute(support::node(StepKind::RunScript, "say", {{"command", "exit 3"}}), repo.dir(),
                                         config, st, [](std::string_view) {}));
    ASSERT_FALSE(failed.ok());
    // Without the missing-folder sentence, the message opens with the command in backticks.
    EXPECT_EQ(failed.error().message.rfind("`exit 3` failed.", 0), 0u) << failed.error().message;
}

TEST_F(Execute, CommitFlowFromWorkingTreeToPullRequest) {
    // The origin looks like GitHub; pushes go to the bare repository.
    const std::string url = "https://github.com/acme/widget.git";
    // The fetch URL looks like a GitHub remote while pushes go to the local bare repository, so
    // push really succeeds and no network is needed.
    repo.git({"remote", "set-url", "origin", url});
    repo.git({"remote", "set-url", "--push", "origin", repo.origin().string()});
    repo.write("README.md", "hello\ngreetings\n");
    repo.write("greet.txt", "fresh\n");
    repo.write("scratch.txt", "not for the commit\n");

    FakeCli cli(env.bin());
    // The fake gh answers the version and auth checks and any pr create, whatever its remaining
    // arguments, with the new pull request's URL.
    cli.on("gh", {"--version"}, "gh version 2.40.0\n")
        .on("gh", {"auth", "status"}, "  ✓ Logged in to github.com account octo\n")
        .on_prefix("gh", {"pr", "create"}, "https://github.com/acme/widget/pull/9\n");
    FakeModel model;
    config.ollama_url = model.url();
    model.fallback("/api/tags", Reply::ollama_tags({config.ollama_model}));
    // The two chat replies are served in order: the commit message and branch name first, then the
    // pull request's title and body.
    model.queue("/api/chat",
                Reply::ollama_answer(
                    json{{"subject", "feat: greet"}, {"body", "Say hello."}, {"branch", "feat/greet"}}.dump()));
    model.queue("/api/chat",
                Reply::ollama_answer(json{{"title", "Greet people"}, {"body", "## What changed\n- greet"}}.dump()));

    // Through the run driver, as the run button starts it (the settings come from the store).
    services::store::save_settings(config);
    auto book = services::flowdef::FlowBook::defaults();
    auto graph = book.get("commit_and_pr")->to_graph();
    support::Board board;
    auto key = board.start(book, repo.dir(), "commit_and_pr");
    std::vector<std::string> order;
    ASSERT_TRUE(board.approve_all(key, [&](const std::string& id) {
        order.push_back(id);
        // scratch.txt unticked at the commit.
        if (id == "commit") services::driver::toggle(board.cells, key, "commit", "scratch.txt");
    }));
    RunState st = board.run(key);
    // Only gated steps ask for approval, so only they are recorded here.
    EXPECT_EQ(order, (std::vector<std::string>{"scan", "commit", "push", "open_pr"}));
    for (const auto& n : graph.nodes)
        EXPECT_EQ(st.runs[n.id].status, NodeStatus::Done) << n.id << ": " << st.runs[n.id].output;

    // The commit step's approval showed the topic branch it then made.
    EXPECT_EQ(st.runs["commit"].proposal,
              "git checkout -b feat/greet\ngit add -- <the files below>\ngit commit -F - <<'EOF'\nfeat: greet\n\nSay "
              "hello.\nEOF");
    // The model saw the scanned diff, new file included.
    auto chats = model.requests_to("/api/chat");
    ASSERT_EQ(chats.size(), 2u);
    std::string user = chats[0].json()["messages"][1]["content"];
    EXPECT_NE(user.find("+greetings"), std::string::npos);
    EXPECT_NE(user.find("+fresh"), std::string::npos);

    // A real commit on the topic branch in the bare origin, without the unticked file.
    auto pushed = support::run_sync({"git", "show", "--name-only", "--format=%s", "refs/heads/feat/greet"},
                                    repo.origin().string());
    EXPECT_EQ(pushed.exit, 0) << pushed.err;
    // The pushed commit's subject, then the body, then the two files: scratch.txt is absent.
    EXPECT_EQ(base::text::trim(pushed.out), "feat: greet\n\nREADME.md\ngreet.txt");
    EXPECT_EQ(repo.git_out({"rev-parse", "--short", "refs/heads/feat/greet"}), st.artifacts["commit_sha"]);
    // The unticked file is left untracked in the working tree.
    EXPECT_EQ(repo.git_out({"status", "--porcelain"}), "?? scratch.txt");
    auto main_in_origin = support::run_sync({"git", "log", "-1", "--format=%s", "main"}, repo.origin().string());
    // Origin's main keeps the initial commit; only the topic branch was pushed.
    EXPECT_EQ(base::text::trim(main_in_origin.out), "initial");

    // The fake gh holds the pull request.
    auto creates = cli.calls_of("gh");
    ASSERT_FALSE(creates.empty());
    // The body goes through standard input because of --body-file -.
    EXPECT_EQ(creates.back().args, (std::vector<std::string>{"pr", "create", "--base", "main", "--head", "feat/greet",
                                                             "--title", "Greet people", "--body-file", "-"}));
    // The body reaches gh with a trailing newline added.
    EXPECT_EQ(creates.back().body, "## What changed\n- greet\n");
    EXPECT_EQ(support::fs::path(creates.back().cwd), support::fs::canonical(repo.path()));
    EXPECT_EQ(st.artifacts["pr_url"], "https://github.com/acme/widget/pull/9");
    EXPECT_EQ(st.runs["open_pr"].summary, "https://github.com/acme/widget/pull/9");
}

}  // namespace
