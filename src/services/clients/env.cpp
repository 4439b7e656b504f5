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

// The token shell runs beside the PATH shell, so it cannot start with the
// PATH that one adopts; it gets what is known before the answer (ours and
// the fallback folders, where a token helper is often installed). Its own
// start-up files add the login entries again, as they would in order.
gchar** token_shell_environment() {
    gchar** envp = g_get_environ();
    return g_environ_setenv(envp, "PATH", login_path_value(std::nullopt).c_str(), TRUE);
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
    // Both shells at once: a slow profile is paid once, not twice.
    ShellQuery path, tokens;
    std::vector<ShellQuery*> started;
    if (start_query(path, path_query())) started.push_back(&path);
    gchar** envp = token_shell_environment();
    if (start_query(tokens, env_query(), envp)) started.push_back(&tokens);
    g_strfreev(envp);
    if (!started.empty()) wait_queries(started, timeout_ms);
    apply_login_path(answer(path));
    apply_login_env(answer(tokens));
}

namespace {

// The shells of adopt_login_in_background, watched on the main context.
struct Background {
    ShellQuery path, tokens;
    std::function<void()> done;
    guint timeout = 0;
    guint fd_source[2] = {0, 0};
    guint child_source[2] = {0, 0};

    ShellQuery& query(int i) { return i == 0 ? path : tokens; }
};

struct Watch {
    Background* b;
    int i;
};

void finish(Background* b);

bool all_exited(Background* b) {
    for (int i = 0; i < 2; ++i)
        if (b->query(i).pid && !b->query(i).exited) return false;
    return true;
}

gboolean on_output(gint, GIOCondition, gpointer data) {
    auto* w = static_cast<Watch*>(data);
    ShellQuery& q = w->b->query(w->i);
    for (;;) {
        std::size_t before = q.out.size();
        q.open = read_available(q.fd, q.out);
        if (!q.open || q.out.size() == before) break;
    }
    if (q.open) return G_SOURCE_CONTINUE;
    w->b->fd_source[w->i] = 0;
    return G_SOURCE_REMOVE;
}

void on_exit(GPid, gint status, gpointer data) {
    auto* w = static_cast<Watch*>(data);
    ShellQuery& q = w->b->query(w->i);
    q.exited = true;
    q.status = status;
    w->b->child_source[w->i] = 0;
    if (all_exited(w->b)) finish(w->b);
}

gboolean on_deadline(gpointer data) {
    auto* b = static_cast<Background*>(data);
    b->timeout = 0;
    finish(b);
    return G_SOURCE_REMOVE;
}

void finish(Background* b) {
    if (b->timeout) g_source_remove(b->timeout);
    for (int i = 0; i < 2; ++i) {
        ShellQuery& q = b->query(i);
        if (b->child_source[i]) g_source_remove(b->child_source[i]);
        if (b->fd_source[i]) g_source_remove(b->fd_source[i]);
        if (!q.pid) continue;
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
    apply_login_path(answer(b->path));
    apply_login_env(answer(b->tokens));
    auto done = std::move(b->done);
    delete b;
    if (done) done();
}

}  // namespace

void adopt_login_in_background(std::function<void()> done, unsigned timeout_ms) {
    auto* b = new Background;
    b->done = std::move(done);
    start_query(b->path, path_query());
    gchar** envp = token_shell_environment();
    start_query(b->tokens, env_query(), envp);
    g_strfreev(envp);
    for (int i = 0; i < 2; ++i) {
        ShellQuery& q = b->query(i);
        if (!q.pid) continue;
        auto* w = new Watch{b, i};
        auto free_watch = [](gpointer p) { delete static_cast<Watch*>(p); };
        b->fd_source[i] = g_unix_fd_add_full(G_PRIORITY_DEFAULT, q.fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                             on_output, new Watch{b, i}, free_watch);
        b->child_source[i] = g_child_watch_add_full(G_PRIORITY_DEFAULT, q.pid, on_exit, w, free_watch);
    }
    if (all_exited(b)) {
        // Neither shell could be started: only the fallback folders to add.
        finish(b);
        return;
    }
    b->timeout = g_timeout_add(timeout_ms, on_deadline, b);
}

}  // namespace services::env
