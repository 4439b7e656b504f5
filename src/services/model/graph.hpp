#pragma once
// The run graph of a flow (nodes resolved against the catalogue) and the state
// of one run of it. Plain values; no operation here fails.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_list.hpp"
#include "base/shared_text.hpp"
#include "services/model/catalogue.hpp"

namespace services::graph {

using catalogue::StepKind;

// A node resolved for running.
struct NodeSpec {
    std::string id;
    std::string title;                  // the node's own when not empty, else the catalogue's
    std::string subtitle;               // likewise
    std::vector<std::string> deps;      // as written, unknown ids kept
    std::vector<std::string> needs;     // "{id}" already expanded
    std::vector<std::string> produces;  // "{id}" already expanded
    std::map<std::string, std::string> config;
    bool model = false;
    bool gated = false;  // the node's override when set, else the catalogue's default
    StepKind kind = StepKind::Preflight;

    bool operator==(const NodeSpec&) const = default;
};

// The nodes of one flow in flow order; built by `flowdef::FlowDef::to_graph`.
struct Graph {
    std::vector<NodeSpec> nodes;

    bool operator==(const Graph&) const = default;
};

enum class NodeStatus : std::uint8_t {
    Pending = 0,
    Running = 1,
    Awaiting = 2,
    Done = 3,
    Skipped = 4,
    Failed = 5,
    Rejected = 6,
    Blocked = 7,
};

// The class word: "pending", "running", "awaiting", "done", "skipped", "failed", "rejected", "blocked".
std::string_view status_word(NodeStatus s);
// The text shown: the class word, except "needs approval" for Awaiting.
std::string_view status_label(NodeStatus s);
// Skipped, Failed, Rejected and Blocked hold back the nodes that depend on them.
bool blocks_dependants(NodeStatus s);

// One line of an approval checklist.
struct ProposalItem {
    std::string key;  // the path, for a changed file
    std::string label;
    std::string note;
    bool included = false;

    bool operator==(const ProposalItem&) const = default;
};

// A one-click fix offered after a failure.
struct Remedy {
    std::string label;
    std::string command;  // "{program} {args joined by blanks}", for display
    std::string program;
    std::vector<std::string> args;
    std::string output;
    bool running = false;
    bool done = false;
    bool retry = true;  // clear: the fix gives the run up ("Abandon")

    // retry set, running/done clear, output empty. A fix that gives the run up clears `retry` afterwards.
    static Remedy make(std::string label, std::string program, std::vector<std::string> args);

    bool operator==(const Remedy&) const = default;
};

// The record of one node in one run.
struct NodeRun {
    std::string summary;
    base::SharedText output;  // grows line by line while the step runs; copies are cheap
    std::string proposal;
    std::string preview;
    base::SharedList<ProposalItem> items;  // the checklist; copies are cheap
    std::vector<Remedy> remedies;
    NodeStatus status = NodeStatus::Pending;

    // Keys of the ticked items, in item order.
    std::vector<std::string> included_keys() const;

    bool operator==(const NodeRun&) const = default;
};

// One run of a graph.
struct RunState {
    std::map<std::string, NodeRun> runs;
    std::map<std::string, std::string> artifacts;
    std::map<std::string, bool> decisions;  // true: approved, false: declined; absent: undecided
    bool started = false;

    // One pending record per node id; empty artifacts and decisions; `started` clear.
    static RunState fresh(const Graph& graph);

    // The first node, in graph order, that is pending (or has no record) and whose deps are all Done.
    std::optional<NodeSpec> next_ready(const Graph& graph) const;
    // Sets the status, creating a default record when there is none.
    void set_status(const std::string& id, NodeStatus status);
    // Marks Blocked every pending node behind a node that did not complete.
    void propagate_block(const Graph& graph);
    // Makes `id` pending again (texts and checklist cleared, remedies kept, decision removed)
    // and returns every Blocked node of the graph to Pending.
    void retry_from(const std::string& id, const Graph& graph);
    // The artifact's text, or the empty text.
    std::string artifact(const std::string& name) const;

    bool operator==(const RunState&) const = default;
};

}  // namespace services::graph
