#pragma once
// Executing the steps of a run: the dispatcher, the result types, the names
// of the artifacts steps hand each other, the approval texts and checklists,
// and the executors of the commit side (preflight to open_pr) and the two
// command steps. The pull-request review steps live in services::review.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "services/model/catalogue.hpp"
#include "services/clients/git.hpp"
#include "services/model/graph.hpp"
#include "services/model/store.hpp"

namespace services::flow {

using runtime::Result;
using runtime::Task;
using catalogue::StepKind;
using graph::NodeSpec;
using graph::ProposalItem;
using graph::Remedy;
using graph::RunState;
using store::LlmConfig;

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
class StepResult {
public:
    StepResult(StepOutcome o) : v_(std::in_place_index<0>, std::move(o)) {}
    StepResult(StepFailure f) : v_(std::in_place_index<1>, std::move(f)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    StepOutcome& outcome() & { return std::get<0>(v_); }
    const StepOutcome& outcome() const& { return std::get<0>(v_); }
    StepOutcome&& outcome() && { return std::get<0>(std::move(v_)); }
    StepFailure& failure() & { return std::get<1>(v_); }
    const StepFailure& failure() const& { return std::get<1>(v_); }
    StepFailure&& failure() && { return std::get<1>(std::move(v_)); }

    bool operator==(const StepResult&) const = default;

private:
    std::variant<StepOutcome, StepFailure> v_;
};

// ---- Dispatcher ----

// Runs the step's executor (kinds 7 to 12 through review::execute) and
// returns its result unchanged. Only the command steps call `on_line`.
Task<StepResult> execute(NodeSpec step, std::string repo, LlmConfig config, RunState state, git::OnLine on_line);

// ---- Approval texts (pure) ----

// What approving the step will run; empty for kinds that have no text.
std::string proposal(const NodeSpec& step, const RunState& state);
// The commit step's checklist of files; empty for every other kind.
std::vector<ProposalItem> proposal_items(const NodeSpec& step, const RunState& state);
// The value between double quotes, with \" \\ \n \r \t \0 and \u{hex} for
// other unprintable characters; printable characters (also non-ASCII) kept.
std::string quote_text(std::string_view text);

// The diff shown at the approval of a scan or pull-request-diff step; none
// for other kinds, a clean tree, a missing branch name or a failing command.
Task<std::optional<std::string>> diff_preview(NodeSpec step, std::string repo, RunState state);

// ---- Executors ----

Task<StepResult> preflight(std::string repo, LlmConfig config);

Task<StepResult> scan(std::string repo, RunState state);
// The tracked diff against HEAD, then the untracked files against
// /dev/null while under the cap; capped. Only reads the repository.
Task<std::variant<std::string, StepFailure>> working_tree_diff(std::string repo, std::vector<git::FileChange> changes);
// Clean tree: commits on `branch` not yet on the base. Nullopt: nothing to push.
Task<Result<std::optional<StepOutcome>>> already_committed(std::string repo, std::string branch, RunState state);

Task<StepResult> draft_commit(LlmConfig config, RunState state);
// Stages the ticked items of `step_id`'s own record (or "commit_paths" when
// it has no checklist), unstages what was not approved, and commits.
Task<StepResult> commit(std::string repo, RunState state, std::string step_id = commit_node_id);
Task<StepResult> draft_pr(LlmConfig config, RunState state);
Task<StepResult> push(std::string repo, RunState state);
Task<StepResult> open_pr(std::string repo, RunState state);

Task<StepResult> run_script(NodeSpec step, std::string repo, git::OnLine on_line);
Task<StepResult> run_remote(NodeSpec step, git::OnLine on_line);

// ---- Helpers of the commit side ----

// The model's branch proposal made into a name git accepts; never empty.
std::string sanitise_branch(std::string_view text);
// True when the commit has to open a topic branch: "branch" is empty (a
// detached head), equals "base", or is protected.
bool must_branch(const RunState& state);

namespace detail {
// White space (Unicode) removed at both ends.
std::string trim_ws(std::string_view text);
// The lines of `text`, split at line feeds, a carriage return before one dropped.
std::vector<std::string> lines(std::string_view text);
// Why `name` must not be handed to git as a branch: it begins with "-", or
// `git check-ref-format --branch` rejects it (git's error text). None when fine.
Task<std::optional<std::string>> branch_problem(std::string repo, std::string name);
}  // namespace detail

}  // namespace services::flow
