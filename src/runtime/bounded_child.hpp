#pragma once
// A child that must answer before other children may start (the login
// shells): started at once on the calling thread, with none of process.hpp's
// holding back, and bounded by a deadline, at which it is killed together
// with everything it started (it leads a process group of its own). Standard
// input and errors are the null device; standard output is captured. It ends
// when the child has exited: a background child of its own that still holds
// the output pipe is not waited for.
#include <functional>
#include <string>
#include <vector>

#include "runtime/process.hpp"

namespace runtime {

struct BoundedSpec {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
    ChildPriority priority = ChildPriority::Idle;
    unsigned timeout_ms = 0;
};

struct BoundedRun {
    ChildExit exit;          // signal SIGKILL when killed at the deadline
    bool timed_out = false;  // killed at the deadline
    std::string out;         // raw bytes, up to the end or the kill
};

// Blocks the calling thread until the child has ended or was killed.
BoundedRun run_bounded(const BoundedSpec& spec);

// The same without blocking: the child is watched on the thread-default main
// context, where `done` runs (at once, before this returns, when the child
// could not be started).
void start_bounded(const BoundedSpec& spec, std::function<void(BoundedRun)> done);

}  // namespace runtime
