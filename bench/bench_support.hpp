#pragma once
// Small helpers the benchmarks share: a clock, shell quoting, files, a shell
// call and a median; and the floor of a probe.
#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/process.hpp"

namespace bench {

inline double now_ms() { return double(g_get_monotonic_time()) / 1000.0; }

inline std::string quote(const std::string& s) {
    gchar* q = g_shell_quote(s.c_str());
    std::string out(q);
    g_free(q);
    return out;
}

inline void write(const std::filesystem::path& p, const std::string& text, bool exec = false) {
    namespace fs = std::filesystem;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    if (exec) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

inline bool sh(const std::string& script) { return std::system(("sh -c " + quote(script)).c_str()) == 0; }

// A temporary folder `name-XXXXXX` made the process's whole world: HOME (a
// git identity), the data folder, and a `gh` on PATH that answers "[]", with
// no forge token, so nothing leaves the machine. Empty when it cannot be made.
inline std::filesystem::path isolated_root(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (!g_mkdtemp(tmpl.data())) return {};
    const std::filesystem::path root = tmpl, home = root / "home", bin = root / "bin";
    write(home / ".gitconfig",
          "[user]\n\tname = Bench\n\temail = bench@example.com\n[init]\n\tdefaultBranch = main\n"
          "[commit]\n\tgpgsign = false\n");
    write(bin / "gh", "#!/bin/sh\necho '[]'\n", true);
    const char* path = std::getenv("PATH");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_TERMINAL_PROMPT", "0", 1);
    for (const char* v : {"GH_TOKEN", "GITHUB_TOKEN", "AZURE_DEVOPS_EXT_PAT"}) unsetenv(v);
    return root;
}

// A repository of a workspace folder: a bare origin, a tag, commits ahead,
// changed and new files, and a GitHub address.
inline bool make_workspace_repo(const std::filesystem::path& folder, const std::filesystem::path& origins, int i) {
    std::string name = fmt::format("repo{:02}", i);
    std::string work = quote((folder / name).string()), origin = quote((origins / (name + ".git")).string());
    return sh(
        fmt::format("set -e; git init -q --bare -b main {origin}; git init -q -b main {work}; cd {work};"
                    "git remote add origin {origin};"
                    "for n in 1 2 3; do echo $n > f$n.txt; git add -A; git commit -q -m \"base $n (#$n)\"; done;"
                    "git tag v1.0; git push -q -u origin main; git remote set-head origin main;"
                    "for n in 6 7 8; do echo $n > h$n.txt; git add -A; git commit -q -m \"ours $n\"; done;"
                    "echo changed > f1.txt; echo new > n1.txt;"
                    "git remote set-url origin https://github.com/acme/{name}.git",
                    fmt::arg("origin", origin), fmt::arg("work", work), fmt::arg("name", name)));
}

// A folder `root/work` of `n` workspace repositories (origins in
// `root/origins`), made under an isolated_root. Past the first twenty the
// repositories are copies of the first with their own forge address (the
// origin is only read through the copied remote refs), which makes a folder of
// thousands in seconds. Empty when it cannot be made.
inline std::filesystem::path workspace_folder(const std::filesystem::path& root, int n) {
    const std::filesystem::path folder = root / "work", origins = root / "origins";
    for (int i = 0; i < n; ++i) {
        const std::string name = fmt::format("repo{:02}", i);
        const bool made = i < 20 ? make_workspace_repo(folder, origins, i)
                                 : sh(fmt::format("cp -a {} {} && git -C {} remote set-url origin "
                                                  "https://github.com/acme/{}.git",
                                                  quote((folder / "repo00").string()), quote((folder / name).string()),
                                                  quote((folder / name).string()), name));
        if (!made) {
            std::fprintf(stderr, "could not set up repository %d\n", i);
            return {};
        }
    }
    return folder;
}

// A repository `root/repo-{files}` with one modified file and a new untracked
// folder of `files` small files. A file written within the last second or
// two makes the scan's step read the tree again (its stamp could not show a
// second write): the tree returned is one nobody is writing to.
inline std::string make_untracked_repo(const std::filesystem::path& root, int files) {
    std::filesystem::path repo = root / fmt::format("repo-{}", files);
    std::string q = quote(repo.string());
    if (!sh("git init -q -b main " + q + " && cd " + q +
            " && git config user.email b@e && git config user.name bench && printf 'one\\ntwo\\n' > README.md"
            " && git add -A && git commit -qm initial && printf 'one\\nchanged\\n' > README.md"))
        std::exit(1);
    std::filesystem::path folder = repo / "generated";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < files; ++i)
        std::ofstream(folder / fmt::format("file-{:06}.txt", i)) << "generated line " << i << "\n";
    g_usleep(2100 * 1000);
    return repo.string();
}

inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// "20,200,2000" as sizes; each at least 1.
inline std::vector<int> size_list(const std::string& list) {
    std::vector<int> sizes;
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        sizes.push_back(std::max(1, std::atoi(list.substr(at, comma - at).c_str())));
        at = comma + 1;
    }
    return sizes;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// As many background children at once as the program runs.
class Turns {
public:
    void take() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return running_ < runtime::background_bound(); });
        ++running_;
    }
    void give() {
        {
            std::lock_guard<std::mutex> lock(m_);
            --running_;
        }
        cv_.notify_one();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    unsigned running_ = 0;
};

inline Turns& background_turns() {
    static Turns t;
    return t;
}

// The exit of each child start_quiet started, by its pid.
struct Exits {
    std::mutex m;
    std::map<pid_t, std::shared_future<void>> by_pid;
};

inline Exits& quiet_exits() {
    static Exits e;
    return e;
}

// One background child started the way the program starts it
// (runtime::spawn_child: its own session, the same CPU priority, its turn
// among the others), stdin from the null device, output discarded; -1 when
// it could not start. Its turn ends when it exits, as the program's does (a
// thread of its own reaps it), so a floor thread that holds unreaped children
// while it waits for another turn never holds the turns of finished ones.
inline pid_t start_quiet(const std::string& dir, const std::vector<std::string>& args) {
    background_turns().take();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (runtime::spawn_child(pid, argv[0], &fa, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid < 0) {
        background_turns().give();
        return pid;
    }
    auto exited = std::make_shared<std::promise<void>>();
    {
        std::lock_guard<std::mutex> lock(quiet_exits().m);
        quiet_exits().by_pid[pid] = exited->get_future().share();
    }
    std::thread([pid, exited] {
        int status;
        waitpid(pid, &status, 0);
        background_turns().give();
        exited->set_value();
    }).detach();
    return pid;
}

// Waits for a child of start_quiet to end.
inline void reap(pid_t pid) {
    if (pid <= 0) return;
    std::shared_future<void> exit;
    {
        std::lock_guard<std::mutex> lock(quiet_exits().m);
        auto it = quiet_exits().by_pid.find(pid);
        if (it == quiet_exits().by_pid.end()) return;
        exit = it->second;
        quiet_exits().by_pid.erase(it);
    }
    exit.wait();
}

// What a floor's repositories are like, which decides the commands a probe runs.
struct ProbeShape {
    bool tags = true;    // describe runs, and log since the tag on origin/main
    bool forge = true;   // a GitHub origin: the two gh calls
    bool count = false;  // the branch tracks another than origin's base: the commits past the base counted
};

// The commands one probe runs for a repository, in the same order and side by
// side as it runs them: the address (then the forge calls) beside the status
// and the refs; once those are in, the tag and, for a branch that does not
// track origin's base, the count against it (then the log since the tag).
inline void probe_floor_one(const std::string& dir, const std::string& fields, ProbeShape shape = {}) {
    pid_t url = start_quiet(dir, {"git", "remote", "get-url", "origin"});
    pid_t status = start_quiet(
        dir, {"git", "status", "--porcelain=v2", "--branch", "--ahead-behind", "-z", "--untracked-files=all"});
    std::vector<std::string> refs{"git",
                                  "for-each-ref",
                                  "--format=%(refname) %(symref:short)",
                                  "refs/remotes/origin/HEAD",
                                  "refs/remotes/origin/main",
                                  "refs/remotes/origin/master",
                                  "refs/heads/main",
                                  "refs/heads/master",
                                  "refs/tags/"};
    pid_t listing = start_quiet(dir, refs);
    reap(url);
    pid_t view = -1, list = -1;
    if (shape.forge) {
        view = start_quiet(dir, {"gh", "pr", "view", "--json", fields});
        list = start_quiet(dir, {"gh", "pr", "list", "--state", "open", "--json", fields});
    }
    reap(status);
    reap(listing);
    pid_t count = shape.count ? start_quiet(dir, {"git", "rev-list", "--count", "origin/main..HEAD", "--"}) : -1;
    if (shape.tags) {
        reap(start_quiet(dir, {"git", "describe", "--tags", "--abbrev=0", "origin/main"}));
        reap(start_quiet(dir, {"git", "log", "--format=%s", "v1.0..origin/main", "--"}));
    }
    reap(count);
    reap(view);
    reap(list);
}

// The floor of a probe of a folder: every repository at once, each on a
// thread of its own, its children started as the program starts them.
inline void probe_floor(const std::vector<std::string>& repos, std::string_view pr_fields, ProbeShape shape = {}) {
    const std::string fields(pr_fields);
    std::vector<std::thread> threads;
    for (const auto& r : repos) threads.emplace_back([&r, &fields, shape] { probe_floor_one(r, fields, shape); });
    for (auto& t : threads) t.join();
}

}  // namespace bench
