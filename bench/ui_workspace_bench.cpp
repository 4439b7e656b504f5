// The workspace screen, mounted headless on a folder of 20 repositories (or --repos):
//   1. a refresh of every repository through the screen ("⟳" until the
//      probes are in) against the probe's floor (bench_support.hpp: the
//      same commands, all repositories in parallel, children started exactly
//      as the program starts them);
//   2. one line appended to a running step's output, with a 16-step flow
//      selected: the render and tree diff of that change, per line, once the
//      output holds 1 000, 10 000, 50 000 and 200 000 lines.
// Options: --lines N stops the growth at N lines; --repos N sets the folder's
// size; --no-refresh skips part 1.
// Everything lives in a temporary folder with its own HOME and data folder;
// gh is a script on PATH that answers "[]", so nothing leaves the machine.
#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "runtime/process.hpp"
#include "screens/workspace/workspace.hpp"
#include "services/clients/probe.hpp"
#include "services/model/flowdef.hpp"
#include "ui/testing.hpp"

namespace fs = std::filesystem;
namespace ws = corvane::screens::workspace;

namespace {

using bench::median;
using bench::now_ms;

constexpr int kDefaultRepos = 20;
constexpr int kRounds = 5;
constexpr int kLines = 200000;
constexpr int kSampled = 500;  // lines timed at each size

// The screen, reachable from the benchmark once mounted.
class Screen : public ws::Workspace {
public:
    static inline Screen* last = nullptr;
    Screen() { last = this; }
};

bool refresh_done(ui::testing::Harness& h) {
    auto b = h.first(".sidebar-actions button");
    return b && !b.has_class("spinning");
}

// A flow of 16 command steps in a chain.
services::flowdef::FlowBook long_flow_book() {
    services::flowdef::FlowBook book = services::flowdef::FlowBook::defaults();
    services::flowdef::FlowDef flow{"long", "Sixteen steps", {}};
    for (int i = 0; i < 16; ++i) {
        auto n = services::flowdef::NodeDef::from_catalogue(fmt::format("s{:02}", i), "run_script");
        n.config["command"] = "true";
        if (i > 0) n.deps = {fmt::format("s{:02}", i - 1)};
        flow.node.push_back(std::move(n));
    }
    book.flow.insert(book.flow.begin(), std::move(flow));
    return book;
}

}  // namespace

int main(int argc, char** argv) {
    int max_lines = kLines;
    int repo_count = kDefaultRepos;
    bool refresh = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--lines" && i + 1 < argc)
            max_lines = std::max(kSampled, std::atoi(argv[++i]));
        else if (a == "--repos" && i + 1 < argc)
            repo_count = std::max(1, std::atoi(argv[++i]));
        else if (a == "--no-refresh")
            refresh = false;
    }
    runtime::ignore_sigpipe();
    const fs::path root = bench::isolated_root("corvane-workspace-bench");
    if (root.empty()) return 1;
    const fs::path folder = root / "work", origins = root / "origins";

    std::vector<std::string> repos;
    for (int i = 0; i < repo_count; ++i) {
        if (!bench::make_workspace_repo(folder, origins, i)) {
            std::fprintf(stderr, "could not set up repository %d\n", i);
            return 1;
        }
        repos.push_back((folder / fmt::format("repo{:02}", i)).string());
    }
    long_flow_book().save();

    ws::WorkspaceProps props;
    props.workspace = folder.string();
    props.settings = ui::Signal<services::store::LlmConfig>(services::store::LlmConfig{});
    props.light = ui::Signal<bool>(false);
    props.theme_pinned = ui::Signal<bool>(false);
    ui::testing::Harness h;
    h.mount(ui::child<Screen>(props));
    if (!h.run_until([&] { return refresh_done(h); }, 120000)) {
        std::fprintf(stderr, "the first refresh did not finish\n");
        return 1;
    }

    // 1. Refresh through the screen vs the shell floor.
    if (refresh) {
        std::vector<double> floor_ms, ours_ms;
        bench::probe_floor(repos, services::probe::kPrFields);
        for (int r = 0; r < kRounds; ++r) {
            double t0 = now_ms();
            bench::probe_floor(repos, services::probe::kPrFields);
            floor_ms.push_back(now_ms() - t0);

            t0 = now_ms();
            h.click(h.first(".sidebar-actions button"));
            h.run_until([&] { return refresh_done(h); }, 120000);
            ours_ms.push_back(now_ms() - t0);
        }
        const double f = median(floor_ms), o = median(ours_ms);
        fmt::print(
            "refresh of {} repositories through the screen (median of {}): floor {:.1f} ms, screen {:.1f} "
            "ms, ratio {:.2f}\n",
            repo_count, kRounds, f, o, o / f);
        std::fflush(stdout);
    }

    // 2. One line appended to a running step's output, as the driver appends it
    // (to the step's streamed output, not to the run map).
    ws::WorkspaceState& s = Screen::last->state();
    const std::string repo = repos.front();
    const ws::RunKey key{repo, "long", ""};
    s.selected_repo.set(repo);
    s.selected_flow.set("long");
    s.selected_pr.set(std::string());
    s.selected_node.set("s03");
    services::graph::RunState run = services::graph::RunState::fresh(s.book.peek().get("long")->to_graph());
    run.started = true;
    for (int i = 0; i < 3; ++i) run.runs[fmt::format("s{:02}", i)].status = services::graph::NodeStatus::Done;
    run.runs["s03"].status = services::graph::NodeStatus::Running;
    s.run_states.update([&](ws::RunMap& m) { m[key] = run; });
    s.running.update([&](ws::RunningSet& r) { r.insert(key); });
    h.settle();
    h.take_patches();

    // Per-line time at each size of the log. The patches are collected after
    // each line, outside the timing, so they do not pile up.
    auto line_of = [](int i) {
        return fmt::format("[{:6}] compiling src/module_{:03}/file_{:04}.cpp\n", i, i % 300, i % 10000);
    };
    std::size_t patch_bytes = 0;
    auto append_lines = [&](int from, int count) {
        std::vector<double> ms;
        std::vector<double> bytes;
        for (int i = from; i < from + count; ++i) {
            const std::string line = line_of(i);
            const double t0 = now_ms();
            s.step_outputs.update([&](ws::StepOutputs& o) { o[key]["s03"] += line; });
            h.settle();
            ms.push_back(now_ms() - t0);
            std::size_t n = 0;
            for (const auto& p : h.take_patches()) n += p.size();
            bytes.push_back(double(n));
        }
        patch_bytes = std::size_t(median(bytes));
        return ms;
    };
    int lines = 0;
    for (int size : {1000, 10000, 50000, 200000}) {
        if (size > max_lines) break;
        std::string log;
        for (; lines < size - kSampled; ++lines) log += line_of(lines);
        s.step_outputs.update([&](ws::StepOutputs& o) { o[key]["s03"] += log; });
        h.settle();
        h.take_patches();
        const auto ms = append_lines(lines, kSampled);
        lines += kSampled;
        fmt::print(
            "one output line appended, {} repositories, 16-step flow, {} lines: median {:.3f} ms per line, "
            "worst {:.2f} ms, patch {} bytes\n",
            repo_count, size, median(ms), *std::max_element(ms.begin(), ms.end()), patch_bytes);
        std::fflush(stdout);
    }

    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
