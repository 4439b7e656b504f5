#include "services/clients/branches.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "base/text.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/git.hpp"

namespace services::branches {

namespace {

using nlohmann::json;

// headRefOid: the evidence that a merged branch holds nothing more.
constexpr std::string_view kPrRowFields = "number,title,state,headRefName,headRefOid";

// `git branch` also lists a detached HEAD, an ongoing rebase or bisect as
// "(HEAD detached at …)", "(no branch, …)": not branches. A real name never
// holds a blank.
bool is_pseudo_branch(const std::string& line) {
    return line.front() == '(' && line.back() == ')' && line.find(' ') != std::string::npos;
}

}  // namespace

std::optional<PrRow> github_pr_row(const json& pr) {
    if (!pr.is_object()) return std::nullopt;
    auto head = pr.find("headRefName");
    if (head == pr.end() || !head->is_string()) return std::nullopt;
    PrRow row;
    row.head = head->get<std::string>();
    std::string number("0");
    if (auto n = pr.find("number"); n != pr.end() && n->is_number_integer()) {
        if (!n->is_number_unsigned())
            number = std::to_string(n->get<std::int64_t>());
        else if (n->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
            number = std::to_string(n->get<std::uint64_t>());
    }
    row.number = std::move(number);
    if (auto t = pr.find("title"); t != pr.end() && t->is_string()) row.title = t->get<std::string>();
    if (auto o = pr.find("headRefOid"); o != pr.end() && o->is_string()) row.head_oid = o->get<std::string>();
    if (auto s = pr.find("state"); s != pr.end() && s->is_string()) {
        const auto& st = s->get_ref<const std::string&>();
        row.state = st == "OPEN"     ? PrState::Open
                    : st == "MERGED" ? PrState::Merged
                    : st == "CLOSED" ? PrState::Closed
                                     : PrState::None;
    }
    return row;
}

Task<std::string> resolve_ref(std::string dir, std::string base) {
    std::string remote = "origin/" + base;
    std::string ref = "refs/remotes/" + remote;
    if (co_await git::branch_exists(std::move(dir), std::move(ref))) co_return remote;
    co_return base;
}

std::pair<std::string, std::string> title_and_body(std::string_view subjects, std::string_view fallback) {
    auto lines = base::text::nonblank_lines(subjects);
    if (lines.empty()) return {std::string(fallback), std::string()};
    std::string body;
    if (lines.size() >= 2) {
        for (std::size_t i = 0; i < lines.size(); ++i) body += fmt::format("{}- {}", i ? "\n" : "", lines[i]);
    }
    return {lines.front(), std::move(body)};
}

Task<unsigned> ahead_count(std::string dir, std::string base_ref, std::string branch) {
    if (forge::refuse_option_like(base_ref) || base_ref.empty()) co_return 0u;
    auto r = co_await git::run_git(std::move(dir), calls::git::count(fmt::format("{}..{}", base_ref, branch)));
    if (!r) co_return 0u;
    co_return base::text::parse_unsigned<unsigned>(base::text::trim(r.value())).value_or(0);
}

Task<Result<std::vector<BranchInfo>>> list(std::string dir, std::string base, forge::Forge forge) {
    auto cur = co_await git::current_branch(dir);
    std::string current = cur ? cur.value() : std::string();

    auto listed = co_await git::run_git(dir, calls::git::local_branches());
    if (!listed) co_return runtime::err(forge::redact(listed.error()));
    std::vector<std::string> names;
    for (auto& line : base::text::nonblank_lines(listed.value()))
        if (!is_pseudo_branch(line)) names.push_back(std::move(line));

    std::vector<PrRow> prs;
    if (forge.is_github()) {
        auto j = co_await git::run_gh_json(dir, calls::gh::pr_list("all", true, std::string(kPrRowFields)));
        if (!j) co_return runtime::err(j.error());
        if (j->is_array())
            for (const auto& e : *j)
                if (auto row = github_pr_row(e)) prs.push_back(std::move(*row));
    }

    std::string base_ref = co_await resolve_ref(dir, base);

    std::vector<BranchInfo> rows;
    rows.reserve(names.size());
    for (auto& name : names) {
        BranchInfo b;
        b.name = name;
        b.pr_state = forge.is_github() ? PrState::None : PrState::Unchecked;
        for (const auto& pr : prs) {
            if (pr.head != name) continue;
            b.pr_number = pr.number;
            b.pr_title = pr.title;
            b.pr_state = pr.state;
            b.pr_head = pr.head_oid;
            break;
        }
        if (name != base) b.ahead = co_await ahead_count(dir, base_ref, name);
        b.current = name == current;
        b.is_protected = git::is_protected(name);
        rows.push_back(std::move(b));
    }
    co_return rows;
}

Task<Result<std::string>> create_pr(std::string dir, std::string base, std::string branch, forge::Forge forge) {
    if (auto why = forge::refuse_option_like(branch)) co_return runtime::err(*why);
    if (auto why = forge::refuse_option_like(base)) co_return runtime::err(*why);

    auto pushed = co_await git::run_git(dir, calls::git::push_upstream(branch));
    if (!pushed) co_return runtime::err(forge::redact(pushed.error()));

    std::string base_ref = co_await resolve_ref(dir, base);
    std::string subjects;
    auto log = co_await git::run_git(dir, calls::git::subjects(fmt::format("{}..{}", base_ref, branch)));
    if (log) subjects = std::move(log.value());

    auto titled = title_and_body(subjects, branch);
    co_return co_await forge::create_pr(std::move(forge), std::move(dir), std::move(base), std::move(branch),
                                        std::move(titled.first), std::move(titled.second));
}

Task<Status> delete_branch(std::string dir, std::string branch, bool force) {
    if (auto why = forge::refuse_option_like(branch)) co_return runtime::err(*why);
    std::string flag = force ? "-D" : "-d";
    calls::Args args;
    args.push_back("branch");
    args.push_back(std::move(flag));
    args.push_back(std::move(branch));
    auto r = co_await git::run_git(std::move(dir), std::move(args));
    if (!r) co_return runtime::err(forge::redact(r.error()));
    co_return runtime::ok_status();
}

Task<Status> delete_merged(std::string dir, std::string base, std::string branch, std::string pr_head) {
    if (auto why = forge::refuse_option_like(branch)) co_return runtime::err(*why);
    if (auto why = forge::refuse_option_like(base)) co_return runtime::err(*why);
    calls::Args tip_args{"rev-parse", "--verify", "--quiet", "refs/heads/" + branch + "^{commit}"};
    auto tip = co_await git::run_git(dir, std::move(tip_args));
    if (!tip) co_return runtime::err(fmt::format("no local branch {}", branch));
    const std::string sha = base::text::trim(tip.value());

    bool safe = !pr_head.empty() && base::text::trim(pr_head) == sha;
    const std::string refs[] = {"refs/heads/" + base, "refs/remotes/origin/" + base};
    for (const auto& ref : refs) {
        if (safe || base.empty()) break;
        calls::Args args{"merge-base", "--is-ancestor", sha, ref};
        // Exit 1: not contained; any other failure (no such ref) counts the same.
        auto contained = co_await git::run_git(dir, std::move(args));
        if (contained) safe = true;
    }
    if (!safe) {
        std::string base_ref = co_await resolve_ref(dir, base);
        co_return runtime::err(fmt::format(
            "it has commits that the merged pull request does not hold — look at them with `git log {}..{}`, "
            "then delete it with `git branch -D {}` if they are not needed",
            base_ref, branch, branch));
    }
    co_return co_await delete_branch(std::move(dir), std::move(branch), true);
}

}  // namespace services::branches
