/*
 * Tests the repository probe at three levels. First, the pure readers that turn command output and
 * JSON into counts, open states, check states and PrBrief rows. Second, the rules on RepoStatus
 * that screens use: summary, wants and affordance. Third, full probes of temporary git
 * repositories, where the ProbeRepo fixture puts FakeCli scripts on the PATH of an isolated
 * environment. Each probe runs to completion through run_task, and the test checks both the
 * returned fields and which gh or az calls were made. The origin URL picks the client: GitHub runs
 * gh, Azure runs az, and any other host or a local folder runs none.
 */
#include "services/clients/probe.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace probe = services::probe;
using nlohmann::json;
using probe::Affordance;
using probe::ChecksState;
using probe::PrBrief;
using probe::RepoStatus;
using probe::Wants;
using services::forge::Forge;
using support::run_task;

namespace {

// ---- pure readers -------------------------------------------------------

TEST(ProbeAheadBehind, Table) {
    // The first field of the text is the behind count and the second the ahead count, so "3\t5"
    // reads as 5 ahead, 3 behind. A lone field ("4") is behind only. A field that is not a plain
    // non-negative number, or is too large for unsigned, reads as 0 without spoiling the other
    // field.
    struct Case {
        const char* text;
        std::pair<unsigned, unsigned> want;  // (ahead, behind)
    };
    std::vector<Case> cases = {
        {"3\t5\n", {5, 3}}, {"0\t0", {0, 0}}, {"  +2   7 ", {7, 2}}, {"4", {0, 4}},
        {"", {0, 0}},       {"x\t5", {5, 0}}, {"-1\t2", {2, 0}},     {"99999999999\t1", {1, 0}},
    };
    // The text is printed in quotes so the whitespace-only and empty cases can be told apart in a
    // failure.
    for (const auto& c : cases) EXPECT_EQ(probe::parse_ahead_behind(c.text), c.want) << "'" << c.text << "'";
}

// A missing or null state counts as open, and the match ignores letter case but nothing else, so a
// trailing space or an empty string is not open.
TEST(ProbeIsOpen, Table) {
    EXPECT_TRUE(probe::is_open(json::parse(R"({"number": 1})")));
    EXPECT_TRUE(probe::is_open(json::parse(R"({"state": null})")));
    EXPECT_TRUE(probe::is_open(json::parse(R"({"state": "OPEN"})")));
    EXPECT_TRUE(probe::is_open(json::parse(R"({"state": "oPeN"})")));
    EXPECT_FALSE(probe::is_open(json::parse(R"({"state": "MERGED"})")));
    EXPECT_FALSE(probe::is_open(json::parse(R"({"state": "closed"})")));
    EXPECT_FALSE(probe::is_open(json::parse(R"({"state": "open "})")));
    EXPECT_FALSE(probe::is_open(json::parse(R"({"state": ""})")));
}

// Builds one CheckRun entry of a statusCheckRollup; the details URL only makes the entry look real
// and plays no part in the state.
json check_run(const char* name, const char* status, const char* conclusion) {
    json j = {{"__typename", "CheckRun"},
              {"name", name},
              {"status", status},
              {"detailsUrl", std::string("https://github.com/acme/w/actions/runs/1/job/") + name}};
    // A null pointer gives an empty conclusion string rather than an absent key; the absent-key
    // case is built separately as no_conclusion.
    j["conclusion"] = conclusion ? json(conclusion) : json("");
    return j;
}
// StatusContext entries carry a single state word instead of a status and a conclusion.
json commit_status(const char* context, const char* state) {
    return {{"__typename", "StatusContext"},
            {"context", context},
            {"state", state},
            {"targetUrl", "https://ci.example.org/build/1"}};
}

// Rules the table pins down: a missing, empty or non-array rollup is NotRead. SUCCESS, SKIPPED,
// NEUTRAL and a SUCCESS status pass. Any failure outranks entries still running. Otherwise any
// unfinished entry makes the whole rollup Pending. A completed run with no conclusion, CANCELLED,
// TIMED_OUT, ERROR and unknown words all count as failing.
TEST(ProbeChecks, RollupTable) {
    struct Case {
        const char* what;
        json rollup;
        ChecksState want;
    };
    json no_conclusion = {{"__typename", "CheckRun"}, {"name", "lint"}, {"status", "COMPLETED"}};
    std::vector<Case> cases = {
        {"missing rollup", json(), ChecksState::NotRead},
        {"empty rollup", json::array(), ChecksState::NotRead},
        {"not an array", json::object(), ChecksState::NotRead},
        {"all passed",
         {check_run("build", "COMPLETED", "SUCCESS"), check_run("docs", "COMPLETED", "SKIPPED"),
          check_run("n", "COMPLETED", "NEUTRAL"), commit_status("ci/ext", "SUCCESS")},
         ChecksState::Passing},
        {"one running, one failed",
         {check_run("a", "IN_PROGRESS", ""), check_run("b", "COMPLETED", "FAILURE")},
         ChecksState::Failing},
        {"one passed, one queued",
         {check_run("a", "COMPLETED", "SUCCESS"), check_run("b", "QUEUED", "")},
         ChecksState::Pending},
        {"finished without conclusion", {no_conclusion}, ChecksState::Failing},
        {"cancelled", {check_run("a", "COMPLETED", "CANCELLED")}, ChecksState::Failing},
        {"timed out", {check_run("a", "COMPLETED", "TIMED_OUT")}, ChecksState::Failing},
        {"commit status error", {commit_status("ci/ext", "ERROR")}, ChecksState::Failing},
        // Not finished yet: neither failing nor passing.
        {"commit status pending",
         {commit_status("ci/ext", "PENDING"), check_run("b", "COMPLETED", "SUCCESS")},
         ChecksState::Pending},
        {"commit status expected", {commit_status("ci/required", "EXPECTED")}, ChecksState::Pending},
        {"check run waiting for approval", {check_run("deploy", "WAITING", "")}, ChecksState::Pending},
        {"check run requested", {check_run("deploy", "REQUESTED", "")}, ChecksState::Pending},
        {"check run pending", {check_run("deploy", "PENDING", "")}, ChecksState::Pending},
        {"lower-case words are not known", {check_run("a", "in_progress", "success")}, ChecksState::Failing},
    };
    // Each case is checked twice, directly and through github_pr_from_json, so the PR reader is
    // shown to put rollup_state into its checks field.
    for (const auto& c : cases) {
        EXPECT_EQ(probe::rollup_state(c.rollup), c.want) << c.what;
        json pr = {{"number", 5}};
        // The key is left out for the null case so the reader meets a truly missing rollup, not a
        // JSON null.
        if (!c.rollup.is_null()) pr["statusCheckRollup"] = c.rollup;
        auto b = probe::github_pr_from_json(pr);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->checks, c.want) << c.what;
    }
}

// The number must be a JSON integer that fits, and is kept as decimal text. A string, a float, a
// missing number, a top-level array and 2^63 (one past the signed 64-bit maximum) are all
// rejected. Other fields of the wrong type fall back to empty text or zero, including a negative
// changedFiles.
TEST(ProbeGithubPr, Fields) {
    auto full = probe::github_pr_from_json(json::parse(R"({
        "number": 12, "title": "Add x", "url": "https://github.com/acme/w/pull/12", "state": "OPEN",
        "changedFiles": 3, "additions": 40, "deletions": 2, "commits": [{"oid": "a"}, {"oid": "b"}],
        "statusCheckRollup": []})"));
    ASSERT_TRUE(full);
    // Fields in order: number, title, url, changed files, additions, deletions, commit count (the
    // length of the commits array, here 2), checks. An empty rollup reads as NotRead.
    EXPECT_EQ(*full, (PrBrief{"12", "Add x", "https://github.com/acme/w/pull/12", 3, 40, 2, 2, ChecksState::NotRead}));

    auto sparse = probe::github_pr_from_json(json::parse(
        R"({"number": 4, "title": 9, "changedFiles": -1, "additions": 1.5, "deletions": "2", "commits": 3})"));
    ASSERT_TRUE(sparse);
    // commits given as the number 3 is not an array, so the count is 0.
    EXPECT_EQ(*sparse, (PrBrief{"4", "", "", 0, 0, 0, 0, ChecksState::NotRead}));

    for (const char* bad :
         {R"({"number": "12"})", R"({"number": 1.0})", R"({"title": "x"})", R"({"number": 9223372036854775808})", "[]"})
        EXPECT_FALSE(probe::github_pr_from_json(json::parse(bad))) << bad;
}

// Azure rows build the URL as repository.webUrl plus "/pullrequest/" plus the id. They carry no
// file counts or checks, so those stay zero and NotRead.
TEST(ProbeAzurePr, Rows) {
    auto row = probe::azure_pr_from_json(json::parse(R"({"pullRequestId": 31, "title": "T",
        "sourceRefName": "refs/heads/topic", "targetRefName": "refs/heads/main",
        "repository": {"webUrl": "https://dev.azure.com/o/p/_git/r"}})"));
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, (PrBrief{"31", "T", "https://dev.azure.com/o/p/_git/r/pullrequest/31", 0, 0, 0, 0,
                             ChecksState::NotRead}));
    auto bare = probe::azure_pr_from_json(json::parse(R"({"pullRequestId": 2})"));
    ASSERT_TRUE(bare);
    // Without repository.webUrl the URL is only the suffix.
    EXPECT_EQ(bare->url, "/pullrequest/2");
    // A float id is rejected even when a title is present.
    EXPECT_FALSE(probe::azure_pr_from_json(json::parse(R"({"pullRequestId": 2.0, "title": "T"})")));
}

// ---- what the screens derive from a status ------------------------------

PrBrief pr_with(ChecksState checks, std::uint64_t files = 0) {
    // The number "12" is what the summary and affordance expectations below print.
    PrBrief p;
    p.number = "12";
    p.changed_files = files;
    p.checks = checks;
    return p;
}

// Precedence traced by the cases: with a PR the summary is "#number", with " · Nf" appended only
// when changed_files is above zero, and the 4 changes are ignored. Without a PR the change count
// wins over unmerged commits. Next comes "N ahead", and an all-default status gives an empty
// string.
TEST(ProbeSummary, Table) {
    RepoStatus with_pr;
    with_pr.pr = pr_with(ChecksState::Passing, 3);
    with_pr.changes = 4;
    EXPECT_EQ(with_pr.summary(), "#12 · 3f");
    with_pr.pr->changed_files = 0;
    EXPECT_EQ(with_pr.summary(), "#12");
    RepoStatus changed;
    changed.changes = 4;
    changed.unmerged = 2;
    EXPECT_EQ(changed.summary(), "4");
    RepoStatus ahead;
    ahead.unmerged = 2;
    EXPECT_EQ(ahead.summary(), "2 ahead");
    EXPECT_EQ(RepoStatus{}.summary(), "");
}

// Order shown by the cases. Failing checks come first, even with changes. Changes outrank running
// checks (case 2) but not passing or unread ones, which give ReadyToMerge (cases 4 and 5). Without
// a PR the order is changes, then unmerged commits (NeedsPr), then ReleaseDue, which needs both
// releasable and unreleased above zero; anything else is Clean.
TEST(ProbeWants, Rule) {
    struct Case {
        std::optional<ChecksState> pr;
        unsigned changes, unmerged;
        bool releasable;
        unsigned unreleased;
        Wants want;
    };
    std::vector<Case> cases = {
        {ChecksState::Failing, 3, 0, false, 0, Wants::ChecksFailing},
        {ChecksState::Pending, 1, 0, false, 0, Wants::Uncommitted},
        {ChecksState::Pending, 0, 5, true, 5, Wants::ChecksRunning},
        {ChecksState::Passing, 2, 0, false, 0, Wants::ReadyToMerge},
        {ChecksState::NotRead, 0, 0, false, 0, Wants::ReadyToMerge},
        {std::nullopt, 1, 1, true, 1, Wants::Uncommitted},
        {std::nullopt, 0, 1, true, 1, Wants::NeedsPr},
        {std::nullopt, 0, 0, true, 1, Wants::ReleaseDue},
        {std::nullopt, 0, 0, false, 1, Wants::Clean},
        {std::nullopt, 0, 0, true, 0, Wants::Clean},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        RepoStatus s;
        if (c.pr) s.pr = pr_with(*c.pr);
        s.changes = c.changes;
        s.unmerged = c.unmerged;
        s.release.releasable = c.releasable;
        s.release.unreleased = c.unreleased;
        EXPECT_EQ(s.wants(), c.want) << "case " << i;
        // The member and the free function must agree on every case.
        EXPECT_EQ(probe::wants(s), c.want) << "case " << i;
    }
}

// Each expected Affordance is label, reason, action. With no status yet the label depends only on
// probing. started appends " again". commit_and_pr counts files before commits, with singular and
// plural words. review_and_merge prefers an explicit PR number over the status's own PR. A PR-less
// status stops with the branch named, and any other flow name, even empty, gives a plain "Start
// run".
TEST(ProbeAffordance, Rule) {
    using A = Affordance::Action;
    // Builds a status on branch feature/x; with_pr attaches pr_with's PR number 12 with passing
    // checks.
    auto status = [](unsigned changes, unsigned unmerged, bool with_pr) {
        RepoStatus s;
        s.branch = "feature/x";
        s.changes = changes;
        s.unmerged = unmerged;
        if (with_pr) s.pr = pr_with(ChecksState::Passing);
        return std::optional<RepoStatus>(s);
    };
    const std::string nothing_reason =
        "The working tree is clean and the branch has nothing the base branch does not — there is nothing for this "
        "flow to do";
    struct Case {
        std::optional<RepoStatus> s;
        bool probing;
        const char* flow;
        const char* pr;
        bool started;
        Affordance want;
    };
    // The third case shows that a known status wins over the probing flag.
    std::vector<Case> cases = {
        {std::nullopt, true, "commit_and_pr", "", true, {"Checking…", "Still reading this repository", A::None}},
        {std::nullopt, false, "commit_and_pr", "", true, {"Start run", "", A::Run}},
        {status(1, 0, false), true, "commit_and_pr", "", false, {"Commit 1 file", "", A::Run}},
        {status(1, 0, false), false, "commit_and_pr", "", true, {"Commit 1 file again", "", A::Run}},
        {status(3, 2, false), false, "commit_and_pr", "", false, {"Commit 3 files", "", A::Run}},
        {status(0, 0, false), false, "commit_and_pr", "", true, {"Nothing to commit", nothing_reason, A::None}},
        {status(0, 1, false), false, "commit_and_pr", "", false, {"Push 1 commit & open PR", "", A::Run}},
        {status(0, 4, false), false, "commit_and_pr", "", true, {"Push 4 commits & open PR again", "", A::Run}},
        {status(0, 0, true), false, "review_and_merge", "15", false, {"Review #15", "", A::Run}},
        {status(0, 0, false), false, "review_and_merge", "15", true, {"Review #15 again", "", A::Run}},
        {status(0, 0, true), false, "review_and_merge", "", true, {"Review #12 again", "", A::Run}},
        {status(2, 0, false),
         false,
         "review_and_merge",
         "",
         true,
         {"No pull request", "No open pull request for `feature/x`", A::None}},
        {status(2, 0, false), false, "my_flow", "", false, {"Start run", "", A::Run}},
        {status(2, 0, false), false, "", "", true, {"Start run again", "", A::Run}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(probe::affordance(c.s, c.probing, c.flow, c.pr, c.started), c.want) << "case " << i;
    }
    // stop always uses the "No pull request" label and no action, with the given reason.
    EXPECT_EQ(Affordance::stop("why"), (Affordance{"No pull request", "why", A::None}));
}

// ---- probing real repositories -----------------------------------------

const std::string kFields = std::string(probe::kPrFields);

// Members are built in declaration order, so the isolated environment exists before the repository
// and before cli installs its fake commands in env.bin().
class ProbeRepo : public ::testing::Test {
protected:
    support::IsolatedEnv env;
    support::TempRepo repo;
    support::FakeCli cli{env.bin()};

    // Two local commits not on origin, one commit on origin not pulled, two changes.
    void diverge() {
        // The second clone pushes one commit to origin that this repo fetches but does not merge,
        // giving behind 1. Two local commits give ahead 2, and the modified README plus the
        // untracked file give 2 changes.
        auto other = repo.clone("other");
        support::write_file(other / "theirs.txt", "theirs\n");
        support::sh("git add -A && git commit -q -m theirs && git push -q origin main", other.string());
        // Without the fetch origin/main would not know the pushed commit and behind would read 0.
        repo.git({"fetch", "-q", "origin"});
        for (auto name : {"one", "two"}) {
            repo.write(std::string(name) + ".txt", name);
            repo.commit_all(name);
        }
        repo.write("README.md", "changed\n");
        repo.write("new.txt", "untracked\n");
    }
    // run_task blocks until the probe coroutine finishes and hands back its result.
    RepoStatus run_probe() { return run_task(probe::probe(repo.dir())); }
};

// The tag sits on origin/main~1, the commit just before "theirs", so one commit is unreleased. One
// passing check plus one pending status gives Pending. The list entry without a number is dropped,
// and number 13 is kept with empty defaults. Changes with pending checks give Uncommitted.
TEST_F(ProbeRepo, GitHubRepository) {
    diverge();
    repo.git({"tag", "v1.0", "origin/main~1"});
    repo.git({"remote", "set-url", "origin", "https://github.com/acme/widget.git"});
    const std::string view = R"({"number": 12, "title": "Add x", "url": "https://github.com/acme/widget/pull/12",
        "state": "OPEN", "changedFiles": 3, "additions": 10, "deletions": 1, "commits": [{}, {}],
        "statusCheckRollup": [
          {"__typename": "CheckRun", "name": "build", "status": "COMPLETED", "conclusion": "SUCCESS",
           "detailsUrl": "https://github.com/acme/widget/actions/runs/1/job/2"},
          {"__typename": "StatusContext", "context": "ci/ext", "state": "PENDING",
           "targetUrl": "https://ci.example.org/1"}]})";
    const std::string list =
        "[" + view + R"(, {"number": 13, "title": "Other", "state": "OPEN"}, {"title": "no number"}])";
    // FakeCli answers only an exact argument list, so these lines also pin the gh arguments the
    // probe must use.
    cli.on("gh", {"pr", "view", "--json", kFields}, view);
    cli.on("gh", {"pr", "list", "--state", "open", "--json", kFields}, list);

    auto s = run_probe();
    EXPECT_EQ(s.branch, "main");
    EXPECT_EQ(s.forge, Forge::github());
    EXPECT_EQ(s.changes, 2u);
    EXPECT_EQ(s.ahead, 2u);
    EXPECT_EQ(s.behind, 1u);
    EXPECT_EQ(s.unmerged, 2u);
    ASSERT_TRUE(s.pr);
    EXPECT_EQ(*s.pr,
              (PrBrief{"12", "Add x", "https://github.com/acme/widget/pull/12", 3, 10, 1, 2, ChecksState::Pending}));
    ASSERT_EQ(s.open_prs.size(), 2u);
    EXPECT_EQ(s.open_prs[0], *s.pr);
    EXPECT_EQ(s.open_prs[1].number, "13");
    EXPECT_EQ(s.open_prs_error, std::nullopt);
    EXPECT_EQ(s.release.last_tag, "v1.0");
    EXPECT_EQ(s.release.unreleased, 1u);  // theirs, on origin/main after the tag
    EXPECT_EQ(s.summary(), "#12 · 3f");
    EXPECT_EQ(s.wants(), Wants::Uncommitted);

    auto calls = cli.calls_of("gh");
    // Exactly one view and one list call, both run in the repository folder, and az is never
    // started.
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& c : calls) EXPECT_EQ(c.cwd, repo.dir());
    EXPECT_TRUE(cli.calls_of("az").empty());
}

// An SSH-style GitHub URL is also recognised. The view's MERGED PR is discarded because it is not
// open. A list answer that is not JSON is reported with the "could not read gh output: " prefix.
TEST_F(ProbeRepo, GitHubPullRequestNotOpenAndUnreadableList) {
    repo.git({"remote", "set-url", "origin", "git@github.com:acme/widget.git"});
    cli.on("gh", {"pr", "view", "--json", kFields}, R"({"number": 12, "state": "MERGED"})");
    cli.on("gh", {"pr", "list", "--state", "open", "--json", kFields}, "Welcome to gh!\n");
    auto s = run_probe();
    EXPECT_FALSE(s.pr);
    EXPECT_TRUE(s.open_prs.empty());
    ASSERT_TRUE(s.open_prs_error);
    EXPECT_EQ(s.open_prs_error->rfind("could not read gh output: ", 0), 0u) << *s.open_prs_error;

    // An answer that is JSON but not a list is no list, and no error.
    cli.on("gh", {"pr", "list", "--state", "open", "--json", kFields}, R"({"message": "odd"})");
    // The failing view (exit 1, no PR for the branch) leaves pr empty and adds no error;
    // open_prs_error speaks only of the listing.
    cli.on("gh", {"pr", "view", "--json", kFields}, "", "no pull requests found for branch \"main\"\n", 1);
    s = run_probe();
    EXPECT_FALSE(s.pr);
    EXPECT_TRUE(s.open_prs.empty());
    EXPECT_EQ(s.open_prs_error, std::nullopt);
}

// The token from the environment is echoed back by gh on stderr. The error must show stderr with
// the token replaced by ***, then a blank line and the command that failed, and no "gho_" text
// anywhere.
TEST_F(ProbeRepo, GitHubListingFailsWithoutSecrets) {
    env.set("GH_TOKEN", "gho_secretsecretsecret");
    repo.git({"remote", "set-url", "origin", "https://github.com/acme/widget.git"});
    cli.on_prefix("gh", {"pr"}, "", "HTTP 401: Bad credentials for gho_secretsecretsecret\n", 1);
    auto s = run_probe();
    ASSERT_TRUE(s.open_prs_error);
    EXPECT_EQ(
        s.open_prs_error->rfind("HTTP 401: Bad credentials for ***\n\nwhile running: `gh pr list --state open", 0), 0u)
        << *s.open_prs_error;
    EXPECT_EQ(s.open_prs_error->find("gho_"), std::string::npos);
}

// PATH is narrowed to a folder holding only a git link, so gh cannot start. The listing error then
// begins "could not run `gh`: " while the git-derived fields are still read.
TEST_F(ProbeRepo, GhNotInstalled) {
    repo.git({"remote", "set-url", "origin", "https://github.com/acme/widget.git"});
    // Only git on PATH.
    auto only_git = env.root() / "only-git";
    support::fs::create_directories(only_git);
    // The lookup runs before PATH is replaced; only the first output line is kept as the path of
    // git.
    auto git = support::sh("command -v git").out;
    support::fs::create_symlink(git.substr(0, git.find('\n')), only_git / "git");
    env.set("PATH", only_git.string());

    auto s = run_probe();
    EXPECT_EQ(s.forge, Forge::github());
    EXPECT_FALSE(s.pr);
    EXPECT_TRUE(s.open_prs.empty());
    ASSERT_TRUE(s.open_prs_error);
    EXPECT_EQ(s.open_prs_error->rfind("could not run `gh`: ", 0), 0u) << *s.open_prs_error;
    EXPECT_EQ(s.branch, "main");  // git still answers
}

// A URL with a user name before the Azure host is still Azure. The topic branch has one commit
// that local main lacks, so unmerged is 1. The branch-scoped list finds the current PR, the
// whole-repository list fills open_prs, and the row with id 30.5 is dropped, leaving 2.
TEST_F(ProbeRepo, AzureRepository) {
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("t.txt", "t");
    repo.commit_all("topic work");
    repo.git({"remote", "set-url", "origin", "https://acme@dev.azure.com/acme/proj/_git/widget"});
    const std::string rows = R"([
      {"pullRequestId": 31, "title": "Topic", "sourceRefName": "refs/heads/topic", "targetRefName": "refs/heads/main",
       "repository": {"webUrl": "https://dev.azure.com/acme/proj/_git/widget"}},
      {"pullRequestId": 30.5, "title": "Broken"},
      {"pullRequestId": 29, "title": "Older", "sourceRefName": "refs/heads/old", "targetRefName": "refs/heads/main",
       "repository": {"webUrl": "https://dev.azure.com/acme/proj/_git/widget"}}])";
    cli.on("az", {"repos", "pr", "list", "--source-branch", "topic", "--status", "active", "--output", "json"},
           R"([{"pullRequestId": 31, "title": "Topic", "sourceRefName": "refs/heads/topic",
                "targetRefName": "refs/heads/main",
                "repository": {"webUrl": "https://dev.azure.com/acme/proj/_git/widget"}}])");
    cli.on("az", {"repos", "pr", "list", "--status", "active", "--output", "json"}, rows);

    auto s = run_probe();
    EXPECT_EQ(s.forge, Forge::azure());
    EXPECT_EQ(s.branch, "topic");
    ASSERT_TRUE(s.pr);
    EXPECT_EQ(*s.pr, (PrBrief{"31", "Topic", "https://dev.azure.com/acme/proj/_git/widget/pullrequest/31", 0, 0, 0, 0,
                              ChecksState::NotRead}));
    ASSERT_EQ(s.open_prs.size(), 2u);
    EXPECT_EQ(s.open_prs[1].number, "29");
    EXPECT_EQ(s.open_prs_error, std::nullopt);
    EXPECT_EQ(s.unmerged, 1u);
    EXPECT_EQ(s.ahead, 0u);  // no upstream for topic
    EXPECT_EQ(s.behind, 0u);
    auto calls = cli.calls_of("az");
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& c : calls) EXPECT_EQ(c.cwd, repo.dir());
    EXPECT_TRUE(cli.calls_of("gh").empty());

    // Rescripting the whole-repository listing to fail shows its stderr followed by the "while
    // running" note naming the az command.
    cli.on("az", {"repos", "pr", "list", "--status", "active", "--output", "json"}, "",
           "ERROR: you need to run the login command\n", 1);
    s = run_probe();
    ASSERT_TRUE(s.open_prs_error);
    EXPECT_EQ(
        s.open_prs_error->rfind("ERROR: you need to run the login command\n\nwhile running: `az repos pr list", 0), 0u)
        << *s.open_prs_error;
}

// With a detached HEAD the branch is empty, so only the whole-repository listing runs and no
// branch PR is chosen.
TEST_F(ProbeRepo, DetachedHeadOnAzureAsksForNoBranchPr) {
    repo.git({"remote", "set-url", "origin", "https://dev.azure.com/acme/proj/_git/widget"});
    repo.git({"checkout", "-q", "--detach", "HEAD"});
    cli.on("az", {"repos", "pr", "list", "--status", "active", "--output", "json"},
           R"([{"pullRequestId": 1, "title": "Someone else's"}])");
    auto s = run_probe();
    EXPECT_EQ(s.branch, "");
    EXPECT_FALSE(s.pr);  // not the first active pull request of the whole repository
    EXPECT_EQ(s.open_prs.size(), 1u);
    ASSERT_EQ(cli.calls_of("az").size(), 1u);
}

// Any other host becomes unsupported with that host name, runs no client, and with no PR, changes
// or release the status is Clean with an empty summary.
TEST_F(ProbeRepo, UnsupportedHostRunsNoForgeClient) {
    repo.git({"remote", "set-url", "origin", "git@git.example.org:group/widget.git"});
    auto s = run_probe();
    EXPECT_EQ(s.forge, Forge::unsupported("git.example.org"));
    EXPECT_FALSE(s.pr);
    EXPECT_TRUE(s.open_prs.empty());
    EXPECT_EQ(s.open_prs_error, std::nullopt);
    EXPECT_TRUE(cli.calls().empty());
    EXPECT_EQ(s.summary(), "");
    EXPECT_EQ(s.wants(), Wants::Clean);
}

// The copy's origin is the first repository's working folder, so the forge is unsupported with
// that path, and its label wraps the path in parentheses.
TEST_F(ProbeRepo, CloneOfACloneNamesItsOriginFolderAndRunsNoForgeClient) {
    const auto copy = repo.clone_of_work("copy");
    support::write_file(copy / "new.txt", "new\n");
    auto s = run_task(probe::probe(copy.string()));
    EXPECT_EQ(s.forge, Forge::unsupported(repo.dir()));
    EXPECT_EQ(s.forge.label(), "unsupported (" + repo.dir() + ")");
    EXPECT_EQ(s.branch, "main");
    EXPECT_EQ(s.changes, 1u);
    EXPECT_EQ(s.open_prs_error, std::nullopt);
    EXPECT_TRUE(cli.calls().empty());
}

// With origin removed the forge is none and the three commits are counted against local main.
// There is no upstream, so ahead stays 0 while unmerged is 3, which gives NeedsPr.
TEST_F(ProbeRepo, NoOriginCountsAgainstTheLocalBase) {
    repo.git({"remote", "remove", "origin"});
    repo.git({"checkout", "-q", "-b", "feature"});
    for (auto name : {"a", "b", "c"}) {
        repo.write(std::string(name) + ".txt", name);
        repo.commit_all(name);
    }
    auto s = run_probe();
    EXPECT_EQ(s.forge, Forge::none());
    EXPECT_EQ(s.branch, "feature");
    EXPECT_EQ(s.unmerged, 3u);  // origin/main is gone; local main is the base
    EXPECT_EQ(s.ahead, 0u);
    EXPECT_EQ(s.summary(), "3 ahead");
    EXPECT_EQ(s.wants(), Wants::NeedsPr);
    EXPECT_TRUE(cli.calls().empty());
}

// In a repository with nothing committed the branch still reads main, the one untracked file
// counts as a change, all commit counts are zero and nothing is releasable.
TEST(ProbeRepoUnborn, NothingCommittedYet) {
    support::IsolatedEnv env;
    support::TempRepo repo(false);
    repo.write("a.txt", "a");
    auto s = run_task(probe::probe(repo.dir()));
    EXPECT_EQ(s.branch, "main");
    EXPECT_EQ(s.changes, 1u);
    EXPECT_EQ(s.ahead, 0u);
    EXPECT_EQ(s.behind, 0u);
    EXPECT_EQ(s.unmerged, 0u);
    EXPECT_FALSE(s.release.releasable);
    EXPECT_EQ(s.forge, Forge::unsupported(repo.origin().string()));  // a local folder as origin
}

// A folder that is no repository yields a status equal to the default one, with no field filled.
TEST(ProbeRepoMissing, NotARepository) {
    support::IsolatedEnv env;
    support::TempDir dir;
    auto s = run_task(probe::probe(dir.str()));
    EXPECT_EQ(s, RepoStatus{});
}

}  // namespace
