#pragma once
// Running git and every other command-line program: captured, lenient and
// streamed runs, and one helper a program.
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

// A line of output, without its line end; called on the awaiting task. The
// view is valid only during the call: a callee that keeps the line copies it.
using OnLine = std::function<void(std::string_view)>;

// A streamed run's output: both streams' lines in arrival order, trimmed and
// capped. Any exit status but 0 (or no start) makes it the error, its text the
// same output (or why the program did not start).
using Streamed = Result<std::string>;
// The output of a streamed run, whether it ended well or not.
inline const std::string& output(const Streamed& s) { return s.ok() ? s.value() : s.error(); }

inline constexpr std::size_t kCapLimit = 60000;
inline constexpr std::size_t kShortArgLimit = 40;

// Captured run in `dir`; fails on any exit but 0 with the trimmed stderr
// (else stdout) and the command line. An empty `dir` fails without running.
Task<Result<std::string>> run(std::string dir, std::string program, Args args);
// Like run(), with `input` on standard input (written while the output is read).
Task<Result<std::string>> run_input(std::string dir, std::string program, Args args, std::string input);
// Like run(), but standard output comes back as the child's bytes, undecoded
// (file names are bytes, not always UTF-8).
Task<Result<std::string>> run_bytes(std::string dir, std::string program, Args args);

// Like run(), but never fails: the decoded stdout whatever the exit status
// (empty for an empty `dir`).
Task<std::string> run_lenient(std::string dir, std::string program, Args args);

// Streamed run; `stdin_text` empty means the null device.
Task<Streamed> run_streaming(std::optional<std::string> dir, std::string program, Args args, std::string stdin_text,
                             OnLine on_line);

// `sh -c command` in `dir`.
Task<Streamed> run_shell_streaming(std::optional<std::string> dir, std::string command, std::string stdin_text,
                                   OnLine on_line);

// A streamed run with no folder, no input and no line callback.
Task<Streamed> run_command(std::string program, Args args);

// ---- One helper a program ----
// g++ 12 mis-compiles a braced list or an aggregate temporary inside a
// co_await expression (rejected, or destroyed twice); a call that returns a
// class value is safe. This names the program itself and takes the
// arguments as the `calls::` builders return them, so a call site is simply
// `co_await git::run_git(dir, calls::git::short_head())`. The forges' own
// are forge::run_gh and forge::run_az.
Task<Result<std::string>> run_git(std::string dir, Args args);
// The arguments for a message: long ones shortened, joined by blanks.
std::string short_command(const Args& args);

// At most 60000 bytes, cut on a character boundary, with a marker when cut.
std::string cap(std::string_view text);
// Where cap() cuts `text`: its size when it is not over the cap.
std::size_t cap_cut(std::string_view text);
// cap() of a text `full_len` bytes long of which `head` holds the beginning,
// at least the first kCapLimit + 1 bytes when it is longer than the cap.
std::string cap(std::string_view head, std::size_t full_len);

}  // namespace services::git
