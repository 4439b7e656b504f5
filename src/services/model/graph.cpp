/*
 * Turns node statuses into words and labels, builds remedies, and steps a run forward. Records
 * live in maps keyed by node id, so nodes sharing an id share one record. `fresh` creates the
 * pending records, `next_ready` picks the next runnable node, `set_status` records each outcome,
 * and `propagate_block` spreads failures to dependants. `retry_from` resets a node and releases
 * every blocked node so the run can be resumed.
 */
#include "services/model/graph.hpp"

#include <fmt/format.h>

namespace services::graph {

std::string_view status_word(NodeStatus s) {
    switch (s) {
        case NodeStatus::Pending: return "pending";
        case NodeStatus::Running: return "running";
        case NodeStatus::Awaiting: return "awaiting";
        case NodeStatus::Done: return "done";
        case NodeStatus::Skipped: return "skipped";
        case NodeStatus::Failed: return "failed";
        case NodeStatus::Rejected: return "rejected";
        case NodeStatus::Blocked: return "blocked";
    }
    // Reached only for a value outside the eight enumerators.
    return "pending";
}

std::string_view status_label(NodeStatus s) {
    return s == NodeStatus::Awaiting ? std::string_view("needs approval") : status_word(s);
}

bool blocks_dependants(NodeStatus s) {
    return s == NodeStatus::Skipped || s == NodeStatus::Failed || s == NodeStatus::Rejected || s == NodeStatus::Blocked;
}

// `command` is formatted before `program` and `args` are moved, so it sees their contents. For
// example, `("x", "git", {"pull", "--rebase"})` gives `git pull --rebase`, and empty args leave a
// trailing blank.
Remedy Remedy::make(std::string label, std::string program, std::vector<std::string> args) {
    Remedy r;
    r.label = std::move(label);
    r.command = fmt::format("{} {}", program, fmt::join(args, " "));
    r.program = std::move(program);
    r.args = std::move(args);
    return r;
}

std::vector<std::string> NodeRun::included_keys() const {
    std::vector<std::string> out;
    for (const ProposalItem& i : items)
        if (i.included) out.push_back(i.key);
    return out;
}

RunState RunState::fresh(const Graph& graph) {
    RunState s;
    // `try_emplace` keeps one record per id even when ids repeat.
    for (const NodeSpec& n : graph.nodes) s.runs.try_emplace(n.id);
    return s;
}

// A dep with no record, such as an unknown id, is never Done, so its node is never returned.
std::optional<NodeSpec> RunState::next_ready(const Graph& graph) const {
    for (const NodeSpec& n : graph.nodes) {
        auto it = runs.find(n.id);
        if (it != runs.end() && it->second.status != NodeStatus::Pending) continue;
        bool ready = true;
        for (const std::string& d : n.deps) {
            auto dit = runs.find(d);
            if (dit == runs.end() || dit->second.status != NodeStatus::Done) {
                ready = false;
                break;
            }
        }
        if (ready) return n;
    }
    return std::nullopt;
}

// `operator[]` creates a default Pending record first when none exists.
void RunState::set_status(const std::string& id, NodeStatus status) { runs[id].status = status; }

// Passes repeat until one changes nothing, so blocking flows down chains in any graph order. For
// example, with order c, b, a, c depending on b, b depending on a, and a Failed: pass 1 blocks b,
// pass 2 blocks c, and pass 3 ends the loop. Each change turns Pending into Blocked, so the loop
// ends.
void RunState::propagate_block(const Graph& graph) {
    bool changed = true;
    while (changed) {
        changed = false;
        for (const NodeSpec& n : graph.nodes) {
            auto it = runs.find(n.id);
            if (it != runs.end() && it->second.status != NodeStatus::Pending) continue;
            for (const std::string& d : n.deps) {
                auto dit = runs.find(d);
                if (dit != runs.end() && blocks_dependants(dit->second.status)) {
                    runs[n.id].status = NodeStatus::Blocked;
                    changed = true;
                    break;
                }
            }
        }
    }
}

// The decision is erased even when `id` has no record. Remedies and artifacts are kept.
void RunState::retry_from(const std::string& id, const Graph& graph) {
    decisions.erase(id);
    if (auto it = runs.find(id); it != runs.end()) {
        NodeRun& r = it->second;
        r.status = NodeStatus::Pending;
        r.summary.clear();
        r.output.clear();
        r.proposal.clear();
        r.preview.clear();
        r.items.clear();
    }
    // This releases every Blocked node, not only those behind `id`. A later `propagate_block`
    // blocks again the nodes still behind a failure.
    for (const NodeSpec& n : graph.nodes) {
        auto it = runs.find(n.id);
        if (it != runs.end() && it->second.status == NodeStatus::Blocked) it->second.status = NodeStatus::Pending;
    }
}

// A missing name gives an empty string, the same as an empty artifact.
std::string RunState::artifact(const std::string& name) const {
    auto it = artifacts.find(name);
    return it == artifacts.end() ? std::string() : it->second;
}

}  // namespace services::graph
