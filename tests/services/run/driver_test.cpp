// The run driver and the run controls on plain cells: small flows of real
// command steps in a temporary repository, driven on the main loop.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "services/run/driver.hpp"
#include "support/board.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
namespace driver = services::driver;
using services::flowdef::FlowBook;
using services::flowdef::FlowDef;
using services::flowdef::NodeDef;
using services::graph::NodeStatus;
using services::graph::Remedy;
using support::Board;
using support::wait_until;

namespace {

// deps lists the ids of steps that must finish before this one runs.
NodeDef script(const std::string& id, const std::string& command, bool gated, std::vector<std::string> deps = {}) {
    NodeDef n = NodeDef::from_catalogue(id, "run_script");
    n.config["command"] = command;
    n.gated = gated;
    n.deps = std::move(deps);
    return n;
}

// Wraps the nodes in a single flow, with id "small" unless another is given; an empty list gives
// an empty flow.
FlowBook book_of(std::vector<NodeDef> nodes, const std::string& id = "small") {
    FlowDef f;
    f.id = id;
    f.label = "Small";
    f.node = std::move(nodes);
    FlowBook b;
    b.flow.push_back(std::move(f));
    return b;
}

// Returns each line ending in a newline; text after the last newline is dropped, and a missing
// file gives an empty list, so a step's appends can be counted.
std::vector<std::string> lines_of(const fs::path& p) {
    if (!fs::exists(p)) return {};
    std::vector<std::string> out;
    std::string text = support::read_file(p), line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

// Each test gets its own isolated environment, temporary repository and board whose cells hold the
// run state.
class Driver : public ::testing::Test {
protected:
    fs::path in_repo(const std::string& name) const { return repo.path() / name; }

    support::IsolatedEnv env;
    support::TempRepo repo;
    Board board;
};

// ---- transitions ----

TEST_F(Driver, ApprovalRunsAStepOnceAndDeclineBlocksItsDependants) {
    // Two independent branches: gated a before b, gated c before d.
    auto book = book_of({script("a", "echo a >> a.log", true), script("b", "echo b >> b.log", false, {"a"}),
                         script("c", "echo c >> c.log", true), script("d", "echo d >> d.log", false, {"c"})});
    auto key = board.start(book, repo.dir(), "small");
    EXPECT_TRUE(board.run(key).started);
    // The selection moves to the first step that waits.
    EXPECT_EQ(board.cells.selected_node.peek(), "a");
    ASSERT_TRUE(board.wait_awaiting(key, "a"));
    EXPECT_EQ(board.run(key).runs["a"].proposal, "sh -c 'echo a >> a.log'\n\nin ");

    driver::decide(board.cells, key, "a", true);
    // A second approval of the same step is ignored: a.log ends with one line.
    driver::decide(board.cells, key, "a", true);
    ASSERT_TRUE(board.wait_awaiting(key, "c"));
    EXPECT_EQ(board.cells.selected_node.peek(), "c") << "the selection follows the shown run";
    // Approve, then decline before the driver looks again: the decline holds.
    driver::decide(board.cells, key, "c", true);
    // Both decisions land before the driver reads them, so the later one counts.
    driver::decide(board.cells, key, "c", false);
    ASSERT_TRUE(board.wait_finished(key));

    auto st = board.run(key);
    EXPECT_EQ(lines_of(in_repo("a.log")), std::vector<std::string>{"a"});
    EXPECT_EQ(lines_of(in_repo("b.log")), std::vector<std::string>{"b"});
    EXPECT_EQ(st.runs["a"].status, NodeStatus::Done);
    EXPECT_EQ(st.runs["b"].status, NodeStatus::Done);
    EXPECT_EQ(st.runs["c"].status, NodeStatus::Rejected);
    EXPECT_EQ(st.runs["c"].summary, "declined — nothing was run");
    // d is blocked because the step it needs was declined.
    EXPECT_EQ(st.runs["d"].status, NodeStatus::Blocked);
    EXPECT_FALSE(fs::exists(in_repo("c.log")));
    EXPECT_FALSE(fs::exists(in_repo("d.log")));
    // The echo went to a file, so the output artifact is empty, and the exit code is recorded as
    // text.
    EXPECT_EQ(st.artifacts["a_output"], "");
    EXPECT_EQ(st.artifacts["a_exit"], "0");
}

TEST_F(Driver, AnApprovedScanWorksFromItsPreview) {
    repo.write("README.md", "changed\n");
    repo.write("new.txt", "new\n");
    // Nothing is being written while the preview reads.
    support::sh("find . -path ./.git -prune -o -exec touch -h -d '-1 minute' {} +", repo.dir());
    std::string calls = (env.root() / "git-calls.log").string();
    // A git wrapper that logs each call's first argument, the subcommand, before running the real
    // git, so the status calls can be counted.
    support::write_file(env.bin() / "git", "#!/bin/sh\necho \"$1\" >> '" + calls + "'\nexec /usr/bin/git \"$@\"\n");
    support::sh("chmod +x '" + (env.bin() / "git").string() + "'");

    NodeDef scan = NodeDef::from_catalogue("scan", "scan_changes");
    auto book = book_of({scan, script("after", "true", true, {"scan"})});
    auto key = board.start(book, repo.dir(), "small");
    ASSERT_TRUE(board.wait_awaiting(key, "scan"));
    std::string preview = board.run(key).runs["scan"].preview;
    EXPECT_NE(preview.find("+new"), std::string::npos);
    driver::decide(board.cells, key, "scan", true);
    ASSERT_TRUE(board.wait_awaiting(key, "after"));

    auto st = board.run(key);
    EXPECT_EQ(st.runs["scan"].status, NodeStatus::Done);
    // The artifact is the preview byte for byte: the step did not read the tree again.
    EXPECT_EQ(st.artifacts["diff"], preview);
    EXPECT_EQ(st.artifacts["commit_paths"], "README.md\nnew.txt");
    std::vector<std::string> ran = lines_of(calls);
    // One status for both means the approved step reused the preview's reading.
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "status"), 1) << "one status for the preview and the step";
    driver::decide(board.cells, key, "after", false);
    ASSERT_TRUE(board.wait_finished(key));
}

TEST_F(Driver, AScanWhoseTreeChangedAfterTheApprovalAsksAgain) {
    const std::string kAgain = "The working tree changed after your approval — review it again.";
    // Each case changes the tree after the preview and before the approval.
    struct Case {
        const char* name;
        std::function<void(const support::TempRepo&)> change;  // after the preview, before the approval
        const char* shown_after;  // in the new preview; null: the approved reading is worked from
    };
    std::vector<Case> cases = {
        {"a shown file edited, its size and time given back",
         [](const support::TempRepo& r) {
             // "changed" and "CHANGED" lines are both 8 bytes, and touch -r gives back the saved
             // time, so size and modification time alone cannot show the edit.
             support::sh("cp -p README.md .git/was && printf 'CHANGED\\n' > README.md && touch -r .git/was README.md",
                         r.dir());
         },
         "+CHANGED"},
        {"a shown file made a link to a file outside",
         [](const support::TempRepo& r) {
             // git shows a symbolic link with mode 120000, which the new preview must contain.
             fs::remove(r.path() / "README.md");
             fs::create_symlink(r.path().parent_path() / "outside.txt", r.path() / "README.md");
         },
         "new file mode 120000"},
        {"a file made and staged",
         [](const support::TempRepo& r) {
             r.write("staged.txt", "never shown\n");
             r.git({"add", "staged.txt"});
         },
         "+never shown"},
        {"a file the scan did not show edited", [](const support::TempRepo& r) { r.write("kept.txt", "edited\n"); },
         nullptr},
    };
    for (const auto& c : cases) {
        // A fresh repository and board for each case, so no state carries across.
        support::TempRepo r;
        Board b;
        r.write("kept.txt", "as committed\n");
        r.commit_all("more");
        // The target of the link case, made next to the repository, not inside it.
        support::write_file(r.path().parent_path() / "outside.txt", "changed\n");
        r.write("README.md", "changed\n");
        r.write("new.txt", "new\n");
        support::sh("find . -path ./.git -prune -o -exec touch -h -d '-1 minute' {} +", r.dir());

        NodeDef scan = NodeDef::from_catalogue("scan", "scan_changes");
        auto book = book_of({scan, script("after", "true", true, {"scan"})});
        auto key = b.start(book, r.dir(), "small");
        ASSERT_TRUE(b.wait_awaiting(key, "scan")) << c.name;
        const std::string approved = b.run(key).runs["scan"].preview;
        c.change(r);
        driver::decide(b.cells, key, "scan", true);
        // Either the scan went through and the next step waits, or the scan waits again with its
        // approval used up, meaning it asked again.
        ASSERT_TRUE(wait_until(
            [&] {
                auto st = b.run(key);
                return st.runs["after"].status == NodeStatus::Awaiting ||
                       (st.runs["scan"].status == NodeStatus::Awaiting && !st.decisions.count("scan"));
            },
            30000))
            << c.name;
        auto st = b.run(key);
        if (!c.shown_after) {
            EXPECT_EQ(st.runs["scan"].status, NodeStatus::Done) << c.name;
            EXPECT_EQ(st.artifacts["diff"], approved) << c.name;
            EXPECT_EQ(st.artifacts["commit_paths"], "README.md\nnew.txt") << c.name;
            continue;
        }
        if (st.runs["scan"].status != NodeStatus::Awaiting) {
            ADD_FAILURE() << c.name << ": went on with a tree never shown";
            continue;
        }
        EXPECT_EQ(st.runs["scan"].summary, kAgain) << c.name;
        const std::string again = st.runs["scan"].preview;
        EXPECT_NE(again.find(c.shown_after), std::string::npos) << c.name << ":\n" << again;
        // A re-asked scan records nothing until its second approval.
        EXPECT_TRUE(st.artifacts["diff"].empty()) << c.name << ": nothing recorded before the second approval";

        // Approved in its turn, what it showed is what the step hands on.
        driver::decide(b.cells, key, "scan", true);
        ASSERT_TRUE(b.wait_awaiting(key, "after")) << c.name;
        st = b.run(key);
        EXPECT_EQ(st.runs["scan"].status, NodeStatus::Done) << c.name;
        EXPECT_EQ(st.artifacts["diff"], again) << c.name;
        driver::decide(b.cells, key, "after", false);
        ASSERT_TRUE(b.wait_finished(key)) << c.name;
    }
}

TEST_F(Driver, TheSelectionFollowsOnlyTheShownRun) {
    auto book = book_of({script("a", "true", true), script("b", "true", true, {"a"})});
    auto key = board.start(book, repo.dir(), "small");
    ASSERT_TRUE(board.wait_awaiting(key, "a"));
    // The user looks at another repository meanwhile.
    board.cells.selected_repo.set("/elsewhere");
    board.cells.selected_node.set("theirs");
    driver::decide(board.cells, key, "a", true);
    ASSERT_TRUE(board.wait_awaiting(key, "b"));
    // While another repository is selected, the driver leaves the selection alone.
    EXPECT_EQ(board.cells.selected_node.peek(), "theirs");
    EXPECT_TRUE(board.running(key));
    // Back on the run: it has moved on, and the next step it takes up is selected.
    board.cells.selected_repo.set(repo.dir());
    driver::decide(board.cells, key, "b", false);
    ASSERT_TRUE(board.wait_finished(key));
    EXPECT_EQ(board.status(key, "b"), NodeStatus::Rejected);
    EXPECT_EQ(board.cells.selected_node.peek(), "theirs") << "no step was taken up after the return";
}

TEST_F(Driver, FailureAndSkipBlockTheirBranchOnly) {
    // The auto kind needs no approval; on a clean tree it is skipped.
    NodeDef scan = NodeDef::from_catalogue("scan", "scan_changes_auto");
    auto book = book_of({script("f", "echo broken >&2; exit 3", false), script("g", "echo g >> g.log", false, {"f"}),
                         scan, script("t", "echo t >> t.log", false, {"scan"}), script("h", "echo h >> h.log", false)});
    auto key = board.start(book, repo.dir(), "small");
    ASSERT_TRUE(board.wait_finished(key));

    auto st = board.run(key);
    EXPECT_EQ(st.runs["f"].status, NodeStatus::Failed);
    EXPECT_EQ(st.runs["f"].summary, "failed");
    // The outcome is the command in backticks, a blank line, then what it wrote to stderr.
    EXPECT_EQ(st.runs["f"].output, "`echo broken >&2; exit 3` failed.\n\nbroken");
    EXPECT_EQ(st.runs["g"].status, NodeStatus::Blocked);
    // A clean tree has nothing to commit: skipped, and what needs it is blocked.
    EXPECT_EQ(st.runs["scan"].status, NodeStatus::Skipped);
    EXPECT_EQ(st.runs["t"].status, NodeStatus::Blocked);
    EXPECT_EQ(st.runs["h"].status, NodeStatus::Done);
    EXPECT_EQ(lines_of(in_repo("h.log")), std::vector<std::string>{"h"});
    EXPECT_FALSE(fs::exists(in_repo("g.log")));
    EXPECT_FALSE(fs::exists(in_repo("t.log")));
}

TEST_F(Driver, LinesStreamIntoTheOutputThenTheOutcomeReplacesThem) {
    // The fifo holds step s after its first two lines until the test writes to it.
    support::sh("mkfifo gate", repo.dir());
    auto book = book_of({script("s", "printf 'one\\ntwo\\n'; read x < gate; echo \"got $x\"; exit 1", false),
                         script("ok", "printf 'x\\ny\\n'", false)});
    auto key = board.start(book, repo.dir(), "small");
    // Reads the lines streamed for step s from the outputs cell.
    auto streamed = [&] { return driver::shown_output(board.cells.outputs.peek(), key, "s", ""); };
    ASSERT_TRUE(wait_until([&] { return streamed() == "one\ntwo"; }));
    EXPECT_EQ(board.status(key, "s"), NodeStatus::Running);
    EXPECT_EQ(board.run(key).runs["s"].output, "") << "lines go to their own cell, not the run map";
    support::sh("echo go > gate", repo.dir());
    ASSERT_TRUE(board.wait_finished(key));
    EXPECT_TRUE(board.cells.outputs.peek().empty()) << "a recorded step streams no more";
    auto st = board.run(key);
    // The recorded outcome replaces the stream: failure header, blank line, then every line
    // including the one after the gate.
    EXPECT_EQ(st.runs["s"].output,
              "`printf 'one\\ntwo\\n'; read x < gate; echo \"got $x\"; exit 1` failed.\n\none\ntwo\ngot go");
    EXPECT_EQ(st.runs["ok"].output, "x\ny");
    // A successful script's summary is its command and "ok".
    EXPECT_EQ(st.runs["ok"].summary, "printf 'x\\ny\\n' — ok");
}

TEST_F(Driver, AnEmptyFlowEndsAtOnceAndAPullRequestIsCarried) {
    // The probe after the run is counted while it is in flight, like a refresh's.
    struct Counter {
        // shared_ptr members, so every copy of the counter updates the same count and history.
        std::shared_ptr<unsigned> n = std::make_shared<unsigned>(0);
        std::shared_ptr<std::vector<unsigned>> seen = std::make_shared<std::vector<unsigned>>();
        const unsigned& peek() const { return *n; }
        void update(const std::function<void(unsigned&)>& fn) const {
            fn(*n);
            // Records the value after each update, so seen shows every rise and fall.
            seen->push_back(*n);
        }
    } counter;
    board.cells.probing = driver::StateRef<unsigned>::over(counter);
    auto book = book_of({});
    // The fourth argument is carried into the run as selected_pr_number.
    auto key = board.start(book, repo.dir(), "small", "42");
    EXPECT_EQ(board.run(key).artifacts["selected_pr_number"], "42");
    ASSERT_TRUE(board.wait_finished(key));
    ASSERT_TRUE(wait_until([&] { return board.cells.statuses.peek().count(repo.dir()) > 0; }))
        << "the repository is probed again";
    EXPECT_EQ(board.cells.statuses.peek().at(repo.dir()).branch, "main");
    // One probe: the count rose to 1 when it started and fell back to 0 when it ended.
    EXPECT_EQ(*counter.seen, (std::vector<unsigned>{1, 0}));

    // A second press while a run of the key is alive is refused.
    auto gated = book_of({script("a", "echo a >> a.log", true)});
    key = board.start(gated, repo.dir(), "small");
    ASSERT_TRUE(board.wait_awaiting(key, "a"));
    // A mark in the live run's state, to see whether the second start replaces it.
    board.cells.run_states.update([&](driver::RunMap& m) { m[key].artifacts["mark"] = "kept"; });
    // Refused: the run of the key is still waiting on a.
    board.start(gated, repo.dir(), "small");
    EXPECT_EQ(board.run(key).artifacts["mark"], "kept");
    driver::cancel(board.cells, key);
}

// ---- retry ----

TEST_F(Driver, RetryAfterTheEndRunsTheRetriedAndBlockedStepsOnly) {
    auto book =
        book_of({script("a", "echo a >> a.log", false), script("f", "test -f fixed && echo f >> f.log", false, {"a"}),
                 script("g", "echo g >> g.log", false, {"f"})});
    auto key = board.start(book, repo.dir(), "small");
    ASSERT_TRUE(board.wait_finished(key));
    ASSERT_EQ(board.status(key, "f"), NodeStatus::Failed);
    ASSERT_EQ(board.status(key, "g"), NodeStatus::Blocked);

    support::write_file(in_repo("fixed"), "");
    auto graph = book.flow[0].to_graph();
    // Retrying a finished run starts a driver again for the retried step and the steps it blocked.
    driver::retry_node(board.cells, graph, key, "f");
    EXPECT_TRUE(board.running(key));
    ASSERT_TRUE(board.wait_finished(key));
    EXPECT_EQ(board.status(key, "f"), NodeStatus::Done);
    EXPECT_EQ(board.status(key, "g"), NodeStatus::Done);
    EXPECT_EQ(lines_of(in_repo("a.log")), std::vector<std::string>{"a"}) << "a done step is not run again";
    EXPECT_EQ(lines_of(in_repo("g.log")), std::vector<std::string>{"g"});
}

TEST_F(Driver, RetryOfAGatedStepAsksAgain) {
    auto book = book_of({script("x", "test -f fixed", true), script("y", "echo y >> y.log", false, {"x"})});
    auto key = board.start(book, repo.dir(), "small");
    ASSERT_TRUE(board.wait_awaiting(key, "x"));
    driver::decide(board.cells, key, "x", true);
    ASSERT_TRUE(board.wait_finished(key));
    ASSERT_EQ(board.status(key, "x"), NodeStatus::Failed);

    auto graph = book.flow[0].to_graph();
    // The retry clears the old decision and summary, so the gated step asks again and its
    // dependant goes back to pending.
    driver::retry_node(board.cells, graph, key, "x");
    ASSERT_TRUE(board.wait_awaiting(key, "x"));
    auto st = board.run(key);
    EXPECT_FALSE(st.decisions.count("x"));
    EXPECT_EQ(st.runs["x"].proposal, "sh -c 'test -f fixed'\n\nin ");
    EXPECT_EQ(st.runs["x"].summary, "");
    EXPECT_EQ(st.runs["y"].status, NodeStatus::Pending);
    support::write_file(in_repo("fixed"), "");
    driver::decide(board.cells, key, "x", true);
    ASSERT_TRUE(board.wait_finished(key));
    EXPECT_EQ(board.status(key, "x"), NodeStatus::Done);
    EXPECT_EQ(lines_of(in_repo("y.log")), std::vector<std::string>{"y"});
}

TEST_F(Driver, RetryWhileAnotherBranchRunsLeavesItToTheLiveDriver) {
    // The fifo keeps slow running, so the first driver is still alive when the retry comes.
    support::sh("mkfifo gate", repo.dir());
    auto book =
        book_of({script("x", "test -f fixed && echo x >> x.log", false), script("slow", "read v < gate", false)});
    auto key = board.start(book, repo.dir(), "small");
    ASSERT_TRUE(wait_until([&] { return board.status(key, "slow") == NodeStatus::Running; }));
    ASSERT_EQ(board.status(key, "x"), NodeStatus::Failed);
    support::write_file(in_repo("fixed"), "");
    // With a driver alive, the retry only resets x to pending and the live driver runs it; no
    // second driver starts.
    driver::retry_node(board.cells, book.flow[0].to_graph(), key, "x");
    EXPECT_EQ(board.status(key, "x"), NodeStatus::Pending);
    support::sh("echo go > gate", repo.dir());
    ASSERT_TRUE(board.wait_finished(key));
    EXPECT_EQ(board.status(key, "x"), NodeStatus::Done);
    EXPECT_EQ(board.status(key, "slow"), NodeStatus::Done);
    EXPECT_EQ(lines_of(in_repo("x.log")), std::vector<std::string>{"x"}) << "one driver ran it once";
}

// ---- cancel ----

TEST_F(Driver, CancelWhileWaitingThenANewRunOfTheKeyIsLeftAlone) {
    auto book = book_of({script("a", "echo a >> a.log", true)});
    auto key = board.start(book, repo.dir(), "small");
    ASSERT_TRUE(board.wait_awaiting(key, "a"));
    // Cancelling removes the run's state and its running mark.
    driver::cancel(board.cells, key);
    EXPECT_FALSE(board.cells.run_states.peek().count(key));
    EXPECT_FALSE(board.running(key));

    board.start(book, repo.dir(), "small");
    ASSERT_TRUE(board.wait_awaiting(key, "a"));
    driver::decide(board.cells, key, "a", true);
    ASSERT_TRUE(board.wait_finished(key));
    EXPECT_EQ(board.status(key, "a"), NodeStatus::Done);
    // The dropped driver saw the new run's decision too, and ran nothing.
    EXPECT_FALSE(wait_until([&] { return lines_of(in_repo("a.log")).size() > 1; }, 500));
    EXPECT_EQ(lines_of(in_repo("a.log")), std::vector<std::string>{"a"});
}

TEST_F(Driver, CancelWhileAStepIsBlockedOnAChild) {
    // A polled file, not a fifo: a fifo writer can finish before the second reader opens it.
    auto book = book_of(
        {script("w", "until [ -f gate ]; do sleep 0.02; done; echo line-$(cat gate); echo end >> ended.log", false),
         script("after", "echo after >> after.log", true, {"w"})});
    auto key = board.start(book, repo.dir(), "small");
    ASSERT_TRUE(wait_until([&] { return board.status(key, "w") == NodeStatus::Running; }));
    // Cancelling does not stop the child: both children later end, leaving two lines in ended.log.
    driver::cancel(board.cells, key);
    board.start(book, repo.dir(), "small");
    ASSERT_TRUE(wait_until([&] { return board.status(key, "w") == NodeStatus::Running; }));

    // One file releases both children; both end, the dropped one's result is discarded.
    support::sh("echo go > gate.tmp && mv gate.tmp gate", repo.dir());
    ASSERT_TRUE(wait_until([&] { return lines_of(in_repo("ended.log")).size() == 2; }));
    ASSERT_TRUE(board.wait_awaiting(key, "after"));
    // The dropped driver's end must not clear the new run's running mark.
    EXPECT_FALSE(wait_until([&] { return !board.running(key); }, 500)) << "the new run keeps its running mark";
    auto st = board.run(key);
    EXPECT_TRUE(st.started);
    EXPECT_EQ(st.runs["w"].status, NodeStatus::Done);
    // No newline means a single line: the dropped run's line was discarded.
    EXPECT_EQ(std::count(st.runs["w"].output.begin(), st.runs["w"].output.end(), '\n'), 0)
        << "only the new run's line: " << st.runs["w"].output;
    driver::decide(board.cells, key, "after", true);
    ASSERT_TRUE(board.wait_finished(key));
    EXPECT_EQ(lines_of(in_repo("after.log")), std::vector<std::string>{"after"});
}

// ---- waiting for a decision ----

// One turn of the main loop that polls nothing: dispatches what is ready
// and answers when the loop would wake next on its own (ms; -1: never).
int next_wake_ms() {
    GMainContext* ctx = g_main_context_default();
    // Acquire, prepare, query, check, dispatch and release make one turn of the default context by
    // hand.
    g_main_context_acquire(ctx);
    gint priority = 0;
    g_main_context_prepare(ctx, &priority);
    gint timeout = 0;
    std::vector<GPollFD> fds(16);
    gint n = 0;
    // query returns how many descriptors it needs; the buffer grows and the query repeats until
    // they fit.
    while ((n = g_main_context_query(ctx, priority, &timeout, fds.data(), gint(fds.size()))) > gint(fds.size()))
        fds.resize(std::size_t(n));
    // No revents are set, so nothing counts as readable and only sources ready without I/O
    // dispatch.
    for (gint i = 0; i < n; ++i) fds[std::size_t(i)].revents = 0;
    if (g_main_context_check(ctx, priority, fds.data(), n)) g_main_context_dispatch(ctx);
    g_main_context_release(ctx);
    return timeout;
}

TEST_F(Driver, ADecisionResumesTheWaitingDriverAtTheLoopsNextTurnAndNoTimerRunsMeanwhile) {
    auto book = book_of({script("a", "echo a >> a.log", true), script("b", "echo b >> b.log", true, {"a"})});
    auto key = board.start(book, repo.dir(), "small");
    for (const char* step : {"a", "b"}) {
        ASSERT_TRUE(board.wait_awaiting(key, step)) << step;
        // Pending idle work is run first so it does not count as a wake-up.
        runtime::drain_main_context();
        const int wake = next_wake_ms();
        // A waiting run must not keep a timer: the loop either never wakes on its own or not
        // within a second.
        EXPECT_TRUE(wake < 0 || wake > 1000) << step << ": a waiting run wakes the loop after " << wake << " ms";
        EXPECT_EQ(board.cells.waits->waiting(), 1u) << step;
        driver::decide(board.cells, key, step, true);
        // decide only records the decision; the driver resumes on a later turn.
        EXPECT_EQ(board.status(key, step), NodeStatus::Awaiting) << step << ": the handler returns first";
        next_wake_ms();
        EXPECT_NE(board.status(key, step), NodeStatus::Awaiting) << step << ": the driver is on at the next turn";
    }
    ASSERT_TRUE(board.wait_finished(key));
    EXPECT_EQ(lines_of(in_repo("a.log")), std::vector<std::string>{"a"});
    EXPECT_EQ(lines_of(in_repo("b.log")), std::vector<std::string>{"b"});
    // Every waiter is unhooked once the run ends.
    EXPECT_EQ(board.cells.waits->waiting(), 0u);
}

TEST_F(Driver, DeclineCancelOrTheScopesEndWhileWaitingLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(Board&, const driver::RunKey&)> act;
        bool state_kept;    // the run state stays in the map
        NodeStatus status;  // then the step's
    };
    const Case cases[] = {
        {"declined", [](Board& b, const driver::RunKey& k) { driver::decide(b.cells, k, "a", false); }, true,
         NodeStatus::Rejected},
        {"cancelled", [](Board& b, const driver::RunKey& k) { driver::cancel(b.cells, k); }, false,
         NodeStatus::Pending},
        {"cancelled after an approval, before the driver's turn",
         [](Board& b, const driver::RunKey& k) {
             driver::decide(b.cells, k, "a", true);
             driver::cancel(b.cells, k);
         },
         false, NodeStatus::Pending},
        {"the scope ends", [](Board& b, const driver::RunKey&) { b.scope.cancel_all(); }, true, NodeStatus::Awaiting},
        {"the scope ends after an approval, before the driver's turn",
         [](Board& b, const driver::RunKey& k) {
             driver::decide(b.cells, k, "a", true);
             b.scope.cancel_all();
         },
         true, NodeStatus::Awaiting},
    };
    for (const auto& c : cases) {
        support::TempRepo r;
        Board b;
        auto book =
            book_of({script("a", "echo a >> a.log", true), script("after", "echo x >> after.log", false, {"a"})});
        auto key = b.start(book, r.dir(), "small");
        ASSERT_TRUE(b.wait_awaiting(key, "a")) << c.name;
        c.act(b, key);
        // Every case unhooks the waiter at once, before any turn of the loop.
        EXPECT_EQ(b.cells.waits->waiting(), 0u) << c.name << ": the waiter is unhooked";
        runtime::drain_main_context();
        // Nothing may resume into the ended driver: a late decision wakes nobody.
        driver::decide(b.cells, key, "a", true);
        // The cancelled cases are cancelled again after the late decision, before the map is
        // checked.
        if (!c.state_kept) driver::cancel(b.cells, key);
        EXPECT_FALSE(wait_until([&] { return fs::exists(r.path() / "a.log"); }, 300)) << c.name;
        EXPECT_EQ(b.cells.run_states.peek().count(key) > 0, c.state_kept) << c.name;
        if (c.state_kept) {
            EXPECT_EQ(b.status(key, "a"), c.status) << c.name;
        }
        EXPECT_FALSE(fs::exists(r.path() / "after.log")) << c.name;
    }
}

// ---- remedies ----

class Remedies : public Driver {
protected:
    // A finished run whose step "f" failed, with the given fixes offered.
    driver::RunKey failed_with(std::vector<Remedy> fixes) {
        // Runs the book to its end, checks that f failed, then sets f's remedies to the given
        // ones.
        auto key = board.start(book, repo.dir(), "small");
        EXPECT_TRUE(board.wait_finished(key));
        EXPECT_EQ(board.status(key, "f"), NodeStatus::Failed);
        board.cells.run_states.update([&](driver::RunMap& m) { m[key].runs["f"].remedies = fixes; });
        return key;
    }
    // A fix running sh -c with the given text; with retry set, its success retries the step,
    // otherwise the run is dropped.
    Remedy fix(const std::string& shell, bool retry = true) {
        Remedy r = Remedy::make("Fix", "sh", {"-c", shell});
        r.retry = retry;
        return r;
    }
    // Reads the current state each call; at() throws if there is no such fix.
    Remedy remedy(const driver::RunKey& key, std::size_t i) { return board.run(key).runs["f"].remedies.at(i); }

    // f passes only once the file "fixed" exists, so a fix that creates it makes the retry pass.
    FlowBook book = book_of({script("f", "test -f fixed && echo f >> f.log", false)});
    services::graph::Graph graph = book.flow[0].to_graph();
};

TEST_F(Remedies, SuccessRetriesTheStepAndRunsInTheRepository) {
    auto key = failed_with({fix("echo x >> fix.log; touch fixed")});
    driver::run_remedy(board.cells, graph, key, "f", 0);
    // Marked running at once, before the fix has finished.
    EXPECT_TRUE(remedy(key, 0).running);
    // Neither call starts a second fix: fix.log below holds a single line.
    driver::run_remedy(board.cells, graph, key, "f", 0);  // a double click
    driver::run_remedy(board.cells, graph, key, "f", 5);  // no such fix
    ASSERT_TRUE(wait_until([&] { return board.status(key, "f") == NodeStatus::Done; }));
    ASSERT_TRUE(board.wait_finished(key));
    EXPECT_EQ(lines_of(in_repo("fix.log")), std::vector<std::string>{"x"});
    auto r = remedy(key, 0);
    EXPECT_FALSE(r.running);
    EXPECT_TRUE(r.done);
    // The fix wrote nothing to stdout, so its output reads "done"; a fix that prints keeps its own
    // text.
    EXPECT_EQ(r.output, "done");
}

TEST_F(Remedies, FailureLeavesTheStepFailedAndOutputIsKept) {
    auto key = failed_with({fix("echo no luck >&2; exit 2"), fix("echo printed; touch fixed")});
    driver::run_remedy(board.cells, graph, key, "f", 0);
    ASSERT_TRUE(wait_until([&] { return !remedy(key, 0).running; }));
    EXPECT_FALSE(remedy(key, 0).done);
    // A failed fix's output is what it wrote to stderr.
    EXPECT_EQ(remedy(key, 0).output, "no luck");
    EXPECT_EQ(board.status(key, "f"), NodeStatus::Failed);
    // A failed fix starts no driver.
    EXPECT_FALSE(board.running(key));

    driver::run_remedy(board.cells, graph, key, "f", 1);
    ASSERT_TRUE(wait_until([&] { return board.status(key, "f") == NodeStatus::Done; }));
    ASSERT_TRUE(board.wait_finished(key));
    EXPECT_TRUE(remedy(key, 1).done);
    EXPECT_EQ(remedy(key, 1).output, "printed");
    EXPECT_EQ(remedy(key, 0).output, "no luck") << "a success keeps the step's fixes";
}

TEST_F(Remedies, AnAbandoningFixDropsTheRun) {
    auto key = failed_with({fix("true", false)});
    // Emptying the statuses lets the wait below see the repository probed again after the run was
    // dropped.
    board.cells.statuses.set({});
    driver::run_remedy(board.cells, graph, key, "f", 0);
    ASSERT_TRUE(wait_until([&] { return !board.cells.run_states.peek().count(key); }));
    EXPECT_FALSE(board.running(key));
    ASSERT_TRUE(wait_until([&] { return board.cells.statuses.peek().count(repo.dir()) > 0; }));
}

TEST_F(Remedies, AFixOutlastingARestartLandsInTheRunThereNow) {
    support::sh("mkfifo gate", repo.dir());
    const Remedy slow = fix("read x < gate; touch fixed; echo fixed it");
    auto key = failed_with({slow});
    driver::run_remedy(board.cells, graph, key, "f", 0);
    // Run again while the fix waits: the new run fails the same way and offers the fix again.
    board.start(book, repo.dir(), "small");
    ASSERT_TRUE(board.wait_finished(key));
    ASSERT_EQ(board.status(key, "f"), NodeStatus::Failed);
    // The fix is offered again on the new run's f, as the restarted step would offer it.
    board.cells.run_states.update([&](driver::RunMap& m) { m[key].runs["f"].remedies = {slow}; });

    // Releasing the fix lets its result land in the run there now, which retries f.
    support::sh("echo go > gate", repo.dir());
    ASSERT_TRUE(wait_until([&] { return board.status(key, "f") == NodeStatus::Done; }))
        << board.run(key).runs["f"].output.str();
    ASSERT_TRUE(board.wait_finished(key));
    // One line: only the retry after the fix passed, as the new run's own attempt had failed.
    EXPECT_EQ(lines_of(in_repo("f.log")), std::vector<std::string>{"f"});
    auto r = remedy(key, 0);
    EXPECT_FALSE(r.running);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.output, "fixed it");
}

TEST_F(Remedies, AResultAfterACancelChangesNothing) {
    support::sh("mkfifo gate", repo.dir());
    auto key = failed_with({fix("read x < gate; touch fixed; touch remedy.end")});
    driver::run_remedy(board.cells, graph, key, "f", 0);
    driver::cancel(board.cells, key);
    // A new run of the key fails the same way, before the old fix ends.
    board.start(book, repo.dir(), "small");
    ASSERT_TRUE(board.wait_finished(key));
    support::sh("echo go > gate", repo.dir());
    ASSERT_TRUE(wait_until([&] { return fs::exists(in_repo("remedy.end")); }));
    // The old fix ended after the cancel, yet no driver was started for it.
    EXPECT_FALSE(wait_until([&] { return board.running(key); }, 500)) << "no driver was started for the old fix";
    auto st = board.run(key);
    EXPECT_EQ(st.runs["f"].status, NodeStatus::Failed);
    // The new run is untouched: f stays failed and gets no remedies from the old fix.
    EXPECT_TRUE(st.runs["f"].remedies.empty());
}

TEST_F(Driver, ControlsNamingNothingChangeNothing) {
    auto book = book_of({script("a", "true", false)});
    auto key = board.start(book, repo.dir(), "small");
    ASSERT_TRUE(board.wait_finished(key));
    auto before = board.run(key);
    // An unknown item, an unknown step, a fix index on a step with no fixes and a retry of an
    // unknown key must all change nothing.
    driver::toggle(board.cells, key, "a", "missing");
    driver::toggle(board.cells, key, "nope", "x");
    driver::run_remedy(board.cells, book.flow[0].to_graph(), key, "a", 0);
    driver::retry_node(board.cells, book.flow[0].to_graph(), driver::RunKey{"elsewhere", "small", ""}, "a");
    EXPECT_EQ(board.run(key), before);
    // The retry of an unknown key must not create an entry for it.
    EXPECT_FALSE(board.cells.run_states.peek().count(driver::RunKey{"elsewhere", "small", ""}));

    board.cells.run_states.update([&](driver::RunMap& m) {
        // Two items share the key "k".
        m[key].runs["a"].items = {{"k", "one", "", true}, {"k", "two", "", true}};
    });
    driver::toggle(board.cells, key, "a", "k");
    auto items = board.run(key).runs["a"].items;
    EXPECT_FALSE(items[0].included);
    EXPECT_TRUE(items[1].included) << "only the first item of the key flips";
}

}  // namespace
