/*
 * Provides the test fixtures: synchronous process helpers over g_spawn_sync, file helpers,
 * self-removing temporary folders, an environment that changes variables and restores them,
 * throwaway git repositories with a bare origin, and a fake command-line tool. FakeCli and its
 * tool share only files in its folder: table.json, rewritten after every rule change, and
 * calls.jsonl, which calls() parses and clear_calls() empties. Main-loop polling and port lookup
 * close the file.
 */
#include "support/support.hpp"

#include <cctype>

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "runtime/process.hpp"

namespace support {

namespace {
// The text is single-quoted for sh, so paths with spaces or quotes survive in the scripts built
// below.
std::string quote(const std::string& s) {
    gchar* q = g_shell_quote(s.c_str());
    std::string out(q);
    g_free(q);
    return out;
}
}  // namespace

Ran run_sync(const std::vector<std::string>& argv, const std::string& cwd, const std::string& input) {
    std::vector<char*> a;
    // These pointers borrow argv's strings, which outlive the spawn.
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    Ran r;
    GError* error = nullptr;
    if (input.empty()) {
        gchar* out = nullptr;
        gchar* err = nullptr;
        gint status = 0;
        // A null envp makes the child inherit the current environment, including the changes made
        // by IsolatedEnv.
        if (!g_spawn_sync(cwd.empty() ? nullptr : cwd.c_str(), a.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                          &out, &err, &status, &error)) {
            // If the spawn itself fails, exit stays -1 and err holds GLib's message, so callers
            // see a failure without any exception.
            r.err = error->message;
            g_error_free(error);
            return r;
        }
        r.out = out ? out : "";
        r.err = err ? err : "";
        g_free(out);
        g_free(err);
        // A child killed by a signal reports -1, the same as a failed spawn.
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }
    // With input: write it through a temporary file to keep this simple.
    TempDir tmp;
    write_file(tmp.path() / "in", input);
    // The argv follows the script as "$@": for {"cat"} this runs sh -c 'exec "$@" < …/in' sh cat,
    // where the second "sh" is $0. The input file lasts until the recursive call returns.
    std::string script = "exec \"$@\" < " + quote((tmp.path() / "in").string());
    std::vector<std::string> wrapped{"sh", "-c", script, "sh"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return run_sync(wrapped, cwd);
}

Ran sh(const std::string& script, const std::string& cwd, bool must) {
    Ran r = run_sync({"sh", "-c", script}, cwd);
    if (must && r.exit != 0) ADD_FAILURE() << "command failed (" << r.exit << "): " << script << "\n" << r.err;
    return r;
}

void write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700; if it fails,
    // path_ keeps the template text.
    char* made = mkdtemp(tmpl.data());
    path_ = made ? fs::path(made) : fs::path(tmpl);
    // Resolve symlinks so paths compare equal to what git and getcwd report.
    std::error_code ec;
    auto canon = fs::canonical(path_, ec);
    if (!ec) path_ = canon;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Errors go into ec rather than being thrown out of the destructor.
    fs::remove_all(path_, ec);
}

IsolatedEnv::IsolatedEnv() {
    runtime::ignore_sigpipe();
    for (auto d : {"home", "data", "config", "cache", "bin", "state"}) fs::create_directories(dir_.path() / d);
    set("HOME", home().string());
    set("XDG_DATA_HOME", data_home().string());
    set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    set("XDG_CACHE_HOME", (dir_.path() / "cache").string());
    set("XDG_STATE_HOME", (dir_.path() / "state").string());
    // If PATH is unset, the fallback /usr/bin:/bin follows bin.
    const char* path = getenv("PATH");
    set("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
    // git must never read the real user's configuration or ask for anything.
    set("GIT_CONFIG_NOSYSTEM", "1");
    set("GIT_TERMINAL_PROMPT", "0");
    set("GIT_AUTHOR_NAME", std::nullopt);
    set("GIT_AUTHOR_EMAIL", std::nullopt);
    set("GIT_COMMITTER_NAME", std::nullopt);
    set("GIT_COMMITTER_EMAIL", std::nullopt);
    // These variables are unset, so tools under test find none of them in the environment.
    for (auto v : {"GH_TOKEN", "GITHUB_TOKEN", "AZURE_DEVOPS_EXT_PAT", "DEEPSEEK_API_KEY"}) set(v, std::nullopt);
    // The identity variables were unset above, so this .gitconfig in the isolated HOME supplies
    // the name, the email and main as the default branch.
    write_file(home() / ".gitconfig",
               "[user]\n\tname = Test User\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n"
               "[commit]\n\tgpgsign = false\n[advice]\n\tdetachedHead = false\n");
}

IsolatedEnv::~IsolatedEnv() {
    // Each variable touched through set gets back its value from before the first change, or is
    // unset if it had none.
    for (auto& [name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

ModelEnv::ModelEnv() {
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) {
        set(v, std::nullopt);
        std::string upper(v);
        for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
        set(upper, std::nullopt);
    }
}

void IsolatedEnv::set(const std::string& name, std::optional<std::string> value) {
    // The old value is saved only on the first call for a name. With PATH=/usr/bin,
    // set("PATH","a") and then set("PATH","b") save /usr/bin once, and the destructor restores
    // /usr/bin.
    if (!saved_.count(name)) {
        const char* old = getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

TempRepo::TempRepo(bool initial_commit) {
    work_ = dir_.path() / "work";
    origin_ = dir_.path() / "origin.git";
    fs::create_directories(work_);
    // This uses sh without a cwd because work_ is not yet a repository.
    sh("git init -q --bare -b main " + quote(origin_.string()));
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Test User"});
    git({"config", "user.email", "test@example.com"});
    git({"config", "commit.gpgsign", "false"});
    git({"remote", "add", "origin", origin_.string()});
    if (initial_commit) {
        write("README.md", "hello\n");
        commit_all("initial");
        // -u gives main an upstream, and set-head creates origin/HEAD pointing at main, which a
        // push alone does not create.
        git({"push", "-q", "-u", "origin", "main"});
        git({"remote", "set-head", "origin", "main"});
    }
}

Ran TempRepo::git(const std::vector<std::string>& args, bool must) const {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    Ran r = run_sync(argv, work_.string());
    if (must && r.exit != 0) {
        std::string line;
        for (auto& a : args) line += " " + a;
        ADD_FAILURE() << "git" << line << " failed: " << r.err;
    }
    return r;
}

std::string TempRepo::git_out(const std::vector<std::string>& args) const {
    std::string out = git(args).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
}

void TempRepo::write(const std::string& rel, const std::string& content) const { write_file(work_ / rel, content); }

void TempRepo::commit_all(const std::string& message) const {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
}

// The clone gets a different identity, so its commits are told apart by author from those made in
// work_.
fs::path TempRepo::clone(const std::string& name) const {
    fs::path p = dir_.path() / name;
    run_sync({"git", "clone", "-q", origin_.string(), p.string()});
    run_sync({"git", "config", "user.name", "Other User"}, p.string());
    run_sync({"git", "config", "user.email", "other@example.com"}, p.string());
    return p;
}

fs::path TempRepo::clone_of_work(const std::string& name) const {
    fs::path p = dir_.path() / name;
    Ran r = run_sync({"git", "clone", "-q", work_.string(), p.string()});
    if (r.exit != 0) ADD_FAILURE() << "git clone of " << work_ << " failed: " << r.err;
    return p;
}

// dir_ is a sibling of bin, e.g. /tmp/x/bin gives /tmp/x/fakecli. Each tool becomes a script that
// runs CORVANE_FAKE_CLI with the tool name and that folder ahead of the caller's arguments.
FakeCli::FakeCli(const fs::path& bin, std::vector<std::string> tools) : dir_(bin.parent_path() / "fakecli") {
    fs::create_directories(dir_);
    for (auto& t : tools) {
        fs::path p = bin / t;
        write_file(p,
                   "#!/bin/sh\nexec " + quote(CORVANE_FAKE_CLI) + " " + t + " " + quote(dir_.string()) + " \"$@\"\n");
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    }
    // An empty table and an empty call log exist from the start, before any rule is added.
    save();
    clear_calls();
}

FakeCli& FakeCli::on(const std::string& tool, const std::vector<std::string>& args, const std::string& out,
                     const std::string& err, int exit) {
    rules_.push_back(nlohmann::json{{"tool", tool}, {"args", args}, {"out", out}, {"err", err}, {"exit", exit}}.dump());
    save();
    return *this;
}

FakeCli& FakeCli::on_prefix(const std::string& tool, const std::vector<std::string>& prefix, const std::string& out,
                            const std::string& err, int exit) {
    rules_.push_back(
        nlohmann::json{{"tool", tool}, {"args", prefix}, {"prefix", true}, {"out", out}, {"err", err}, {"exit", exit}}
            .dump());
    save();
    return *this;
}

void FakeCli::save() const {
    std::string text = "[";
    // Joins the stored objects into one JSON array, e.g. two rules give "[{…},{…}]".
    for (std::size_t i = 0; i < rules_.size(); ++i) text += (i ? "," : "") + rules_[i];
    text += "]";
    write_file(dir_ / "table.json", text);
}

std::vector<FakeCli::Call> FakeCli::calls() const {
    std::vector<Call> out;
    std::ifstream in(dir_ / "calls.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        // Parsing without exceptions returns a discarded value for a malformed line, which is
        // skipped. Missing fields become empty through value(), and body stays nullopt unless it
        // is a string.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        std::optional<std::string> body;
        if (j.contains("body") && j["body"].is_string()) body = j["body"].get<std::string>();
        out.push_back({j.value("tool", ""), j.value("args", std::vector<std::string>{}), j.value("cwd", ""),
                       j.value("stdin", ""), body, j.value("files", std::vector<std::string>{})});
    }
    return out;
}

std::vector<FakeCli::Call> FakeCli::calls_of(const std::string& tool) const {
    std::vector<Call> out;
    for (auto& c : calls())
        if (c.tool == tool) out.push_back(c);
    return out;
}

void FakeCli::clear_calls() const { write_file(dir_ / "calls.jsonl", ""); }

bool wait_until(const std::function<bool()>& pred, unsigned timeout_ms) {
    // The deadline is in microseconds, as g_get_monotonic_time counts them: 10000 ms gives
    // 10,000,000 µs.
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (!pred()) {
        if (g_get_monotonic_time() >= deadline) return false;
        // Dispatches at most one pending event without blocking, and sleeps 2 ms only when nothing
        // was dispatched.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose an unused port, and getsockname reads back the one it chose.
    // The socket is closed before the function returns, so the port is not held.
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

}  // namespace support
