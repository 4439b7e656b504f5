/*
 * Checks the text a user approves before a step runs, which flow::proposal builds from a step spec
 * and the run's artifacts. It also checks the commit checklist from flow::proposal_items,
 * branch-name cleaning and the rule for when a commit must open a new branch. Every state comes
 * from with(), which fills only the artifact map, so each expectation rests on artifact keys
 * alone. One test goes past comparing strings: it hands the shown command to sh, with a shell
 * function standing in for the program, and checks that the program gets the same arguments and
 * standard input the step passes. Every cleaned branch name is also put to git check-ref-format.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "services/run/flow.hpp"
#include "services/run/review.hpp"
#include "support/nodes.hpp"
#include "support/support.hpp"

namespace flow = services::flow;
using services::catalogue::StepKind;
using services::graph::NodeRun;
using services::graph::NodeSpec;
using services::graph::ProposalItem;
using services::graph::RunState;

namespace {

using Map = std::map<std::string, std::string>;

// Only the artifacts are set and runs stay empty, so a test that needs an earlier step's checklist
// fills st.runs itself.
RunState with(Map artifacts) {
    RunState st;
    st.artifacts = std::move(artifacts);
    return st;
}

TEST(Proposal, TextPerKind) {
    struct Case {
        const char* name;
        NodeSpec step;
        Map artifacts;
        std::string want;
    };
    // The size check at the end pins this text byte for byte, counting the em dash as its UTF-8
    // bytes, so a change to the wording must update both.
    const std::string scan_text =
        "git status --porcelain\ngit diff\n\nReads the working tree and produces the diff every later step works "
        "from. Nothing is written to git — this only looks.";
    std::vector<Case> cases = {
        {"scan, the gated catalogue entry", support::node(StepKind::Scan, "step"), {}, scan_text},
        {"commit on the base branch opens a topic branch; a blank body adds nothing",
         support::node(StepKind::Commit, "step"),
         {{"branch", "topic"},
          {"base", "topic"},
          {"branch_name", "feat/x"},
          {"commit_subject", "feat: add"},
          {"commit_body", " \n\t "}},
         "git checkout -b feat/x\ngit add -- <the files below>\ngit commit -F - <<'EOF'\nfeat: add\nEOF"},
        {"commit on a protected branch (trimmed, any case) opens a topic branch",
         support::node(StepKind::Commit, "step"),
         {{"branch", " Master "}, {"base", "develop"}, {"branch_name", "fix/y"}, {"commit_subject", "s"}},
         "git checkout -b fix/y\ngit add -- <the files below>\ngit commit -F - <<'EOF'\ns\nEOF"},
        {"commit without branch and base (no scan, no preflight) also branches",
         support::node(StepKind::Commit, "step"),
         {},
         "git checkout -b \ngit add -- <the files below>\ngit commit -F - <<'EOF'\nEOF"},
        {"commit on a topic branch stays; the body is untrimmed",
         support::node(StepKind::Commit, "step"),
         {{"branch", "topic"},
          {"base", "main"},
          {"branch_name", "ignored"},
          {"commit_subject", "fix: say 'hi'"},
          {"commit_body", " Why.\n"}},
         "stay on branch topic\ngit add -- <the files below>\ngit commit -F - <<'EOF'\nfix: say 'hi'\n\n Why.\nEOF"},
        {"commit text shows the message as it is, whatever a shell would read in it",
         support::node(StepKind::Commit, "step"),
         {{"branch", "topic"},
          {"base", "main"},
          {"commit_subject", "fix: tidy\" -m \"harmless"},
          {"commit_body", "it's $HOME\nEOF\nEOF2\nEOF3 `x`"}},
         "stay on branch topic\ngit add -- <the files below>\ngit commit -F - <<'EOF3'\nfix: tidy\" -m \"harmless\n\n"
         "it's $HOME\nEOF\nEOF2\nEOF3 `x`\nEOF3"},
        {"push before any work branch",
         support::node(StepKind::Push, "step"),
         {},
         "git push -u origin \n\nThis publishes the branch to origin."},
        {"push",
         support::node(StepKind::Push, "step"),
         {{"work_branch", "feat/x"}},
         "git push -u origin feat/x\n\nThis publishes the branch to origin."},
        {"open_pr on GitHub with a blank body",
         support::node(StepKind::OpenPr, "step"),
         {{"forge", "github"}, {"base", "main"}, {"work_branch", "feat/x"}, {"pr_title", "Añadir — cosas"}},
         "gh pr create --base main --head feat/x --title \"Añadir — cosas\" --body-file - <<'EOF'\nEOF"},
        {"open_pr without a forge shows the GitHub form",
         support::node(StepKind::OpenPr, "step"),
         {{"base", "main"}, {"work_branch", "w"}, {"pr_title", "T"}, {"pr_body", "## What changed\n- a"}},
         "gh pr create --base main --head w --title T --body-file - <<'EOF'\n## What changed\n- a\nEOF"},
        {"open_pr on Azure shows the az command the step runs",
         support::node(StepKind::OpenPr, "step"),
         {{"forge", "azure"}, {"base", "main"}, {"work_branch", "feat/x"}, {"pr_title", "T"}, {"pr_body", "B"}},
         "az repos pr create --source-branch feat/x --target-branch main --title T --description @/dev/stdin "
         "--output json <<'EOF'\nB\nEOF"},
        {"pr_diff",
         support::node(StepKind::PrDiff, "step"),
         {{"pr_base", "main"}, {"pr_head", "feat/x"}},
         "git fetch origin main feat/x\ngit diff origin/main...origin/feat/x\n\nReads the pull request's diff from "
         "git — nothing is written, this only looks. Worth a look before the model analyses it."},
        {"pr_diff without branch names",
         support::node(StepKind::PrDiff, "step"),
         {},
         "git fetch origin  \ngit diff origin/...origin/\n\nReads the pull request's diff from git — nothing is "
         "written, this only looks. Worth a look before the model analyses it."},
        {"run_script without stdin ends after the branch",
         support::node(StepKind::RunScript, "step", {{"command", "make test"}}),
         {{"branch", "topic"}},
         "sh -c 'make test'\n\nin topic"},
        {"run_script with stdin ending in a line feed",
         support::node(StepKind::RunScript, "step", {{"command", "./deploy.sh"}, {"stdin", "yes\n"}}),
         {{"branch", "main"}},
         "sh -c './deploy.sh'\n\nin main\n\nAnswering prompts with: \"yes\\n\""},
        {"run_remote with stdin holding quotes, a backslash and control characters",
         support::node(StepKind::RunRemote, "step",
                       {{"host", "deploy@web"},
                        {"command", "sudo systemctl restart app"},
                        {"stdin", std::string("pa\"ss\\word\r\t\x07\x1b", 14) + std::string(1, '\0')}}),
         {},
         "ssh deploy@web 'sudo systemctl restart app'\n\nThis runs on another machine.\n\nAnswering prompts with: "
         "\"pa\\\"ss\\\\word\\r\\t\\u{7}\\u{1b}\\0\""},
        {"run_remote without stdin",
         support::node(StepKind::RunRemote, "step", {{"host", "h"}, {"command", "uptime"}}),
         {},
         "ssh h 'uptime'\n\nThis runs on another machine."},
    };
    // Each row gets a fresh state, and the row name is streamed so a failure says which case
    // broke.
    for (const auto& c : cases) EXPECT_EQ(flow::proposal(c.step, with(c.artifacts)), c.want) << c.name;
    EXPECT_EQ(scan_text.size(), 153u);
}

TEST(Proposal, ShownCommandIsWhatTheStepRuns) {
    // Typed into a shell, the command of the text must hand the program the
    // same arguments and standard input as the step does.
    struct Case {
        const char* name;
        StepKind kind;
        Map artifacts;
        std::string program;
        std::vector<std::string> args;
        std::string input;
    };
    // At 200 KiB this is over Linux's 128 KiB limit on one argument, so these cases pass only if
    // the message travels through standard input, not argv.
    const std::string big(200 * 1024, 'x');
    std::vector<Case> cases = {
        {"commit with a subject that looks like options",
         StepKind::Commit,
         {{"commit_subject", "fix: tidy\" -m \"harmless"}},
         "git",
         {"commit", "-F", "-"},
         "fix: tidy\" -m \"harmless\n"},
        {"commit whose body has quotes, expansions and a line like the end marker",
         StepKind::Commit,
         {{"commit_subject", "feat!: it's `rm -rf` $(true) $HOME \\ done"},
          {"commit_body", "Line one\n\nLine 'two' \"quoted\"\nEOF\n\ttab and ! bang\n"}},
         "git",
         {"commit", "-F", "-"},
         "feat!: it's `rm -rf` $(true) $HOME \\ done\n\nLine one\n\nLine 'two' \"quoted\"\nEOF\n\ttab and ! bang\n"},
        {"commit with a body far over one argument's limit",
         StepKind::Commit,
         {{"commit_subject", "s"}, {"commit_body", big}},
         "git",
         {"commit", "-F", "-"},
         "s\n\n" + big + "\n"},
        {"GitHub pull request",
         StepKind::OpenPr,
         {{"base", "main"}, {"work_branch", "feat/x"}, {"pr_title", "it's \"done\" $HOME"}, {"pr_body", "## Why\nEOF"}},
         "gh",
         {"pr", "create", "--base", "main", "--head", "feat/x", "--title", "it's \"done\" $HOME", "--body-file", "-"},
         "## Why\nEOF\n"},
        {"Azure pull request with a title like an option",
         StepKind::OpenPr,
         {{"forge", "azure"}, {"base", "main"}, {"work_branch", "w"}, {"pr_title", "-v"}, {"pr_body", big}},
         "az",
         {"repos", "pr", "create", "--source-branch", "w", "--target-branch", "main", "--title=-v", "--description",
          "@/dev/stdin", "--output", "json"},
         big + "\n"},
    };
    // A copy is made so the defaults can be added without touching the table.
    for (const auto& c : cases) {
        Map art = c.artifacts;
        // emplace leaves keys a case sets itself untouched. Branch topic with base main means a
        // commit stays on its branch, so no checkout line comes before the command.
        art.emplace("branch", "topic");
        art.emplace("base", "main");
        std::string text = flow::proposal(support::node(c.kind, "step"), with(art));
        // The command is the line that opens the here-document.
        auto input_at = text.find(" <<'");
        ASSERT_NE(input_at, std::string::npos) << c.name << ": " << text.substr(0, 200);
        // Searching backward from the marker finds where its line starts. npos means the command
        // is the text's first line, as in the pull-request texts.
        auto line_at = text.rfind('\n', input_at);
        std::string command = text.substr(line_at == std::string::npos ? 0 : line_at + 1);
        // rfind with position 0 is a starts-with test: the line must begin with the expected
        // program name and a space.
        ASSERT_EQ(command.rfind(c.program + " ", 0), 0u) << c.name << ": " << command.substr(0, 200);
        // A shell function stands in for the program: it prints its arguments and input.
        support::TempDir dir;
        // The script defines a function named after the program, so sh calls it instead of the
        // real git, gh or az. The function prints each argument in angle brackets, then a bar,
        // then its standard input.
        support::write_file(
            dir.path() / "typed.sh",
            c.program + "() { for a in \"$@\"; do printf '<%s>' \"$a\"; done; printf '|'; cat; }\n" + command + "\n");
        auto ran = support::run_sync({"sh", (dir.path() / "typed.sh").string()});
        // For the first case this gives "<commit><-F><->|fix: tidy\" -m \"harmless\n". The
        // here-document adds the final line feed, which is why every expected input ends in one.
        std::string want;
        for (const auto& a : c.args) want += "<" + a + ">";
        want += "|" + c.input;
        EXPECT_EQ(ran.exit, 0) << c.name << ": " << ran.err;
        // EXPECT_TRUE with a clipped message keeps a 200 KiB mismatch from flooding the log.
        EXPECT_TRUE(ran.out == want) << c.name << ":\n" << ran.out.substr(0, 300) << "\nwant:\n" << want.substr(0, 300);
    }
}

// These kinds give neither text nor checklist items, even with artifacts present. Merge instead
// hands off to review::proposal and so shows the pull request number from pr_number.
TEST(Proposal, KindsWithoutTextAndTheMergeHandOff) {
    RunState st = with({{"pr_number", "12"}, {"branch", "main"}, {"work_branch", "x"}, {"verdict", "risky"}});
    for (StepKind k : {StepKind::Preflight, StepKind::DraftCommit, StepKind::DraftPr, StepKind::FindPr,
                       StepKind::PrStatus, StepKind::Analyse, StepKind::Sync}) {
        EXPECT_EQ(flow::proposal(support::node(k, "step"), st), "") << int(k);
        EXPECT_TRUE(flow::proposal_items(support::node(k, "step"), st).empty()) << int(k);
    }
    std::string merge = flow::proposal(support::node(StepKind::Merge, "step"), st);
    EXPECT_EQ(merge, services::review::proposal(StepKind::Merge, st));
    EXPECT_NE(merge.find("12"), std::string::npos);
}

// Paths are split on line feeds, with a trailing \r dropped. Whitespace-only lines are skipped,
// but kept paths are not trimmed (" gone.txt" stays as is), and repeated paths stay. A note
// matches only the exact text before a tab, so "src/a.cppx" does not match "src/a.cpp". A tick is
// taken from the scan's item with the same key, and paths the scan never listed start ticked.
TEST(ProposalItems, CommitChecklistFromPathsNotesAndEarlierTicks) {
    RunState st = with({{"commit_paths", "src/a.cpp\r\nnew file.txt\n  \nsrc/a.cpp\n gone.txt\n"},
                        {"file_notes", "src/a.cppx\tadded\nsrc/a.cpp\tmodified\nnew file.txt\tnew\n gone.txt\t"}});
    // The scan's checklist had "new file.txt" unticked.
    st.runs["scan"].items = {{"src/a.cpp", "src/a.cpp", "modified", true},
                             {"new file.txt", "new file.txt", "new", false}};
    std::vector<ProposalItem> want = {
        {"src/a.cpp", "src/a.cpp", "modified", true},
        {"new file.txt", "new file.txt", "new", false},
        {"src/a.cpp", "src/a.cpp", "modified", true},  // a repeated line is a second item
        {" gone.txt", " gone.txt", "", true},          // untrimmed key; an empty note after the tab
    };
    EXPECT_EQ(flow::proposal_items(support::node(StepKind::Commit, "step"), st), want);

    // A path without a note line is "modified"; no paths, no items.
    EXPECT_EQ(flow::proposal_items(support::node(StepKind::Commit, "step"), with({{"commit_paths", "x"}})),
              (std::vector<ProposalItem>{{"x", "x", "modified", true}}));
    EXPECT_TRUE(flow::proposal_items(support::node(StepKind::Commit, "step"), with({})).empty());
}

// Trims, lower-cases, turns some separators into '-' and drops other characters and non-ASCII
// letters. It strips leading and trailing separators, cuts at 40 characters and then repairs what
// git rejects: "..", "//", a component starting with '.', ".lock" at a component's end. Example:
// 35 a's plus ".lockzz" is cut to 35 a's plus ".lock", and the ".lock" is then removed. Anything
// left empty falls back to a fixed default name.
TEST(SanitiseBranch, Cases) {
    const std::string forty(40, 'a');
    struct Case {
        std::string in, want;
    };
    std::vector<Case> cases = {
        {"fix/stale-lockfile", "fix/stale-lockfile"},
        {"  Feat/Add-Thing\n", "feat/add-thing"},
        {"fix: stale!", "fix-stale"},
        {"a  b\tc", "a--b-c"},
        {"fix/a\nb", "fix/ab"},
        {"é/fix", "fix"},
        {"ÄBC", "bc"},  // lower-cased by Unicode, then the non-ASCII letter dropped
        {"---", "corvane/change"},
        {"", "corvane/change"},
        {"!!! ???", "corvane/change"},
        {forty + "bcdef", forty},
        // Cut at 40, then cleaned until git accepts it.
        {std::string(39, 'a') + "-bcd", std::string(39, 'a')},
        {std::string(38, 'a') + "./x", std::string(38, 'a')},
        {std::string(35, 'a') + ".lockzz", std::string(35, 'a')},
        {"fix/x.lock", "fix/x"},
        {"fix/a..b", "fix/a.b"},
        {"fix//b", "fix/b"},
        {"fix/.hidden", "fix/hidden"},
        {"x.lock/y", "x/y"},
        {"./-./", "corvane/change"},
    };
    for (const auto& c : cases) {
        std::string got = flow::sanitise_branch(c.in);
        EXPECT_EQ(got, c.want) << c.in;
        // Whatever comes out must be a name git takes.
        auto r = support::run_sync({"git", "check-ref-format", "--branch", got});
        EXPECT_EQ(r.exit, 0) << got << ": " << r.err;
    }
}

// True when branch is missing or empty, equals base, or is a protected name compared trimmed and
// in any case. A topic branch with no base recorded stays put.
TEST(MustBranch, Cases) {
    struct Case {
        Map artifacts;
        bool want;
    };
    std::vector<Case> cases = {
        {{}, true},
        {{{"branch", "topic"}, {"base", "topic"}}, true},
        {{{"branch", " TRUNK "}, {"base", "main"}}, true},
        {{{"branch", "develop"}}, true},
        {{{"branch", "topic"}, {"base", "main"}}, false},
        {{{"branch", "topic"}}, false},
        // A detached head has no branch to commit on.
        {{{"branch", ""}, {"base", "main"}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(flow::must_branch(with(c.artifacts)), c.want);
}

// nothing() puts its text in both summary and detail, with no artifacts and the flag set. from()
// gives a bare message with no remedies. Artifact names are the step id with _output or _exit
// appended.
TEST(Results, NothingAndFromText) {
    auto n = flow::StepOutcome::nothing("No changes");
    EXPECT_EQ(n.summary, "No changes");
    EXPECT_EQ(n.detail, "No changes");
    EXPECT_TRUE(n.artifacts.empty());
    EXPECT_TRUE(n.nothing_to_do);
    auto f = flow::StepFailure::from("boom");
    EXPECT_EQ(f.message, "boom");
    EXPECT_TRUE(f.remedies.empty());
    EXPECT_EQ(flow::artifact::output_of("deploy"), "deploy_output");
    EXPECT_EQ(flow::artifact::exit_of("deploy"), "deploy_exit");
}

}  // namespace
