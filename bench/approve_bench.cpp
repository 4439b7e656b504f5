// From the click on Approve at a gated scan to the commit's approval, in a
// repository with a new untracked folder of 1 000, 10 000 and 100 000 small
// files: the run driver on plain cells, as a window runs it. Timed from the
// decision being written to the cells to the commit step waiting with its
// checklist; "work" starts when the driver has seen the decision (it looks
// every 120 ms). Beside it the longest turn of the main loop in that span
// (one poll's return to the next), wall and CPU time.
//
// The floor does the same work by the plainest means: one
// `git status --porcelain=v1 -z --untracked-files=all` and one
// `git diff HEAD --unified=3`, started as the program starts every child
// (runtime::spawn_child) with their output read to the end, then one linear
// pass over the status that makes a checklist item (path, label, note) per
// file.
//
// Rounds of the two are interleaved; medians are printed with their ratio.
// Everything lives in a temporary folder with its own HOME.
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "runtime/process.hpp"
#include "runtime/task.hpp"
#include "services/model/flowdef.hpp"
#include "services/run/driver.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace driver = services::driver;
using services::graph::NodeStatus;

namespace {

using bench::median;
using bench::now_ms;
using bench::quote;
using bench::sh;

struct Size {
    int files;
    int rounds;
};
constexpr Size kSizes[] = {{1000, 7}, {10000, 5}, {100000, 3}};

// ---- the longest turn of the main loop, by wrapping its poll ----

gint64 g_left = 0, g_left_cpu = 0;  // 0: not polled since the watch began
gint64 g_turn = 0, g_turn_cpu = 0;
GPollFunc g_real_poll = nullptr;

gint64 thread_cpu_us() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return gint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

gint timed_poll(GPollFD* fds, guint n, gint timeout) {
    gint64 t = g_get_monotonic_time(), c = thread_cpu_us();
    if (g_left) {
        g_turn = std::max(g_turn, t - g_left);
        g_turn_cpu = std::max(g_turn_cpu, c - g_left_cpu);
    }
    gint r = g_real_poll(fds, n, timeout);
    g_left = g_get_monotonic_time();
    g_left_cpu = thread_cpu_us();
    return r;
}

// The turn still open when the watched span ends.
void close_turn() {
    if (!g_left) return;
    g_turn = std::max(g_turn, g_get_monotonic_time() - g_left);
    g_turn_cpu = std::max(g_turn_cpu, thread_cpu_us() - g_left_cpu);
    g_left = 0;
}

void watch_turns() {
    g_left = g_get_monotonic_time();
    g_left_cpu = thread_cpu_us();
    g_turn = g_turn_cpu = 0;
}

// ---- the floor ----

std::string read_child(const std::string& repo, std::vector<const char*> argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, repo.c_str());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = runtime::spawn_child(pid, argv[0], &actions, const_cast<char**>(argv.data()), environ,
                                  runtime::ChildPriority::Ours);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string got;
    if (rc == 0) {
        char buf[65536];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
        int status = 0;
        waitpid(pid, &status, 0);
    }
    close(out[0]);
    return got;
}

struct Item {
    std::string key, label, note;
};

double floor_ms(const std::string& repo, std::size_t expect) {
    double t0 = now_ms();
    std::string status = read_child(repo, {"git", "status", "--porcelain=v1", "-z", "--untracked-files=all"});
    std::string diff = read_child(repo, {"git", "diff", "HEAD", "--unified=3"});
    std::vector<Item> items;
    for (std::size_t at = 0; at + 3 < status.size();) {
        std::size_t end = status.find('\0', at);
        if (end == std::string::npos) end = status.size();
        std::string_view entry(status.data() + at, end - at);
        std::string path(entry.substr(3));
        items.push_back(Item{path, path, entry.substr(0, 2) == "??" ? "new" : "modified"});
        at = end + 1;
    }
    double t = now_ms() - t0;
    if (items.size() != expect || diff.empty()) {
        std::fprintf(stderr, "floor read %zu files, expected %zu\n", items.size(), expect);
        std::exit(1);
    }
    return t;
}

// ---- the driver ----

// A window in front: no desktop notice is raised.
struct InFront : services::notify::Window {
    bool visible() const override { return true; }
    bool minimised() const override { return false; }
    bool focused() const override { return true; }
};

struct Timed {
    double total = 0, work = 0;
    double turn = 0, turn_cpu = 0;  // ms
};

services::flowdef::FlowBook book() {
    using services::flowdef::NodeDef;
    NodeDef scan = NodeDef::from_catalogue("scan", "scan_changes");
    scan.gated = true;
    NodeDef commit = NodeDef::from_catalogue("commit", "commit");
    commit.gated = true;
    commit.deps = {"scan"};
    services::flowdef::FlowDef f;
    f.id = "bench";
    f.label = "Bench";
    f.node = {scan, commit};
    services::flowdef::FlowBook b;
    b.flow.push_back(std::move(f));
    return b;
}

NodeStatus status_of(const driver::RunCells& cells, const driver::RunKey& key, const std::string& step) {
    const auto& m = cells.run_states.peek();
    auto it = m.find(key);
    if (it == m.end()) return NodeStatus::Pending;
    auto r = it->second.runs.find(step);
    return r == it->second.runs.end() ? NodeStatus::Pending : r->second.status;
}


template <class P>
void iterate_until(P done, double timeout_ms = 600000) {
    double until = now_ms() + timeout_ms;
    while (!done()) {
        if (now_ms() > until) {
            std::fprintf(stderr, "timed out\n");
            std::exit(1);
        }
        g_main_context_iteration(nullptr, TRUE);
    }
}

Timed approve_ms(const std::string& repo, std::size_t expect) {
    runtime::TaskScope scope;
    driver::RunCells cells;
    cells.tasks = &scope;
    cells.window = std::make_shared<InFront>();
    cells.selected_repo.set(repo);
    cells.selected_flow.set("bench");
    auto flows = book();
    driver::start_run(cells, flows);
    driver::RunKey key{repo, "bench", ""};
    iterate_until([&] { return status_of(cells, key, "scan") == NodeStatus::Awaiting; });

    Timed t;
    watch_turns();
    double t0 = now_ms(), t1 = 0;
    driver::decide(cells, key, "scan", true);
    iterate_until([&] {
        if (!t1 && status_of(cells, key, "scan") != NodeStatus::Awaiting) t1 = now_ms();
        return status_of(cells, key, "commit") == NodeStatus::Awaiting;
    });
    double t2 = now_ms();
    close_turn();
    t.total = t2 - t0;
    t.work = t2 - (t1 ? t1 : t2);
    t.turn = double(g_turn) / 1000.0;
    t.turn_cpu = double(g_turn_cpu) / 1000.0;
    const auto& items = cells.run_states.peek().at(key).runs.at("commit").items;
    if (items.size() != expect || status_of(cells, key, "scan") != NodeStatus::Done) {
        std::fprintf(stderr, "the commit lists %zu files, expected %zu\n", items.size(), expect);
        std::exit(1);
    }
    driver::cancel(cells, key);
    iterate_until([&] { return cells.probing.peek() == 0; });
    return t;
}

}  // namespace

// With an argument, only that number of files.
int main(int argc, char** argv) {
    gchar* tmp = g_dir_make_tmp("approve-bench-XXXXXX", nullptr);
    fs::path root(tmp);
    g_free(tmp);
    g_setenv("HOME", root.c_str(), TRUE);
    g_setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), TRUE);
    g_setenv("GIT_CONFIG_NOSYSTEM", "1", TRUE);
    g_real_poll = g_main_context_get_poll_func(nullptr);
    g_main_context_set_poll_func(nullptr, timed_poll);

    std::printf("Approve on a gated scan to the commit's approval vs git status + diff + a linear list (medians, ms)\n");
    std::printf("load average at start: %s\n", bench::load_average().c_str());
    std::printf("%8s %9s %9s %9s %9s %9s %8s %8s\n", "files", "floor", "total", "work", "turn", "turn-cpu", "tot/fl",
                "work/fl");
    for (const Size& s : kSizes) {
        if (argc > 1 && std::atoi(argv[1]) != s.files) continue;
        std::string repo = bench::make_untracked_repo(root, s.files);
        const std::size_t expect = std::size_t(s.files) + 1;
        (void)floor_ms(repo, expect);  // warm the file system caches
        (void)approve_ms(repo, expect);
        std::vector<double> fl, total, work, turn, turn_cpu;
        for (int r = 0; r < s.rounds; ++r) {
            fl.push_back(floor_ms(repo, expect));
            Timed t = approve_ms(repo, expect);
            total.push_back(t.total);
            work.push_back(t.work);
            turn.push_back(t.turn);
            turn_cpu.push_back(t.turn_cpu);
        }
        double f = median(fl);
        std::printf("%8d %9.1f %9.1f %9.1f %9.1f %9.1f %8.2f %8.2f  (longest turn max %.1f)\n", s.files, f,
                    median(total), median(work), median(turn), median(turn_cpu), median(total) / f, median(work) / f,
                    *std::max_element(turn.begin(), turn.end()));
        std::fflush(stdout);
    }
    std::printf("load average at end: %s\n", bench::load_average().c_str());
    sh("rm -rf " + quote(root.string()));
    return 0;
}
