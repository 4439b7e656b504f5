#pragma once
// One step of the selected flow in the step column: titles, the model and
// gate tags, what it waits for, its status in the shown run and its one-line
// result. A click selects the step.
#include <string>

#include "services/model/graph.hpp"
#include "ui/ui.hpp"

namespace corvane::components::node_card {

// Of the step's record only what the card shows, so a step's output growing
// leaves its card alone.
struct NodeCardProps {
    services::graph::NodeSpec spec;
    services::graph::NodeStatus status = services::graph::NodeStatus::Pending;
    std::string summary;
    bool selected = false;
    ui::Callback<void(std::string)> on_select;

    bool operator==(const NodeCardProps&) const = default;
};

class NodeCard : public ui::ComponentOf<NodeCardProps> {
public:
    ui::Element render() override;
};

}  // namespace corvane::components::node_card
