// Child processes on the main context: exit status, both streams, input
// larger than a pipe, and a program that cannot start. Also children against
// a main loop that never goes idle: a window whose frames take longer than
// the frame interval (an animation on a slow display) keeps GTK's redraw
// source always ready; a child must still be read and reaped, and a child
// that floods its pipes must not keep the window from its frames. Children
// with a deadline: the kill of their whole group, and a child of their own
// that keeps the pipe open after they exit. Children ahead of the others.
#include "runtime/process.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/join.hpp"
#include "support/support.hpp"

using runtime::ChildSpec;
using support::run_task;

namespace {

ChildSpec sh(std::string script, std::optional<std::string> input = std::nullopt) {
    ChildSpec s;
    s.program = "sh";
    s.args = {"-c", std::move(script)};
    s.stdin_text = std::move(input);
    return s;
}

TEST(Process, ExitCodeAndSignal) {
    struct Case {
        const char* script;
        bool success;
        int code;
        int signal;
    } cases[] = {
        {"exit 0", true, 0, 0},
        {"exit 3", false, 3, 0},
        {"kill -TERM $$", false, -1, 15},
        {"kill -KILL $$", false, -1, 9},
    };
    for (const auto& c : cases) {
        auto r = run_task(runtime::capture(sh(c.script)));
        EXPECT_TRUE(r.exit.started) << c.script;
        EXPECT_EQ(r.exit.success, c.success) << c.script;
        EXPECT_EQ(r.exit.exit_code, c.code) << c.script;
        EXPECT_EQ(r.exit.signal, c.signal) << c.script;
    }
}

// The child's own CPU policy as /proc's stat shows it: 0 ours, 5 idle.
runtime::Task<std::string> child_policy(runtime::ChildPriority priority = runtime::ChildPriority::Ours) {
    ChildSpec spec = sh("awk '{print $41}' /proc/$$/stat");
    spec.priority = priority;
    auto r = co_await runtime::capture(std::move(spec));
    co_return r.exit.success ? r.out : "not run: " + r.err;
}

// A child asked for below the window's priority, or started by a task in the
// background (also one that task starts, and only while it is), runs at the
// idle policy; any other at ours, which we keep.
runtime::Task<std::vector<std::string>> policies_by_context() {
    std::vector<std::string> seen;
    std::string before = co_await child_policy();
    std::string asked = co_await child_policy(runtime::ChildPriority::Idle);
    seen = {before, asked};
    {
        const auto quiet = co_await runtime::in_background();
        std::string inside = co_await child_policy();
        auto side_by_side = co_await runtime::both(child_policy(), child_policy());
        seen.push_back(inside);
        seen.push_back(side_by_side.first);
        seen.push_back(side_by_side.second);
    }
    std::string after = co_await child_policy();
    seen.push_back(after);
    co_return seen;
}

TEST(Process, ChildPriorityFollowsTheSpecAndTheTask) {
    auto seen = run_task(policies_by_context());
    EXPECT_EQ(seen, (std::vector<std::string>{"0\n", "5\n", "5\n", "5\n", "5\n", "0\n"}));
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

// Children that hold until their own file appears in `dir`: `go.N`, or `go`
// for all of them; each leaves `started.N` when it starts.
ChildSpec held_child(const support::TempDir& dir, const std::string& n) {
    ChildSpec spec =
        sh(": > \"$1/started.$2\";"
           "while [ ! -e \"$1/go\" ] && [ ! -e \"$1/go.$2\" ]; do sleep 0.01; done");
    spec.args.push_back("held");
    spec.args.push_back(dir.str());
    spec.args.push_back(n);
    return spec;
}

unsigned started_in(const support::TempDir& dir) {
    unsigned n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        n += e.path().filename().string().rfind("started.", 0) == 0;
    return n;
}

// In the background all along; the child once `go` is set (none: at once).
runtime::Task<void> background_child(ChildSpec spec, int* ended, bool* ok, const bool* go = nullptr) {
    const auto quiet = co_await runtime::in_background();
    while (go && !*go) co_await runtime::sleep(10);
    auto r = co_await runtime::capture(std::move(spec));
    *ok = *ok && r.exit.success;
    ++*ended;
}

void let_go(const support::TempDir& dir, const std::string& which) { support::write_file(dir.path() / which, ""); }

// However many a refresh starts, only so many background children run at
// once; the others start as those end. A child the user is waiting on is
// not held behind them.
TEST(Process, BackgroundChildrenTakeTurnsAndAStepIsNotHeld) {
    support::TempDir dir;
    const unsigned bound = runtime::background_bound();
    const unsigned count = 2 * bound + 3;
    int ended = 0;
    bool ok = true;
    runtime::TaskScope scope;
    for (unsigned i = 0; i < count; ++i) scope.spawn(background_child(held_child(dir, std::to_string(i)), &ended, &ok));
    ASSERT_TRUE(support::wait_until([&] { return started_in(dir) >= bound; }, 20000));
    support::wait_until([] { return false; }, 300);  // time for any others to start, which they must not
    EXPECT_EQ(started_in(dir), bound);

    auto step = run_task(runtime::capture(sh("echo step")), 5000);
    EXPECT_TRUE(step.exit.success);
    EXPECT_EQ(step.out, "step\n");
    EXPECT_EQ(started_in(dir), bound);

    let_go(dir, "go");
    ASSERT_TRUE(support::wait_until([&] { return ended == int(count); }, 60000));
    EXPECT_TRUE(ok);
    EXPECT_EQ(started_in(dir), count);
}

// A waiting child of a task that went into the background earlier starts
// before one of a later task, whichever asked first: a refresh's first
// probes end first.
TEST(Process, EarlierBackgroundTasksGoFirst) {
    support::TempDir dir;
    const unsigned bound = runtime::background_bound();
    int ended = 0;
    bool ok = true;
    runtime::TaskScope scope;
    // The earlier task asks for its child after the later one has asked.
    bool ask = false;
    scope.spawn(background_child(held_child(dir, "early"), &ended, &ok, &ask));
    for (unsigned i = 0; i < bound; ++i) scope.spawn(background_child(held_child(dir, std::to_string(i)), &ended, &ok));
    ASSERT_TRUE(support::wait_until([&] { return started_in(dir) == bound; }, 20000));
    scope.spawn(background_child(held_child(dir, "late"), &ended, &ok));
    ask = true;
    support::wait_until([] { return false; }, 100);  // the early task asks
    let_go(dir, "go.0");
    ASSERT_TRUE(support::wait_until([&] { return started_in(dir) == bound + 1; }, 20000));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "started.early"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "started.late"));
    let_go(dir, "go");
    ASSERT_TRUE(support::wait_until([&] { return ended == int(bound) + 2; }, 60000));
    EXPECT_TRUE(ok);
}

// ... and already before its exec: the exec and the program's start are
// much of a short child's work. The child is held before the exec by
// opening a FIFO nobody writes yet; the thread that started it keeps ours.
TEST(Process, ChildIsIdleBeforeItsExec) {
    support::TempDir dir;
    std::string fifo = (dir.path() / "hold").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, fifo.c_str(), O_RDONLY, 0);
    char program[] = "true";
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    int rc = -1, caller_policy = -1;
    std::thread spawner([&] {
        rc = runtime::spawn_child(pid, program, &actions, argv, environ);
        caller_policy = sched_getscheduler(0);
    });
    // The held child: ours, and not yet reaped.
    auto find_child = [] {
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(e.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            pid_t ppid;
            if (rest >> state >> ppid && ppid == getpid() && state != 'Z') return pid_t(std::stoi(e.path().filename()));
        }
        return pid_t(-1);
    };
    pid_t held = -1;
    for (int i = 0; i < 500 && held < 0; ++i) {
        held = find_child();
        if (held < 0) g_usleep(10000);
    }
    int held_policy = held > 0 ? sched_getscheduler(held) : -1;
    int writer = open(fifo.c_str(), O_WRONLY);  // lets the child go on
    if (writer >= 0) close(writer);
    spawner.join();
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_GT(held, 0) << "no child was held before its exec";
    EXPECT_EQ(held, pid);
    EXPECT_EQ(held_policy, SCHED_IDLE);
    EXPECT_EQ(caller_policy, SCHED_OTHER);
}

TEST(Process, BothStreamsKeptApartAndRaw) {
    auto r = run_task(runtime::capture(sh("printf 'out\\377\\n'; printf ' err ' >&2; exit 1")));
    EXPECT_EQ(r.out, "out\xff\n");
    EXPECT_EQ(r.err, " err ");
    EXPECT_FALSE(r.exit.success);
}

TEST(Process, LinesOfEachStreamInOrderWithoutLineEnds) {
    std::vector<std::pair<runtime::Stream, std::string>> got;
    runtime::LineSink sink = [&](const runtime::Line& l) { got.emplace_back(l.stream, std::string(l.text)); };
    auto exit = run_task(runtime::stream_lines(sh("printf 'one\\r\\ntwo\\n\\nlast'; printf 'e1\\ne2\\n' >&2"), sink));
    EXPECT_TRUE(exit.success);
    std::vector<std::string> out, err;
    for (auto& [s, l] : got) (s == runtime::Stream::Out ? out : err).push_back(l);
    EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "", "last"}));
    EXPECT_EQ(err, (std::vector<std::string>{"e1", "e2"}));
}

// A sink that runs the main loop itself (a nested loop) must not be handed
// the next chunk while the current one is still being split.
TEST(Process, LinesStayWholeAndInOrderWhenTheSinkIteratesTheLoop) {
    std::vector<std::string> got;
    runtime::LineSink sink = [&](const runtime::Line& l) {
        got.emplace_back(l.text);
        g_main_context_iteration(nullptr, FALSE);
    };
    auto exit = run_task(runtime::stream_lines(sh("seq 1 200000"), sink), 60000);
    EXPECT_TRUE(exit.success);
    ASSERT_EQ(got.size(), 200000u);
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != std::to_string(i + 1)) FAIL() << "line " << i + 1 << " came as " << got[i];
}

TEST(Process, LargeInputWhileOutputFlowsDoesNotDeadlock) {
    // Far beyond a pipe's buffer both ways: cat writes back while we still write.
    std::string input;
    for (int i = 0; input.size() < (8u << 20); ++i) input += "line " + std::to_string(i) + "\n";
    ChildSpec s;
    s.program = "cat";
    s.stdin_text = input;
    auto r = run_task(runtime::capture(std::move(s)), 60000);
    EXPECT_TRUE(r.exit.success);
    EXPECT_EQ(r.out.size(), input.size());
    EXPECT_TRUE(r.out == input);
}

TEST(Process, WorkingFolderAndNoInput) {
    support::TempDir dir;
    auto s = sh("pwd; cat; echo end");
    s.cwd = dir.path().string();
    auto r = run_task(runtime::capture(std::move(s)));
    EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\nend\n");
}

// A descriptor left open across exec (as a library's pipe may be while a
// fork of its own is under way) stays out of the child: held there, it would
// keep that pipe from ever reaching its end.
TEST(Process, ChildGetsOnlyTheStandardStreams) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);  // no close-on-exec
    const std::string both = std::to_string(p[0]) + " " + std::to_string(p[1]);
    auto r = run_task(runtime::capture(
        sh("for f in " + both + "; do [ -e /proc/$$/fd/$f ] && echo \"holds $f\"; done; echo end")));
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(r.out, "end\n");
}

TEST(Process, MissingProgramIsNotStarted) {
    ChildSpec s;
    s.program = "corvane-no-such-program";
    auto r = run_task(runtime::capture(std::move(s)));
    EXPECT_FALSE(r.exit.started);
    EXPECT_FALSE(r.exit.success);
    EXPECT_FALSE(r.exit.start_error.empty());
    std::vector<std::string> lines;
    ChildSpec again;
    again.program = "corvane-no-such-program";
    runtime::LineSink sink = [&](const runtime::Line& l) { lines.emplace_back(l.text); };
    auto exit = run_task(runtime::stream_lines(std::move(again), sink));
    EXPECT_FALSE(exit.started);
    EXPECT_TRUE(lines.empty());
}

// Gone, or a zombie waiting for whoever adopted it to reap it.
bool alive(int pid) {
    std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(ProcessDeadline, ExitKillAndAChildLeftBehind) {
    // The scripts print "child:", "killed:" and "left:" lines with the pids
    // of the child, of a child of its own the kill must take along, and of
    // one that is left to run; the rest of the output, without the lines a
    // child left behind writes ("more"), is compared.
    struct Case {
        const char* name;
        std::string script;
        unsigned deadline_ms;
        bool timed_out;
        int exit_code;  // -1: killed
        std::string out;
    } cases[] = {
        // More than a pipe holds: read while it runs, not only at its end.
        {"exits with a code", "echo child:$$; head -c 300000 /dev/zero | tr '\\0' x; exit 3", 20000, false, 3,
         std::string(300000, 'x')},
        {"exits in time", "echo child:$$; printf answer", 20000, false, 0, "answer"},
        {"outlives the deadline", "echo child:$$; sleep 1000 & echo killed:$!; printf partial; wait", 300, true, -1,
         "partial"},
        // Its own child holds the pipe on: the exit ends the run.
        {"leaves a child holding the pipe", "echo child:$$; sleep 1000 & echo left:$!; printf done", 20000, false, 0,
         "done"},
        {"leaves a child writing on", "echo child:$$; printf done; sh -c 'while :; do echo more; done' & echo left:$!",
         20000, false, 0, "done"},
    };
    const std::regex pid_line("(child|killed|left):([0-9]+)\n"), more("more\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildSpec spec = sh(c.script);
        spec.deadline_ms = c.deadline_ms;
        const auto start = std::chrono::steady_clock::now();
        auto r = run_task(runtime::capture(std::move(spec)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(r.exit.started);
        EXPECT_EQ(r.exit.timed_out, c.timed_out);
        EXPECT_EQ(r.exit.exit_code, c.exit_code);
        EXPECT_EQ(r.exit.success, c.exit_code == 0);
        EXPECT_EQ(r.exit.signal, c.timed_out ? SIGKILL : 0);
        std::vector<std::pair<std::string, int>> pids;
        for (std::sregex_iterator it(r.out.begin(), r.out.end(), pid_line), end; it != end; ++it)
            pids.emplace_back((*it)[1], std::atoi((*it)[2].str().c_str()));
        EXPECT_EQ(std::regex_replace(std::regex_replace(r.out, pid_line, ""), more, ""), c.out);
        ASSERT_FALSE(pids.empty());
        for (const auto& [what, pid] : pids) {
            if (what == "child") {
                EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "not reaped";
            } else if (what == "killed") {
                EXPECT_TRUE(support::wait_until([pid] { return !alive(pid); }, 3000)) << "outlived the kill";
            } else {
                kill(pid, SIGKILL);
            }
        }
    }
}

// Without a deadline the same child's run lasts as long as the pipe is
// open: a child's background work may still be writing its output.
TEST(ProcessDeadline, WithoutOneTheRunWaitsForThePipe) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run_task(runtime::capture(sh("(sleep 0.5; printf late) & printf early")));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(r.exit.success);
    EXPECT_FALSE(r.exit.timed_out);
    EXPECT_EQ(r.out, "earlylate");
}

// GTK's redraw priority (GDK_PRIORITY_REDRAW), without linking GTK here.
constexpr int kRedrawPriority = G_PRIORITY_HIGH_IDLE + 20;

// An idle source at the redraw priority that is ready on every iteration, as
// long as it lives; it counts its dispatches.
class BusyFrames {
public:
    BusyFrames() {
        id_ = g_idle_add_full(
            kRedrawPriority,
            [](gpointer n) -> gboolean {
                ++*static_cast<unsigned*>(n);
                return G_SOURCE_CONTINUE;
            },
            &frames_, nullptr);
    }
    ~BusyFrames() { g_source_remove(id_); }
    unsigned frames() const { return frames_; }

private:
    guint id_ = 0;
    unsigned frames_ = 0;
};

// While start-up adopts the login environment, a child asked for is started
// only after the release, with what was adopted; a blocking job likewise
// waits. Both are asked for before the change, as the probe of a folder
// opened from the command line is.
TEST(HeldEnvironment, ChildrenAndBlockingJobsWaitForTheRelease) {
    support::IsolatedEnv iso;
    iso.set("CORVANE_HELD_PROBE", "old");
    runtime::hold_environment();
    std::atomic<bool> pool_ran{false};
    bool ran_before_release = true;
    runtime::internal::submit_to_pool([&] { pool_ran = true; });
    g_timeout_add(
        200,
        +[](gpointer data) -> gboolean {
            auto* p = static_cast<std::pair<std::atomic<bool>*, bool*>*>(data);
            *p->second = p->first->load();
            g_setenv("CORVANE_HELD_PROBE", "adopted", TRUE);
            runtime::release_environment();
            delete p;
            return G_SOURCE_REMOVE;
        },
        new std::pair<std::atomic<bool>*, bool*>(&pool_ran, &ran_before_release));
    auto got = run_task(runtime::capture(sh("printf %s \"$CORVANE_HELD_PROBE\"")));
    EXPECT_FALSE(runtime::environment_held());
    EXPECT_EQ(got.out, "adopted");
    EXPECT_FALSE(ran_before_release);
    EXPECT_TRUE(support::wait_until([&] { return pool_ran.load(); }, 5000));
}

runtime::Task<void> to_its_end(ChildSpec spec, int* ended) {
    co_await runtime::capture(std::move(spec));
    ++*ended;
}

// The shape of a login shell: ahead of every other child, with a deadline
// and its errors to the null device.
ChildSpec ahead(std::string script, runtime::ChildPriority priority = runtime::ChildPriority::Ours) {
    ChildSpec spec = sh(std::move(script));
    spec.ahead = true;
    spec.deadline_ms = 20000;
    spec.discard_err = true;
    spec.priority = priority;
    return spec;
}

runtime::Task<std::vector<std::string>> ahead_policies_in_the_background() {
    const auto quiet = co_await runtime::in_background();
    std::vector<std::string> seen;
    for (auto priority : {runtime::ChildPriority::Ours, runtime::ChildPriority::Idle})
        seen.push_back((co_await runtime::capture(ahead("awk '{print $41}' /proc/$$/stat", priority))).out);
    co_return seen;
}

// A child ahead of the others starts while the environment is held, where
// any other waits for the release, and while the background children's
// bound is full, at the priority it asked for also from a background task.
TEST(ProcessAhead, NeitherHeldNorQueued) {
    support::TempDir dir;
    runtime::TaskScope scope;
    int ended = 0;
    runtime::hold_environment();
    scope.spawn(to_its_end(held_child(dir, "plain"), &ended));
    auto first = run_task(runtime::capture(ahead("echo out; echo err >&2; readlink /proc/$$/fd/2")), 5000);
    support::wait_until([] { return false; }, 200);  // time for the other to start, which it must not
    const bool plain_started = started_in(dir) > 0;
    runtime::release_environment();
    EXPECT_TRUE(first.exit.success);
    EXPECT_FALSE(first.exit.timed_out);
    EXPECT_EQ(first.out, "out\n/dev/null\n");
    EXPECT_EQ(first.err, "");
    EXPECT_FALSE(plain_started);
    ASSERT_TRUE(support::wait_until([&] { return started_in(dir) == 1; }, 5000));

    const unsigned bound = runtime::background_bound();
    bool ok = true;
    for (unsigned i = 0; i < bound; ++i) scope.spawn(background_child(held_child(dir, std::to_string(i)), &ended, &ok));
    ASSERT_TRUE(support::wait_until([&] { return started_in(dir) == bound + 1; }, 20000));
    scope.spawn(background_child(held_child(dir, "queued"), &ended, &ok));
    EXPECT_EQ(run_task(ahead_policies_in_the_background(), 5000), (std::vector<std::string>{"0\n", "5\n"}));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "started.queued"));
    let_go(dir, "go");
    ASSERT_TRUE(support::wait_until([&] { return ended == int(bound) + 2; }, 60000));
    EXPECT_TRUE(ok);

    ChildSpec missing = ahead("");
    missing.program = "corvane-no-such-program";
    auto r = run_task(runtime::capture(std::move(missing)));
    EXPECT_FALSE(r.exit.started);
    EXPECT_FALSE(r.exit.start_error.empty());
    EXPECT_FALSE(r.exit.timed_out);
}

TEST(ChildPriority, AChildFinishesWhileFramesAreAlwaysDue) {
    BusyFrames frames;
    auto got = support::run_task(runtime::capture(sh("echo out; echo err >&2")), 10000);
    EXPECT_TRUE(got.exit.success);
    EXPECT_EQ(got.out, "out\n");
    EXPECT_EQ(got.err, "err\n");
    EXPECT_GT(frames.frames(), 0u);
}

TEST(ChildPriority, AFloodingChildLeavesTheFramesTheirTurn) {
    // Several megabytes through the pipe: many reads, each always ready.
    BusyFrames frames;
    auto got = support::run_task(runtime::capture(sh("head -c 8000000 /dev/zero")), 20000);
    EXPECT_TRUE(got.exit.success);
    EXPECT_EQ(got.out.size(), 8000000u);
    // Reads and frames share the loop's turns: at least one frame per few reads.
    EXPECT_GT(frames.frames(), 8000000u / 65536 / 4) << "frames: " << frames.frames();
}

}  // namespace
