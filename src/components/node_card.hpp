#pragma once
// One step of the selected flow in the step column: titles, the model and
// gate tags, what it waits for, its status in the shown run and its one-line
// result. A click selects the step.
#include <string>

#include "services/model/graph.hpp"
#include "ui/ui.hpp"

namespace corvane::components::node_card {

struct NodeCardProps {
    services::graph::NodeSpec spec;
    services::graph::NodeRun run;
    bool selected = false;
    ui::Callback<void(std::string)> on_select;

    bool operator==(const NodeCardProps&) const = default;
};

class NodeCard : public ui::ComponentOf<NodeCardProps> {
public:
    ui::Element render() override;
};

}  // namespace corvane::components::node_card
