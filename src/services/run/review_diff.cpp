// The pull request's diff, and the check that keeps a forge's branch names away from git.
#include <fmt/format.h>

#include "base/text.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/diffview.hpp"
#include "services/clients/forge.hpp"
#include "services/clients/git.hpp"
#include "services/run/review.hpp"

namespace services::review {

namespace {

namespace artifact = flow::artifact;

// Counts lines including any text after the last newline. For example, "a\nb" gives 2, "a\n" gives
// 2, and an empty text gives 0.
std::size_t line_count(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t n = 1;
    for (char c : text)
        if (c == '\n') ++n;
    return n;
}

}  // namespace

// Option-like names are refused before git is run at all. Any name that passes is then checked by
// git itself.
Task<std::optional<std::string>> refuse_branch(std::string repo, std::string name) {
    if (auto why = forge::refuse_option_like(name)) co_return why;
    auto r = co_await git::run_git(std::move(repo), calls::git::check_branch_name(name));
    // --branch also expands "@{-1}" and the like: only a name that stays itself is taken.
    if (!r || base::text::trim(r.value()) != name)
        co_return fmt::format("refusing the branch name `{}` — git does not accept it as a branch name", name);
    co_return std::nullopt;
}

// Both forge-supplied names are checked before the fetch, so neither reaches git as an argument
// unchecked.
Task<StepResult> pr_diff(std::string repo, RunState state) {
    std::string base = state.artifact(artifact::pr_base);
    std::string head = state.artifact(artifact::pr_head);
    if (auto why = co_await refuse_branch(repo, base)) co_return StepFailure::from(*why);
    if (auto why = co_await refuse_branch(repo, head)) co_return StepFailure::from(*why);

    auto fetched = co_await git::run_git(repo, calls::git::fetch(base, head));
    if (!fetched)
        co_return StepFailure::from(
            fmt::format("could not fetch {} and {} from origin: {}", base, head, forge::redact(fetched.error())));

    // The three-dot range diffs the head against its merge base with the base, so only the pull
    // request's own changes are shown.
    std::string range = fmt::format("origin/{}...origin/{}", base, head);
    auto stat_r = co_await git::run_git(repo, calls::git::diff_stat(range));
    // A failing diffstat is tolerated and leaves the stat empty; only the diff itself must
    // succeed.
    std::string stat = stat_r ? base::text::trim(stat_r.value()) : std::string();
    auto diff = co_await git::run_git(repo, calls::git::diff_unified(range));
    if (!diff) co_return StepFailure::from(diff.error());
    if (base::text::is_blank(diff.value()))
        co_return StepFailure::from(fmt::format("No difference between origin/{} and origin/{}.", base, head));

    std::size_t lines = line_count(stat);
    // The stat's last line is the summary, so the file count is lines − 1. For example, three file
    // lines plus the summary give 4 lines and "3 file(s)".
    std::size_t files = lines > 0 ? lines - 1 : 0;
    StepOutcome o;
    o.summary = fmt::format("{} file(s)", files);
    o.detail = stat;
    // The diff is stored capped. Analyse later detects the cut and notes how much the model saw.
    o.artifacts = {{artifact::pr_diff, diffview::cap(diff.value())}, {artifact::pr_stat, stat}};
    co_return o;
}

}  // namespace services::review
