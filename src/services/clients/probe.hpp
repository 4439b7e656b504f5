#pragma once
// The probed state of one repository (branch, changes, upstream counts,
// forge, pull requests, release state), what it needs most, and the run
// button's offer for it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/task.hpp"
#include "services/clients/forge.hpp"
#include "services/clients/release.hpp"

namespace services::probe {

using runtime::Task;

enum class ChecksState : std::uint8_t {
    Passing = 0,
    Failing = 1,
    Pending = 2,
    NotRead = 3,  // no checks known (always on Azure DevOps)
};

// One open pull request.
struct PrBrief {
    std::string number;  // decimal
    std::string title;
    std::string url;
    std::uint64_t changed_files = 0;  // GitHub only
    std::uint64_t additions = 0;
    std::uint64_t deletions = 0;
    unsigned commits = 0;
    ChecksState checks = ChecksState::NotRead;

    bool operator==(const PrBrief&) const = default;
};

// What a repository needs most, most urgent first.
enum class Wants : std::uint8_t {
    ReadyToMerge = 0,
    ChecksFailing = 1,
    Uncommitted = 2,
    NeedsPr = 3,
    ReleaseDue = 4,
    ChecksRunning = 5,
    Clean = 6,
};

struct RepoStatus {
    std::string branch;  // empty when unreadable or detached
    std::vector<PrBrief> open_prs;
    release::ReleaseState release;
    std::optional<PrBrief> pr;                  // the open pull request of the current branch
    std::optional<std::string> open_prs_error;  // why listing the open pull requests failed
    forge::Forge forge;
    unsigned changes = 0;   // working-tree entries
    unsigned ahead = 0;     // on HEAD, not on the upstream
    unsigned behind = 0;    // on the upstream, not on HEAD
    unsigned unmerged = 0;  // on HEAD, not on the base branch

    // The badge text of a repository row.
    std::string summary() const;
    Wants wants() const;

    bool operator==(const RepoStatus&) const = default;
};

// The most urgent need of a repository.
Wants wants(const RepoStatus& s);

// The run button's offer.
struct Affordance {
    enum class Action : std::uint8_t { None = 0, Run = 1 };

    std::string label;
    std::string reason;  // the tooltip; may be empty
    Action action = Action::None;

    static Affordance run(std::string label, std::string reason = {}) {
        return {std::move(label), std::move(reason), Action::Run};
    }
    // Nothing to run.
    static Affordance stop(std::string label, std::string reason) {
        return {std::move(label), std::move(reason), Action::None};
    }
    // Nothing to run, with the label "No pull request".
    static Affordance stop(std::string reason) { return stop("No pull request", std::move(reason)); }

    bool operator==(const Affordance&) const = default;
};

// The offer for a repository (absent before its first probe), whether probes
// are in flight, the flow, the picked pull request ("" for none) and whether
// the shown run was started.
Affordance affordance(const std::optional<RepoStatus>& status, bool probing, std::string_view flow_id,
                      std::string_view selected_pr, bool started);

// Probes worth running at once in a refresh of many repositories. Their
// children already take turns in the order the probes started; this bounds
// the memory of the probes waiting for a turn (a coroutine chain and its
// child's set-up each), which on a folder of thousands would hold megabytes
// for the whole refresh and leave the heap fragmented after it.
std::size_t refresh_workers();

// Never fails: each failed query leaves its field at its default. Its
// commands run in the background (runtime::in_background).
Task<RepoStatus> probe(std::string dir);

// The fields asked of `gh` for one pull request.
inline constexpr std::string_view kPrFields =
    "number,title,url,state,statusCheckRollup,changedFiles,additions,deletions,commits";

// One pull-request object as `gh` prints it; none without a usable number.
std::optional<PrBrief> github_pr_from_json(const nlohmann::json& pr);
// One element of `az repos pr list`; none without a usable id.
std::optional<PrBrief> azure_pr_from_json(const nlohmann::json& row);
// The state of a `statusCheckRollup` array (NotRead when missing or empty).
ChecksState rollup_state(const nlohmann::json& rollup);
// "state" missing, not a string, or "open" in any letter case.
bool is_open(const nlohmann::json& pr);
// (ahead, behind) from `rev-list --left-right --count @{u}...HEAD` ("behind<ws>ahead").
std::pair<unsigned, unsigned> parse_ahead_behind(std::string_view text);

}  // namespace services::probe
