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

// What a scan read of the working tree. A gated scan's preview keeps it, and
// the step, once approved, works from it instead of reading the tree again
// while nothing the preview showed has changed since.
struct TreeReading {
    std::string branch;
    std::vector<git::FileChange> changes;
    std::string stat;
    std::string diff;
    // How each file whose content was shown, and each of git's files that
    // say where HEAD is, looked (full path, stamp): what the step compares
    // before using the reading.
    bool head_known = false;
    std::vector<std::pair<std::string, std::string>> stamps;
    bool fresh_files = false;  // a shown file changed just before it was read
    // The hash of every new file whose content was read, in status order
    // (path, hash): the shown diff holds only the beginning of each.
    std::vector<std::pair<std::string, std::string>> contents;
};

// Why a gated scan asks again: its step found the tree read otherwise than approved.
inline constexpr const char* kTreeChanged = "The working tree changed after your approval \xE2\x80\x94 review it again.";

// ---- Dispatcher ----

// Runs the step's executor (kinds 7 to 12 through review::execute) and
// returns its result, a failure led by a line that names the repository's
// folder when the folder is gone. Only the command steps call `on_line`; only
// the scan takes `approved`, the reading its approved preview was made from,
// and `reread` (see scan()).
Task<StepResult> execute(NodeSpec step, std::string repo, LlmConfig config, RunState state, git::OnLine on_line,
                         std::optional<TreeReading> approved = std::nullopt,
                         std::optional<TreeReading>* reread = nullptr);

// ---- Approval texts (pure) ----

// What approving the step will run; empty for kinds that have no text.
std::string proposal(const NodeSpec& step, const RunState& state);
// The commit step's checklist of files; empty for every other kind.
std::vector<ProposalItem> proposal_items(const NodeSpec& step, const RunState& state);

// The diff shown at the approval of a scan or pull-request-diff step; none
// for other kinds, a clean tree, a missing branch name or a failing command.
// For a scan with changes, `reading` (when given) receives what was read.
Task<std::optional<std::string>> diff_preview(const NodeSpec& step, const std::string& repo, const RunState& state,
                                              std::optional<TreeReading>* reading = nullptr);

// ---- Executors ----

Task<StepResult> preflight(std::string repo, LlmConfig config);

// With `approved`, the reading stands for the tree while HEAD, the index and
// every file it showed are as they were; otherwise the tree is read afresh.
// A fresh reading that shows other than the approved one (the files, their
// states, the diff, a new file's bytes) is not worked from: the step fails
// with kTreeChanged and hands the new reading to `reread`, to be approved.
Task<StepResult> scan(std::string repo, RunState state, std::optional<TreeReading> approved = std::nullopt,
                      std::optional<TreeReading>* reread = nullptr);
// Reads the branch, the changes and, when there are any, the diffstat and the
// diff of the working tree; fails as the scan fails.
Task<Result<TreeReading, StepFailure>> read_tree(std::string repo);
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

namespace internal {
// Why `name` must not be handed to git as a branch: it begins with "-", or
// `git check-ref-format --branch` rejects it (git's error text). None when fine.
Task<std::optional<std::string>> branch_problem(std::string repo, std::string name);
}  // namespace internal

}  // namespace services::flow
