#pragma once
// The workspace: the screen of a folder's window. Every piece of its state is
// a cell of `WorkspaceState` (created in this order, once); every value the
// panels derive from it is in `WorkspaceView`, computed on each render; every
// handler the panels are given is in `WorkspaceHandlers`. The run driver and
// the controls behind the handlers are in services/run/driver.hpp.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "components/branches_panel.hpp"
#include "components/repo_sidebar.hpp"
#include "screens/workspace/forge_map.hpp"
#include "runtime/result.hpp"
#include "services/clients/branches.hpp"
#include "services/clients/forge.hpp"
#include "services/clients/probe.hpp"
#include "services/model/flowdef.hpp"
#include "services/model/graph.hpp"
#include "services/model/store.hpp"
#include "services/model/store_discovery.hpp"
#include "services/run/driver.hpp"
#include "ui/ui.hpp"

namespace corvane::screens::workspace {

using services::driver::RunKey;
using services::driver::RunMap;
using services::driver::RunningSet;
using services::driver::StatusMap;
using services::driver::StepOutputs;

struct WorkspaceProps {
    std::string workspace;  // the folder, as the user opened it
    ui::Signal<services::store::LlmConfig> settings;
    ui::Signal<bool> light;
    ui::Signal<bool> theme_pinned;
    ui::Callback<void()> on_change_workspace;
    ui::Callback<void(std::string)> on_open_window;  // the same folder in a further window

    bool operator==(const WorkspaceProps&) const = default;
};

// The screen's state, in creation order. Built while the screen is built, so
// the cells belong to it and writes after it has gone do nothing.
struct WorkspaceState {
    explicit WorkspaceState(const WorkspaceProps& props);

    ui::Signal<std::vector<services::store::Repo>> repos;                        // 1 fixed for the screen's life
    ui::Signal<StatusMap> statuses;                                              // 2 last probe per repository
    ui::Signal<unsigned> probing;                                                // 3 probes of the refresh in flight
    ui::Signal<bool> auto_selected;                                              // 4 the first refresh has chosen
    ui::Signal<RunMap> run_states;                                               // 5 every run, alive or finished
    ui::Signal<std::optional<std::string>> selected_repo;                        // 6
    ui::Signal<services::flowdef::FlowBook> book;                                // 7
    ui::Signal<std::string> selected_flow;                                       // 8 the active tab
    ui::Signal<std::string> selected_pr;                                         // 9 "" = none
    ui::Signal<std::string> selected_node;                                       // 10 the step in the detail pane
    ui::Signal<RunningSet> running;                                              // 11 keys whose driver is alive
    ui::Signal<bool> show_settings;                                              // 12 the model dialog
    ui::Signal<bool> show_setup;                                                 // 13 the flow editor
    ui::Signal<services::store::RepoFlows> repo_flows;                           // 14 hidden flows
    ui::Signal<std::optional<std::pair<std::string, std::string>>> hide_dialog;  // 15 (repo, flow)
    ui::Signal<std::optional<std::string>> branches_repo;                        // 16
    ui::Signal<components::branches_panel::SharedBranchRows> branch_list;  // 17 null while listing
    ui::Signal<services::store::RepoBases> repo_bases;        // 18
    ui::Signal<std::optional<std::string>> branch_message;    // 19 last branch action's failure
    ui::Signal<std::optional<std::string>> branch_busy;       // 20 branch being deleted / PR'd
    ui::Signal<std::optional<std::string>> base_dialog_repo;  // 21
    ui::Signal<std::string> base_text;                        // 22
    ui::Signal<bool> show_hidden_flows;                       // 23
    ui::Signal<services::store::Layout> layout;               // 24 as stored at creation
    ui::Signal<double> sidebar_width;                         // 25
    ui::Signal<double> middle_width;                          // 26
    ui::Signal<std::uint8_t> drag_mode;                       // 27 0 none, 1 sidebar, 2 graph column
    ui::Signal<std::pair<double, double>> drag_start;         // 28 (pointer x, width)
    ui::Signal<StepOutputs> step_outputs;                     // 29 what running steps streamed; read by the pane
};

// Values computed from the state on every render (reading them subscribes
// the screen).
struct WorkspaceView {
    ForgeMap forge_map;                                             // per probed repository
    std::vector<std::pair<std::string, std::string>> flow_choices;  // (id, label) of the runnable flows
    std::optional<services::flowdef::FlowDef> flow;                 // the selected flow, runnable or not
    services::graph::Graph graph;                                   // its run graph; empty without a flow
    std::string first_root;                                         // its first step without deps, or ""
    std::optional<RunKey> current_key;                              // only while a repository is selected
    services::graph::RunState current_run;                          // the run under current_key, or empty
    std::string shown_node;                                         // selected_node when in the graph, else first_root
    std::optional<std::string> selected_repo;
    std::string repo_name;   // display name of the selected repository
    std::string model_name;  // for the top bar
};

// What the panels are given. The run controls act on the key of the render
// that made them; on_run reads the selection when it is clicked.
struct WorkspaceHandlers {
    ui::Callback<void()> on_run;
    ui::Callback<void(std::string)> on_approve;
    ui::Callback<void(std::string)> on_reject;
    ui::Callback<void(std::string, std::string)> on_toggle;  // step id, item key
    ui::Callback<void(std::string)> on_retry;
    ui::Callback<void(std::string, std::size_t)> on_remedy;  // step id, remedy index
    ui::Callback<void()> on_cancel;
    // The sidebar's three.
    ui::Callback<void(std::string)> on_select;  // repository path
    ui::Callback<void()> on_refresh;
    ui::Callback<void()> on_change_workspace;
};

class Workspace : public ui::ComponentOf<WorkspaceProps> {
public:
    Workspace();
    ui::Element render() override;

    WorkspaceState& state() { return state_; }
    // The driver's view of the cells.
    const services::driver::RunCells& cells() const { return cells_; }
    // The sidebar's rows, kept between renders.
    const std::shared_ptr<components::repo_sidebar::SidebarRows>& sidebar_rows() const { return sidebar_rows_; }

private:
    runtime::Task<void> mount();

    WorkspaceState state_;
    services::driver::RunCells cells_;
    std::shared_ptr<components::repo_sidebar::SidebarRows> sidebar_rows_ =
        std::make_shared<components::repo_sidebar::SidebarRows>();
};

// The values of one render.
WorkspaceView compute_view(const WorkspaceState& s, const WorkspaceProps& props);
// The handlers of one render.
WorkspaceHandlers make_handlers(Workspace& screen, const WorkspaceView& view);

// The screen below the state: top bar, columns, dialogs (layout.cpp).
ui::Element render_layout(Workspace& screen, const WorkspaceView& view, const WorkspaceHandlers& handlers);

// ---- refresh and selection ----

// Probes every repository once, in parallel, unless a refresh is in flight;
// the refresh that completes first makes the automatic selection.
void refresh_all(Workspace& screen);
// The same on the state, with the probe tasks in `tasks`.
void refresh_all(WorkspaceState& s, runtime::TaskScope& tasks);

// The repository the automatic selection picks from the probed statuses
// (the most urgent, first in folder order among equals), with the flow id
// its need suggests; none when no repository needs anything.
struct AutoPick {
    std::string repo;
    std::string flow;
    bool operator==(const AutoPick&) const = default;
};
std::optional<AutoPick> auto_pick(const std::vector<services::store::Repo>& repos, const StatusMap& statuses);

// The automatic selection after the first complete refresh, once per screen.
// A repository the user picked while the probes ran is kept.
void auto_select(WorkspaceState& s);

// (flow id, step id, pull-request number) to show for a repository the user
// picks: an awaiting step of its runs first, then a running one, else the
// first runnable flow and its first root.
struct Selection {
    std::string flow;
    std::string node;
    std::string pr;
    bool operator==(const Selection&) const = default;
};
Selection default_selection(const services::flowdef::FlowBook& book, const RunMap& runs, const std::string& repo);

// The sidebar's selection handler.
void select_repo(WorkspaceState& s, const std::string& path);

}  // namespace corvane::screens::workspace
