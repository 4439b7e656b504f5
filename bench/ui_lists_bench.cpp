// Long lists where one item changes, each at several sizes (the cost per
// change should not grow with the list):
//   Sidebar_probe_result/N: one probe result arrives in a folder of N
//   repositories, all probed, a quarter of them with a run of the selected
//   flow and as many of another. The host brings its kept rows to the
//   statuses and the run map as the workspace does.
//   Sidebar_refresh/N: a whole refresh, N results arriving one render apart
//   (main-thread CPU of the renders).
//   Branches_busy/N: one branch of N marked busy in the branches panel, then
//   the mark cleared (two renders per iteration).
// All include building the patch JSON.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "components/branches_panel.hpp"
#include "components/repo_sidebar.hpp"
#include "services/run/driver.hpp"
#include "support/branches_host.hpp"
#include "ui/internal.hpp"
#include "ui/testing.hpp"
#include "ui/ui.hpp"

namespace {

namespace rs = corvane::components::repo_sidebar;
namespace bp = corvane::components::branches_panel;
using services::graph::NodeStatus;
using services::probe::RepoStatus;
using services::driver::RunKey;
using services::driver::RunMap;
using services::driver::StatusMap;

struct SidebarHostProps {
    ui::Signal<std::vector<services::store::Repo>> repos;
    ui::Signal<StatusMap> statuses;
    ui::Signal<RunMap> runs;
    bool operator==(const SidebarHostProps&) const = default;
};

// What the workspace does for its sidebar on each render.
class SidebarHost : public ui::ComponentOf<SidebarHostProps> {
public:
    ui::Element render() override {
        const auto& p = props();
        // front() needs at least one repository, and every registered size is 100 or more. The
        // first repository's path is passed as the selected one. The versions of the repos and
        // runs signals are passed alongside the data, while the statuses signal is passed without
        // one.
        rows_->sync(p.repos.get(), p.statuses.get(), p.runs.get(), "review_and_merge", p.repos.get().front().path,
                    {{p.repos.version(), p.runs.version()}});
        rs::RepoSidebarProps side;
        side.rows = rows_;
        // The layout is read after sync, so the sidebar receives the rows and the layout of the
        // same render.
        side.rows_layout = rows_->layout();
        side.workspace = "/home/someone/work/projects";
        // The callbacks do nothing because the benchmarks only render and never select, refresh or
        // open anything.
        side.on_select = [](std::string) {};
        side.on_refresh = [] {};
        side.on_change_workspace = [] {};
        side.on_open_window = [](std::string) {};
        return ui::child<rs::RepoSidebar>(std::move(side));
    }

private:
    // The rows object is held by the host across renders, so each render syncs the kept rows
    // instead of building new ones.
    std::shared_ptr<rs::SidebarRows> rows_ = std::make_shared<rs::SidebarRows>();
};

// The fields come from i. For example, i = 5 gives branch "main" (5 % 3 = 2), ahead 1, behind 2 (5
// % 5 = 0) and the github forge. i = 6 gives "feature/topic-6", ahead 2, behind 0 and the azure
// forge.
RepoStatus status_of(int i, unsigned changes) {
    RepoStatus s;
    s.branch = i % 3 ? "main" : fmt::format("feature/topic-{}", i);
    s.changes = changes;
    s.ahead = i % 4;
    s.behind = i % 5 == 0 ? 2 : 0;
    s.forge = i % 2 ? services::forge::Forge::github() : services::forge::Forge::azure();
    return s;
}

// Every fourth repository (i % 4 == 0) gets two runs: one of "review_and_merge" keyed with the
// text of i, and one of "commit_and_pr" with an empty third key. Its check is Running unless i % 8
// == 0, so i = 4 is Running and i = 8 is Done. Statuses are filled only when probed is true.
SidebarHostProps sidebar_props(int n, bool probed) {
    std::vector<services::store::Repo> repos;
    StatusMap statuses;
    RunMap runs;
    for (int i = 0; i < n; ++i) {
        auto r = services::store::Repo::from_path(fmt::format("/home/someone/work/projects/repository-{:05}", i));
        if (probed) statuses.put(r.path, status_of(i, i % 7));
        if (i % 4 == 0) {
            services::graph::RunState run;
            run.started = true;
            run.runs["check"].status = i % 8 ? NodeStatus::Running : NodeStatus::Done;
            runs[RunKey{r.path, "review_and_merge", std::to_string(i)}] = run;
            runs[RunKey{r.path, "commit_and_pr", ""}] = run;
        }
        repos.push_back(std::move(r));
    }
    return SidebarHostProps{ui::Signal<std::vector<services::store::Repo>>(std::move(repos)),
                            ui::Signal<StatusMap>(std::move(statuses)), ui::Signal<RunMap>(std::move(runs))};
}

void Sidebar_probe_result(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto props = sidebar_props(n, true);
    ui::testing::Harness h;
    h.mount<SidebarHost>(props);
    const auto& repos = props.repos.peek();
    // v makes the change count cycle through 1, 2, 3, 4, 0, so consecutive results carry different
    // statuses.
    unsigned v = 0;
    int i = 0;
    for (auto _ : state) {
        const std::string& path = repos[i].path;
        RepoStatus s = status_of(i, ++v % 5);
        props.statuses.update([&](StatusMap& m) { m.put(path, std::move(s)); });
        h.window().renderer().flush();
        // Patches are dropped each iteration, so they don't pile up over the run.
        h.window().patches.clear();
        // The stride 97 shares no factor with any registered size, so every repository is visited
        // before any repeats. For n = 100 the order is 0, 97, 94, 91 and so on.
        i = (i + 97) % n;
    }
}
BENCHMARK(Sidebar_probe_result)->Unit(benchmark::kMillisecond)->Arg(100)->Arg(500)->Arg(2000)->Arg(5000);

void Sidebar_refresh(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Building the props and mounting a fresh host stay outside the timed part, so only the n
        // renders are measured.
        state.PauseTiming();
        auto props = sidebar_props(n, false);
        auto h = std::make_unique<ui::testing::Harness>();
        h->mount<SidebarHost>(props);
        const auto& repos = props.repos.peek();
        state.ResumeTiming();
        for (int i = 0; i < n; ++i) {
            RepoStatus s = status_of(i, i % 7);
            props.statuses.update([&](StatusMap& m) { m.put(repos[i].path, std::move(s)); });
            h->window().renderer().flush();
            h->window().patches.clear();
        }
        // Tearing down the host is also kept out of the timing.
        state.PauseTiming();
        h.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(Sidebar_refresh)->Unit(benchmark::kMillisecond)->Arg(100)->Arg(500)->Arg(2000)->Arg(5000);

std::vector<services::branches::BranchInfo> branches_of(int n) {
    using services::branches::PrState;
    std::vector<services::branches::BranchInfo> out;
    for (int i = 0; i < n; ++i) {
        services::branches::BranchInfo b;
        b.name = fmt::format("feature/topic-{:05}", i);
        // pr_state cycles through the first four enumerator values. Branches whose state isn't
        // None get PR number i + 100, a title, and a head of i written as forty hex digits.
        b.pr_state = static_cast<PrState>(i % 4);
        b.ahead = i % 3;
        if (b.pr_state != PrState::None) {
            b.pr_number = std::to_string(i + 100);
            b.pr_title = fmt::format("Make topic {} faster and simpler", i);
            b.pr_head = fmt::format("{:040x}", i);
        }
        out.push_back(std::move(b));
    }
    // front() needs n ≥ 1, and the first branch is always the current one.
    out.front().current = true;
    return out;
}

void Branches_busy(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    support::BranchesHostProps props{ui::Signal<bp::SharedBranchRows>(std::make_shared<const bp::BranchRows>(branches_of(n))),
                         ui::Signal<std::optional<std::string>>(std::nullopt)};
    ui::testing::Harness h;
    h.mount<support::BranchesHost>(props);
    int i = 1;
    for (auto _ : state) {
        // Each iteration makes two renders: one with the mark set and one with it cleared. The 97
        // stride walks every branch, as in the sidebar benchmark.
        props.busy.set(fmt::format("feature/topic-{:05}", i));
        h.window().renderer().flush();
        props.busy.set(std::nullopt);
        h.window().renderer().flush();
        h.window().patches.clear();
        i = (i + 97) % n;
    }
    // Dividing the elapsed time by twice the iteration count gives the time per render, because
    // kIsRate together with kInvert turns the count into seconds per change.
    state.counters["per_change"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(Branches_busy)->Unit(benchmark::kMillisecond)->Arg(500)->Arg(2000)->Arg(8000);

}  // namespace

BENCHMARK_MAIN();
