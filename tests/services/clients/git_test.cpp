/*
 * Tests the git client at two levels: pure parsers and path helpers fed hand-written git output,
 * then commands run through run_task against throwaway repositories in an isolated environment.
 * The tables pin how NUL-separated porcelain, branch headers and ref listings become FileChange,
 * BranchStatus and BaseBranch values, malformed input included. Repository tests set up state with
 * plain git calls on TempRepo, then check that status, add, unstage and commit keep every path
 * byte and message intact, and that failures name the command that was run.
 */
#include <gtest/gtest.h>

#include "services/clients/git.hpp"
#include "support/support.hpp"

namespace git = services::git;
using git::FileChange;
using support::run_task;
using Paths = std::vector<std::string>;

namespace {

using namespace std::string_literals;

// Each entry is a two-character status, a space and the path, ended by NUL or by the end of input.
// A rename or copy makes the next entry the old path of the same FileChange. Entries of three
// bytes or fewer are dropped, so an empty entry or a status with no name yields nothing.
TEST(Porcelain, NulSeparatedEntries) {
    struct Case {
        std::string entries;
        std::vector<FileChange> want;
    };
    std::vector<Case> cases = {
        {" M src/a.cpp\0"s, {{" M", "src/a.cpp"}}},
        // A rename or copy: the new path, then the old one as an entry of its own.
        {"R  new.txt\0old.txt\0"s, {{"R ", "new.txt", "old.txt"}}},
        {"RM b\0a\0?? c\0"s, {{"RM", "b", "a"}, {"??", "c"}}},
        {"C  copy\0orig\0"s, {{"C ", "copy", "orig"}}},
        // Names are taken byte for byte: no quoting, no trimming, no arrows.
        {"?? line\nfeed\0"s, {{"??", "line\nfeed"}}},
        {"??  lead and trail \0"s, {{"??", " lead and trail "}}},
        {"?? x -> y\0"s, {{"??", "x -> y"}}},
        {"?? \"q\"\0"s, {{"??", "\"q\""}}},
        {"?? \xFFraw\0"s, {{"??", "\xFFraw"}}},
        {"UU conflict.txt\0"s, {{"UU", "conflict.txt"}}},
        {"D  b"s, {{"D ", "b"}}},  // no final NUL
        {""s, {}},
        {"M a\0\0?? \0"s, {}},  // 3 bytes or fewer
    };
    for (const auto& c : cases) EXPECT_EQ(git::parse_porcelain(c.entries), c.want) << c.entries;
}

// Every entry line, whatever its type, adds one to the count. A detached head leaves the branch
// empty, and an (initial) oid marks it unborn, where the table expects the counts line to be
// ignored. An unreadable counts line still sets counted, with zeros. An ahead value too large to
// read becomes zero, while behind is read on its own.
TEST(Porcelain, BranchStatusHeadersAndEntries) {
    using B = git::BranchStatus;
    struct Case {
        std::string output;
        B want;  // branch, born, upstream, counted, ahead, behind, entries
    };
    const std::string oid = "# branch.oid 0123456789abcdef0123456789abcdef01234567\0"s;
    // In the fifth case the rename's old path is its second field, though it looks like a head
    // header, so the branch stays main. The untracked name that looks like a counts line is the
    // fourth entry.
    std::vector<Case> cases = {
        {oid + "# branch.head main\0# branch.upstream origin/main\0# branch.ab +3 -2\0"s,
         {"main", true, "origin/main", true, 3, 2, 0}},
        // The upstream is gone: no counts line.
        {oid + "# branch.head topic\0# branch.upstream origin/topic\0"s,
         {"topic", true, "origin/topic", false, 0, 0, 0}},
        {oid + "# branch.head (detached)\0? new\0"s, {"", true, "", false, 0, 0, 1}},
        {"# branch.oid (initial)\0# branch.head main\0# branch.ab +1 -0\0? a\0"s, {"main", false, "", false, 0, 0, 1}},
        // A rename's old path is a field of its own, whatever it looks like.
        {oid + "# branch.head main\0"
               "2 R. N... 100644 100644 100644 aaaa bbbb R100 new\0# branch.head evil\0"
               "1 .M N... 100644 100644 100644 aaaa aaaa m\0u UU N... 1 2 3 4 a b c u\0? # branch.ab +9 -9\0"s,
         {"main", true, "", false, 0, 0, 4}},
        {oid + "# branch.head main\0# branch.ab +x -\0"s, {"main", true, "", true, 0, 0, 0}},
        {oid + "# branch.head main\0# branch.ab +99999999999 -1\0"s, {"main", true, "", true, 0, 1, 0}},
        {"? no final NUL"s, {"", true, "", false, 0, 0, 1}},
        {""s, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(git::parse_branch_status(c.output), c.want) << c.output;
}

// Each listing line is a ref, a space and the short name it points at. An origin/HEAD target below
// origin/ wins, with reason origin/HEAD. Where the listing has none, symbolic-ref output is used
// the same way once its newline is dropped, and a bare origin/ is ignored. After that the table
// prefers origin/main, then origin/master, then a local branch, then master. A ref must equal the
// name looked for, so refs below it and refs/tagsx do not count.
TEST(Porcelain, BaseBranchFromTheRefs) {
    struct Case {
        std::string listing;
        std::optional<std::string> head;  // what symbolic-ref printed
        // Its flag is true only in the case whose listing holds a ref under refs/tags/.
        git::BaseBranch want;
    };
    const std::string all =
        "refs/heads/main \nrefs/heads/master \nrefs/remotes/origin/main \nrefs/remotes/origin/master \n";
    std::vector<Case> cases = {
        {"refs/remotes/origin/HEAD origin/trunk\n" + all, std::nullopt, {{"trunk", "origin/HEAD"}, false}},
        // Not below origin/ (shortened so to stay unambiguous): the remote's branches decide.
        {"refs/remotes/origin/HEAD remotes/origin/main\n" + all, std::nullopt, {{"main", "origin/main exists"}, false}},
        {"refs/remotes/origin/HEAD \n" + all, std::nullopt, {{"main", "origin/main exists"}, false}},
        {all, "origin/gone\n", {{"gone", "origin/HEAD"}, false}},
        {"refs/remotes/origin/master \nrefs/tags/v1 \n", std::nullopt, {{"master", "origin/master exists"}, true}},
        {"refs/heads/master \n", "origin/", {{"master", "local master, no remote ref"}, false}},
        // A pattern matches the refs below it too; those are no base.
        {"refs/heads/main/x \nrefs/remotes/origin/main/y \nrefs/tagsx \n",
         std::nullopt,
         {{"master", "fallback default"}, false}},
        {"", std::nullopt, {{"master", "fallback default"}, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(git::parse_base_refs(c.listing, c.head), c.want) << c.listing;
}

// A name with a control byte, a byte outside readable text, or a leading quote is wrapped in
// quotes with C-style escapes, and other bytes become three octal digits (0xFF is 255, written
// \377). Every other name is left as it is, inner backslashes and quotes included.
TEST(Porcelain, QuotedPathsRoundTripEveryByte) {
    struct Case {
        std::string path;
        std::string line;
    };
    std::vector<Case> cases = {
        {"plain/path.txt", "plain/path.txt"},
        {"sp ace\ttab", "\"sp ace\\ttab\""},
        {"\xC3\xA9t\xC3\xA9 ok", "\xC3\xA9t\xC3\xA9 ok"},  // readable names stay readable
        {"line\nfeed", "\"line\\nfeed\""},
        {"cr\rhere", "\"cr\\rhere\""},
        {"\"starts with a quote", "\"\\\"starts with a quote\""},
        {"back\\slash", "back\\slash"},
        {"\xFFraw\x1B", "\"\\377raw\\033\""},
        {"c1\xC2\x85", "\"c1\\302\\205\""},
        {"a\"b", "a\"b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(git::quote_path(c.path), c.line) << c.path;
        EXPECT_EQ(git::unquote_path(git::quote_path(c.path)), c.path) << c.path;
        EXPECT_EQ(git::quote_path(c.path).find('\n'), std::string::npos) << c.path;
    }
    // Input that is not one whole quoted name with known escapes comes back untouched, for example
    // text after the closing quote, or \q.
    EXPECT_EQ(git::unquote_path("plain"), "plain");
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

// Surrounding whitespace is trimmed and case ignored before the name is compared with main,
// master, develop, default and trunk. A name that only contains one of them, or has a space
// inside, is not protected.
TEST(Protected, NamesAfterTrimAndLowerCase) {
    for (auto name :
         {"main", "master", "develop", "default", "trunk", "MASTER", " Main\t", "\xC2\xA0main\xE3\x80\x80", "TRUNK\n"})
        EXPECT_TRUE(git::is_protected(name)) << name;
    // Greek capitals that look like MAIN lower-case to Greek letters.
    for (auto name : {"main-x", "mainline", "feature/main", "", "ma in", "\xCE\x9C\xCE\x91\xCE\x99\xCE\x9D"})
        EXPECT_FALSE(git::is_protected(name)) << name;
}

// staged_paths keeps each change whose first character is neither a space nor ?, so the
// one-character "M" counts. staged_but_unapproved removes approved paths and puts an unapproved
// rename's or copy's old path after it. needs_staging keeps each selected path whose first
// matching change has a worktree-column change or is untracked. It also keeps selected paths that
// have no change at all.
TEST(PathSelections, StagingAndUnapproved) {
    std::vector<FileChange> changes = {{"M ", "staged"}, {" M", "worktree"},       {"MM", "both"}, {"??", "untracked"},
                                       {"A ", "added"},  {"R ", "renamed", "was"}, {"D ", "gone"}, {"M", "short"}};
    EXPECT_EQ(git::staged_paths(changes), (Paths{"staged", "both", "added", "renamed", "gone", "short"}));
    // An unapproved rename takes its old path along.
    EXPECT_EQ(git::staged_but_unapproved(changes, {"both", "gone"}),
              (Paths{"staged", "added", "renamed", "was", "short"}));
    EXPECT_EQ(git::staged_but_unapproved(changes, {"renamed"}), (Paths{"staged", "both", "added", "gone", "short"}));
    // An old path that is itself approved stays.
    EXPECT_EQ(git::staged_but_unapproved({{"C ", "copy", "orig"}, {"M ", "orig"}}, {"orig"}), (Paths{"copy"}));
    EXPECT_EQ(git::needs_staging(changes, {"staged", "worktree", "both", "untracked", "unlisted", "short", "added"}),
              (Paths{"worktree", "both", "untracked", "unlisted"}));
    // The first change with the path decides.
    std::vector<FileChange> dup = {{"M ", "x"}, {" M", "x"}};
    EXPECT_TRUE(git::needs_staging(dup, {"x"}).empty());
}

// env is declared first, so the repository is made inside the isolated environment and destroyed
// before it.
class GitRepo : public ::testing::Test {
protected:
    support::IsolatedEnv env;
    support::TempRepo repo;
};

TEST_F(GitRepo, HeadBranchAndRemote) {
    auto sha = run_task(git::head_sha(repo.dir()));
    ASSERT_TRUE(sha.ok()) << sha.error();
    EXPECT_EQ(*sha, repo.git_out({"rev-parse", "--short", "HEAD"}));
    EXPECT_EQ(run_task(git::current_branch(repo.dir())).value_or("?"), "main");
    EXPECT_EQ(run_task(git::remote_url(repo.dir())), repo.origin().string());

    // A detached HEAD is a success with an empty name. Without origin, remote_url gives nullopt,
    // not an error.
    repo.git({"checkout", "-q", "--detach"});
    auto detached = run_task(git::current_branch(repo.dir()));
    ASSERT_TRUE(detached.ok());
    EXPECT_EQ(*detached, "");

    repo.git({"remote", "remove", "origin"});
    EXPECT_EQ(run_task(git::remote_url(repo.dir())), std::nullopt);
}

// branch_exists accepts local branches, remote-tracking refs and tags alike.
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

TEST_F(GitRepo, DefaultRemoteBranchFollowsOriginHead) {
    EXPECT_EQ(run_task(git::default_remote_branch(repo.dir())), (git::DefaultBranch{"main", "origin/HEAD"}));
    repo.git({"push", "-q", "origin", "main:trunk"});
    repo.git({"fetch", "-q", "origin"});
    repo.git({"remote", "set-head", "origin", "trunk"});
    EXPECT_EQ(run_task(git::default_remote_branch(repo.dir())), (git::DefaultBranch{"trunk", "origin/HEAD"}));
}

// Each step deletes the ref the last answer used. Without origin/HEAD and origin/main,
// origin/master decides; after that, the local main decides. A dangling origin/HEAD still names
// its branch, and outside any repository the answer is the fallback, not an error.
TEST_F(GitRepo, DefaultRemoteBranchWithoutOriginHead) {
    repo.git({"push", "-q", "origin", "main:master"});
    repo.git({"fetch", "-q", "origin"});
    repo.git({"remote", "set-head", "origin", "-d"});
    repo.git({"update-ref", "-d", "refs/remotes/origin/main"});
    EXPECT_EQ(run_task(git::default_remote_branch(repo.dir())), (git::DefaultBranch{"master", "origin/master exists"}));

    repo.git({"update-ref", "-d", "refs/remotes/origin/master"});
    EXPECT_EQ(run_task(git::default_remote_branch(repo.dir())),
              (git::DefaultBranch{"main", "local main, no remote ref"}));

    // Still named when the branch it points at is gone.
    repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/gone"});
    EXPECT_EQ(run_task(git::default_remote_branch(repo.dir())), (git::DefaultBranch{"gone", "origin/HEAD"}));

    support::TempDir outside;
    EXPECT_EQ(run_task(git::default_remote_branch(outside.str())), (git::DefaultBranch{"master", "fallback default"}));
}

// Before the first commit head_sha fails, and its error ends with the command after a blank line.
// current_branch still reads main, and status still lists files.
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

// Spaces, quotes, a leading dash, a newline, non-UTF-8 bytes and a new folder must all pass
// through status, add, unstage and commit unchanged. The extra empty commit checks that being
// ahead adds nothing to the list.
TEST_F(GitRepo, StatusOfUnusualNamesRoundTripsThroughStagingAndCommit) {
    const std::string accented = "\xC3\xA9t\xC3\xA9 file.txt";
    repo.write("old name.txt", "x\n");
    repo.write("keep.txt", "k\n");
    repo.commit_all("names");
    // Ahead of origin: the status still lists only the entries.
    repo.git({"commit", "-q", "--allow-empty", "-m", "ahead"});
    repo.git({"mv", "old name.txt", "new \"name\".txt"});
    repo.write("keep.txt", "changed\n");
    repo.write(accented, "e\n");
    repo.write("-n.txt", "dash\n");
    repo.write("dir/inner.txt", "i\n");
    repo.write("dir/deeper/two.txt", "2\n");
    repo.write("line\nfeed", "lf\n");
    repo.write("latin\xE9", "l\n");  // not UTF-8

    auto st = run_task(git::status(repo.dir()));
    ASSERT_TRUE(st.ok()) << st.error();
    // Files of a new folder one by one, every name as its bytes.
    std::vector<FileChange> want = {{" M", "keep.txt"},      {"R ", "new \"name\".txt", "old name.txt"},
                                    {"??", "-n.txt"},        {"??", "dir/deeper/two.txt"},
                                    {"??", "dir/inner.txt"}, {"??", "latin\xE9"},
                                    {"??", "line\nfeed"},    {"??", accented}};
    EXPECT_EQ(*st, want);

    Paths to_stage{accented, "-n.txt", "keep.txt", "line\nfeed", "latin\xE9"};
    ASSERT_TRUE(run_task(git::add(repo.dir(), to_stage)).ok());
    ASSERT_TRUE(run_task(git::unstage(repo.dir(), {"new \"name\".txt", "old name.txt"})).ok());
    // core.quotePath forces escapes for unusual bytes, so the staged names compare exactly.
    auto staged = repo.git_out({"-c", "core.quotePath=true", "diff", "--cached", "--name-only"});
    EXPECT_EQ(staged, "-n.txt\nkeep.txt\n\"latin\\351\"\n\"line\\nfeed\"\n\"\\303\\251t\\303\\251 file.txt\"");

    // A body of only whitespace and blank lines leaves the message as the subject alone.
    ASSERT_TRUE(run_task(git::commit(repo.dir(), "Add files", " \n\n ")).ok());
    EXPECT_EQ(repo.git_out({"log", "-1", "--format=%B"}), "Add files");
    // The unstaged rename left nothing behind: the old file is still in HEAD.
    EXPECT_EQ(repo.git_out({"ls-tree", "--name-only", "HEAD", "old name.txt"}), "old name.txt");

    ASSERT_TRUE(run_task(git::add(repo.dir(), {"new \"name\".txt", "old name.txt"})).ok());
    // A subject starting with -m is kept as text, and the body follows after a blank line.
    ASSERT_TRUE(run_task(git::commit(repo.dir(), "-m looks like an option", "Body line\n")).ok());
    EXPECT_EQ(repo.git_out({"log", "-1", "--format=%B"}), "-m looks like an option\n\nBody line");
}

TEST_F(GitRepo, CommitMessagesOfAnyLength) {
    // Far over the 128 KiB Linux allows one argument; lines beginning with "#"
    // stay, as they would in a -m message.
    std::string body = "# not a comment\n";
    // Lines are added until the body reaches 204800 bytes, too long to travel as one argument. It
    // goes through commit -F -, the command named in ConflictsAndFailures.
    for (int i = 0; body.size() < 200 * 1024; ++i) body += "line " + std::to_string(i) + " of why\n";
    repo.write("big.txt", "x\n");
    ASSERT_TRUE(run_task(git::add(repo.dir(), {"big.txt"})).ok());
    auto c = run_task(git::commit(repo.dir(), "feat: a long story", body));
    ASSERT_TRUE(c.ok()) << c.error().substr(0, 300);
    EXPECT_EQ(repo.git_out({"log", "-1", "--format=%B"}), "feat: a long story\n\n" + body.substr(0, body.size() - 1));
}

// Read as pathspec magic or a glob, each of these names would pick other files. Staging and
// clearing exactly that one name shows that add and unstage pass paths literally.
TEST_F(GitRepo, PathsThatLookLikePathspecMagicMeanOnlyThemselves) {
    repo.write("keep", "k\n");
    repo.commit_all("keep");
    repo.write("keep", "changed\n");
    const std::vector<std::string> magic = {":!keep", ":(exclude)keep", ":(glob)**", "*", "a*"};
    for (const auto& name : magic) repo.write(name, "m\n");
    repo.write("abc", "other\n");
    repo.write(":/inner", "colon folder\n");
    for (const auto& name : magic) {
        ASSERT_TRUE(run_task(git::add(repo.dir(), {name})).ok()) << name;
        EXPECT_EQ(repo.git_out({"diff", "--cached", "--name-only"}), name) << name;
        ASSERT_TRUE(run_task(git::unstage(repo.dir(), {name})).ok()) << name;
        EXPECT_EQ(repo.git_out({"diff", "--cached", "--name-only"}), "") << name;
    }
    ASSERT_TRUE(run_task(git::add(repo.dir(), {":/inner"})).ok());
    EXPECT_EQ(repo.git_out({"diff", "--cached", "--name-only"}), ":/inner");
}

// A second clone pushes a conflicting README edit, so the non-rebasing pull leaves the file
// unmerged, and status reads UU, noted as modified. A commit with nothing to commit and a status
// outside any repository then fail, each naming the exact command.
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
    EXPECT_NE(c.error().find("\n\nwhile running: `git commit -F -`"), std::string::npos) << c.error();

    support::TempDir outside;
    auto s = run_task(git::status(outside.str()));
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("while running: `git status --porcelain -z --untracked-files=all`"), std::string::npos)
        << s.error();
}

// PATH is narrowed to the environment's bin folder. has_gh is true only while the fake gh answers
// --version with exit status zero.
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
