#pragma once
// The right-hand pane of the workspace: the shown step's title, status and
// contract, and by its status the approval form, the one-click fixes, its
// diff or its output. Every decision goes to the run driver's handlers; the
// changed run comes back as new props.
#include <cstddef>
#include <optional>
#include <string>

#include "services/model/graph.hpp"
#include "services/run/driver.hpp"
#include "ui/ui.hpp"

namespace corvane::components::detail_pane {

struct DetailPaneProps {
    std::optional<services::graph::NodeSpec> spec;  // absent: no step selected
    services::graph::NodeRun run;
    // What running steps stream, read only while the shown step runs (so a
    // line renders the pane alone); the step's run is `run_key`'s.
    ui::Signal<services::driver::StepOutputs> outputs;
    std::optional<services::driver::RunKey> run_key;
    std::optional<std::string> diff;  // shown under "Diff"
    bool light = false;
    ui::Callback<void(std::string)> on_approve;
    ui::Callback<void(std::string)> on_reject;
    ui::Callback<void(std::string, std::string)> on_toggle;  // (step id, item key)
    ui::Callback<void(std::string, std::size_t)> on_remedy;  // (step id, remedy index)
    ui::Callback<void(std::string)> on_retry;
    ui::Callback<void()> on_cancel;

    bool operator==(const DetailPaneProps&) const = default;
};

class DetailPane : public ui::ComponentOf<DetailPaneProps> {
    ui::Signal<bool> show_files{false};  // the approval checklist is unfolded

public:
    ui::Element render() override;

private:
    ui::Element approval(const services::graph::NodeSpec& spec, const services::graph::NodeRun& run);
    ui::Element fixes(const services::graph::NodeSpec& spec, const services::graph::NodeRun& run);
    ui::Element diff_or_output(const services::graph::NodeSpec& spec, const services::graph::NodeRun& run,
                               const base::SharedText& output);
};

}  // namespace corvane::components::detail_pane
