// The review steps' entry point: one kind, one step.
#include "services/run/review.hpp"

namespace services::review {

// Only Analyse uses the model configuration; the others need the repository and state. A kind
// outside the review steps reaches the failure below.
Task<StepResult> execute(StepKind kind, std::string repo, LlmConfig config, RunState state) {
    switch (kind) {
        case StepKind::FindPr: co_return co_await find_pr(std::move(repo), std::move(state));
        case StepKind::PrStatus: co_return co_await pr_status(std::move(repo), std::move(state));
        case StepKind::PrDiff: co_return co_await pr_diff(std::move(repo), std::move(state));
        case StepKind::Analyse: co_return co_await analyse(std::move(config), std::move(state));
        case StepKind::Merge: co_return co_await merge(std::move(repo), std::move(state));
        case StepKind::Sync: co_return co_await sync(std::move(repo), std::move(state));
        default: break;
    }
    co_return StepFailure::from("step does not belong to this flow");
}

}  // namespace services::review
