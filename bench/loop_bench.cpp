// How late the main loop gets while a folder of repositories is refreshed:
// the probes run by as many workers as the workspace's refresh has (their
// children take turns, as background children do). Two measures, each
// the worst over one refresh:
//  - a 5 ms timer at default priority (re-armed after each firing): how much
//    later than due it fires;
//  - the renderer's kind of source, an idle source at G_PRIORITY_HIGH_IDLE,
//    asked for every 5 ms: how long from the ask to its turn.
// Beside them, the longest turn of the loop (from one poll's return to the
// next poll): our own work on the thread, as against the machine's delay in
// waking it.
// The baseline: the same children (the probe's floor in bench_support.hpp,
// started exactly as the program starts them: same spawn flags, a session of
// its own each, the same CPU priority, as many at once) started from
// threads, while the loop runs only the timer and the idle source.
// Folders of 20, 200 and 2 000 repositories (or the sizes given as
// arguments); 5 rounds each, 2 at 2 000; the load average before and after
// each size. gh and az are stubs on PATH.
#include <fmt/format.h>
#include <glib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "probe_workers.hpp"
#include "runtime/process.hpp"
#include "services/clients/probe.hpp"

namespace fs = std::filesystem;

namespace {

using bench::quote;
using bench::sh;
using bench::write;

constexpr int kRounds = 5;

gint64 now_us() { return g_get_monotonic_time(); }

// One repository as the probe benchmark makes it (ahead 3, behind 2, four
// changed files, a tag, a GitHub origin), copied for the others.
bool make_repos(const fs::path& root, int count) {
    std::string work = quote((root / "repo0").string()), origin = quote((root / "repo0.git").string()),
                other = quote((root / "repo0-other").string());
    std::string script = fmt::format(
        "set -e; git init -q --bare -b main {origin}; git init -q -b main {work}; cd {work};"
        "git remote add origin {origin};"
        "for n in 1 2 3; do echo $n > f$n.txt; git add -A; git commit -q -m \"base $n (#$n)\"; done;"
        "git tag v1.0; git push -q -u origin main; git remote set-head origin main;"
        "git clone -q {origin} {other}; cd {other};"
        "for n in 4 5; do echo $n > g$n.txt; git add -A; git commit -q -m \"theirs $n (#$n)\"; done;"
        "git push -q origin main; cd {work}; git fetch -q origin;"
        "for n in 6 7 8; do echo $n > h$n.txt; git add -A; git commit -q -m \"ours $n\"; done;"
        "echo changed > f1.txt; echo changed > f2.txt; echo new > n1.txt; echo new > n2.txt;"
        "git remote set-url origin https://github.com/acme/repo.git",
        fmt::arg("origin", origin), fmt::arg("work", work), fmt::arg("other", other));
    if (!sh(script)) return false;
    for (int i = 1; i < count; ++i)
        if (!sh("cp -a " + work + " " + quote((root / fmt::format("repo{}", i)).string()))) return false;
    return true;
}

// The longest stretch the loop's thread spends between two polls: the
// dispatches of one turn (with their prepare and check), during which no
// timer can fire. Kept by wrapping the context's poll function.
// Also in the thread's CPU time, which the machine's other work does not
// stretch.
gint64 g_poll_left = 0;  // 0: not yet polled this round
gint64 g_poll_left_cpu = 0;
gint64 g_longest_turn = 0;
gint64 g_longest_turn_cpu = 0;
GPollFunc g_real_poll = nullptr;

gint64 thread_cpu_us() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return gint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Context switches during the longest turn: waits on something (voluntary)
// or the scheduler giving the CPU to others (involuntary).
long g_left_vcsw = 0, g_left_ivcsw = 0, g_turn_vcsw = 0, g_turn_ivcsw = 0;

gint timed_poll(GPollFD* fds, guint n, gint timeout) {
    gint64 t = now_us(), c = thread_cpu_us();
    rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    if (g_poll_left) {
        if (t - g_poll_left > g_longest_turn) {
            g_turn_vcsw = ru.ru_nvcsw - g_left_vcsw;
            g_turn_ivcsw = ru.ru_nivcsw - g_left_ivcsw;
        }
        g_longest_turn = std::max(g_longest_turn, t - g_poll_left);
        g_longest_turn_cpu = std::max(g_longest_turn_cpu, c - g_poll_left_cpu);
    }
    gint r = g_real_poll(fds, n, timeout);
    getrusage(RUSAGE_THREAD, &ru);
    g_left_vcsw = ru.ru_nvcsw;
    g_left_ivcsw = ru.ru_nivcsw;
    g_poll_left = now_us();
    g_poll_left_cpu = thread_cpu_us();
    return r;
}

struct Watch {
    gint64 timer_due = 0;
    gint64 timer_worst = 0;
    gint64 idle_asked = 0;  // 0: no idle pending
    gint64 idle_worst = 0;
    guint timer = 0;
    guint idle = 0;
};

gboolean on_idle(gpointer p) {
    auto* w = static_cast<Watch*>(p);
    w->idle_worst = std::max(w->idle_worst, now_us() - w->idle_asked);
    w->idle_asked = 0;
    w->idle = 0;
    return G_SOURCE_REMOVE;
}

gboolean on_timer(gpointer p) {
    auto* w = static_cast<Watch*>(p);
    gint64 t = now_us();
    w->timer_worst = std::max(w->timer_worst, t - w->timer_due);
    if (!w->idle_asked) {
        w->idle_asked = t;
        w->idle = g_idle_add_full(G_PRIORITY_HIGH_IDLE, on_idle, w, nullptr);
    }
    w->timer_due = t + 5000;
    w->timer = g_timeout_add(5, on_timer, w);
    return G_SOURCE_REMOVE;
}

struct Round {
    double total_ms;
    double timer_ms;
    double idle_ms;
    double turn_ms;
    double turn_cpu_ms;
};

// Runs the loop with the two watches until `work` (started on the loop) is done.
template <class Work>
Round watched(Work work) {
    Watch w;
    g_poll_left = 0;
    g_longest_turn = 0;
    g_longest_turn_cpu = 0;
    w.timer_due = now_us() + 5000;
    w.timer = g_timeout_add(5, on_timer, &w);
    gint64 t0 = now_us();
    work();
    gint64 t1 = now_us();
    if (w.timer) g_source_remove(w.timer);
    if (w.idle) g_source_remove(w.idle);
    if (std::getenv("LOOP_BENCH_SWITCHES"))
        fmt::print(stderr, "longest turn {:.1f} ms: {} waits, {} preemptions\n", g_longest_turn / 1000.0, g_turn_vcsw,
                   g_turn_ivcsw);
    return {double(t1 - t0) / 1000.0, double(w.timer_worst) / 1000.0, double(w.idle_worst) / 1000.0,
            double(g_longest_turn) / 1000.0, double(g_longest_turn_cpu) / 1000.0};
}

Round refresh(const std::vector<std::string>& repos, std::vector<services::probe::RepoStatus>& results) {
    return watched([&] { bench::probe_all(repos, results); });
}

Round baseline(const std::vector<std::string>& repos) {
    return watched([&] {
        std::atomic<bool> done{false};
        std::thread t([&] {
            bench::probe_floor(repos, services::probe::kPrFields);
            done = true;
        });
        while (!done) g_main_context_iteration(nullptr, TRUE);  // the timer wakes it
        t.join();
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {20, 200, 2000};
    runtime::ignore_sigpipe();
    g_real_poll = g_main_context_get_poll_func(nullptr);
    g_main_context_set_poll_func(nullptr, timed_poll);
    std::string tmpl = (fs::temp_directory_path() / "corvane-loop-bench-XXXXXX").string();
    if (!g_mkdtemp(tmpl.data())) return 1;
    fs::path root = tmpl;

    fs::path home = root / "home", bin = root / "bin";
    write(home / ".gitconfig",
          "[user]\n\tname = Bench\n\temail = bench@example.com\n[init]\n\tdefaultBranch = main\n"
          "[commit]\n\tgpgsign = false\n");
    write(bin / "gh", "#!/bin/sh\necho '[]'\n", true);
    write(bin / "az", "#!/bin/sh\necho '[]'\n", true);
    const char* path = std::getenv("PATH");
    setenv("HOME", home.c_str(), 1);
    setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* v : {"GH_TOKEN", "GITHUB_TOKEN", "AZURE_DEVOPS_EXT_PAT"}) unsetenv(v);

    const int most = *std::max_element(sizes.begin(), sizes.end());
    if (most < 1 || !make_repos(root, most)) {
        std::fprintf(stderr, "could not set up the repositories\n");
        return 1;
    }
    for (int count : sizes) {
        const int rounds = count >= 1000 ? 2 : kRounds;
        const std::string load_before = bench::load_average();
        std::vector<std::string> repos;
        for (int i = 0; i < count; ++i) repos.push_back((root / fmt::format("repo{}", i)).string());
        std::vector<services::probe::RepoStatus> results;
        refresh(repos, results);  // warm-up, and the results checked
        for (const auto& s : results)
            if (s.ahead != 3 || s.behind != 2 || s.changes != 4 || s.unmerged != 3 || !s.forge.is_github()) {
                std::fprintf(stderr, "unexpected probe result\n");
                break;
            }
        if (count < 1000) baseline(repos);  // warm-up
        struct Series {
            std::vector<double> timer, idle, total, turn, turn_cpu;
            void add(const Round& x) {
                turn.push_back(x.turn_ms);
                turn_cpu.push_back(x.turn_cpu_ms);
                timer.push_back(x.timer_ms);
                idle.push_back(x.idle_ms);
                total.push_back(x.total_ms);
            }
        } ours, base;
        // Interleaved, so both see the same machine.
        for (int r = 0; r < rounds; ++r) {
            ours.add(refresh(repos, results));
            base.add(baseline(repos));
        }
        auto med = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        auto top = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
        for (auto [name, s] : {std::pair{"refresh on the loop", &ours}, std::pair{"baseline (threads)", &base}})
            fmt::print(
                "{} repositories, {} ({} rounds): {:.0f} ms; worst lateness per round, median / max: "
                "5 ms timer {:.1f} / {:.1f} ms, renderer's idle source {:.1f} / {:.1f} ms; "
                "longest turn of the loop {:.1f} / {:.1f} ms ({:.1f} / {:.1f} ms of CPU)\n",
                count, name, rounds, med(s->total), med(s->timer), top(s->timer), med(s->idle), top(s->idle),
                med(s->turn), top(s->turn), med(s->turn_cpu), top(s->turn_cpu));
        fmt::print("{} repositories: load {} -> {}\n", count, load_before, bench::load_average());
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
