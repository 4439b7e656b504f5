#include "services/clients/env.hpp"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "runtime/task.hpp"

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

std::string new_marker() {
    gchar* id = g_uuid_string_random();
    std::string m = std::string("corvane-") + id;
    g_free(id);
    return m;
}

// One `$SHELL -lc script`. The script prints its answer (what `body` prints)
// between two copies of a marker made for this run, so whatever the user's
// start-up files print around it (a banner, an exit trap) is never taken for
// the answer. The shell leads a session of its own: it has no controlling
// terminal (a profile that asks a question on it fails instead of holding up
// start-up), and a hung shell is killed together with its children. Ahead of
// every other child and at our priority: they all wait for the answer. The
// answer: what the script printed between the markers, when the shell exited
// with status 0 in time; else nothing.
runtime::Task<std::optional<std::string>> ask_login_shell(std::string body, unsigned timeout_ms) {
    const std::string marker = new_marker();
    const std::string frame = "printf '%s' '" + marker + "'";
    runtime::ChildSpec spec;
    spec.program = login_shell();
    spec.args = {"-lc", frame + "; " + body + "; " + frame};
    spec.priority = runtime::ChildPriority::Ours;
    spec.discard_err = true;
    spec.deadline_ms = timeout_ms;
    spec.ahead = true;
    const runtime::Captured run = co_await runtime::capture(std::move(spec));
    if (!run.exit.success) co_return std::nullopt;
    std::size_t begin = run.out.find(marker);
    if (begin == std::string::npos) co_return std::nullopt;
    begin += marker.size();
    std::size_t end = run.out.find(marker, begin);
    if (end == std::string::npos) co_return std::nullopt;
    co_return base::text::decode_lossy(std::string_view(run.out).substr(begin, end - begin));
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

runtime::Task<void> adopt_login_path(unsigned timeout_ms) {
    apply_login_path(co_await ask_login_shell(path_query(), timeout_ms));
}

runtime::Task<void> adopt_login_env(unsigned timeout_ms) {
    apply_login_env(co_await ask_login_shell(env_query(), timeout_ms));
}

runtime::Task<void> adopt_login(unsigned timeout_ms) {
    // One after the other: the token shell starts with the PATH the first
    // one adopted, and its profile builds on that PATH (a token helper is
    // looked up in it). Started with any other PATH, a helper of the same
    // name in another folder could give another token.
    co_await adopt_login_path(timeout_ms);
    co_await adopt_login_env(timeout_ms);
}

void adopt_login_in_background(std::function<void()> done, unsigned timeout_ms) {
    // Never destroyed: start-up's shells are not cancelled at exit.
    static auto* scope = new runtime::TaskScope;
    scope->spawn([](std::function<void()> done, unsigned timeout_ms) -> runtime::Task<void> {
        co_await adopt_login(timeout_ms);
        if (done) done();
    }(std::move(done), timeout_ms));
}

}  // namespace services::env
