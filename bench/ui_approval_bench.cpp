// The workspace screen, mounted headless on one repository, showing the
// commit flow of a tree with 1 000 / 10 000 / 100 000 new files: the scan
// and the commit each hold a checklist of every file. Timed, as the screen
// sees them (a write to the cells, then the render and the tree diff):
//   1. the transition: the scan waiting for approval and shown, then the
//      scan done and the commit waiting with its own checklist, and shown;
//   2. a small write while the commit waits: one artifact written, and one
//      line appended to the commit's own output (the pane renders again);
//   3. the checklist unfolded ("…"), which shows one row per file, one tick
//      in it, and folded again: the time and the bytes of patches sent.
// Medians over the rounds; `build/bench/ui_approval_bench [files]`.
// Everything lives in a temporary folder with its own HOME and data folder;
// gh is a script on PATH that answers "[]", so nothing leaves the machine.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "runtime/process.hpp"
#include "services/model/flowdef.hpp"
#include "workspace_screen.hpp"

namespace fs = std::filesystem;
namespace ws = corvane::screens::workspace;
namespace graph = services::graph;
using graph::NodeStatus;

namespace {

using bench::median;
using bench::now_ms;

constexpr int kTransitions = 7;
constexpr int kWrites = 30;

std::vector<graph::ProposalItem> checklist(int files) {
    std::vector<graph::ProposalItem> items;
    items.reserve(std::size_t(files));
    for (int i = 0; i < files; ++i) {
        std::string path = fmt::format("new/dir_{:03}/file_{:06}.txt", i % 500, i);
        items.push_back(graph::ProposalItem{path, path, "new", true});
    }
    return items;
}

// A preview of a few files, the same at every size: the checklist is what grows.
std::string preview() {
    std::string d;
    for (int i = 0; i < 20; ++i)
        d += fmt::format(
            "diff --git a/new/dir_000/file_{0:06}.txt b/new/dir_000/file_{0:06}.txt\nnew file mode 100644\n"
            "--- /dev/null\n+++ b/new/dir_000/file_{0:06}.txt\n@@ -0,0 +1 @@\n+line {0}\n",
            i);
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {1000, 10000, 100000};
    if (argc > 1) sizes = {std::max(1, std::atoi(argv[1]))};
    runtime::ignore_sigpipe();
    const fs::path root = bench::isolated_root("corvane-approval-bench");
    if (root.empty()) return 1;
    const fs::path folder = root / "work", origins = root / "origins";
    if (!bench::make_workspace_repo(folder, origins, 0)) {
        std::fprintf(stderr, "could not set up the repository\n");
        return 1;
    }
    const std::string repo = (folder / "repo00").string();
    ui::testing::Harness h;
    bench::WorkspaceScreen* screen = bench::mount_workspace(h, folder.string());
    if (!screen) return 1;

    ws::WorkspaceState& s = screen->state();
    const std::string flow(services::flowdef::kCommitFlow);
    const ws::RunKey key{repo, flow, ""};
    s.selected_repo.set(repo);
    s.selected_flow.set(flow);
    s.selected_pr.set(std::string());
    const graph::Graph g = s.book.peek().get(flow)->to_graph();
    const std::string diff = preview();

    std::printf("workspace render with a checklist of every file (medians, ms)   load %s\n",
                bench::load_average().c_str());
    for (int files : sizes) {
        // The scan waiting with its checklist, shown.
        graph::RunState scan_waits = graph::RunState::fresh(g);
        scan_waits.started = true;
        scan_waits.runs["preflight"].status = NodeStatus::Done;
        graph::NodeRun& scan = scan_waits.runs["scan"];
        scan.status = NodeStatus::Awaiting;
        scan.preview = diff;
        scan.items = checklist(files);
        // The scan done and the commit waiting with a checklist of its own.
        graph::RunState commit_waits = scan_waits;
        commit_waits.runs["scan"].status = NodeStatus::Done;
        commit_waits.runs["scan"].summary = fmt::format("{} files changed", files);
        commit_waits.decisions["scan"] = true;
        commit_waits.artifacts["diff"] = diff;
        commit_waits.runs["draft_commit"].status = NodeStatus::Done;
        commit_waits.artifacts["commit_message"] = "Add the new files";
        graph::NodeRun& commit = commit_waits.runs["commit"];
        commit.status = NodeStatus::Awaiting;
        commit.proposal = "git add -A -- …\ngit commit -F -";
        commit.items = checklist(files);

        std::vector<double> transition;
        for (int r = 0; r < kTransitions; ++r) {
            s.run_states.update([&](ws::RunMap& m) { m[key] = scan_waits; });
            s.selected_node.set("scan");
            h.settle();
            h.take_patches();
            // As the driver writes it: the run, then the step it shows.
            graph::RunState next = commit_waits;
            const double t0 = now_ms();
            s.run_states.update([&](ws::RunMap& m) { m[key] = std::move(next); });
            s.selected_node.set("commit");
            h.settle();
            transition.push_back(now_ms() - t0);
            h.take_patches();
        }
        if (!h.first(".approval .items-count")) {
            std::fprintf(stderr, "the commit's approval is not shown\n");
            return 1;
        }

        std::vector<double> artifact, line;
        for (int r = 0; r < kWrites; ++r) {
            double t0 = now_ms();
            s.run_states.update([&](ws::RunMap& m) { m[key].artifacts["note"] = fmt::format("round {}", r); });
            h.settle();
            artifact.push_back(now_ms() - t0);
            h.take_patches();
            t0 = now_ms();
            s.run_states.update([&](ws::RunMap& m) { m[key].runs["commit"].output += fmt::format("line {}\n", r); });
            h.settle();
            line.push_back(now_ms() - t0);
            h.take_patches();
        }
        fmt::print("{:7} files: transition {:8.2f} (worst {:8.2f})  artifact write {:7.3f}  output line {:7.3f}\n",
                   files, median(transition), *std::max_element(transition.begin(), transition.end()),
                   median(artifact), median(line));

        // The list unfolded, one file unticked in it, folded again.
        auto timed = [&](auto&& act) {
            const double t0 = now_ms();
            act();
            const double ms = now_ms() - t0;
            std::size_t bytes = 0;
            for (const auto& p : h.take_patches()) bytes += p.size();
            return std::pair{ms, bytes};
        };
        auto [open_ms, open_bytes] = timed([&] { h.click(h.first(".approval .items-toggle")); });
        const std::size_t rows = h.select(".approval .items label.item").size();
        auto [tick_ms, tick_bytes] = timed([&] { h.change(h.first(".approval .items input[type=checkbox]"), false); });
        const std::string count = h.first(".approval .items-count").text();
        auto [fold_ms, fold_bytes] = timed([&] { h.click(h.first(".approval .items-toggle")); });
        fmt::print("         unfold {:8.1f} ms, {} rows, {} KiB of patches; one tick {:8.1f} ms, {} bytes; fold {:6.1f} ms "
                   "(\"{}\")\n",
                   open_ms, rows, open_bytes / 1024, tick_ms, tick_bytes, fold_ms, count);
        std::fflush(stdout);
    }

    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
