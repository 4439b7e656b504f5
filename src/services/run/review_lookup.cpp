// The pull-request lookup and the checks.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "base/text.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/forge.hpp"
#include "services/clients/forge_run.hpp"
#include "services/clients/git.hpp"
#include "services/clients/probe.hpp"
#include "services/run/review.hpp"
#include "services/run/review_json.hpp"

namespace services::review {

namespace {

using json_fields::text_of;

using json = nlohmann::json;
namespace artifact = flow::artifact;

// Prefix for gh answers that could not be parsed as JSON.
constexpr const char* kUnreadableGh = "could not read the gh response: ";

// A signed 64-bit integer member; 0 when missing, not an integer or too large.
std::int64_t i64_of(const json& obj, const char* key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    // An unsigned value above the int64 maximum gives 0; for example, 2^63 gives 0. A negative
    // integer is returned as is, and a float or a string gives 0.
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        return u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? 0 : std::int64_t(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

// What the forge answered is no pull request the later steps could use: a
// number of 0 would be merged as "#0".
StepFailure without_number(std::string_view tool, char mark, std::int64_t number) {
    // A number of 0 gets its own message. Other invalid numbers are shown with the forge's mark,
    // for example "#-3" from gh or "!-3" from az.
    if (number == 0)
        return StepFailure::from(fmt::format("{} found a pull request without a number; nothing was used.", tool));
    return StepFailure::from(fmt::format(
        "{} found a pull request numbered {}{}, which is not a valid number; nothing was used.", tool, mark, number));
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (s == w) return true;
    return false;
}

// A pull-request number from the run must never be read as an option.
std::optional<std::string> refuse_number(std::string_view number) {
    // An empty number passes, since for a selection it means that none was chosen.
    if (number.empty() || number.front() != '-') return std::nullopt;
    return fmt::format("refusing the pull request number `{}` — it begins with \"-\" and would be read as an option",
                       number);
}

std::string strip_refs_heads(std::string name) {
    constexpr std::string_view prefix = "refs/heads/";
    while (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
    return name;
}

// A selected number is refused before gh is run. The selection is passed to the view call even
// when it is empty.
Task<StepResult> find_pr_github(std::string repo, std::string branch, std::string selected) {
    if (auto why = refuse_number(selected)) co_return StepFailure::from(*why);
    auto args = calls::gh::pr_view(selected, "number,title,url,state,baseRefName,headRefName,isDraft");
    auto r = co_await forge::run_gh_json(repo, std::move(args), kUnreadableGh);
    if (!r) {
        const std::string& e = r.error();
        // gh's "no pull request" errors become run-specific messages: a closed selection, or no
        // open pull request for the branch. Any other error is passed through unchanged.
        if (contains(e, calls::gh::no_prs_found) || contains(e, calls::gh::no_open_prs)) {
            if (!selected.empty()) co_return StepFailure::from(fmt::format("Pull request #{} is not open.", selected));
            co_return StepFailure::from(
                fmt::format("No open pull request for `{}`. Run the commit flow first.", branch));
        }
        co_return StepFailure::from(e);
    }
    json pr = std::move(r).value();
    std::int64_t number = i64_of(pr, "number");
    // A pull request that is not open ends the step as nothing to do before its number is
    // validated. The text names its state and base from the answer.
    if (!probe::is_open(pr)) {
        co_return StepOutcome::nothing(
            fmt::format("Pull request #{} for `{}` is {}. Nothing to review — switch to {} and pull.", number, branch,
                        text_of(pr, "state", "not open"), text_of(pr, "baseRefName", "the base branch")));
    }
    // From here on the number is positive, so later steps never receive "0" or a negative value.
    if (number <= 0) co_return without_number("gh", '#', number);
    std::string num = std::to_string(number);
    std::string title = text_of(pr, "title", "");
    std::string url = text_of(pr, "url", "");
    // The base falls back to "master" and the head to the current branch when the answer lacks
    // them.
    std::string base = text_of(pr, "baseRefName", "master");
    std::string head = text_of(pr, "headRefName", branch);
    bool draft = false;
    if (pr.is_object()) {
        auto d = pr.find("isDraft");
        // Only a boolean true marks a draft; a missing or non-boolean value counts as false.
        draft = d != pr.end() && d->is_boolean() && d->get<bool>();
    }
    StepOutcome o;
    o.summary = fmt::format("#{} {}", num, title);
    o.detail =
        fmt::format("#{}  {}\n{}\n\n{} → {}{}", num, title, url, head, base, draft ? "\n\nThis is a draft." : "");
    o.artifacts = {{artifact::pr_number, num},
                   {artifact::pr_title, title},
                   {artifact::pr_url, url},
                   {artifact::pr_base, base},
                   {artifact::pr_head, head}};
    co_return o;
}

Task<StepResult> find_pr_azure(std::string repo, std::string branch, std::string selected) {
    if (auto why = refuse_number(selected)) co_return StepFailure::from(*why);
    bool show = !selected.empty();
    // Without a branch the list would be every active pull request of the
    // project, and its first one somebody else's.
    if (!show && branch.empty()) co_return StepFailure::from(fmt::format("No active pull request for `{}`.", branch));
    auto args = show ? calls::az::pr_show(selected) : calls::az::pr_list(branch);
    auto r = co_await forge::run_az_json(repo, std::move(args));
    if (!r) co_return StepFailure::from(r.error());
    json answer = std::move(r).value();
    json pr;
    std::string head;
    if (show) {
        pr = std::move(answer);
        // A shown pull request takes its head from its source ref, because it need not be the
        // current branch. A listed one is for the current branch by construction.
        head = strip_refs_heads(text_of(pr, "sourceRefName", branch));
    } else {
        if (!answer.is_array() || answer.empty())
            co_return StepFailure::from(fmt::format("No active pull request for `{}`.", branch));
        // Only the first element of the list is used.
        pr = answer.front();
        head = branch;
    }
    std::int64_t number = i64_of(pr, "pullRequestId");
    if (number <= 0) co_return without_number("az", '!', number);
    std::string id = std::to_string(number);
    std::string title = text_of(pr, "title", "");
    std::string base = strip_refs_heads(text_of(pr, "targetRefName", "refs/heads/main"));
    std::string web;
    if (pr.is_object()) {
        auto repo_obj = pr.find("repository");
        if (repo_obj != pr.end()) web = text_of(*repo_obj, "webUrl", "");
    }
    // The URL is built even when the repository's web address is missing, giving
    // "/pullrequest/<id>".
    std::string url = fmt::format("{}/pullrequest/{}", web, id);
    StepOutcome o;
    o.summary = fmt::format("!{} {}", id, title);
    o.detail = fmt::format("!{}  {}\n{}\n\n{} → {}", id, title, url, head, base);
    o.artifacts = {{artifact::pr_number, id},
                   {artifact::pr_title, title},
                   {artifact::pr_url, url},
                   {artifact::pr_base, base},
                   {artifact::pr_head, head}};
    co_return o;
}

struct FailedCheck {
    std::string name;
    std::string url;
};

}  // namespace

// The forge comes from the key preflight stored. The current branch is read even when a number was
// selected, and its failure fails the step.
Task<StepResult> find_pr(std::string repo, RunState state) {
    forge::Forge f = forge::from_key(state.artifact(artifact::forge));
    auto branch = co_await git::current_branch(repo);
    if (!branch) co_return StepFailure::from(branch.error());
    std::string selected = base::text::trim(state.artifact(artifact::selected_pr_number));
    if (f.is_github())
        co_return co_await find_pr_github(std::move(repo), std::move(branch.value()), std::move(selected));
    if (f.is_azure()) co_return co_await find_pr_azure(std::move(repo), std::move(branch.value()), std::move(selected));
    co_return StepFailure::from(fmt::format("Cannot look up pull requests on {}.", f.label()));
}

// A conclusion takes precedence over a state. A pending status or conclusion wins over everything
// else. For example, status COMPLETED with conclusion SKIPPED gives "pass", and an entry with
// neither a status nor a conclusion gives "fail".
std::string_view check_word(const json& entry) {
    std::string status = text_of(entry, "status", "");
    std::optional<std::string> conclusion;
    if (entry.is_object()) {
        auto c = entry.find("conclusion");
        auto s = entry.find("state");
        if (c != entry.end() && c->is_string())
            conclusion = c->get<std::string>();
        else if (s != entry.end() && s->is_string())
            conclusion = s->get<std::string>();
    }
    // A check run still queued or waiting for approval, and a commit status
    // still pending or expected, have not failed yet.
    if (one_of(status, {"QUEUED", "PENDING", "IN_PROGRESS", "WAITING", "REQUESTED"}) ||
        (conclusion && one_of(*conclusion, {"PENDING", "EXPECTED"})))
        return "pending";
    if (conclusion && one_of(*conclusion, {"SUCCESS", "NEUTRAL", "SKIPPED"})) return "pass";
    return "fail";
}

Task<StepResult> pr_status(std::string repo, RunState state) {
    forge::Forge f = forge::from_key(state.artifact(artifact::forge));
    // On other forges the step succeeds with "unknown" artifacts, so the merge proposal still has
    // values to show.
    if (!f.is_github()) {
        StepOutcome o;
        o.summary = "not available";
        o.detail = "Check status is only read from GitHub so far. Review the policies in the browser before merging.";
        o.artifacts = {{artifact::checks_summary, "unknown — not read on this forge"},
                       {artifact::checks_state, "unknown"},
                       {artifact::merge_state, "unknown"}};
        co_return o;
    }
    std::string number = state.artifact(artifact::pr_number);
    // The number comes from the run state and is refused if it could be read as an option.
    if (auto why = refuse_number(number)) co_return StepFailure::from(*why);
    auto r = co_await forge::run_gh_json(repo, calls::gh::pr_view(number, "statusCheckRollup,mergeable,mergeStateStatus"),
                                       kUnreadableGh);
    if (!r) co_return StepFailure::from(r.error());
    json pr = std::move(r).value();

    std::int32_t passing = 0, failing = 0, pending = 0;
    std::vector<std::string> lines;
    std::vector<FailedCheck> failed;
    if (pr.is_object()) {
        auto rollup = pr.find("statusCheckRollup");
        if (rollup != pr.end() && rollup->is_array()) {
            for (const auto& entry : *rollup) {
                // A check's name is its name, else its status context, else "check".
                std::string name = text_of(entry, "name", text_of(entry, "context", "check"));
                std::string_view word = check_word(entry);
                if (word == "pending")
                    ++pending;
                else if (word == "pass")
                    ++passing;
                else {
                    ++failing;
                    failed.push_back({name, text_of(entry, "detailsUrl", "")});
                }
                lines.push_back(fmt::format("  {:8} {}", word, name));
            }
        }
    }
    std::string merge_state = text_of(pr, "mergeStateStatus", "UNKNOWN");
    std::string mergeable = text_of(pr, "mergeable", "UNKNOWN");
    // Failing outranks pending, and pending outranks passing. An empty or missing rollup counts as
    // "passing".
    std::string checks_state = failing > 0 ? "failing" : pending > 0 ? "pending" : "passing";
    std::string checks_summary =
        fmt::format("{} passing, {} failing, {} pending\n{}", passing, failing, pending, fmt::join(lines, "\n"));

    std::string checks_detail;
    for (const auto& check : failed) {
        checks_detail += fmt::format("\n── {} ──\n", check.name);
        // Only checks whose details address holds a job id get a log. The log is read through gh
        // in the repository with no input and no line callback, then cut to its first error and at
        // most 30 lines before it.
        if (auto job = job_id(check.url)) {
            // gh tells which repository a job belongs to from the folder it runs in.
            auto log_args = calls::gh::failed_job_log(*job);
            std::string gh(calls::gh::program);
            std::optional<std::string> folder = repo;
            std::string no_input;
            git::OnLine no_lines;
            auto log = co_await git::run_streaming(std::move(folder), std::move(gh), std::move(log_args),
                                                   std::move(no_input), std::move(no_lines));
            std::string distilled = distil_log(git::output(log), 30);
            // An unreadable or empty log still leaves a line under the check's heading.
            checks_detail += base::text::is_blank(distilled) ? std::string("(could not read the log)") : distilled;
            checks_detail += "\n";
        } else {
            checks_detail += "(no job log for this check)\n";
        }
        // The details address is shown even when no job log could be read.
        if (!check.url.empty()) checks_detail += check.url + "\n";
    }

    StepOutcome o;
    o.summary = fmt::format("{} · {}", checks_state, merge_state);
    o.detail = fmt::format("{}\n\nmergeable:   {}\nmerge state: {}\n{}", checks_summary, mergeable, merge_state,
                           checks_detail);
    o.artifacts = {{artifact::checks_summary, checks_summary},
                   {artifact::checks_detail, checks_detail},
                   {artifact::checks_state, checks_state},
                   {artifact::merge_state, merge_state}};
    co_return o;
}

}  // namespace services::review
