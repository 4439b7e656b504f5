#pragma once
// Window cells for runs outside a screen: the run driver and its controls on
// plain cells, with a task scope of their own and a window whose focus the
// test sets.
#include <functional>
#include <memory>
#include <string>

#include "runtime/task.hpp"
#include "services/clients/notify.hpp"
#include "services/model/flowdef.hpp"
#include "services/run/driver.hpp"

namespace support {

struct FocusWindow : services::notify::Window {
    bool in_front = true;
    bool visible() const override { return true; }
    bool minimised() const override { return false; }
    bool focused() const override { return in_front; }
};

class Board {
public:
    using RunKey = services::driver::RunKey;
    using RunState = services::graph::RunState;
    using NodeStatus = services::graph::NodeStatus;

    Board();
    Board(const Board&) = delete;

    runtime::TaskScope scope;
    services::driver::RunCells cells;
    std::shared_ptr<FocusWindow> window;

    // Selects (repo, flow, pr) and presses Run.
    RunKey start(const services::flowdef::FlowBook& book, const std::string& repo, const std::string& flow,
                 const std::string& pr = "");
    // Stores `state` under the key and starts its run task, as a resumed run.
    void launch(const services::graph::Graph& graph, const RunKey& key, RunState state);

    RunState run(const RunKey& key) const;
    NodeStatus status(const RunKey& key, const std::string& step) const;
    bool running(const RunKey& key) const;

    // Waits until the step awaits approval; false on time-out.
    bool wait_awaiting(const RunKey& key, const std::string& step, unsigned timeout_ms = 30000);
    // Waits until the key's driver has ended; false on time-out.
    bool wait_finished(const RunKey& key, unsigned timeout_ms = 60000);
    // Approves every step that comes to wait, after `on_wait(step)` when
    // given, until the key's driver ends. False on time-out.
    bool approve_all(const RunKey& key, const std::function<void(const std::string&)>& on_wait = {},
                     unsigned timeout_ms = 120000);
};

}  // namespace support
