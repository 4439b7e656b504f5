/*
 * Tests release state reading. pr_numbers picks "#N" references out of commit subjects, and
 * ReleaseState::summary turns the state into one line of text. release::status reads a temporary
 * repository with an origin: it counts the commits on origin/<base> after the newest tag and
 * decides releasability from a tag or a release file. The fixture pushes each commit so
 * origin/main moves with it.
 */
#include "services/clients/release.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace release = services::release;
using release::ReleaseState;
using support::run_task;

namespace {

// Only the last "(#" of a subject is tried, its digits must run straight into ")", and a repeated
// number keeps its first, newest, place in input order.
TEST(ReleasePrNumbers, Table) {
    struct Case {
        std::vector<std::string> subjects;
        std::vector<std::string> want;
    };
    std::vector<Case> cases = {
        {{"Add x (#41)", "Fix y (#40)", "plain"}, {"#41", "#40"}},
        {{"Merge (#12) and (#13)"}, {"#13"}},  // the last "(#" only
        {{"Old (#7) then (#abc)"}, {}},        // the earlier digits are not tried
        {{"Empty (#)", "Open (#5", "Spaced (# 5)", "(#5a)"}, {}},
        {{"A (#3)", "B (#4)", "C (#3)"}, {"#3", "#4"}},  // once, at its newest place
        {{"Tail (#9) more text"}, {"#9"}},
        {{}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(release::pr_numbers(c.subjects), c.want) << ::testing::PrintToString(c.subjects);
}

// ReleaseState is built as prs, last_tag, unreleased, releasable. A non-releasable state prints
// the same text whatever the count. With a tag the count reads "since" it, or "released at" when
// zero. Without a tag it reads "never tagged", or "never released" when zero. Any PR references
// follow in parentheses.
TEST(ReleaseSummary, Table) {
    struct Case {
        ReleaseState st;
        const char* want;
    };
    std::vector<Case> cases = {
        {{{}, std::nullopt, 5, false}, "not released from here"},
        {{{"#41", "#40"}, "1.4.0", 3, true}, "3 commits since 1.4.0 (#41, #40)"},
        {{{}, "v2", 1, true}, "1 commit since v2"},
        {{{}, std::nullopt, 1, true}, "1 commit, never tagged"},
        {{{"#2"}, std::nullopt, 4, true}, "4 commits, never tagged (#2)"},
        {{{}, std::nullopt, 0, true}, "never released"},
        {{{}, "v3", 0, true}, "released at v3"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.st.summary(), c.want);
}

class ReleaseStatus : public ::testing::Test {
protected:
    support::IsolatedEnv env;
    support::TempRepo repo;

    void commit_and_push(const std::string& subject) {
        // The previous HEAD hash goes into the file so every commit really changes it.
        repo.write("log.txt", repo.git_out({"rev-parse", "HEAD"}) + subject + "\n");
        repo.commit_all(subject);
        repo.git({"push", "-q", "origin", "main"});
    }
    ReleaseState status(const std::string& base = "main") { return run_task(release::status(repo.dir(), base)); }
};

// Three pushed commits follow the tag. "Tidy up" has no reference, so prs holds two, newest first.
TEST_F(ReleaseStatus, CommitsAndReferencesSinceTheTag) {
    repo.git({"tag", "1.4.0"});
    commit_and_push("Fix y (#40)");
    commit_and_push("Tidy up");
    commit_and_push("Add x (#41)");
    // A local commit that is not on the remote base is not unreleased yet.
    repo.write("local.txt", "x");
    repo.commit_all("Local only (#99)");

    auto st = status();
    EXPECT_TRUE(st.releasable);
    EXPECT_EQ(st.last_tag, "1.4.0");
    EXPECT_EQ(st.unreleased, 3u);
    EXPECT_EQ(st.prs, (std::vector<std::string>{"#41", "#40"}));
    EXPECT_EQ(st.summary(), "3 commits since 1.4.0 (#41, #40)");
}

// An annotated tag on the pushed tip leaves nothing unreleased.
TEST_F(ReleaseStatus, TagAtTheTip) {
    commit_and_push("second");
    repo.git({"tag", "-a", "-m", "release", "v2.0"});
    EXPECT_EQ(status().summary(), "released at v2.0");
}

// Without a tag or release file the count is 0 even though commits were pushed, so the whole state
// equals the default.
TEST_F(ReleaseStatus, NoTagNoReleaseFile) {
    commit_and_push("second (#3)");
    auto st = status();
    EXPECT_EQ(st, (ReleaseState{{}, std::nullopt, 0, false}));
    EXPECT_EQ(st.summary(), "not released from here");
}

// Each listed path alone makes a fresh repository releasable, and with no tag the count covers
// both commits on origin/main.
TEST_F(ReleaseStatus, ReleaseFilesWithoutATag) {
    for (std::string file : {"scripts/release.sh", ".github/workflows/release.yaml", ".pipelines/release.yml"}) {
        support::TempRepo r;
        r.write(file, "echo release\n");  // untracked is enough: the path exists
        r.write("a.txt", "a");
        r.commit_all("second (#8)");
        r.git({"push", "-q", "origin", "main"});
        auto st = run_task(release::status(r.dir(), "main"));
        EXPECT_TRUE(st.releasable) << file;
        EXPECT_EQ(st.unreleased, 2u) << file;  // every commit of origin/main
        EXPECT_EQ(st.summary(), "2 commits, never tagged (#8)") << file;
    }
    // A folder of that name counts as well.
    support::fs::create_directories(repo.path() / "azure-pipelines-release.yml");
    // The second argument true makes the answer true even for a folder that does not exist; false
    // there gives false.
    EXPECT_TRUE(release::releases_from_here(repo.dir(), false));
    EXPECT_TRUE(release::releases_from_here("/nonexistent/corvane", true));
    EXPECT_FALSE(release::releases_from_here("/nonexistent/corvane", false));
}

// A base branch the remote lacks counts nothing, while the release file still makes the repository
// releasable.
TEST_F(ReleaseStatus, BaseMissingOnTheRemote) {
    repo.write("scripts/release.sh", "x");
    auto st = status("develop");
    EXPECT_TRUE(st.releasable);
    EXPECT_EQ(st.last_tag, std::nullopt);
    EXPECT_EQ(st.unreleased, 0u);
    EXPECT_EQ(st.summary(), "never released");
}

}  // namespace
