// The handlers a render gives the panels: the run button, the run controls
// of the detail pane (bound to the key shown by that render) and the
// sidebar's three callbacks.
#include <utility>

#include "components/run_panel.hpp"
#include "screens/workspace/layout.hpp"
#include "screens/workspace/workspace.hpp"

namespace corvane::screens::workspace {

namespace driver = services::driver;

WorkspaceHandlers make_handlers(Workspace& screen, const WorkspaceView& view) {
    WorkspaceHandlers h;
    const driver::RunCells cells = screen.cells();
    WorkspaceState& s = screen.state();
    auto book = s.book;
    h.on_run = [cells, book] { driver::start_run(cells, book.peek()); };

    if (view.current_key) {
        const RunKey key = *view.current_key;
        const services::graph::Graph graph = view.graph;
        h.on_approve = [cells, key](std::string step) { driver::decide(cells, key, step, true); };
        h.on_reject = [cells, key](std::string step) { driver::decide(cells, key, step, false); };
        h.on_toggle = [cells, key](std::string step, std::string item) { driver::toggle(cells, key, step, item); };
        // A retry resumes a run, so it waits for another review of the repository like the run button does.
        auto running = s.running;
        h.on_retry = [cells, key, graph, running](std::string step) {
            if (components::run_panel::review_locked(key.flow, key.pr, running_reviews(running.peek(), key.repo)))
                return;
            driver::retry_node(cells, graph, key, step);
        };
        h.on_remedy = [cells, key, graph](std::string step, std::size_t index) {
            driver::run_remedy(cells, graph, key, step, index);
        };
        h.on_cancel = [cells, key] { driver::cancel(cells, key); };
    }

    WorkspaceState* state = &s;
    h.on_select = [state](std::string path) { select_repo(*state, path); };
    Workspace* self = &screen;
    h.on_refresh = [self] { refresh_all(*self); };
    auto back = screen.props().on_change_workspace;
    h.on_change_workspace = [back] { back(); };
    return h;
}

}  // namespace corvane::screens::workspace
