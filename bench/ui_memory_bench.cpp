// Memory of a workspace window on a folder of 20 repositories once its first
// refresh is in, against a bare web view (startup_floor --stay) that has
// painted its page. Both are whole process trees: the UI process and the web
// and network processes WebKit starts under it, summed from /proc (PSS, which
// shares each shared page out among the processes using it, and RSS). Each
// run starts both afresh, measures after they settle, and stops them.
//
//   ui_memory_bench [--runs N] [--settle seconds (3)] [--floor path/to/startup_floor]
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
#include "main/app.hpp"
#include "main/window_root.hpp"
#include "runtime/async.hpp"
#include "services/clients/env.hpp"
#include "ui/web_host.hpp"

namespace fs = std::filesystem;

namespace {

using bench::median;
using bench::quote;
using bench::sh;

constexpr int kRepos = 20;

// --- the measured window (a child of the benchmark) ---

runtime::Task<void> report_refreshed() {
    // The refresh button stops spinning when every probe is in; twice in a
    // row, so a state before the refresh began is not taken for its end.
    const std::string done =
        "(function(){var b=document.querySelector('.sidebar-actions button');"
        "return !!b && !b.classList.contains('spinning') && document.querySelectorAll('.sidebar-row').length >= " +
        std::to_string(kRepos) + ";})()";
    int seen = 0;
    for (;;) {
        co_await runtime::sleep(200);
        ui::Window* w = ui::current_window();
        if (!w || !ui::web::page_ready(*w)) continue;
        auto r = co_await ui::web::evaluate(*w, done);
        seen = r && *r == "true" ? seen + 1 : 0;
        if (seen == 2) break;
    }
    std::printf("refreshed\n");
    std::fflush(stdout);
}

int run_window(const std::string& folder) {
    // Started as the program starts.
    runtime::hold_environment();
    services::env::adopt_login_in_background([] { runtime::release_environment(); });
    corvane::WindowRootProps props;
    props.folder = folder;
    runtime::TaskScope scope;
    scope.spawn(report_refreshed());
    return ui::launch(corvane::window_config("memory"), ui::child<corvane::WindowRoot>(std::move(props)), {});
}

// --- the measurement ---

struct Usage {
    double pss_mib = 0, rss_mib = 0;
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
        u.pss_mib += pss;
        u.rss_mib += rss;
        ++u.processes;
        u.detail += fmt::format(" {} {:.1f}/{:.1f}", name[pid], pss, rss);
    }
    return u;
}

// Starts argv, waits for its line `ready`, lets it settle, measures, stops it.
unsigned g_settle_s = 3;

bool measure(const std::vector<std::string>& args, const std::string& ready, Usage& out) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    GPid pid = 0;
    int fd = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                  GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                                  &pid, nullptr, &fd, nullptr, &error)) {
        std::fprintf(stderr, "cannot start %s: %s\n", args[0].c_str(), error->message);
        g_error_free(error);
        return false;
    }
    FILE* in = fdopen(fd, "r");
    char line[512];
    bool got = false;
    while (!got && std::fgets(line, sizeof line, in)) got = std::string(line).rfind(ready, 0) == 0;
    if (got) {
        g_usleep(g_settle_s * G_USEC_PER_SEC);
        out = tree_usage(pid);
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    std::fclose(in);
    return got;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--window") return run_window(argv[2]);
    int runs = 5;
    fs::path floor = fs::path(argv[0]).parent_path().parent_path() / "startup_floor";
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs") runs = std::max(1, std::atoi(argv[++i]));
        if (a == "--floor") floor = argv[++i];
        if (a == "--settle") g_settle_s = unsigned(std::max(0, std::atoi(argv[++i])));
    }
    if (!fs::exists(floor)) {
        std::fprintf(stderr, "no floor at %s (build startup_floor, or pass --floor)\n", floor.c_str());
        return 2;
    }
    const fs::path root = bench::isolated_root("corvane-memory-bench");
    if (root.empty()) return 1;
    const fs::path folder = root / "work", origins = root / "origins";
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("SHELL", "/bin/sh", 1);
    for (int i = 0; i < kRepos; ++i)
        if (!bench::make_workspace_repo(folder, origins, i)) {
            std::fprintf(stderr, "could not set up repository %d\n", i);
            return 1;
        }

    std::vector<double> floor_pss, window_pss, floor_rss, window_rss, ratio_pss, ratio_rss;
    Usage f, w;
    for (int r = 0; r < runs; ++r) {
        if (!measure({floor.string(), "--stay"}, "first paint", f) ||
            !measure({argv[0], "--window", folder.string()}, "refreshed", w)) {
            std::fprintf(stderr, "run %d did not get ready\n", r);
            return 1;
        }
        floor_pss.push_back(f.pss_mib);
        window_pss.push_back(w.pss_mib);
        floor_rss.push_back(f.rss_mib);
        window_rss.push_back(w.rss_mib);
        ratio_pss.push_back(w.pss_mib / f.pss_mib);
        ratio_rss.push_back(w.rss_mib / f.rss_mib);
    }
    std::printf("process tree, %d runs (median)\n", runs);
    std::printf("  bare web view:     PSS %.1f MiB, RSS %.1f MiB in %d processes:%s\n", median(floor_pss),
                median(floor_rss), f.processes, f.detail.c_str());
    std::printf("  workspace window:  PSS %.1f MiB, RSS %.1f MiB in %d processes:%s\n", median(window_pss),
                median(window_rss), w.processes, w.detail.c_str());
    std::printf("  ratio: PSS %.3f, RSS %.3f (median of paired runs; target 1.30)\n", median(ratio_pss),
                median(ratio_rss));
    sh("rm -rf " + quote(root.string()));
    return 0;
}
