#pragma once
// The run driver of a folder's window and the controls that steer it. Runs
// live in the window's cells (the run map, the running set, the selection);
// the driver and the controls keep nothing of their own, so the screen shows
// every transition by rendering those cells. Nothing here knows the UI: the
// screen hands its reactive cells over as `StateRef`s.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/shared_text.hpp"
#include "runtime/async.hpp"
#include "runtime/task.hpp"
#include "services/clients/notify.hpp"
#include "services/clients/probe.hpp"
#include "services/model/flowdef.hpp"
#include "services/model/graph.hpp"
#include "services/model/store.hpp"

namespace services::driver {

using graph::Graph;
using graph::NodeStatus;
using graph::Remedy;
using graph::RunState;
using runtime::Task;

// A run of a window: (repository path, flow id, pull-request number or "").
struct RunKey {
    std::string repo;
    std::string flow;
    std::string pr;

    auto operator<=>(const RunKey&) const = default;
    bool operator==(const RunKey&) const = default;
};

using RunMap = std::map<RunKey, RunState>;
// What each running step has streamed so far (from what its record held
// before), by run and step id. A cell of its own, so a line reaches only
// what shows the step's output; the record takes the step's final text
// when its result is recorded, and the entry goes.
using StepOutputs = std::map<RunKey, std::map<std::string, base::SharedText>>;
// The output to show for a step: what it streams while it runs, else `recorded`.
const base::SharedText& shown_output(const StepOutputs& outputs, const RunKey& key, const std::string& step,
                                     const base::SharedText& recorded);
using RunningSet = std::set<RunKey>;
// The last probe result of each repository. It is written only by naming
// the repository, and it keeps the latest names written, so a reader that
// saw it at some write can bring itself up to date from those names alone.
// A copy (or an assignment) is another map to such a reader: a new identity.
class StatusMap {
public:
    using Map = std::map<std::string, probe::RepoStatus>;
    using value_type = Map::value_type;
    using const_iterator = Map::const_iterator;
    using iterator = const_iterator;

    StatusMap() = default;
    StatusMap(std::initializer_list<value_type> init) : map_(init) {}

    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    const_iterator find(const std::string& path) const { return map_.find(path); }
    const probe::RepoStatus& at(const std::string& path) const { return map_.at(path); }
    std::size_t count(const std::string& path) const { return map_.count(path); }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    const Map& entries() const { return map_; }

    // Stores the result of `path` and keeps its name.
    void put(const std::string& path, probe::RepoStatus status);

    std::uint64_t identity() const { return id_.value; }
    // Writes made through put() since this identity began.
    std::uint64_t writes() const { return writes_; }
    // The path write number `n` (1 .. writes()) named; null when that name
    // is no longer kept.
    const std::string* named(std::uint64_t n) const;

    bool operator==(const StatusMap& o) const { return map_ == o.map_; }

private:
    // Fresh on construction, copy and assignment.
    struct Identity {
        std::uint64_t value = next();
        Identity() = default;
        Identity(const Identity&) : value(next()) {}
        Identity& operator=(const Identity&) {
            value = next();
            return *this;
        }
        static std::uint64_t next();
    };
    static constexpr std::size_t kNamesKept = 256;

    Map map_;
    Identity id_;
    std::uint64_t writes_ = 0;
    std::deque<std::string> names_;  // the last kNamesKept names, oldest first
};

// A handle on one piece of window state: read with peek(), change with
// update() (which announces the change). Either a cell of its own or a view
// of a reactive cell of the screen.
template <class T>
class StateRef {
public:
    explicit StateRef(T initial = T{}) {
        auto own = std::make_shared<T>(std::move(initial));
        read_ = [own]() -> const T& { return *own; };
        write_ = [own](const std::function<void(T&)>& fn) { fn(*own); };
    }
    // Over anything with peek() and update(fn), e.g. a ui::Signal<T>.
    template <class S>
    static StateRef over(S source) {
        StateRef c;
        c.read_ = [source]() -> const T& { return source.peek(); };
        c.write_ = [source](const std::function<void(T&)>& fn) { source.update([&](T& v) { fn(v); }); };
        return c;
    }

    const T& peek() const { return read_(); }
    void update(const std::function<void(T&)>& fn) const { write_(fn); }
    void set(T v) const {
        update([&](T& x) { x = std::move(v); });
    }

private:
    std::function<const T&()> read_;
    std::function<void(const std::function<void(T&)>&)> write_;
};

// Which run of a key is the live one. Every run started gets a new token;
// dropping the run (cancel, a fix that gives it up) forgets it, so a driver
// that comes back afterwards finds its token stale and writes nothing, even
// when a new run of the same key has begun meanwhile. A key's line lasts
// from its first start to its drop: starting the key again keeps it, so a
// fix begun in an earlier run still lands in the run there now.
class RunTokens {
public:
    using Token = std::uint64_t;
    Token issue(const RunKey& key);
    // The key's live token; a new one when it has none (a state made by a control).
    Token current(const RunKey& key);
    // The key's line; a new one when it has no live token.
    Token line(const RunKey& key);
    void drop(const RunKey& key);
    bool live(const RunKey& key, Token token) const;
    bool same_line(const RunKey& key, Token line) const;

private:
    struct Live {
        Token token;
        Token line;
    };
    std::map<RunKey, Live> live_;
    Token next_ = 1;
};
using RunToken = RunTokens::Token;

// The drivers that wait for a decision, by run. Approve, decline and cancel
// wake the drivers of their key; each resumes at the main loop's next turn
// and looks at its run afresh, so a wake is no decision (a driver woken for
// nothing waits again) and the decisions of one handler are read together.
class DecisionWaits {
public:
    class Awaiter {
    public:
        Awaiter(std::shared_ptr<DecisionWaits> waits, RunKey key) : waits_(std::move(waits)), key_(std::move(key)) {}
        Awaiter(const Awaiter&) = delete;
        Awaiter& operator=(const Awaiter&) = delete;
        // A frame destroyed while it waits (its task cancelled) is unhooked:
        // neither a wake nor a resume reaches it.
        ~Awaiter();
        bool await_ready() const noexcept { return false; }
        template <class P>
        void await_suspend(std::coroutine_handle<P> h) {
            waiter_.arm(h);
            hook();
        }
        void await_resume() const noexcept {}

    private:
        friend class DecisionWaits;
        void hook();
        void woken();
        static int resume_now(void* self);

        std::shared_ptr<DecisionWaits> waits_;
        RunKey key_;
        bool hooked_ = false;
        unsigned source_ = 0;  // the pending resume
        runtime::internal::Waiter waiter_;
    };

    // Wakes every driver waiting in the key's run.
    void wake(const RunKey& key);
    // Drivers waiting (not yet woken).
    std::size_t waiting() const { return waiting_.size(); }

private:
    std::multimap<RunKey, Awaiter*> waiting_;
};

// The window state a run works on, and where its tasks live.
struct RunCells {
    StateRef<store::LlmConfig> settings;
    StateRef<RunMap> run_states;
    StateRef<StepOutputs> outputs;
    StateRef<RunningSet> running;
    StateRef<std::string> selected_node;
    StateRef<std::optional<std::string>> selected_repo;
    StateRef<std::string> selected_flow;
    StateRef<std::string> selected_pr;
    StateRef<StatusMap> statuses;
    StateRef<unsigned> probing;  // probes in flight
    std::shared_ptr<RunTokens> tokens = std::make_shared<RunTokens>();
    std::shared_ptr<DecisionWaits> waits = std::make_shared<DecisionWaits>();
    // The run's window, for the focus test of notices; none: never in front.
    std::shared_ptr<const notify::Window> window;
    // The screen's tasks: run tasks, probes and fixes end with it.
    runtime::TaskScope* tasks = nullptr;

    // The live run of `key` is still the one `token` names.
    bool live(const RunKey& key, RunToken token) const { return tokens->live(key, token); }
};

// ---- the driver ----

// A copy of the key's run state, or an empty one (not started).
RunState snapshot(const RunMap& runs, const RunKey& key);

// A desktop notice for a step that awaits approval or failed, unless the
// window is in front. Shown from the blocking pool; nobody waits for it.
void announce(const notify::Window* window, NodeStatus status, const std::string& repo, const std::string& title,
              const std::string& detail);

// Carries the run of `key` through its graph until no step is ready, or
// until the run stops being the one `token` names.
Task<void> drive(Graph graph, RunKey key, RunToken token, RunCells cells);

// The run task: drive, then, in the same dispatch, drop the running mark and
// probe the repository again, unless the run was dropped meanwhile.
Task<void> run_task(Graph graph, RunKey key, RunToken token, RunCells cells);

// Probes the repository and stores its status in `statuses`. The caller has
// counted the probe in `probing`; it is counted off as the status is stored.
// Returns the probes still in flight then.
Task<unsigned> probe_into(std::string path, StateRef<StatusMap> statuses, StateRef<unsigned> probing);

// Probes the repository in a task of the screen, counted in `probing`, and
// stores the result in `statuses`; returns at once.
void reprobe(const RunCells& cells, const std::string& path);

// The Run handler: starts the run of the selection (see the screen's run button).
void start_run(const RunCells& cells, const flowdef::FlowBook& book);

// ---- the controls ----

// Records approve (true) or decline (false) of the step in the key's run
// state, made empty when there is none, and wakes the key's waiting driver.
void decide(const RunCells& cells, const RunKey& key, const std::string& step, bool approve);
// Flips the first checklist item of the step whose key matches.
void toggle(const RunCells& cells, const RunKey& key, const std::string& step, const std::string& item);
// Makes the step and every blocked step pending again and, when no driver
// of the key is alive, starts one.
void retry_node(const RunCells& cells, const Graph& graph, const RunKey& key, const std::string& step);
// Applies `change` to remedy `index` of the step in the key's run; nothing
// when either is missing.
void set_remedy(const StateRef<RunMap>& runs, const RunKey& key, const std::string& step, std::size_t index,
                const std::function<void(Remedy&)>& change);
// Runs remedy `index` of the step in the run's repository; on success retries
// the step or, for a fix that gives the run up, drops the run. The result goes
// to the key's run as it is when the command ends, unless the run was dropped.
void run_remedy(const RunCells& cells, const Graph& graph, const RunKey& key, const std::string& step,
                std::size_t index);
// Drops the key's run: its state, its running mark and its driver (a
// waiting one is woken to end).
void cancel(const RunCells& cells, const RunKey& key);

}  // namespace services::driver
