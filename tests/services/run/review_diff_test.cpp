// pr_diff and the branch-name check against real repositories (a bare
// origin and a second clone that pushes from elsewhere).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/run/review.hpp"
#include "services/run/review_fixture.hpp"
#include "support/support.hpp"

namespace {

using namespace review_fixture::names;

// The branches are pushed from the second clone, so the step has to fetch them. The expected stat
// and diff come from git itself over the three-dot range origin/main...origin/feature.
TEST_F(ReviewSteps, DiffOfThePullRequestBranches) {
    push_branch("feature", {{"a.txt", "alpha\n"}, {"README.md", "hello\nworld\n"}});
    auto r = run_task(review::pr_diff(repo.dir(), run_with({{"pr_base", "main"}, {"pr_head", "feature"}})));
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto& o = r.value();
    // git's --stat output begins with a space before the first file name. Only those leading
    // spaces are stripped, to match the step's trimmed stat.
    std::string stat = repo.git_out({"diff", "origin/main...origin/feature", "--stat"});
    while (!stat.empty() && stat.front() == ' ') stat.erase(0, 1);
    std::string diff = repo.git({"diff", "origin/main...origin/feature", "--unified=3"}).out;
    // Two files changed: a.txt and README.md.
    EXPECT_EQ(o.summary, "2 file(s)");  // two file lines and the closing summary line
    EXPECT_EQ(o.detail, stat);
    EXPECT_EQ(o.artifacts, (Artifacts{{"pr_diff", diff}, {"pr_stat", stat}}));
    EXPECT_NE(diff.find("+alpha"), std::string::npos);
    // Only looked: still on main, no local branch, nothing changed.
    EXPECT_EQ(current_branch(), "main");
    // rev-parse --verify --quiet exits with 1 when the ref does not exist.
    EXPECT_EQ(repo.git({"rev-parse", "--verify", "--quiet", "refs/heads/feature"}, false).exit, 1);
    EXPECT_EQ(repo.git_out({"status", "--porcelain"}), "");
}

// The 70000-byte line in big.txt forces the cut inside the first file. The file name with a space
// and the binary file then fall wholly past the cut.
TEST_F(ReviewSteps, DiffIsCappedForTheModelAndTheView) {
    push_branch("big", {{"big.txt", std::string(70000, 'x') + "\n"},
                        {"c d.txt", "one\ntwo\n"},
                        {"e.bin", std::string("\x01\0\x02", 3)}});
    auto r = run_task(review::pr_diff(repo.dir(), run_with({{"pr_base", "main"}, {"pr_head", "big"}})));
    ASSERT_TRUE(r.ok()) << r.error().message;
    const std::string& d = r.value().artifacts[0].second;
    std::string full = repo.git({"diff", "origin/main...origin/big", "--unified=3"}).out;
    // Cut inside big.txt; the note names the files past the cut with git's counts.
    EXPECT_EQ(d, full.substr(0, 60000) + "\n\n[…truncated at 60000 of " + std::to_string(full.size()) +
                     " bytes…]\nThe last file above is cut short.\n"
                     "Files not shown (lines added, lines removed, path):\n2\t0\tc d.txt\n-\t-\te.bin");
    // The file count covers all three files, not only those shown before the cut.
    EXPECT_EQ(r.value().summary, "3 file(s)");
}

// Identical branches fail with a plain message. A branch missing on origin fails at the fetch, and
// the message quotes git's error and the command that was run.
TEST_F(ReviewSteps, DiffFailures) {
    push_branch("feature", {{"a.txt", "alpha\n"}});
    auto same = run_task(review::pr_diff(repo.dir(), run_with({{"pr_base", "main"}, {"pr_head", "main"}})));
    ASSERT_FALSE(same.ok());
    EXPECT_EQ(same.error().message, "No difference between origin/main and origin/main.");

    auto missing = run_task(review::pr_diff(repo.dir(), run_with({{"pr_base", "main"}, {"pr_head", "nosuch"}})));
    ASSERT_FALSE(missing.ok());
    const std::string& m = missing.error().message;
    EXPECT_EQ(m.rfind("could not fetch main and nosuch from origin: ", 0), 0u) << m;
    EXPECT_NE(m.find("nosuch\n\nwhile running: `git fetch origin main nosuch`"), std::string::npos) << m;
    EXPECT_TRUE(missing.error().remedies.empty());
}

// Branch names come from the forge: none may act as an option, a refspec or a path.
TEST_F(ReviewSteps, UnsafeBranchNamesNeverReachGit) {
    push_branch("feature", {{"a.txt", "alpha\n"}});
    // This path would be created only if the name were passed to git as an --upload-pack option.
    const std::string pwned = (repo.path().parent_path() / "pwned").string();
    struct Case {
        std::string name;
        std::string want;
    };
    // The shared tail of the message for names that git's branch-name rules reject.
    const std::string bad = "` — git does not accept it as a branch name";
    std::vector<Case> cases = {
        {"--upload-pack=touch " + pwned, "refusing the branch name `--upload-pack=touch " + pwned +
                                             "` — it begins with \"-\" and would be read as an option"},
        {"feature:refs/heads/evil", "refusing the branch name `feature:refs/heads/evil" + bad},
        {"main..feature", "refusing the branch name `main..feature" + bad},
        {"@{-1}", "refusing the branch name `@{-1}" + bad},
        {"", "refusing the branch name `" + bad},
    };
    // Each name is refused with the same message whether it is given as head, as base, or to sync.
    for (const auto& c : cases) {
        auto as_head = run_task(review::pr_diff(repo.dir(), run_with({{"pr_base", "main"}, {"pr_head", c.name}})));
        ASSERT_FALSE(as_head.ok()) << c.name;
        EXPECT_EQ(as_head.error().message, c.want);
        auto as_base = run_task(review::pr_diff(repo.dir(), run_with({{"pr_base", c.name}, {"pr_head", "feature"}})));
        ASSERT_FALSE(as_base.ok()) << c.name;
        EXPECT_EQ(as_base.error().message, c.want);
        auto synced = run_task(review::sync(repo.dir(), run_with({{"pr_base", c.name}})));
        ASSERT_FALSE(synced.ok()) << c.name;
        EXPECT_EQ(synced.error().message, c.want);
    }
    // None of the attempts left a trace: no file was created, no evil ref exists, and HEAD did not
    // move.
    EXPECT_FALSE(fs::exists(pwned));
    EXPECT_EQ(repo.git({"rev-parse", "--verify", "--quiet", "refs/heads/evil"}, false).exit, 1);
    EXPECT_EQ(current_branch(), "main");
}

}  // namespace
