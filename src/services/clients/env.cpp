#include "services/clients/env.hpp"

#include <glib.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "services/clients/git.hpp"

namespace services::env {

namespace {

constexpr std::array<const char*, 4> kTokens = {"DEEPSEEK_API_KEY", "AZURE_DEVOPS_EXT_PAT", "GH_TOKEN",
                                                "GITHUB_TOKEN"};
constexpr std::array<const char*, 7> kFallback = {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                                                  "/usr/bin",          "/bin",               "/usr/sbin",
                                                  "/sbin"};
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

void own_process_group(gpointer) { setpgid(0, 0); }

bool child_exited(GPid pid, int& status) {
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;  // gone already: nothing to wait for
    }
}

// Reads what is in the pipe now; false at end of file.
bool read_available(int fd, std::string& out, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, wait_ms);
    if (n <= 0) return true;
    char buf[4096];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got > 0) {
        out.append(buf, std::size_t(got));
        return true;
    }
    return got < 0 && (errno == EINTR || errno == EAGAIN);
}

// `$SHELL -lc script` with stdin from the null device: its standard output
// when it exits with status 0 within the time allowed, else nothing. A shell
// still running at the deadline is killed together with its children.
std::optional<std::string> ask_login_shell(const std::string& script, unsigned timeout_ms) {
    std::string shell = login_shell();
    std::vector<char*> argv{const_cast<char*>(shell.c_str()), const_cast<char*>("-lc"),
                            const_cast<char*>(script.c_str()), nullptr};
    GPid pid = 0;
    int out_fd = -1;
    GError* error = nullptr;
    auto flags = GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, flags, own_process_group, nullptr, &pid, nullptr,
                                  &out_fd, nullptr, &error)) {
        g_clear_error(&error);
        return std::nullopt;
    }
    const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    std::string out;
    bool open = true, exited = false;
    int status = 0;
    while (!exited) {
        gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
        if (left_ms <= 0) break;
        if (open) open = read_available(out_fd, out, int(std::min<gint64>(left_ms, 50)));
        else g_usleep(5000);
        exited = child_exited(pid, status);
    }
    if (!exited) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        close(out_fd);
        return std::nullopt;
    }
    // The shell is gone; a background child of its start-up files may still
    // hold the pipe, so take what is there and stop.
    while (open) {
        std::size_t before = out.size();
        open = read_available(out_fd, out, 0);
        if (open && out.size() == before) break;
    }
    close(out_fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return base::text::decode_lossy(out);
}

void split_into(std::string_view text, std::vector<std::string>& kept, std::set<std::string>& seen) {
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = text.find(':', start);
        std::string piece = base::text::trim(text.substr(start, colon == std::string_view::npos ? std::string_view::npos
                                                                                          : colon - start));
        if (!piece.empty() && seen.insert(piece).second) kept.push_back(piece);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
}

}  // namespace

void adopt_login_path(unsigned timeout_ms) {
    std::string current = get_text("PATH").value_or("");
    std::string login;
    if (auto out = ask_login_shell("printf '%s' \"$PATH\"", timeout_ms)) login = base::text::trim(*out);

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
    g_setenv("PATH", path.c_str(), TRUE);
}

void adopt_login_env(unsigned timeout_ms) {
    std::string script;
    for (const char* name : kTokens) {
        if (!script.empty()) script += "; ";
        script += std::string("printf '") + name + "=%s\\n' \"$" + name + "\"";
    }
    auto out = ask_login_shell(script, timeout_ms);
    if (!out) return;

    std::string_view text = *out;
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
        g_setenv(name.c_str(), value.c_str(), TRUE);
    }
}

}  // namespace services::env
