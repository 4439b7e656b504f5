#pragma once
// Queries and actions on a repository through git.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "services/clients/git_run.hpp"

namespace services::git {

using runtime::Result;
using runtime::Task;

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

// What `git status --porcelain=v2 --branch` says of the branch and the tree.
struct BranchStatus {
    std::string branch;    // as `git branch --show-current` names it: empty on a detached head
    bool born = true;      // false before the first commit
    std::string upstream;  // shortened so that it names no other ref; empty without one
    bool counted = false;  // the upstream is there and the counts were read
    unsigned ahead = 0;    // on HEAD, not on the upstream; 0 without one or when it is gone
    unsigned behind = 0;
    unsigned entries = 0;  // as many as status() lists
    bool operator==(const BranchStatus&) const = default;
};

// The base branch and whether the repository has a tag.
struct BaseBranch {
    DefaultBranch base;
    bool tags = false;
    bool operator==(const BaseBranch&) const = default;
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
// The branch, the upstream's counts and the number of entries, from one command.
Task<Result<BranchStatus>> branch_status(std::string dir);
// A rebase, merge, cherry-pick, revert, am session or bisect that git stopped
// in the middle of, else unmerged paths in the index: what to finish before
// committing, named with the commands that finish or undo it. Empty when the
// tree is in no such state.
Task<Result<std::string>> unfinished_operation(std::string dir);
// origin/HEAD, else origin/main|master, else local main|master, else "master". Never fails.
Task<DefaultBranch> default_remote_branch(std::string dir);
// The same, and whether any tag exists (asked only with `tags`). Never fails.
Task<BaseBranch> base_branch(std::string dir, bool tags);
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
// Parses `git status --porcelain=v2 --branch -z` output.
BranchStatus parse_branch_status(std::string_view output);
// The base branch from `for-each-ref` output (calls::git::base_refs) and, when
// that lists no symbolic origin/HEAD, what `symbolic-ref --short` printed of it.
BaseBranch parse_base_refs(std::string_view listing, std::optional<std::string> origin_head);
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
