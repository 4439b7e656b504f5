/*
 * Tests the branch listing and pull-request client against real temporary git repositories, with a
 * fake `gh` and `az` on the path recording every call. Table tests cover the pure helpers
 * `title_and_body` and `github_pr_row`; the fixture tests cover `list`, `resolve_ref`,
 * `ahead_count`, `create_pr`, `delete_branch` and `delete_merged`. Each listed ahead count is
 * checked against a separate `git rev-list --count` of the same range, taken against origin's copy
 * of the base when that ref exists. A logging git wrapper lets the last test count how many times
 * the listing walks the history.
 */
#include "services/clients/branches.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/support.hpp"

namespace branches = services::branches;
using branches::BranchInfo;
using branches::PrRow;
using branches::PrState;
using nlohmann::json;
using services::forge::Forge;
using support::run_task;

namespace {

// The title is the first non-blank subject, trimmed. The body lists every non-blank trimmed
// subject as "- " lines, and "\r\n" also splits lines. A single subject leaves the body empty.
// Empty or blank input falls back to the branch name "feature/x".
TEST(BranchesTitleAndBody, Table) {
    struct Case {
        const char* subjects;
        const char* title;
        const char* body;
    };
    std::vector<Case> cases = {
        {"A\nB\n", "A", "- A\n- B"},    {"  Newest  \n\n Middle\r\nOldest", "Newest", "- Newest\n- Middle\n- Oldest"},
        {"Only one\n", "Only one", ""}, {"", "feature/x", ""},
        {" \n\t\n", "feature/x", ""},
    };
    for (const auto& c : cases) {
        auto [title, body] = branches::title_and_body(c.subjects, "feature/x");
        EXPECT_EQ(title, c.title) << c.subjects;
        EXPECT_EQ(body, c.body) << c.subjects;
    }
}

// Upper-case OPEN, MERGED and CLOSED map to their states, while a missing or other state gives
// None. A missing or non-string title gives "". A string number together with a lower-case state
// gives number "0" and None. A missing or null headRefName drops the row.
TEST(BranchesPrRow, Table) {
    struct Case {
        const char* json;
        std::optional<PrRow> want;
    };
    std::vector<Case> cases = {
        {R"({"number": 4, "title": "T", "state": "OPEN", "headRefName": "x"})",
         PrRow{"x", "4", "T", PrState::Open, ""}},
        {R"({"number": 5, "state": "MERGED", "headRefName": "x"})", PrRow{"x", "5", "", PrState::Merged, ""}},
        {R"({"number": 6, "state": "CLOSED", "headRefName": "x"})", PrRow{"x", "6", "", PrState::Closed, ""}},
        {R"({"number": "7", "state": "open", "headRefName": "x"})", PrRow{"x", "0", "", PrState::None, ""}},
        {R"({"number": 8, "title": 3, "headRefName": "x"})", PrRow{"x", "8", "", PrState::None, ""}},
        {R"({"number": 9, "state": "OPEN"})", std::nullopt},
        {R"({"number": 9, "headRefName": null})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(branches::github_pr_row(json::parse(c.json)), c.want) << c.json;
}

class BranchesRepo : public ::testing::Test {
protected:
    support::IsolatedEnv env;
    support::TempRepo repo;
    support::FakeCli cli{env.bin()};

    // The new branch stays checked out afterwards, so later calls start from it unless `from` says
    // otherwise. With n equal to 0, it only creates the branch at `from`. The "<name> commit <i>"
    // subjects feed the pull-request titles tested below.
    void branch_with_commits(const std::string& name, int n, const std::string& from = "main") {
        repo.git({"checkout", "-q", "-b", name, from});
        for (int i = 0; i < n; ++i) {
            repo.write(name + std::to_string(i) + ".txt", "x");
            repo.commit_all(name + " commit " + std::to_string(i));
        }
    }
    // A linear search by name that returns nullptr when no row matches.
    static const BranchInfo* row(const std::vector<BranchInfo>& rows, const std::string& name) {
        for (const auto& r : rows)
            if (r.name == name) return &r;
        return nullptr;
    }
    // A branch's commits beyond the base as one `git rev-list --count` of
    // the range gives them, against origin's copy of the base when there is one.
    unsigned one_range(const std::string& base_ref, const std::string& name) const {
        // The trailing "--" keeps git from reading the range as a path. Any failure, such as a
        // base that exists nowhere, counts as 0.
        auto r = repo.git({"rev-list", "--count", base_ref + ".." + name, "--"}, false);
        return r.exit == 0 ? unsigned(std::stoul(r.out)) : 0u;
    }
    // Lists the branches against each base and compares every row's count
    // with its own range; gives how many rows had commits ahead.
    int expect_counts_of_one_range(const std::vector<std::string>& bases) const {
        int ahead = 0;
        for (const auto& base : bases) {
            auto r = run_task(branches::list(repo.dir(), base, Forge::none()));
            EXPECT_TRUE(r.ok()) << r.error();
            if (!r.ok()) continue;
            // Whether origin has the base decides the "origin/" prefix. The base's own row must
            // count 0.
            bool remote = repo.git({"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + base}, false).exit == 0;
            for (const auto& b : r.value()) {
                unsigned want = b.name == base ? 0u : one_range((remote ? "origin/" : "") + base, b.name);
                EXPECT_EQ(b.ahead, want) << "base " << base << ", branch " << b.name;
                ahead += b.ahead > 0;
            }
        }
        return ahead;
    }
    // git as the listing sees it, every call logged.
    void log_git_calls() const {
        // The wrapper appends its arguments, one line per call, to calls_file and then runs
        // /usr/bin/git with them unchanged.
        support::write_file(env.bin() / "git", "#!/bin/sh\necho \"$*\" >> '" + calls_file() + "'\nexec /usr/bin/git \"$@\"\n");
        support::sh("chmod +x '" + (env.bin() / "git").string() + "'");
    }
    std::string calls_file() const { return (env.root() / "git-calls.log").string(); }
    // When git was never called, there is no file, so the result is empty.
    std::vector<std::string> git_calls() const {
        if (!support::fs::exists(calls_file())) return {};
        std::vector<std::string> out;
        std::istringstream in(support::read_file(calls_file()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

// The exact arguments of the one listing call: all states, up to 200 requests, and the five fields
// read.
const std::vector<std::string> kGhList = {"pr",      "list", "--state", "all",
                                          "--limit", "200",  "--json",  "number,title,state,headRefName,headRefOid"};

// Rows come back sorted by name. Of feature's two requests, the row carries the open #9, with 2
// commits ahead and the fifth field true, since feature is checked out. The merged #2 gives old
// the Merged state. Branches without a request show None, and the entry without headRefName is
// dropped.
TEST_F(BranchesRepo, GitHubRowsWithPullRequests) {
    branch_with_commits("feature", 2);
    branch_with_commits("old", 1);
    branch_with_commits("develop", 0);
    repo.git({"checkout", "-q", "feature"});
    cli.on("gh", kGhList, R"([
        {"number": 9, "title": "Feature, again", "state": "OPEN", "headRefName": "feature"},
        {"number": 3, "title": "Feature", "state": "CLOSED", "headRefName": "feature"},
        {"number": 2, "title": "Old", "state": "MERGED", "headRefName": "old"},
        {"number": 1, "title": "No head"}])");

    auto r = run_task(branches::list(repo.dir(), "main", Forge::github()));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& rows = r.value();
    std::vector<std::string> names;
    for (const auto& b : rows) names.push_back(b.name);
    EXPECT_EQ(names, (std::vector<std::string>{"develop", "feature", "main", "old"}));
    EXPECT_EQ(*row(rows, "feature"), (BranchInfo{"feature", "Feature, again", "9", 2, true, false, PrState::Open, ""}));
    EXPECT_EQ(*row(rows, "old"), (BranchInfo{"old", "Old", "2", 1, false, false, PrState::Merged, ""}));
    EXPECT_EQ(*row(rows, "main"), (BranchInfo{"main", "", std::nullopt, 0, false, true, PrState::None, ""}));
    EXPECT_EQ(*row(rows, "develop"), (BranchInfo{"develop", "", std::nullopt, 0, false, true, PrState::None, ""}));

    // One gh call serves every branch, and it runs in the repository directory.
    auto calls = cli.calls_of("gh");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, kGhList);
    EXPECT_EQ(calls[0].cwd, repo.dir());
}

// `git branch` shows a "(HEAD detached" line here, and the listing must not turn it into a row. No
// row is current, and with no forge every state stays Unchecked.
TEST_F(BranchesRepo, DetachedHeadIsNotABranch) {
    branch_with_commits("feature", 1);
    repo.git({"checkout", "-q", "--detach", "HEAD~1"});
    ASSERT_NE(repo.git_out({"branch", "--format=%(refname:short)"}).find("(HEAD detached"), std::string::npos);
    auto r = run_task(branches::list(repo.dir(), "main", Forge::none()));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r.value().size(), 2u);
    for (const auto& b : r.value()) {
        EXPECT_FALSE(b.current) << b.name;
        EXPECT_EQ(b.pr_state, PrState::Unchecked) << b.name;
    }
    EXPECT_EQ(r.value()[0].name, "feature");
    EXPECT_EQ(r.value()[0].ahead, 1u);
    EXPECT_EQ(r.value()[1].name, "main");
}

// Azure, an unsupported host and no forge all leave every state Unchecked, and none of them calls
// any fake tool.
TEST_F(BranchesRepo, OtherForgesAreNotLookedUp) {
    branch_with_commits("feature", 1);
    for (const Forge& f : {Forge::azure(), Forge::unsupported("git.example.org"), Forge::none()}) {
        auto r = run_task(branches::list(repo.dir(), "main", f));
        ASSERT_TRUE(r.ok()) << r.error();
        for (const auto& b : r.value()) EXPECT_EQ(b.pr_state, PrState::Unchecked) << f.label() << " " << b.name;
    }
    EXPECT_TRUE(cli.calls().empty());
}

// main gets a commit that origin lacks. Against origin/main, the feature branch therefore counts 3
// commits: local main's one plus its own 2.
TEST_F(BranchesRepo, CountsAgainstTheRemoteBaseElseTheLocalOne) {
    // Local main moves on without being pushed: against origin/main the
    // feature branch also carries local main's commit.
    repo.write("m.txt", "m");
    repo.commit_all("local main");
    branch_with_commits("feature", 2);
    auto r = run_task(branches::list(repo.dir(), "main", Forge::none()));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(row(r.value(), "feature")->ahead, 3u);

    repo.git({"checkout", "-q", "-b", "trunk", "main"});
    // trunk starts at local main, so feature counts only its own 2, and main counts none.
    r = run_task(branches::list(repo.dir(), "trunk", Forge::none()));  // no origin/trunk: local trunk
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(row(r.value(), "feature")->ahead, 2u);
    EXPECT_EQ(row(r.value(), "main")->ahead, 0u);
    EXPECT_EQ(row(r.value(), "trunk")->ahead, 0u);
    EXPECT_TRUE(row(r.value(), "trunk")->is_protected);

    // For a base found nowhere, every branch counts 0 instead of failing the listing.
    r = run_task(branches::list(repo.dir(), "nowhere", Forge::none()));
    ASSERT_TRUE(r.ok());
    for (const auto& b : r.value()) EXPECT_EQ(b.ahead, 0u) << b.name;

    // A base resolves to origin's copy when one exists, and otherwise to itself. An option-like
    // "-x" comes back unchanged, and a "--all" base counts 0.
    EXPECT_EQ(run_task(branches::resolve_ref(repo.dir(), "main")), "origin/main");
    EXPECT_EQ(run_task(branches::resolve_ref(repo.dir(), "trunk")), "trunk");
    EXPECT_EQ(run_task(branches::resolve_ref(repo.dir(), "-x")), "-x");
    EXPECT_EQ(run_task(branches::ahead_count(repo.dir(), "--all", "feature")), 0u);
}

// A failing gh makes the listing fail with its stderr, a blank line, and the command, shortened
// with an ellipsis. Output that is not JSON is an error. Valid JSON that is not a list succeeds,
// with every state None. A directory that is not a repository fails on the `git branch` call.
TEST_F(BranchesRepo, ListingFailures) {
    cli.on("gh", kGhList, "", "To get started with GitHub CLI, please run:  gh auth login\n", 4);
    auto r = run_task(branches::list(repo.dir(), "main", Forge::github()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "To get started with GitHub CLI, please run:  gh auth login\n\nwhile running: `gh pr list --state all "
              "--limit 200 --json number,title,state,headRefName,headRefOi… (41 chars)`");

    cli.on("gh", kGhList, "not json");
    r = run_task(branches::list(repo.dir(), "main", Forge::github()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("could not read gh output: ", 0), 0u) << r.error();

    cli.on("gh", kGhList, R"({"not": "a list"})");
    r = run_task(branches::list(repo.dir(), "main", Forge::github()));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()[0].pr_state, PrState::None);

    support::TempDir not_a_repo;
    r = run_task(branches::list(not_a_repo.str(), "main", Forge::none()));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("while running: `git branch --format=%(objectname) %(refname:short)`"), std::string::npos)
        << r.error();
}

// create_pr pushes the branch with its upstream set, then runs `gh pr create`. The title is the
// newest subject, and the body, read from stdin, lists every subject newest first, ending in a
// newline. The returned URL has its trailing newline removed.
TEST_F(BranchesRepo, CreatePrPushesAndTitlesFromCommits) {
    branch_with_commits("feature", 3);
    cli.on_prefix("gh", {"pr", "create"}, "https://github.com/acme/w/pull/5\n");
    auto r = run_task(branches::create_pr(repo.dir(), "main", "feature", Forge::github()));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "https://github.com/acme/w/pull/5");
    // Pushed, with its upstream set.
    EXPECT_EQ(support::run_sync({"git", "rev-parse", "feature"}, repo.origin().string()).out,
              repo.git({"rev-parse", "feature"}).out);
    EXPECT_EQ(repo.git_out({"rev-parse", "--abbrev-ref", "feature@{u}"}), "origin/feature");
    auto calls = cli.calls_of("gh");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"pr", "create", "--base", "main", "--head", "feature", "--title",
                                                       "feature commit 2", "--body-file", "-"}));
    EXPECT_EQ(calls[0].body, "- feature commit 2\n- feature commit 1\n- feature commit 0\n");
    EXPECT_EQ(calls[0].cwd, repo.dir());
}

// develop exists only locally. With a single commit, the Azure description is empty. The URL is
// the repository's webUrl plus "/pullrequest/" and the request id.
TEST_F(BranchesRepo, CreatePrSingleCommitAndLocalBase) {
    repo.git({"checkout", "-q", "-b", "develop"});
    branch_with_commits("topic", 1, "develop");
    cli.on_prefix("az", {"repos", "pr", "create"},
                  R"({"pullRequestId": 3, "repository": {"webUrl": "https://dev.azure.com/o/p/_git/r"}})");
    auto r = run_task(branches::create_pr(repo.dir(), "develop", "topic", Forge::azure()));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "https://dev.azure.com/o/p/_git/r/pullrequest/3");
    auto calls = cli.calls_of("az");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"repos", "pr", "create", "--source-branch", "topic",
                                                       "--target-branch", "develop", "--title", "topic commit 0",
                                                       "--description", "@/dev/stdin", "--output", "json"}));
    EXPECT_EQ(calls[0].body, "");
}

// Without origin, the push fails, and its error names the command. No forge tool runs after it.
TEST_F(BranchesRepo, CreatePrStopsAtTheFailedPush) {
    branch_with_commits("feature", 1);
    repo.git({"remote", "remove", "origin"});
    auto r = run_task(branches::create_pr(repo.dir(), "main", "feature", Forge::none()));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("while running: `git push -u origin feature`"), std::string::npos) << r.error();
    EXPECT_TRUE(cli.calls().empty());
}

// The push happens before the forge is checked, so the branch reaches origin even though the
// request cannot be opened.
TEST_F(BranchesRepo, CreatePrUnsupportedForgeAfterThePush) {
    branch_with_commits("feature", 1);
    auto r = run_task(branches::create_pr(repo.dir(), "main", "feature", Forge::unsupported("git.example.org")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot open a pull request on git.example.org. The branch is pushed — open it by hand.");
    EXPECT_EQ(
        support::run_sync({"git", "rev-parse", "--verify", "-q", "refs/heads/feature"}, repo.origin().string()).exit,
        0);
}

// Base, head and deleted names that begin with "-" are refused before any git or forge call, so
// origin still holds only main.
TEST_F(BranchesRepo, OptionLikeNamesAreRefused) {
    auto r = run_task(branches::create_pr(repo.dir(), "main", "--mirror", Forge::github()));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("`--mirror`"), std::string::npos) << r.error();
    r = run_task(branches::create_pr(repo.dir(), "-x", "main", Forge::github()));
    ASSERT_FALSE(r.ok());
    auto d = run_task(branches::delete_branch(repo.dir(), "-D", false));
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().find("begins with \"-\""), std::string::npos) << d.error();
    EXPECT_TRUE(cli.calls().empty());
    // Nothing was pushed.
    EXPECT_EQ(support::run_sync({"git", "branch", "--list"}, repo.origin().string()).out, "* main\n");
}

// Without force, delete_branch runs `git branch -d` and passes on git's "not fully merged"
// refusal. With force, the branch goes. A branch that does not exist fails even with force.
TEST_F(BranchesRepo, DeleteBranch) {
    branch_with_commits("merged", 0);
    branch_with_commits("unmerged", 1);
    repo.git({"checkout", "-q", "main"});

    auto d = run_task(branches::delete_branch(repo.dir(), "merged", false));
    EXPECT_TRUE(d.ok()) << d.error();
    d = run_task(branches::delete_branch(repo.dir(), "unmerged", false));
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().find("not fully merged"), std::string::npos) << d.error();
    EXPECT_NE(d.error().find("while running: `git branch -d unmerged`"), std::string::npos) << d.error();
    d = run_task(branches::delete_branch(repo.dir(), "unmerged", true));
    EXPECT_TRUE(d.ok()) << d.error();
    d = run_task(branches::delete_branch(repo.dir(), "gone", true));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(repo.git_out({"branch", "--format=%(refname:short)"}), "main");
}

// A merged pull request is evidence only for the commits it held: a branch
// is force-deleted on it when its tip is on the base or is the request's head.
TEST_F(BranchesRepo, DeleteMergedOnlyWhenNothingWouldBeLost) {
    // Merged into main (and pushed), then nothing more: contained in origin/main.
    branch_with_commits("landed", 1);
    // A --no-ff merge that is then pushed puts landed's tip inside origin/main.
    repo.git({"checkout", "-q", "main"});
    repo.git({"merge", "-q", "--no-ff", "-m", "Merge landed", "landed"});
    repo.git({"push", "-q", "origin", "main"});
    // Merged the same way, then gained a commit.
    branch_with_commits("grew", 1);
    repo.git({"checkout", "-q", "main"});
    repo.git({"merge", "-q", "--no-ff", "-m", "Merge grew", "grew"});
    repo.git({"push", "-q", "origin", "main"});
    // grew's new commit after the merge is what delete_merged must not lose.
    repo.git({"checkout", "-q", "grew"});
    repo.write("late.txt", "late");
    repo.commit_all("after the merge");
    // Squash-merged: its tip is nowhere on main, but it is the request's head.
    branch_with_commits("squashed", 2);
    // This tip stands in as the merged request's head commit. main never contains it.
    const std::string squashed_tip = repo.git_out({"rev-parse", "squashed"});
    // A fork's merged request of the same name: another head commit.
    branch_with_commits("namesake", 1);
    repo.git({"checkout", "-q", "main"});

    // The arguments are the repository, base, branch and request head. landed needs no head
    // because origin/main contains its tip. squashed is deleted because its tip equals the head it
    // is given.
    auto d = run_task(branches::delete_merged(repo.dir(), "main", "landed", ""));
    EXPECT_TRUE(d.ok()) << d.error();
    d = run_task(branches::delete_merged(repo.dir(), "main", "squashed", squashed_tip));
    EXPECT_TRUE(d.ok()) << d.error();

    // The error names the range against the resolved base, origin/main, and the force command to
    // run by hand.
    d = run_task(branches::delete_merged(repo.dir(), "main", "grew", ""));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(),
              "it has commits that the merged pull request does not hold — look at them with "
              "`git log origin/main..grew`, then delete it with `git branch -D grew` if they are not needed");
    // namesake's tip differs from the given head, and nowhere does not exist, so both are refused,
    // as is the option-like "--all" base.
    d = run_task(branches::delete_merged(repo.dir(), "main", "namesake", squashed_tip));
    EXPECT_FALSE(d.ok());
    d = run_task(branches::delete_merged(repo.dir(), "main", "nowhere", ""));
    EXPECT_FALSE(d.ok());
    d = run_task(branches::delete_merged(repo.dir(), "--all", "grew", ""));
    EXPECT_FALSE(d.ok());

    // Only landed and squashed were deleted.
    EXPECT_EQ(repo.git_out({"branch", "--format=%(refname:short)"}), "grew\nmain\nnamesake");
}

// headRefOid becomes the row's pr_head. A branch without a request keeps it empty.
TEST_F(BranchesRepo, ListingCarriesThePullRequestHead) {
    branch_with_commits("old", 1);
    repo.git({"checkout", "-q", "main"});
    cli.on("gh", kGhList, R"([{"number": 2, "title": "Old", "state": "MERGED", "headRefName": "old",
                               "headRefOid": "0123abcd"}])");
    auto r = run_task(branches::list(repo.dir(), "main", Forge::github()));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(row(r.value(), "old")->pr_head, "0123abcd");
    EXPECT_EQ(row(r.value(), "main")->pr_head, "");
}

// Every count equals the one its own range gives: a branch ahead, one merged,
// one forked before the base moved on, the base itself, stacked branches, a
// merge of branches that share history, two branches on one commit, a name a
// tag shares, a name that reads as an option, and a reference to a tag object;
// against origin's base, a local-only base, a base that is a branch others
// build on, a base with a revision suffix and bases that exist nowhere.
TEST_F(BranchesRepo, CountsEqualThoseOfOneRangePerBranch) {
    // trunk marks main after "main 1", before the merge and the unpushed "main 2".
    repo.write("m1.txt", "1");
    repo.commit_all("main 1");
    repo.git({"branch", "trunk"});
    branch_with_commits("ahead", 2);
    branch_with_commits("stack1", 2);
    branch_with_commits("stack2", 1, "stack1");
    branch_with_commits("merged", 1);
    repo.git({"checkout", "-q", "main"});
    repo.git({"merge", "-q", "--no-ff", "-m", "Merge merged", "merged"});
    repo.git({"push", "-q", "origin", "main"});
    repo.write("m2.txt", "2");
    repo.commit_all("main 2, not pushed");
    branch_with_commits("diverged", 2, "trunk");
    branch_with_commits("merging", 1, "ahead");
    repo.git({"merge", "-q", "--no-ff", "-m", "Merge stack2", "stack2"});
    repo.git({"merge", "-q", "--no-ff", "-m", "Merge diverged", "diverged"});
    repo.git({"merge", "-q", "--no-ff", "-m", "Merge main", "main"});
    repo.git({"branch", "same", "ahead"});
    repo.git({"branch", "twin", "stack2"});
    // A tag named like the twin branch makes git print the branch as "heads/twin", as the
    // assertion below checks.
    repo.git({"tag", "twin", "trunk"});
    // update-ref creates a branch named "-dash", a name that checkout would read as an option.
    repo.git({"update-ref", "refs/heads/-dash", "diverged"});
    // git itself writes only commits to a branch; a hand-written one can hold a tag.
    repo.git({"tag", "-a", "-m", "annotated", "v-stack", "stack2"});
    // A loose branch ref file holding the annotated tag's object id, not a commit's.
    support::write_file(repo.path() / ".git/refs/heads/tagged", repo.git_out({"rev-parse", "v-stack"}) + "\n");
    repo.git({"checkout", "-q", "main"});
    ASSERT_NE(repo.git_out({"branch", "--format=%(refname:short)"}).find("heads/twin"), std::string::npos);

    // The bases include a revision suffix, HEAD as "@", an option-like name and one that does not
    // exist. More than 20 nonzero counts across all of them shows the ranges were really
    // exercised.
    int ahead = expect_counts_of_one_range({"main", "trunk", "stack1", "merging", "main~1", "nowhere", "-x", "@"});
    EXPECT_GT(ahead, 20);
}

// The counts come from one walk of the history, however many branches; and a
// history of many branches (more than one machine word of them) that fork,
// stack and merge counts as its ranges do.
TEST_F(BranchesRepo, ManyBranchesInOneWalk) {
    // A main line with a merge every 25 commits; 96 branches: on main, ahead
    // of a point of main, or on the one before with a merge of the one before that.
    std::string s;
    // Each call appends a fast-import commit with a new mark, a committer time of 1600000000 plus
    // the mark, optional from and merge parents, and a change to one of 7 files. It returns
    // ":<mark>" so later commits can refer to it.
    int mark = 0;
    auto commit = [&](const std::string& ref, const std::string& from, const std::string& merge) {
        ++mark;
        s += fmt::format("commit {}\nmark :{}\ncommitter T <t@e> {} +0000\ndata 2\nc\n", ref, mark, 1600000000 + mark);
        if (!from.empty()) s += "from " + from + "\n";
        if (!merge.empty()) s += "merge " + merge + "\n";
        s += fmt::format("M 644 inline f{}\ndata 2\n{}\n\n", mark % 7, mark % 10);
        return ":" + std::to_string(mark);
    };
    std::vector<std::string> line;
    // "^0" starts the main line from the repository's existing main commit.
    std::string tip = "refs/heads/main^0";
    for (int i = 0; i < 300; ++i) {
        std::string merge;
        // At i = 24, 49 and so on, two commits go on side, and the next main commit merges them,
        // giving 12 merges over 300 commits.
        if (i % 25 == 24) {
            merge = commit("refs/heads/side", tip, "");
            merge = commit("refs/heads/side", merge, "");
        }
        tip = commit("refs/heads/main", tip, merge);
        line.push_back(tip);
    }
    std::vector<std::string> tips;
    // Branch b starts at line[b × 3]. When b % 4 is 0, it is only a reset to that point of main.
    // Otherwise it gets b % 4 + 1 commits. When b % 3 is 2, the first commit stacks on the
    // previous branch's tip, and a final commit merges branch b − 2's tip. For b = 2, that means 3
    // commits on b001's tip plus a merge of b000's point.
    for (int b = 0; b < 96; ++b) {
        std::string ref = fmt::format("refs/heads/b{:03}", b), at = line[std::size_t(b * 3)];
        if (b % 4 == 0) {
            s += fmt::format("reset {}\nfrom {}\n\n", ref, at);
            tips.push_back(at);
            continue;
        }
        std::string t = at;
        for (int k = 0; k <= b % 4; ++k) t = commit(ref, k == 0 && b % 3 == 2 ? tips.back() : t, "");
        if (b % 3 == 2 && b >= 2) t = commit(ref, t, tips[std::size_t(b - 2)]);
        tips.push_back(t);
    }
    // side and trunk are moved to fixed points of main, and trunk serves as the base below.
    s += "reset refs/heads/side\nfrom " + line[150] + "\n\nreset refs/heads/trunk\nfrom " + line[120] + "\n\n";
    ASSERT_EQ(support::run_sync({"git", "fast-import", "--quiet"}, repo.dir(), s).exit, 0);
    // fast-import moved main without touching the worktree, so a hard reset brings the two back in
    // line.
    repo.git({"reset", "-q", "--hard"});

    log_git_calls();
    auto r = run_task(branches::list(repo.dir(), "trunk", Forge::none()));
    ASSERT_TRUE(r.ok()) << r.error();
    // 96 numbered branches plus main, side and trunk.
    ASSERT_EQ(r.value().size(), 99u);
    int walks = 0, counts = 0;
    // The listing walks history exactly once with `rev-list --parents`, never counts per branch,
    // and makes at most 5 git calls in all.
    for (const auto& call : git_calls()) {
        walks += call.rfind("rev-list --parents", 0) == 0;
        counts += call.rfind("rev-list --count", 0) == 0;
    }
    EXPECT_EQ(walks, 1);
    EXPECT_EQ(counts, 0);
    EXPECT_LE(git_calls().size(), 5u);

    // The wrapper is removed so the per-branch checks below do not go through it.
    support::fs::remove(env.bin() / "git");
    int ahead = 0;
    for (const auto& b : r.value()) {
        EXPECT_EQ(b.ahead, b.name == "trunk" ? 0u : one_range("trunk", b.name)) << b.name;
        ahead += b.ahead > 0;
    }
    // More than 64 branches ahead, more than fit in one 64-bit word.
    EXPECT_GT(ahead, 64);
}

}  // namespace
