// merge and sync against real repositories (a bare origin and a
// second clone that pushes from elsewhere) and the fake gh/az.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/run/review.hpp"
#include "services/run/review_fixture.hpp"
#include "support/support.hpp"

namespace {

using namespace review_fixture::names;

// The fake gh answers only this exact argument list, so a passing merge shows that the number is
// passed unchanged and that squash and branch deletion are always asked for. The recorded working
// directory is compared with the canonical repository path, so the command must run inside the
// resolved repository directory.
TEST_F(ReviewSteps, MergeOnGithub) {
    cli.on("gh", {"pr", "merge", "7", "--squash", "--delete-branch"}, "✓ Squashed and merged pull request #7\n");
    auto r = run_task(review::merge(repo.dir(), run_with({{"forge", "github"}, {"pr_number", "7"}})));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().summary, "merged #7");
    EXPECT_EQ(r.value().detail, "✓ Squashed and merged pull request #7\n");
    EXPECT_EQ(r.value().artifacts, (Artifacts{{"merge_output", "✓ Squashed and merged pull request #7\n"}}));
    auto calls = cli.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cwd, fs::canonical(repo.path()).string());

    // Output that is only blanks still goes whole into the merge_output artifact, but the detail
    // falls back to the summary text.
    cli.on("gh", {"pr", "merge", "7", "--squash", "--delete-branch"}, " \n");
    auto quiet = run_task(review::merge(repo.dir(), run_with({{"forge", "github"}, {"pr_number", "7"}})));
    ASSERT_TRUE(quiet.ok());
    EXPECT_EQ(quiet.value().detail, "merged #7");
    EXPECT_EQ(quiet.value().artifacts, (Artifacts{{"merge_output", " \n"}}));

    // Blanks around a number are not part of it.
    cli.clear_calls();
    // Clearing the calls first makes the count below exact: each of the three spellings trims to
    // 12 and matches this one registration, so three runs give three calls.
    cli.on("gh", {"pr", "merge", "12", "--squash", "--delete-branch"}, "");
    for (std::string given : {"12", " 12 ", "\t12\n"}) {
        auto padded = run_task(review::merge(repo.dir(), run_with({{"forge", "github"}, {"pr_number", given}})));
        ASSERT_TRUE(padded.ok()) << padded.error().message;
        EXPECT_EQ(padded.value().summary, "merged #12");
    }
    EXPECT_EQ(cli.calls().size(), 3u);
}

// A failed command's message is its stderr, a blank line, then "while running:" and the command in
// backticks. The abandon remedy is only offered, not run: output is empty and running, done and
// retry are all false.
TEST_F(ReviewSteps, NotMergeableOffersToAbandon) {
    const std::string refusal = "X Pull request #7 is not mergeable: the merge commit cannot be cleanly created.";
    cli.on("gh", {"pr", "merge", "7", "--squash", "--delete-branch"}, "", refusal, 1);
    auto r = run_task(review::merge(repo.dir(), run_with({{"forge", "github"}, {"pr_number", "7"}})));
    ASSERT_FALSE(r.ok());
    const auto& f = r.error();
    EXPECT_EQ(f.message, refusal + "\n\nwhile running: `gh pr merge 7 --squash --delete-branch`");
    ASSERT_EQ(f.remedies.size(), 1u);
    const auto& fix = f.remedies[0];
    const std::string comment =
        "Closing — conflicts with the base branch and this run is being abandoned rather than resolved.";
    EXPECT_EQ(fix.label, "Abandon — close #7 without merging");
    EXPECT_EQ(fix.program, "gh");
    EXPECT_EQ(fix.args, (Args{"pr", "close", "7", "--comment", comment}));
    EXPECT_EQ(fix.command, "gh pr close 7 --comment " + comment);
    EXPECT_EQ(fix.output, "");
    EXPECT_FALSE(fix.running);
    EXPECT_FALSE(fix.done);
    EXPECT_FALSE(fix.retry);

    // A failure that is not the not-mergeable refusal still fails, but it gets no remedy.
    cli.on("gh", {"pr", "merge", "7", "--squash", "--delete-branch"}, "", "GraphQL: Base branch was modified", 1);
    auto other_failure = run_task(review::merge(repo.dir(), run_with({{"forge", "github"}, {"pr_number", "7"}})));
    ASSERT_FALSE(other_failure.ok());
    EXPECT_TRUE(other_failure.error().remedies.empty());
}

// A successful az update prints nothing, so the detail falls back to the summary while
// merge_output holds the empty string.
TEST_F(ReviewSteps, MergeOnAzure) {
    const Args complete{"repos", "pr",       "update", "--id", "7", "--status", "completed", "--delete-source-branch",
                        "true",  "--output", "none"};
    cli.on("az", complete, "");
    auto r = run_task(review::merge(repo.dir(), run_with({{"forge", "azure"}, {"pr_number", "7"}})));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().summary, "merged #7");
    EXPECT_EQ(r.value().detail, "merged #7");
    EXPECT_EQ(r.value().artifacts, (Artifacts{{"merge_output", ""}}));

    cli.on("az", complete, "", "ERROR: The pull request is not mergeable", 1);
    auto f = run_task(review::merge(repo.dir(), run_with({{"forge", "azure"}, {"pr_number", "7"}})));
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(
        f.error().message,
        "ERROR: The pull request is not mergeable\n\nwhile running: `az repos pr update --id 7 --status completed "
        "--delete-source-branch true --output none`");
    EXPECT_TRUE(f.error().remedies.empty());  // closing it is a GitHub fix
}

// Every refusal happens before any command starts, which is why no call is recorded at the end. A
// missing forge reads as unsupported with an empty host. A pr_number that is missing, empty or
// only blanks counts as no number.
TEST_F(ReviewSteps, MergeRefusals) {
    struct Case {
        std::map<std::string, std::string> artifacts;
        std::string want;
    };
    const std::string no_number = "No pull request number to merge — find the pull request first. Nothing was run.";
    // Six fixed cases plus eleven bad numbers for each of two forges make 28 cases. Leading zeros,
    // signs, a leading "--", embedded blanks or newlines, and a 20-digit value are all refused for
    // both forges.
    std::vector<Case> cases = {
        {{{"forge", "unsupported:gitlab.com"}, {"pr_number", "7"}}, "Cannot merge on unsupported (gitlab.com)."},
        {{{"pr_number", "7"}}, "Cannot merge on unsupported ()."},
        {{{"forge", "none"}, {"pr_number", "7"}}, "Cannot merge on no remote."},
        {{{"forge", "github"}}, no_number},
        {{{"forge", "github"}, {"pr_number", "  "}}, no_number},
        {{{"forge", "azure"}, {"pr_number", ""}}, no_number},
    };
    // Anything but a positive whole number, as the find step writes one.
    for (std::string bad :
         {"0", "-1", "--admin", "12a", "+3", "007", "00", "1 2", "7\n8", "1.5", "99999999999999999999"})
        for (const char* forge : {"github", "azure"})
            cases.push_back({{{"forge", forge}, {"pr_number", bad}},
                             "refusing the pull request number `" + bad +
                                 "` — only a positive whole number is merged. Nothing was run."});
    // Each case runs on a fresh run built from its artifacts alone, so a refusal cannot depend on
    // an earlier case.
    for (const auto& c : cases) {
        auto r = run_task(review::merge(repo.dir(), run_with(c.artifacts)));
        ASSERT_FALSE(r.ok()) << c.want;
        EXPECT_EQ(r.error().message, c.want);
        EXPECT_TRUE(r.error().remedies.empty());
    }
    EXPECT_TRUE(cli.calls().empty());
}

// The repository sits on a feature branch while the second clone pushes a new commit to origin's
// main. Sync has to switch to main and then fast-forward it to origin/main.
TEST_F(ReviewSteps, SyncReturnsToTheBaseBranchUpToDate) {
    repo.git({"checkout", "-q", "-b", "feature"});
    // The merge lands on origin/main from elsewhere.
    other_git({"checkout", "-q", "main"});
    support::write_file(other / "merged.txt", "merged\n");
    other_git({"add", "-A"});
    other_git({"commit", "-q", "-m", "squashed"});
    other_git({"push", "-q", "origin", "main"});

    // The base branch comes from the pr_base artifact.
    auto r = run_task(review::sync(repo.dir(), run_with({{"pr_base", "main"}})));
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto& o = r.value();
    EXPECT_EQ(o.summary, "on main, up to date");
    ASSERT_EQ(o.artifacts.size(), 1u);
    EXPECT_EQ(o.artifacts[0].first, "sync_output");
    const std::string& out = o.artifacts[0].second;
    // The checkout's words run straight into the pull's.
    EXPECT_EQ(out.rfind("Your branch is up to date with 'origin/main'.\nUpdating ", 0), 0u) << out;
    // The detail is the sync_output text with trailing spaces and newlines cut off.
    EXPECT_EQ(o.detail, out.substr(0, out.find_last_not_of(" \n") + 1));
    EXPECT_EQ(current_branch(), "main");
    EXPECT_EQ(repo.git_out({"rev-parse", "HEAD"}), repo.git_out({"rev-parse", "origin/main"}));
    EXPECT_TRUE(fs::exists(repo.path() / "merged.txt"));
}

// A base branch known only on origin is created from it, even when a file of
// the same name would make a bare `git checkout` restore that file instead.
TEST_F(ReviewSteps, SyncNeverTakesTheBaseForAPath) {
    // release exists only on origin at first. The committed file named release on feature is what
    // would make a bare checkout take the name as a path. The fetch makes origin/release known
    // locally, so sync can create the branch from it.
    push_branch("release", {{"r.txt", "r\n"}});
    repo.git({"checkout", "-q", "-b", "feature"});
    repo.write("release", "a tracked file called like the branch\n");
    repo.commit_all("file named release");
    repo.git({"fetch", "-q", "origin"});
    auto r = run_task(review::sync(repo.dir(), run_with({{"pr_base", "release"}})));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(current_branch(), "release");
    EXPECT_EQ(repo.git_out({"rev-parse", "HEAD"}), repo.git_out({"rev-parse", "origin/release"}));
}

// The failing command is shown as `git checkout nosuch --`. The trailing "--" forces the name to
// be read as a branch, and after the failure the repository stays on feature.
TEST_F(ReviewSteps, SyncFailures) {
    repo.git({"checkout", "-q", "-b", "feature"});
    auto missing = run_task(review::sync(repo.dir(), run_with({{"pr_base", "nosuch"}})));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "fatal: invalid reference: nosuch\n\nwhile running: `git checkout nosuch --`");
    EXPECT_EQ(current_branch(), "feature");

    // Local main and origin/main have gone separate ways: no fast-forward.
    repo.git({"checkout", "-q", "main"});
    // The local commit on main and the pushed commit on origin's main give the two branches
    // separate histories, so `git pull --ff-only` has to fail.
    repo.write("local.txt", "local\n");
    repo.commit_all("local only");
    repo.git({"checkout", "-q", "feature"});
    other_git({"checkout", "-q", "main"});
    support::write_file(other / "remote.txt", "remote\n");
    other_git({"add", "-A"});
    other_git({"commit", "-q", "-m", "remote only"});
    other_git({"push", "-q", "origin", "main"});
    auto diverged = run_task(review::sync(repo.dir(), run_with({{"pr_base", "main"}})));
    ASSERT_FALSE(diverged.ok());
    EXPECT_NE(diverged.error().message.find("while running: `git pull --ff-only`"), std::string::npos)
        << diverged.error().message;
    EXPECT_EQ(current_branch(), "main");  // the checkout is not undone
}

}  // namespace
