// The screen below its state: a bare outline until the panels arrive.
#include <vector>

#include "screens/workspace/workspace.hpp"

namespace corvane::screens::workspace {

ui::Element render_layout(Workspace& screen, const WorkspaceView& view, const WorkspaceHandlers& handlers) {
    WorkspaceState& s = screen.state();
    auto back = handlers.on_change_workspace;

    std::vector<ui::Element> rows;
    const std::optional<std::string>& selected = view.selected_repo;
    for (const auto& r : s.repos.get()) {
        auto select = handlers.on_select;
        std::string path = r.path;
        auto st = s.statuses.get().find(r.path);
        rows.push_back(ui::div({ui::key(r.path), ui::cls("repo-row"), ui::cls_if(selected && *selected == r.path, "active"),
                                ui::on_click([select, path] { select(path); })},
                               ui::div({ui::cls("repo-label")}, r.name),
                               ui::div({ui::cls("repo-path")},
                                       st == s.statuses.get().end() ? std::string() : st->second.summary())));
    }
    auto refresh = handlers.on_refresh;

    std::vector<ui::Element> steps;
    for (const auto& n : view.graph.nodes) {
        auto it = view.current_run.runs.find(n.id);
        auto status = it == view.current_run.runs.end() ? services::graph::NodeStatus::Pending : it->second.status;
        steps.push_back(ui::div({ui::key(n.id), ui::cls("node-card"), ui::cls_if(n.id == view.shown_node, "active")},
                                ui::span({ui::cls("node-title")}, n.title),
                                ui::span({ui::cls(std::string("node-status status-") +
                                                  std::string(services::graph::status_word(status)))},
                                         std::string(services::graph::status_label(status)))));
    }
    auto run = handlers.on_run;

    // The shown step, with the approval buttons the detail pane will carry.
    ui::Element detail = ui::none();
    if (view.current_key && !view.shown_node.empty()) {
        auto it = view.current_run.runs.find(view.shown_node);
        if (it != view.current_run.runs.end() && it->second.status == services::graph::NodeStatus::Awaiting) {
            auto approve = handlers.on_approve;
            auto reject = handlers.on_reject;
            std::string id = view.shown_node;
            detail = ui::div({ui::cls("approval")}, ui::pre({ui::cls("approval-body")}, it->second.proposal),
                             ui::div({ui::cls("approval-actions")},
                                     ui::button({ui::cls("btn btn-primary"), ui::on_click([approve, id] { approve(id); })},
                                                "Approve"),
                                     ui::button({ui::cls("btn btn-danger"), ui::on_click([reject, id] { reject(id); })},
                                                "Reject")));
        }
    }

    return ui::div(
        {ui::cls("screen")},
        ui::div({ui::cls("topbar")}, ui::span({ui::cls("topbar-brand")}, "Corvane"),
                ui::div({ui::cls("topbar-title")}, ui::span({ui::cls("topbar-path")}, screen.props().workspace)),
                ui::div({ui::cls("topbar-right")},
                        ui::button({ui::cls("btn"), ui::on_click([back] { back(); })}, "Welcome screen"))),
        ui::div({ui::cls("body")},
                ui::div({ui::cls("sidebar")},
                        ui::button({ui::cls("btn"), ui::on_click([refresh] { refresh(); })}, "Refresh"),
                        ui::div({ui::cls("repo-list")}, std::move(rows))),
                ui::div({ui::cls("graph-col")},
                        ui::div({ui::cls("col-head")}, ui::div({ui::cls("col-title")}, view.repo_name),
                                view.selected_repo
                                    ? ui::button({ui::cls("btn btn-primary"), ui::on_click([run] { run(); })}, "Run")
                                    : ui::none()),
                        ui::div({ui::cls("steps")}, std::move(steps))),
                ui::div({ui::cls("detail")}, std::move(detail))));
}

}  // namespace corvane::screens::workspace
