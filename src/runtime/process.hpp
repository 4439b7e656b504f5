#pragma once
// Child processes on the main context. A child is never killed but at its
// deadline (ChildSpec::deadline_ms): a caller that stops awaiting leaves it
// to run to its end while its output is read and discarded, and it is reaped.
//
// Children are started on a small spawn worker, so a burst of them never
// stalls the main loop; their pipes are serviced on the main context at
// kChildPriority, below the renderer's idle source and GTK's resize and level
// with its redraw: the main loop serves all ready sources of one priority in
// the same turn, so a window gets its frames however busy the pipes are, and
// a child is still read and reaped while frames are always due (an animation
// on a slow display), which a lower priority would starve. Each child is its own
// session leader with no controlling terminal: nothing it runs can stop to
// ask a question in the terminal the application was started from.
// A child the user is waiting on (a step of a flow, a fix) runs at our CPU
// priority. Background queries (see in_background) run theirs at the idle
// policy (everything they start inherits it), and only a few of them at a
// time: each child's session is a scheduling group of its own, whatever its
// policy, and hundreds of them would out-compete the window.
#include <spawn.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/line_splitter.hpp"
#include "runtime/task.hpp"

namespace runtime {

// G_PRIORITY_HIGH_IDLE + 20: after the renderer (HIGH_IDLE) and GTK's resize
// (HIGH_IDLE + 10), level with its redraw, before default idle work.
inline constexpr int kChildPriority = 120;

// The CPU priority a child starts at: below the window's (a background
// query's), or the window's own.
enum class ChildPriority { Idle, Ours };

struct ChildSpec {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> cwd;         // none: the application's working folder
    std::optional<std::string> stdin_text;  // none: the null device
    // Set (or replaced) in the child's copy of our environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Streamed runs: a line longer than this many bytes is kept only up to
    // the bound (and counted), so memory stays bounded whatever the child
    // writes. 0: no bound.
    std::size_t max_line = 0;
    // Idle also when the awaiting task runs in the background.
    ChildPriority priority = ChildPriority::Ours;
    // Errors to the null device, unread.
    bool discard_err = false;
    // At this many milliseconds after its start the child is killed with
    // everything it started (it leads a process group of its own). Its run
    // ends when it exits or is killed: its pipes give what they hold then,
    // and a child of its own that keeps them open is not waited for.
    // 0: no deadline.
    unsigned deadline_ms = 0;
    // A child every other one waits for (the login shells): started at
    // once, neither held for the login answer (hold_environment) nor a
    // background child, whatever the awaiting task.
    bool ahead = false;
};

struct ChildExit {
    bool started = false;
    std::string start_error;  // the operating system's text when not started
    bool success = false;     // exited with status 0
    int exit_code = -1;       // -1 when it did not exit normally
    int signal = 0;           // the signal that ended it, or 0
    bool timed_out = false;   // killed at its deadline (signal SIGKILL)
};

struct Captured {
    ChildExit exit;
    std::string out;  // raw bytes
    std::string err;
};

// Called on the main context for each line, in arrival order across the two
// streams.
using LineSink = std::function<void(const Line&)>;

// Runs to the end, collecting both streams in full.
Task<Captured> capture(ChildSpec spec);

// Runs to the end, handing over lines as they arrive.
Task<ChildExit> stream_lines(ChildSpec spec, LineSink sink);
// The same; `consumer` lives until the task ends.
Task<ChildExit> stream_lines(ChildSpec spec, LineConsumer& consumer);

// Until the returned guard goes, every child the calling task starts (and
// the tasks it starts) is a background one: the idle policy, and no more
// than background_bound() of them running at once, the others waiting their
// turn. For queries nobody waits on as they run (a refresh's probes, the
// branch listing): `const auto quiet = co_await runtime::in_background();`
class Background {
public:
    explicit Background(internal::RootState* root);
    Background(Background&& o) noexcept : root_(std::exchange(o.root_, nullptr)), was_(o.was_) {}
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background();

private:
    internal::RootState* root_;
    bool was_ = false;
};

class BackgroundAwaiter {
public:
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        root_ = h.promise().root;
        return false;  // goes on at once
    }
    Background await_resume() { return Background(root_); }

private:
    internal::RootState* root_ = nullptr;
};

inline BackgroundAwaiter in_background() { return {}; }

// Background children running at once at most: the processor count (a
// refresh is CPU-bound, so more would only take turns with the window).
unsigned background_bound();

// Starts a program the way every child here is started (see above); the
// benchmarks' floors start theirs with it too. posix_spawnp's result, or
// the error of setting up the spawn.
int spawn_child(pid_t& pid, const char* program, const posix_spawn_file_actions_t* actions, char* const argv[],
                char* const envp[], ChildPriority priority = ChildPriority::Idle);

// SIGPIPE would kill us when a child closes its stdin early.
void ignore_sigpipe();

}  // namespace runtime
