// The working-tree scan of a repository with a new untracked folder of
// 1 000, 10 000 and 100 000 small files, as a gated scan runs it: the diff
// preview shown at the approval, then the scan step itself. The floor is one
// `git status --porcelain=v1 -z --untracked-files=all` of the same tree,
// started as the program starts every child (runtime::spawn_child: its own
// session, the same CPU policy; stdin the null device) with its output read
// to the end.
//
// The step after the approval works from the preview's reading when nothing
// it showed has changed, which is the case measured here.
//
// Rounds of the scan and the floor are interleaved; medians are printed with
// their ratio. Everything lives in a temporary folder with its own HOME.
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "runtime/process.hpp"
#include "runtime/task.hpp"
#include "services/clients/git.hpp"
#include "services/run/flow.hpp"

extern char** environ;

namespace fs = std::filesystem;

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

// The floor: the same status command, spawned with the program's flags.
double floor_ms(const std::string& repo) {
    double t0 = now_ms();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, repo.c_str());
    const char* argv[] = {"git", "status", "--porcelain=v1", "-z", "--untracked-files=all", nullptr};
    pid_t pid = -1;
    int rc =
        runtime::spawn_child(pid, "git", &actions, const_cast<char**>(argv), environ, runtime::ChildPriority::Ours);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0) break;
        got.append(buf, std::size_t(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return now_ms() - t0;
}

struct Timed {
    double preview = 0, step = 0;
};

// What a gated scan does: the preview at the approval, then the step, handed
// the preview's reading as the driver hands it.
Timed scan_ms(const std::string& repo) {
    Timed t;
    double t0 = now_ms();
    services::graph::NodeSpec gated;
    gated.kind = services::catalogue::StepKind::Scan;
    std::optional<services::flow::TreeReading> reading;
    auto preview =
        runtime::block_on(services::flow::diff_preview(gated, repo, services::graph::RunState{}, &reading), 600000);
    double t1 = now_ms();
    auto step = runtime::block_on(services::flow::scan(repo, services::graph::RunState{}, std::move(reading)), 600000);
    double t2 = now_ms();
    if (!preview || !*preview || !step || !step->ok()) {
        std::fprintf(stderr, "scan failed\n");
        std::exit(1);
    }
    t.preview = t1 - t0;
    t.step = t2 - t1;
    return t;
}

}  // namespace

int main() {
    gchar* tmp = g_dir_make_tmp("scan-bench-XXXXXX", nullptr);
    fs::path root(tmp);
    g_free(tmp);
    g_setenv("HOME", root.c_str(), TRUE);
    g_setenv("GIT_CONFIG_NOSYSTEM", "1", TRUE);

    std::printf("scan of a tree with an untracked folder vs one git status of it (medians, ms)\n");
    std::printf("load average at start: %s\n", bench::load_average().c_str());
    std::printf("%8s %10s %10s %10s %10s %8s %8s\n", "files", "floor", "preview", "step", "both", "step/fl", "both/fl");
    for (const Size& s : kSizes) {
        std::string repo = bench::make_untracked_repo(root, s.files);
        (void)floor_ms(repo);  // warm the file system caches
        (void)scan_ms(repo);
        std::vector<double> fl, pv, st, both;
        for (int r = 0; r < s.rounds; ++r) {
            fl.push_back(floor_ms(repo));
            Timed t = scan_ms(repo);
            pv.push_back(t.preview);
            st.push_back(t.step);
            both.push_back(t.preview + t.step);
        }
        double f = median(fl);
        std::printf("%8d %10.1f %10.1f %10.1f %10.1f %8.2f %8.2f\n", s.files, f, median(pv), median(st), median(both),
                    median(st) / f, median(both) / f);
        std::fflush(stdout);
    }
    std::printf("load average at end: %s\n", bench::load_average().c_str());
    sh("rm -rf " + quote(root.string()));
    return 0;
}
