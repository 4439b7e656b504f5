// Memory of a workspace window on folders of 20, 200 and 2 000 repositories:
//   - the whole process tree (the UI process and the web and network
//     processes WebKit starts under it, summed from /proc: PSS, which shares
//     each shared page out among the processes using it, and RSS) once the
//     first refresh is in, against a bare web view (startup_floor --stay)
//     that has painted its page, on 20 repositories;
//   - private dirty memory of the app and of its web process after the first
//     refresh and again after ten, per folder size, and what each repository
//     adds (from the smallest folder to the largest).
// Each run starts the window afresh, measures after it settles, and stops it.
//
//   ui_memory_bench [--runs N] [--settle seconds (3)] [--refreshes N (10)]
//                   [--sizes 20,200,2000] [--floor path/to/startup_floor]
//
// Needs a display: xvfb-run -a dbus-run-session -- build/bench/ui_memory_bench
// Everything lives in a temporary folder with its own HOME and data folder;
// gh is a script on PATH that answers "[]", so nothing leaves the machine.
#include <fmt/format.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "runtime/async.hpp"
#include "ui/web_host.hpp"
#include "workspace_screen.hpp"

namespace fs = std::filesystem;

namespace {

using bench::median;
using bench::quote;
using bench::sh;

unsigned g_settle_s = 3;

// --- the measured window (a child of the benchmark) ---

// Presses "⟳" in the page and waits until the refresh it starts is in.
runtime::Task<void> refresh_again(std::size_t repos) {
    ui::Window* w = ui::current_window();
    if (w) (void)co_await ui::web::evaluate(*w, "document.querySelector('.sidebar-actions button').click(), 0");
    // Until it spins (or a refresh too short to see has come and gone).
    for (int i = 0; i < 20; ++i) {
        co_await runtime::sleep(50);
        auto r = co_await ui::web::evaluate(
            *w, "document.querySelector('.sidebar-actions button').classList.contains('spinning')");
        if (r && *r == "true") break;
    }
    co_await bench::wait_refreshed(repos);
}

runtime::Task<void> report_refreshes(std::size_t repos, int refreshes) {
    co_await bench::wait_refreshed(repos);
    std::printf("refreshed 1\n");
    std::fflush(stdout);
    if (refreshes < 2) co_return;
    co_await runtime::sleep((g_settle_s + 3) * 1000);
    for (int i = 2; i <= refreshes; ++i) co_await refresh_again(repos);
    std::printf("refreshed %d\n", refreshes);
    std::fflush(stdout);
}

int run_window(const std::string& folder, std::size_t repos, int refreshes) {
    runtime::TaskScope scope;
    scope.spawn(report_refreshes(repos, refreshes));
    return bench::run_program_window(bench::program_root(folder));
}

// --- the measurement ---

struct Usage {
    double pss_mib = 0, rss_mib = 0;
    double app_private_mib = 0, web_private_mib = 0;  // private dirty of the root and of its web process
    int processes = 0;
    std::string detail;
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// kB of one field of smaps_rollup.
double field_kb(const std::string& rollup, const std::string& name) {
    auto at = rollup.find("\n" + name + ":");
    if (at == std::string::npos) return 0;
    return std::strtod(rollup.c_str() + at + name.size() + 2, nullptr);
}

Usage tree_usage(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string n = e.path().filename();
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_text(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        pid_t pid = std::atoi(n.c_str());
        name[pid] = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    Usage u;
    for (const auto& [pid, _] : parent) {
        bool inside = false;
        for (pid_t p = pid; p > 1 && !inside; p = parent.count(p) ? parent[p] : 0) inside = p == root;
        if (!inside) continue;
        std::string rollup = "\n" + read_text(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
        double pss = field_kb(rollup, "Pss") / 1024, rss = field_kb(rollup, "Rss") / 1024;
        const double dirty = field_kb(rollup, "Private_Dirty") / 1024;
        if (pid == root) u.app_private_mib = dirty;
        if (name[pid].rfind("WebKitWebProces", 0) == 0) u.web_private_mib += dirty;
        u.pss_mib += pss;
        u.rss_mib += rss;
        ++u.processes;
        u.detail += fmt::format(" {} {:.1f}/{:.1f}", name[pid], pss, rss);
    }
    return u;
}

// Starts argv, waits for its line `ready`, lets it settle and measures; then
// measures again after each further line in `more` (empty: none); stops it.
bool measure(const std::vector<std::string>& args, const std::string& ready, Usage& out,
             const std::vector<std::string>& more = {}, std::vector<Usage>* later = nullptr) {
    GPid pid = 0;
    FILE* in = bench::start_reading(args, pid);
    if (!in) return false;
    auto wait_line = [&](const std::string& want) {
        char line[512];
        while (std::fgets(line, sizeof line, in))
            if (std::string(line).rfind(want, 0) == 0) return true;
        return false;
    };
    bool got = wait_line(ready);
    if (got) {
        g_usleep(g_settle_s * G_USEC_PER_SEC);
        out = tree_usage(pid);
        for (const auto& m : more) {
            if (!(got = wait_line(m))) break;
            g_usleep(g_settle_s * G_USEC_PER_SEC);
            later->push_back(tree_usage(pid));
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    std::fclose(in);
    return got;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--window") {
        g_settle_s = unsigned(std::atoi(argv[5]));
        return run_window(argv[2], std::size_t(std::atoi(argv[3])), std::atoi(argv[4]));
    }
    int runs = 5, refreshes = 10;
    std::vector<int> sizes{20, 200, 2000};
    fs::path floor = fs::path(argv[0]).parent_path().parent_path() / "startup_floor";
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs") runs = std::max(1, std::atoi(argv[++i]));
        if (a == "--floor") floor = argv[++i];
        if (a == "--settle") g_settle_s = unsigned(std::max(0, std::atoi(argv[++i])));
        if (a == "--refreshes") refreshes = std::max(1, std::atoi(argv[++i]));
        if (a == "--sizes") sizes = bench::size_list(argv[++i]);
    }
    if (!fs::exists(floor)) {
        std::fprintf(stderr, "no floor at %s (build startup_floor, or pass --floor)\n", floor.c_str());
        return 2;
    }
    const fs::path root = bench::isolated_root("corvane-memory-bench");
    if (root.empty()) return 1;
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("SHELL", "/bin/sh", 1);

    struct Row {
        int repos;
        double app1, web1, app_n, web_n;
    };
    std::vector<Row> rows;
    for (int n : sizes) {
        const fs::path folder = bench::workspace_folder(root / fmt::format("n{}", n), n);
        if (folder.empty()) return 1;
        const std::string load_before = bench::load_average();
        std::vector<double> floor_pss, window_pss, floor_rss, window_rss, ratio_pss, ratio_rss;
        std::vector<double> app1, web1, app_n, web_n;
        Usage f, w;
        for (int r = 0; r < runs; ++r) {
            std::vector<Usage> later;
            if (!measure({floor.string(), "--stay"}, "first paint", f) ||
                !measure({argv[0], "--window", folder.string(), std::to_string(n), std::to_string(refreshes),
                          std::to_string(g_settle_s)},
                         "refreshed 1", w, refreshes > 1 ? std::vector<std::string>{"refreshed"} : std::vector<std::string>{},
                         &later)) {
                std::fprintf(stderr, "run %d on %d repositories did not get ready\n", r, n);
                return 1;
            }
            floor_pss.push_back(f.pss_mib);
            window_pss.push_back(w.pss_mib);
            floor_rss.push_back(f.rss_mib);
            window_rss.push_back(w.rss_mib);
            ratio_pss.push_back(w.pss_mib / f.pss_mib);
            ratio_rss.push_back(w.rss_mib / f.rss_mib);
            app1.push_back(w.app_private_mib);
            web1.push_back(w.web_private_mib);
            const Usage& last = later.empty() ? w : later.back();
            app_n.push_back(last.app_private_mib);
            web_n.push_back(last.web_private_mib);
        }
        std::printf("%d repositories, process tree, %d runs (median), load %s -> %s\n", n, runs, load_before.c_str(),
                    bench::load_average().c_str());
        std::printf("  bare web view:     PSS %.1f MiB, RSS %.1f MiB in %d processes:%s\n", median(floor_pss),
                    median(floor_rss), f.processes, f.detail.c_str());
        std::printf("  workspace window:  PSS %.1f MiB, RSS %.1f MiB in %d processes:%s\n", median(window_pss),
                    median(window_rss), w.processes, w.detail.c_str());
        std::printf("  ratio: PSS %.3f, RSS %.3f (median of paired runs; target 1.30 at 20)\n", median(ratio_pss),
                    median(ratio_rss));
        std::printf("  private dirty after the first refresh: app %.1f MiB, web process %.1f MiB; after %d: app %.1f "
                    "MiB, web process %.1f MiB\n",
                    median(app1), median(web1), refreshes, median(app_n), median(web_n));
        std::fflush(stdout);
        rows.push_back({n, median(app1), median(web1), median(app_n), median(web_n)});
    }
    if (rows.size() > 1) {
        const Row &a = rows.front(), &b = rows.back();
        const double per = 1024.0 / double(b.repos - a.repos);
        std::printf("per repository (%d to %d): app %.1f kB, web process %.1f kB after the first refresh; app %.1f kB, "
                    "web process %.1f kB after %d\n",
                    a.repos, b.repos, (b.app1 - a.app1) * per, (b.web1 - a.web1) * per, (b.app_n - a.app_n) * per,
                    (b.web_n - a.web_n) * per, refreshes);
    }
    sh("rm -rf " + quote(root.string()));
    return 0;
}
