#pragma once
// The layout's own handlers: the divider drag, the tabs and the hide dialog,
// and the pull-request rows. Each acts on the screen's state directly.
#include <cstdint>
#include <string>
#include <vector>

#include "components/divider.hpp"
#include "screens/workspace/workspace.hpp"

namespace corvane::screens::workspace {

// The screen's two dividers over its cells: 1 the sidebar, 2 the graph column.
components::divider::DividerDrag divider_drag(WorkspaceState& s);
// Mouse-down on a divider at pointer x.
void drag_begin(WorkspaceState& s, std::uint8_t mode, double x);
// Mouse-move over the body: the dragged column follows the pointer.
void drag_move(WorkspaceState& s, double x);
// Mouse-up or leaving the body: the drag ends and the widths are saved.
void drag_end(WorkspaceState& s);

// A tab's click: its flow, that flow's first step, no pull request.
void pick_flow(WorkspaceState& s, const std::string& flow_id);
// The hide dialog's "Hide": stores the hidden flow and, when it was the
// selected one, moves to the first visible flow (the pull request stays).
void hide_flow(WorkspaceState& s, const std::string& repo, const std::string& flow_id);
// "Show" of a hidden flow; the selection stays.
void show_flow(WorkspaceState& s, const std::string& repo, const std::string& flow_id);
// A pull-request row's click; nothing while another review of the repository runs.
void pick_pr(WorkspaceState& s, const std::string& number);

// Pull-request numbers of the repository's live review runs, in key order.
std::vector<std::string> running_reviews(const RunningSet& running, const std::string& repo);

}  // namespace corvane::screens::workspace
