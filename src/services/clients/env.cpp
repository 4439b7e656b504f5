#include "services/clients/env.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "runtime/process.hpp"
#include "services/clients/git.hpp"

namespace services::env {

namespace {

constexpr std::array<const char*, 4> kTokens = {"DEEPSEEK_API_KEY", "AZURE_DEVOPS_EXT_PAT", "GH_TOKEN", "GITHUB_TOKEN"};
constexpr std::array<const char*, 7> kFallback = {
    "/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};
// The per-user scripts folder of the language toolchain's user installs.
constexpr const char* kUserToolFolder = ".local/bin";

// A variable's value when set and valid UTF-8.
std::optional<std::string> get_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !g_utf8_validate(v, -1, nullptr)) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> home_folder() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
    return std::nullopt;
}

std::string login_shell() { return get_text("SHELL").value_or("/bin/zsh"); }

bool child_exited(GPid pid, int& status) {
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;  // gone already: nothing to wait for
    }
}

// Reads what is in the pipe now; false at end of file.
bool read_available(int fd, std::string& out) {
    char buf[4096];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got > 0) {
        out.append(buf, std::size_t(got));
        return true;
    }
    return got < 0 && (errno == EINTR || errno == EAGAIN);
}

// One `$SHELL -lc script`, stdin from the null device. The script prints its
// answer between two copies of a marker made for this run, so whatever the
// user's start-up files print around it (a banner, an exit trap) is never
// taken for the answer.
struct ShellQuery {
    std::string marker;
    GPid pid = 0;
    int fd = -1;
    bool open = false;
    bool exited = false;
    int status = 0;
    std::string out;
};

std::string new_marker() {
    gchar* id = g_uuid_string_random();
    std::string m = std::string("corvane-") + id;
    g_free(id);
    return m;
}

// `body` prints the answer; it is framed by the marker. `envp`: the
// shell's environment, ours when null. The shell gets a session of its own:
// it has no controlling terminal (a profile that asks a question on it fails
// instead of holding up start-up), and a hung shell is killed together with
// its children through its group.
bool start_query(ShellQuery& q, const std::string& body, gchar** envp = nullptr) {
    q.marker = new_marker();
    std::string frame = "printf '%s' '" + q.marker + "'";
    std::string script = frame + "; " + body + "; " + frame;
    std::string shell = login_shell();
    std::vector<char*> argv{const_cast<char*>(shell.c_str()), const_cast<char*>("-lc"),
                            const_cast<char*>(script.c_str()), nullptr};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    // The program's spawn rule, not a fork: this runs before the window is
    // made, and forking the whole process twice held it up by tens of
    // milliseconds. At our priority: every other child waits for the answer.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = runtime::spawn_child(pid, argv[0], &actions, argv.data(), envp ? envp : environ,
                                        runtime::ChildPriority::Ours);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return false;
    }
    q.pid = pid;
    q.fd = out[0];
    g_unix_set_fd_nonblocking(q.fd, TRUE, nullptr);
    q.open = true;
    return true;
}

// Waits for every started query at once, up to the time allowed; a shell
// still running at the deadline is killed together with its children.
void wait_queries(const std::vector<ShellQuery*>& queries, unsigned timeout_ms) {
    const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    for (;;) {
        bool running = false;
        for (auto* q : queries) {
            if (q->pid && !q->exited) q->exited = child_exited(q->pid, q->status);
            running = running || (q->pid && !q->exited);
        }
        if (!running) break;
        gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
        if (left_ms <= 0) break;
        std::vector<pollfd> fds;
        for (auto* q : queries)
            if (q->open) fds.push_back(pollfd{q->fd, POLLIN, 0});
        // Short waits: an exit is noticed by polling, not by a signal.
        poll(fds.data(), fds.size(), int(std::min<gint64>(left_ms, fds.empty() ? 5 : 20)));
        for (auto* q : queries)
            if (q->open) q->open = read_available(q->fd, q->out);
    }
    for (auto* q : queries) {
        if (!q->pid) continue;
        if (!q->exited) {
            kill(-q->pid, SIGKILL);
            kill(q->pid, SIGKILL);
            while (waitpid(q->pid, &q->status, 0) < 0 && errno == EINTR) {}
            q->status = -1;
        } else {
            // The shell is gone; a background child of its start-up files
            // may still hold the pipe, so take what is there and stop.
            while (q->open) {
                std::size_t before = q->out.size();
                q->open = read_available(q->fd, q->out);
                if (q->open && q->out.size() == before) break;
            }
        }
        close(q->fd);
        q->open = false;
    }
}

// What the script printed between the markers, when the shell exited with
// status 0 in time; else nothing.
std::optional<std::string> answer(const ShellQuery& q) {
    if (!q.pid || !q.exited || q.status == -1 || !WIFEXITED(q.status) || WEXITSTATUS(q.status) != 0)
        return std::nullopt;
    std::size_t begin = q.out.find(q.marker);
    if (begin == std::string::npos) return std::nullopt;
    begin += q.marker.size();
    std::size_t end = q.out.find(q.marker, begin);
    if (end == std::string::npos) return std::nullopt;
    return base::text::decode_lossy(std::string_view(q.out).substr(begin, end - begin));
}

std::string path_query() { return "printf '%s' \"$PATH\""; }

std::string env_query() {
    std::string script = "printf '\\n'";
    for (const char* name : kTokens) script += std::string("; printf '") + name + "=%s\\n' \"$" + name + "\"";
    return script;
}

void split_into(std::string_view text, std::vector<std::string>& kept, std::set<std::string>& seen) {
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = text.find(':', start);
        std::string piece = base::text::trim(
            text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (!piece.empty() && seen.insert(piece).second) kept.push_back(piece);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
}

// Replaces or adds variables without setenv: that may free the array other
// threads are reading (GTK's and WebKit's own threads run by now). The new
// array and its texts are never freed, so a reader of the old one is safe.
void set_environment(const std::vector<std::pair<std::string, std::string>>& changes) {
    if (changes.empty()) return;
    std::vector<char*> next;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : changes)
            replaced = replaced || (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=');
        if (!replaced) next.push_back(*e);
    }
    for (const auto& [name, value] : changes) next.push_back(g_strdup((name + "=" + value).c_str()));
    next.push_back(nullptr);
    auto** array = static_cast<char**>(g_malloc(next.size() * sizeof(char*)));
    std::copy(next.begin(), next.end(), array);
    environ = array;
}

// The PATH to adopt given the login shell's answer (none: the current one
// completed by the fallback folders).
std::string login_path_value(const std::optional<std::string>& answer) {
    std::string current = get_text("PATH").value_or("");
    std::string login = answer ? base::text::trim(*answer) : std::string();

    std::string fallback;
    for (const char* f : kFallback) {
        if (!fallback.empty()) fallback.push_back(':');
        fallback += f;
    }
    if (auto home = home_folder()) {
        gchar* tools = g_build_filename(home->c_str(), kUserToolFolder, nullptr);
        fallback += std::string(":") + tools;
        g_free(tools);
    }

    std::vector<std::string> kept;
    std::set<std::string> seen;
    split_into(login, kept, seen);
    split_into(current, kept, seen);
    split_into(fallback, kept, seen);
    std::string path;
    for (const auto& k : kept) {
        if (!path.empty()) path.push_back(':');
        path += k;
    }
    return path;
}

void apply_login_path(const std::optional<std::string>& answer) {
    set_environment({{"PATH", login_path_value(answer)}});
}

void apply_login_env(const std::optional<std::string>& answer) {
    if (!answer) return;
    std::vector<std::pair<std::string, std::string>> changes;
    std::string_view text = *answer;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name = base::text::trim(line.substr(0, eq));
        std::string value = base::text::trim(line.substr(eq + 1));
        if (name.empty() || value.empty()) continue;
        bool known = false;
        for (const char* t : kTokens) known = known || name == t;
        if (!known) continue;
        auto held = get_text(name.c_str());
        if (held && !held->empty()) continue;
        // A name printed twice: the first value was adopted, so it is held now.
        bool again = false;
        for (const auto& change : changes) again = again || change.first == name;
        if (!again) changes.emplace_back(name, value);
    }
    set_environment(changes);
}

}  // namespace

void adopt_login_path(unsigned timeout_ms) {
    ShellQuery q;
    if (start_query(q, path_query())) wait_queries({&q}, timeout_ms);
    apply_login_path(answer(q));
}

void adopt_login_env(unsigned timeout_ms) {
    ShellQuery q;
    if (start_query(q, env_query())) wait_queries({&q}, timeout_ms);
    apply_login_env(answer(q));
}

void adopt_login(unsigned timeout_ms) {
    // One after the other: the token shell starts with the PATH the first
    // one adopted, and its profile builds on that PATH (a token helper is
    // looked up in it). Started with any other PATH, a helper of the same
    // name in another folder could give another token.
    adopt_login_path(timeout_ms);
    adopt_login_env(timeout_ms);
}

namespace {

// The shells of adopt_login_in_background, watched on the main context, one
// after the other as adopt_login runs them.
struct Background {
    ShellQuery query;
    bool tokens = false;  // the second shell
    std::function<void()> done;
    unsigned timeout_ms = 0;
    guint timeout = 0;
    guint fd_source = 0;
    guint child_source = 0;
};

void finish(Background* b);

gboolean on_output(gint, GIOCondition, gpointer data) {
    auto* b = static_cast<Background*>(data);
    ShellQuery& q = b->query;
    for (;;) {
        std::size_t before = q.out.size();
        q.open = read_available(q.fd, q.out);
        if (!q.open || q.out.size() == before) break;
    }
    if (q.open) return G_SOURCE_CONTINUE;
    b->fd_source = 0;
    return G_SOURCE_REMOVE;
}

void on_exit(GPid, gint status, gpointer data) {
    auto* b = static_cast<Background*>(data);
    b->query.exited = true;
    b->query.status = status;
    b->child_source = 0;
    finish(b);
}

gboolean on_deadline(gpointer data) {
    auto* b = static_cast<Background*>(data);
    b->timeout = 0;
    finish(b);
    return G_SOURCE_REMOVE;
}

// Starts the current query and watches it; false when it could not start.
bool watch(Background* b) {
    ShellQuery& q = b->query;
    if (!start_query(q, b->tokens ? env_query() : path_query())) return false;
    b->fd_source = g_unix_fd_add(q.fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_output, b);
    b->child_source = g_child_watch_add(q.pid, on_exit, b);
    b->timeout = g_timeout_add(b->timeout_ms, on_deadline, b);
    return true;
}

// Ends the current query (killing its shell when it still runs), adopts its
// answer and starts the next one.
void finish(Background* b) {
    ShellQuery& q = b->query;
    if (b->timeout) g_source_remove(b->timeout);
    if (b->child_source) g_source_remove(b->child_source);
    if (b->fd_source) g_source_remove(b->fd_source);
    b->timeout = b->child_source = b->fd_source = 0;
    if (q.pid) {
        if (!q.exited) {
            kill(-q.pid, SIGKILL);
            kill(q.pid, SIGKILL);
            while (waitpid(q.pid, &q.status, 0) < 0 && errno == EINTR) {}
            q.exited = true;
            q.status = -1;
        } else {
            // As in wait_queries: what a background child left in the pipe.
            while (q.open) {
                std::size_t before = q.out.size();
                q.open = read_available(q.fd, q.out);
                if (q.open && q.out.size() == before) break;
            }
        }
        close(q.fd);
        q.open = false;
    }
    if (!b->tokens) {
        apply_login_path(answer(q));
        b->query = ShellQuery{};
        b->tokens = true;
        if (watch(b)) return;
    }
    apply_login_env(answer(b->query));
    auto done = std::move(b->done);
    delete b;
    if (done) done();
}

}  // namespace

void adopt_login_in_background(std::function<void()> done, unsigned timeout_ms) {
    auto* b = new Background;
    b->done = std::move(done);
    b->timeout_ms = timeout_ms;
    // No shell to be had: only the fallback folders to add.
    if (!watch(b)) finish(b);
}

}  // namespace services::env
