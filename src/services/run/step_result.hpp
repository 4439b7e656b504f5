#pragma once
// What a step hands back: its outcome or its failure, and the names of the
// artifacts steps hand each other.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"
#include "services/model/graph.hpp"

namespace services::flow {

using graph::ProposalItem;
using graph::Remedy;

// The names of the run's artifacts. A name that is absent reads as empty text.
namespace artifact {
inline constexpr const char* remote_url = "remote_url";
inline constexpr const char* forge = "forge";
inline constexpr const char* base = "base";
inline constexpr const char* branch = "branch";
inline constexpr const char* stat = "stat";
inline constexpr const char* diff = "diff";
inline constexpr const char* commit_paths = "commit_paths";
inline constexpr const char* file_notes = "file_notes";
inline constexpr const char* untracked = "untracked";
inline constexpr const char* branch_name = "branch_name";
inline constexpr const char* commit_subject = "commit_subject";
inline constexpr const char* commit_body = "commit_body";
inline constexpr const char* work_branch = "work_branch";
inline constexpr const char* commit_sha = "commit_sha";
inline constexpr const char* pr_title = "pr_title";
inline constexpr const char* pr_body = "pr_body";
inline constexpr const char* push_output = "push_output";
inline constexpr const char* pr_url = "pr_url";
inline constexpr const char* pr_number = "pr_number";
inline constexpr const char* pr_base = "pr_base";
inline constexpr const char* pr_head = "pr_head";
inline constexpr const char* checks_summary = "checks_summary";
inline constexpr const char* checks_detail = "checks_detail";
inline constexpr const char* checks_state = "checks_state";
inline constexpr const char* merge_state = "merge_state";
inline constexpr const char* pr_diff = "pr_diff";
inline constexpr const char* pr_stat = "pr_stat";
inline constexpr const char* verdict = "verdict";
inline constexpr const char* analysis = "analysis";
inline constexpr const char* finding_count = "finding_count";
inline constexpr const char* merge_output = "merge_output";
inline constexpr const char* sync_output = "sync_output";
inline constexpr const char* selected_pr_number = "selected_pr_number";

// "{id}_output" and "{id}_exit" of a command step.
inline std::string output_of(std::string_view id) { return std::string(id) + "_output"; }
inline std::string exit_of(std::string_view id) { return std::string(id) + "_exit"; }
}  // namespace artifact

// The id of the commit node in the built-in flow; `commit` reads the
// checklist of the record it is given, which the dispatcher sets to the
// executed step's own id.
inline constexpr const char* commit_node_id = "commit";

using Artifacts = std::vector<std::pair<std::string, std::string>>;

// A step that succeeded.
struct StepOutcome {
    std::string summary;
    std::string detail;
    Artifacts artifacts;
    std::vector<ProposalItem> items;
    bool nothing_to_do = false;

    // Summary and detail both `text`; nothing else; `nothing_to_do` set.
    static StepOutcome nothing(std::string text);

    bool operator==(const StepOutcome&) const = default;
};

// A step that failed.
struct StepFailure {
    std::string message;
    std::vector<Remedy> remedies;

    // The text as message, no remedies.
    static StepFailure from(std::string text);

    bool operator==(const StepFailure&) const = default;
};

// A step's outcome or its failure.
using StepResult = runtime::Result<StepOutcome, StepFailure>;

}  // namespace services::flow
