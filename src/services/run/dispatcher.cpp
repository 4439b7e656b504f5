/*
 * Routes one step of a run to the function that carries out its kind, and prefixes the message of
 * a failed step with a removed-folder cause when the repository directory no longer exists.
 * `dispatch` only chooses the handler, with the six review kinds going together to
 * `review::execute`. `execute` is the entry point and adds the folder test afterwards.
 * `branch_problem` vets a branch name by its own option-like test before asking git.
 */
#include "services/run/flow.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <filesystem>
#include <system_error>

#include "base/text.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/forge.hpp"
#include "services/run/review.hpp"

namespace services::flow {

namespace {

// `approved` and `reread` reach only the scan; every other kind ignores them, and the run and
// remote kinds alone take `on_line`.
Task<StepResult> dispatch(NodeSpec step, std::string repo, LlmConfig config, RunState state, git::OnLine on_line,
                          std::optional<TreeReading> approved, std::optional<TreeReading>* reread) {
    switch (step.kind) {
        case StepKind::Preflight: co_return co_await preflight(std::move(repo), std::move(config));
        case StepKind::Scan: co_return co_await scan(std::move(repo), std::move(state), std::move(approved), reread);
        case StepKind::DraftCommit: co_return co_await draft_commit(std::move(config), std::move(state));
        // The commit stages from the checklist of the record being executed.
        case StepKind::Commit: co_return co_await commit(std::move(repo), std::move(state), step.id);
        case StepKind::DraftPr: co_return co_await draft_pr(std::move(config), std::move(state));
        case StepKind::Push: co_return co_await push(std::move(repo), std::move(state));
        case StepKind::OpenPr: co_return co_await open_pr(std::move(repo), std::move(state));
        case StepKind::FindPr:
        case StepKind::PrStatus:
        case StepKind::PrDiff:
        case StepKind::Analyse:
        case StepKind::Merge:
        case StepKind::Sync:
            co_return co_await review::execute(step.kind, std::move(repo), std::move(config), std::move(state));
        case StepKind::RunScript: co_return co_await run_script(std::move(step), std::move(repo), std::move(on_line));
        case StepKind::RunRemote: co_return co_await run_remote(std::move(step), std::move(on_line));
    }
    // Reached only for a kind value that none of the listed cases matches, since each listed case
    // returns.
    co_return StepFailure::from("unknown step kind");
}

}  // namespace

Task<StepResult> execute(NodeSpec step, std::string repo, LlmConfig config, RunState state, git::OnLine on_line,
                         std::optional<TreeReading> approved, std::optional<TreeReading>* reread) {
    // `repo` is copied here rather than moved because the folder test below still needs it.
    StepResult result = co_await dispatch(std::move(step), repo, std::move(config), std::move(state),
                                          std::move(on_line), std::move(approved), reread);
    // A folder removed under the run makes every command fail at its start;
    // lead with that cause, whatever each step made of its failure.
    std::error_code ec;
    // The `error_code` overload does not throw; a check that fails counts as not a directory, so
    // the prefix is added then too.
    if (!result.ok() && !std::filesystem::is_directory(repo, ec)) {
        // Only the message is rewritten in place, so the failure's remedies are kept.
        std::string& message = result.error().message;
        message = fmt::format("The repository's folder is gone: {}\n\n{}", repo, message);
    }
    co_return result;
}

namespace internal {

// Yields the reason the name is refused, or nullopt when it is acceptable. The option-like test
// runs first, so git is never handed a name that could read as an option.
Task<std::optional<std::string>> branch_problem(std::string repo, std::string name) {
    if (auto why = forge::refuse_option_like(name)) co_return why;
    auto r = co_await git::run_git(std::move(repo), calls::git::check_branch_name(std::move(name)));
    // A git failure becomes the reason, as git's error text.
    if (!r) co_return r.error();
    co_return std::nullopt;
}

}  // namespace internal

}  // namespace services::flow
