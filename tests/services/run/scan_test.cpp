/*
 * Tests the scan step of the run flow against temporary git repositories. For a dirty working tree
 * they check the summary, the detail, the six artifacts and the proposal items. Diffs are capped
 * at 60000 bytes with a note naming the files left out, and new files are diffed without starting
 * `git diff --no-index`. A clean tree reports the commits it is ahead of the base. A wrapper
 * script named git, written into the isolated environment's bin directory, logs each call so tests
 * can count the processes started. The Approved tests pass a TreeReading taken by diff_preview
 * into scan and check when it is reused, read again or refused.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "services/clients/diffview.hpp"
#include "services/run/flow.hpp"
#include "support/nodes.hpp"
#include "support/support.hpp"

namespace flow = services::flow;
using services::catalogue::StepKind;
using services::graph::NodeSpec;
using services::graph::ProposalItem;
using services::graph::RunState;
using support::run_task;

namespace {

// Message carried by StepOutcome::nothing when a clean tree has nothing to commit; CleanTreeCases
// compares whole outcomes against it.
const std::string kNothing = "No changes in the working tree — nothing to commit.";

// Holds only the "base" artifact, the branch a clean tree's commits are counted against; an empty
// string stands for a run with no base set.
RunState with_base(const std::string& base) {
    RunState st;
    st.artifacts["base"] = base;
    return st;
}

// Linear search over the outcome's (name, value) pairs. A missing name records a non-fatal failure
// and returns an empty string, so the test goes on and reports its other mismatches too.
std::string artifact(const flow::StepOutcome& o, const std::string& name) {
    for (const auto& [k, v] : o.artifacts)
        if (k == name) return v;
    ADD_FAILURE() << "no artifact " << name;
    return {};
}

// Keeps the stored order, so comparing with kScanNames checks the order of the artifacts as well
// as which ones are present.
std::vector<std::string> names(const flow::StepOutcome& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.artifacts) out.push_back(k);
    return out;
}

// The artifacts scan emits, in emission order; a clean tree with commits ahead yields the same six
// names in the same order.
const std::vector<std::string> kScanNames{"branch", "stat", "diff", "commit_paths", "file_notes", "untracked"};

class Scan : public ::testing::Test {
protected:
    // git as the scan sees it, every call logged: counts the processes started.
    void log_git_calls() {
        // The script appends its arguments as one line to the log, then execs /usr/bin/git, so git
        // behaves as before while each call is recorded.
        support::write_file(env.bin() / "git",
                            "#!/bin/sh\necho \"$*\" >> '" + calls_file() + "'\nexec /usr/bin/git \"$@\"\n");
        // The script must be executable to stand in for git.
        support::sh("chmod +x '" + (env.bin() / "git").string() + "'");
    }
    std::string calls_file() const { return (env.root() / "git-calls.log").string(); }
    // Counts occurrences of word anywhere in the log, not whole lines, so "status" also matches
    // inside other arguments. A missing log, before any wrapped call or after clear_calls, counts
    // as zero.
    int calls_with(const std::string& word) const {
        int n = 0;
        std::string log = support::fs::exists(calls_file()) ? support::read_file(calls_file()) : "";
        // Stepping past each match by word.size() keeps matches from overlapping: "aaaa" searched
        // for "aa" counts 2, not 3.
        for (std::size_t at = 0; (at = log.find(word, at)) != std::string::npos; at += word.size()) ++n;
        return n;
    }

    // Declared before repo, so it is constructed before the repository and destroyed after it.
    support::IsolatedEnv env;
    support::TempRepo repo;
};

TEST_F(Scan, TrackedDeletedAndUntrackedChanges) {
    repo.write("old.txt", "old\n");
    repo.commit_all("add old");
    repo.write("README.md", "hello\nworld\n");
    support::fs::remove(repo.path() / "old.txt");
    repo.write("new file.txt", "fresh\n");
    // Snapshot taken before the scan, to prove the scan stages nothing.
    std::string status_before = repo.git_out({"status", "--porcelain"});

    auto r = run_task(flow::scan(repo.dir(), RunState{}));
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto& o = r.value();

    // Trimmed here because the dirty-tree stat artifact is compared trimmed; the clean-tree cases
    // below compare it untrimmed.
    std::string stat = base::text::trim(repo.git({"diff", "HEAD", "--stat"}).out);
    std::string tracked = repo.git({"diff", "HEAD", "--unified=3"}).out;
    // `git diff --no-index` exits non-zero whenever the two sides differ, which is why this call
    // passes false and still reads the output.
    std::string untracked =
        repo.git({"diff", "--no-index", "--unified=3", "--", "/dev/null", "new file.txt"}, false).out;
    ASSERT_FALSE(untracked.empty());

    // Modified, deleted and new each count as one file: 3.
    EXPECT_EQ(o.summary, "3 file(s) changed on main");
    // After the branch line and the stat, each file gets two spaces and its status padded to ten
    // columns: "modified" plus 2 spaces, "deleted" plus 3, "new" plus 7.
    EXPECT_EQ(o.detail,
              "branch: main\n\n" + stat + "\n\n  modified  README.md\n  deleted   old.txt\n  new       new file.txt\n");
    EXPECT_EQ(names(o), kScanNames);
    EXPECT_EQ(artifact(o, "branch"), "main");
    EXPECT_EQ(artifact(o, "stat"), stat);
    EXPECT_EQ(artifact(o, "diff"), tracked + untracked);  // no separator between them
    // Tracked changes first, then untracked ones, joined by newlines with no trailing newline.
    EXPECT_EQ(artifact(o, "commit_paths"), "README.md\nold.txt\nnew file.txt");
    // Each line is path, tab, status word, in the same order as commit_paths.
    EXPECT_EQ(artifact(o, "file_notes"), "README.md\tmodified\nold.txt\tdeleted\nnew file.txt\tnew");
    EXPECT_EQ(artifact(o, "untracked"), "new file.txt");
    // One item per changed file, in the same order as commit_paths.
    EXPECT_EQ(o.items, (std::vector<ProposalItem>{{"README.md", "README.md", "modified", true},
                                                  {"old.txt", "old.txt", "deleted", true},
                                                  {"new file.txt", "new file.txt", "new", true}}));
    EXPECT_FALSE(o.nothing_to_do);
    // Only looked: the index and the tree are as they were.
    EXPECT_EQ(repo.git_out({"status", "--porcelain"}), status_before);

    // The approval preview is made the same way.
    auto preview = run_task(flow::diff_preview(support::node(StepKind::Scan), repo.dir(), RunState{}));
    // For a Scan node, diff_preview yields exactly the scan's diff artifact, so what is approved
    // is what the step works from.
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(*preview, tracked + untracked);
}

TEST_F(Scan, TrackedDiffOverTheCapDiffsNoUntrackedFile) {
    std::string big;
    // Each original line is about 30 bytes and each changed line about 14, so the tracked diff
    // alone passes 60000 bytes; the ASSERT_GT below guards this.
    for (int i = 0; i < 4000; ++i) big += "line number " + std::to_string(i) + " of a long file\n";
    repo.write("big.txt", big);
    repo.commit_all("big");
    std::string changed;
    for (int i = 0; i < 4000; ++i) changed += "changed " + std::to_string(i) + " ü\n";
    repo.write("big.txt", changed);
    repo.write("a-new.txt", "a\n");
    repo.write("b-new.txt", "b\n");
    // Installed after the setup, so only the scan's own git calls are logged.
    log_git_calls();

    auto r = run_task(flow::scan(repo.dir(), RunState{}));
    ASSERT_TRUE(r.ok()) << r.error().message;
    std::string diff = artifact(r.value(), "diff");
    std::string full = repo.git({"diff", "HEAD", "--unified=3"}).out;
    ASSERT_GT(full.size(), 60000u);
    // git's own text, cut, and a note of what the cut left out: the rest of
    // big.txt and both new files, whose lines were never counted.
    const std::string capped = services::git::cap(full);
    EXPECT_EQ(diff.substr(0, capped.size()), capped);
    // The note's total is the size of the tracked text only, since the new files' lines were never
    // counted.
    EXPECT_NE(diff.find("[…truncated at 60000 of " + std::to_string(full.size()) + " bytes…]"), std::string::npos);
    auto cut = services::diffview::cut_of(diff);
    ASSERT_TRUE(cut);
    // big.txt was cut mid-file, so the last file shown is partial.
    EXPECT_TRUE(cut->last_partial);
    EXPECT_EQ(cut->files,
              (std::vector<services::diffview::LeftOut>{{"a-new.txt", {}, {}, false}, {"b-new.txt", {}, {}, false}}));
    // Zero `--no-index` calls: the new files were skipped, not diffed and thrown away.
    EXPECT_EQ(calls_with("--no-index"), 0);
    // Undiffed files are still listed everywhere else.
    EXPECT_EQ(artifact(r.value(), "untracked"), "a-new.txt\nb-new.txt");
    EXPECT_EQ(artifact(r.value(), "commit_paths"), "big.txt\na-new.txt\nb-new.txt");
    EXPECT_EQ(r.value().items.size(), 3u);
    EXPECT_NE(r.value().detail.find("  new       b-new.txt\n"), std::string::npos);
}

TEST_F(Scan, UntrackedFilesStopOnceTheTextReachesTheCap) {
    repo.write("README.md", "hello\nagain\n");
    // The modified README.md stays small; the new a-big.txt, 70001 bytes, is what pushes the text
    // past the cap.
    std::string big(70000, 'x');
    repo.write("a-big.txt", big + "\n");
    repo.write("b-small.txt", "small\n");
    log_git_calls();

    auto r = run_task(flow::scan(repo.dir(), RunState{}));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(calls_with("--no-index"), 0);  // new files are read, not handed to git one by one
    std::string diff = artifact(r.value(), "diff");
    // Cut as git's own text would be, the note counting all of it.
    std::string tracked = repo.git({"diff", "HEAD", "--unified=3"}).out;
    std::string big_diff = repo.git({"diff", "--no-index", "--unified=3", "--", "/dev/null", "a-big.txt"}, false).out;
    // The expected prefix is the tracked text followed by a-big.txt's diff, the same concatenation
    // the scan builds, cut by the same function.
    const std::string capped = services::git::cap(tracked + big_diff);
    EXPECT_EQ(diff.substr(0, capped.size()), capped);
    EXPECT_NE(diff.find("[…truncated at 60000 of "), std::string::npos);
    // The note names the file past the cut; the one the cut fell in is cut short.
    auto parsed = services::diffview::parse_with_cut(diff);
    // README.md and the partial a-big.txt are parsed as files; b-small.txt, which sorts after the
    // cut, is only named in the note.
    ASSERT_EQ(parsed.files.size(), 2u);
    ASSERT_TRUE(parsed.cut);
    EXPECT_TRUE(parsed.cut->last_partial);
    EXPECT_EQ(parsed.cut->files, (std::vector<services::diffview::LeftOut>{{"b-small.txt", {}, {}, false}}));
}

TEST_F(Scan, NewFilesShowAsGitShowsThem) {
    // Each new file's diff is what `git diff --no-index` prints for it, byte for byte.
    struct File {
        std::string name, content;
    };
    // Contents cover a missing final newline, empty files, CRLF and NUL bytes, and names git
    // prints in quoted form. The NUL at offset 7990 still falls inside the first 8000 bytes git
    // inspects for binary content.
    std::vector<File> files = {
        {"a.txt", "fresh\n"},
        {"no-newline", "last line"},
        {"empty", ""},
        {"blank-lines", "\n\n"},
        {"crlf", "l1\r\nl2\r\n"},
        {"nul.bin", std::string("x\0y", 3)},
        {"late-nul.bin", std::string(7990, 'a') + std::string(1, '\0')},
        {"sp ace.txt", "a\nb\nc\n"},
        {"été.txt", "é\n"},
        {"q\"uote", "q\n"},
        {"back\\slash", "b\n"},
        {"lat\xe9", "x\n"},
        {"s p\xe9", "x\n"},
        {"tab\tname", "x\n"},
        {"del\x7f", "x\n"},
        {"sub/deeper/file", "in a folder\n"},
    };
    for (const auto& f : files) repo.write(f.name, f.content);
    repo.write("run.sh", "#!/bin/sh\n");
    // The owner-exec bit gives a new-file mode line that differs from the plain files.
    support::fs::permissions(repo.path() / "run.sh", support::fs::perms::owner_exec, support::fs::perm_options::add);
    support::fs::create_symlink("a.txt", repo.path() / "link");
    // The nested repository counts as one status entry but produces no diff; with run.sh and link
    // it makes the three extra entries counted below.
    support::sh("git init -q nested && echo n > nested/f", repo.dir());  // a repository inside: no diff

    auto changes = run_task(services::git::status(repo.dir()));
    ASSERT_TRUE(changes.ok());
    EXPECT_EQ(changes->size(), files.size() + 3);
    std::vector<std::string> git_shows;
    for (const auto& c : *changes)
        git_shows.push_back(
            repo.git({"--literal-pathspecs", "diff", "--no-index", "--unified=3", "--", "/dev/null", c.path}, false)
                .out);
    // Installed only after the expected diffs were made, so the count below sees only
    // working_tree_diff's calls.
    log_git_calls();
    std::string want;
    for (std::size_t i = 0; i < changes->size(); ++i) {
        // Each change is diffed alone first, so a mismatch names the one path at fault.
        auto alone = run_task(flow::working_tree_diff(repo.dir(), {(*changes)[i]}));
        ASSERT_TRUE(alone.ok());
        EXPECT_EQ(alone.value(), git_shows[i]) << (*changes)[i].path;
        want += git_shows[i];
    }
    auto all = run_task(flow::working_tree_diff(repo.dir(), *changes));
    ASSERT_TRUE(all.ok());
    // Diffing all the changes together gives the per-file texts concatenated in status order, with
    // no separator.
    EXPECT_EQ(all.value(), want);
    EXPECT_EQ(calls_with("--no-index"), 0);
}

TEST_F(Scan, CleanTreeCases) {
    struct Case {
        const char* name;
        std::function<void(support::TempRepo&)> setup;
        std::string base;
        std::string summary;  // empty: nothing to do
        // Expected number of commits ahead of the base; used only when summary is non-empty.
        int ahead = 0;
    };
    auto commit_on = [](support::TempRepo& r, const std::string& file) {
        r.write(file, file + "\n");
        r.commit_all("add " + file);
    };
    std::vector<Case> cases = {
        {"no base artifact (no preflight)",
         [&](support::TempRepo& r) {
             r.git({"checkout", "-q", "-b", "topic"});
             commit_on(r, "a.txt");
         },
         "", ""},
        {"on the base itself, even with unpushed commits", [&](support::TempRepo& r) { commit_on(r, "a.txt"); }, "main",
         ""},
        {"topic branch level with the base",
         [&](support::TempRepo& r) {
             r.git({"checkout", "-q", "-b", "topic"});
         },
         "main", ""},
        {"topic branch behind the remote base",
         [&](support::TempRepo& r) {
             r.git({"checkout", "-q", "-b", "topic"});
             // A second clone pushes a commit to origin's main and this repository fetches it,
             // leaving topic behind origin/main with none ahead.
             auto other = r.clone("other");
             support::write_file(other / "b.txt", "b\n");
             support::sh("git add -A && git commit -qm b && git push -q origin main", other.string());
             r.git({"fetch", "-q", "origin"});
         },
         "main", ""},
        {"one commit ahead of the remote base",
         [&](support::TempRepo& r) {
             r.git({"checkout", "-q", "-b", "topic"});
             commit_on(r, "a.txt");
         },
         "main", "1 commit already on topic, ready to push", 1},
        {"two commits ahead",
         [&](support::TempRepo& r) {
             r.git({"checkout", "-q", "-b", "topic"});
             commit_on(r, "a.txt");
             commit_on(r, "b.txt");
         },
         "main", "2 commits already on topic, ready to push", 2},
        {"no remote ref for the base: counted against the local branch",
         [&](support::TempRepo& r) {
             // local-base has no origin counterpart, so commits are counted against the local
             // branch itself.
             r.git({"branch", "local-base"});
             r.git({"checkout", "-q", "-b", "topic"});
             commit_on(r, "a.txt");
         },
         "local-base", "1 commit already on topic, ready to push", 1},
    };
    for (const auto& c : cases) {
        support::TempRepo r;
        c.setup(r);
        auto result = run_task(flow::scan(r.dir(), with_base(c.base)));
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
        const auto& o = result.value();
        if (c.summary.empty()) {
            EXPECT_EQ(o, flow::StepOutcome::nothing(kNothing)) << c.name;
            continue;
        }
        // "main" exists on origin, so its commits are counted against origin/main; local-base has
        // only a local ref.
        std::string upstream = c.base == "main" ? "origin/main" : c.base;
        std::string stat = r.git({"diff", upstream + "..HEAD", "--stat"}).out;  // untrimmed
        std::string diff = r.git({"diff", upstream + "..HEAD", "--unified=3"}).out;
        // One commit reads "1 commit"; any other count is plural, e.g. 2 gives "2 commits".
        std::string commits = c.ahead == 1 ? "1 commit" : std::to_string(c.ahead) + " commits";
        EXPECT_EQ(o.summary, c.summary) << c.name;
        EXPECT_EQ(o.detail,
                  "branch: topic\n\n" + stat + "\n\n" + commits + " ahead of " + c.base + ", none pushed yet\n")
            << c.name;
        // Nothing is left to stage, so the path artifacts are empty while stat and diff cover
        // upstream..HEAD.
        EXPECT_EQ(o.artifacts, (flow::Artifacts{{"branch", "topic"},
                                                {"stat", stat},
                                                {"diff", diff},
                                                {"commit_paths", ""},
                                                {"file_notes", ""},
                                                {"untracked", ""}}))
            << c.name;
        EXPECT_TRUE(o.items.empty());
        EXPECT_FALSE(o.nothing_to_do);
    }
}

TEST_F(Scan, FilesNamedLikeRevisionsAreJustFiles) {
    // Files named HEAD and main make a bare `git diff HEAD` ambiguous between revision and path,
    // so the scan must separate revisions from paths.
    repo.write("HEAD", "a file\n");
    repo.write("main", "another\n");
    repo.commit_all("names git also reads as revisions");
    // Pushed so origin/main holds these files and the later commit on topic is counted against it.
    repo.git({"push", "-q", "origin", "main"});
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("HEAD", "changed\n");
    repo.write("main", "changed too\n");

    auto r = run_task(flow::scan(repo.dir(), with_base("main")));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(artifact(r.value(), "commit_paths"), "HEAD\nmain");
    // The trailing "--" makes git read HEAD only as a revision.
    EXPECT_EQ(artifact(r.value(), "diff"), repo.git({"diff", "HEAD", "--unified=3", "--"}).out);
    EXPECT_NE(artifact(r.value(), "diff").find("+changed too"), std::string::npos);

    // Committed, the clean tree counts and diffs the commit against the base.
    repo.commit_all("change them");
    r = run_task(flow::scan(repo.dir(), with_base("main")));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().summary, "1 commit already on topic, ready to push");
    EXPECT_NE(artifact(r.value(), "diff").find("+changed too"), std::string::npos);
}

TEST_F(Scan, OptionLikeBaseIsRefused) {
    repo.git({"checkout", "-q", "-b", "topic"});
    // A base starting with "--" would be read by git as an option.
    auto r = run_task(flow::scan(repo.dir(), with_base("--all")));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("refusing the branch name `--all`"), std::string::npos);
}

TEST_F(Scan, UnbornHeadFailsWithTheDiffstatError) {
    // A repository with no commit, so HEAD cannot be diffed and the scan's first diff fails.
    support::TempRepo unborn(false);
    unborn.write("first.txt", "1\n");
    auto r = run_task(flow::scan(unborn.dir(), RunState{}));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("while running: `git diff HEAD --stat --`"), std::string::npos)
        << r.error().message;
    // The failure carries the failing command in its message but no suggested remedies.
    EXPECT_TRUE(r.error().remedies.empty());
}

TEST_F(Scan, DetachedHeadScansWithAnEmptyBranch) {
    repo.git({"checkout", "-q", "--detach"});
    repo.write("README.md", "changed\n");
    auto r = run_task(flow::scan(repo.dir(), RunState{}));
    ASSERT_TRUE(r.ok()) << r.error().message;
    // With no branch name, the summary ends in "on " with nothing after it.
    EXPECT_EQ(r.value().summary, "1 file(s) changed on ");
    EXPECT_EQ(artifact(r.value(), "branch"), "");
}

TEST_F(Scan, NotARepositoryFails) {
    support::TempDir plain;
    auto r = run_task(flow::scan(plain.str(), RunState{}));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("not a git repository"), std::string::npos);
}

// ---- the approved preview's reading ----

class Approved : public Scan {
protected:
    // Every file in the tree written a minute ago: nothing is being written
    // while the preview reads.
    static void age(const support::TempRepo& r) {
        // Touches every path except .git's contents, symlinks themselves rather than their targets
        // (-h), one minute into the past. A file written just before the preview is read again at
        // the step (see that case below), so aging makes the reading reusable.
        support::sh("find . -path ./.git -prune -o -exec touch -h -d '-1 minute' {} +", r.dir());
    }
    // The preview as the driver makes it, keeping its reading.
    static flow::TreeReading previewed(const support::TempRepo& r) {
        // diff_preview fills this reading through the pointer it is given.
        std::optional<flow::TreeReading> reading;
        auto preview = run_task(flow::diff_preview(support::node(StepKind::Scan), r.dir(), RunState{}, &reading));
        EXPECT_TRUE(preview.has_value());
        EXPECT_TRUE(reading.has_value());
        // On failure the EXPECTs above have already reported it; an empty reading lets the test go
        // on.
        if (!reading) return {};
        // The preview text shown for approval must be the reading's own diff.
        EXPECT_EQ(*preview, reading->diff);
        return *reading;
    }
    // Removing the log lets calls_with count from zero; the wrapper recreates it on the next call.
    void clear_calls() const { support::fs::remove(calls_file()); }
    static void changes(support::TempRepo& r) {
        // One modified tracked file and one new untracked file: the two paths every approval test
        // expects.
        r.write("README.md", "hello\nworld\n");
        r.write("new.txt", "fresh\n");
    }
};

TEST_F(Approved, TheStepWorksFromThePreviewWhileTheTreeIsAsShown) {
    changes(repo);
    age(repo);
    flow::TreeReading reading = previewed(repo);
    // Made after the approval: not among the approved files.
    repo.write("later.txt", "not shown\n");
    log_git_calls();

    auto approved = run_task(flow::scan(repo.dir(), RunState{}, reading));
    ASSERT_TRUE(approved.ok()) << approved.error().message;
    // Neither status nor any diff is run: the step works from the reading alone.
    EXPECT_EQ(calls_with("status"), 0) << "the tree is not read again after the approval";
    EXPECT_EQ(calls_with("diff"), 0);
    EXPECT_EQ(artifact(approved.value(), "diff"), reading.diff);
    EXPECT_EQ(artifact(approved.value(), "commit_paths"), "README.md\nnew.txt");
    EXPECT_EQ(artifact(approved.value(), "untracked"), "new.txt");

    // The same outcome a fresh scan of the approved tree gives.
    support::fs::remove(repo.path() / "later.txt");
    auto fresh = run_task(flow::scan(repo.dir(), RunState{}));
    ASSERT_TRUE(fresh.ok()) << fresh.error().message;
    EXPECT_EQ(approved.value(), fresh.value());

    // Committed from that outcome, a file made after the preview stays out.
    repo.write("later.txt", "not shown\n");
    RunState st;
    // The commit step gets the approved artifacts plus the base, branch name and subject it reads
    // from the state.
    for (auto& [k, v] : approved.value().artifacts) st.artifacts[k] = v;
    st.artifacts["base"] = "main";
    st.artifacts["branch_name"] = "feat/approved";
    st.artifacts["commit_subject"] = "feat: approved";
    auto committed = run_task(flow::commit(repo.dir(), st));
    ASSERT_TRUE(committed.ok()) << committed.error().message;
    // Only the two approved paths are committed; later.txt stays untracked.
    EXPECT_EQ(repo.git_out({"show", "--name-only", "--format=", "HEAD"}), "README.md\nnew.txt");
    EXPECT_EQ(repo.git_out({"status", "--porcelain"}), "?? later.txt");
}

TEST_F(Approved, AChangeToWhatThePreviewShowedIsApprovedAgain) {
    enum class Then {
        Kept,       // the approved reading, the tree not read again
        ReadAgain,  // read again, and it shows what was approved: the step goes on
        AsksAgain,  // read again, and it shows something else: nothing goes on
    };
    struct Case {
        const char* name;
        std::function<void(support::TempRepo&)> before;  // after the tree aged, before the preview
        std::function<void(support::TempRepo&)> after;   // between the preview and the step
        Then then;
    };
    auto nothing = [](support::TempRepo&) {};
    std::vector<Case> cases = {
        {"a shown tracked file edited, its size and time given back", nothing,
         [](support::TempRepo& r) {
             // The old file is copied with its times into .git, where status does not see it. The
             // edit keeps the size, and touch -r restores the mtime, so only the content shows the
             // change.
             support::sh("cp -p README.md .git/was && printf 'hello\\nWORLD\\n' > README.md && touch -r .git/was "
                         "README.md",
                         r.dir());
         },
         Then::AsksAgain},
        {"a shown tracked file made a link to a file outside", nothing,
         [](support::TempRepo& r) {
             support::fs::remove(r.path() / "README.md");
             // The link's target holds the same bytes as README.md, so only the change to a link
             // tells it apart.
             support::fs::create_symlink(r.path().parent_path() / "outside.txt", r.path() / "README.md");
         },
         Then::AsksAgain},
        {"a file made and staged", nothing,
         [](support::TempRepo& r) {
             r.write("staged.txt", "never shown\n");
             r.git({"add", "staged.txt"});
         },
         Then::AsksAgain},
        {"a shown new file rewritten, same size", nothing,
         [](support::TempRepo& r) { r.write("new.txt", "FRESH\n"); }, Then::AsksAgain},
        {"a shown new file removed", nothing,
         [](support::TempRepo& r) { support::fs::remove(r.path() / "new.txt"); }, Then::AsksAgain},
        {"a shown new file staged", nothing, [](support::TempRepo& r) { r.git({"add", "new.txt"}); },
         Then::AsksAgain},
        {"a commit made", nothing,
         [](support::TempRepo& r) {
             r.git({"add", "README.md"});
             r.git({"commit", "-qm", "meanwhile"});
         },
         Then::AsksAgain},
        {"a shown file written again with the same bytes", nothing,
         [](support::TempRepo& r) { r.write("README.md", "hello\nworld\n"); }, Then::ReadAgain},
        {"HEAD moved by a commit that stages nothing", nothing,
         [](support::TempRepo& r) {
             // HEAD moves, but the empty commit changes no file, so the new reading matches.
             r.git({"commit", "-q", "--allow-empty", "-m", "empty"});
         },
         Then::ReadAgain},
        {"another branch at the same commit", nothing,
         [](support::TempRepo& r) {
             // A new branch at the same commit leaves the changes as they were.
             r.git({"switch", "-q", "-c", "elsewhere"});
         },
         Then::ReadAgain},
        {"a shown file written just before the preview",
         [](support::TempRepo& r) { r.write("README.md", "hello\nagain\n"); }, nothing, Then::ReadAgain},
        {"a tracked file the scan did not show edited", nothing,
         [](support::TempRepo& r) { r.write("kept.txt", "edited later\n"); }, Then::Kept},
        {"the .gitignore changed", nothing,
         [](support::TempRepo& r) { r.write(".gitignore", "*.log\nnew.txt\n"); }, Then::Kept},
    };
    for (const auto& c : cases) {
        support::TempRepo r;
        r.write("kept.txt", "as committed\n");
        r.write(".gitignore", "*.log\n");
        r.commit_all("more");
        // Outside the repository, with the same bytes as README.md, for the case that turns
        // README.md into a link to it.
        support::write_file(r.path().parent_path() / "outside.txt", "hello\nworld\n");
        changes(r);
        age(r);
        c.before(r);
        flow::TreeReading reading = previewed(r);
        c.after(r);
        log_git_calls();
        // The log lives under the shared environment root, so it is cleared for each case to keep
        // earlier cases' calls out of the count.
        clear_calls();
        std::optional<flow::TreeReading> reread;
        auto approved = run_task(flow::scan(r.dir(), RunState{}, reading, &reread));
        // Any case other than Kept reads the tree again with exactly one status call.
        EXPECT_EQ(calls_with("status"), c.then == Then::Kept ? 0 : 1) << c.name;
        if (c.then == Then::AsksAgain) {
            ASSERT_FALSE(approved.ok()) << c.name;
            EXPECT_EQ(approved.error().message, "The working tree changed after your approval — review it again.")
                << c.name;
            ASSERT_TRUE(reread.has_value()) << c.name;
            // The new reading is the tree as it is now, to be shown and approved.
            auto now = run_task(flow::read_tree(r.dir()));
            ASSERT_TRUE(now.ok()) << c.name;
            EXPECT_EQ(reread->changes, now->changes) << c.name;
            EXPECT_EQ(reread->diff, now->diff) << c.name;
            // The new reading differs from the approved one in its diff or its stat.
            EXPECT_NE(reread->diff + reread->stat, reading.diff + reading.stat) << c.name;
            // Approved in its turn, it is worked from.
            clear_calls();
            // The fresh reading, once approved, is worked from without asking again.
            auto second = run_task(flow::scan(r.dir(), RunState{}, *reread));
            ASSERT_TRUE(second.ok()) << c.name << ": " << second.error().message;
            continue;
        }
        ASSERT_TRUE(approved.ok()) << c.name << ": " << approved.error().message;
        // When the step goes on, no new reading is handed back.
        EXPECT_FALSE(reread.has_value()) << c.name;
        EXPECT_EQ(artifact(approved.value(), "diff"), reading.diff) << c.name;
        EXPECT_EQ(artifact(approved.value(), "commit_paths"), "README.md\nnew.txt") << c.name;
    }
}

TEST_F(Approved, ACleanTreeThatGainedChangesIsApprovedAgain) {
    age(repo);
    std::optional<flow::TreeReading> reading;
    auto preview = run_task(flow::diff_preview(support::node(StepKind::Scan), repo.dir(), RunState{}, &reading));
    // A clean tree gives no preview text but still gives a reading, so a later change can be
    // detected against it.
    EXPECT_FALSE(preview.has_value()) << "a clean tree shows no diff";
    ASSERT_TRUE(reading.has_value());
    repo.write("new.txt", "made after the approval\n");
    std::optional<flow::TreeReading> reread;
    auto approved = run_task(flow::scan(repo.dir(), RunState{}, reading, &reread));
    ASSERT_FALSE(approved.ok());
    ASSERT_TRUE(reread.has_value());
    EXPECT_NE(reread->diff.find("+made after the approval"), std::string::npos);
    // Still clean: nothing to commit, as without a preview.
    support::fs::remove(repo.path() / "new.txt");
    // Cleared so the check below shows the second call left it empty.
    reread.reset();
    auto clean = run_task(flow::scan(repo.dir(), RunState{}, reading, &reread));
    ASSERT_TRUE(clean.ok()) << clean.error().message;
    EXPECT_TRUE(clean->nothing_to_do);
    EXPECT_FALSE(reread.has_value());
}

class Preview : public Scan {};

TEST_F(Preview, ScanPreviewNeedsChanges) {
    EXPECT_FALSE(run_task(flow::diff_preview(support::node(StepKind::Scan), repo.dir(), RunState{})).has_value());
    support::TempDir plain;
    // A plain directory also gives no preview rather than an error.
    EXPECT_FALSE(run_task(flow::diff_preview(support::node(StepKind::Scan), plain.str(), RunState{})).has_value());
}

TEST_F(Preview, PullRequestDiffFromOrigin) {
    auto other = repo.clone("other");
    support::write_file(other / "feature.txt", "feature\n");
    // The branch exists only on origin; this repository has not fetched it, so the preview must
    // fetch first.
    support::sh("git checkout -qb feat/x && git add -A && git commit -qm feat && git push -q origin feat/x",
                other.string());
    RunState st;
    st.artifacts = {{"pr_base", "main"}, {"pr_head", "feat/x"}};

    auto preview = run_task(flow::diff_preview(support::node(StepKind::PrDiff), repo.dir(), st));
    ASSERT_TRUE(preview.has_value());
    // The fetch brought the head in, then the three-dot diff was taken.
    EXPECT_EQ(*preview, repo.git({"diff", "origin/main...origin/feat/x", "--unified=3"}).out);
    EXPECT_NE(preview->find("+feature"), std::string::npos);

    // Same branches: a blank diff is no preview. Other kinds have none.
    st.artifacts["pr_head"] = "main";
    EXPECT_FALSE(run_task(flow::diff_preview(support::node(StepKind::PrDiff), repo.dir(), st)).has_value());
    EXPECT_FALSE(run_task(flow::diff_preview(support::node(StepKind::Commit), repo.dir(), st)).has_value());
}

TEST_F(Preview, PullRequestBranchNamesFromTheForgeAreChecked) {
    log_git_calls();
    struct Case {
        std::string base, head;
    };
    // Empty names, an option-like name, a refspec and a range, each to be refused before any
    // fetch.
    std::vector<Case> cases = {
        {"main", ""},
        {"", "feat"},
        {"main", "--upload-pack=touch pwned"},
        {"main", "main:refs/heads/planted"},  // a refspec would write a local branch
        {"main", "a..b"},
    };
    for (const auto& c : cases) {
        RunState st;
        st.artifacts = {{"pr_base", c.base}, {"pr_head", c.head}};
        EXPECT_FALSE(run_task(flow::diff_preview(support::node(StepKind::PrDiff), repo.dir(), st)).has_value())
            << c.head;
    }
    // No case reached a fetch.
    EXPECT_EQ(calls_with("fetch"), 0);
    // rev-parse --verify --quiet exits non-zero when the ref is missing, so the refspec case wrote
    // no local branch.
    EXPECT_NE(repo.git({"rev-parse", "--verify", "--quiet", "refs/heads/planted"}, false).exit, 0);
}

}  // namespace
