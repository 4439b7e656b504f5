/*
 * Test harness around the run driver. The board owns a task scope and a focus window and wires
 * both into the shared cells. start and launch begin runs; run, status and running read snapshots
 * from the cells. The wait helpers poll through wait_until, and approve_all approves each step
 * that comes to await a decision until the run stops or time runs out.
 */
#include "support/board.hpp"

#include <chrono>
#include <utility>

#include "support/support.hpp"

namespace support {

namespace driver = services::driver;

Board::Board() : window(std::make_shared<FocusWindow>()) {
    // The cells hold the address of the board's own scope, so tasks spawned through them run in
    // it.
    cells.tasks = &scope;
    cells.window = window;
}

Board::RunKey Board::start(const services::flowdef::FlowBook& book, const std::string& repo, const std::string& flow,
                           const std::string& pr) {
    cells.selected_repo.set(repo);
    cells.selected_flow.set(flow);
    cells.selected_pr.set(pr);
    driver::start_run(cells, book);
    return RunKey{repo, flow, pr};
}

void Board::launch(const services::graph::Graph& graph, const RunKey& key, RunState state) {
    // State is stored and the key marked running before the task is spawned, so running(key) is
    // true from launch on and wait_finished cannot return before the task starts.
    cells.run_states.update([&](driver::RunMap& m) { m[key] = std::move(state); });
    cells.running.update([&](driver::RunningSet& s) { s.insert(key); });
    auto token = cells.tokens->issue(key);
    scope.spawn(driver::run_task(graph, key, token, cells));
}

Board::RunState Board::run(const RunKey& key) const { return driver::snapshot(cells.run_states.peek(), key); }

Board::NodeStatus Board::status(const RunKey& key, const std::string& step) const {
    auto st = run(key);
    auto it = st.runs.find(step);
    // A step with no entry yet counts as Pending.
    return it == st.runs.end() ? NodeStatus::Pending : it->second.status;
}

bool Board::running(const RunKey& key) const { return cells.running.peek().count(key) > 0; }

bool Board::wait_awaiting(const RunKey& key, const std::string& step, unsigned timeout_ms) {
    return wait_until([&] { return status(key, step) == NodeStatus::Awaiting; }, timeout_ms);
}

bool Board::wait_finished(const RunKey& key, unsigned timeout_ms) {
    return wait_until([&] { return !running(key); }, timeout_ms);
}

bool Board::approve_all(const RunKey& key, const std::function<void(const std::string&)>& on_wait,
                        unsigned timeout_ms) {
    // One deadline covers every approval; each wait gets only the time left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running(key)) {
        std::string waiting;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        bool ok = wait_until(
            [&] {
                if (!running(key)) return true;
                for (const auto& [id, r] : run(key).runs)
                    if (r.status == NodeStatus::Awaiting && !run(key).decisions.count(id)) {
                        waiting = id;
                        return true;
                    }
                return false;
            },
            static_cast<unsigned>(left.count()));
        if (!ok) return false;
        // An empty name means the wait ended because the run stopped.
        if (waiting.empty()) break;
        if (on_wait) on_wait(waiting);
        // true approves the waiting step.
        driver::decide(cells, key, waiting, true);
    }
    return true;
}

}  // namespace support
