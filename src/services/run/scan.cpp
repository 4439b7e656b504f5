// The working-tree scan: the diff, diffstat and file list every later step of
// a commit flow works from. Only reads the repository.
#include <fmt/format.h>

#include <charconv>

#include "services/clients/calls.hpp"
#include "services/run/flow.hpp"
#include "services/clients/forge.hpp"

namespace services::flow {

namespace {

const std::string kGit(calls::git::program);

bool is_untracked(const git::FileChange& c) { return git::trim(c.status) == "??"; }

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += sep;
        out += lines[i];
    }
    return out;
}

// Unsigned decimal with an optional "+"; 0 for anything else or on overflow.
std::uint64_t parse_count(std::string_view text) {
    std::string_view t = git::trim_view(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
    return n;
}

}  // namespace

Task<std::variant<std::string, StepFailure>> working_tree_diff(std::string repo, std::vector<git::FileChange> changes) {
    calls::Args tracked = calls::git::diff_unified("HEAD");
    auto r = co_await git::run(repo, kGit, std::move(tracked));
    if (!r) co_return StepFailure::from(r.error());
    std::string text = git::cap(*r);
    bool appended = false;
    for (const auto& c : changes) {
        if (!is_untracked(c)) continue;
        // Past the cap nothing more can be shown: start no further git.
        if (text.size() >= git::kCapLimit) break;
        calls::Args untracked = calls::git::diff_untracked(c.path);
        text += co_await git::run_lenient(repo, kGit, std::move(untracked));
        appended = true;
    }
    // Capping an already capped text again would cut its note and misstate
    // the full size.
    co_return appended ? git::cap(text) : text;
}

Task<Result<std::optional<StepOutcome>>> already_committed(std::string repo, std::string branch, RunState state) {
    using Answer = Result<std::optional<StepOutcome>>;
    std::string base = state.artifact(artifact::base);
    if (base.empty() || branch == base) co_return Answer(std::nullopt);
    // The base may name the local branch in a range: it must not read as an option.
    if (auto why = forge::refuse_option_like(base)) co_return runtime::err(*why);

    calls::Args check = calls::git::verify_ref("refs/remotes/origin/" + base);
    auto remote = co_await git::run(repo, kGit, std::move(check));
    std::string upstream = remote ? "origin/" + base : base;
    std::string range = upstream + "..HEAD";

    calls::Args count_args = calls::git::count(range);
    auto counted = co_await git::run(repo, kGit, std::move(count_args));
    std::uint64_t count = counted ? parse_count(*counted) : 0;
    if (count == 0) co_return Answer(std::nullopt);

    calls::Args stat_args = calls::git::diff_stat(range);
    auto stat = co_await git::run(repo, kGit, std::move(stat_args));
    std::string stat_text = stat ? *stat : std::string();
    calls::Args diff_args = calls::git::diff_unified(range);
    auto diff = co_await git::run(repo, kGit, std::move(diff_args));
    if (!diff) co_return runtime::err(diff.error());

    const char* plural = count == 1 ? "" : "s";
    StepOutcome o;
    o.summary = fmt::format("{} commit{} already on {}, ready to push", count, plural, branch);
    o.detail = fmt::format("branch: {}\n\n{}\n\n{} commit{} ahead of {}, none pushed yet\n", branch, stat_text, count,
                           plural, base);
    o.artifacts = {{artifact::branch, branch},
                   {artifact::stat, stat_text},
                   {artifact::diff, git::cap(*diff)},
                   {artifact::commit_paths, ""},
                   {artifact::file_notes, ""},
                   {artifact::untracked, ""}};
    co_return Answer(std::optional<StepOutcome>(std::move(o)));
}

Task<StepResult> scan(std::string repo, RunState state) {
    auto branch_r = co_await git::current_branch(repo);
    if (!branch_r) co_return StepFailure::from(branch_r.error());
    std::string branch = *branch_r;

    auto status_r = co_await git::status(repo);
    if (!status_r) co_return StepFailure::from(status_r.error());
    std::vector<git::FileChange> changes = std::move(status_r.value());

    if (changes.empty()) {
        auto ready = co_await already_committed(repo, branch, std::move(state));
        if (!ready) co_return StepFailure::from(ready.error());
        if (ready->has_value()) co_return std::move(**ready);
        co_return StepOutcome::nothing("No changes in the working tree \xE2\x80\x94 nothing to commit.");
    }

    calls::Args stat_args = calls::git::diff_stat("HEAD");
    auto stat_r = co_await git::run(repo, kGit, std::move(stat_args));
    if (!stat_r) co_return StepFailure::from(stat_r.error());
    std::string stat = git::trim(*stat_r);

    auto diff_r = co_await working_tree_diff(repo, changes);
    if (diff_r.index() != 0) co_return std::get<1>(std::move(diff_r));
    std::string diff = std::get<0>(std::move(diff_r));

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
    o.detail = fmt::format("branch: {}\n\n{}\n\n{}\n", branch, stat, join(lines, "\n"));
    o.artifacts = {{artifact::branch, branch},         {artifact::stat, stat},
                   {artifact::diff, diff},             {artifact::commit_paths, join(paths, "\n")},
                   {artifact::file_notes, join(notes, "\n")}, {artifact::untracked, join(untracked, "\n")}};
    co_return o;
}

}  // namespace services::flow
