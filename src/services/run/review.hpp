#pragma once
// The review half of a flow: find the pull request, read its checks, fetch
// its diff, have the model review it, merge it and return to the base branch.
// Each step reads its run-state snapshot and returns what it produces as
// artifacts; none of them streams output.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/task.hpp"
#include "services/model/catalogue.hpp"
#include "services/model/graph.hpp"
#include "services/model/store.hpp"
#include "services/run/step_result.hpp"

namespace services::review {

using catalogue::StepKind;
using flow::StepFailure;
using flow::StepOutcome;
using flow::StepResult;
using graph::RunState;
using runtime::Task;
using store::LlmConfig;

// Runs the review step of `kind` (FindPr to Sync) and returns its result
// unchanged; any other kind fails with "step does not belong to this flow".
Task<StepResult> execute(StepKind kind, std::string repo, LlmConfig config, RunState state);

// The steps, kinds 7 to 12.
Task<StepResult> find_pr(std::string repo, RunState state);
Task<StepResult> pr_status(std::string repo, RunState state);
Task<StepResult> pr_diff(std::string repo, RunState state);
Task<StepResult> analyse(LlmConfig config, RunState state);
Task<StepResult> merge(std::string repo, RunState state);
Task<StepResult> sync(std::string repo, RunState state);

// The merge step's approval text (the command of the run's forge, the checks
// and the model's verdict); empty for any other kind.
std::string proposal(StepKind kind, const RunState& state);

// The merge failure for pull request `number`: the error text, with the
// Abandon remedy when it says "not mergeable".
StepFailure merge_failure(std::string number, std::string error);

// The part of a failed job's log worth showing: the first error line and at
// most `max` kept lines before it (else the last max + 1 kept lines).
std::string distil_log(std::string_view log, std::size_t max);
// The text without terminal escape sequences.
std::string strip_ansi(std::string_view text);
// The numeric job id after the last "/job/" of a check's details address.
std::optional<std::string> job_id(std::string_view address);

// The model request of the analyse step.
std::string analysis_system_prompt();
std::string analysis_user_message(const RunState& state);
nlohmann::json analysis_schema();

// Branch names come from the forge: one must never reach git as an option,
// a path or anything git would not accept as a branch name. The refusal's
// text, or none for a name git takes as itself.
Task<std::optional<std::string>> refuse_branch(std::string repo, std::string name);

// The word a check of a status rollup is classed with: "pending", "pass" or
// "fail" (a queued or waiting run and a pending or expected status are pending).
std::string_view check_word(const nlohmann::json& entry);

}  // namespace services::review
