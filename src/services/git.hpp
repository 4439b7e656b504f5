#pragma once
// Running git and every other command-line program, and the git queries.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace services::git {

using runtime::Result;
using runtime::Task;
using Args = std::vector<std::string>;

// A line of output, without its line end; called on the awaiting task.
using OnLine = std::function<void(const std::string&)>;

// (ok, text) of a streamed run: ok only for exit status 0; text is both
// streams' lines in arrival order, trimmed and capped.
struct Streamed {
    bool ok = false;
    std::string text;
    bool operator==(const Streamed&) const = default;
};

inline constexpr std::size_t kCapLimit = 60000;
inline constexpr std::size_t kShortArgLimit = 40;

// Captured run in `dir`; fails on any exit but 0 with the trimmed stderr
// (else stdout) and the command line.
Task<Result<std::string>> run(std::string dir, std::string program, Args args);

// Like run(), but never fails: the decoded stdout whatever the exit status.
Task<std::string> run_lenient(std::string dir, std::string program, Args args);

// Streamed run; `stdin_text` empty means the null device.
Task<Streamed> run_streaming(std::optional<std::string> dir, std::string program, Args args,
                             std::string stdin_text, OnLine on_line);

// `sh -c command` in `dir`.
Task<Streamed> run_shell_streaming(std::optional<std::string> dir, std::string command, std::string stdin_text,
                                   OnLine on_line);

// A streamed run with no folder, no input and no line callback.
Task<Streamed> run_command(std::string program, Args args);

// The arguments for a message: long ones shortened, joined by blanks.
std::string short_command(const Args& args);

// At most 60000 bytes, cut on a character boundary, with a marker when cut.
std::string cap(std::string_view text);

// Helpers shared by the runner's callers.
std::string trim(std::string_view s);
std::string decode_lossy(std::string_view bytes);

}  // namespace services::git
