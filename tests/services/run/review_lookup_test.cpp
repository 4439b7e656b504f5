// find_pr and pr_status against a real repository and the fake gh/az.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/run/review.hpp"
#include "support/support.hpp"

namespace review = services::review;
namespace flow = services::flow;
using services::catalogue::StepKind;
using services::graph::RunState;
using support::run_task;
using Args = std::vector<std::string>;

namespace {

// The exact --json field lists the step passes to gh. The fake client answers only when these
// arguments match.
const std::string kFindFields = "number,title,url,state,baseRefName,headRefName,isDraft";
const std::string kStatusFields = "statusCheckRollup,mergeable,mergeStateStatus";
// The field lists as an error message shortens them.
const std::string kFindShown = "number,title,url,state,baseRefName,headR… (54 chars)";
// Error messages shorten long arguments to their first 40 characters followed by the full length.
// kStatusFields is 44 characters long, so it shows as "…mergeSt" plus "(44 chars)". kFindFields is
// 54 characters long and is cut after "headR".
const std::string kStatusShown = "statusCheckRollup,mergeable,mergeStateSt… (44 chars)";

// The repository is switched to a local branch named feature, which stands in as the head when an
// answer leaves it out. The fake gh and az on PATH record every call.
class ReviewLookup : public ::testing::Test {
protected:
    void SetUp() override { repo.git({"checkout", "-q", "-b", "feature"}); }

    RunState run_with(std::map<std::string, std::string> artifacts) {
        RunState s;
        s.artifacts = std::move(artifacts);
        return s;
    }
    flow::StepResult find(std::map<std::string, std::string> artifacts) {
        return run_task(review::find_pr(repo.dir(), run_with(std::move(artifacts))));
    }
    flow::StepResult status(std::map<std::string, std::string> artifacts) {
        return run_task(review::pr_status(repo.dir(), run_with(std::move(artifacts))));
    }
    // Recorded working directories are compared with the canonical repository path.
    std::string here() const { return std::filesystem::canonical(repo.path()).string(); }

    support::IsolatedEnv env;
    support::TempRepo repo;
    support::FakeCli cli{env.bin()};
};

using Artifacts = std::vector<std::pair<std::string, std::string>>;

// With no selected number, gh pr view is given none and looks up the current branch's pull
// request. The detail reads "#N  title", then the URL, a blank line, and "head → base".
TEST_F(ReviewLookup, GithubOpenPullRequestOfTheBranch) {
    cli.on("gh", {"pr", "view", "--json", kFindFields},
           R"({"number":12,"title":"Fix the parser","url":"https://github.com/o/r/pull/12","state":"OPEN",)"
           R"("baseRefName":"develop","headRefName":"fix/parser","isDraft":false})");
    auto r = find({{"forge", "github"}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto& o = r.value();
    EXPECT_EQ(o.summary, "#12 Fix the parser");
    EXPECT_EQ(o.detail, "#12  Fix the parser\nhttps://github.com/o/r/pull/12\n\nfix/parser → develop");
    EXPECT_EQ(o.artifacts, (Artifacts{{"pr_number", "12"},
                                      {"pr_title", "Fix the parser"},
                                      {"pr_url", "https://github.com/o/r/pull/12"},
                                      {"pr_base", "develop"},
                                      {"pr_head", "fix/parser"}}));
    EXPECT_FALSE(o.nothing_to_do);
    auto calls = cli.calls_of("gh");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cwd, here());
}

// The selected number " 31\n" is trimmed before it is passed to gh. With fields missing, the URL
// is empty, the base reads master and the head is the current branch. A draft adds a closing line
// to the detail.
TEST_F(ReviewLookup, GithubSelectedDraftWithMissingFields) {
    cli.on("gh", {"pr", "view", "31", "--json", kFindFields}, R"({"number":31,"title":"WIP","isDraft":true})");
    auto r = find({{"forge", "github"}, {"selected_pr_number", " 31\n"}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto& o = r.value();
    EXPECT_EQ(o.detail, "#31  WIP\n\n\nfeature → master\n\nThis is a draft.");
    EXPECT_EQ(
        o.artifacts,
        (Artifacts{
            {"pr_number", "31"}, {"pr_title", "WIP"}, {"pr_url", ""}, {"pr_base", "master"}, {"pr_head", "feature"}}));
}

// Only a positive JSON integer that fits counts as a number. A string, a fraction, zero or an
// overflowing value gives the same message. A negative value is quoted in its own message, with
// "#" for GitHub and "!" for Azure.
TEST_F(ReviewLookup, PullRequestWithoutAUsableNumberFailsTheFind) {
    struct Case {
        std::string forge;
        std::string answer;
        std::string message;
    };
    const std::string gh_none = "gh found a pull request without a number; nothing was used.";
    const std::string az_none = "az found a pull request without a number; nothing was used.";
    std::vector<Case> cases = {
        {"github", R"({"title":"No number","state":"OPEN"})", gh_none},
        {"github", R"({"number":"12","state":"OPEN"})", gh_none},
        {"github", R"({"number":1.5,"state":"OPEN"})", gh_none},
        {"github", R"({"number":0,"state":"OPEN"})", gh_none},
        {"github", R"({"number":-4,"state":"OPEN"})",
         "gh found a pull request numbered #-4, which is not a valid number; nothing was used."},
        {"github", R"({"number":99999999999999999999,"state":"OPEN"})", gh_none},
        {"azure", R"([{"title":"No id"}])", az_none},
        {"azure", R"([{"pullRequestId":-2}])",
         "az found a pull request numbered !-2, which is not a valid number; nothing was used."},
    };
    // Without a selected number, gh views the branch's pull request and az lists the active ones
    // whose source branch is feature.
    for (const auto& c : cases) {
        if (c.forge == "github")
            cli.on("gh", {"pr", "view", "--json", kFindFields}, c.answer);
        else
            cli.on("az",
                   {"repos", "pr", "list", "--source-branch", "feature", "--status", "active", "--output", "json"},
                   c.answer);
        auto r = find({{"forge", c.forge}});
        ASSERT_FALSE(r.ok()) << c.answer << ": " << r.value().summary;
        EXPECT_EQ(r.error().message, c.message) << c.answer;
    }
}

// A pull request that is not open, in any letter case, is nothing to do and leaves no artifacts.
// An unusable number shows as #0 here instead of failing the step. The message names the base when
// it is known and otherwise says "the base branch". It always names the current branch, even when
// the answer gives a different head.
TEST_F(ReviewLookup, GithubPullRequestNoLongerOpenIsNothingToDo) {
    struct Case {
        std::string answer;
        std::string text;
    };
    std::vector<Case> cases = {
        {R"({"number":12,"state":"MERGED","baseRefName":"main","headRefName":"other"})",
         "Pull request #12 for `feature` is MERGED. Nothing to review — switch to main and pull."},
        {R"({"number":"12","state":"closed"})",
         "Pull request #0 for `feature` is closed. Nothing to review — switch to the base branch and pull."},
        {R"({"number":12.5,"state":"Closed"})",
         "Pull request #0 for `feature` is Closed. Nothing to review — switch to the base branch and pull."},
    };
    for (const auto& c : cases) {
        cli.on("gh", {"pr", "view", "12", "--json", kFindFields}, c.answer);
        auto r = find({{"forge", "github"}, {"selected_pr_number", "12"}});
        ASSERT_TRUE(r.ok()) << c.answer;
        EXPECT_EQ(r.value().summary, c.text);
        EXPECT_EQ(r.value().detail, c.text);
        EXPECT_TRUE(r.value().artifacts.empty());
        EXPECT_TRUE(r.value().nothing_to_do);
    }
}

// Two gh errors map to plain messages: no pull request for the branch, and a selected one that is
// not open. These match case-sensitively, so any other stderr is passed through together with the
// shortened command. A reply that is not JSON, even with exit 0, fails with the parse error.
TEST_F(ReviewLookup, GithubFailures) {
    struct Case {
        const char* name;
        std::string selected;
        std::string out, err;
        int exit;
        std::string want;  // the message, or its beginning when `prefix`
        bool prefix = false;
    };
    std::vector<Case> cases = {
        {"none for the branch", "", "", "no pull requests found for branch \"feature\"", 1,
         "No open pull request for `feature`. Run the commit flow first."},
        {"selected one not open", "9", "", "no open pull requests match", 1, "Pull request #9 is not open."},
        {"other gh error", "", "", "HTTP 401: Bad credentials", 1,
         "HTTP 401: Bad credentials\n\nwhile running: `gh pr view --json " + kFindShown + "`"},
        {"letters differ", "", "", "No pull requests found", 1,
         "No pull requests found\n\nwhile running: `gh pr view --json " + kFindShown + "`"},
        {"not JSON", "", "<html>", "", 0, "could not read the gh response: [json.exception.parse_error", true},
    };
    for (const auto& c : cases) {
        // The arguments are built the way the step builds them: the number goes in only when one
        // is selected.
        Args args{"pr", "view"};
        if (!c.selected.empty()) args.push_back(c.selected);
        args.insert(args.end(), {"--json", kFindFields});
        cli.on("gh", args, c.out, c.err, c.exit);
        auto r = find({{"forge", "github"}, {"selected_pr_number", c.selected}});
        ASSERT_FALSE(r.ok()) << c.name;
        const auto& f = r.error();
        if (c.prefix)
            EXPECT_EQ(f.message.rfind(c.want, 0), 0u) << c.name << ": " << f.message;
        else
            EXPECT_EQ(f.message, c.want) << c.name;
        EXPECT_TRUE(f.remedies.empty());
    }
}

// A number starting with "-" is refused for both forges and as pr_number for the status step. The
// refusal happens before any client runs, so no calls are recorded.
TEST_F(ReviewLookup, OptionLikeNumberNeverReachesTheClient) {
    for (const char* forge : {"github", "azure"}) {
        auto r = find({{"forge", forge}, {"selected_pr_number", "--web"}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message,
                  "refusing the pull request number `--web` — it begins with \"-\" and would be read as an option");
    }
    auto s = status({{"forge", "github"}, {"pr_number", "-R"}});
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(cli.calls().empty());
}

// Looking up by id accepts a completed pull request. Every leading refs/heads/ is removed from the
// ref names, and the URL is the repository's webUrl followed by /pullrequest/<id>.
TEST_F(ReviewLookup, AzureShowAndList) {
    cli.on("az", {"repos", "pr", "show", "--id", "7", "--output", "json"},
           R"({"pullRequestId":7,"title":"Bump","status":"completed","sourceRefName":"refs/heads/refs/heads/topic",)"
           R"("targetRefName":"refs/heads/develop","repository":{"webUrl":"https://dev.azure.com/o/p/_git/r"}})");
    auto r = find({{"forge", "azure"}, {"selected_pr_number", "7"}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().summary, "!7 Bump");
    EXPECT_EQ(r.value().detail, "!7  Bump\nhttps://dev.azure.com/o/p/_git/r/pullrequest/7\n\ntopic → develop");
    EXPECT_EQ(r.value().artifacts, (Artifacts{{"pr_number", "7"},
                                              {"pr_title", "Bump"},
                                              {"pr_url", "https://dev.azure.com/o/p/_git/r/pullrequest/7"},
                                              {"pr_base", "develop"},
                                              {"pr_head", "topic"}}));

    // The list uses its first entry. Its own sourceRefName is ignored in favour of the current
    // branch. With no repository the URL is just "/pullrequest/8", and with no target ref the base
    // reads main.
    cli.on("az", {"repos", "pr", "list", "--source-branch", "feature", "--status", "active", "--output", "json"},
           R"([{"pullRequestId":8,"title":"Mine","sourceRefName":"refs/heads/elsewhere"},{"pullRequestId":9}])");
    auto l = find({{"forge", "azure"}});
    ASSERT_TRUE(l.ok()) << l.error().message;
    EXPECT_EQ(l.value().detail, "!8  Mine\n/pullrequest/8\n\nfeature → main");
    EXPECT_EQ(l.value().artifacts[4], (std::pair<std::string, std::string>{"pr_head", "feature"}));
    for (const auto& c : cli.calls()) EXPECT_EQ(c.cwd, here());
}

// Neither a branch nor a chosen number ever reaches az as a file name.
TEST_F(ReviewLookup, AzureReadsNoFile) {
    // A branch name starting with "@" is sent as refs/heads/@feature and never bare, and the
    // recorded call shows that az read no files.
    repo.git({"checkout", "-q", "-b", "@feature"});
    cli.on("az",
           {"repos", "pr", "list", "--source-branch", "refs/heads/@feature", "--status", "active", "--output", "json"},
           R"([{"pullRequestId":8,"title":"Mine"}])");
    auto l = find({{"forge", "azure"}});
    ASSERT_TRUE(l.ok()) << l.error().message;
    EXPECT_EQ(l.value().artifacts[4], (std::pair<std::string, std::string>{"pr_head", "@feature"}));
    ASSERT_EQ(cli.calls().size(), 1u);
    EXPECT_TRUE(cli.calls()[0].files.empty());

    // Clears the record so the next check sees only calls made by the refused lookup.
    cli.clear_calls();
    auto s = find({{"forge", "azure"}, {"selected_pr_number", "@/etc/passwd"}});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message.rfind("refusing the id `@/etc/passwd` — az reads a value that begins with \"@\"", 0),
              0u)
        << s.error().message;
    EXPECT_TRUE(cli.calls().empty());
}

// An empty list, or an object where a list is expected, means no active pull request. Output that
// is not JSON fails with a parse message. A non-zero exit passes az's stderr through with the
// command, whose arguments are short enough to appear in full.
TEST_F(ReviewLookup, AzureFailures) {
    const Args list{"repos", "pr", "list", "--source-branch", "feature", "--status", "active", "--output", "json"};
    struct Case {
        std::string out, err;
        int exit;
        std::string want;
        bool prefix = false;
    };
    std::vector<Case> cases = {
        {"[]", "", 0, "No active pull request for `feature`."},
        {R"({"pullRequestId":3})", "", 0, "No active pull request for `feature`."},
        {"not json", "", 0, "could not read az output: ", true},
        {"", "ERROR: TF401019: The Git repository does not exist", 1,
         "ERROR: TF401019: The Git repository does not exist\n\nwhile running: `az repos pr list --source-branch "
         "feature --status active --output json`"},
    };
    for (const auto& c : cases) {
        cli.on("az", list, c.out, c.err, c.exit);
        auto r = find({{"forge", "azure"}});
        ASSERT_FALSE(r.ok()) << c.out;
        if (c.prefix)
            EXPECT_EQ(r.error().message.rfind(c.want, 0), 0u) << r.error().message;
        else
            EXPECT_EQ(r.error().message, c.want);
    }
}

// On a detached HEAD the branch name is empty. The step fails before running az rather than
// listing with an empty source branch.
TEST_F(ReviewLookup, AzureOnDetachedHeadDoesNotListEveryPullRequest) {
    repo.git({"checkout", "-q", "--detach"});
    auto r = find({{"forge", "azure"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "No active pull request for ``.");
    EXPECT_TRUE(cli.calls().empty());
}

// The forge artifact decides the wording. A missing forge reads "unsupported ()", "none" reads "no
// remote", and "unsupported:<host>" puts the host in parentheses. A directory that is not a
// repository fails before any client is called.
TEST_F(ReviewLookup, OtherForgesAndNoRepository) {
    struct Case {
        std::map<std::string, std::string> artifacts;
        std::string want;
    };
    std::vector<Case> cases = {
        {{}, "Cannot look up pull requests on unsupported ()."},
        {{{"forge", "none"}}, "Cannot look up pull requests on no remote."},
        {{{"forge", "unsupported:git.example.com"}}, "Cannot look up pull requests on unsupported (git.example.com)."},
    };
    for (const auto& c : cases) {
        auto r = find(c.artifacts);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.want);
    }
    support::TempDir plain;
    auto r = run_task(review::find_pr(plain.str(), run_with({{"forge", "github"}})));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("not a git repository"), std::string::npos) << r.error().message;
    EXPECT_TRUE(cli.calls().empty());
}

// CheckRuns carry name, status, conclusion and detailsUrl, while StatusContexts carry context,
// state and targetUrl. This rollup yields 1 pass (lint), 5 failures (build, docs cancelled, e2e,
// pack, deploy errored) and 2 pending (ci/legacy and an unnamed run that is shown as "check"). Job
// logs are fetched only for build, e2e and pack. docs, which is cancelled and has a query after
// its job id, and deploy, which has no URL, get no fetch.
TEST_F(ReviewLookup, StatusWithFailingChecksAndTheirLogs) {
    const std::string run = "https://github.com/o/r/actions/runs/9/job/";
    cli.on(
        "gh", {"pr", "view", "5", "--json", kStatusFields},
        R"({"mergeable":"CONFLICTING","mergeStateStatus":"DIRTY","statusCheckRollup":[)"
        R"({"__typename":"CheckRun","name":"build","status":"COMPLETED","conclusion":"FAILURE","detailsUrl":")" +
            run +
            R"(111"},)"
            R"({"__typename":"CheckRun","name":"lint","status":"COMPLETED","conclusion":"SUCCESS","detailsUrl":")" +
            run +
            R"(112"},)"
            R"({"__typename":"StatusContext","context":"ci/legacy","state":"PENDING","targetUrl":"https://ci"},)"
            R"({"__typename":"CheckRun","name":"docs","status":"COMPLETED","conclusion":"CANCELLED","detailsUrl":")" +
            run +
            R"(113?pr=5"},)"
            R"({"__typename":"CheckRun","status":"IN_PROGRESS","conclusion":""},)"
            R"({"__typename":"CheckRun","name":"e2e","status":"COMPLETED","conclusion":"FAILURE","detailsUrl":")" +
            run +
            R"(114"},)"
            R"({"__typename":"CheckRun","name":"pack","status":"COMPLETED","conclusion":"FAILURE","detailsUrl":")" +
            run +
            R"(115"},)"
            R"({"__typename":"StatusContext","context":"deploy","state":"ERROR"}]})");
    // Each log line is tab-separated into job, step and timestamped text. Only the message after
    // the timestamp is kept, with its leading bytes, escape sequences and the "##[error]" marker
    // removed. The Post step's line does not appear in the detail.
    cli.on("gh", {"run", "view", "--job", "111", "--log-failed"},
           "build\tRun make\t2024-05-01T12:00:00.1000000Z \xEF\xBB\xBF"
           "cc -c main.c\n"
           "build\tRun make\t2024-05-01T12:00:00.2000000Z \x1b[31mmain.c:3: error: expected ';'\x1b[0m\n"
           "build\tRun make\t2024-05-01T12:00:00.3000000Z ##[error]Process completed with exit code 2.\n"
           "build\tPost\t2024-05-01T12:00:01.0000000Z cleaning up\n");
    // A failed log fetch shows gh's stderr in place of the log.
    cli.on("gh", {"run", "view", "--job", "114", "--log-failed"}, "", "HTTP 404: Not Found", 1);
    // A log holding only group markers and blank lines counts as unreadable.
    cli.on("gh", {"run", "view", "--job", "115", "--log-failed"}, "x\ty\t##[group]Run\nx\ty\t##[endgroup]\n\n");

    auto r = status({{"forge", "github"}, {"pr_number", "5"}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto& o = r.value();
    // The counts line comes first, then each check in rollup order, with its state padded to a
    // fixed width.
    const std::string summary =
        "1 passing, 5 failing, 2 pending\n"
        "  fail     build\n  pass     lint\n  pending  ci/legacy\n  fail     docs\n  pending  check\n"
        "  fail     e2e\n  fail     pack\n  fail     deploy";
    const std::string detail =
        "\n── build ──\ncc -c main.c\nmain.c:3: error: expected ';'\nProcess completed with exit "
        "code 2.\n" +
        run +
        "111\n"
        "\n── docs ──\n(no job log for this check)\n" +
        run +
        "113?pr=5\n"
        "\n── e2e ──\nHTTP 404: Not Found\n" +
        run +
        "114\n"
        "\n── pack ──\n(could not read the log)\n" +
        run +
        "115\n"
        "\n── deploy ──\n(no job log for this check)\n";
    // The detail is the checks summary, then the mergeable and merge-state lines, then one section
    // per failure with its log and URL.
    EXPECT_EQ(o.summary, "failing · DIRTY");
    EXPECT_EQ(o.detail, summary + "\n\nmergeable:   CONFLICTING\nmerge state: DIRTY\n" + detail);
    EXPECT_EQ(o.artifacts, (Artifacts{{"checks_summary", summary},
                                      {"checks_detail", detail},
                                      {"checks_state", "failing"},
                                      {"merge_state", "DIRTY"}}));

    // One view, then the logs one by one in rollup order, all in the repository.
    auto calls = cli.calls_of("gh");
    // One pr view followed by three log fetches, in rollup order.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].args, (Args{"run", "view", "--job", "111", "--log-failed"}));
    EXPECT_EQ(calls[2].args, (Args{"run", "view", "--job", "114", "--log-failed"}));
    EXPECT_EQ(calls[3].args, (Args{"run", "view", "--job", "115", "--log-failed"}));
    for (const auto& c : calls) EXPECT_EQ(c.cwd, here());
}

// An empty or missing rollup passes, and missing merge fields read UNKNOWN. QUEUED is pending and
// SKIPPED counts as passing. Any pending check makes the overall state pending. With no checks the
// summary keeps its trailing newline, and the detail artifact is empty when nothing failed.
TEST_F(ReviewLookup, StatusStates) {
    struct Case {
        std::string answer;
        std::string summary;
        std::string checks_summary;
        std::string state;
    };
    std::vector<Case> cases = {
        {R"({"statusCheckRollup":[],"mergeable":"MERGEABLE","mergeStateStatus":"CLEAN"})", "passing · CLEAN",
         "0 passing, 0 failing, 0 pending\n", "passing"},
        {R"({})", "passing · UNKNOWN", "0 passing, 0 failing, 0 pending\n", "passing"},
        {R"({"statusCheckRollup":[{"name":"a","status":"QUEUED"},{"name":"b","conclusion":"SKIPPED"}],)"
         R"("mergeStateStatus":"BLOCKED"})",
         "pending · BLOCKED", "1 passing, 0 failing, 1 pending\n  pending  a\n  pass     b", "pending"},
    };
    for (const auto& c : cases) {
        cli.on("gh", {"pr", "view", "5", "--json", kStatusFields}, c.answer);
        auto r = status({{"forge", "github"}, {"pr_number", "5"}});
        ASSERT_TRUE(r.ok()) << c.answer;
        const auto& o = r.value();
        EXPECT_EQ(o.summary, c.summary);
        ASSERT_EQ(o.artifacts.size(), 4u);
        EXPECT_EQ(o.artifacts[0].second, c.checks_summary);
        EXPECT_EQ(o.artifacts[1].second, "");
        EXPECT_EQ(o.artifacts[2].second, c.state);
    }
    cli.on("gh", {"pr", "view", "5", "--json", kStatusFields}, "{}");
    auto r = status({{"forge", "github"}, {"pr_number", "5"}});
    // With nothing read, the detail is the bare counts line followed by both merge lines as
    // UNKNOWN.
    EXPECT_EQ(r.value().detail, "0 passing, 0 failing, 0 pending\n\n\nmergeable:   UNKNOWN\nmerge state: UNKNOWN\n");
}

// Forges other than GitHub get a fixed answer of three artifacts, with no checks_detail, and no
// client call.
TEST_F(ReviewLookup, StatusElsewhereIsNotRead) {
    auto r = status({{"forge", "azure"}, {"pr_number", "5"}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().summary, "not available");
    EXPECT_EQ(r.value().detail,
              "Check status is only read from GitHub so far. Review the policies in the browser before merging.");
    EXPECT_EQ(r.value().artifacts, (Artifacts{{"checks_summary", "unknown — not read on this forge"},
                                              {"checks_state", "unknown"},
                                              {"merge_state", "unknown"}}));
    EXPECT_TRUE(cli.calls().empty());
}

// A gh error passes through with the shortened command. A reply that is not JSON fails with the
// parse message.
TEST_F(ReviewLookup, StatusFailures) {
    cli.on("gh", {"pr", "view", "5", "--json", kStatusFields}, "", "GraphQL: Could not resolve to a PullRequest", 1);
    auto r = status({{"forge", "github"}, {"pr_number", "5"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "GraphQL: Could not resolve to a PullRequest\n\nwhile running: `gh pr view 5 --json " +
                                     kStatusShown + "`");
    cli.on("gh", {"pr", "view", "5", "--json", kStatusFields}, "oops");
    auto j = status({{"forge", "github"}, {"pr_number", "5"}});
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().message.rfind("could not read the gh response: ", 0), 0u);
}

}  // namespace
