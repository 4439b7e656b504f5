/*
 * Turns a flow's steps into a layered SVG drawing. layers gives each step id a level, and layout
 * groups the steps into one row per level, centres each row under the widest one and gives every
 * box its corner. edges_of lists the dependency pairs to connect. DagView::render rebuilds that
 * layout on every render, draws the edges first and then one clickable box per placed step. A
 * dependency that names no step of the flow is ignored throughout: it neither raises a level nor
 * draws an edge.
 */
#include "components/dag_view.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "services/model/catalogue.hpp"

namespace corvane::components::dag_view {

using services::flowdef::FlowDef;
using services::flowdef::NodeDef;

namespace {

// Pass after pass over the flow until nothing rises: where a cycle makes the
// levels climb until the pass limit, this is what defines them.
std::map<std::string, std::size_t> layers_by_passes(const FlowDef& flow) {
    std::map<std::string, std::size_t> level;
    // A step id listed twice shares one entry, and every entry starts at level 0.
    for (const auto& n : flow.node) level.emplace(n.id, 0);
    // There is at most one pass per step. Without a cycle the longest chain settles within that
    // many passes, while on a cycle each pass raises its steps by one more, so only the limit
    // stops them.
    for (std::size_t pass = 0; pass < flow.node.size(); ++pass) {
        bool changed = false;
        // Example: c needs b, b needs a, listed c, b, a. Pass one lifts c and b to 1, pass two
        // lifts c to 2, and pass three changes nothing.
        for (const auto& n : flow.node) {
            std::size_t want = 0;
            for (const auto& d : n.deps)
                if (auto it = level.find(d); it != level.end()) want = std::max(want, it->second + 1);
            auto& mine = level[n.id];
            if (want > mine) {
                mine = want;
                changed = true;
            }
        }
        // A pass that raised nothing means every level already equals one more than its highest
        // dependency's.
        if (!changed) break;
    }
    return level;
}

}  // namespace

std::map<std::string, std::size_t> layers(const FlowDef& flow) {
    // One visit per step and dependency, in a topological order (steps
    // sharing an id are one vertex); passes alone are quadratic for a chain
    // listed from its end.
    std::unordered_map<std::string_view, std::size_t> index;
    // ids holds each distinct id once, in first-appearance order, as views into flow's own
    // strings, so they are valid only while flow is. index gives each id its vertex number.
    std::vector<std::string_view> ids;
    for (const auto& n : flow.node)
        if (index.try_emplace(n.id, ids.size()).second) ids.push_back(n.id);
    // waiting[d] lists the vertices that wait for d, and unmet counts each vertex's dependencies
    // present in the flow. A dependency named twice is listed twice and counted twice, so the two
    // still balance.
    std::vector<std::vector<std::size_t>> waiting(ids.size());
    std::vector<std::size_t> unmet(ids.size(), 0);
    for (const auto& n : flow.node) {
        const std::size_t me = index.at(n.id);
        for (const auto& d : n.deps)
            if (auto it = index.find(d); it != index.end()) {
                waiting[it->second].push_back(me);
                ++unmet[me];
            }
    }
    std::vector<std::size_t> order;
    order.reserve(ids.size());
    // Vertices with no dependency in the flow seed the order at level 0.
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (unmet[i] == 0) order.push_back(i);
    std::vector<std::size_t> level(ids.size(), 0);
    // order grows while it is read and so serves as the queue. A vertex enters only after all its
    // dependencies have, so level[u] is final when u is read. Example: a free, b needs a, c needs
    // a and b gives a 0, b 1, c 2.
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t u = order[k];
        for (std::size_t v : waiting[u]) {
            level[v] = std::max(level[v], level[u] + 1);
            if (--unmet[v] == 0) order.push_back(v);
        }
    }
    // Vertices left out sit on or behind a cycle, as does a step that needs itself. The whole flow
    // is then levelled by passes, so levels may climb high and skip values.
    if (order.size() < ids.size()) return layers_by_passes(flow);
    std::map<std::string, std::size_t> out;
    for (std::size_t i = 0; i < ids.size(); ++i) out.emplace(std::string(ids[i]), level[i]);
    return out;
}

std::vector<std::pair<std::string, std::string>> edges_of(const FlowDef& flow) {
    // Pairs are (dependency, waiting step) in flow order. A step listed twice, or a dependency
    // repeated, yields its edge again.
    std::set<std::string_view> ids;
    for (const auto& n : flow.node) ids.insert(n.id);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& n : flow.node)
        for (const auto& d : n.deps)
            if (ids.count(d)) out.emplace_back(d, n.id);
    return out;
}

namespace {

double row_width(std::size_t n) {
    // This is n boxes with a gap between each pair: for 3 boxes it is 3·168 + 2·26 = 556, and 0
    // for none.
    return static_cast<double>(n) * kBoxWidth + static_cast<double>(n > 0 ? n - 1 : 0) * kGapX;
}

}  // namespace

Layout layout(const FlowDef& flow) {
    Layout out;
    const auto level = layers(flow);
    std::map<std::size_t, std::vector<std::string>> rows;
    // Each row keeps the flow's order. A step id listed twice is placed twice, both times on its
    // id's level.
    for (const auto& n : flow.node) rows[level.at(n.id)].push_back(n.id);

    std::size_t widest = 0, top = 0;
    for (const auto& [l, ids] : rows) {
        widest = std::max(widest, ids.size());
        top = std::max(top, l);
    }
    const double w = row_width(widest);
    for (const auto& [l, ids] : rows) {
        // Rows are centred on the widest. With a widest row of 3 (556), a one-box row starts at
        // (556 − 168) / 2 + 20 = 214. Level l puts the box top at 20 + l·98.
        const double x0 = (w - row_width(ids.size())) * 0.5 + kMargin;
        for (std::size_t i = 0; i < ids.size(); ++i)
            out.placed.push_back(Placed{ids[i], l, x0 + static_cast<double>(i) * (kBoxWidth + kGapX),
                                        kMargin + static_cast<double>(l) * (kBoxHeight + kGapY)});
    }
    // Sorts by level, then by x truncated to a whole number; entries with equal keys keep their
    // order.
    std::stable_sort(out.placed.begin(), out.placed.end(), [](const Placed& a, const Placed& b) {
        if (a.level != b.level) return a.level < b.level;
        return static_cast<std::int64_t>(a.x) < static_cast<std::int64_t>(b.x);
    });
    out.edges = edges_of(flow);

    out.width = w + 2 * kMargin;
    // From the highest level used, not the number of rows: the levels of a
    // cycle are not contiguous, and counting rows would cut its boxes off.
    const std::size_t r = rows.empty() ? 0 : top + 1;
    // Example: a highest level of 2 gives 3·52 + 2·46 + 40 = 288.
    out.height = static_cast<double>(r) * kBoxHeight + static_cast<double>(r > 0 ? r - 1 : 0) * kGapY + 2 * kMargin;
    return out;
}

namespace {

const Placed* find_placed(const Layout& l, const std::string& id) {
    for (const auto& p : l.placed)
        if (p.id == id) return &p;
    return nullptr;
}

const NodeDef* find_node(const FlowDef& f, const std::string& id) {
    for (const auto& n : f.node)
        if (n.id == id) return &n;
    return nullptr;
}

}  // namespace

ui::Element DagView::render() {
    const FlowDef& flow = props().flow;
    if (flow.node.empty())
        return ui::div({ui::cls("dag-empty")}, "This flow has no steps yet. Add one from the right.");

    const Layout l = layout(flow);
    std::vector<ui::Element> parts;
    parts.reserve(l.edges.size() + l.placed.size());
    // Edges go first, so the boxes drawn after them cover their ends.
    for (const auto& [from, to] : l.edges) {
        // Both lookups are linear and take the first box with the id. An edge missing either box
        // is not drawn.
        const Placed* a = find_placed(l, from);
        const Placed* b = find_placed(l, to);
        if (!a || !b) continue;
        const double x1 = a->x + kBoxWidth / 2, y1 = a->y + kBoxHeight;
        const double x2 = b->x + kBoxWidth / 2, y2 = b->y;
        const double mid = (y1 + y2) * 0.5;
        // The path is a cubic curve from the bottom centre of the dependency's box to the top
        // centre of the waiting box. Both control points lie at the vertical midpoint, so the
        // curve leaves and arrives vertically.
        const std::string d = fmt::format("M {0} {1} C {0} {2}, {3} {2}, {3} {4}", ui::num(x1), ui::num(y1),
                                          ui::num(mid), ui::num(x2), ui::num(y2));
        parts.push_back(ui::path({ui::key(fmt::format("{}->{}", from, to)), ui::cls("dag-edge"),
                                  ui::attr("fill", "none"), ui::attr("d", d)}));
    }

    const std::string& selected = props().selected;
    for (const auto& p : l.placed) {
        const NodeDef* n = find_node(flow, p.id);
        if (!n) continue;
        const auto* entry = services::catalogue::by_key(n->step);
        const bool broken = entry == nullptr;
        // The step's own title comes first, then the catalogue entry's title. A step unknown to
        // the catalogue shows its raw step key.
        std::string title_text = !n->title.empty() ? n->title : (!broken ? std::string(entry->title) : n->step);
        const char* meta = broken ? "unknown step" : (entry->model ? "model" : "code");
        // An explicit gated setting on the step wins; otherwise only a known catalogue entry can
        // show the gate dot.
        const bool gate = n->gated ? *n->gated : (!broken && entry->gated);
        // The broken class wins over the selected one.
        const char* klass =
            broken ? "dag-node dag-node-broken" : (p.id == selected ? "dag-node dag-node-on" : "dag-node");
        // The handler is copied into the click closure together with the id, so a click calls the
        // handler of the props it was rendered with.
        auto on_select = props().on_select;
        parts.push_back(ui::g(
            {ui::key(p.id), ui::cls(klass), ui::on_click([on_select, id = p.id] { on_select(id); })},
            ui::rect({ui::attr("x", ui::num(p.x)), ui::attr("y", ui::num(p.y)), ui::attr("width", ui::num(kBoxWidth)),
                      ui::attr("height", ui::num(kBoxHeight)), ui::attr("rx", "8")}),
            ui::svg_text({ui::cls("dag-title"), ui::attr("x", ui::num(p.x + 12)), ui::attr("y", ui::num(p.y + 21))},
                         std::move(title_text)),
            ui::svg_text({ui::cls("dag-meta"), ui::attr("x", ui::num(p.x + 12)), ui::attr("y", ui::num(p.y + 38))},
                         meta),
            gate ? ui::circle({ui::cls("dag-gate"), ui::attr("cx", ui::num(p.x + kBoxWidth - 14)),
                               ui::attr("cy", ui::num(p.y + 14)), ui::attr("r", "4.5")})
                 : ui::none()));
    }

    // The viewBox matches width and height, so one drawing unit is one pixel.
    const std::string w = ui::num(l.width), h = ui::num(l.height);
    return ui::div({ui::cls("dag-scroll")}, ui::svg({ui::cls("dag"), ui::attr("width", w), ui::attr("height", h),
                                                     ui::attr("viewBox", fmt::format("0 0 {} {}", w, h))},
                                                    std::move(parts)));
}

}  // namespace corvane::components::dag_view
