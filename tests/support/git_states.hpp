#pragma once
// Working trees left the way unfinished work leaves them, each made by real git.
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace support {

struct Unfinished {
    std::string name;  // a test name: letters only
    std::string text;  // what a run says about it
    // Puts the clean working tree at `dir` (main checked out or any branch of
    // it, user configured) into the state; "f.txt" is changed in it.
    std::function<void(const std::filesystem::path& dir)> make;
};
inline void PrintTo(const Unfinished& u, std::ostream* os) { *os << u.name; }

// A rebase, merge, cherry-pick, revert and am session stopped on a conflict,
// a cherry-pick of two commits between them, a bisect, and unmerged paths
// that no operation left (a stash that did not apply).
std::vector<Unfinished> unfinished_states();

// A linked worktree of `work` (`git worktree add`) on a new branch, beside it.
std::filesystem::path add_linked_worktree(const std::filesystem::path& work);

// A rebase stopped on a conflict in "f.txt".
void stop_rebase_on_conflict(const std::filesystem::path& dir);

}  // namespace support
