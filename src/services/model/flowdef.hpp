#pragma once
// Flow definitions, the flow book (flows.toml), and flow validation and ordering.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/model/catalogue.hpp"
#include "services/model/graph.hpp"

namespace services::flowdef {

// The ids of the built-in flows (FlowBook::defaults).
inline constexpr std::string_view kCommitFlow = "commit_and_pr";
inline constexpr std::string_view kReviewFlow = "review_and_merge";
// The flow the automatic selection suggests for a release that is due. None
// is built in: it is used only when the user's book has a flow of that id.
inline constexpr std::string_view kReleaseFlow = "release";

// One step of a flow.
struct NodeDef {
    std::string id;
    std::string step;      // a catalogue key (not checked here)
    std::string title;     // empty: the catalogue's title
    std::string subtitle;  // empty: the catalogue's subtitle
    std::vector<std::string> deps;
    std::optional<bool> gated;  // absent: the catalogue's default
    std::map<std::string, std::string> config;

    // A node with that id and step and nothing else set.
    static NodeDef from_catalogue(std::string id, std::string step);

    bool operator==(const NodeDef&) const = default;
};

// One flow; `node` order is flow order.
struct FlowDef {
    std::string id;
    std::string label;
    std::vector<NodeDef> node;

    // `base` when no node has it, else the first free "{base}_2", "{base}_3", ...
    std::string free_id(std::string_view base) const;
    // Id of the first node without deps, or the empty text.
    std::string first_node() const;
    // Removes every node with that id and every dep naming it.
    void remove_node(std::string_view id);
    // The run graph: one NodeSpec per node whose step is a catalogue key, in flow order.
    graph::Graph to_graph() const;

    bool operator==(const FlowDef&) const = default;
};

// The user's flows, in the order shown.
struct FlowBook {
    std::vector<FlowDef> flow;

    // The two built-in flows: commit_and_pr ("Commit → PR"), review_and_merge ("Review → Merge").
    static FlowBook defaults();
    // flows.toml of the data folder; the built-in flows when it is missing, invalid or holds no flow.
    static FlowBook load();
    // Writes the whole book to flows.toml; a failure is logged, nothing else.
    void save() const;

    // The first flow with that id, or nullptr.
    const FlowDef* get(std::string_view id) const;
    FlowDef* get(std::string_view id);
    // `base` when no flow has it, else the first free "{base}_2", "{base}_3", ...
    std::string free_flow_id(std::string_view base) const;
    // Appends a copy of flow `id` as "{id}_copy" (made free); the new id, or nullopt when no flow has `id`.
    std::optional<std::string> duplicate(std::string_view id);
    // The flows without validation problems, in book order (pointers into this book).
    std::vector<const FlowDef*> runnable() const;

    bool operator==(const FlowBook&) const = default;
};

// The flow book as flows.toml text, in the fixed layout; nullopt when a text is
// not valid UTF-8 (such a file could not be read back).
std::optional<std::string> to_toml(const FlowBook& book);
// Reads flows.toml text; nullopt when it is not a valid book. A valid book may hold no flow.
std::optional<FlowBook> parse_toml(std::string_view text);

// A constant list of texts as a list of texts (the built-in flows' deps).
std::vector<std::string> dep(std::initializer_list<std::string_view> ids);

// One validation finding. Only the fields of its kind are filled in.
struct Problem {
    enum class Kind : std::uint8_t {
        Empty = 0,
        NoRoot = 1,
        DuplicateId = 2,
        UnknownStep = 3,
        UnknownDep = 4,
        SelfDep = 5,
        Cycle = 6,
        MissingInput = 7,
        MissingSetting = 8,
    };

    Kind kind = Kind::Empty;
    std::string node;              // DuplicateId, UnknownStep, UnknownDep, SelfDep, MissingInput, MissingSetting
    std::string key;               // UnknownStep (step key), MissingInput (artifact name)
    std::string dep;               // UnknownDep
    std::string label;             // MissingSetting (lower-cased)
    std::vector<std::string> ids;  // Cycle

    static Problem empty();
    static Problem no_root();
    static Problem duplicate_id(std::string id);
    static Problem unknown_step(std::string node, std::string key);
    static Problem unknown_dep(std::string node, std::string dep);
    static Problem self_dep(std::string id);
    static Problem cycle(std::vector<std::string> ids);
    static Problem missing_input(std::string node, std::string key);
    static Problem missing_setting(std::string node, std::string label);

    // The user's one-line text.
    std::string message() const;
    // A text that tells problems apart, e.g. `UnknownDep { node: "a", dep: "x" }`.
    std::string debug() const;

    bool operator==(const Problem&) const = default;
};

// Every finding of the flow, in a fixed order; empty when the flow may run.
std::vector<Problem> validate(const FlowDef& flow);
// Node ids in dependency waves, roots first, node order inside a wave; unplaceable nodes left out.
std::vector<std::string> topological_order(const FlowDef& flow);
// Ids `id` depends on directly or through others (unknown ids included).
std::set<std::string> ancestors(const std::vector<NodeDef>& nodes, std::string_view id);
// Whether `node` may list `candidate` as a dep without closing a loop.
bool can_depend_on(const FlowDef& flow, std::string_view node, std::string_view candidate);
// Deps for a new node: [after] when a node has that id, else the current leaves in node order.
std::vector<std::string> default_deps(const FlowDef& flow, std::string_view after);

}  // namespace services::flowdef
