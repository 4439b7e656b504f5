// The screen below its state: top bar, the three columns with their two
// dividers, the column head, and the dialogs over the screen. The panels
// are components; this file places them and holds the handlers of the
// dividers, the tabs, the hide dialog and the pull-request list.
#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "components/divider.hpp"
#include "components/flow_tabs.hpp"
#include "components/forge_icon.hpp"
#include "components/repo_sidebar.hpp"
#include "components/run_panel.hpp"
#include "components/settings_panel.hpp"
#include "components/step_column.hpp"
#include "screens/setup/setup.hpp"
#include "screens/workspace/branch_actions.hpp"
#include "screens/workspace/detail_pane_props.hpp"
#include "screens/workspace/layout.hpp"

namespace corvane::screens::workspace {

namespace ft = components::flow_tabs;
namespace rp = components::run_panel;
namespace store = services::store;

namespace {

// With no hidden entry for the repository this returns a function-local static empty list, so
// callers may hold the result by reference without it dangling.
const std::vector<std::string>& hidden_of(const store::RepoFlows& flows, const std::string& repo) {
    static const std::vector<std::string> none;
    auto it = flows.hidden.find(repo);
    return it == flows.hidden.end() ? none : it->second;
}

}  // namespace

// Keys with an empty pull-request number are skipped, so a review run that has no pull request
// never counts as running here.
std::vector<std::string> running_reviews(const RunningSet& running, const std::string& repo) {
    std::vector<std::string> out;
    for (const auto& k : running)
        if (k.repo == repo && k.flow == services::flowdef::kReviewFlow && !k.pr.empty()) out.push_back(k.pr);
    return out;
}

// Builds a new drag object over the screen's width, mode and start cells on each call; begin, move
// and end each use their own object but act on the same cells.
components::divider::DividerDrag divider_drag(WorkspaceState& s) {
    return {s.sidebar_width, s.middle_width, false, s.drag_mode, s.drag_start};
}

void drag_begin(WorkspaceState& s, std::uint8_t mode, double x) { divider_drag(s).begin(mode, x); }
void drag_move(WorkspaceState& s, double x) { divider_drag(s).move(x); }
void drag_end(WorkspaceState& s) { divider_drag(s).end(); }

// The pull request is cleared so the new flow starts from a run key without one, and the step is
// taken from the same book snapshot.
void pick_flow(WorkspaceState& s, const std::string& id) {
    s.selected_flow.set(id);
    s.selected_node.set(ft::first_step(s.book.peek(), id));
    s.selected_pr.set(std::string());
}

// The hidden list is saved right after the update, and the hide dialog closes in every case, even
// when the hidden flow was not the selected one.
void hide_flow(WorkspaceState& s, const std::string& repo, const std::string& id) {
    s.repo_flows.update([&](store::RepoFlows& f) { f.hide(repo, id); });
    store::save_repo_flows(s.repo_flows.peek());
    if (s.selected_repo.peek() == repo && s.selected_flow.peek() == id) {
        const auto& book = s.book.peek();
        // The next flow is chosen against the list just updated; the step is set before the flow,
        // both from the same book.
        std::string next = ft::next_visible(book, hidden_of(s.repo_flows.peek(), repo));
        s.selected_node.set(ft::first_step(book, next));
        s.selected_flow.set(std::move(next));
    }
    s.hide_dialog.set(std::nullopt);
}

// Unlike hiding, nothing else changes here: selection, dialog and pull request stay as they are.
void show_flow(WorkspaceState& s, const std::string& repo, const std::string& id) {
    s.repo_flows.update([&](store::RepoFlows& f) { f.show(repo, id); });
    store::save_repo_flows(s.repo_flows.peek());
}

// The lock is checked against the selected repository's live review runs, using an empty path when
// none is selected; a successful pick clears the selected step.
void pick_pr(WorkspaceState& s, const std::string& number) {
    if (rp::review_locked(s.selected_flow.peek(), number,
                          running_reviews(s.running.peek(), s.selected_repo.peek().value_or(std::string()))))
        return;
    s.selected_pr.set(number);
    s.selected_node.set(std::string());
}

namespace {

// Each button captures only a cell handle, so its click changes shared state directly; the theme
// button pins the theme before flipping it, and its label names the palette a click switches to.
ui::Element top_bar(Workspace& screen, const WorkspaceView& view) {
    WorkspaceState& s = screen.state();
    auto light = screen.props().light;
    auto pinned = screen.props().theme_pinned;
    auto setup = s.show_setup;
    auto settings = s.show_settings;
    return ui::div({ui::cls("topbar")}, ui::span({ui::cls("topbar-brand")}, "Corvane"),
                   ui::div({ui::cls("topbar-title")}, ui::span({ui::cls("topbar-path")}, screen.props().workspace)),
                   ui::div({ui::cls("topbar-right")},
                           ui::button({ui::cls("btn btn-ghost"), ui::on_click([setup] { setup.set(true); })}, "Setup"),
                           ui::button({ui::cls("btn btn-ghost"), ui::on_click([settings] { settings.set(true); })},
                                      view.model_name),
                           ui::button({ui::cls("btn btn-ghost"), ui::on_click([light, pinned] {
                                           pinned.set(true);
                                           light.set(!light.peek());
                                       })},
                                      light.get() ? "Dark" : "Light")));
}

ui::Element column_head(Workspace& screen, const WorkspaceView& view, const WorkspaceHandlers& handlers,
                        const std::string& path) {
    WorkspaceState& s = screen.state();
    const StatusMap& statuses = s.statuses.get();
    auto st = statuses.find(path);
    const services::probe::RepoStatus* status = st == statuses.end() ? nullptr : &st->second;

    ui::Element mark;
    if (const auto* f = view.forge_map.find(path)) mark = ui::child<components::forge_icon::ForgeIcon>({*f, 16});

    // A known, non-empty branch is shown with the branch mark; otherwise the repository path
    // stands in.
    ui::Element branch = status && !status->branch.empty()
                             ? ui::span({ui::cls("col-branch")}, fmt::format("⑂ {}", status->branch))
                             : ui::span({}, path);
    ui::Element release;
    // The release note appears only when the repository is releasable and has at least one
    // unreleased item.
    if (status && status->release.releasable && status->release.unreleased > 0)
        release = ui::span({ui::cls("col-release")}, fmt::format("⬆ {}", status->release.summary()));

    // A repository with no stored base shows "auto".
    const auto& bases = s.repo_bases.get().base;
    auto base = bases.find(path);
    const std::string base_text = base == bases.end() ? "auto" : base->second;

    rp::RunButtonProps run;
    const std::string& flow = s.selected_flow.get();
    const std::string& pr = s.selected_pr.get();
    // The offer comes from the probe status (none before the first probe), whether any probe is in
    // flight, the selected flow and pull request, and whether the shown run has started.
    run.offer = services::probe::affordance(status ? std::optional(*status) : std::nullopt, s.probing.get() > 0, flow,
                                            pr, view.current_run.started);
    // This needs a current key, and the view has one only while a repository is selected.
    run.running_here = view.current_key && s.running.get().count(*view.current_key) > 0;
    // This uses the same lock check as pick_pr and the retry handler, so all three refuse while
    // another review of this repository runs.
    run.locked = rp::review_locked(flow, pr, running_reviews(s.running.get(), path));
    run.on_run = handlers.on_run;

    // Branches and Base: the branch actions open their dialogs.
    BranchActions actions(branch_cells(s), screen.tasks());
    services::forge::Forge forge;
    if (const auto* f = view.forge_map.find(path)) forge = *f;
    return ui::div(
        {ui::cls("col-head")}, std::move(mark),
        ui::div({ui::cls("col-head-main")}, ui::div({ui::cls("col-title"), ui::title(view.repo_name)}, view.repo_name),
                ui::div({ui::cls("col-sub"), ui::title(path)}, std::move(branch), std::move(release))),
        ui::button({ui::cls("btn btn-ghost"), ui::title("Local branches, and whether their pull request landed"),
                    ui::on_click([actions, path, forge]() mutable { actions.open_panel(path, forge); })},
                   "Branches"),
        ui::button({ui::cls("btn btn-ghost"), ui::title("Which branch this repository's pull requests target"),
                    ui::on_click([actions, path]() mutable { actions.open_base_dialog(path); })},
                   fmt::format("Base: {}", base_text)),
        ui::child<rp::RunButton>(std::move(run)));
}

ui::Element graph_column(Workspace& screen, const WorkspaceView& view, const WorkspaceHandlers& handlers,
                         const std::string& path) {
    WorkspaceState& s = screen.state();
    const auto& book = s.book.get();
    const auto& hidden = hidden_of(s.repo_flows.get(), path);
    const RunningSet& running = s.running.get();

    ft::FlowTabsProps tabs;
    tabs.tabs = ft::visible_tabs(book, hidden);
    // A tab counts as running when any live run key matches this repository and that flow,
    // whatever its pull request.
    for (auto& t : tabs.tabs)
        t.running = std::any_of(running.begin(), running.end(),
                                [&](const RunKey& k) { return k.repo == path && k.flow == t.id; });
    tabs.hidden = ft::hidden_items(book, hidden);
    tabs.selected = s.selected_flow.get();
    tabs.repo_name = view.repo_name;
    tabs.show_hidden = s.show_hidden_flows.get();
    WorkspaceState* st = &s;
    tabs.on_pick = [st](std::string id) { pick_flow(*st, id); };
    // Hide only opens the confirmation dialog with the repository and flow; the store changes only
    // when the dialog's Hide calls hide_flow.
    tabs.on_hide = [st, path](std::string id) { st->hide_dialog.set(std::make_pair(path, std::move(id))); };
    tabs.on_show = [st, path](std::string id) { show_flow(*st, path, id); };
    tabs.on_toggle_hidden = [st] { st->show_hidden_flows.set(!st->show_hidden_flows.peek()); };

    rp::PrListProps prs;
    prs.flow = s.selected_flow.get();
    // Until the repository's first probe, the list keeps its default pull-request fields.
    if (auto it = s.statuses.get().find(path); it != s.statuses.get().end()) {
        prs.pr = it->second.pr;
        prs.open_prs = it->second.open_prs;
        prs.open_prs_error = it->second.open_prs_error;
    }
    prs.selected_pr = s.selected_pr.get();
    prs.running_reviews = running_reviews(running, path);
    prs.on_pick = [st](std::string n) { pick_pr(*st, n); };

    components::step_column::StepColumnProps steps;
    steps.graph = view.graph;
    steps.marks = components::step_column::step_marks(view.current_run);
    steps.link = components::step_column::footer_link(view.graph, view.current_run);
    steps.shown = view.shown_node;
    // A step click sets only the selected step; the flow and pull request stay.
    steps.on_select = [st](std::string id) { st->selected_node.set(std::move(id)); };

    return ui::div({ui::cls("graph-col"), ui::style(fmt::format("width: {}px;", ui::num(s.middle_width.get())))},
                   column_head(screen, view, handlers, path), ui::child<ft::FlowTabs>(std::move(tabs)),
                   ui::child<rp::PrList>(std::move(prs)),
                   ui::child<components::step_column::StepColumn>(std::move(steps)));
}

// The detail pane of the shown step.
ui::Element detail_column(Workspace& screen, const WorkspaceView& view, const WorkspaceHandlers& handlers) {
    // The pane gets the step-output cell itself, not a snapshot, and reads the light flag at
    // render time.
    auto props = detail_pane_props(view, handlers, screen.state().step_outputs, screen.props().light.get());
    return ui::div({ui::cls("detail-col")}, ui::child<components::detail_pane::DetailPane>(std::move(props)));
}

// Renders nothing while no hide is pending; the path and id are copied out so the handlers keep
// them after the cell is cleared.
ui::Element hide_dialog(WorkspaceState& s) {
    const auto& open = s.hide_dialog.get();
    if (!open) return ui::none();
    const auto [path, id] = *open;
    ft::HideDialogProps p;
    p.flow_label = ft::flow_label(s.book.get(), id);
    p.repo_name = store::repo_name(s.repos.get(), path);
    WorkspaceState* st = &s;
    p.on_hide = [st, path, id] { hide_flow(*st, path, id); };
    p.on_cancel = [st] { st->hide_dialog.set(std::nullopt); };
    return ui::child<ft::HideDialog>(std::move(p));
}

}  // namespace

// The flow editor replaces the whole screen while it is open; otherwise the sidebar rows are
// synced, the columns or a placeholder are built, and the settings panel and the three dialogs
// follow the screen.
ui::Element render_layout(Workspace& screen, const WorkspaceView& view, const WorkspaceHandlers& handlers) {
    WorkspaceState& s = screen.state();
    // While the flow editor is open it is the whole screen; closing it reads
    // the book again, so its edits reach the tabs and the run graph at once.
    if (s.show_setup.get()) {
        WorkspaceState* st = &s;
        setup::SetupProps sp;
        sp.on_close = [st] {
            st->book.set(services::flowdef::FlowBook::load());
            st->show_setup.set(false);
        };
        return ui::child<setup::Setup>(std::move(sp));
    }

    const std::string& flow = s.selected_flow.get();
    const auto& repos = s.repos.get();
    const auto& rows = screen.sidebar_rows();
    // The shared rows object gets the current values along with the version numbers of the repos
    // and run-state cells.
    rows->sync(repos, s.statuses.get(), s.run_states.get(), flow, view.selected_repo,
               {{s.repos.version(), s.run_states.version()}});
    components::repo_sidebar::RepoSidebarProps side;
    side.rows = rows;
    side.rows_layout = rows->layout();
    side.workspace = screen.props().workspace;
    side.probing = s.probing.get();
    side.on_select = handlers.on_select;
    side.on_refresh = handlers.on_refresh;
    side.on_change_workspace = handlers.on_change_workspace;
    side.on_open_window = screen.props().on_open_window;
    side.width = s.sidebar_width.get();

    WorkspaceState* st = &s;
    ui::Element columns;
    // With no repository selected, a placeholder counting the discovered repositories replaces
    // both right columns and their divider; for example, 12 repositories read "12 found in this
    // folder".
    if (!view.selected_repo) {
        columns = ui::div(
            {ui::cls("placeholder")}, ui::div({ui::cls("placeholder-title")}, "Pick a repository"),
            ui::div({ui::cls("placeholder-sub")},
                    fmt::format("{} found in this folder. Selecting one shows the flow it will run.", repos.size())));
    } else {
        // Divider 2 sits between the graph column and the detail pane; divider 1, between the
        // sidebar and the columns, is placed below.
        columns = ui::fragment({
            graph_column(screen, view, handlers, *view.selected_repo),
            divider_drag(s).handle(2),
            detail_column(screen, view, handlers),
        });
    }

    ui::Element settings;
    if (s.show_settings.get()) {
        components::settings_panel::SettingsPanelProps p;
        p.settings = screen.props().settings;
        p.on_close = [st] { st->show_settings.set(false); };
        settings = ui::child<components::settings_panel::SettingsPanel>(std::move(p));
    }

    // The overlays come after the screen in the fragment, and each is empty while closed.
    return ui::fragment({
        ui::div({ui::cls("screen")}, top_bar(screen, view),
                ui::div(divider_drag(s).body(), ui::child<components::repo_sidebar::RepoSidebar>(std::move(side)),
                        divider_drag(s).handle(1), std::move(columns))),
        std::move(settings),
        // The branches panel (branches_repo), then the base-branch dialog (base_dialog_repo).
        BranchActions(branch_cells(s), screen.tasks()).branches_overlay(view.forge_map),
        BranchActions(branch_cells(s), screen.tasks()).base_dialog(),
        hide_dialog(s),
    });
}

}  // namespace corvane::screens::workspace
