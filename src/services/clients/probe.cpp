/*
 * Gathers one repository's state: git commands read the branch, working-tree changes, upstream
 * counts, base branch, release state and commits not on the base branch, while the forge's CLI (gh
 * or az, picked from the remote URL) reads the current branch's pull request and the list of open
 * ones. `probe` runs the git side and the forge side together through `runtime::both`, and each
 * side pairs its independent queries the same way, so a slow network call never delays the git
 * commands. A failed query leaves its field at its default. The public pure functions turn gh and
 * az JSON into `PrBrief`, rank a status into `Wants`, and pick the run button's label and action
 * from the status and the flow.
 */
#include "services/clients/probe.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <cstdint>

#include "base/text.hpp"
#include "runtime/join.hpp"
#include "runtime/process.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/forge_run.hpp"
#include "services/clients/git.hpp"
#include "services/model/flowdef.hpp"

namespace services::probe {

namespace {

using nlohmann::json;

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (s == w) return true;
    return false;
}

// Rejects a missing key, a non-integer value (a float or a string) and an unsigned value above
// INT64_MAX, so a large number never wraps to a negative one.
std::optional<std::int64_t> as_i64(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > std::uint64_t(INT64_MAX)) return std::nullopt;
        return std::int64_t(u);
    }
    return it->get<std::int64_t>();
}

// Missing, non-integer and negative values all give 0; an unsigned value is kept as it is.
std::uint64_t as_count(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : std::uint64_t(v);
}

// Empty when the key is missing or its value is not a string.
std::string as_text(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pull request whose head is the current branch.
Task<std::optional<PrBrief>> open_pr(std::string dir, forge::Forge f) {
    // On GitHub, a failed gh call and a pull request that is no longer open both give none.
    if (f.is_github()) {
        auto j = co_await forge::run_gh_json(std::move(dir), calls::gh::pr_view("", std::string(kPrFields)));
        if (!j || !is_open(*j)) co_return std::nullopt;
        co_return github_pr_from_json(*j);
    }
    if (f.is_azure()) {
        // On Azure, the branch name comes from git and is passed to the listing, and the first row
        // returned is taken as the branch's pull request.
        auto branch = co_await git::current_branch(dir);
        // Detached (no branch) has no pull request of its own; a name that
        // reads as an option is never handed to az.
        if (!branch || branch.value().empty() || forge::refuse_option_like(branch.value())) co_return std::nullopt;
        auto j = co_await forge::run_az_json(std::move(dir), calls::az::pr_list(branch.value()));
        if (!j || !j->is_array() || j->empty()) co_return std::nullopt;
        co_return azure_pr_from_json(j->front());
    }
    // A forge that is neither GitHub nor Azure has no pull request.
    co_return std::nullopt;
}

// The open pull requests and, only when the listing command failed, its error text; a reply that
// is not an array gives an empty list with no error.
struct Listed {
    std::vector<PrBrief> prs;
    std::optional<std::string> error;
};

Task<Listed> list_open_prs(std::string dir, forge::Forge f) {
    Listed out;
    // Without gh or az nothing is listed and no error is set.
    if (!f.is_github() && !f.is_azure()) co_return out;
    bool gh = f.is_github();
    // The command's result is awaited once; elements without a usable number or id are dropped in
    // the loop below.
    auto listing = gh ? forge::run_gh_json(std::move(dir), calls::gh::pr_list("open", false, std::string(kPrFields)))
                      : forge::run_az_json(std::move(dir), calls::az::pr_list(""));
    auto j = co_await listing;
    if (!j) {
        out.error = std::move(j).error();
        co_return out;
    }
    if (!j->is_array()) co_return out;
    for (const auto& e : *j) {
        auto pr = gh ? github_pr_from_json(e) : azure_pr_from_json(e);
        if (pr) out.prs.push_back(std::move(*pr));
    }
    co_return out;
}

Task<unsigned> unmerged_commits(std::string dir, std::string base, git::BranchStatus head) {
    // Before the first commit there is no HEAD to count from.
    if (!head.born) co_return 0u;
    // Tracking origin's base branch, the status has counted them: the short
    // name git gives the upstream is one that resolves to it, as the range would.
    if (head.counted && head.upstream == "origin/" + base) co_return head.ahead;
    // If counting against origin's branch fails or its output does not parse, the local branch is
    // tried next; each ref is skipped when it could be read as an option.
    std::string refs[] = {"origin/" + base, base};
    for (auto& ref : refs) {
        if (ref.empty() || forge::refuse_option_like(ref)) continue;
        auto r = co_await git::run_git(dir, calls::git::count(ref + "..HEAD"));
        if (!r) continue;
        // git's count output, for example "3\n", becomes 3 after trimming.
        if (auto n = base::text::parse_unsigned<unsigned>(base::text::trim(r.value()))) co_return *n;
    }
    co_return 0u;
}

}  // namespace

std::string RepoStatus::summary() const {
    // PR 42 with 5 changed files gives "#42 · 5f", and with 0 (always so on Azure) "#42"; without
    // a PR, 7 changes give "7", otherwise 2 unmerged commits give "2 ahead"; with none of these
    // the badge is empty.
    if (pr) return pr->changed_files ? fmt::format("#{} · {}f", pr->number, pr->changed_files) : "#" + pr->number;
    if (changes) return std::to_string(changes);
    if (unmerged) return fmt::format("{} ahead", unmerged);
    return {};
}

Wants RepoStatus::wants() const { return probe::wants(*this); }

// With a pull request the checks decide: failing gives ChecksFailing, pending gives Uncommitted
// when local changes exist and ChecksRunning otherwise, and passing or unread checks give
// ReadyToMerge. Without one, changes come first, then unmerged commits, then a due release.
Wants wants(const RepoStatus& s) {
    if (s.pr) {
        switch (s.pr->checks) {
            case ChecksState::Failing: return Wants::ChecksFailing;
            case ChecksState::Pending: return s.changes > 0 ? Wants::Uncommitted : Wants::ChecksRunning;
            case ChecksState::Passing:
            case ChecksState::NotRead: break;
        }
        return Wants::ReadyToMerge;
    }
    if (s.changes > 0) return Wants::Uncommitted;
    if (s.unmerged > 0) return Wants::NeedsPr;
    if (s.release.releasable && s.release.unreleased > 0) return Wants::ReleaseDue;
    return Wants::Clean;
}

Affordance affordance(const std::optional<RepoStatus>& status, bool probing, std::string_view flow_id,
                      std::string_view selected_pr, bool started) {
    // A started run adds " again", for example "Commit 3 files again".
    auto again = [started](std::string label) { return started ? label + " again" : label; };
    if (!status) {
        // Before the first status arrives, a probe in flight disables the button; otherwise a
        // plain run is offered.
        if (probing) return Affordance::stop("Checking…", "Still reading this repository");
        return Affordance::run("Start run");
    }
    const RepoStatus& s = *status;
    // Local changes outrank unmerged commits: 0 changes and 2 unmerged give "Push 2 commits & open
    // PR", while 0 and 0 disable the button.
    if (flow_id == flowdef::kCommitFlow) {
        if (s.changes == 1) return Affordance::run(again("Commit 1 file"));
        if (s.changes > 1) return Affordance::run(again(fmt::format("Commit {} files", s.changes)));
        if (s.unmerged == 0)
            return Affordance::stop("Nothing to commit",
                                    "The working tree is clean and the branch has nothing the base branch does not "
                                    "— there is nothing for this flow to do");
        if (s.unmerged == 1) return Affordance::run(again("Push 1 commit & open PR"));
        return Affordance::run(again(fmt::format("Push {} commits & open PR", s.unmerged)));
    }
    if (flow_id == flowdef::kReviewFlow) {
        // A picked pull request takes precedence over the branch's own one.
        if (!selected_pr.empty()) return Affordance::run(again(fmt::format("Review #{}", selected_pr)));
        if (s.pr) return Affordance::run(again(fmt::format("Review #{}", s.pr->number)));
        // Neither a picked nor a branch pull request: the button reads "No pull request", and the
        // branch may be empty when detached.
        return Affordance::stop(fmt::format("No open pull request for `{}`", s.branch));
    }
    return Affordance::run(again("Start run"));
}

// A missing, non-array or empty rollup is NotRead; otherwise every entry is classed as pending,
// passing or failing.
ChecksState rollup_state(const json& rollup) {
    if (!rollup.is_array() || rollup.empty()) return ChecksState::NotRead;
    bool failing = false, pending = false;
    for (const auto& e : rollup) {
        std::string status, result;
        bool has_result = false;
        // An entry's result is its "conclusion" string, else its "state" string; "status" is read
        // on its own, and a non-object entry has neither.
        if (e.is_object()) {
            status = as_text(e, "status");
            auto c = e.find("conclusion");
            auto st = e.find("state");
            if (c != e.end() && c->is_string()) {
                result = c->get<std::string>();
                has_result = true;
            } else if (st != e.end() && st->is_string()) {
                result = st->get<std::string>();
                has_result = true;
            }
        }
        // A check run still queued or waiting for approval, and a commit status
        // still pending or expected, have not failed yet.
        if (one_of(status, {"QUEUED", "PENDING", "IN_PROGRESS", "WAITING", "REQUESTED"}) ||
            (has_result && one_of(result, {"PENDING", "EXPECTED"}))) {
            pending = true;
        } else if (!has_result || !one_of(result, {"SUCCESS", "NEUTRAL", "SKIPPED"})) {
            // No result and no pending status, or any result other than SUCCESS, NEUTRAL or
            // SKIPPED, counts as failing, so a non-object entry fails.
            failing = true;
        }
    }
    // Failing outranks pending: SUCCESS, PENDING, FAILURE gives Failing, and SUCCESS with a QUEUED
    // run gives Pending.
    if (failing) return ChecksState::Failing;
    if (pending) return ChecksState::Pending;
    return ChecksState::Passing;
}

std::optional<PrBrief> github_pr_from_json(const json& pr) {
    if (!pr.is_object()) return std::nullopt;
    auto number = as_i64(pr, "number");
    if (!number) return std::nullopt;
    PrBrief b;
    b.number = std::to_string(*number);
    b.title = as_text(pr, "title");
    b.url = as_text(pr, "url");
    auto rollup = pr.find("statusCheckRollup");
    // A missing key gives NotRead directly; a present but empty array gives NotRead through
    // `rollup_state`.
    b.checks = rollup == pr.end() ? ChecksState::NotRead : rollup_state(*rollup);
    b.changed_files = as_count(pr, "changedFiles");
    b.additions = as_count(pr, "additions");
    b.deletions = as_count(pr, "deletions");
    auto commits = pr.find("commits");
    // Only the length of the commits array is used.
    b.commits = commits != pr.end() && commits->is_array() ? unsigned(commits->size()) : 0;
    return b;
}

// An Azure row fills only number, title and url; the counts stay 0 and the checks NotRead.
std::optional<PrBrief> azure_pr_from_json(const json& row) {
    if (!row.is_object()) return std::nullopt;
    auto id = as_i64(row, "pullRequestId");
    if (!id) return std::nullopt;
    PrBrief b;
    b.number = std::to_string(*id);
    std::string web;
    if (auto repo = row.find("repository"); repo != row.end() && repo->is_object()) web = as_text(*repo, "webUrl");
    // With no repository webUrl the address starts with "/pullrequest/".
    b.url = fmt::format("{}/pullrequest/{}", web, b.number);
    b.title = as_text(row, "title");
    return b;
}

bool is_open(const json& pr) {
    if (!pr.is_object()) return true;
    auto st = pr.find("state");
    if (st == pr.end() || !st->is_string()) return true;
    const auto& s = st->get_ref<const std::string&>();
    // A missing or non-string state counts as open; a string counts only when it is valid UTF-8,
    // exactly four characters long and "open" once lowered.
    if (!g_utf8_validate(s.data(), gssize(s.size()), nullptr) || g_utf8_strlen(s.data(), gssize(s.size())) != 4)
        return false;
    return base::text::lower(s) == "open";
}

// Takes the first two whitespace-separated words, the behind count first as `--left-right` prints
// them; a missing or unparsable word gives 0, so "2\t5\n" gives ahead 5, behind 2.
std::pair<unsigned, unsigned> parse_ahead_behind(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    auto space = [](char c) { return base::text::is_space(static_cast<unsigned char>(c)); };
    // Stops after two words; anything after them is ignored.
    while (i < text.size() && pieces.size() < 2) {
        while (i < text.size() && space(text[i])) ++i;
        std::size_t b = i;
        while (i < text.size() && !space(text[i])) ++i;
        if (i > b) pieces.push_back(text.substr(b, i - b));
    }
    unsigned behind = pieces.size() > 0 ? base::text::parse_unsigned<unsigned>(pieces[0]).value_or(0) : 0;
    unsigned ahead = pieces.size() > 1 ? base::text::parse_unsigned<unsigned>(pieces[1]).value_or(0) : 0;
    // Returned in the opposite order to the text: ahead first.
    return {ahead, behind};
}

namespace {

// What the forge says about the repository's pull requests.
struct ForgeSide {
    std::optional<PrBrief> pr;
    Listed listed;
};

// The branch's pull request and the open list are queried at the same time on the same directory.
Task<ForgeSide> forge_side(std::string dir, forge::Forge f) {
    auto both = co_await runtime::both(open_pr(dir, f), list_open_prs(dir, f));
    ForgeSide out;
    out.pr = std::move(both.first);
    out.listed = std::move(both.second);
    co_return out;
}

// Everything the local repository says; the fields of `RepoStatus` that do not
// come from the forge. The status and the refs first, side by side; then what
// depends on the base branch.
Task<RepoStatus> git_side(std::string dir) {
    RepoStatus s;
    // Branch status and base branch run side by side, since neither needs the other.
    auto first = co_await runtime::both(git::branch_status(dir), git::base_branch(dir, true));
    git::BranchStatus head;
    // When the branch status fails, `head` stays default-constructed and the status fields keep
    // their defaults.
    if (first.first) {
        head = std::move(first.first.value());
        s.branch = head.branch;
        s.changes = head.entries;
        s.ahead = head.ahead;
        s.behind = head.behind;
    }
    const git::BaseBranch& base = first.second;
    // Both the release state and the unmerged count need the base branch, so they wait for the
    // first round.
    auto rest = co_await runtime::both(release::status(dir, base.base.branch, base.tags),
                                       unmerged_commits(dir, base.base.branch, head));
    s.release = std::move(rest.first);
    s.unmerged = rest.second;
    co_return s;
}

struct Forged {
    forge::Forge forge;
    ForgeSide side;
};

// The forge comes from origin's URL; without a URL it is none, and `forge_side` then finds no pull
// requests.
Task<Forged> forge_part(std::string dir) {
    auto url = co_await git::remote_url(dir);
    Forged out;
    out.forge = url ? forge::detect(*url) : forge::Forge::none();
    out.side = co_await forge_side(std::move(dir), out.forge);
    co_return out;
}

}  // namespace

// Four probes for each unit of the background bound.
std::size_t refresh_workers() { return 4 * std::size_t(runtime::background_bound()); }

// The forge's calls are slow (network); they run beside the git commands,
// which do not depend on them.
Task<RepoStatus> probe(std::string dir) {
    // The guard lives until the coroutine ends, so every command the probe starts, including those
    // of both sides, runs in the background.
    const auto quiet = co_await runtime::in_background();
    // Each side gets its own copy of `dir`.
    auto sides = co_await runtime::both(git_side(dir), forge_part(dir));
    RepoStatus s = std::move(sides.first);
    s.forge = std::move(sides.second.forge);
    s.pr = std::move(sides.second.side.pr);
    s.open_prs = std::move(sides.second.side.listed.prs);
    s.open_prs_error = std::move(sides.second.side.listed.error);
    co_return s;
}

}  // namespace services::probe
