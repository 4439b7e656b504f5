#pragma once
// The steps of the selected flow as cards of the shown run, and the footer
// that links to the pull request once the run has finished with one.
#include <optional>
#include <string>

#include "services/model/graph.hpp"
#include "ui/ui.hpp"

namespace corvane::components::step_column {

// The step shown: `selected` when the graph has it, else `first_root`
// (the flow's first step without dependencies, "" when none).
std::string shown_step(const services::graph::Graph& graph, const std::string& selected, const std::string& first_root);

// The footer's link: the run's "pr_url" once it was started and every step
// has a record that is no longer pending, running or awaiting.
std::optional<std::string> footer_link(const services::graph::Graph& graph, const services::graph::RunState& run);

struct StepColumnProps {
    services::graph::Graph graph;
    services::graph::RunState run;  // the shown run (an empty one when none is stored)
    std::string shown;              // see shown_step
    ui::Callback<void(std::string)> on_select;

    bool operator==(const StepColumnProps&) const = default;
};

// The "col-scroll" list of cards followed by the footer.
class StepColumn : public ui::ComponentOf<StepColumnProps> {
public:
    ui::Element render() override;
};

}  // namespace corvane::components::step_column
