// The working-tree scan of a repository with a new untracked folder of
// 1 000, 10 000 and 100 000 small files, as a gated scan runs it: the diff
// preview shown at the approval, then the scan step itself. The floor does
// the same work by the plainest means: the scan's five git commands (branch,
// status, diffstat, tracked diff, object names) side by side, started as the
// program starts every child (runtime::spawn_child: its own session, the same
// CPU policy; stdin the null device), each output read to the end on a thread
// of its own; then the new files read and hashed as git hashes a blob, in the
// status's order, until their diff text reaches the cap the preview shows;
// then each file read looked at once more, as the step checks that nothing
// changed. It does not build the step's lists of every file.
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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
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

// One child's standard output, read to the end.
std::string output_of(const std::string& repo, const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, repo.c_str());
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = runtime::spawn_child(pid, argv[0], &actions, argv.data(), environ, runtime::ChildPriority::Ours);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string got;
    if (rc == 0) {
        char buf[65536];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
            if (n < 0) break;
            got.append(buf, std::size_t(n));
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    close(out[0]);
    return got;
}

constexpr std::size_t kCap = services::git::kCapLimit;

double floor_ms(const std::string& repo) {
    double t0 = now_ms();
    const std::vector<std::vector<std::string>> commands = {
        {"git", "branch", "--show-current"},
        {"git", "status", "--porcelain", "-z", "--untracked-files=all"},
        {"git", "diff", "HEAD", "--stat", "--"},
        {"git", "diff", "HEAD", "--unified=3", "--"},
        {"git", "rev-parse", "--show-object-format", "--git-path", "index", "--git-path", "HEAD", "--git-path",
         "packed-refs", "--git-path", "reftable/tables.list", "--git-path", "refs/heads", "--verify", "--short",
         "HEAD"},
    };
    std::vector<std::string> outputs(commands.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < commands.size(); ++i)
        readers.emplace_back([&, i] { outputs[i] = output_of(repo, commands[i]); });
    for (auto& t : readers) t.join();

    // The new files, in the status's order, read while the text is under the cap.
    std::string text = outputs[3];
    std::vector<std::string> read;
    const std::string& listing = outputs[1];
    for (std::size_t start = 0; start < listing.size() && text.size() < kCap;) {
        std::size_t end = std::min(listing.find('\0', start), listing.size());
        std::string_view entry(listing.data() + start, end - start);
        start = end + 1;
        if (entry.substr(0, 3) != "?? ") continue;
        std::string path(entry.substr(3));
        struct stat st {};
        ::lstat((repo + "/" + path).c_str(), &st);
        std::ifstream in(repo + "/" + path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA1);
        std::string header = fmt::format("blob {}", bytes.size());
        g_checksum_update(sum, reinterpret_cast<const guchar*>(header.c_str()), gssize(header.size() + 1));
        g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), gssize(bytes.size()));
        std::string hash = g_checksum_get_string(sum);
        g_checksum_free(sum);
        std::size_t lines = std::size_t(std::count(bytes.begin(), bytes.end(), '\n'));
        text += fmt::format(
            "diff --git a/{0} b/{0}\nnew file mode 100644\nindex "
            "0000000..{1}\n--- /dev/null\n+++ b/{0}\n"
            "@@ -0,0 +1,{2} @@\n",
            path, hash.substr(0, 7), lines);
        for (std::size_t i = 0; i < bytes.size();) {
            std::size_t nl = std::min(bytes.find('\n', i), bytes.size());
            text += "+";
            text.append(bytes, i, nl - i);
            text += "\n";
            i = nl + 1;
        }
        read.push_back(repo + "/" + path);
    }
    // The step's look at what the preview read.
    for (const auto& p : read) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
    }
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

    std::printf(
        "scan of a tree with an untracked folder vs the same git "
        "commands and reads (medians, ms)\n");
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
