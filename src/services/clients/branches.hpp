#pragma once
// The local branches of a repository with their commits beyond the base and,
// on GitHub, their pull requests; and the branch actions of the branches
// panel (open a pull request for a branch, delete a branch).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "services/clients/forge.hpp"

namespace services::branches {

using runtime::Result;
using runtime::Status;
using runtime::Task;

enum class PrState : std::uint8_t {
    Open = 0,
    Merged = 1,
    Closed = 2,
    None = 3,       // no pull request found, or another state
    Unchecked = 4,  // not looked up: the forge is not GitHub
};

// One local branch.
struct BranchInfo {
    std::string name;
    std::string pr_title;                  // empty without a pull request
    std::optional<std::string> pr_number;  // decimal
    unsigned ahead = 0;                    // commits not on the base reference
    bool current = false;
    bool is_protected = false;  // `git::is_protected` of the name ("protected" is a keyword)
    PrState pr_state = PrState::None;
    std::string pr_head;  // the pull request's head commit, when the forge gave it

    bool operator==(const BranchInfo&) const = default;
};

// Every local branch in git's order, or the error of the branch listing (or,
// on GitHub, of the pull-request listing). The counts of all branches come
// from one walk of the history; each is what ahead_count() gives. Its
// commands run in the background (runtime::in_background).
Task<Result<std::vector<BranchInfo>>> list(std::string dir, std::string base, forge::Forge forge);

// "origin/{base}" when that remote-tracking branch exists, else the base.
Task<std::string> resolve_ref(std::string dir, std::string base);

// (title, body) from commit subjects, one per line: the first subject (or the
// fallback) and, for two subjects or more, every subject as "- {}".
std::pair<std::string, std::string> title_and_body(std::string_view subjects, std::string_view fallback);

// One pull-request row of `gh pr list`.
struct PrRow {
    std::string head;
    std::string number;  // "0" when the number is not an integer
    std::string title;
    PrState state = PrState::None;
    std::string head_oid;  // "headRefOid": the head commit; empty when absent

    bool operator==(const PrRow&) const = default;
};
// None when the object has no string "headRefName".
std::optional<PrRow> github_pr_row(const nlohmann::json& pr);

// Commits on `branch` beyond `base_ref`; 0 when the count cannot be read.
Task<unsigned> ahead_count(std::string dir, std::string base_ref, std::string branch);

// Pushes the branch, titles the pull request from its commits beyond the base
// and opens it into the base; yields its address or the first error.
Task<Result<std::string>> create_pr(std::string dir, std::string base, std::string branch, forge::Forge forge);

// `git branch -d` (-D when forced). `delete` is a keyword, hence the name.
Task<Status> delete_branch(std::string dir, std::string branch, bool force);

// Deletes, forced, a branch whose pull request was merged, only when nothing
// on it would be lost: its tip is contained in the base branch (local or on
// origin) or is the merged pull request's head commit `pr_head`. A squash
// merge leaves the tip off the base, and a branch can gain commits after its
// merge or share its name with a fork's merged pull request; otherwise it
// refuses with a text that says so.
Task<Status> delete_merged(std::string dir, std::string base, std::string branch, std::string pr_head);

}  // namespace services::branches
