#pragma once
// Running git and every other command-line program, and the git queries.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
// class value is safe. These name the program themselves and take the
// arguments as the `calls::` builders return them, so a call site is simply
// `co_await git::run_gh(dir, calls::gh::pr_view(number, fields))`.
Task<Result<std::string>> run_git(std::string dir, Args args);
Task<Result<std::string>> run_gh(std::string dir, Args args);
Task<Result<std::string>> run_az(std::string dir, Args args);
// The standard output read as JSON. A failed run gives its error text with
// credentials redacted; output that is not JSON gives `unreadable` followed
// by the reader's message.
Task<Result<nlohmann::json>> run_gh_json(std::string dir, Args args,
                                         std::string unreadable = "could not read gh output: ");
Task<Result<nlohmann::json>> run_az_json(std::string dir, Args args,
                                         std::string unreadable = "could not read az output: ");
// The text as JSON, or the reader's message.
Result<nlohmann::json> parse_json(std::string_view text);

// The arguments for a message: long ones shortened, joined by blanks.
std::string short_command(const Args& args);

// At most 60000 bytes, cut on a character boundary, with a marker when cut.
std::string cap(std::string_view text);
// cap() of a text `full_len` bytes long of which `head` holds the beginning,
// at least the first kCapLimit + 1 bytes when it is longer than the cap.
std::string cap(std::string_view head, std::size_t full_len);

// ---- Queries and actions on a repository (git_queries.cpp) ----

// One entry of `git status --porcelain`.
struct FileChange {
    std::string status;  // the two status characters as git wrote them, index first
    std::string path;    // relative to the root, as bytes; for a rename or copy the new path
    std::string from;    // for a rename or copy the old path; empty otherwise

    FileChange() = default;
    FileChange(std::string status, std::string path, std::string from = {})
        : status(std::move(status)), path(std::move(path)), from(std::move(from)) {}

    // "new", "deleted", "renamed", "added" or "modified".
    std::string note() const;
    bool operator==(const FileChange&) const = default;
};

// The base branch the remote (or the local branches) suggest, and why.
struct DefaultBranch {
    std::string branch;
    std::string reason;  // "origin/HEAD", "origin/main exists", "local main, no remote ref", "fallback default"
    bool operator==(const DefaultBranch&) const = default;
};

// `git rev-parse --short HEAD`, trimmed.
Task<Result<std::string>> head_sha(std::string dir);
// `git branch --show-current`, trimmed; empty on a detached head.
Task<Result<std::string>> current_branch(std::string dir);
// The address of `origin`; none when there is no such remote.
Task<std::optional<std::string>> remote_url(std::string dir);
// Whether the reference resolves (`rev-parse --verify`). A ref beginning
// with "-" is never a reference: false, and never handed to git.
Task<bool> branch_exists(std::string dir, std::string ref);
// The working-tree status in git's order.
Task<Result<std::vector<FileChange>>> status(std::string dir);
// origin/HEAD, else origin/main|master, else local main|master, else "master". Never fails.
Task<DefaultBranch> default_remote_branch(std::string dir);
// `git add -- paths`, `git restore --staged -- paths`.
Task<Result<std::string>> add(std::string dir, std::vector<std::string> paths);
Task<Result<std::string>> unstage(std::string dir, std::vector<std::string> paths);
// Commits the message `subject`, a blank line and `body` (only when the body
// is not blank), handed to `git commit -F -` on standard input.
Task<Result<std::string>> commit(std::string dir, std::string subject, std::string body);
// `gh --version` runs and exits 0.
Task<bool> has_gh();

// Parses `git status --porcelain -z` output: "XY path" entries ended by NUL,
// a rename or copy followed by its old path as one more entry.
std::vector<FileChange> parse_porcelain(std::string_view output);
// Undoes git's C-style path quoting ("a b", "\303\251", "\t", "\""); a text
// that is not one complete quoted string comes back unchanged.
std::string unquote_path(std::string_view text);
// A path as one line of text that keeps every byte: unchanged when it is
// valid UTF-8 without control characters and does not begin with a double
// quote; otherwise C-quoted, so that unquote_path() gives the bytes back.
std::string quote_path(std::string_view path);

// main, master, develop, default or trunk, after trimming and Unicode lower-casing.
bool is_protected(std::string_view branch);
// Paths with something in the index, in list order.
std::vector<std::string> staged_paths(const std::vector<FileChange>& changes);
// Staged paths that are not among the approved ones; for a staged rename or
// copy whose new path is not approved, also its old path (unless approved),
// so unstaging leaves nothing of it in the index.
std::vector<std::string> staged_but_unapproved(const std::vector<FileChange>& changes,
                                               const std::vector<std::string>& approved);
// Approved paths that still need `git add`.
std::vector<std::string> needs_staging(const std::vector<FileChange>& changes,
                                       const std::vector<std::string>& approved);

}  // namespace services::git
