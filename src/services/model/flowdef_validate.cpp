// Flow validation and dependency ordering.
#include <fmt/format.h>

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
    std::vector<const NodeDef*> remaining;
    for (const NodeDef& n : flow.node) remaining.push_back(&n);
    std::vector<std::string> result;
    std::unordered_set<std::string_view> placed;
    for (;;) {
        std::vector<const NodeDef*> wave;
        for (const NodeDef* n : remaining) {
            bool ok = true;
            for (const std::string& d : n->deps)
                if (!placed.contains(d)) {
                    ok = false;
                    break;
                }
            if (ok) wave.push_back(n);
        }
        if (wave.empty()) break;
        std::unordered_set<std::string_view> wave_ids;
        for (const NodeDef* n : wave) wave_ids.insert(n->id);
        std::erase_if(remaining, [&](const NodeDef* n) { return wave_ids.contains(n->id); });
        for (const NodeDef* n : wave) result.push_back(n->id);
        for (const NodeDef* n : wave) placed.insert(n->id);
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

    auto nodes = by_id(flow.node);
    for (const NodeDef& n : flow.node) {
        const catalogue::StepInfo* info = catalogue::by_key(n.step);
        if (!info) continue;
        for (const catalogue::ConfigField& f : info->config_fields) {
            if (!f.required) continue;
            auto v = n.config.find(std::string(f.key));
            if (v == n.config.end() || base::text::is_blank(v->second)) out.push_back(Problem::missing_setting(n.id, base::text::lower(f.label)));
        }
        std::set<std::string> anc = ancestors(flow.node, n.id);
        std::vector<std::vector<std::string>> produced;
        for (const std::string& a : anc) {
            auto an = nodes.find(a);
            if (an == nodes.end()) continue;
            const catalogue::StepInfo* ai = catalogue::by_key(an->second->step);
            if (!ai) continue;
            produced.push_back(catalogue::expand(ai->produces, a));
        }
        for (const std::string& need : catalogue::expand(info->needs, n.id)) {
            bool found = false;
            for (const auto& p : produced)
                if (std::find(p.begin(), p.end(), need) != p.end()) {
                    found = true;
                    break;
                }
            if (!found) out.push_back(Problem::missing_input(n.id, need));
        }
    }
    return out;
}

}  // namespace services::flowdef
