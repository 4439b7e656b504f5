/*
 * Renders one step card from its props. The step's status supplies a word shared by the dot and
 * status class names. The awaiting state adds a highlight class and the live gate tag. A click
 * reports the step's id through on_select.
 */
#include "components/node_card.hpp"

#include <fmt/format.h>

namespace corvane::components::node_card {

using services::graph::NodeStatus;

ui::Element NodeCard::render() {
    const auto& spec = props().spec;
    const NodeStatus status = props().status;
    const std::string& summary = props().summary;
    const bool awaiting = status == NodeStatus::Awaiting;
    const std::string word(services::graph::status_word(status));

    std::string classes = "node-card";
    if (props().selected) classes += " node-selected";
    if (awaiting) classes += " node-awaiting";

    // Awaiting outranks the gated flag; a step that is neither leaves gate default-constructed.
    ui::Element gate;
    if (awaiting)
        gate = ui::span({ui::cls("tag tag-gate tag-gate-live")}, "⏸ needs you");
    else if (spec.gated)
        gate = ui::span({ui::cls("tag tag-gate")}, "gated");

    // The click handler reads props() when clicked, so it reports the id of the latest render's
    // step. Dependencies are joined in order, e.g. deps {"lint", "build"} gives "after lint,
    // build".
    return ui::div(
        {ui::cls(classes), ui::on_click([this] { props().on_select(props().spec.id); })},
        ui::div({ui::cls("node-head")}, ui::span({ui::cls(fmt::format("dot dot-{}", word))}),
                ui::span({ui::cls("node-title")}, spec.title),
                spec.model ? ui::span({ui::cls("tag tag-model")}, "model") : ui::span({ui::cls("tag tag-det")}, "code"),
                std::move(gate)),
        ui::div({ui::cls("node-sub")}, spec.subtitle),
        spec.deps.empty() ? ui::none()
                          : ui::div({ui::cls("node-deps")}, fmt::format("after {}", fmt::join(spec.deps, ", "))),
        ui::div({ui::cls(fmt::format("node-status status-{}", word))},
                std::string(services::graph::status_label(status))),
        summary.empty() ? ui::none() : ui::div({ui::cls("node-summary")}, summary));
}

}  // namespace corvane::components::node_card
