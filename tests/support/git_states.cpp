/*
 * Puts a test repository into states where git has stopped midway, for checks of the
 * unfinished-operation messages. Each Unfinished entry pairs a name, the message for that state
 * and a set-up that runs shell snippets in the given folder. Most set-ups run a script of commits,
 * then a command that stops on a conflict; the sequence cases then also commit the first
 * resolution.
 */
#include "support/git_states.hpp"

#include "support/support.hpp"

namespace support {

namespace {

// Branch "theirs" and the current branch each change f.txt their own way.
constexpr const char* kDiverged =
    "echo base > f.txt && git add f.txt && git commit -q -m base && git switch -q -c theirs && echo theirs > f.txt && "
    "git add f.txt && git commit -q -m theirs && "
    "git switch -q - && echo ours > f.txt && git add f.txt && git commit -q -m ours";

// Runs the set-up, then the command that stops; the state is checked by the tests.
void stop(const std::filesystem::path& dir, const std::string& setup, const std::string& stops) {
    // The set-up must succeed, while the stopping command exits non-zero when git stops for the
    // conflict; only this call passes false.
    sh(setup, dir.string());
    sh(stops, dir.string(), false);
}

// f.txt made and changed, then g.txt: reverting the first commit conflicts.
constexpr const char* kThree =
    "echo one > f.txt && git add f.txt && git commit -q -m one && echo two > f.txt && git commit -q -am two && "
    "echo g > g.txt && git add g.txt && git commit -q -m g";

// The first commit of a sequence is resolved and committed by hand; the rest waits for --continue.
void resolve_first(const std::filesystem::path& dir) {
    sh("echo resolved > f.txt && git add f.txt && git commit -q --no-edit && echo again > f.txt", dir.string());
}

// For example, ("a merge", "merge") gives "a merge is in progress — finish it with `git merge
// --continue` or undo it with `git merge --abort`".
std::string in_progress(const std::string& what, const std::string& command) {
    return what + " is in progress — finish it with `git " + command + " --continue` or undo it with `git " + command +
           " --abort`";
}

}  // namespace

std::filesystem::path add_linked_worktree(const std::filesystem::path& work) {
    // The worktree goes beside `work`, on a new branch "linked". A failure is recorded as a test
    // failure, and the path is still returned.
    const std::filesystem::path linked = work.parent_path() / "linked";
    Ran r = run_sync({"git", "worktree", "add", "-q", "-b", "linked", linked.string()}, work.string());
    if (r.exit != 0) ADD_FAILURE() << "git worktree add failed: " << r.err;
    return linked;
}

void stop_rebase_on_conflict(const std::filesystem::path& dir) { stop(dir, kDiverged, "git rebase -q theirs"); }

std::vector<Unfinished> unfinished_states() {
    // This std::string copy lets the lambdas capture it by value and append to it with +.
    const std::string diverged = kDiverged;
    return {
        {"Rebase",
         "a rebase is in progress — finish it with `git rebase --continue` or undo it with `git rebase --abort`",
         stop_rebase_on_conflict},
        {"Merge", in_progress("a merge", "merge"), [=](auto& dir) { stop(dir, diverged, "git merge -q theirs"); }},
        {"CherryPick", in_progress("a cherry-pick", "cherry-pick"),
         [=](auto& dir) { stop(dir, diverged, "git cherry-pick theirs"); }},
        {"CherryPickBetweenTwoCommits", in_progress("a cherry-pick", "cherry-pick"),
         [=](auto& dir) {
             // theirs~1 is the commit that conflicts on f.txt, and the added commit "more" stays
             // pending after it.
             stop(dir,
                  diverged +
                      " && git switch -q theirs && echo more > g.txt && git add g.txt && git commit -q -m more && "
                      "git switch -q -",
                  "git cherry-pick theirs~1 theirs");
             resolve_first(dir);
         }},
        {"Revert", in_progress("a revert", "revert"),
         [](auto& dir) { stop(dir, kThree, "git revert --no-edit HEAD~2"); }},
        {"RevertBetweenTwoCommits", in_progress("a revert", "revert"),
         [](auto& dir) {
             // HEAD~2 is the commit that made f.txt, which "two" then changed, so reverting it
             // conflicts before HEAD is reached.
             stop(dir, kThree, "git revert --no-edit HEAD~2 HEAD");
             resolve_first(dir);
         }},
        {"Am", in_progress("an am session", "am"),
         [=](auto& dir) { stop(dir, diverged, "git format-patch -1 --stdout theirs | git am -3 -q"); }},
        {"Bisect", "a bisect is in progress — leave it with `git bisect reset`",
         [](auto& dir) { sh("git bisect start && echo probe > f.txt", dir.string()); }},
        {"UnmergedPathsWithoutAnOperation",
         "the index has unmerged paths (f.txt) — resolve their conflicts and mark them with `git add`, or go back to "
         "the committed version with `git checkout HEAD -- <path>`",
         [](auto& dir) {
             // The stash holds "stashed" and the branch then commits "committed", so popping
             // conflicts on f.txt and leaves it unmerged.
             stop(dir,
                  "echo base > f.txt && git add f.txt && git commit -q -m base && echo stashed > f.txt && "
                  "git stash -q && echo committed > f.txt && git commit -q -am committed",
                  "git stash pop -q");
         }},
    };
}

}  // namespace support
