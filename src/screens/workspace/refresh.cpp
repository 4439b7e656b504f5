// Probing the folder's repositories, the automatic selection after the first
// complete refresh, and what picking a repository shows.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/async.hpp"
#include "screens/workspace/workspace.hpp"
#include "services/clients/probe.hpp"
#include "services/model/flowdef.hpp"

namespace corvane::screens::workspace {

namespace flowdef = services::flowdef;
using services::graph::NodeStatus;
using services::probe::Wants;

namespace {

// The repositories of one refresh, handed out in order.
struct ProbeQueue {
    // Paths are moved out as they are handed out, so entries before next are left empty.
    std::vector<std::string> paths;
    // The index of the next path to hand out; every worker of one refresh reads and advances this
    // same index.
    std::size_t next = 0;
};

// Probes of a refresh, one after another from the shared queue. The probe
// that brings the count to 0 makes the automatic selection, once per screen.
runtime::Task<void> probe_worker(WorkspaceState s, std::shared_ptr<ProbeQueue> queue) {
    using services::driver::StateRef;
    // Each worker takes the next path, probes it and loops until the queue runs dry, so no more
    // probes are in flight at once than there are workers.
    while (queue->next < queue->paths.size()) {
        std::string path = std::move(queue->paths[queue->next++]);
        const unsigned left = co_await services::driver::probe_into(
            std::move(path), StateRef<StatusMap>::over(s.statuses), StateRef<unsigned>::over(s.probing));
        // probe_into returns the probing count left after this probe; only the probe that brings
        // it to 0 goes on, so the finishing work runs once per refresh.
        if (left > 0) continue;
        runtime::release_free_memory_when_idle();
        // auto_selected is set before auto_select runs and is never cleared here, so later
        // refreshes skip the selection.
        if (s.auto_selected.peek()) co_return;
        s.auto_selected.set(true);
        auto_select(s);
    }
}

// Maps a repository's want to the flow that handles it; any other want maps to an empty id.
std::string_view flow_for(Wants w) {
    switch (w) {
        case Wants::ReadyToMerge:
        case Wants::ChecksFailing: return services::flowdef::kReviewFlow;
        case Wants::Uncommitted:
        case Wants::NeedsPr: return services::flowdef::kCommitFlow;
        case Wants::ReleaseDue: return services::flowdef::kReleaseFlow;
        default: return "";
    }
}

}  // namespace

void refresh_all(Workspace& screen) { refresh_all(screen.state(), screen.tasks()); }

void refresh_all(WorkspaceState& s, runtime::TaskScope& tasks) {
    // A refresh is refused while any probe of the previous one is still counted, so two refreshes
    // never share the counter.
    if (s.probing.peek() != 0) return;
    const std::vector<services::store::Repo> repos = s.repos.peek();
    if (repos.empty()) return;
    // The counter starts at the number of repositories, and each probe counts it down.
    s.probing.set(static_cast<unsigned>(repos.size()));
    auto queue = std::make_shared<ProbeQueue>();
    queue->paths.reserve(repos.size());
    for (const auto& r : repos) queue->paths.push_back(r.path);
    // Workers are capped by the repository count; for example, with a limit of 8, three
    // repositories start 3 workers, while 100 start 8 that share the queue.
    const std::size_t workers = std::min(repos.size(), services::probe::refresh_workers());
    for (std::size_t i = 0; i < workers; ++i) tasks.spawn(probe_worker(s, queue));
}

// Picks the repository with the lowest want in enum order, counting only wants up to ReleaseDue;
// on a tie the earlier repository in the list wins, since only a strictly lower want replaces the
// best.
std::optional<AutoPick> auto_pick(const std::vector<services::store::Repo>& repos, const StatusMap& statuses) {
    std::optional<std::pair<Wants, std::string>> best;
    for (const auto& r : repos) {
        auto it = statuses.find(r.path);
        if (it == statuses.end()) continue;
        Wants w = it->second.wants();
        if (w > Wants::ReleaseDue) continue;
        if (!best || w < best->first) best.emplace(w, r.path);
    }
    if (!best) return std::nullopt;
    return AutoPick{best->second, std::string(flow_for(best->first))};
}

void auto_select(WorkspaceState& s) {
    // A repository picked by hand while the probes ran stays picked.
    if (s.selected_repo.peek()) return;
    auto pick = auto_pick(s.repos.peek(), s.statuses.peek());
    if (!pick) return;
    // The flow changes only if the book defines it; the repository is selected either way.
    if (s.book.peek().get(pick->flow)) s.selected_flow.set(pick->flow);
    s.selected_repo.set(pick->repo);
}

// Looks first for an awaiting step, then for a running one, over the runnable flows in book order
// and each flow's steps in topological order; a step with no record counts as Pending. With no
// match it falls back to the first runnable flow's first node, and with no runnable flow at all it
// returns an empty selection.
Selection default_selection(const flowdef::FlowBook& book, const RunMap& runs, const std::string& repo) {
    const std::vector<const flowdef::FlowDef*> flows = book.runnable();
    if (flows.empty()) return {};
    for (NodeStatus wanted : {NodeStatus::Awaiting, NodeStatus::Running}) {
        for (const flowdef::FlowDef* f : flows) {
            const std::vector<std::string> order = flowdef::topological_order(*f);
            for (const auto& [key, run] : runs) {
                if (key.repo != repo || key.flow != f->id) continue;
                for (const std::string& id : order) {
                    auto it = run.runs.find(id);
                    NodeStatus st = it == run.runs.end() ? NodeStatus::Pending : it->second.status;
                    if (st == wanted) return {f->id, id, key.pr};
                }
            }
        }
    }
    return {flows.front()->id, flows.front()->first_node(), std::string()};
}

// The default is computed before the repository is set; an empty flow leaves the current flow
// alone, while the step and pull request are always overwritten.
void select_repo(WorkspaceState& s, const std::string& path) {
    Selection sel = default_selection(s.book.peek(), s.run_states.peek(), path);
    s.selected_repo.set(path);
    if (!sel.flow.empty()) s.selected_flow.set(sel.flow);
    s.selected_node.set(sel.node);
    s.selected_pr.set(sel.pr);
}

}  // namespace corvane::screens::workspace
