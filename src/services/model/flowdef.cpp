/*
 * Implements the in-memory flow model: creating nodes, picking free ids, removing nodes, turning a
 * flow into a run graph, and the built-in book. to_graph joins each node with its catalogue entry.
 * A node's own title, subtitle and gated win when set, and the catalogue's needs and produces are
 * expanded with the node id. The book's lookups scan in order and return the first match.
 * duplicate builds on get and free_flow_id, and runnable keeps the flows for which validate finds
 * nothing.
 */
#include "services/model/flowdef.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace services::flowdef {

namespace {

// Works for any set with contains(std::string). Numbering starts at 2 and stops at the first free
// id. For example, with {"scan", "scan_2"} taken, base "scan" gives "scan_3".
template <class Ids>
std::string free_among(const Ids& taken, std::string_view base) {
    if (!taken.contains(std::string(base))) return std::string(base);
    for (unsigned long n = 2;; ++n) {
        std::string candidate = fmt::format("{}_{}", base, n);
        if (!taken.contains(candidate)) return candidate;
    }
}

// Used only by defaults(): a catalogue node whose deps are the listed ids.
NodeDef node_after(std::string id, std::string step, std::initializer_list<std::string_view> deps) {
    NodeDef n = NodeDef::from_catalogue(std::move(id), std::move(step));
    n.deps = dep(deps);
    return n;
}

}  // namespace

std::vector<std::string> dep(std::initializer_list<std::string_view> ids) {
    return std::vector<std::string>(ids.begin(), ids.end());
}

NodeDef NodeDef::from_catalogue(std::string id, std::string step) {
    NodeDef n;
    n.id = std::move(id);
    n.step = std::move(step);
    return n;
}

std::string FlowDef::free_id(std::string_view base) const {
    std::unordered_set<std::string> taken;
    for (const NodeDef& n : node) taken.insert(n.id);
    return free_among(taken, base);
}

// Returns the first root in node order even when there are several. It returns empty for an empty
// flow or one where every node has deps.
std::string FlowDef::first_node() const {
    for (const NodeDef& n : node)
        if (n.deps.empty()) return n.id;
    return {};
}

// Removing the dep entries too leaves no dep naming a missing node. A node whose only dep was `id`
// becomes a root.
void FlowDef::remove_node(std::string_view id) {
    std::erase_if(node, [&](const NodeDef& n) { return n.id == id; });
    for (NodeDef& n : node) std::erase_if(n.deps, [&](const std::string& d) { return d == id; });
}

// A node whose step is not a catalogue key is skipped silently. Other nodes' deps are still copied
// as written, so they may name a skipped id.
graph::Graph FlowDef::to_graph() const {
    graph::Graph g;
    for (const NodeDef& n : node) {
        const catalogue::StepInfo* info = catalogue::by_key(n.step);
        if (!info) continue;
        graph::NodeSpec s;
        s.id = n.id;
        s.title = n.title.empty() ? std::string(info->title) : n.title;
        s.subtitle = n.subtitle.empty() ? std::string(info->subtitle) : n.subtitle;
        s.deps = n.deps;
        // Expansion uses the node id, e.g. a run_script node "tests" produces "tests_output" and
        // "tests_exit".
        s.needs = catalogue::expand(info->needs, n.id);
        s.produces = catalogue::expand(info->produces, n.id);
        s.config = n.config;
        s.model = info->model;
        // An unset `gated` falls back to the catalogue default, so a node can turn approval on or
        // off per flow.
        s.gated = n.gated.value_or(info->gated);
        s.kind = info->kind;
        g.nodes.push_back(std::move(s));
    }
    return g;
}

// In the commit flow, draft_pr waits only on draft_commit, so it can run beside commit and push;
// open_pr joins both branches. In the review flow, pr_status and pr_diff both follow find_pr, and
// merge waits for both pr_status and analyse.
FlowBook FlowBook::defaults() {
    FlowBook b;
    FlowDef commit{std::string(kCommitFlow), "Commit → PR", {}};
    commit.node = {
        node_after("preflight", "preflight", {}),
        node_after("scan", "scan_changes", {"preflight"}),
        node_after("draft_commit", "draft_commit", {"scan"}),
        node_after("commit", "commit", {"draft_commit"}),
        node_after("draft_pr", "draft_pr", {"draft_commit"}),
        node_after("push", "push", {"commit"}),
        node_after("open_pr", "open_pr", {"push", "draft_pr"}),
    };
    FlowDef review{std::string(kReviewFlow), "Review → Merge", {}};
    review.node = {
        node_after("preflight", "preflight", {}),
        node_after("find_pr", "find_pr", {"preflight"}),
        node_after("pr_status", "pr_status", {"find_pr"}),
        node_after("pr_diff", "pr_diff", {"find_pr"}),
        node_after("analyse", "analyse", {"pr_diff"}),
        node_after("merge", "merge", {"pr_status", "analyse"}),
        node_after("sync", "sync", {"merge"}),
    };
    b.flow.push_back(std::move(commit));
    b.flow.push_back(std::move(review));
    return b;
}

const FlowDef* FlowBook::get(std::string_view id) const {
    for (const FlowDef& f : flow)
        if (f.id == id) return &f;
    return nullptr;
}

FlowDef* FlowBook::get(std::string_view id) {
    for (FlowDef& f : flow)
        if (f.id == id) return &f;
    return nullptr;
}

std::string FlowBook::free_flow_id(std::string_view base) const {
    std::unordered_set<std::string> taken;
    for (const FlowDef& f : flow) taken.insert(f.id);
    return free_among(taken, base);
}

// The source is copied before push_back because push_back may reallocate `flow` and leave `src`
// dangling. Duplicating "commit_and_pr" gives "commit_and_pr_copy", or "commit_and_pr_copy_2" when
// that is taken.
std::optional<std::string> FlowBook::duplicate(std::string_view id) {
    const FlowDef* src = get(id);
    if (!src) return std::nullopt;
    FlowDef copy = *src;
    copy.id = free_flow_id(fmt::format("{}_copy", id));
    // The id is saved before `copy` is moved into the book.
    std::string new_id = copy.id;
    flow.push_back(std::move(copy));
    return new_id;
}

// The returned pointers stay valid only until `flow` is next changed.
std::vector<const FlowDef*> FlowBook::runnable() const {
    std::vector<const FlowDef*> out;
    for (const FlowDef& f : flow)
        if (validate(f).empty()) out.push_back(&f);
    return out;
}

}  // namespace services::flowdef
