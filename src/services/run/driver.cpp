/*
 * Carries runs through their step graphs on the main loop and offers the controls that steer them,
 * keeping all state in the shared `RunCells`. `start_run` seeds a fresh state, marks the key
 * running, issues a token and spawns `run_task`, which drives and then clears the mark and probes
 * the repository again. `drive` repeatedly snapshots the run and takes its next ready step. For a
 * gated step it publishes a proposal and waits on `DecisionWaits` until `decide` records a choice,
 * then executes the step, streaming lines into `outputs`, and records the result. After each
 * suspension the token is checked, so a run dropped by `cancel` stops writing.
 */
#include "services/run/driver.hpp"

#include <glib.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "runtime/async.hpp"
#include "services/clients/git.hpp"
#include "services/run/flow.hpp"

namespace services::driver {

using flow::StepResult;
using graph::NodeRun;
using graph::NodeSpec;

// Ids start at 1 and are shared by every map; relaxed order suffices because only uniqueness
// matters.
std::uint64_t StatusMap::Identity::next() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void StatusMap::put(const std::string& path, probe::RepoStatus status) {
    map_[path] = std::move(status);
    ++writes_;
    // A full deque loses its oldest name first, while `writes_` keeps counting, so write numbers
    // stay stable as names age out.
    if (names_.size() == kNamesKept) names_.pop_front();
    names_.push_back(path);
}

const std::string* StatusMap::named(std::uint64_t n) const {
    // Write `n` sits `writes_ - n` places from the back. With 300 writes and 256 names kept, n=300
    // gives index 255, n=45 gives index 0, and n=44 is 256 back, so null.
    if (n == 0 || n > writes_ || writes_ - n >= names_.size()) return nullptr;
    return &names_[names_.size() - 1 - (writes_ - n)];
}

namespace {

// Applies `fn` to the key's run state when the map has one; one write.
template <class F>
void with_run(const RunCells& cells, const RunKey& key, F&& fn) {
    // Peeking first means a missing key causes no update and so no announced change.
    if (!cells.run_states.peek().count(key)) return;
    cells.run_states.update([&](RunMap& m) {
        auto it = m.find(key);
        if (it != m.end()) fn(it->second);
    });
}

// The decision recorded for the step in the live map, if any.
std::optional<bool> decision_of(const RunCells& cells, const RunKey& key, const std::string& step) {
    const RunMap& m = cells.run_states.peek();
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    auto d = it->second.decisions.find(step);
    if (d == it->second.decisions.end()) return std::nullopt;
    return d->second;
}

// Ends the step's streamed output, first handing it to the step's record
// when `keep` (the record is about to be replaced otherwise).
void end_stream(const RunCells& cells, const RunKey& key, const std::string& step, bool keep) {
    const StepOutputs& o = cells.outputs.peek();
    auto runs = o.find(key);
    // A step that streamed nothing leaves both the record and the map untouched.
    if (runs == o.end() || !runs->second.count(step)) return;
    if (keep) {
        // Copied out before the erase below, so the streamed text survives in the record.
        base::SharedText streamed = runs->second.at(step);
        with_run(cells, key, [&](RunState& rs) { rs.runs[step].output = std::move(streamed); });
    }
    cells.outputs.update([&](StepOutputs& m) {
        auto it = m.find(key);
        if (it == m.end()) return;
        it->second.erase(step);
        // A run with no streaming step loses its entry, so `outputs.count(key)` tells whether
        // anything of the run streams.
        if (it->second.empty()) m.erase(it);
    });
}

// Only when repository, flow and pull request all match the selection; with no repository
// selected, never.
bool shows(const RunCells& cells, const RunKey& key) {
    const auto& repo = cells.selected_repo.peek();
    return repo && *repo == key.repo && cells.selected_flow.peek() == key.flow && cells.selected_pr.peek() == key.pr;
}

// On success, artifacts overwrite any of the same name, and the checklist is replaced only when
// the outcome brings items, otherwise the approved one stays. A nothing-to-do outcome marks the
// step Skipped and, like a failure, calls `propagate_block`. On failure, the message becomes the
// output and its remedies are offered on the step.
void record(RunState& rs, const Graph& graph, const NodeSpec& step, StepResult result) {
    NodeRun& run = rs.runs[step.id];
    if (result.ok()) {
        flow::StepOutcome& outcome = result.value();
        for (auto& [name, value] : outcome.artifacts) rs.artifacts[name] = std::move(value);
        run.summary = std::move(outcome.summary);
        run.output = std::move(outcome.detail);
        if (!outcome.items.empty()) run.items = std::move(outcome.items);
        rs.set_status(step.id, outcome.nothing_to_do ? NodeStatus::Skipped : NodeStatus::Done);
        if (outcome.nothing_to_do) rs.propagate_block(graph);
        return;
    }
    flow::StepFailure& failure = result.error();
    rs.set_status(step.id, NodeStatus::Failed);
    run.summary = "failed";
    run.output = std::move(failure.message);
    run.remedies = std::move(failure.remedies);
    rs.propagate_block(graph);
}

// The step's checklist. A commit's lists every changed file, which can be
// a hundred thousand: it is built off the main loop.
Task<std::vector<graph::ProposalItem>> checklist(NodeSpec step, std::shared_ptr<const RunState> snap) {
    // Other kinds build their list inline on the loop.
    if (step.kind != catalogue::StepKind::Commit) co_return flow::proposal_items(step, *snap);
    // The job owns the step and a share of the snapshot, so both outlive this frame while it runs
    // off the loop.
    auto job = [step = std::move(step), snap = std::move(snap)] { return flow::proposal_items(step, *snap); };
    co_return co_await runtime::run_blocking(std::move(job));
}

// The fix gets no input, and its streamed lines are dropped; only the final result is used.
Task<void> remedy_task(RunCells cells, Graph graph, RunKey key, std::string step, std::size_t index, RunToken line,
                       std::string program, std::vector<std::string> args, bool retry) {
    // In the run's repository: the fixes that act on a pull request resolve
    // it from the folder they run in.
    std::optional<std::string> dir = key.repo;
    std::string no_input;
    git::OnLine no_lines;
    git::Streamed result = co_await git::run_streaming(dir, std::move(program), std::move(args), no_input, no_lines);
    // A run dropped meanwhile keeps nothing of its fix; one started again
    // since (the same line) takes the result into its own step.
    if (!cells.tokens->same_line(key, line)) co_return;
    // A fix that succeeded silently shows "done"; otherwise its output (or error text) is shown.
    set_remedy(cells.run_states, key, step, index, [&](Remedy& r) {
        r.running = false;
        r.done = result.ok();
        r.output = result.ok() && result->empty() ? std::string("done") : git::output(result);
    });
    // A failed fix stays on the step with its output, and neither retries nor drops the run.
    if (!result) co_return;
    // A retrying fix reruns the step; any other successful fix gives the run up.
    if (retry)
        retry_node(cells, graph, key, step);
    else
        cancel(cells, key);
}

}  // namespace

// ---- tokens ----

RunToken RunTokens::issue(const RunKey& key) {
    Token t = next_++;
    auto it = live_.find(key);
    live_[key] = Live{t, it != live_.end() ? it->second.line : t};
    return t;
}

RunToken RunTokens::current(const RunKey& key) {
    auto it = live_.find(key);
    return it != live_.end() ? it->second.token : issue(key);
}

RunToken RunTokens::line(const RunKey& key) {
    // Ensures an entry exists before reading its line.
    current(key);
    return live_[key].line;
}

// After a drop, `live` and `same_line` are false for every earlier token of the key.
void RunTokens::drop(const RunKey& key) { live_.erase(key); }

bool RunTokens::live(const RunKey& key, Token token) const {
    auto it = live_.find(key);
    return it != live_.end() && it->second.token == token;
}

bool RunTokens::same_line(const RunKey& key, Token line) const {
    auto it = live_.find(key);
    return it != live_.end() && it->second.line == line;
}

// ---- waits for a decision ----

DecisionWaits::Awaiter::~Awaiter() {
    // Only this awaiter's entry is removed; others waiting on the same key stay hooked.
    if (hooked_) {
        auto [from, to] = waits_->waiting_.equal_range(key_);
        for (auto it = from; it != to; ++it) {
            if (it->second == this) {
                waits_->waiting_.erase(it);
                break;
            }
        }
    }
    // Cancels a pending resume, so `resume_now` never reaches a destroyed awaiter.
    if (source_) g_source_remove(source_);
}

void DecisionWaits::Awaiter::hook() {
    waits_->waiting_.emplace(key_, this);
    hooked_ = true;
}

// Resumed from the loop, not from the waking handler: the handler ends
// first, and every decision it made is seen at once.
void DecisionWaits::Awaiter::woken() {
    hooked_ = false;
    // `wake` already erased the entry, hence unhooked; the idle source now holds `this` until it
    // runs.
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &Awaiter::resume_now, this, nullptr);
}

int DecisionWaits::Awaiter::resume_now(void* self) {
    auto* a = static_cast<Awaiter*>(self);
    // Cleared before firing, because the fire may destroy the awaiter, and its destructor must not
    // remove a source that is finishing.
    a->source_ = 0;
    a->waiter_.fire();  // may end the frame that holds `a`
    return G_SOURCE_REMOVE;
}

// Waiters are collected and erased before any is told, so `woken` never runs during iteration of
// the multimap. A key with no waiters does nothing.
void DecisionWaits::wake(const RunKey& key) {
    auto [from, to] = waiting_.equal_range(key);
    std::vector<Awaiter*> woken;
    for (auto it = from; it != to; ++it) woken.push_back(it->second);
    waiting_.erase(from, to);
    for (Awaiter* a : woken) a->woken();
}

// ---- the driver ----

const base::SharedText& shown_output(const StepOutputs& outputs, const RunKey& key, const std::string& step,
                                     const base::SharedText& recorded) {
    // The returned reference points into `outputs` or is `recorded` itself; it is valid only while
    // that owner is.
    auto runs = outputs.find(key);
    if (runs == outputs.end()) return recorded;
    auto it = runs->second.find(step);
    return it == runs->second.end() ? recorded : it->second;
}

RunState snapshot(const RunMap& runs, const RunKey& key) {
    auto it = runs.find(key);
    return it != runs.end() ? it->second : RunState{};
}

void announce(const notify::Window* window, NodeStatus status, const std::string& repo, const std::string& title,
              const std::string& detail) {
    // A null window counts as never in front, so its notices are always raised.
    if (status != NodeStatus::Awaiting && status != NodeStatus::Failed) return;
    if (window && notify::window_focused(*window)) return;
    notify::Message m = notify::message(status, base::text::display_name(repo), title, detail);
    notify::raise(std::move(m.summary), std::move(m.body));
}

Task<void> drive(Graph graph, RunKey key, RunToken token, RunCells cells) {
    const std::string repo = key.repo;
    for (;;) {
        // Checked at each step, so a run dropped between steps ends here.
        if (!cells.live(key, token)) co_return;
        // Shared with the jobs that build from it off the main loop.
        auto snap = std::make_shared<const RunState>(snapshot(cells.run_states.peek(), key));
        std::optional<NodeSpec> next = snap->next_ready(graph);
        // No ready step ends the drive; `run_task` then clears the running mark.
        if (!next) co_return;
        const NodeSpec step = std::move(*next);

        // Follows the run's current step only while the run is on screen, and writes only when the
        // selection differs.
        if (shows(cells, key) && cells.selected_node.peek() != step.id) cells.selected_node.set(step.id);

        // What the preview of a gated scan read, handed to the step it
        // approves; a step that finds the tree changed since hands back the
        // new reading, and asks again with it.
        std::optional<flow::TreeReading> reading;
        std::string again;  // why the step asks again; empty at its first ask
        // Ungated steps skip the ask and run at once; a tree change forces an ask even for them.
        for (bool ask = step.gated;;) {
            if (ask) {
                std::string proposal = flow::proposal(step, *snap);
                std::vector<graph::ProposalItem> items = co_await checklist(step, snap);
                if (!cells.live(key, token)) co_return;
                std::optional<std::string> preview;
                // The first ask computes the preview and fills `reading`. Later asks reuse the
                // reading the step handed back, showing its diff only when it has changes.
                if (again.empty()) {
                    preview = co_await flow::diff_preview(step, repo, *snap, &reading);
                    if (!cells.live(key, token)) co_return;
                } else if (reading && !reading->changes.empty()) {
                    preview = reading->diff;
                }
                // On a re-ask, the earlier approval is erased, so the driver waits for a fresh
                // decision, and the summary shows why.
                with_run(cells, key, [&](RunState& rs) {
                    NodeRun& run = rs.runs[step.id];
                    run.proposal = std::move(proposal);
                    run.items = std::move(items);
                    run.preview = preview.value_or(std::string());
                    if (!again.empty()) {
                        run.summary = again;
                        rs.decisions.erase(step.id);
                    }
                    rs.set_status(step.id, NodeStatus::Awaiting);
                });
                announce(cells.window.get(), NodeStatus::Awaiting, repo, step.title, again);

                std::optional<bool> decided;
                // A wake without a decision for this step loops back. The awaiter lives in the
                // loop body, so each round unhooks it on leaving.
                for (;;) {
                    decided = decision_of(cells, key, step.id);
                    if (decided) break;
                    DecisionWaits::Awaiter woken(cells.waits, key);
                    co_await woken;
                    // `cancel` wakes waiters after dropping the token, so a cancelled driver ends
                    // here.
                    if (!cells.live(key, token)) co_return;
                }
                // A decline rejects the step and leaves the inner loop; the outer loop then takes
                // the next ready step.
                if (!*decided) {
                    with_run(cells, key, [&](RunState& rs) {
                        rs.set_status(step.id, NodeStatus::Rejected);
                        rs.runs[step.id].summary = "declined — nothing was run";
                        rs.propagate_block(graph);
                    });
                    break;
                }
            }

            with_run(cells, key, [&](RunState& rs) { rs.set_status(step.id, NodeStatus::Running); });
            // Taken after the Running write, so the step sees itself running.
            RunState running_snap = snapshot(cells.run_states.peek(), key);
            store::LlmConfig config = cells.settings.peek();
            // The callback holds the token, so lines arriving after the run is dropped are
            // discarded.
            git::OnLine on_line = [cells, key, token, id = step.id](std::string_view line) {
                if (!cells.live(key, token)) return;
                cells.outputs.update([&](StepOutputs& o) {
                    auto& steps = o[key];
                    auto it = steps.find(id);
                    // The first line of a step seeds its entry with the output its record already
                    // held, so streaming continues after it.
                    if (it == steps.end()) {
                        base::SharedText recorded;
                        const RunMap& runs = cells.run_states.peek();
                        if (auto r = runs.find(key); r != runs.end())
                            if (auto n = r->second.runs.find(id); n != r->second.runs.end())
                                recorded = n->second.output;
                        it = steps.emplace(id, std::move(recorded)).first;
                    }
                    base::SharedText& out = it->second;
                    // Lines are joined by newlines, with none before the first.
                    if (!out.empty()) out.push_back('\n');
                    out += line;
                });
            };
            std::optional<flow::TreeReading> reread;
            StepResult result =
                co_await flow::execute(step, repo, config, std::move(running_snap), on_line, std::move(reading), &reread);
            if (!cells.live(key, token)) co_return;
            // A scan that found the tree changed keeps its streamed output in the record and loops
            // to ask again, with the new reading and `kTreeChanged` as the reason.
            if (reread) {
                end_stream(cells, key, step.id, true);
                reading = std::move(reread);
                again = flow::kTreeChanged;
                ask = true;
                continue;
            }
            if (!result.ok())
                announce(cells.window.get(), NodeStatus::Failed, repo, step.title, result.error().message);
            // The record takes its output from the result, so the stream is discarded rather than
            // kept.
            with_run(cells, key, [&](RunState& rs) { record(rs, graph, step, std::move(result)); });
            end_stream(cells, key, step.id, false);
            break;
        }
    }
}

Task<void> run_task(Graph graph, RunKey key, RunToken token, RunCells cells) {
    co_await drive(graph, key, token, cells);
    // A dropped run's mark and probe were dealt with by the drop; a new run
    // of the key keeps its own mark.
    if (!cells.live(key, token)) co_return;
    // Reached only while the token is live, so a newer run's mark is never erased.
    cells.running.update([&](RunningSet& s) { s.erase(key); });
    reprobe(cells, key.repo);
}

Task<unsigned> probe_into(std::string path, StateRef<StatusMap> statuses, StateRef<unsigned> probing) {
    probe::RepoStatus status = co_await probe::probe(path);
    statuses.update([&](StatusMap& m) { m.put(path, std::move(status)); });
    unsigned left = 0;
    // The count never goes below zero; `left` is the count after this probe.
    probing.update([&](unsigned& n) { left = n = n > 0 ? n - 1 : 0; });
    co_return left;
}

namespace {

Task<void> reprobe_task(std::string path, StateRef<StatusMap> statuses, StateRef<unsigned> probing) {
    (void)co_await probe_into(std::move(path), std::move(statuses), std::move(probing));
}

}  // namespace

void reprobe(const RunCells& cells, const std::string& path) {
    // Without a task scope nothing is counted or spawned. The count is raised before spawning,
    // pairing with the decrement in `probe_into`.
    if (!cells.tasks) return;
    cells.probing.update([](unsigned& n) { ++n; });
    cells.tasks->spawn(reprobe_task(path, cells.statuses, cells.probing));
}

void start_run(const RunCells& cells, const flowdef::FlowBook& book) {
    const std::optional<std::string> repo = cells.selected_repo.peek();
    if (!repo) return;
    // Settings are reloaded at each start, so a run uses the latest saved configuration.
    cells.settings.set(store::load_settings());
    const flowdef::FlowDef* def = book.get(cells.selected_flow.peek());
    if (!def) return;
    RunKey key{*repo, def->id, cells.selected_pr.peek()};
    // A key already marked running gets no second driver.
    if (cells.running.peek().count(key)) return;

    Graph graph = def->to_graph();
    RunState state = RunState::fresh(graph);
    state.started = true;
    // A run for a pull request carries its number as an artifact from the start.
    if (!key.pr.empty()) state.artifacts[flow::artifact::selected_pr_number] = key.pr;
    cells.run_states.update([&](RunMap& m) { m[key] = std::move(state); });
    cells.selected_node.set(def->first_node());
    cells.running.update([&](RunningSet& s) { s.insert(key); });
    // Issued after the state is stored; a live entry's line carries over into this run.
    RunToken token = cells.tokens->issue(key);
    if (cells.tasks) cells.tasks->spawn(run_task(std::move(graph), key, token, cells));
}

// ---- the controls ----

void decide(const RunCells& cells, const RunKey& key, const std::string& step, bool approve) {
    // `m[key]` creates an empty state when there is none. The wake happens whether or not a driver
    // waits.
    cells.run_states.update([&](RunMap& m) { m[key].decisions[step] = approve; });
    cells.waits->wake(key);
}

// Peeks first, so a missing run, step or item writes nothing.
void toggle(const RunCells& cells, const RunKey& key, const std::string& step, const std::string& item) {
    const RunMap& m = cells.run_states.peek();
    auto it = m.find(key);
    if (it == m.end()) return;
    auto run = it->second.runs.find(step);
    if (run == it->second.runs.end()) return;
    bool found = false;
    for (const auto& i : run->second.items) found = found || i.key == item;
    if (!found) return;
    with_run(cells, key, [&](RunState& rs) {
        for (auto& i : rs.runs[step].items.edit()) {
            if (i.key == item) {
                i.included = !i.included;
                break;
            }
        }
    });
}

void retry_node(const RunCells& cells, const Graph& graph, const RunKey& key, const std::string& step) {
    if (!cells.run_states.peek().count(key)) return;
    with_run(cells, key, [&](RunState& rs) { rs.retry_from(step, graph); });
    // A key still marked running gets no second task; its steps are only reset.
    if (cells.running.peek().count(key)) return;
    cells.running.update([&](RunningSet& s) { s.insert(key); });
    // Reuses the live token, so the new driver counts as the same run; a dropped key gets a fresh
    // one.
    RunToken token = cells.tokens->current(key);
    if (cells.tasks) cells.tasks->spawn(run_task(graph, key, token, cells));
}

void set_remedy(const StateRef<RunMap>& runs, const RunKey& key, const std::string& step, std::size_t index,
                const std::function<void(Remedy&)>& change) {
    const RunMap& m = runs.peek();
    auto it = m.find(key);
    if (it == m.end()) return;
    auto run = it->second.runs.find(step);
    if (run == it->second.runs.end() || index >= run->second.remedies.size()) return;
    // Safe to index with `[]` here only because the lookups above found the run, step and index.
    runs.update([&](RunMap& mm) { change(mm[key].runs[step].remedies[index]); });
}

void run_remedy(const RunCells& cells, const Graph& graph, const RunKey& key, const std::string& step,
                std::size_t index) {
    const RunMap& m = cells.run_states.peek();
    auto it = m.find(key);
    if (it == m.end()) return;
    auto run = it->second.runs.find(step);
    if (run == it->second.runs.end() || index >= run->second.remedies.size()) return;
    // Copied, because the update below changes the remedy in the map.
    const Remedy remedy = run->second.remedies[index];
    // A second click while the fix runs does not start it twice.
    if (remedy.running) return;
    set_remedy(cells.run_states, key, step, index, [](Remedy& r) {
        r.running = true;
        r.output.clear();
    });
    // The line, not the token, is kept, so the result still lands if the run is started again
    // meanwhile.
    RunToken line = cells.tokens->line(key);
    if (cells.tasks)
        cells.tasks->spawn(
            remedy_task(cells, graph, key, step, index, line, remedy.program, remedy.args, remedy.retry));
}

void cancel(const RunCells& cells, const RunKey& key) {
    // Dropped first, so any resuming driver or late stream line finds its token stale.
    cells.tokens->drop(key);
    cells.run_states.update([&](RunMap& m) { m.erase(key); });
    if (cells.outputs.peek().count(key)) cells.outputs.update([&](StepOutputs& o) { o.erase(key); });
    cells.running.update([&](RunningSet& s) { s.erase(key); });
    reprobe(cells, key.repo);
    // The wake comes last, so a waiting driver resumes at the next loop turn, finds its token
    // dropped and ends.
    cells.waits->wake(key);
}

}  // namespace services::driver
