// Probing a folder of repositories on the main loop through the refresh's
// workers (probe_workers.hpp), against the
// floor: the same commands per repository, all repositories in parallel (a
// thread each), the two forge calls beside the git commands, discarding the
// output. The floor starts its children exactly as the program does
// (runtime::spawn_child: same spawn flags, a session of its own each, the
// same CPU priority), so each is its own scheduling group on both sides. Folders of 20, 80 and 200 repositories, one of
// repositories with a long history, and a forge client that takes 0.4 s.
//
// Then a refresh of 20, 200 and 2 000 small repositories (each a clone of a
// bare origin of its own; a quarter each clean, with changes, ahead, behind)
// against `mr -j8 status` over the same repositories, runs interleaved, and
// the probe against the floor over the same folders.
//
// Everything lives in a temporary folder with its own HOME; gh and az are
// small scripts on PATH that answer "[]" (after BENCH_FORGE_DELAY seconds),
// so nothing leaves the machine.
#include <fmt/format.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "probe_workers.hpp"
#include "runtime/process.hpp"
#include "services/clients/probe.hpp"

namespace fs = std::filesystem;

namespace {

using bench::median;
using bench::now_ms;
using bench::quote;
using bench::sh;
using bench::write;

struct Scenario {
    const char* name;
    int repos;
    bool history;
    const char* forge_delay;  // seconds, for sleep(1)
    int rounds;
};
constexpr Scenario kScenarios[] = {
    {"20 repositories", 20, false, "0", 9},
    {"80 repositories", 80, false, "0", 5},
    {"200 repositories", 200, false, "0", 3},
    {"20 repositories, 3000 commits of history each", 20, true, "0", 5},
    {"5 repositories, forge answering in 0.4 s", 5, false, "0.4", 5},
    {"20 repositories, forge answering in 0.4 s", 20, false, "0.4", 5},
};
constexpr int kMaxRepos = 200;
constexpr int kHistoryRepos = 20;
constexpr int kHistoryCommits = 3000;

// A repository with a bare origin: 3 commits up to a tag, 2 more pushed from
// elsewhere (behind 2), 3 local commits (ahead 3), 2 changed files and 2 new.
bool make_repo(const fs::path& root, int i) {
    std::string name = fmt::format("repo{:02}", i);
    std::string work = quote((root / name).string()), origin = quote((root / (name + ".git")).string()),
                other = quote((root / (name + "-other")).string());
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
        "git remote set-url origin https://github.com/acme/{name}.git",
        fmt::arg("origin", origin), fmt::arg("work", work), fmt::arg("other", other), fmt::arg("name", name));
    return sh(script);
}

// A source repository of `commits` commits made with fast-import, tagged
// v1.0 a hundred commits before its end.
bool make_history_source(const fs::path& src, int commits) {
    fs::path stream = src.string() + ".stream";
    {
        std::ofstream out(stream);
        for (int n = 1; n <= commits; ++n) {
            std::string msg = fmt::format("change {} (#{})\n", n, n);
            std::string content = fmt::format("line {}\n", n);
            out << "commit refs/heads/main\nmark :" << n << "\n"
                << "committer Bench <bench@example.com> " << 1700000000 + n << " +0000\n"
                << "data " << msg.size() << "\n"
                << msg;
            if (n > 1) out << "from :" << n - 1 << "\n";
            out << "M 644 inline f" << n % 50 << ".txt\ndata " << content.size() << "\n" << content << "\n";
        }
        out << "reset refs/tags/v1.0\nfrom :" << commits - 100 << "\n\n";
    }
    std::string q = quote(src.string());
    return sh(
        fmt::format("set -e; git init -q -b main {0}; cd {0}; git fast-import --quiet < {1}; git checkout -q main", q,
                    quote(stream.string())));
}

// A repository cloned from the history source: origin is a bare copy, 3
// local commits ahead, 2 changed files and 2 new.
bool make_history_repo(const fs::path& root, const fs::path& src, int i) {
    std::string name = fmt::format("hist{:02}", i);
    std::string work = quote((root / name).string()), origin = quote((root / (name + ".git")).string());
    std::string script = fmt::format(
        "set -e; git clone -q --bare {src} {origin}; git clone -q {origin} {work}; cd {work};"
        "git remote set-head origin main;"
        "for n in 6 7 8; do echo $n > h$n.txt; git add -A; git commit -q -m \"ours $n\"; done;"
        "echo changed > f1.txt; echo changed > f2.txt; echo new > n1.txt; echo new > n2.txt;"
        "git remote set-url origin https://github.com/acme/{name}.git",
        fmt::arg("src", quote(src.string())), fmt::arg("origin", origin), fmt::arg("work", work),
        fmt::arg("name", name));
    return sh(script);
}

double run_floor(const std::vector<std::string>& repos, bench::ProbeShape shape = {}) {
    double t0 = now_ms();
    bench::probe_floor(repos, services::probe::kPrFields, shape);
    return now_ms() - t0;
}

// Four kinds of small repository, each a folder with its bare origin beside
// the clone ("work"), the origin named by a relative path so that copies of
// the folder stay whole: clean; a changed and a new file; a commit ahead; a
// commit behind.
bool make_kinds(const fs::path& kinds) {
    std::string script =
        "set -e; for k in 0 1 2 3; do mkdir -p $k; cd $k; git init -q --bare -b main origin.git;"
        "git clone -q origin.git work 2>/dev/null; cd work; git remote set-url origin ../origin.git;"
        "for n in 1 2 3; do echo $n > f$n.txt; git add -A; git commit -q -m \"c$n\"; done;"
        "git push -q -u origin main; git remote set-head origin main;"
        "case $k in 1) echo changed > f1.txt; echo new > n.txt;; 2) echo 4 > f4.txt; git add -A; git commit -q -m c4;;"
        "3) echo 4 > f4.txt; git add -A; git commit -q -m c4; git push -q origin main; git reset -q --hard HEAD~1;;"
        "esac; cd ../..; done";
    return sh(fmt::format("cd {} && {}", quote(kinds.string()), script));
}

// `mr -j8 status` over the repositories an .mrconfig names: its own clock.
double run_mr(const fs::path& config) {
    double t0 = now_ms();
    bench::reap(bench::start_quiet(config.parent_path().string(), {"mr", "-j8", "-c", config.string(), "status"}));
    return now_ms() - t0;
}

double run_ours(const std::vector<std::string>& repos, std::vector<services::probe::RepoStatus>& results) {
    double t0 = now_ms();
    bench::probe_all(repos, results);
    return now_ms() - t0;
}

}  // namespace

int main(int argc, char** argv) {
    // "mr": only the comparison with mr; "floor": only the floor's scenarios.
    const std::string part = argc > 1 ? argv[1] : "";
    runtime::ignore_sigpipe();
    std::string tmpl = (fs::temp_directory_path() / "corvane-probe-bench-XXXXXX").string();
    if (!g_mkdtemp(tmpl.data())) return 1;
    fs::path root = tmpl;

    // Own HOME and PATH: the user's configuration is never read or touched.
    fs::path home = root / "home", bin = root / "bin";
    write(home / ".gitconfig",
          "[user]\n\tname = Bench\n\temail = bench@example.com\n[init]\n\tdefaultBranch = main\n"
          "[commit]\n\tgpgsign = false\n");
    const std::string stub = "#!/bin/sh\nsleep \"${BENCH_FORGE_DELAY:-0}\"\necho '[]'\n";
    write(bin / "gh", stub, true);
    write(bin / "az", stub, true);
    const char* path = std::getenv("PATH");
    setenv("HOME", home.c_str(), 1);
    setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_TERMINAL_PROMPT", "0", 1);
    for (const char* v : {"GH_TOKEN", "GITHUB_TOKEN", "AZURE_DEVOPS_EXT_PAT"}) unsetenv(v);

    if (part != "mr") {
        std::vector<std::string> plain, history;
        for (int i = 0; i < kMaxRepos; ++i) {
            if (!make_repo(root, i)) {
                std::fprintf(stderr, "could not set up repository %d\n", i);
                return 1;
            }
            plain.push_back((root / fmt::format("repo{:02}", i)).string());
        }
        fs::path src = root / "history-source";
        if (!make_history_source(src, kHistoryCommits)) {
            std::fprintf(stderr, "could not set up the history source\n");
            return 1;
        }
        for (int i = 0; i < kHistoryRepos; ++i) {
            if (!make_history_repo(root, src, i)) {
                std::fprintf(stderr, "could not set up history repository %d\n", i);
                return 1;
            }
            history.push_back((root / fmt::format("hist{:02}", i)).string());
        }

        for (const auto& sc : kScenarios) {
            setenv("BENCH_FORGE_DELAY", sc.forge_delay, 1);
            const auto& pool = sc.history ? history : plain;
            std::vector<std::string> repos(pool.begin(), pool.begin() + sc.repos);

            std::vector<services::probe::RepoStatus> results;
            run_floor(repos);  // warm the page cache and git's own files
            run_ours(repos, results);
            const auto& s = results.front();
            bool want_behind = !sc.history;
            if (s.ahead != 3 || s.behind != (want_behind ? 2u : 0u) || s.changes != 4 || s.unmerged != 3 ||
                s.release.unreleased != (sc.history ? 100u : 2u) || !s.forge.is_github() || s.open_prs_error)
                std::fprintf(stderr, "unexpected probe: ahead %u behind %u changes %u unmerged %u unreleased %u\n",
                             s.ahead, s.behind, s.changes, s.unmerged, s.release.unreleased);

            std::vector<double> floor_ms, ours_ms;
            for (int i = 0; i < sc.rounds; ++i) {
                floor_ms.push_back(run_floor(repos));
                ours_ms.push_back(run_ours(repos, results));
            }
            double f = median(floor_ms), o = median(ours_ms);
            fmt::print("{} (median of {} rounds): floor {:.1f} ms, probe::probe {:.1f} ms, ratio {:.2f}\n", sc.name,
                       sc.rounds, f, o, o / f);
            std::fflush(stdout);
        }
    }
    if (part != "floor") {
        // Against mr.
        fs::path kinds = root / "kinds", many = root / "many";
        fs::create_directories(kinds);
        fs::create_directories(many);
        if (!make_kinds(kinds)) {
            std::fprintf(stderr, "could not set up the small repositories\n");
            return 1;
        }
        constexpr int kSizes[] = {20, 200, 2000};
        std::vector<std::string> small;
        for (int i = 0; i < kSizes[2]; ++i) {
            fs::path to = many / fmt::format("r{:04}", i);
            fs::copy(kinds / std::to_string(i % 4), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            small.push_back((to / "work").string());
        }
        const bench::ProbeShape shape{false, false, false};
        for (int n : kSizes) {
            fs::path config = many / fmt::format(".mrconfig-{}", n);
            std::string text;
            for (int i = 0; i < n; ++i) text += fmt::format("[r{:04}/work]\ncheckout = true\n\n", i);
            write(config, text);
            // mr runs only the commands of a file it is told to trust.
            std::ofstream(home / ".mrtrust", std::ios::app) << config.string() << "\n";
            std::vector<std::string> repos(small.begin(), small.begin() + n);
            std::vector<services::probe::RepoStatus> results;
            // The copies' index entries are stale at first; git refreshes them here.
            run_mr(config);
            run_floor(repos, shape);
            run_ours(repos, results);
            const auto& s = results[1];
            if (s.changes != 2 || results[2].ahead != 1 || results[3].behind != 1 || s.branch != "main")
                std::fprintf(stderr, "unexpected probe: changes %u ahead %u behind %u\n", s.changes, results[2].ahead,
                             results[3].behind);
            int rounds = n >= 2000 ? 1 : n >= 200 ? 3 : 5;
            std::string load_before = bench::load_average();
            std::vector<double> mr_ms, floor_ms, ours_ms;
            for (int i = 0; i < rounds; ++i) {
                mr_ms.push_back(run_mr(config));
                ours_ms.push_back(run_ours(repos, results));
                floor_ms.push_back(run_floor(repos, shape));
            }
            double m = median(mr_ms), f = median(floor_ms), o = median(ours_ms);
            fmt::print(
                "{} small repositories (median of {} rounds): mr -j8 status {:.1f} ms, probe::probe {:.1f} ms, floor "
                "{:.1f} ms; probe / mr {:.2f}, probe / floor {:.2f}; load {} -> {}\n",
                n, rounds, m, o, f, o / m, o / f, load_before, bench::load_average());
            std::fflush(stdout);
        }
    }

    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
