#pragma once
// Child processes on the main context, started with posix_spawn; their pipes
// are watched by the main loop. A child is never killed:
// a caller that stops awaiting leaves it to run to its end while its output
// is read and discarded, and it is reaped.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"

namespace runtime {

struct ChildSpec {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> cwd;         // none: the application's working folder
    std::optional<std::string> stdin_text;  // none: the null device
};

struct ChildExit {
    bool started = false;
    std::string start_error;  // the operating system's text when not started
    bool success = false;     // exited with status 0
    int exit_code = -1;       // -1 when it did not exit normally
    int signal = 0;           // the signal that ended it, or 0
};

struct Captured {
    ChildExit exit;
    std::string out;  // raw bytes
    std::string err;
};

enum class Stream { Out, Err };

// Called on the main context for each line (line end and a carriage return
// before it removed), in arrival order across the two streams. The view is
// only valid during the call.
using LineSink = std::function<void(Stream, std::string_view)>;

// Runs to the end, collecting both streams in full.
Task<Captured> capture(ChildSpec spec);

// Runs to the end, handing over lines as they arrive. A stream stops being
// delivered at its first line that is not valid UTF-8; the rest of it is
// still read and dropped, so the child never blocks on a full pipe.
Task<ChildExit> stream_lines(ChildSpec spec, LineSink sink);

// SIGPIPE would kill us when a child closes its stdin early.
void ignore_sigpipe();

}  // namespace runtime
