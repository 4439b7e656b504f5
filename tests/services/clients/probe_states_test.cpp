// The probe's local facts against the one-command-per-fact way they were
// first read, over repositories in every state a working tree gets into.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "services/clients/git.hpp"
#include "services/clients/probe.hpp"
#include "support/git_states.hpp"
#include "support/support.hpp"

namespace probe = services::probe;
namespace git = services::git;
using probe::RepoStatus;
using support::run_task;
using support::sh;

namespace {

// ---- the reference: one git command for each fact ----------------------

// Builds the arguments outside the co_await: g++ 12 mis-compiles a braced list inside one.
template <class... T>
git::Args cmd(T... words) {
    // Turns each word into a `std::string` to build a `git::Args`.
    return git::Args{std::string(words)...};
}

// Finds the name of the base branch. If origin/HEAD resolves to, say, "origin/trunk", the result
// is "trunk". The length must exceed 7 so that something follows "origin/". Otherwise it tries
// remote main, remote master, local main and local master in that order, and falls back to
// "master".
runtime::Task<std::string> ref_base(std::string dir) {
    auto head = co_await git::run_git(dir, cmd("symbolic-ref", "--short", "refs/remotes/origin/HEAD"));
    if (head) {
        std::string t = base::text::trim(*head);
        if (t.size() > 7 && t.compare(0, 7, "origin/") == 0) co_return t.substr(7);
    }
    static const char* const kPrefixes[] = {"refs/remotes/origin/", "refs/heads/"};
    static const char* const kNames[] = {"main", "master"};
    for (const char* prefix : kPrefixes)
        for (const char* name : kNames) {
            auto r = co_await git::run_git(dir, cmd("rev-parse", "--verify", "--quiet", std::string(prefix) + name));
            if (r) co_return std::string(name);
        }
    co_return std::string("master");
}

// The reference reading: each fact comes from its own git command, and a command that fails leaves
// that field as `RepoStatus` default-initialises it.
runtime::Task<RepoStatus> reference(std::string dir) {
    RepoStatus s;
    auto url = co_await git::run_git(dir, cmd("remote", "get-url", "origin"));
    std::string u = url ? base::text::trim(*url) : std::string();
    // A repository without an origin URL gets `Forge::none()` instead of going through detection.
    s.forge = u.empty() ? services::forge::Forge::none() : services::forge::detect(u);

    auto branch = co_await git::run_git(dir, cmd("branch", "--show-current"));
    if (branch) s.branch = base::text::trim(*branch);
    // `-z` with all untracked files makes every file inside an untracked folder one entry, so in
    // UntrackedFolder the four files give c4.
    auto entries = co_await git::run_bytes(dir, "git", cmd("status", "--porcelain", "-z", "--untracked-files=all"));
    if (entries) s.changes = unsigned(git::parse_porcelain(*entries).size());
    // This fails when there is no upstream, which is why NoUpstream reads 0/0.
    auto counts = co_await git::run_git(dir, cmd("rev-list", "--left-right", "--count", "@{u}...HEAD", "--"));
    if (counts) std::tie(s.ahead, s.behind) = probe::parse_ahead_behind(*counts);

    std::string base = co_await ref_base(dir);
    std::string remote_base = "origin/" + base;
    // The tag is the one nearest to origin/<base>, not to HEAD. That is why v9 on a side branch
    // gives "-" in TagNotOnTheBase.
    auto tag = co_await git::run_git(dir, cmd("describe", "--tags", "--abbrev=0", remote_base));
    if (tag) {
        std::string t = base::text::trim(*tag);
        if (!t.empty()) s.release.last_tag = t;
    }
    // When the repository does not release from here, the tag is dropped, so facts() shows "-"
    // with no "+N".
    s.release.releasable = services::release::releases_from_here(dir, s.release.last_tag.has_value());
    if (s.release.releasable) {
        // Counts commits after the last tag up to the remote base, or the whole remote base
        // history when there is no tag.
        std::string range = s.release.last_tag ? *s.release.last_tag + ".." + remote_base : remote_base;
        std::string log;
        // A range that starts with "-" would be read as an option, so the log is skipped. The tag
        // "-x" then gives unreleased 0, which appears as "-x+0".
        if (range.front() != '-') {
            auto r = co_await git::run_git(dir, cmd("log", "--format=%s", range, "--"));
            if (r) log = *r;
        }
        auto subjects = base::text::nonblank_lines(log);
        s.release.unreleased = unsigned(subjects.size());
        s.release.prs = services::release::pr_numbers(subjects);
    } else {
        s.release.last_tag.reset();
    }

    // `unmerged` counts commits on HEAD that are missing from the remote base, falling back to the
    // local base when the remote ref is absent, and the first count that parses wins. In NoOrigin,
    // main..HEAD gives u3.
    const std::string refs[] = {remote_base, base};
    for (const auto& ref : refs) {
        auto r = co_await git::run_git(dir, cmd("rev-list", "--count", ref + "..HEAD", "--"));
        if (!r) continue;
        if (auto n = base::text::parse_unsigned<unsigned>(base::text::trim(*r))) {
            s.unmerged = *n;
            break;
        }
    }
    co_return s;
}

// ---- the states ---------------------------------------------------------

struct State {
    // Used as the test-name suffix.
    const char* name;
    // Runs in the working repository (main checked out, pushed, origin/HEAD set).
    const char* script;
    const char* facts;  // as facts() writes them
};

// A second clone pushes two commits to origin's main; the work repository fetches them.
#define THEIRS                                                                                                    \
    "git clone -q \"$(git remote get-url origin)\" ../theirs && (cd ../theirs && git config user.name t && "      \
    "git config user.email t@e && for n in 1 2; do echo $n > t$n; git add t$n; git commit -q -m \"t$n (#4$n)\"; " \
    "done && git push -q origin main) && git fetch -q origin && "
// Makes three local commits with PR-style subjects. Like THEIRS it ends in "&& ", so every use is
// followed by another command, often "true".
#define AHEAD "for n in 1 2 3; do echo $n > o$n; git add o$n; git commit -q -m \"o$n (#5$n)\"; done && "

// For example, Diverged reads branch main, 3 ahead, 2 behind, one changed file, 3 unmerged and no
// tag: "'main' 3/2 c1 u3 -".
const State kStates[] = {
    {"Clean", "true", "'main' 0/0 c0 u0 -"},
    {"ChangedStagedDeletedRenamed",
     "echo a > a && echo b > b && git add a b && git commit -q -m ab && echo x >> README.md && echo y > s && "
     "git add s && git rm -q a && git mv b c && echo z > c2",
     "'main' 1/0 c5 u1 -"},
    {"UntrackedFolder", "mkdir -p d/e && touch d/1 d/e/2 d/e/3 top", "'main' 0/0 c4 u0 -"},
    {"IgnoredFilesAreNoChange", "echo 'i*' > .gitignore && git add .gitignore && git commit -q -m i && touch i1 i2",
     "'main' 1/0 c0 u1 -"},
    {"Ahead", AHEAD "true", "'main' 3/0 c0 u3 -"},
    {"Behind", THEIRS "true", "'main' 0/2 c0 u0 -"},
    {"Diverged", THEIRS AHEAD "echo x >> README.md", "'main' 3/2 c1 u3 -"},
    {"Detached", AHEAD "git checkout -q --detach HEAD~1", "'' 0/0 c0 u2 -"},
    {"DetachedAtATag", "git tag v1 && git checkout -q v1", "'' 0/0 c0 u0 v1+0"},
    {"GoneUpstream",
     "git checkout -q -b gone && git push -q -u origin gone && " AHEAD
     "git push -q origin --delete gone && git fetch -q --prune origin",
     "'gone' 0/0 c0 u3 -"},
    {"UpstreamIsALocalBranch", "git checkout -q -b local --track main && " AHEAD "true", "'local' 3/0 c0 u3 -"},
    {"NoUpstream", "git checkout -q -b topic && " AHEAD "true", "'topic' 0/0 c0 u3 -"},
    {"NoOrigin", "git checkout -q -b feature && " AHEAD "git remote remove origin", "'feature' 0/0 c0 u3 -"},
    {"NoOriginHead", "git remote set-head origin -d && " AHEAD "true", "'main' 3/0 c0 u3 -"},
    {"OriginHeadDangling",
     THEIRS "git remote set-head origin -d && git symbolic-ref refs/remotes/origin/HEAD "
            "refs/remotes/origin/gone && " AHEAD "true",
     "'main' 3/2 c0 u0 -"},
    {"OriginHeadOnTrunk",
     "git push -q origin main:trunk && git fetch -q origin && git remote set-head origin trunk && " AHEAD "true",
     "'main' 3/0 c0 u3 -"},
    {"OriginMasterOnly",
     "git branch -m main master && git push -q -u origin master && "
     "git --git-dir=\"$(git remote get-url origin)\" symbolic-ref HEAD refs/heads/master && "
     "git push -q origin --delete main && git remote set-head origin -d && " AHEAD "true",
     "'master' 3/0 c0 u3 -"},
    {"OnlyBranchesBelowMain", "git remote remove origin && git branch -m main main/x && git branch master/y",
     "'main/x' 0/0 c0 u0 -"},
    {"TagNamedLikeTheRemoteBase", THEIRS AHEAD "git tag origin/main HEAD~1", "'main' 3/2 c0 u1 origin/main+0"},
    {"BranchNamedLikeTheRemoteBase", "git branch origin/main HEAD && " AHEAD "true", "'main' 3/0 c0 u3 -"},
    {"TaggedWithUnreleased", "git tag v1.0 && git push -q origin v1.0 && " THEIRS AHEAD "true",
     "'main' 3/2 c0 u3 v1.0+2"},
    {"ReleaseFileNoTag", "mkdir -p scripts && touch scripts/release.sh && " THEIRS "true", "'main' 0/2 c1 u0 -+3"},
    {"TagNotOnTheBase", "git checkout -q -b side && " AHEAD "git tag v9 && git checkout -q main", "'main' 0/0 c0 u0 -"},
    {"TagThatLooksLikeAnOption", "git tag -- -x 2>/dev/null || git update-ref refs/tags/-x HEAD; " THEIRS "true",
     "'main' 0/2 c0 u0 -x+0"},
    {"UnusualNames",
     "touch -- \"$(printf 'new\\nline')\" \"$(printf 'tab\\there')\" '\"quoted\"' ' lead' -dash HEAD main 'x y' "
     "\"$(printf '\\351t\\351')\" && git add -- '\"quoted\"' HEAD && git commit -q -m names && "
     "git mv -- '\"quoted\"' \"$(printf 'moved\\nname')\" && echo m > main",
     "'main' 1/0 c8 u1 -"},
    {"RenameAndCopyStaged",
     "seq 1 100 > big && git add big && git commit -q -m big && git mv big big2 && cp big2 big3 && git add big3",
     "'main' 1/0 c2 u1 -"},
    {"SubmoduleLikeNestedRepository", "git init -q nested && touch nested/x", "'main' 0/0 c1 u0 -"},
};

// The facts a reader checks first: branch, ahead/behind, changes, unmerged, tag and unreleased.
std::string facts(const RepoStatus& s) {
    // Written as 'branch' ahead/behind cN uN tag, where the tag is "-" when absent and
    // "+unreleased" is added only when releasable.
    return "'" + s.branch + "' " + std::to_string(s.ahead) + "/" + std::to_string(s.behind) + " c" +
           std::to_string(s.changes) + " u" + std::to_string(s.unmerged) + " " + s.release.last_tag.value_or("-") +
           (s.release.releasable ? "+" + std::to_string(s.release.unreleased) : "");
}

// Each case gets an isolated environment and a fresh temporary repository.
class ProbeStates : public ::testing::TestWithParam<State> {
protected:
    support::IsolatedEnv env;
    support::TempRepo repo;
};

TEST_P(ProbeStates, SameFactsAsOneCommandEach) {
    // `set -e` makes any failing setup step fail the whole script, instead of probing a half-built
    // state.
    sh(std::string("set -e; ") + GetParam().script, repo.dir());
    RepoStatus want = run_task(reference(repo.dir()));
    RepoStatus got = run_task(probe::probe(repo.dir()));
    // The reference is checked against the expected facts first. Fields are then compared one by
    // one for readable failures, and whole-struct equality last catches anything else.
    EXPECT_EQ(facts(want), GetParam().facts);
    EXPECT_EQ(got.branch, want.branch);
    EXPECT_EQ(got.changes, want.changes);
    EXPECT_EQ(got.ahead, want.ahead);
    EXPECT_EQ(got.behind, want.behind);
    EXPECT_EQ(got.unmerged, want.unmerged);
    EXPECT_EQ(got.release, want.release);
    EXPECT_EQ(got.forge, want.forge);
    EXPECT_EQ(got, want);
}

// The case name becomes the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Repositories, ProbeStates, ::testing::ValuesIn(kStates),
                         [](const auto& info) { return std::string(info.param.name); });

// Stopped operations, with the conflict in the tree.
class ProbeUnfinished : public ::testing::TestWithParam<support::Unfinished> {
protected:
    support::IsolatedEnv env;
    support::TempRepo repo;
};

TEST_P(ProbeUnfinished, SameFactsAsOneCommandEach) {
    // Builds the stopped operation in the repository before either reading is taken.
    GetParam().make(repo.path());
    RepoStatus want = run_task(reference(repo.dir()));
    EXPECT_EQ(run_task(probe::probe(repo.dir())), want);
}

INSTANTIATE_TEST_SUITE_P(Operations, ProbeUnfinished, ::testing::ValuesIn(support::unfinished_states()),
                         [](const auto& info) { return info.param.name; });

// Three layouts the parameterised fixtures do not cover: a repository created by `TempRepo(false)`
// with an uncommitted file, a linked worktree with changes, and a directory outside any
// repository. In each, probe must agree with the reference.
TEST(ProbeStatesElsewhere, UnbornLinkedWorktreeAndNoRepository) {
    support::IsolatedEnv env;
    support::TempRepo unborn(false);
    unborn.write("a.txt", "a");
    EXPECT_EQ(run_task(probe::probe(unborn.dir())), run_task(reference(unborn.dir())));

    support::TempRepo repo;
    sh("echo x > l && git add l && git commit -q -m l", repo.dir());
    auto linked = support::add_linked_worktree(repo.path());
    sh("echo y >> l && touch new", linked.string());
    EXPECT_EQ(run_task(probe::probe(linked.string())), run_task(reference(linked.string())));

    support::TempDir outside;
    EXPECT_EQ(run_task(probe::probe(outside.str())), run_task(reference(outside.str())));
}

}  // namespace
