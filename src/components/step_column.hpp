#pragma once
// The steps of the selected flow as cards of the shown run, and the footer
// that links to the pull request once the run has finished with one.
#include <map>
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

// What a card shows of its step's record in the shown run.
struct StepMark {
    services::graph::NodeStatus status = services::graph::NodeStatus::Pending;
    std::string summary;

    bool operator==(const StepMark&) const = default;
};
// The marks of a run's steps, by step id; a step without a record has none.
std::map<std::string, StepMark> step_marks(const services::graph::RunState& run);

struct StepColumnProps {
    services::graph::Graph graph;
    std::map<std::string, StepMark> marks;  // step_marks of the shown run; a step without one is pending
    std::optional<std::string> link;        // see footer_link
    std::string shown;                      // see shown_step
    ui::Callback<void(std::string)> on_select;

    bool operator==(const StepColumnProps&) const = default;
};

// The "col-scroll" list of cards followed by the footer.
class StepColumn : public ui::ComponentOf<StepColumnProps> {
public:
    ui::Element render() override;
};

}  // namespace corvane::components::step_column
