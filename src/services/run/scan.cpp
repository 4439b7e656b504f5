// The working-tree scan: the diff, diffstat and file list every later step of
// a commit flow works from. Only reads the repository.
#include <fmt/format.h>

#include "base/text.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/forge.hpp"
#include "services/run/flow.hpp"

namespace services::flow {

namespace {

bool is_untracked(const git::FileChange& c) { return base::text::trim(c.status) == "??"; }

}  // namespace

Task<Result<std::string, StepFailure>> working_tree_diff(std::string repo, std::vector<git::FileChange> changes) {
    auto r = co_await git::run_git(repo, calls::git::diff_unified("HEAD"));
    if (!r) co_return StepFailure::from(r.error());
    std::string text = git::cap(*r);
    bool appended = false;
    for (const auto& c : changes) {
        if (!is_untracked(c)) continue;
        // Past the cap nothing more can be shown: start no further git.
        if (text.size() >= git::kCapLimit) break;
        calls::Args untracked = calls::git::diff_untracked(c.path);
        text += co_await git::run_lenient(repo, std::string(calls::git::program), std::move(untracked));
        appended = true;
    }
    // Capping an already capped text again would cut its note and misstate
    // the full size.
    co_return appended ? git::cap(text) : text;
}

Task<StepResult> already_committed(std::string repo, std::string branch, RunState state) {
    const char* kNothing = "No changes in the working tree \xE2\x80\x94 nothing to commit.";
    std::string base = state.artifact(artifact::base);
    if (base.empty() || branch == base) co_return StepOutcome::nothing(kNothing);
    // The base may name the local branch in a range: it must not read as an option.
    if (auto why = forge::refuse_option_like(base)) co_return StepFailure::from(*why);

    auto remote = co_await git::run_git(repo, calls::git::verify_ref("refs/remotes/origin/" + base));
    std::string upstream = remote ? "origin/" + base : base;
    std::string range = upstream + "..HEAD";

    auto counted = co_await git::run_git(repo, calls::git::count(range));
    std::uint64_t count =
        counted ? base::text::parse_unsigned<std::uint64_t>(base::text::trim_view(*counted)).value_or(0) : 0;
    if (count == 0) co_return StepOutcome::nothing(kNothing);

    auto stat = co_await git::run_git(repo, calls::git::diff_stat(range));
    std::string stat_text = stat ? *stat : std::string();
    auto diff = co_await git::run_git(repo, calls::git::diff_unified(range));
    if (!diff) co_return StepFailure::from(diff.error());

    const char* plural = count == 1 ? "" : "s";
    StepOutcome o;
    o.summary = fmt::format("{} commit{} already on {}, ready to push", count, plural, branch);
    o.detail = fmt::format("branch: {}\n\n{}\n\n{} commit{} ahead of {}, none pushed yet\n", branch, stat_text, count,
                           plural, base);
    o.artifacts = {{artifact::branch, branch},   {artifact::stat, stat_text}, {artifact::diff, git::cap(*diff)},
                   {artifact::commit_paths, ""}, {artifact::file_notes, ""},  {artifact::untracked, ""}};
    co_return o;
}

Task<StepResult> scan(std::string repo, RunState state) {
    auto branch_r = co_await git::current_branch(repo);
    if (!branch_r) co_return StepFailure::from(branch_r.error());
    std::string branch = *branch_r;

    auto status_r = co_await git::status(repo);
    if (!status_r) co_return StepFailure::from(status_r.error());
    std::vector<git::FileChange> changes = std::move(status_r.value());

    if (changes.empty()) {
        co_return co_await already_committed(repo, branch, std::move(state));
    }

    auto stat_r = co_await git::run_git(repo, calls::git::diff_stat("HEAD"));
    if (!stat_r) co_return StepFailure::from(stat_r.error());
    std::string stat = base::text::trim(*stat_r);

    auto diff_r = co_await working_tree_diff(repo, changes);
    if (!diff_r) co_return std::move(diff_r).error();
    std::string diff = std::move(diff_r).value();

    std::vector<std::string> lines, paths, notes, untracked;
    StepOutcome o;
    for (const auto& c : changes) {
        std::string note = c.note();
        // One line per path in the artifacts and on screen, whatever bytes the
        // name holds; the checklist's key stays the name itself.
        std::string line = git::quote_path(c.path);
        lines.push_back(fmt::format("  {:9} {}", note, line));
        paths.push_back(line);
        notes.push_back(fmt::format("{}\t{}", line, note));
        if (is_untracked(c)) untracked.push_back(line);
        o.items.push_back(ProposalItem{c.path, line, note, true});
    }
    o.summary = fmt::format("{} file(s) changed on {}", changes.size(), branch);
    o.detail = fmt::format("branch: {}\n\n{}\n\n{}\n", branch, stat, base::text::join(lines, "\n"));
    o.artifacts = {{artifact::branch, branch},
                   {artifact::stat, stat},
                   {artifact::diff, diff},
                   {artifact::commit_paths, base::text::join(paths, "\n")},
                   {artifact::file_notes, base::text::join(notes, "\n")},
                   {artifact::untracked, base::text::join(untracked, "\n")}};
    co_return o;
}

}  // namespace services::flow
