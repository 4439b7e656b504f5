/*
 * Builds the detail pane's props from one render's view: it finds the shown step among the graph's
 * nodes, takes that step's record from the current run and picks a diff to show, then passes on
 * the output cell, run key, palette and run handlers. The handlers are empty when the view has no
 * current key.
 */
#include "screens/workspace/detail_pane_props.hpp"

namespace corvane::screens::workspace {

components::detail_pane::DetailPaneProps detail_pane_props(const WorkspaceView& view, const WorkspaceHandlers& handlers,
                                                           const ui::Signal<StepOutputs>& outputs, bool light) {
    components::detail_pane::DetailPaneProps p;
    for (const auto& n : view.graph.nodes)
        if (n.id == view.shown_node) p.spec = n;
    if (p.spec) {
        const auto& run = view.current_run;
        if (auto it = run.runs.find(p.spec->id); it != run.runs.end()) p.run = it->second;
        // The step's own diff artifact, else the reviewed diff for the merge.
        auto artifact = [&](const std::string& name) -> std::optional<std::string> {
            auto a = run.artifacts.find(name);
            if (a == run.artifacts.end()) return std::nullopt;
            return a->second;
        };
        // The first produced name that is "pr_diff" or "diff" decides, even if the run lacks it;
        // only a step producing neither, with id "merge", falls back to "pr_diff".
        bool named = false;
        for (const auto& name : p.spec->produces)
            if (name == "pr_diff" || name == "diff") {
                p.diff = artifact(name);
                named = true;
                break;
            }
        if (!named && p.spec->id == "merge") p.diff = artifact("pr_diff");
    }
    p.outputs = outputs;
    p.run_key = view.current_key;
    p.light = light;
    p.on_approve = handlers.on_approve;
    p.on_reject = handlers.on_reject;
    p.on_toggle = handlers.on_toggle;
    p.on_remedy = handlers.on_remedy;
    p.on_retry = handlers.on_retry;
    p.on_cancel = handlers.on_cancel;
    return p;
}

}  // namespace corvane::screens::workspace
