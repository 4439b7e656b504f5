// The branches panel's listing on a repository of 80 000 commits (a merge of
// a short side line every 200) with 500 / 2 000 / 8 000 local branches at
// points spread over its whole history, every fifth one with one to three
// commits of its own; the base is `main`. The floor is the one walk that the
// counts need: `git rev-list --parents --branches --stdin` with the excluded
// base on standard input, started as the program starts every child
// (runtime::spawn_child: its own session, the same CPU policy), with its
// output read to the end. Beside it, the same walk from every branch's commit
// named on standard input, which spares git the reading of the references.
//
// Each size is measured as git leaves a fast-import (no commit-graph, like a
// fresh clone), again after `git commit-graph write --reachable`, and then
// against a base that shares no commit with the branches (a root commit of
// its own), where every branch counts its whole history. Rounds of
// the listing and the floor are interleaved; medians are printed with their
// ratio. Everything lives in a temporary folder with its own HOME.
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "runtime/process.hpp"
#include "runtime/task.hpp"
#include "services/clients/branches.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using namespace bench;

constexpr int kCommits = 80000;
struct Size {
    int branches;
    int rounds;
};
constexpr Size kSizes[] = {{500, 5}, {2000, 5}, {8000, 3}};

// A floor: one rev-list with `input` on standard input, its output read.
double floor_ms(const std::string& repo, bool branches, const std::string& input) {
    double t0 = now_ms();
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, repo.c_str());
    const char* argv[] = {"git", "rev-list", "--parents", "--stdin", branches ? "--branches" : nullptr, nullptr};
    pid_t pid = -1;
    bool started = runtime::spawn_child(pid, "git", &fa, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    close(to_child[0]);
    close(from_child[1]);
    // rev-list reads all of its input before it writes anything.
    bool sent = started;
    for (std::size_t at = 0; sent && at < input.size();) {
        ssize_t n = ::write(to_child[1], input.data() + at, input.size() - at);
        sent = n > 0;
        at += sent ? std::size_t(n) : 0;
    }
    close(to_child[1]);
    std::string got;
    char buf[1 << 16];
    for (ssize_t n; started && (n = ::read(from_child[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
    close(from_child[0]);
    int status = 0;
    if (!started || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.empty()) {
        std::fprintf(stderr, "the floor's rev-list failed\n");
        std::exit(1);
    }
    return now_ms() - t0;
}

struct Listed {
    double ms = 0;
    unsigned ahead = 0;  // the sum of the counts
};

Listed list_ms(const std::string& repo, const std::string& base, std::size_t rows) {
    double t0 = now_ms();
    auto r = runtime::block_on(services::branches::list(repo, base, services::forge::Forge::none()), 600000);
    Listed l;
    l.ms = now_ms() - t0;
    if (!r || !r->ok() || r->value().size() != rows) {
        std::fprintf(stderr, "listing failed\n");
        std::exit(1);
    }
    for (const auto& b : r->value()) l.ahead += b.ahead;
    return l;
}

struct Repo {
    std::string path;
    std::string commits;  // every branch's commit, one a line
    unsigned ahead = 0;       // what the counts must add up to
};

// History through fast-import: main with a merge of a three-commit side line
// every 200 commits, then the branches.
Repo make_repo(const fs::path& root, int branches) {
    Repo r;
    r.path = (root / fmt::format("repo-{}", branches)).string();
    std::string stream;
    stream.reserve(std::size_t(kCommits) * 160);
    int mark = 0;
    auto commit = [&](const std::string& ref, int from, int merge) {
        ++mark;
        stream += fmt::format("commit {}\nmark :{}\ncommitter B <b@e> {} +0000\ndata 9\ncommit {:2}\n", ref, mark,
                              1500000000 + mark * 60, mark % 100);
        if (from) stream += fmt::format("from :{}\n", from);
        if (merge) stream += fmt::format("merge :{}\n", merge);
        stream += fmt::format("M 644 inline f{}\ndata 6\n{:05}\n\n", mark % 50, mark % 100000);
        return mark;
    };
    std::vector<int> line;
    int tip = 0;
    for (int i = 0; i < kCommits; ++i) {
        int merge = 0;
        if (i % 200 == 199) {
            merge = tip;
            for (int k = 0; k < 3; ++k) merge = commit("refs/heads/side", merge, 0);
        }
        tip = commit("refs/heads/main", tip, merge);
        line.push_back(tip);
    }
    commit("refs/tags/orphan", 0, 0);
    for (int b = 0; b < branches; ++b) {
        std::string ref = fmt::format("refs/heads/b{:05}", b);
        int at = line[std::size_t(std::int64_t(b) * kCommits / branches)];
        if (b % 5 == 0) {
            int own = 1 + b % 3;
            for (int k = 0; k < own; ++k) at = commit(ref, at, 0);
            r.ahead += unsigned(own);
        } else {
            stream += fmt::format("reset {}\nfrom :{}\n\n", ref, at);
        }
    }
    fs::path file = root / "stream";
    bench::write(file, stream);
    // fast-import grows its heap in small steps; a large top pad spares it
    // tens of thousands of brk calls (minutes on a virtual machine).
    std::string q = quote(r.path);
    if (!sh("git init -q -b main " + q + " && cd " + q +
            " && GLIBC_TUNABLES=glibc.malloc.top_pad=268435456 git fast-import --quiet < " + quote(file.string()) +
            " && git pack-refs --all && git checkout -q main" +
            " && git for-each-ref --format='%(objectname)' refs/heads/ > " + quote(file.string())))
        std::exit(1);
    std::ifstream tips(file);
    r.commits.assign(std::istreambuf_iterator<char>(tips), std::istreambuf_iterator<char>());
    fs::remove(file);
    return r;
}

}  // namespace

// Arguments: the sizes to run (all three when none).
int main(int argc, char** argv) {
    std::unique_ptr<gchar, decltype(&g_free)> tmp(g_dir_make_tmp("branches-bench-XXXXXX", nullptr), g_free);
    const fs::path root(tmp.get());
    for (auto [name, value] : {std::pair{"HOME", root.c_str()}, std::pair{"GIT_CONFIG_NOSYSTEM", "1"}})
        g_setenv(name, value, TRUE);

    std::printf("branch listing of %d commits vs one rev-list of every branch (medians, ms)\n", kCommits);
    std::printf("load average at start: %s\n", load_average().c_str());
    std::printf("floor: rev-list --parents --branches ^{base} (the listing's walk); commits: the same walk from\n"
                "every branch's commit, named on standard input\n");
    std::printf("%8s %6s %7s %8s %8s %8s %7s %7s %6s\n", "branches", "graph", "base", "floor", "commits", "listing",
                "ratio", "ratio c", "load");
    for (const Size& s : kSizes) {
        bool asked = argc < 2;
        for (int a = 1; a < argc; ++a) asked = asked || std::atoi(argv[a]) == s.branches;
        if (!asked) continue;
        Repo repo = make_repo(root, s.branches);
        const std::size_t rows = std::size_t(s.branches) + 2;  // and main, side
        // As fast-import leaves it, with a commit-graph, and with it against a
        // base that shares nothing with the branches, so that every commit counts.
        struct Variant {
            const char* graph;
            const char* base;
        };
        for (const Variant& v : {Variant{"no", "main"}, Variant{"yes", "main"}, Variant{"yes", "orphan"}}) {
            const std::string base = v.base, excluded = "^" + base + "\n";
            if (v.graph[0] == 'y' && base == "main" &&
                !sh("cd " + quote(repo.path) + " && git commit-graph write --reachable 2>/dev/null"))
                std::exit(1);
            const std::string commits = repo.commits + excluded;
            (void)floor_ms(repo.path, true, excluded);  // warm the caches
            if (base == "main" && list_ms(repo.path, base, rows).ahead != repo.ahead) {
                std::fprintf(stderr, "the counts do not add up to %u\n", repo.ahead);
                std::exit(1);
            }
            std::vector<double> fl, fc, li;
            for (int r = 0; r < s.rounds; ++r) {
                fl.push_back(floor_ms(repo.path, true, excluded));
                fc.push_back(floor_ms(repo.path, false, commits));
                li.push_back(list_ms(repo.path, base, rows).ms);
            }
            double f = median(fl), c = median(fc), l = median(li);
            std::printf("%8d %6s %7s %8.1f %8.1f %8.1f %7.2f %7.2f %6s\n", s.branches, v.graph, v.base, f, c, l,
                        l / f, l / c, load_average().substr(0, load_average().find(' ')).c_str());
            std::fflush(stdout);
        }
        sh("rm -rf " + quote(repo.path));
    }
    std::printf("load average at end: %s\n", load_average().c_str());
    sh("rm -rf " + quote(root.string()));
    return 0;
}
