/*
 * Runs the workspace screen: its state cells are built from the props and the stores, the run
 * driver gets handles over those same cells, and a mount task starts one refresh after the first
 * paint. Each render computes a view from the cells, makes handlers bound to that view's run key,
 * and lays out the screen from both. The driver's writes and the render's reads therefore meet in
 * the same cells.
 */
#include "screens/workspace/workspace.hpp"

#include <utility>

#include "components/step_column.hpp"
#include "runtime/async.hpp"
#include "services/clients/notify.hpp"
#include "ui/window.hpp"

namespace corvane::screens::workspace {

namespace flowdef = services::flowdef;
namespace store = services::store;
using services::driver::StateRef;

namespace {

// How long the mount's refresh waits for the page's first frame at most (a
// loaded machine takes seconds to start a web process).
constexpr unsigned kMountWaitMs = 10000;

// Returns an empty id when the book has no runnable flow.
std::string first_runnable(const flowdef::FlowBook& book) {
    auto flows = book.runnable();
    return flows.empty() ? std::string() : flows.front()->id;
}

// The screen's window as the notices see it.
class NoticeWindow : public services::notify::Window {
public:
    // Holds a reference to the screen, so it must not outlive it; each query asks the screen's
    // window at the time of the call.
    explicit NoticeWindow(ui::Component& screen) : screen_(screen) {}
    bool visible() const override { return screen_.window().is_visible(); }
    bool minimised() const override { return screen_.window().is_minimized(); }
    bool focused() const override { return screen_.window().is_focused(); }

private:
    ui::Component& screen_;
};

}  // namespace

// Members are initialised in declaration order: selected_flow reads book, and both widths read
// layout, so those cells must stay declared before the members that read them.
WorkspaceState::WorkspaceState(const WorkspaceProps& props)
    : repos(store::discover_repos(props.workspace)),
      statuses(),
      probing(0u),
      auto_selected(false),
      run_states(),
      selected_repo(std::nullopt),
      book(flowdef::FlowBook::load()),
      selected_flow(first_runnable(book.peek())),
      selected_pr(std::string()),
      selected_node(std::string()),
      running(),
      show_settings(false),
      show_setup(false),
      repo_flows(store::load_repo_flows()),
      hide_dialog(std::nullopt),
      branches_repo(std::nullopt),
      branch_list(nullptr),
      repo_bases(store::load_repo_bases()),
      branch_message(std::nullopt),
      branch_busy(std::nullopt),
      base_dialog_repo(std::nullopt),
      base_text(std::string()),
      show_hidden_flows(false),
      layout(store::load_layout()),
      sidebar_width(layout.peek().sidebar),
      middle_width(layout.peek().middle),
      drag_mode(std::uint8_t{0}),
      drag_start(std::pair<double, double>{0, 0}),
      step_outputs() {}

// The driver's handles point into state_ and into the props' settings cell, so runs write the same
// cells the render reads.
Workspace::Workspace() : state_(props()) {
    cells_.settings = StateRef<store::LlmConfig>::over(props().settings);
    cells_.run_states = StateRef<RunMap>::over(state_.run_states);
    cells_.outputs = StateRef<StepOutputs>::over(state_.step_outputs);
    cells_.running = StateRef<RunningSet>::over(state_.running);
    cells_.selected_node = StateRef<std::string>::over(state_.selected_node);
    cells_.selected_repo = StateRef<std::optional<std::string>>::over(state_.selected_repo);
    cells_.selected_flow = StateRef<std::string>::over(state_.selected_flow);
    cells_.selected_pr = StateRef<std::string>::over(state_.selected_pr);
    cells_.statuses = StateRef<StatusMap>::over(state_.statuses);
    cells_.probing = StateRef<unsigned>::over(state_.probing);
    // The notice window refers back to this screen.
    cells_.window = std::make_shared<NoticeWindow>(*this);
    // Driver tasks are spawned into the screen's own task scope.
    cells_.tasks = &tasks();
    // The mount: one refresh, once.
    spawn(mount());
}

runtime::Task<void> Workspace::mount() {
    // The rows are on the screen before the first child starts: a refresh of
    // thousands of repositories would otherwise hold up the page's first
    // frame. A page that does not paint (a hidden window) waits no longer
    // than kMountWaitMs.
    runtime::Completion<bool> painted;
    // The paint callback and the timer each hold a copy of the completion, and whichever fires
    // first lets the refresh proceed.
    window().after_first_paint([painted] { painted.set(true); });
    // The completion is passed as a parameter rather than captured, so the coroutine frame owns
    // its copy after the temporary lambda is destroyed.
    tasks().spawn([](runtime::Completion<bool> c) -> runtime::Task<void> {
        co_await runtime::sleep(kMountWaitMs);
        c.set(true);
    }(painted));
    co_await painted.wait();
    refresh_all(*this);
}

// If the selected flow is not in the book, the flow, graph and first root stay empty; with no
// selected repository there is no run key, run snapshot or repository name. The forge map points
// at the statuses value rather than copying it.
WorkspaceView compute_view(const WorkspaceState& s, const WorkspaceProps& props) {
    WorkspaceView v;
    v.forge_map = ForgeMap(s.statuses.get());
    const flowdef::FlowBook& book = s.book.get();
    for (const flowdef::FlowDef* f : book.runnable()) v.flow_choices.emplace_back(f->id, f->label);
    const std::string& flow_id = s.selected_flow.get();
    if (const flowdef::FlowDef* f = book.get(flow_id)) {
        v.flow = *f;
        v.graph = f->to_graph();
        v.first_root = f->first_node();
    }
    v.selected_repo = s.selected_repo.get();
    if (v.selected_repo) {
        v.current_key = RunKey{*v.selected_repo, flow_id, s.selected_pr.get()};
        v.current_run = services::driver::snapshot(s.run_states.get(), *v.current_key);
        v.repo_name = store::repo_name(s.repos.get(), *v.selected_repo);
    }
    // The shown step is resolved from the selection, with the flow's first root passed in as the
    // fallback.
    v.shown_node = components::step_column::shown_step(v.graph, s.selected_node.get(), v.first_root);
    const store::LlmConfig& cfg = props.settings.get();
    v.model_name = cfg.active_model();
    return v;
}

// The handlers are built from this render's view, so the run controls act on the run key shown
// now.
ui::Element Workspace::render() {
    WorkspaceView view = compute_view(state_, props());
    WorkspaceHandlers handlers = make_handlers(*this, view);
    return render_layout(*this, view, handlers);
}

}  // namespace corvane::screens::workspace
