// The merge on the pull request's forge and the return to the base branch.
#include <fmt/format.h>

#include <cstdint>

#include "base/text.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/forge.hpp"
#include "services/clients/forge_run.hpp"
#include "services/clients/git.hpp"
#include "services/run/review.hpp"

namespace services::review {

namespace {

namespace artifact = flow::artifact;

constexpr std::string_view kAbandonComment =
    "Closing — conflicts with the base branch and this run is being abandoned rather than resolved.";

}  // namespace

StepFailure merge_failure(std::string number, std::string error) {
    StepFailure f = StepFailure::from(std::move(error));
    if (f.message.find(calls::gh::not_mergeable) != std::string::npos) {
        auto args = calls::gh::pr_close(number, std::string(kAbandonComment));
        auto remedy = graph::Remedy::make(fmt::format("Abandon — close #{} without merging", number),
                                          std::string(calls::gh::program), std::move(args));
        remedy.retry = false;  // a closed pull request cannot be merged: the run is given up
        f.remedies.push_back(std::move(remedy));
    }
    return f;
}

Task<StepResult> merge(std::string repo, RunState state) {
    forge::Forge f = forge::from_key(state.artifact(artifact::forge));
    std::string given = state.artifact(artifact::pr_number);
    if (!f.is_github() && !f.is_azure()) co_return StepFailure::from(fmt::format("Cannot merge on {}.", f.label()));
    // Without a number gh would merge whatever pull request the checked-out branch has.
    if (base::text::is_blank(given))
        co_return StepFailure::from("No pull request number to merge — find the pull request first. Nothing was run.");
    // Merging is not undone: only a number written the way the find step
    // writes one is passed on, never something a tool might read otherwise
    // (an option, a branch name, 0 or 007).
    std::string number = base::text::trim(given);
    bool whole = !number.empty() && number.front() >= '1' && number.front() <= '9' &&
                 number.find_first_not_of("0123456789") == std::string::npos &&
                 base::text::parse_unsigned<std::uint64_t>(number).value_or(UINT64_MAX) <= std::uint64_t(INT64_MAX);
    if (!whole)
        co_return StepFailure::from(fmt::format(
            "refusing the pull request number `{}` — only a positive whole number is merged. Nothing was run.", given));

    std::string output;
    if (f.is_github()) {
        auto r = co_await forge::run_gh(repo, calls::gh::pr_merge(number));
        if (!r) co_return merge_failure(number, forge::redact(r.error()));
        output = std::move(r.value());
    } else {
        auto r = co_await forge::run_az(repo, calls::az::pr_complete(number));
        if (!r) co_return StepFailure::from(forge::redact(r.error()));
        output = std::move(r.value());
    }
    StepOutcome o;
    o.summary = fmt::format("merged #{}", number);
    o.detail = base::text::is_blank(output) ? o.summary : output;
    o.artifacts = {{artifact::merge_output, output}};
    co_return o;
}

Task<StepResult> sync(std::string repo, RunState state) {
    std::string base = state.artifact(artifact::pr_base);
    if (auto why = co_await refuse_branch(repo, base)) co_return StepFailure::from(*why);
    auto checkout = co_await git::run_git(repo, calls::git::checkout(base));
    if (!checkout) co_return StepFailure::from(checkout.error());
    auto pull = co_await git::run_git(repo, calls::git::pull_ff_only());
    if (!pull) co_return StepFailure::from(forge::redact(pull.error()));
    std::string output = checkout.value() + pull.value();
    StepOutcome o;
    o.summary = fmt::format("on {}, up to date", base);
    o.detail = base::text::trim(output);
    o.artifacts = {{artifact::sync_output, output}};
    co_return o;
}

}  // namespace services::review
