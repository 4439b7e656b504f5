#pragma once
// What the workspace hands its detail pane: the shown step of the current
// run graph, its record in the shown run and the cell of what running steps
// stream, the diff to show under "Diff", the palette and the run controls.
#include "components/detail_pane.hpp"
#include "screens/workspace/workspace.hpp"

namespace corvane::screens::workspace {

components::detail_pane::DetailPaneProps detail_pane_props(const WorkspaceView& view, const WorkspaceHandlers& handlers,
                                                           const ui::Signal<StepOutputs>& outputs, bool light);

}  // namespace corvane::screens::workspace
