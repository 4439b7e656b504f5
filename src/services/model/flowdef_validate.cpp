// Flow validation and dependency ordering.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/escape.hpp"
#include "base/text.hpp"
#include "services/model/flowdef.hpp"

namespace services::flowdef {

namespace {

using base::escape::quoted;

// Id -> node; when ids repeat, the last node counts.
std::unordered_map<std::string_view, const NodeDef*> by_id(const std::vector<NodeDef>& nodes) {
    std::unordered_map<std::string_view, const NodeDef*> m;
    for (const NodeDef& n : nodes) m[n.id] = &n;
    return m;
}

// For every node whose step is known and each of its needs (expanded, in
// order): whether some ancestor of the node's id produces it. The ancestors
// of an id are those of `ancestors`: the deps of the last node with the id,
// followed through the last node of each dep id. Rather than one ancestor
// walk per node, each produced name that some node needs is traced back
// once from its producers to everything that depends on them, so the cost
// is (nodes + deps) per such name, and the names come from the catalogue.
std::vector<std::vector<bool>> inputs_satisfied(const FlowDef& flow) {
    const std::vector<NodeDef>& nodes = flow.node;
    // One vertex per distinct id, standing for the last node with that id.
    std::unordered_map<std::string_view, std::size_t> vertex;
    std::vector<const NodeDef*> last;
    for (const NodeDef& n : nodes) {
        auto [it, fresh] = vertex.try_emplace(n.id, last.size());
        if (fresh)
            last.push_back(&n);
        else
            last[it->second] = &n;
    }
    const std::size_t v_count = last.size();
    // dependents[d]: the vertices whose deps name d.
    std::vector<std::vector<std::size_t>> dependents(v_count);
    for (std::size_t v = 0; v < v_count; ++v)
        for (const std::string& d : last[v]->deps)
            if (auto it = vertex.find(d); it != vertex.end()) dependents[it->second].push_back(v);
    // The vertices producing each name.
    std::unordered_map<std::string, std::vector<std::size_t>> producers;
    for (std::size_t v = 0; v < v_count; ++v)
        if (const catalogue::StepInfo* info = catalogue::by_key(last[v]->step))
            for (std::string& name : catalogue::expand(info->produces, last[v]->id))
                producers[std::move(name)].push_back(v);

    // Who needs what: name -> (node index, position in its needs).
    std::vector<std::vector<bool>> result(nodes.size());
    std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> needed;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const catalogue::StepInfo* info = catalogue::by_key(nodes[i].step);
        if (!info) continue;
        std::vector<std::string> needs = catalogue::expand(info->needs, nodes[i].id);
        result[i].assign(needs.size(), false);
        for (std::size_t k = 0; k < needs.size(); ++k) needed[std::move(needs[k])].emplace_back(i, k);
    }

    std::vector<char> reaches(v_count, 0);  // the vertex or one of its ancestors produces the name
    std::vector<std::size_t> stack;
    for (const auto& [name, users] : needed) {
        auto p = producers.find(name);
        if (p == producers.end()) continue;
        std::fill(reaches.begin(), reaches.end(), 0);
        for (std::size_t v : p->second)
            if (!reaches[v]) {
                reaches[v] = 1;
                stack.push_back(v);
            }
        while (!stack.empty()) {
            std::size_t v = stack.back();
            stack.pop_back();
            for (std::size_t w : dependents[v])
                if (!reaches[w]) {
                    reaches[w] = 1;
                    stack.push_back(w);
                }
        }
        // Nodes sharing an id share their ancestors: each id's deps are read once per name.
        std::unordered_map<std::size_t, bool> by_vertex;
        for (auto [i, k] : users) {
            std::size_t self = vertex.at(nodes[i].id);
            auto [memo, fresh] = by_vertex.try_emplace(self, false);
            if (fresh)
                for (const std::string& d : last[self]->deps)
                    if (auto it = vertex.find(d); it != vertex.end() && reaches[it->second]) {
                        memo->second = true;
                        break;
                    }
            result[i][k] = memo->second;
        }
    }
    return result;
}

}  // namespace

Problem Problem::empty() { return Problem{}; }
Problem Problem::no_root() {
    Problem p;
    p.kind = Kind::NoRoot;
    return p;
}
Problem Problem::duplicate_id(std::string id) {
    Problem p;
    p.kind = Kind::DuplicateId;
    p.node = std::move(id);
    return p;
}
Problem Problem::unknown_step(std::string node, std::string key) {
    Problem p;
    p.kind = Kind::UnknownStep;
    p.node = std::move(node);
    p.key = std::move(key);
    return p;
}
Problem Problem::unknown_dep(std::string node, std::string dep) {
    Problem p;
    p.kind = Kind::UnknownDep;
    p.node = std::move(node);
    p.dep = std::move(dep);
    return p;
}
Problem Problem::self_dep(std::string id) {
    Problem p;
    p.kind = Kind::SelfDep;
    p.node = std::move(id);
    return p;
}
Problem Problem::cycle(std::vector<std::string> ids) {
    Problem p;
    p.kind = Kind::Cycle;
    p.ids = std::move(ids);
    return p;
}
Problem Problem::missing_input(std::string node, std::string key) {
    Problem p;
    p.kind = Kind::MissingInput;
    p.node = std::move(node);
    p.key = std::move(key);
    return p;
}
Problem Problem::missing_setting(std::string node, std::string label) {
    Problem p;
    p.kind = Kind::MissingSetting;
    p.node = std::move(node);
    p.label = std::move(label);
    return p;
}

std::string Problem::message() const {
    switch (kind) {
        case Kind::Empty: return "This flow has no steps.";
        case Kind::NoRoot:
            return "Every step depends on another, so nothing can start. At least one step needs no dependencies.";
        case Kind::DuplicateId: return fmt::format("Two steps are both called `{}`.", node);
        case Kind::UnknownStep: return fmt::format("`{}` uses the step `{}`, which does not exist.", node, key);
        case Kind::UnknownDep: return fmt::format("`{}` depends on `{}`, which is not in this flow.", node, dep);
        case Kind::SelfDep: return fmt::format("`{}` depends on itself.", node);
        case Kind::Cycle:
            return fmt::format("These steps depend on each other in a loop: {}.", fmt::join(ids, " → "));
        case Kind::MissingInput:
            return fmt::format("`{}` reads `{}`, but nothing it depends on produces it.", node, key);
        case Kind::MissingSetting: return fmt::format("`{}` needs its {} filled in before it can run.", node, label);
    }
    return {};
}

std::string Problem::debug() const {
    switch (kind) {
        case Kind::Empty: return "Empty";
        case Kind::NoRoot: return "NoRoot";
        case Kind::DuplicateId: return fmt::format("DuplicateId({})", quoted(node));
        case Kind::UnknownStep: return fmt::format("UnknownStep {{ node: {}, key: {} }}", quoted(node), quoted(key));
        case Kind::UnknownDep: return fmt::format("UnknownDep {{ node: {}, dep: {} }}", quoted(node), quoted(dep));
        case Kind::SelfDep: return fmt::format("SelfDep({})", quoted(node));
        case Kind::Cycle: {
            std::vector<std::string> q;
            for (const std::string& id : ids) q.push_back(quoted(id));
            return fmt::format("Cycle([{}])", fmt::join(q, ", "));
        }
        case Kind::MissingInput:
            return fmt::format("MissingInput {{ node: {}, key: {} }}", quoted(node), quoted(key));
        case Kind::MissingSetting:
            return fmt::format("MissingSetting {{ node: {}, label: {} }}", quoted(node), quoted(label));
    }
    return {};
}

std::vector<std::string> topological_order(const FlowDef& flow) {
    // Waves by counting: a node joins the wave after the one that places the
    // last of its (distinct) deps. Every node and dep is looked at a bounded
    // number of times, so a long chain costs no more than a wide flow.
    const std::size_t n = flow.node.size();
    std::unordered_map<std::string_view, std::vector<std::size_t>> waiting;  // dep id -> nodes
    std::unordered_map<std::string_view, std::vector<std::size_t>> with_id;  // id -> nodes
    std::vector<std::size_t> missing(n, 0);  // deps not placed yet
    std::vector<std::size_t> wave;
    for (std::size_t i = 0; i < n; ++i) {
        const NodeDef& node = flow.node[i];
        with_id[node.id].push_back(i);
        std::unordered_set<std::string_view> distinct(node.deps.begin(), node.deps.end());
        missing[i] = distinct.size();
        for (std::string_view d : distinct) waiting[d].push_back(i);
        if (missing[i] == 0) wave.push_back(i);
    }
    std::vector<char> removed(n, 0);
    std::unordered_set<std::string_view> placed;
    std::vector<std::string> result;
    while (!wave.empty()) {
        // Nodes sharing an id with a wave node leave with it, ready or not.
        for (std::size_t i : wave)
            for (std::size_t same : with_id[flow.node[i].id]) removed[same] = 1;
        for (std::size_t i : wave) result.push_back(flow.node[i].id);
        std::vector<std::size_t> next;
        for (std::size_t i : wave) {
            std::string_view id = flow.node[i].id;
            if (!placed.insert(id).second) continue;
            auto w = waiting.find(id);
            if (w == waiting.end()) continue;
            for (std::size_t j : w->second)
                if (--missing[j] == 0 && !removed[j]) next.push_back(j);
        }
        std::sort(next.begin(), next.end());  // node order inside a wave
        wave = std::move(next);
    }
    return result;
}

std::set<std::string> ancestors(const std::vector<NodeDef>& nodes, std::string_view id) {
    auto m = by_id(nodes);
    std::set<std::string> out;
    auto it = m.find(id);
    if (it == m.end()) return out;
    std::vector<std::string_view> stack(it->second->deps.begin(), it->second->deps.end());
    while (!stack.empty()) {
        std::string_view d = stack.back();
        stack.pop_back();
        if (!out.emplace(d).second) continue;
        if (auto dn = m.find(d); dn != m.end())
            for (const std::string& dd : dn->second->deps) stack.push_back(dd);
    }
    return out;
}

bool can_depend_on(const FlowDef& flow, std::string_view node, std::string_view candidate) {
    if (node == candidate) return false;
    return !ancestors(flow.node, candidate).contains(std::string(node));
}

std::vector<std::string> default_deps(const FlowDef& flow, std::string_view after) {
    if (!after.empty())
        for (const NodeDef& n : flow.node)
            if (n.id == after) return {std::string(after)};
    std::unordered_set<std::string_view> depended;
    for (const NodeDef& n : flow.node)
        for (const std::string& d : n.deps) depended.insert(d);
    std::vector<std::string> leaves;
    for (const NodeDef& n : flow.node)
        if (!depended.contains(n.id)) leaves.push_back(n.id);
    return leaves;
}

std::vector<Problem> validate(const FlowDef& flow) {
    std::vector<Problem> out;
    if (flow.node.empty()) {
        out.push_back(Problem::empty());
        return out;
    }

    std::unordered_set<std::string_view> seen;
    for (const NodeDef& n : flow.node) {
        if (!seen.insert(n.id).second) out.push_back(Problem::duplicate_id(n.id));
        if (!catalogue::by_key(n.step)) out.push_back(Problem::unknown_step(n.id, n.step));
    }

    for (const NodeDef& n : flow.node)
        for (const std::string& d : n.deps) {
            if (d == n.id)
                out.push_back(Problem::self_dep(n.id));
            else if (!seen.contains(d))
                out.push_back(Problem::unknown_dep(n.id, d));
        }

    bool has_root = false;
    for (const NodeDef& n : flow.node) has_root = has_root || n.deps.empty();
    if (!has_root) out.push_back(Problem::no_root());

    std::vector<std::string> order = topological_order(flow);
    if (order.size() < flow.node.size()) {
        std::unordered_set<std::string_view> placed(order.begin(), order.end());
        std::vector<std::string> stuck;
        for (const NodeDef& n : flow.node)
            if (!placed.contains(n.id)) stuck.push_back(n.id);
        if (!stuck.empty()) out.push_back(Problem::cycle(std::move(stuck)));
    }

    std::vector<std::vector<bool>> satisfied = inputs_satisfied(flow);
    for (std::size_t i = 0; i < flow.node.size(); ++i) {
        const NodeDef& n = flow.node[i];
        const catalogue::StepInfo* info = catalogue::by_key(n.step);
        if (!info) continue;
        for (const catalogue::ConfigField& f : info->config_fields) {
            if (!f.required) continue;
            auto v = n.config.find(std::string(f.key));
            if (v == n.config.end() || base::text::is_blank(v->second)) out.push_back(Problem::missing_setting(n.id, base::text::lower(f.label)));
        }
        std::vector<std::string> needs = catalogue::expand(info->needs, n.id);
        for (std::size_t k = 0; k < needs.size(); ++k)
            if (!satisfied[i][k]) out.push_back(Problem::missing_input(n.id, std::move(needs[k])));
    }
    return out;
}

}  // namespace services::flowdef
