/*
 * Tests the git-side steps of the run flow (commit, push and open_pr) in temporary repositories,
 * with scan and proposal_items feeding commit in the ScanToCommit cases. The commit step reads its
 * inputs from RunState artifacts: branch, base, branch_name, commit_paths, commit_subject and
 * commit_body. When the step's record in state.runs holds checklist items, it stages only the
 * ticked paths and unstages pre-staged paths that were not approved; with no items it stages the
 * paths listed in commit_paths. When the state shows the base branch or a detached HEAD, it first
 * creates and switches to a topic branch. Push and open_pr take work_branch, forge and the PR
 * texts, with gh and az replaced by a fake CLI placed in env.bin().
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "services/run/flow.hpp"
#include "support/git_states.hpp"
#include "support/support.hpp"

namespace flow = services::flow;
using services::graph::ProposalItem;
using services::graph::RunState;
using support::run_task;

namespace {

using Map = std::map<std::string, std::string>;

// Returns the first artifact with that name. When none exists, it records a non-fatal failure and
// returns an empty string so the test carries on.
std::string artifact(const flow::StepOutcome& o, const std::string& name) {
    for (const auto& [k, v] : o.artifacts)
        if (k == name) return v;
    ADD_FAILURE() << "no artifact " << name;
    return {};
}

class Commit : public ::testing::Test {
protected:
    // Only artifacts are set, and runs stays empty, so commit sees no checklist unless checklist()
    // adds one.
    RunState state(Map artifacts) const {
        RunState st;
        st.artifacts = std::move(artifacts);
        return st;
    }
    // The checklist as the approval left it on a record.
    static void checklist(RunState& st, const std::string& id, std::vector<std::pair<std::string, bool>> ticks) {
        auto& items = st.runs[id].items;
        for (auto& [path, on] : ticks) items.push_back(ProposalItem{path, path, "modified", on});
    }
    // Short sha, the same form the commit step puts in its summary.
    std::string head() const { return repo.git_out({"rev-parse", "--short", "HEAD"}); }
    std::string branch() const { return repo.git_out({"branch", "--show-current"}); }
    std::vector<std::string> files_of_head() const {
        std::vector<std::string> out;
        // --format= with an empty value drops the commit header, so only the changed paths remain,
        // one per line.
        std::string all = repo.git_out({"show", "--name-only", "--format=", "HEAD"});
        for (auto& l : base::text::lines(all)) out.push_back(l);
        return out;
    }

    support::IsolatedEnv env;
    support::TempRepo repo;
};

// On main with base main, the step branches before staging. main's sha stays put and the commit
// lands on feat/x. Detail starts with the branch creation, then the staged count, then the line
// git commit prints ("[feat/x <sha>] ...").
TEST_F(Commit, ProtectedBranchOpensATopicBranchFirst) {
    repo.write("README.md", "changed\n");
    std::string main_before = repo.git_out({"rev-parse", "main"});
    auto r = run_task(flow::commit(repo.dir(), state({{"branch", "main"},
                                                      {"base", "main"},
                                                      {"branch_name", "feat/x"},
                                                      {"commit_paths", "README.md"},
                                                      {"commit_subject", "feat: x"}})));
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto& o = r.value();
    EXPECT_EQ(branch(), "feat/x");
    EXPECT_EQ(repo.git_out({"rev-parse", "main"}), main_before);
    EXPECT_EQ(o.summary, head() + " on feat/x");
    EXPECT_EQ(o.artifacts, (flow::Artifacts{{"work_branch", "feat/x"}, {"commit_sha", head()}}));
    EXPECT_EQ(o.detail.rfind("created and switched to feat/x\nstaged 1 file(s)\n[feat/x ", 0), 0u) << o.detail;
    EXPECT_EQ(repo.git_out({"log", "-1", "--format=%B"}), "feat: x");  // a single -m
    EXPECT_FALSE(o.nothing_to_do);
}

TEST_F(Commit, TakenBranchNameGetsTheTimeOfDay) {
    // feat/x already exists, so the new branch gets a "-HHMMSS" suffix. The regex checks a 24-hour
    // time, for example feat/x-142305.
    repo.git({"branch", "feat/x"});
    repo.write("README.md", "changed\n");
    auto r = run_task(flow::commit(
        repo.dir(),
        state({{"branch", "main"}, {"base", "main"}, {"branch_name", "feat/x"}, {"commit_subject", "feat: x"}})));
    ASSERT_TRUE(r.ok()) << r.error().message;
    std::smatch m;
    std::string work = artifact(r.value(), "work_branch");
    ASSERT_TRUE(std::regex_match(work, m, std::regex(R"(feat/x-([01]\d|2[0-3])[0-5]\d[0-5]\d)"))) << work;
    EXPECT_EQ(branch(), work);
    EXPECT_EQ(r.value().detail.rfind("created and switched to " + work + "\n", 0), 0u);
    // No checklist and no "commit_paths": nothing staged, nothing committed, still done.
    EXPECT_EQ(r.value().summary, head() + " already on " + work);
    EXPECT_EQ(r.value().detail,
              "created and switched to " + work + "\nnothing to stage — " + head() + " already committed\n");
    EXPECT_FALSE(r.value().nothing_to_do);
    // README.md stays modified and unstaged, because neither a checklist nor commit_paths named
    // it.
    EXPECT_EQ(repo.git_out({"status", "--porcelain"}), " M README.md");
}

TEST_F(Commit, TwoOfThreeTickedAndAPreStagedUnapprovedFileUnstaged) {
    for (auto f : {"a.txt", "b.txt", "c.txt"}) repo.write(f, "v1\n");
    repo.commit_all("three");
    repo.git({"checkout", "-q", "-b", "topic"});
    for (auto f : {"a.txt", "b.txt", "c.txt"}) repo.write(f, "v2\n");
    // Three starting cases: a is ticked and already staged, b is ticked but unstaged, and c is
    // staged but unticked.
    repo.git({"add", "a.txt", "c.txt"});  // a approved and staged already, c staged but not approved

    RunState st = state({{"branch", "topic"},
                         {"base", "main"},
                         {"commit_paths", "a.txt\nb.txt\nc.txt"},
                         {"commit_subject", "fix: two"},
                         {"commit_body", "Because.\n"}});
    // Expected steps: stage b (1 file), count a as already staged, and unstage c while its working
    // copy keeps v2. HEAD then holds a and b, and the message is subject, blank line, body without
    // its trailing line feed.
    checklist(st, "commit", {{"a.txt", true}, {"b.txt", true}, {"c.txt", false}});
    auto r = run_task(flow::commit(repo.dir(), st));
    ASSERT_TRUE(r.ok()) << r.error().message;
    std::string d = r.value().detail;
    EXPECT_EQ(d.rfind("already on topic, committing there\nstaged 1 file(s)\n1 path(s) already staged\n"
                      "unstaged 1 path(s) that were not approved (working tree untouched):\n  c.txt\n[topic ",
                      0),
              0u)
        << d;
    EXPECT_EQ(files_of_head(), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(repo.git_out({"status", "--porcelain"}), " M c.txt");  // unstaged, working copy kept
    EXPECT_EQ(support::read_file(repo.path() / "c.txt"), "v2\n");
    EXPECT_EQ(repo.git_out({"log", "-1", "--format=%B"}), "fix: two\n\nBecause.");
    EXPECT_EQ(r.value().summary, head() + " on topic");
}

// Two records tick different files. Passing "commit_2" must make the step use only that record, so
// mine.txt is committed and other.txt stays untracked even though "commit" ticks it.
TEST_F(Commit, StagesFromItsOwnRecordNotTheOneCalledCommit) {
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("mine.txt", "m\n");
    repo.write("other.txt", "o\n");
    RunState st = state({{"branch", "topic"},
                         {"base", "main"},
                         {"commit_paths", "mine.txt\nother.txt"},
                         {"commit_subject", "feat: mine"}});
    checklist(st, "commit", {{"other.txt", true}});
    checklist(st, "commit_2", {{"mine.txt", true}, {"other.txt", false}});
    auto r = run_task(flow::commit(repo.dir(), st, "commit_2"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(files_of_head(), (std::vector<std::string>{"mine.txt"}));
    EXPECT_EQ(repo.git_out({"status", "--porcelain"}), "?? other.txt");
}

// A checklist with every item unticked is an error, not an empty commit. HEAD and the untracked
// a.txt are left as they were.
TEST_F(Commit, ChecklistWithNothingTickedStagesNothing) {
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("a.txt", "a\n");
    std::string before = head();
    RunState st = state({{"branch", "topic"}, {"base", "main"}, {"commit_paths", "a.txt"}, {"commit_subject", "s"}});
    checklist(st, "commit", {{"a.txt", false}});
    auto r = run_task(flow::commit(repo.dir(), st));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "no files selected to stage");
    EXPECT_EQ(head(), before);
    EXPECT_EQ(support::run_sync({"/usr/bin/git", "status", "--porcelain"}, repo.dir()).out, "?? a.txt\n");
}

// With a record that has no items, paths come from commit_paths. The whitespace-only line is
// skipped, and "new dir/n.txt" stays one path despite its space.
TEST_F(Commit, WithoutChecklistThePathsComeFromTheScan) {
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("new dir/n.txt", "n\n");
    repo.write("README.md", "x\n");
    RunState st = state({{"branch", "topic"},
                         {"base", "main"},
                         {"commit_paths", "README.md\n  \nnew dir/n.txt\n"},
                         {"commit_subject", "feat: scan"},
                         {"commit_body", "  \n"}});
    st.runs["commit"];  // the ungated step's record has no checklist
    auto r = run_task(flow::commit(repo.dir(), st));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(files_of_head(), (std::vector<std::string>{"README.md", "new dir/n.txt"}));
    EXPECT_EQ(repo.git_out({"log", "-1", "--format=%B"}), "feat: scan");  // a blank body is left out
}

TEST_F(Commit, FailuresCarryTheCommandError) {
    // Each case gets its own fresh TempRepo on topic, so one failure cannot leave state for the
    // next. Every failure must keep HEAD and the current branch unchanged and offer no remedies.
    struct Case {
        const char* name;
        Map artifacts;
        std::string want;  // part of the message
    };
    // A missing subject reaches git commit -F - and git refuses the empty message. "bad..name" is
    // rejected by git check-ref-format. "--orphan" is refused by the step with its own message
    // rather than being handed to git as an option.
    std::vector<Case> cases = {
        {"empty subject",
         {{"branch", "topic"}, {"base", "main"}, {"commit_paths", "README.md"}},
         "while running: `git commit -F -`"},
        {"branch name git refuses",
         {{"branch", "main"}, {"base", "main"}, {"branch_name", "bad..name"}, {"commit_subject", "s"}},
         "while running: `git check-ref-format --branch bad..name`"},
        {"option-like branch name",
         {{"branch", "main"}, {"base", "main"}, {"branch_name", "--orphan"}, {"commit_subject", "s"}},
         "refusing the branch name `--orphan`"},
    };
    for (const auto& c : cases) {
        support::TempRepo r;
        r.git({"checkout", "-q", "-b", "topic"});
        r.write("README.md", "changed\n");
        std::string before = r.git_out({"rev-parse", "HEAD"});
        auto result = run_task(flow::commit(r.dir(), state(c.artifacts)));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_NE(result.error().message.find(c.want), std::string::npos) << c.name << ": " << result.error().message;
        EXPECT_TRUE(result.error().remedies.empty());
        EXPECT_EQ(r.git_out({"rev-parse", "HEAD"}), before) << c.name;
        EXPECT_EQ(r.git_out({"branch", "--show-current"}), "topic") << c.name;
    }
}

TEST_F(Commit, UnreadableStatusFailsInsteadOfStagingEverything) {
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("a.txt", "a\n");
    // A git whose status alone cannot be read.
    const auto git = env.bin() / "git";
    support::write_file(git,
                        "#!/bin/sh\n[ \"$1\" = status ] && { echo 'fatal: index file corrupt' >&2; exit 128; }\n"
                        "exec /usr/bin/git \"$@\"\n");
    std::filesystem::permissions(git, std::filesystem::perms::owner_all);
    const std::string before = head();
    auto r = run_task(flow::commit(
        repo.dir(),
        state({{"branch", "topic"}, {"base", "main"}, {"commit_paths", "a.txt"}, {"commit_subject", "s"}})));
    // The step must fail rather than fall back to staging everything. The checks call /usr/bin/git
    // directly so the shim's failing status is not in the way.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(head(), before);
    EXPECT_EQ(support::run_sync({"/usr/bin/git", "status", "--porcelain"}, repo.dir()).out, "?? a.txt\n");
    EXPECT_NE(r.error().message.find("while running: `git status --porcelain -z --untracked-files=all`"),
              std::string::npos)
        << r.error().message;
}

// In the middle of unfinished git work the commit step makes no branch, stages
// nothing and commits nothing, even in a flow without preflight.
class CommitUnfinished : public Commit, public ::testing::WithParamInterface<support::Unfinished> {
protected:
    // Snapshots HEAD, the index (ls-files --stage) and porcelain status of dir. It then runs
    // commit with a ticked f.txt and a branch_name that would need creating, and requires the
    // exact refusal text, all three snapshots unchanged and no feat/x branch.
    void expect_refused(const std::filesystem::path& dir, const std::string& text) const {
        // Runs git in dir by prepending "git". The raw output keeps its trailing line feed, hence
        // the trim when reading the current branch.
        auto git = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "git");
            return support::run_sync(args, dir.string()).out;
        };
        const std::string head_before = git({"rev-parse", "HEAD"});
        const std::string index_before = git({"ls-files", "--stage"});
        const std::string status_before = git({"status", "--porcelain"});
        RunState st = state({{"branch", base::text::trim(git({"branch", "--show-current"}))},
                             {"base", "main"},
                             {"branch_name", "feat/x"},
                             {"commit_paths", "f.txt"},
                             {"commit_subject", "feat: x"}});
        checklist(st, "commit", {{"f.txt", true}});
        auto r = run_task(flow::commit(dir.string(), st));
        // The streamed detail is evaluated only when the assertion fails, that is when r is ok, so
        // value() is valid there.
        ASSERT_FALSE(r.ok()) << "committed:\n" << r.value().detail;
        EXPECT_EQ(r.error().message, text);
        EXPECT_EQ(git({"rev-parse", "HEAD"}), head_before);
        EXPECT_EQ(git({"ls-files", "--stage"}), index_before);
        EXPECT_EQ(git({"status", "--porcelain"}), status_before);
        EXPECT_EQ(git({"branch", "--list", "feat/x"}), "");
    }
};

TEST_P(CommitUnfinished, RefusesAndTouchesNothing) {
    // Each parameter sets up one unfinished git state in the repo and carries the exact message
    // the step must give.
    GetParam().make(repo.path());
    expect_refused(repo.path(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(States, CommitUnfinished, ::testing::ValuesIn(support::unfinished_states()),
                         [](const auto& info) { return info.param.name; });

TEST_F(CommitUnfinished, InALinkedWorktreeToo) {
    // A rebase stopped on conflict inside a linked worktree, whose git state sits in that
    // worktree's own git dir rather than the main one. The step must still refuse.
    const std::filesystem::path linked = support::add_linked_worktree(repo.path());
    support::stop_rebase_on_conflict(linked);
    expect_refused(linked,
                   "a rebase is in progress — finish it with `git rebase --continue` or undo it with "
                   "`git rebase --abort`");
}

// After the push, origin's feat/x equals local HEAD and the upstream is origin/feat/x, as `git
// push -u` sets it. push_output holds the same text as detail.
TEST_F(Commit, PushPublishesTheWorkBranch) {
    repo.git({"checkout", "-q", "-b", "feat/x"});
    repo.write("f.txt", "f\n");
    repo.commit_all("feat");
    auto r = run_task(flow::push(repo.dir(), state({{"work_branch", "feat/x"}})));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().summary, "pushed feat/x");
    EXPECT_EQ(r.value().artifacts, (flow::Artifacts{{"push_output", r.value().detail}}));
    auto in_origin = support::run_sync({"git", "rev-parse", "refs/heads/feat/x"}, repo.origin().string());
    EXPECT_EQ(base::text::trim(in_origin.out), repo.git_out({"rev-parse", "HEAD"}));
    EXPECT_EQ(repo.git_out({"rev-parse", "--abbrev-ref", "feat/x@{u}"}), "origin/feat/x");
}

TEST_F(Commit, PushFailures) {
    // A branch that does not exist fails with the git push command line in the message.
    auto missing = run_task(flow::push(repo.dir(), state({{"work_branch", "nope"}})));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("while running: `git push -u origin nope`"), std::string::npos)
        << missing.error().message;

    // An option-like name is refused by the step itself, and origin ends up with only its own
    // main.
    auto option = run_task(flow::push(repo.dir(), state({{"work_branch", "--mirror"}})));
    ASSERT_FALSE(option.ok());
    EXPECT_NE(option.error().message.find("refusing the branch name `--mirror`"), std::string::npos);
    // Nothing reached origin but its own main.
    auto refs = support::run_sync({"git", "for-each-ref", "--format=%(refname)"}, repo.origin().string());
    EXPECT_EQ(base::text::trim(refs.out), "refs/heads/main");
}

// Scan, approve with some paths unticked, commit: what HEAD gets must be
// exactly the ticked files, whatever their names.
class ScanToCommit : public Commit {
protected:
    // Runs scan on an empty state and copies its artifacts. It then adds base, branch_name and
    // commit_subject, and stores the scan items under "scan". If scan fails, it records the
    // failure and returns an empty state.
    RunState scanned() {
        auto r = run_task(flow::scan(repo.dir(), RunState{}));
        EXPECT_TRUE(r.ok()) << r.error().message;
        RunState st;
        if (!r.ok()) return st;
        for (auto& [k, v] : r.value().artifacts) st.artifacts[k] = v;
        st.artifacts["base"] = "main";
        st.artifacts["branch_name"] = "feat/checked";
        st.artifacts["commit_subject"] = "feat: checked";
        st.runs["scan"].items = r.value().items;
        return st;
    }
    // The commit step's checklist as the approval builds it, then unticked.
    static std::vector<ProposalItem> approve(RunState& st, const std::vector<std::string>& unticked) {
        services::graph::NodeSpec step;
        step.id = "commit";
        step.kind = services::catalogue::StepKind::Commit;
        auto items = flow::proposal_items(step, st);
        for (auto& item : items)
            if (std::find(unticked.begin(), unticked.end(), item.key) != unticked.end()) item.included = false;
        st.runs["commit"].items = items;
        return items;
    }
    // Names as bytes: git quotes the unusual ones, and that is undone here.
    std::vector<std::string> head_files() const {
        // core.quotePath=true makes git quote names with unusual bytes. unquote_path turns each
        // line back into the raw name, and blank lines are dropped.
        std::string all = repo.git_out({"-c", "core.quotePath=true", "show", "--name-only", "--format=", "HEAD"});
        std::vector<std::string> out;
        for (auto& l : base::text::lines(all))
            if (!l.empty()) out.push_back(services::git::unquote_path(l));
        return out;
    }
};

TEST_F(ScanToCommit, NamesThatArePathspecMagicCommitOnlyThemselves) {
    repo.write("keep", "k\n");
    repo.commit_all("keep");
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("keep", "changed\n");
    // Names like ":!keep", ":(glob)**", "*" and "a*" would act as pathspec magic or globs if given
    // to git as patterns. "abc" is never ticked and would match "a*" or "*".
    for (auto name : {":!keep", ":(exclude)keep", ":(glob)**", "*", "a*"}) repo.write(name, "m\n");
    repo.write("abc", "x\n");
    repo.write(":/inside", "folder named colon\n");
    // Each pass ticks exactly one name. HEAD must then hold only that file: "a*" must not pull in
    // abc, and ":(exclude)keep" must not take every other file.
    for (const std::string ticked : {":!keep", ":(exclude)keep", ":(glob)**", "*", "a*", ":/inside"}) {
        // The state is rescanned on each pass because the previous commit changed what is pending.
        RunState st = scanned();
        std::vector<std::string> others;
        for (const auto& item : st.runs["scan"].items)
            if (item.key != ticked) others.push_back(item.key);
        // The ticked name must appear as exactly one scan item.
        ASSERT_EQ(others.size() + 1, st.runs["scan"].items.size()) << ticked << " is not listed";
        approve(st, others);
        std::string before = head();
        auto r = run_task(flow::commit(repo.dir(), st));
        ASSERT_TRUE(r.ok()) << ticked << ": " << r.error().message;
        EXPECT_NE(head(), before);
        EXPECT_EQ(head_files(), (std::vector<std::string>{ticked})) << ticked;
    }
    // After all passes, only keep's change and the never-ticked abc remain.
    EXPECT_EQ(repo.git_out({"status", "--porcelain"}), " M keep\n?? abc");
}

TEST_F(ScanToCommit, UntickedRenameLeavesBothPathsOutOfTheCommit) {
    repo.write("old.txt", "same\n");
    repo.commit_all("old");
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.git({"mv", "old.txt", "new.txt"});
    repo.write("other.txt", "o\n");
    RunState st = scanned();
    // The staged rename shows as one item with note "renamed", keyed by the new path. Unticking it
    // must leave both old.txt and new.txt out, so old.txt stays in HEAD's tree and both are
    // reported as unstaged.
    auto items = approve(st, {"new.txt"});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].note, "renamed");
    auto r = run_task(flow::commit(repo.dir(), st));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(head_files(), (std::vector<std::string>{"other.txt"}));
    EXPECT_EQ(repo.git_out({"ls-tree", "--name-only", "HEAD"}), "README.md\nold.txt\nother.txt");
    EXPECT_NE(r.value().detail.find("unstaged 2 path(s) that were not approved (working tree untouched):\n"
                                    "  new.txt\n  old.txt\n"),
              std::string::npos)
        << r.value().detail;

    // Ticked, the rename goes in whole.
    repo.git({"add", "-A"});
    // Undoes the last commit but keeps it staged, then unstages other.txt, so the rename is
    // pending again. This time other.txt is the unticked item, and the commit swaps old.txt for
    // new.txt whole.
    repo.git({"reset", "-q", "--soft", "HEAD~1"});
    repo.git({"restore", "--staged", "--", "other.txt"});
    RunState again = scanned();
    approve(again, {"other.txt"});
    auto whole = run_task(flow::commit(repo.dir(), again));
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_EQ(repo.git_out({"ls-tree", "--name-only", "HEAD"}), "README.md\nnew.txt");
}

// Files in a new folder are listed one by one, not as the folder, so a single file inside it can
// be unticked. Both also appear in the diff as added files, with their contents.
TEST_F(ScanToCommit, FilesOfANewFolderAreListedOneByOne) {
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("newdir/code.txt", "code\n");
    repo.write("newdir/deep/secret.env", "TOKEN=1\n");
    RunState st = scanned();
    EXPECT_EQ(st.artifacts["commit_paths"], "newdir/code.txt\nnewdir/deep/secret.env");
    EXPECT_EQ(st.artifacts["untracked"], "newdir/code.txt\nnewdir/deep/secret.env");
    // Both are shown in the diff the model and the approval see.
    EXPECT_NE(st.artifacts["diff"].find("+++ b/newdir/code.txt"), std::string::npos) << st.artifacts["diff"];
    EXPECT_NE(st.artifacts["diff"].find("+TOKEN=1"), std::string::npos);
    approve(st, {"newdir/deep/secret.env"});
    auto r = run_task(flow::commit(repo.dir(), st));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(head_files(), (std::vector<std::string>{"newdir/code.txt"}));
}

TEST_F(ScanToCommit, NamesWithLineFeedsAndOtherBytesStayOneItemEach) {
    repo.git({"checkout", "-q", "-b", "topic"});
    // Names with a line feed, tab, space, UTF-8, a non-UTF-8 byte, quotes and an escape sequence
    // each give one item with note "new". The keys stay the raw names, while each label is a
    // single valid UTF-8 line.
    const std::vector<std::string> names = {"new\nline", "tab\there",  "sp ace",     "\xC3\xA9t\xC3\xA9",
                                            "latin\xE9", "\"quoted\"", "esc\x1B[31m"};
    for (const auto& n : names) repo.write(n, "x\n");
    RunState st = scanned();
    auto items = approve(st, {"sp ace"});
    ASSERT_EQ(items.size(), names.size());
    std::vector<std::string> keys;
    for (const auto& item : items) {
        keys.push_back(item.key);
        // What the checklist shows is one valid line.
        EXPECT_EQ(item.label.find('\n'), std::string::npos) << item.label;
        EXPECT_TRUE(g_utf8_validate(item.label.c_str(), -1, nullptr)) << item.label;
        EXPECT_EQ(item.note, "new") << item.label;
    }
    std::vector<std::string> sorted_names = names;
    std::sort(sorted_names.begin(), sorted_names.end());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, sorted_names);
    // The label is the name in quoted form, with the inner quotes escaped; item order puts this
    // name first.
    EXPECT_EQ(items[0].label, "\"\\\"quoted\\\"\"");

    auto r = run_task(flow::commit(repo.dir(), st));
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto committed = head_files();
    std::sort(committed.begin(), committed.end());
    std::vector<std::string> want;
    for (const auto& n : sorted_names)
        if (n != "sp ace") want.push_back(n);
    EXPECT_EQ(committed, want);

    // Without a checklist the same paths come from the artifact.
    repo.git({"reset", "-q", "--soft", "HEAD~1"});
    repo.git({"reset", "-q"});
    RunState ungated = scanned();
    auto all = run_task(flow::commit(repo.dir(), ungated));
    ASSERT_TRUE(all.ok()) << all.error().message;
    EXPECT_EQ(head_files().size(), names.size());
}

TEST_F(ScanToCommit, DetachedHeadCommitsOnANewTopicBranchThatPushes) {
    repo.git({"checkout", "-q", "--detach"});
    repo.write("README.md", "detached change\n");
    RunState st = scanned();
    // On a detached HEAD the scan reports an empty branch, and must_branch then holds. Commit
    // creates feat/checked from branch_name.
    EXPECT_EQ(st.artifacts["branch"], "");
    EXPECT_TRUE(flow::must_branch(st));
    auto r = run_task(flow::commit(repo.dir(), st));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(branch(), "feat/checked");
    EXPECT_EQ(artifact(r.value(), "work_branch"), "feat/checked");
    EXPECT_EQ(r.value().detail.rfind("created and switched to feat/checked\n", 0), 0u) << r.value().detail;
    // Push reads work_branch, which the commit step returned, so it is copied into the state here.
    // Origin's feat/checked must then equal local HEAD.
    st.artifacts["work_branch"] = "feat/checked";
    auto pushed = run_task(flow::push(repo.dir(), st));
    ASSERT_TRUE(pushed.ok()) << pushed.error().message;
    EXPECT_EQ(support::run_sync({"git", "rev-parse", "feat/checked"}, repo.origin().string()).out,
              repo.git({"rev-parse", "HEAD"}).out);
}

TEST_F(Commit, OpenPrOnGithubAndAzure) {
    // The fake answers only the exact argument lists registered with on(); any other call fails
    // with the fake's own message.
    support::FakeCli cli(env.bin());
    // gh gets the body on stdin via --body-file -. Its reply has a warning line above the URL, and
    // only the URL must be taken.
    cli.on("gh", {"pr", "create", "--base", "main", "--head", "feat/x", "--title", "Add x", "--body-file", "-"},
           "Warning: 1 uncommitted change\nhttps://github.com/acme/widget/pull/7\n");
    // For az, the URL is built as the repository webUrl + "/pullrequest/" + pullRequestId, giving
    // .../_git/widget/pullrequest/42.
    cli.on("az",
           {"repos", "pr", "create", "--source-branch", "feat/x", "--target-branch", "main", "--title", "Add x",
            "--description", "@/dev/stdin", "--output", "json"},
           R"({"pullRequestId": 42, "repository": {"webUrl": "https://dev.azure.com/acme/widget/_git/widget"}})");
    Map art{{"base", "main"}, {"work_branch", "feat/x"}, {"pr_title", "Add x"}, {"pr_body", "## What changed\n- x"}};

    art["forge"] = "github";
    auto gh = run_task(flow::open_pr(repo.dir(), state(art)));
    ASSERT_TRUE(gh.ok()) << gh.error().message;
    EXPECT_EQ(gh.value().summary, "https://github.com/acme/widget/pull/7");
    EXPECT_EQ(gh.value().detail, "https://github.com/acme/widget/pull/7");
    EXPECT_EQ(gh.value().artifacts, (flow::Artifacts{{"pr_url", "https://github.com/acme/widget/pull/7"}}));
    ASSERT_EQ(cli.calls_of("gh").size(), 1u);
    // The body reaches gh with one trailing line feed added, and the call runs in the repository
    // directory.
    EXPECT_EQ(cli.calls_of("gh")[0].body, "## What changed\n- x\n");
    EXPECT_EQ(support::fs::path(cli.calls_of("gh")[0].cwd), support::fs::canonical(repo.path()));

    art["forge"] = "azure";
    auto az = run_task(flow::open_pr(repo.dir(), state(art)));
    ASSERT_TRUE(az.ok()) << az.error().message;
    EXPECT_EQ(az.value().summary, "https://dev.azure.com/acme/widget/_git/widget/pullrequest/42");

    art.erase("forge");  // no preflight ran
    auto none = run_task(flow::open_pr(repo.dir(), state(art)));
    ASSERT_FALSE(none.ok());
    // With no forge recorded, the message shows an empty forge name and the step runs no CLI.
    EXPECT_EQ(none.error().message, "cannot open a pull request on . The branch is pushed — open it by hand.");

    art["forge"] = "github";
    art["pr_title"] = "Other";
    // A title with no canned reply makes gh fail, and the fake's error passes through. The three
    // calls are gh, az and this gh; the forge-less run made none.
    auto failed = run_task(flow::open_pr(repo.dir(), state(art)));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message.rfind("fake gh: no canned reply for: pr create", 0), 0u) << failed.error().message;
    EXPECT_EQ(cli.calls().size(), 3u);
}

// A title drafted from the diff: az would send the file it names.
TEST_F(Commit, OpenPrOnAzureRefusesATitleReadAsAFile) {
    support::FakeCli cli(env.bin());
    Map art{{"forge", "azure"}, {"base", "main"}, {"work_branch", "feat/x"}, {"pr_title", "@/etc/passwd"}};
    auto r = run_task(flow::open_pr(repo.dir(), state(art)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              "refusing the title `@/etc/passwd` — az reads a value that begins with \"@\" as the name of a file and "
              "sends that file's contents; change the title so it does not begin with \"@\"");
    // The refusal comes before any CLI is run.
    EXPECT_TRUE(cli.calls().empty());
}

}  // namespace
