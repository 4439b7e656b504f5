/*
 * Derives what the step column shows from a graph and its run state, then renders it. shown_step
 * picks the card to highlight, step_marks copies each run record's status and summary by step id,
 * and footer_link yields the pull request address once every step has settled. StepColumn turns
 * these props into one keyed node card per graph node, in graph order, followed by a footer link
 * when one is set.
 */
#include "components/step_column.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "components/node_card.hpp"
#include "components/pr_card.hpp"

namespace corvane::components::step_column {

using services::graph::NodeStatus;

std::string shown_step(const services::graph::Graph& graph, const std::string& selected,
                       const std::string& first_root) {
    // A selection that names no node of this graph, such as a step id from another flow, falls
    // back to first_root.
    const bool known =
        std::any_of(graph.nodes.begin(), graph.nodes.end(), [&](const auto& n) { return n.id == selected; });
    return known ? selected : first_root;
}

std::optional<std::string> footer_link(const services::graph::Graph& graph, const services::graph::RunState& run) {
    if (!run.started) return std::nullopt;
    for (const auto& n : graph.nodes) {
        auto it = run.runs.find(n.id);
        // A node without a record means the run has not finished, so there is no link.
        if (it == run.runs.end()) return std::nullopt;
        const NodeStatus s = it->second.status;
        // Any status other than these three counts as settled.
        if (s == NodeStatus::Pending || s == NodeStatus::Running || s == NodeStatus::Awaiting) return std::nullopt;
    }
    std::string url = run.artifact("pr_url");
    // A finished run with a missing or empty pr_url shows no footer.
    if (url.empty()) return std::nullopt;
    return url;
}

std::map<std::string, StepMark> step_marks(const services::graph::RunState& run) {
    std::map<std::string, StepMark> marks;
    // Records for ids that are not in the graph are copied too; StepColumn looks up only its own
    // graph's ids.
    for (const auto& [id, r] : run.runs) marks.emplace(id, StepMark{r.status, r.summary});
    return marks;
}

ui::Element StepColumn::render() {
    const auto& p = props();
    std::vector<ui::Element> cards;
    cards.reserve(p.graph.nodes.size());
    for (const auto& spec : p.graph.nodes) {
        auto it = p.marks.find(spec.id);
        node_card::NodeCardProps c;
        c.spec = spec;
        // A node without a mark keeps the default status and summary of its card props.
        if (it != p.marks.end()) {
            c.status = it->second.status;
            c.summary = it->second.summary;
        }
        c.selected = spec.id == p.shown;
        // The handler reads the props at click time, so it always calls the latest on_select.
        c.on_select = [this](std::string id) { props().on_select(std::move(id)); };
        cards.push_back(ui::keyed<node_card::NodeCard>(spec.id, std::move(c)));
    }

    ui::Element footer;
    if (const auto& link = p.link) {
        // A run's address came from a forge's output: only a web address becomes a link target.
        ui::Attrs attrs{ui::cls("footer-link"), ui::attr("target", "_blank")};
        // Without a web address, the anchor gets no href and shows only the text.
        if (pr_card::is_web_link(*link)) attrs.push_back(ui::href(*link));
        footer = ui::div({ui::cls("footer footer-ok")}, ui::a(std::move(attrs), *link));
    }
    return ui::fragment({ui::div({ui::cls("col-scroll")}, std::move(cards)), std::move(footer)});
}

}  // namespace corvane::components::step_column
