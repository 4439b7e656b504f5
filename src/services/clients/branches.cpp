#include "services/clients/branches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/text.hpp"
#include "runtime/async.hpp"
#include "runtime/join.hpp"
#include "runtime/process.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/forge_run.hpp"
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

bool is_object_id(std::string_view s) {
    return (s.size() == 40 || s.size() == 64) && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A base that reads on a line of its own as "^{}" exactly as it reads in
// "{}..branch": a name without what check-ref-format refuses in a reference,
// so no range, negation, revision suffix, path, option or blank.
bool plain_revision(std::string_view s) {
    if (s.empty() || s.front() == '-' || s == "@") return false;
    if (s.find("..") != std::string_view::npos || s.find("@{") != std::string_view::npos) return false;
    return std::none_of(s.begin(), s.end(), [](unsigned char c) {
        return c <= ' ' || c == 0x7f || std::string_view("~^:?*[\\").find(char(c)) != std::string_view::npos;
    });
}

// Sums of each of the 64 bits over many words: eight byte-wide counters in
// each of eight words, emptied before a byte can overflow.
class BitSums {
public:
    void add(std::uint64_t w) {
        for (unsigned b = 0; b < 8; ++b) lanes_[b] += (w >> b) & 0x0101010101010101ull;
        if (++pending_ == 255) flush();
    }
    const std::array<unsigned, 64>& sums() {
        flush();
        return sums_;
    }

private:
    void flush() {
        for (unsigned b = 0; b < 8; ++b) {
            for (unsigned lane = 0; lane < 8; ++lane) sums_[lane * 8 + b] += (lanes_[b] >> (lane * 8)) & 0xff;
            lanes_[b] = 0;
        }
        pending_ = 0;
    }
    std::array<std::uint64_t, 8> lanes_{};
    std::array<unsigned, 64> sums_{};
    unsigned pending_ = 0;
};

// For each tip, how many commits of a `rev-list --parents` output it reaches.
// Run from every branch with the base excluded, that is each branch's count
// beyond the base: a commit between a tip and one of the output's commits is
// in the output too. None when the output is not such a list.
//
// A commit passes the bits of the tips that reach it to its parents, children
// before parents, so a commit two paths lead to (a merge) counts once per tip.
// Tips go 64 at a time, neighbours in that order together, and a round visits
// only the commits its tips reach: no more visits in all than the sum of the
// counts, nor than the commits times the rounds.
std::optional<std::vector<unsigned>> count_reachable(const std::string& walk, const std::vector<std::string>& tips) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < walk.size();) {
        std::size_t end = std::min(walk.find('\n', at), walk.size());
        if (end > at) lines.emplace_back(walk.data() + at, end - at);
        at = end + 1;
    }
    const auto n = std::uint32_t(lines.size());
    std::unordered_map<std::string_view, std::uint32_t> index;
    index.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i)
        if (!is_object_id(lines[i].substr(0, lines[i].find(' '))) ||
            !index.emplace(lines[i].substr(0, lines[i].find(' ')), i).second)
            return std::nullopt;

    // Parents in the output, one list with a start per commit; the others
    // are the base's and count for nobody.
    std::vector<std::uint32_t> first(n + 1), parents, children(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        first[i] = std::uint32_t(parents.size());
        std::string_view rest = lines[i];
        for (std::size_t gap = rest.find(' '); gap != std::string_view::npos; gap = rest.find(' ')) {
            rest.remove_prefix(gap + 1);
            std::string_view id = rest.substr(0, rest.find(' '));
            if (!is_object_id(id)) return std::nullopt;
            if (auto p = index.find(id); p != index.end()) {
                parents.push_back(p->second);
                ++children[p->second];
            }
        }
    }
    first[n] = std::uint32_t(parents.size());

    // Children first, whatever order git printed.
    std::vector<std::uint32_t> order;
    order.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i)
        if (children[i] == 0) order.push_back(i);
    for (std::size_t k = 0; k < order.size(); ++k)
        for (std::uint32_t e = first[order[k]]; e < first[order[k] + 1]; ++e)
            if (--children[parents[e]] == 0) order.push_back(parents[e]);
    if (order.size() != n) return std::nullopt;  // a cycle: not a history
    std::vector<std::uint32_t> pos(n);
    for (std::uint32_t k = 0; k < n; ++k) pos[order[k]] = k;

    std::vector<unsigned> counts(tips.size(), 0);  // a tip not in the output is on the base
    std::vector<std::pair<std::uint32_t, std::size_t>> placed;  // (position, tip)
    for (std::size_t t = 0; t < tips.size(); ++t)
        if (auto f = index.find(tips[t]); f != index.end()) placed.emplace_back(pos[f->second], t);
    std::sort(placed.begin(), placed.end());

    std::vector<std::uint64_t> bits(n, 0);
    std::vector<std::uint32_t> seen(n, 0);  // the last round that reached the commit
    std::vector<std::uint32_t> reached, stack;
    std::uint32_t round = 0;
    for (std::size_t from = 0; from < placed.size(); from += 64) {
        const std::size_t m = std::min<std::size_t>(64, placed.size() - from);
        ++round;
        reached.clear();
        for (std::size_t j = 0; j < m; ++j) {
            std::uint32_t c = order[placed[from + j].first];
            bits[c] |= std::uint64_t(1) << j;
            if (seen[c] != round) {
                seen[c] = round;
                stack.push_back(c);
            }
        }
        while (!stack.empty()) {
            std::uint32_t c = stack.back();
            stack.pop_back();
            reached.push_back(c);
            for (std::uint32_t e = first[c]; e < first[c + 1]; ++e)
                if (seen[parents[e]] != round) {
                    seen[parents[e]] = round;
                    stack.push_back(parents[e]);
                }
        }
        // Into order: a sort of a few, or one pass when they are many.
        if (reached.size() * 8 > n) {
            reached.clear();
            for (std::uint32_t c : order)
                if (seen[c] == round) reached.push_back(c);
        } else {
            std::sort(reached.begin(), reached.end(), [&](std::uint32_t a, std::uint32_t b) { return pos[a] < pos[b]; });
        }
        BitSums sums;
        for (std::uint32_t c : reached) {
            const std::uint64_t w = std::exchange(bits[c], 0);
            for (std::uint32_t e = first[c]; e < first[c + 1]; ++e) bits[parents[e]] |= w;
            sums.add(w);
        }
        const auto& total = sums.sums();
        for (std::size_t j = 0; j < m; ++j) counts[placed[from + j].second] = total[j];
    }
    return counts;
}

// One listed branch: its name and the object its reference names.
struct Tip {
    std::string name;
    std::string object;
    bool commit = false;  // the object was found to be a commit
};

// What the listing reads beside the walk.
struct Listing {
    std::string current;
    std::vector<Tip> tips;
    std::unordered_map<std::string, PrRow> prs;  // the first pull request of each head, in gh's order
    bool typed = false;                          // every tip's object was looked up
};

// The branches, their pull requests on GitHub and what each branch names.
Task<Result<Listing>> read_branches(std::string dir, forge::Forge forge) {
    Listing l;
    auto listed = co_await git::run_git(dir, calls::git::local_branches());
    if (!listed) co_return runtime::err(forge::redact(listed.error()));
    for (auto& line : base::text::nonblank_lines(listed.value())) {
        Tip tip;
        if (auto gap = line.find(' '); gap != std::string::npos) {
            tip.object = line.substr(0, gap);
            tip.name = base::text::trim(std::string_view(line).substr(gap + 1));
        } else {
            tip.name = std::move(line);
        }
        if (!is_pseudo_branch(tip.name)) l.tips.push_back(std::move(tip));
    }

    if (forge.is_github()) {
        auto j = co_await forge::run_gh_json(dir, calls::gh::pr_list("all", true, std::string(kPrRowFields)));
        if (!j) co_return runtime::err(j.error());
        if (j->is_array())
            for (const auto& e : *j)
                if (auto row = github_pr_row(e)) l.prs.emplace(row->head, std::move(*row));
    }

    // The walk reads a reference to a tag as the tag's commit, and does not say so.
    std::string asked;
    std::vector<Tip*> asked_for;
    for (auto& t : l.tips)
        if (is_object_id(t.object)) {
            asked += t.object + "\n";
            asked_for.push_back(&t);
        }
    if (asked_for.empty()) co_return l;
    auto typed =
        co_await git::run_input(dir, std::string(calls::git::program), calls::git::object_types(), std::move(asked));
    const auto types = typed ? base::text::lines(typed.value()) : std::vector<std::string>();
    if (types.size() != asked_for.size()) co_return l;
    l.typed = true;
    for (std::size_t k = 0; k < asked_for.size(); ++k) asked_for[k]->commit = types[k] == "commit";
    co_return l;
}

Task<Result<Listing>> read_listing(std::string dir, forge::Forge forge) {
    auto current = git::current_branch(dir);
    auto branches = read_branches(dir, std::move(forge));
    auto both = co_await runtime::both(std::move(current), std::move(branches));
    auto& [cur, listed] = both;
    if (listed && cur) listed.value().current = cur.value();
    co_return std::move(listed);
}

// The base reference, and every commit of the branches that is not on it,
// each with its parents: none when the base is no plain name or git failed.
struct Walk {
    std::string base_ref;
    std::optional<std::string> output;
};

Task<Walk> walk_branches(std::string dir, std::string base) {
    Walk w;
    w.base_ref = co_await resolve_ref(dir, std::move(base));
    if (!plain_revision(w.base_ref)) co_return w;
    std::string excluded = "^" + w.base_ref + "\n";
    auto r = co_await git::run_input(std::move(dir), std::string(calls::git::program), calls::git::walk_branches(),
                                     std::move(excluded));
    if (r) w.output = std::move(r.value());
    co_return w;
}

// Each branch's count beyond the base: from the walk where it serves, else
// ahead_count() of the branch, which is what the walk stands in for.
Task<std::vector<unsigned>> ahead_counts(std::string dir, std::vector<Tip> tips, bool typed, Walk walk) {
    std::vector<unsigned> out(tips.size(), 0);
    const std::string& base_ref = walk.base_ref;
    if (tips.empty() || base_ref.empty() || forge::refuse_option_like(base_ref)) co_return out;
    if (!walk.output && plain_revision(base_ref)) {
        // Without the base every range fails as the walk did.
        std::string base_commit = base_ref + "^{commit}";
        bool found = co_await git::branch_exists(dir, std::move(base_commit));
        if (!found) co_return out;
    }
    std::vector<std::string> commits;
    std::vector<std::optional<std::size_t>> slot(tips.size());
    std::unordered_map<std::string, std::size_t> slots;
    if (walk.output && typed)
        for (std::size_t i = 0; i < tips.size(); ++i) {
            if (!tips[i].commit) continue;
            auto [it, fresh] = slots.emplace(tips[i].object, commits.size());
            if (fresh) commits.push_back(tips[i].object);
            slot[i] = it->second;
        }
    std::optional<std::vector<unsigned>> counted;
    if (!commits.empty()) {
        // Off the main loop: the output of a long history is megabytes.
        auto job = [output = std::move(*walk.output), commits] { return count_reachable(output, commits); };
        counted = co_await runtime::run_blocking(std::move(job));
    }
    for (std::size_t i = 0; i < tips.size(); ++i) {
        if (counted && slot[i])
            out[i] = (*counted)[*slot[i]];
        else
            out[i] = co_await ahead_count(dir, base_ref, tips[i].name);
    }
    co_return out;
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
    const auto quiet = co_await runtime::in_background();
    // One walk of the history from every branch, the base excluded, beside
    // the listing, which it does not need: one process per branch would walk
    // the history again for each. (A branch moved by someone else between the
    // two readings can show 0 until the next listing.)
    auto listing = read_listing(dir, forge);
    auto walking = walk_branches(dir, base);
    auto both = co_await runtime::both(std::move(listing), std::move(walking));
    auto& [listed, walk] = both;
    if (!listed) co_return runtime::err(listed.error());
    const Listing& l = listed.value();

    std::vector<Tip> counted;
    for (const auto& t : l.tips)
        if (t.name != base) counted.push_back(t);
    std::vector<unsigned> ahead = co_await ahead_counts(dir, std::move(counted), l.typed, std::move(walk));

    std::vector<BranchInfo> rows;
    rows.reserve(l.tips.size());
    std::size_t next = 0;
    for (const auto& tip : l.tips) {
        BranchInfo b;
        b.name = tip.name;
        b.pr_state = forge.is_github() ? PrState::None : PrState::Unchecked;
        if (auto pr = l.prs.find(b.name); pr != l.prs.end()) {
            b.pr_number = pr->second.number;
            b.pr_title = pr->second.title;
            b.pr_state = pr->second.state;
            b.pr_head = pr->second.head_oid;
        }
        if (b.name != base) b.ahead = ahead[next++];
        b.current = b.name == l.current;
        b.is_protected = git::is_protected(b.name);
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
