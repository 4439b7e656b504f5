#pragma once
// Executing the steps of a run: the dispatcher, the approval texts and
// checklists, and the executors of the commit side (preflight to open_pr) and
// the two command steps. The pull-request review steps live in
// services::review; the result types and artifact names in step_result.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "services/clients/git.hpp"
#include "services/model/catalogue.hpp"
#include "services/model/graph.hpp"
#include "services/model/store.hpp"
#include "services/run/step_result.hpp"

namespace services::flow {

using catalogue::StepKind;
using graph::NodeSpec;
using graph::ProposalItem;
using graph::Remedy;
using graph::RunState;
using runtime::Result;
using runtime::Task;
using store::LlmConfig;

// ---- Dispatcher ----

// Runs the step's executor (kinds 7 to 12 through review::execute) and
// returns its result, a failure led by a line that names the repository's
// folder when the folder is gone. Only the command steps call `on_line`.
Task<StepResult> execute(NodeSpec step, std::string repo, LlmConfig config, RunState state, git::OnLine on_line);

// ---- Approval texts (pure) ----

// What approving the step will run; empty for kinds that have no text.
std::string proposal(const NodeSpec& step, const RunState& state);
// The commit step's checklist of files; empty for every other kind.
std::vector<ProposalItem> proposal_items(const NodeSpec& step, const RunState& state);

// The diff shown at the approval of a scan or pull-request-diff step; none
// for other kinds, a clean tree, a missing branch name or a failing command.
Task<std::optional<std::string>> diff_preview(NodeSpec step, std::string repo, RunState state);

// ---- Executors ----

Task<StepResult> preflight(std::string repo, LlmConfig config);

Task<StepResult> scan(std::string repo, RunState state);
// The tracked diff against HEAD, then the untracked files against
// /dev/null while under the cap; capped. Only reads the repository.
Task<Result<std::string, StepFailure>> working_tree_diff(std::string repo, std::vector<git::FileChange> changes);
// Clean tree: the commits on `branch` not yet on the base, ready to push; or
// nothing to do when there are none.
Task<StepResult> already_committed(std::string repo, std::string branch, RunState state);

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
// Why `name` must not be handed to git as a branch: it begins with "-", or
// `git check-ref-format --branch` rejects it (git's error text). None when fine.
Task<std::optional<std::string>> branch_problem(std::string repo, std::string name);
}  // namespace detail

}  // namespace services::flow
