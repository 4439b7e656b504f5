// What the workspace selects: the automatic pick after the first refresh and
// the flow, step and pull request shown for a repository the user picks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "screens/workspace/workspace.hpp"
#include "services/clients/probe.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
namespace ws = corvane::screens::workspace;
using services::flowdef::FlowBook;
using services::graph::NodeStatus;
using services::graph::RunState;
using services::probe::ChecksState;
using services::probe::PrBrief;
using services::probe::RepoStatus;
using services::store::Repo;

namespace {

// Each value names one condition that status_of builds into a RepoStatus; Clean is the all-default
// status.
enum class Need { Merge, Failing, Uncommitted, NeedsPr, Release, ChecksRunning, Clean };

// Sets only the fields for the given need. The three pull-request cases share number "3" and
// differ only in checks state. Uncommitted gives 2 changes, NeedsPr gives one unmerged commit, and
// Release gives a releasable status with 4 unreleased. For the other needs the local `pr` is never
// attached.
RepoStatus status_of(Need n) {
    RepoStatus s;
    PrBrief pr;
    pr.number = "3";
    switch (n) {
        case Need::Merge:
            pr.checks = ChecksState::Passing;
            s.pr = pr;
            break;
        case Need::Failing:
            pr.checks = ChecksState::Failing;
            s.pr = pr;
            break;
        case Need::Uncommitted: s.changes = 2; break;
        case Need::NeedsPr: s.unmerged = 1; break;
        case Need::Release:
            s.release.releasable = true;
            s.release.unreleased = 4;
            break;
        case Need::ChecksRunning:
            pr.checks = ChecksState::Pending;
            s.pr = pr;
            break;
        case Need::Clean: break;
    }
    return s;
}

// Keeps the given order and uses the same "/f/<name>" paths that the tests use as status keys.
std::vector<Repo> repos_of(std::vector<std::string> names) {
    std::vector<Repo> out;
    for (auto& n : names) out.push_back(Repo::from_path("/f/" + n));
    return out;
}

// The cases fix the ranking that auto_pick keeps. Merge beats Failing, Failing beats NeedsPr, and
// NeedsPr beats Release. Uncommitted and NeedsPr both lead to commit_and_pr. Pending checks are
// never picked, even over a clean repository. Among equals, the first in folder order wins, as in
// the first case.
TEST(AutoPick, MostUrgentFirstInFolderOrderWins) {
    struct Case {
        std::vector<std::pair<std::string, Need>> probed;  // in folder order; missing: not probed
        std::optional<ws::AutoPick> pick;
    };
    std::vector<Case> cases = {
        {{{"a", Need::Clean}, {"b", Need::Uncommitted}, {"c", Need::Uncommitted}},
         ws::AutoPick{"/f/b", "commit_and_pr"}},
        {{{"a", Need::NeedsPr}, {"b", Need::Failing}}, ws::AutoPick{"/f/b", "review_and_merge"}},
        {{{"a", Need::Failing}, {"b", Need::Merge}}, ws::AutoPick{"/f/b", "review_and_merge"}},
        {{{"a", Need::Release}, {"b", Need::NeedsPr}}, ws::AutoPick{"/f/b", "commit_and_pr"}},
        {{{"a", Need::Release}, {"b", Need::ChecksRunning}}, ws::AutoPick{"/f/a", "release"}},
        {{{"a", Need::Clean}, {"b", Need::ChecksRunning}}, std::nullopt},
        {{}, std::nullopt},
    };
    // Each case is rebuilt in folder order, and the case index tags any failure.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> names;
        ws::StatusMap statuses;
        for (auto& [n, need] : cases[i].probed) {
            names.push_back(n);
            statuses.put("/f/" + n, status_of(need));
        }
        names.push_back("unprobed");  // no status yet: never a candidate
        EXPECT_EQ(ws::auto_pick(repos_of(names), statuses), cases[i].pick) << "case " << i;
    }
}

// `props` is declared before `s`, so it is fully constructed before `s` is built from it, because
// members initialize in declaration order.
class Select : public ::testing::Test {
protected:
    support::IsolatedEnv env;  // the store's files: defaults
    ws::WorkspaceProps props;
    ws::WorkspaceState s{props};
};

// An automatic pick sets the repository but keeps the current flow when the book lacks the pick's
// flow. It never replaces a repository that is already selected.
TEST_F(Select, AutoSelectionKeepsAPickAndATabItCannotShow) {
    s.repos.set(repos_of({"a", "b"}));
    s.selected_flow.set("review_and_merge");
    s.statuses.set({{"/f/a", status_of(Need::Release)}, {"/f/b", status_of(Need::Clean)}});
    // a's Release need outranks clean b, so a is chosen.
    ws::auto_select(s);
    EXPECT_EQ(s.selected_repo.peek(), "/f/a");
    EXPECT_EQ(s.selected_flow.peek(), "review_and_merge") << "the book has no flow \"release\"";

    s.selected_repo.set("/f/b");  // picked by hand while the probes ran
    s.statuses.set({{"/f/a", status_of(Need::Uncommitted)}, {"/f/b", status_of(Need::Clean)}});
    ws::auto_select(s);
    EXPECT_EQ(s.selected_repo.peek(), "/f/b");
    EXPECT_EQ(s.selected_flow.peek(), "review_and_merge");

    // With no repository selected, auto_select picks again, this time from the Uncommitted status,
    // and its flow exists, so the flow switches.
    s.selected_repo.set(std::nullopt);
    ws::auto_select(s);
    EXPECT_EQ(s.selected_repo.peek(), "/f/a");
    EXPECT_EQ(s.selected_flow.peek(), "commit_and_pr");
}

// In a repository's runs, a step awaiting approval wins over a running one in another flow.
// Without either, the choice is the book's first flow and its first step.
TEST(DefaultSelection, AwaitingAnywhereBeforeRunningAnywhere) {
    FlowBook book = FlowBook::defaults();  // commit_and_pr, then review_and_merge
    auto commit = book.get("commit_and_pr")->to_graph();
    auto review = book.get("review_and_merge")->to_graph();
    RunState pushing = RunState::fresh(commit);
    pushing.set_status("push", NodeStatus::Running);
    RunState merging = RunState::fresh(review);
    merging.set_status("merge", NodeStatus::Awaiting);
    RunState partial;  // no records at all: every step counts as pending
    // Runs are keyed by repository, flow and pull request, so the awaiting review run brings PR
    // "7" into the selection.
    ws::RunMap runs = {{{"/r", "commit_and_pr", ""}, pushing},
                       {{"/r", "review_and_merge", "7"}, merging},
                       {{"/other", "commit_and_pr", ""}, partial}};

    struct Case {
        std::string repo;
        ws::RunMap runs;
        ws::Selection want;
    };
    // Here only the running push remains, so it is chosen, with no pull request.
    ws::RunMap only_running = {{{"/r", "commit_and_pr", ""}, pushing}};
    std::vector<Case> cases = {
        {"/r", runs, {"review_and_merge", "merge", "7"}},
        {"/r", only_running, {"commit_and_pr", "push", ""}},
        {"/other", runs, {"commit_and_pr", "preflight", ""}},
        {"/none", {}, {"commit_and_pr", "preflight", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(ws::default_selection(book, c.runs, c.repo), c.want) << c.repo;

    // An empty book yields the default Selection, whatever runs exist.
    FlowBook empty;
    EXPECT_EQ(ws::default_selection(empty, runs, "/r"), ws::Selection{});
}

// select_repo replaces the earlier step "scan" with the repository's awaiting step and takes the
// PR number from its run key.
TEST_F(Select, PickingARepositoryShowsItsWaitingRun) {
    auto review = s.book.peek().get("review_and_merge")->to_graph();
    RunState merging = RunState::fresh(review);
    merging.set_status("merge", NodeStatus::Awaiting);
    s.run_states.set({{{"/r", "review_and_merge", "7"}, merging}});
    s.selected_node.set("scan");
    ws::select_repo(s, "/r");
    EXPECT_EQ(s.selected_repo.peek(), "/r");
    EXPECT_EQ(s.selected_flow.peek(), "review_and_merge");
    EXPECT_EQ(s.selected_node.peek(), "merge");
    EXPECT_EQ(s.selected_pr.peek(), "7");

    // The second call runs against an empty book and a repository with no runs.
    s.book.set(FlowBook{});  // nothing runnable: the flow stays, step and pull request clear
    ws::select_repo(s, "/q");
    EXPECT_EQ(s.selected_repo.peek(), "/q");
    EXPECT_EQ(s.selected_flow.peek(), "review_and_merge");
    EXPECT_EQ(s.selected_node.peek(), "");
    EXPECT_EQ(s.selected_pr.peek(), "");
}

}  // namespace

namespace {

// A folder of two real repositories, the second with uncommitted changes.
class Refresh : public ::testing::Test {
protected:
    // The constructor body runs after every member is built, so both repositories and the folder
    // exist before they are linked. The untracked file gives b exactly one change.
    Refresh() {
        fs::create_directory_symlink(a.path(), folder.path() / "a");
        fs::create_directory_symlink(b.path(), folder.path() / "b");
        b.write("new.txt", "new\n");
        props.workspace = folder.str();
    }
    support::IsolatedEnv env;
    support::TempRepo a, b;
    support::TempDir folder;
    ws::WorkspaceProps props;
    runtime::TaskScope tasks;
};

// The first refresh counts every repository in `probing`. A second call while one is in flight
// starts no task. Once the probes finish, the one-time pick lands on b, the repository with
// changes.
TEST_F(Refresh, OneRefreshAtATimeAndTheAutomaticPickOnce) {
    ws::WorkspaceState s{props};
    ASSERT_EQ(s.repos.peek().size(), 2u);
    ws::refresh_all(s, tasks);
    EXPECT_EQ(s.probing.peek(), 2u);
    const std::size_t live = tasks.live();
    ws::refresh_all(s, tasks);  // dropped: one is in flight
    EXPECT_EQ(tasks.live(), live);
    ASSERT_TRUE(support::wait_until([&] { return s.probing.peek() == 0; }, 30000));
    EXPECT_TRUE(s.auto_selected.peek());
    EXPECT_EQ(s.statuses.peek().size(), 2u);
    EXPECT_EQ(s.selected_repo.peek(), (folder.path() / "b").string());
    EXPECT_EQ(s.selected_flow.peek(), "commit_and_pr");

    // A later refresh probes again and leaves the selection alone.
    s.selected_repo.set((folder.path() / "a").string());
    // Emptying the statuses lets the wait below tell fresh results from the first refresh's
    // results.
    s.statuses.set({});
    ws::refresh_all(s, tasks);
    ASSERT_TRUE(support::wait_until([&] { return s.probing.peek() == 0 && s.statuses.peek().size() == 2; }, 30000));
    EXPECT_EQ(s.selected_repo.peek(), (folder.path() / "a").string());
}

// kRepos is 2 × refresh_workers() + 10. With 4 workers, for example, that gives 18 links, which
// together with a and b make 20 repositories.
TEST_F(Refresh, AFolderOfManyIsProbedWholeWithFewProbesAtOnce) {
    // Twice as many repositories as probes run at once.
    const std::size_t kRepos = 2 * services::probe::refresh_workers() + 10;
    // Odd indices link to a and even ones to b, so about half the links have changes. The
    // zero-padded names keep r000, r001 and so on in order.
    for (std::size_t i = 0; i < kRepos; ++i)
        fs::create_directory_symlink(i % 2 ? a.path() : b.path(), folder.path() / fmt::format("r{:03}", i));
    ws::WorkspaceState s{props};
    ASSERT_EQ(s.repos.peek().size(), kRepos + 2);
    ws::refresh_all(s, tasks);
    // Every repository counts as probing at once, yet the live tasks never exceed the worker
    // count, so the rest wait their turn.
    EXPECT_EQ(s.probing.peek(), kRepos + 2);
    EXPECT_LE(tasks.live(), services::probe::refresh_workers());
    ASSERT_TRUE(support::wait_until([&] { return s.probing.peek() == 0; }, 120000));
    EXPECT_EQ(s.statuses.peek().size(), kRepos + 2);
    EXPECT_EQ(tasks.live(), 0u);
    EXPECT_TRUE(s.auto_selected.peek());
    ASSERT_TRUE(s.selected_repo.peek());
    // The pick lands on a repository with b's single change, never on a clean one.
    EXPECT_EQ(s.statuses.peek().at(*s.selected_repo.peek()).changes, 1u);
}

// A first refresh that finds nothing still marks the automatic pick as done. That flag keeps later
// refreshes from picking.
TEST_F(Refresh, ALaterRefreshNeverMakesTheAutomaticPick) {
    // Both clean at first: the first refresh picks nothing.
    fs::remove(b.path() / "new.txt");
    ws::WorkspaceState s{props};
    ws::refresh_all(s, tasks);
    ASSERT_TRUE(support::wait_until([&] { return s.probing.peek() == 0; }, 30000));
    EXPECT_TRUE(s.auto_selected.peek());
    EXPECT_FALSE(s.selected_repo.peek());

    // Now b needs a commit; a later refresh sees it and still selects nothing.
    b.write("new.txt", "new\n");
    // The statuses are emptied for the same reason as in the first refresh test.
    s.statuses.set({});
    ws::refresh_all(s, tasks);
    ASSERT_TRUE(support::wait_until([&] { return s.probing.peek() == 0 && s.statuses.peek().size() == 2; }, 30000));
    EXPECT_EQ(s.statuses.peek().at((folder.path() / "b").string()).changes, 1u);
    EXPECT_FALSE(s.selected_repo.peek());
}

// A flow missing from the book yields no flow, an empty graph, and no root or shown step, even
// with "scan" selected. The run key is still built from the repository and that flow, with an
// empty PR, and the run shows as not started. repo_name is the path's last component, and
// flow_choices lists the book's two flows.
TEST_F(Refresh, TheViewOfAFlowTheBookLacksIsEmpty) {
    ws::WorkspaceState s{props};
    s.selected_flow.set("gone");
    s.selected_repo.set((folder.path() / "b").string());
    s.selected_node.set("scan");
    auto v = ws::compute_view(s, props);
    EXPECT_FALSE(v.flow);
    EXPECT_TRUE(v.graph.nodes.empty());
    EXPECT_EQ(v.first_root, "");
    EXPECT_EQ(v.shown_node, "");
    ASSERT_TRUE(v.current_key);
    EXPECT_EQ(*v.current_key, (ws::RunKey{(folder.path() / "b").string(), "gone", ""}));
    EXPECT_FALSE(v.current_run.started);
    EXPECT_EQ(v.repo_name, "b");
    EXPECT_EQ(v.flow_choices.size(), 2u);

    // Once the flow exists, the selected step is shown, and model_name comes from the default
    // settings.
    s.selected_flow.set("commit_and_pr");
    v = ws::compute_view(s, props);
    EXPECT_EQ(v.first_root, "preflight");
    EXPECT_EQ(v.shown_node, "scan") << "a step of the graph is shown as selected";
    EXPECT_EQ(v.model_name, "qwen2.5-coder:14b");
}

}  // namespace
