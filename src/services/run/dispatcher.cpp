// The result types shared by every executor.
#include "services/run/flow.hpp"

#include <glib.h>

#include "services/clients/calls.hpp"
#include "services/clients/forge.hpp"
#include "services/run/review.hpp"

namespace services::flow {

StepOutcome StepOutcome::nothing(std::string text) {
    StepOutcome o;
    o.summary = text;
    o.detail = std::move(text);
    o.nothing_to_do = true;
    return o;
}

StepFailure StepFailure::from(std::string text) {
    StepFailure f;
    f.message = std::move(text);
    return f;
}

Task<StepResult> execute(NodeSpec step, std::string repo, LlmConfig config, RunState state, git::OnLine on_line) {
    switch (step.kind) {
        case StepKind::Preflight: co_return co_await preflight(std::move(repo), std::move(config));
        case StepKind::Scan: co_return co_await scan(std::move(repo), std::move(state));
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
    co_return StepFailure::from("unknown step kind");
}

namespace detail {

std::string trim_ws(std::string_view raw) { return git::trim_unicode(raw); }

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        start = end + 1;
    }
    return out;
}

Task<std::optional<std::string>> branch_problem(std::string repo, std::string name) {
    if (auto why = forge::refuse_option_like(name)) co_return why;
    calls::Args args = calls::git::check_branch_name(std::move(name));
    std::string program(calls::git::program);
    auto r = co_await git::run(std::move(repo), std::move(program), std::move(args));
    if (!r) co_return r.error();
    co_return std::nullopt;
}

}  // namespace detail

}  // namespace services::flow
