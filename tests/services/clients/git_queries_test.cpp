/*
 * Tests the git client in two layers: pure helpers that parse porcelain status lines, unquote
 * paths, word a change, spot protected branch names and choose paths to stage, run with no
 * repository at all; then queries and commands run against a temporary repository under an
 * isolated environment. The fixture builds a fresh repository for each test, with branch main and
 * an origin remote holding origin/main. Every async client call is driven to its result through
 * run_task. Failure cases check that the error text ends with the command that was run.
 */
#include <gtest/gtest.h>

#include "services/clients/git.hpp"
#include "support/support.hpp"

namespace git = services::git;
using git::FileChange;
using support::run_task;
using Paths = std::vector<std::string>;

namespace services::git {
// Lets gtest print a FileChange as "[status] path" in failure messages instead of as raw bytes.
void PrintTo(const FileChange& c, std::ostream* os) { *os << "[" << c.status << "] " << c.path; }
}  // namespace services::git

namespace {

// The expected change keeps the two-character status as written and, for a rename, only the path
// after the arrow. Quoted paths are turned back into raw bytes through their backslash and octal
// escapes, and a trailing carriage return is dropped.
TEST(Porcelain, Lines) {
    struct Case {
        std::string line;
        FileChange want;
    };
    std::vector<Case> cases = {
        {" M src/a.cpp", {" M", "src/a.cpp"}},
        {"?? build/", {"??", "build/"}},
        {"R  old.txt -> new.txt", {"R ", "new.txt"}},
        {"RM a -> b\r", {"RM", "b"}},
        {"A  \"sp ace.txt\"", {"A ", "sp ace.txt"}},
        {"?? \"a\\\"b\"", {"??", "a\"b"}},
        {"?? \"\\303\\251t\\303\\251.txt\"", {"??", "\xC3\xA9t\xC3\xA9.txt"}},
        {"?? \"tab\\there\\\\x\"", {"??", "tab\there\\x"}},
        {"?? \"\\377raw\"", {"??", "\xFFraw"}},  // not UTF-8: the bytes git named, for git to read back
        {"R  \"old name\" -> \"new name\"", {"R ", "new name"}},
        {"R  plain -> \"\\303\\251 -> x\"", {"R ", "\xC3\xA9 -> x"}},
        {"R  \"a -> b\" -> c", {"R ", "c"}},
        // A name that merely contains an arrow is one path unless git reports a rename.
        {"?? \"x -> y\"", {"??", "x -> y"}},
        // Unbalanced quoting is taken as written rather than guessed at.
        {"?? \"broken", {"??", "\"broken"}},
        {"UU conflict.txt", {"UU", "conflict.txt"}},
    };
    for (const auto& c : cases) {
        // A line feed is added so that each case is one complete line, and exactly one entry must
        // come back.
        auto got = git::parse_porcelain(c.line + "\n");
        ASSERT_EQ(got.size(), 1u) << c.line;
        EXPECT_EQ(got[0], c.want) << c.line;
    }
    EXPECT_TRUE(git::parse_porcelain("").empty());
    EXPECT_TRUE(git::parse_porcelain("M a\n\n?? \n").empty());  // 3 bytes or fewer
    auto two = git::parse_porcelain(" M a\nD  b");                // no final line feed
    EXPECT_EQ(two, (std::vector<FileChange>{{" M", "a"}, {"D ", "b"}}));
}

// A string is unquoted only when one pair of quotes encloses all of it and every escape inside is
// known; a quote that closes early, or an escape such as \q, leaves the input unchanged.
TEST(Porcelain, UnquotePathLeavesPlainTextAlone) {
    EXPECT_EQ(git::unquote_path("plain"), "plain");
    EXPECT_EQ(git::unquote_path("\"a b\""), "a b");
    EXPECT_EQ(git::unquote_path("\"a\" b"), "\"a\" b");
    EXPECT_EQ(git::unquote_path("\"\\q\""), "\"\\q\"");
}

TEST(FileChangeNote, Words) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {" M", "modified"}, {"??", "new"},     {"D ", "deleted"}, {"MM", "modified"}, {"AM", "added"},
        {"RD", "deleted"},  {"R ", "renamed"}, {"", "modified"},  {" ?", "modified"}, {"UU", "modified"},
    };
    for (auto& [status, word] : cases) EXPECT_EQ((FileChange{status, "p"}).note(), word) << "[" << status << "]";
}

// A name is protected when it equals one of five branch names after trimming ASCII and Unicode
// white space and lower-casing. Names that only contain one of them, or letters from another
// script that look alike, do not match.
TEST(Protected, NamesAfterTrimAndLowerCase) {
    for (auto name : {"main", "master", "develop", "default", "trunk", "MASTER", " Main\t", "\xC2\xA0main\xE3\x80\x80",
                      "TRUNK\n"})
        EXPECT_TRUE(git::is_protected(name)) << name;
    // Greek capitals that look like MAIN lower-case to Greek letters.
    for (auto name : {"main-x", "mainline", "feature/main", "", "ma in", "\xCE\x9C\xCE\x91\xCE\x99\xCE\x9D"})
        EXPECT_FALSE(git::is_protected(name)) << name;
}

// staged_paths keeps entries whose first status column holds a change, including the one-character
// "M". staged_but_unapproved drops the approved paths from that list and keeps the order.
// needs_staging returns requested paths that have a worktree change, are untracked or are absent
// from the changes, in the order they were given.
TEST(PathSelections, StagingAndUnapproved) {
    std::vector<FileChange> changes = {{"M ", "staged"},   {" M", "worktree"}, {"MM", "both"},
                                       {"??", "untracked"}, {"A ", "added"},    {"R ", "renamed"},
                                       {"D ", "gone"},      {"M", "short"}};
    EXPECT_EQ(git::staged_paths(changes), (Paths{"staged", "both", "added", "renamed", "gone", "short"}));
    EXPECT_EQ(git::staged_but_unapproved(changes, {"both", "gone"}), (Paths{"staged", "added", "renamed", "short"}));
    EXPECT_EQ(git::needs_staging(changes, {"staged", "worktree", "both", "untracked", "unlisted", "short", "added"}),
              (Paths{"worktree", "both", "untracked", "unlisted"}));
    // The first change with the path decides.
    std::vector<FileChange> dup = {{"M ", "x"}, {" M", "x"}};
    // "x" first appears as an index-only "M ", so it is not returned even though the second entry
    // has a worktree change.
    EXPECT_TRUE(git::needs_staging(dup, {"x"}).empty());
}

// Members are built in the order declared, so the isolated environment exists before the
// repository and outlives it.
class GitRepo : public ::testing::Test {
protected:
    support::IsolatedEnv env;
    support::TempRepo repo;
};

// head_sha gives the short hash. On a detached HEAD, current_branch succeeds with an empty name
// rather than failing. remote_url gives nullopt once origin is removed.
TEST_F(GitRepo, HeadBranchAndRemote) {
    auto sha = run_task(git::head_sha(repo.dir()));
    ASSERT_TRUE(sha.ok()) << sha.error();
    EXPECT_EQ(*sha, repo.git_out({"rev-parse", "--short", "HEAD"}));
    EXPECT_EQ(run_task(git::current_branch(repo.dir())).value_or("?"), "main");
    EXPECT_EQ(run_task(git::remote_url(repo.dir())), repo.origin().string());

    repo.git({"checkout", "-q", "--detach"});
    auto detached = run_task(git::current_branch(repo.dir()));
    ASSERT_TRUE(detached.ok());
    EXPECT_EQ(*detached, "");

    repo.git({"remote", "remove", "origin"});
    EXPECT_EQ(run_task(git::remote_url(repo.dir())), std::nullopt);
}

// Any ref that resolves counts, whether a local branch, a remote-tracking branch or a tag. A name
// starting with a dash is reported missing rather than passed to git as an option.
TEST_F(GitRepo, ReferencesIncludingTagsAndOptionLikeNames) {
    repo.git({"tag", "v1.0"});
    EXPECT_TRUE(run_task(git::branch_exists(repo.dir(), "main")));
    EXPECT_TRUE(run_task(git::branch_exists(repo.dir(), "origin/main")));
    EXPECT_TRUE(run_task(git::branch_exists(repo.dir(), "v1.0")));
    EXPECT_FALSE(run_task(git::branch_exists(repo.dir(), "nope")));
    // Would be read as options (--all prints every ref and succeeds).
    EXPECT_FALSE(run_task(git::branch_exists(repo.dir(), "--all")));
    EXPECT_FALSE(run_task(git::branch_exists(repo.dir(), "-q")));
}

// While origin/HEAD is set, its target decides the answer, so pointing it at trunk changes the
// result from main to trunk.
TEST_F(GitRepo, DefaultRemoteBranchFollowsOriginHead) {
    EXPECT_EQ(run_task(git::default_remote_branch(repo.dir())), (git::DefaultBranch{"main", "origin/HEAD"}));
    repo.git({"push", "-q", "origin", "main:trunk"});
    repo.git({"fetch", "-q", "origin"});
    repo.git({"remote", "set-head", "origin", "trunk"});
    EXPECT_EQ(run_task(git::default_remote_branch(repo.dir())), (git::DefaultBranch{"trunk", "origin/HEAD"}));
}

// With no origin/HEAD, the answer falls back as refs are removed: first an existing origin/master,
// then a local main with no remote ref. Outside any repository it is master with the reason
// "fallback default".
TEST_F(GitRepo, DefaultRemoteBranchWithoutOriginHead) {
    repo.git({"push", "-q", "origin", "main:master"});
    repo.git({"fetch", "-q", "origin"});
    repo.git({"remote", "set-head", "origin", "-d"});
    repo.git({"update-ref", "-d", "refs/remotes/origin/main"});
    EXPECT_EQ(run_task(git::default_remote_branch(repo.dir())),
              (git::DefaultBranch{"master", "origin/master exists"}));

    repo.git({"update-ref", "-d", "refs/remotes/origin/master"});
    EXPECT_EQ(run_task(git::default_remote_branch(repo.dir())),
              (git::DefaultBranch{"main", "local main, no remote ref"}));

    support::TempDir outside;
    EXPECT_EQ(run_task(git::default_remote_branch(outside.str())), (git::DefaultBranch{"master", "fallback default"}));
}

// With no commit yet, head_sha fails and its error names the rev-parse command. current_branch
// still names the unborn branch, status lists untracked files, and the default branch falls back.
TEST(GitUnborn, QueriesBeforeTheFirstCommit) {
    support::IsolatedEnv env;
    support::TempRepo repo(false);
    auto sha = run_task(git::head_sha(repo.dir()));
    ASSERT_FALSE(sha.ok());
    EXPECT_NE(sha.error().find("\n\nwhile running: `git rev-parse --short HEAD`"), std::string::npos) << sha.error();
    EXPECT_EQ(run_task(git::current_branch(repo.dir())).value_or("?"), "main");
    repo.write("first.txt", "1\n");
    auto st = run_task(git::status(repo.dir()));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(*st, (std::vector<FileChange>{{"??", "first.txt"}}));
    EXPECT_EQ(run_task(git::default_remote_branch(repo.dir())), (git::DefaultBranch{"master", "fallback default"}));
}

// Status lists tracked changes before untracked ones, and a new folder shows as one "dir/" entry.
// Names come back as raw bytes, so add and unstage can take them as they are, including a name
// that starts with a dash.
TEST_F(GitRepo, StatusOfUnusualNamesRoundTripsThroughStagingAndCommit) {
    const std::string accented = "\xC3\xA9t\xC3\xA9 file.txt";
    repo.write("old name.txt", "x\n");
    repo.write("keep.txt", "k\n");
    repo.commit_all("names");
    // Ahead of origin: porcelain v1 still lists only the entries.
    repo.git({"commit", "-q", "--allow-empty", "-m", "ahead"});
    repo.git({"mv", "old name.txt", "new \"name\".txt"});
    repo.write("keep.txt", "changed\n");
    repo.write(accented, "e\n");
    repo.write("-n.txt", "dash\n");
    repo.write("dir/inner.txt", "i\n");

    auto st = run_task(git::status(repo.dir()));
    ASSERT_TRUE(st.ok()) << st.error();
    std::vector<FileChange> want = {{" M", "keep.txt"}, {"R ", "new \"name\".txt"}, {"??", "-n.txt"},
                                    {"??", "dir/"},             {"??", accented}};
    EXPECT_EQ(*st, want);

    Paths to_stage{accented, "-n.txt", "keep.txt"};
    ASSERT_TRUE(run_task(git::add(repo.dir(), to_stage)).ok());
    ASSERT_TRUE(run_task(git::unstage(repo.dir(), {"new \"name\".txt"})).ok());
    auto staged = repo.git_out({"-c", "core.quotePath=false", "diff", "--cached", "--name-only"});
    // Unstaging only the rename target leaves the deletion of "old name.txt" staged, so the old
    // name is what gets committed.
    EXPECT_EQ(staged, "-n.txt\nkeep.txt\nold name.txt\n" + accented);

    // A body of only white space is dropped, leaving the subject as the whole message.
    ASSERT_TRUE(run_task(git::commit(repo.dir(), "Add files", " \n\n ")).ok());
    EXPECT_EQ(repo.git_out({"log", "-1", "--format=%B"}), "Add files");
    EXPECT_EQ(repo.git_out({"-c", "core.quotePath=false", "show", "--name-only", "--format=", "HEAD"}),
              "-n.txt\nkeep.txt\nold name.txt\n" + accented);

    ASSERT_TRUE(run_task(git::add(repo.dir(), {"new \"name\".txt"})).ok());
    ASSERT_TRUE(run_task(git::commit(repo.dir(), "-m looks like an option", "Body line\n")).ok());
    // A subject that starts with -m is taken as text, and the subject and body are joined by one
    // blank line.
    EXPECT_EQ(repo.git_out({"log", "-1", "--format=%B"}), "-m looks like an option\n\nBody line");
}

// A merge conflict shows as "UU" with the note "modified". A commit with nothing staged fails and
// names its command, and so does status run outside a repository.
TEST_F(GitRepo, ConflictsAndFailures) {
    auto other = repo.clone("other");
    support::write_file(other / "README.md", "theirs\n");
    support::sh("git commit -qam theirs && git push -q origin main", other.string());
    repo.write("README.md", "ours\n");
    repo.commit_all("ours");
    repo.git({"pull", "-q", "--no-rebase", "origin", "main"}, false);  // conflicts
    auto st = run_task(git::status(repo.dir()));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(*st, (std::vector<FileChange>{{"UU", "README.md"}}));
    EXPECT_EQ((*st)[0].note(), "modified");

    support::TempRepo clean;
    auto c = run_task(git::commit(clean.dir(), "nothing", ""));
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().find("\n\nwhile running: `git commit -m nothing`"), std::string::npos) << c.error();

    support::TempDir outside;
    auto s = run_task(git::status(outside.str()));
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("while running: `git status --porcelain`"), std::string::npos);
}

// PATH is narrowed to the isolated bin folder, so no real gh is found at first. has_gh is true
// only while the fake gh answers --version with exit status zero; once that answer is redefined to
// exit 1, it is false again.
TEST(GhPresence, StartsAndExitsZero) {
    support::IsolatedEnv env;
    env.set("PATH", env.bin().string());
    EXPECT_FALSE(run_task(git::has_gh()));
    support::FakeCli cli(env.bin(), {"gh"});
    cli.on("gh", {"--version"}, "gh version 2\n");
    EXPECT_TRUE(run_task(git::has_gh()));
    cli.on("gh", {"--version"}, "", "broken", 1);
    EXPECT_FALSE(run_task(git::has_gh()));
}

}  // namespace
