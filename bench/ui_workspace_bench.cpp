// The workspace screen on a folder of repositories:
//   0. (--first-rows) in the program's own window: the time from opening a
//      folder of 20, 200 and 2 000 repositories to the first frame that
//      shows sidebar rows, and to the end of the first refresh; each run a
//      fresh program (the folder is opened as it starts), timed in the page
//      (the frame's animation callback) against the program's start;
//   1. headless, 20 repositories (or --repos): a refresh of every repository through the
//      screen ("⟳" until the probes are in) against the probe's floor
//      (bench_support.hpp: the same commands, all repositories in parallel,
//      children started exactly as the program starts them);
//   2. one line appended to a running step's output, with a 16-step flow
//      selected: the render and tree diff of that change, per line, once the
//      output holds 1 000, 10 000, 50 000 and 200 000 lines.
// Options: --lines N stops the growth at N lines; --repos N sets the folder's
// size (parts 1 and 2); --no-refresh skips part 1;
// --first-rows [--runs N] [--sizes 20,200,2000] [--refreshed] runs part 0 alone (--refreshed also
// waits for the first refresh) (needs a display:
// xvfb-run -a dbus-run-session -- build/bench/ui_workspace_bench --first-rows).
// Everything lives in a temporary folder with its own HOME and data folder;
// gh is a script on PATH that answers "[]", so nothing leaves the machine.
#include <fmt/format.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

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
#include "workspace_screen.hpp"

namespace fs = std::filesystem;
namespace ws = corvane::screens::workspace;

namespace {

using bench::median;
using bench::now_ms;

constexpr int kDefaultRepos = 20;
constexpr int kRounds = 5;
constexpr int kLines = 200000;
constexpr int kSampled = 500;  // lines timed at each size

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

// --- part 0: the program's window (a child of the benchmark) ---

// Notes in the page the first frame that holds a sidebar row with its name.
constexpr const char* kWatchRows =
    "(function(){function f(){if(document.querySelector('.sidebar-row .sidebar-label')){"
    "window.__rowsAt=performance.timeOrigin+performance.now();return;}requestAnimationFrame(f);}"
    "requestAnimationFrame(f);})();";

double g_opened_ms = 0;  // wall clock, when the program started on the folder

runtime::Task<void> report_rows(std::size_t repos) {
    for (;;) {
        co_await runtime::sleep(20);
        ui::Window* w = ui::current_window();
        if (!w || !ui::web::page_ready(*w)) continue;
        auto r = co_await ui::web::evaluate(*w, "window.__rowsAt || 0");
        const double at = r ? std::atof(r->c_str()) : 0;
        if (at <= 0) continue;
        std::printf("rows: %.1f\n", at - g_opened_ms);
        std::fflush(stdout);
        break;
    }
    co_await bench::wait_refreshed(repos, 100);
    std::printf("refreshed: %.1f\n", double(g_get_real_time()) / 1000.0 - g_opened_ms);
    std::fflush(stdout);
}

int run_window(const std::string& folder, std::size_t repos) {
    g_opened_ms = double(g_get_real_time()) / 1000.0;
    runtime::TaskScope scope;
    scope.spawn(report_rows(repos));
    return bench::run_program_window(ui::child<bench::ScriptedRoot>(bench::ScriptedRootProps{folder, kWatchRows}));
}

// The value of the child's line `name: value`, or a negative number when it
// ended (or stayed silent for `timeout_ms`) before writing one.
double read_value(FILE* in, const std::string& name, int timeout_ms) {
    char line[512];
    for (;;) {
        pollfd p{fileno(in), POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return -1;
        if (!std::fgets(line, sizeof line, in)) return -1;
        const std::string l = line;
        if (l.rfind(name + ": ", 0) == 0) return std::atof(l.c_str() + name.size() + 2);
    }
}

bool g_wait_refresh = false;  // --refreshed: also time the first refresh

// One program on `folder`: (to the first rows, to the end of the refresh), ms.
bool one_window(const std::string& self, const std::string& folder, int repos, double& rows, double& refreshed) {
    GPid pid = 0;
    FILE* in = bench::start_reading({self, "--window", folder, std::to_string(repos)}, pid);
    if (!in) return false;
    rows = read_value(in, "rows", 120000);
    refreshed = rows < 0 || !g_wait_refresh ? 0 : read_value(in, "refreshed", 600000);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    std::fclose(in);
    // The probes of a program stopped mid-refresh run to their end.
    if (!g_wait_refresh) g_usleep(5 * G_USEC_PER_SEC);
    return rows >= 0 && refreshed >= 0;
}

int first_rows(const std::string& self, int runs, const std::vector<int>& sizes) {
    const fs::path root = bench::isolated_root("corvane-first-rows-bench");
    if (root.empty()) return 1;
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("SHELL", "/bin/sh", 1);
    for (int n : sizes) {
        const fs::path folder = bench::workspace_folder(root / fmt::format("n{}", n), n);
        if (folder.empty()) return 1;
        const std::string before = bench::load_average();
        std::vector<double> rows, refreshed;
        for (int r = 0; r < runs; ++r) {
            double a = 0, b = 0;
            if (!one_window(self, folder.string(), n, a, b)) {
                std::fprintf(stderr, "the window on %d repositories did not show its rows\n", n);
                return 1;
            }
            rows.push_back(a);
            refreshed.push_back(b);
        }
        fmt::print(
            "{} repositories, {} runs: first painted rows median {:.0f} ms (min {:.0f}, max {:.0f}); first refresh "
            "done {:.0f} ms (0: not waited for); load {} -> {}\n",
            n, runs, median(rows), *std::min_element(rows.begin(), rows.end()),
            *std::max_element(rows.begin(), rows.end()), median(refreshed), before, bench::load_average());
        std::fflush(stdout);
    }
    bench::sh("rm -rf " + bench::quote(root.string()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--window")
        return run_window(argv[2], std::size_t(std::atoi(argv[3])));
    int max_lines = kLines;
    int repo_count = kDefaultRepos;
    bool refresh = true;
    bool rows = false;
    int runs = 3;
    std::vector<int> sizes{20, 200, 2000};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--lines" && i + 1 < argc)
            max_lines = std::max(kSampled, std::atoi(argv[++i]));
        else if (a == "--repos" && i + 1 < argc)
            repo_count = std::max(1, std::atoi(argv[++i]));
        else if (a == "--no-refresh")
            refresh = false;
        else if (a == "--first-rows")
            rows = true;
        else if (a == "--refreshed")
            g_wait_refresh = true;
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--sizes" && i + 1 < argc)
            sizes = bench::size_list(argv[++i]);
    }
    runtime::ignore_sigpipe();
    if (rows) return first_rows(argv[0], runs, sizes);
    const fs::path root = bench::isolated_root("corvane-workspace-bench");
    if (root.empty()) return 1;
    const fs::path folder = bench::workspace_folder(root, repo_count);
    if (folder.empty()) return 1;
    std::vector<std::string> repos;
    for (int i = 0; i < repo_count; ++i) repos.push_back((folder / fmt::format("repo{:02}", i)).string());
    long_flow_book().save();

    ui::testing::Harness h;
    bench::WorkspaceScreen* screen = bench::mount_workspace(h, folder.string());
    if (!screen) return 1;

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
            h.run_until([&] { return bench::refresh_done(h); }, 120000);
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
    ws::WorkspaceState& s = screen->state();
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
