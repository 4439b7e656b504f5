#include "services/model/store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.hpp"

namespace services::store {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::optional<std::string> home_dir() {
    std::string home = env("HOME");
    if (!home.empty()) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

// Parses one JSON value with only white space after it. `record_keys` are the
// keys of the record; one of them given twice at the top level makes the text invalid.
std::optional<json> parse_strict(std::string_view text, std::initializer_list<std::string_view> record_keys) {
    // A byte order mark is not JSON, though the parser would skip it.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    std::set<std::string> seen;
    bool duplicate = false;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
        if (depth == 1 && ev == json::parse_event_t::key && parsed.is_string()) {
            const std::string& k = parsed.get_ref<const std::string&>();
            if (std::find(record_keys.begin(), record_keys.end(), k) != record_keys.end() &&
                !seen.insert(k).second)
                duplicate = true;
        }
        return true;
    };
    try {
        json j = json::parse(text.begin(), text.end(), cb, false);
        if (j.is_discarded() || duplicate || !j.is_object()) return std::nullopt;
        return j;
    } catch (...) {
        return std::nullopt;
    }
}

const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

bool get_string(const json& obj, const char* key, std::string& out) {
    const json* v = member(obj, key);
    if (!v || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

bool get_number(const json& obj, const char* key, double& out) {
    const json* v = member(obj, key);
    if (!v || !v->is_number()) return false;
    out = v->get<double>();
    return true;
}

// A list of texts; an absent key is the empty list.
bool get_strings(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    for (const json& e : v) {
        if (!e.is_string()) return false;
        out.push_back(e.get<std::string>());
    }
    return true;
}

std::string dump(const ordered& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

void save_text(const char* file, const std::string& text) { write_file_atomic(data_dir() / file, text); }

std::optional<json> load_json(const char* file, std::initializer_list<std::string_view> keys) {
    std::optional<std::string> text = read_file(data_dir() / file);
    if (!text) return std::nullopt;
    return parse_strict(*text, keys);
}

std::atomic<unsigned> temp_counter{0};

}  // namespace

std::string_view provider_name(ProviderKind k) { return k == ProviderKind::DeepSeek ? "DeepSeek" : "Ollama"; }

fs::path data_dir() {
    std::string xdg = env("XDG_DATA_HOME");
    if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg) / "corvane";
    if (std::optional<std::string> home = home_dir()) return fs::path(*home) / ".local" / "share" / "corvane";
    return fs::path("corvane");
}

std::optional<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool write_file_atomic(const fs::path& target, std::string_view text) {
    std::error_code ec;
    fs::path path = target;
    // Write through a symbolic link rather than replace it.
    if (fs::is_symlink(path, ec)) {
        fs::path resolved = fs::weakly_canonical(path, ec);
        if (ec) return false;
        path = resolved;
    }
    fs::path dir = path.parent_path();
    if (!dir.empty()) fs::create_directories(dir, ec);

    int fd = -1;
    fs::path temp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string name = "." + path.filename().string() + "." + std::to_string(getpid()) + "." +
                           std::to_string(temp_counter.fetch_add(1)) + ".tmp";
        temp = dir.empty() ? fs::path(name) : dir / name;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    const char* p = text.data();
    std::size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

// ---- settings.json ----

LlmConfig load_settings() {
    std::optional<json> j = load_json(
        "settings.json", {"kind", "ollama_url", "ollama_model", "ollama_num_ctx", "deepseek_url", "deepseek_model"});
    if (!j) return {};
    LlmConfig c;
    std::string kind;
    if (!get_string(*j, "kind", kind)) return {};
    if (kind == "Ollama")
        c.kind = ProviderKind::Ollama;
    else if (kind == "DeepSeek")
        c.kind = ProviderKind::DeepSeek;
    else
        return {};
    if (!get_string(*j, "ollama_url", c.ollama_url) || !get_string(*j, "ollama_model", c.ollama_model)) return {};
    const json* ctx = member(*j, "ollama_num_ctx");
    if (!ctx || !ctx->is_number_unsigned()) return {};
    std::uint64_t n = ctx->get<std::uint64_t>();
    if (n > 4294967295ull) return {};
    c.ollama_num_ctx = static_cast<std::uint32_t>(n);
    if (!get_string(*j, "deepseek_url", c.deepseek_url) || !get_string(*j, "deepseek_model", c.deepseek_model))
        return {};
    return c;
}

void save_settings(const LlmConfig& c) {
    ordered j = ordered::object();
    j["kind"] = std::string(provider_name(c.kind));
    j["ollama_url"] = c.ollama_url;
    j["ollama_model"] = c.ollama_model;
    j["ollama_num_ctx"] = c.ollama_num_ctx;
    j["deepseek_url"] = c.deepseek_url;
    j["deepseek_model"] = c.deepseek_model;
    save_text("settings.json", dump(j));
}

// ---- repos.json ----

Registry load_registry() {
    std::optional<json> j = load_json("repos.json", {"recent"});
    if (!j) return {};
    Registry r;
    if (const json* v = member(*j, "recent"))
        if (!get_strings(*v, r.recent)) return {};
    return r;
}

void save_registry(const Registry& r) {
    ordered j = ordered::object();
    j["recent"] = r.recent;
    save_text("repos.json", dump(j));
}

void Registry::remember(const std::string& path) {
    std::erase(recent, path);
    recent.insert(recent.begin(), path);
    if (recent.size() > 8) recent.resize(8);
}

void Registry::forget(const std::string& path) { std::erase(recent, path); }

// ---- layout.json ----

Layout load_layout() {
    std::optional<json> j = load_json("layout.json", {"sidebar", "middle"});
    if (!j) return {};
    Layout l;
    if (!get_number(*j, "sidebar", l.sidebar) || !get_number(*j, "middle", l.middle)) return {};
    return l;
}

void save_layout(const Layout& l) {
    ordered j = ordered::object();
    // A width that is not finite is written as null, which the next load rejects.
    j["sidebar"] = std::isfinite(l.sidebar) ? ordered(l.sidebar) : ordered(nullptr);
    j["middle"] = std::isfinite(l.middle) ? ordered(l.middle) : ordered(nullptr);
    save_text("layout.json", dump(j));
}

// ---- repo_bases.json ----

RepoBases load_repo_bases() {
    std::optional<json> j = load_json("repo_bases.json", {"base"});
    if (!j) return {};
    RepoBases b;
    if (const json* v = member(*j, "base")) {
        if (!v->is_object()) return {};
        for (auto it = v->begin(); it != v->end(); ++it) {
            if (!it.value().is_string()) return {};
            b.base[it.key()] = it.value().get<std::string>();
        }
    }
    return b;
}

void save_repo_bases(const RepoBases& b) {
    ordered map = ordered::object();
    for (const auto& [k, v] : b.base) map[k] = v;
    ordered j = ordered::object();
    j["base"] = std::move(map);
    save_text("repo_bases.json", dump(j));
}

void RepoBases::set(const std::string& repo, std::string_view branch) {
    std::string t = base::text::trim(branch);
    if (t.empty())
        base.erase(repo);
    else
        base[repo] = std::move(t);
}

// ---- repo_flows.json ----

RepoFlows load_repo_flows() {
    std::optional<json> j = load_json("repo_flows.json", {"hidden"});
    if (!j) return {};
    RepoFlows f;
    if (const json* v = member(*j, "hidden")) {
        if (!v->is_object()) return {};
        for (auto it = v->begin(); it != v->end(); ++it) {
            std::vector<std::string> ids;
            if (!get_strings(it.value(), ids)) return {};
            f.hidden[it.key()] = std::move(ids);
        }
    }
    return f;
}

void save_repo_flows(const RepoFlows& f) {
    ordered map = ordered::object();
    for (const auto& [k, v] : f.hidden) map[k] = v;
    ordered j = ordered::object();
    j["hidden"] = std::move(map);
    save_text("repo_flows.json", dump(j));
}

void RepoFlows::hide(const std::string& repo, const std::string& flow_id) {
    std::vector<std::string>& ids = hidden[repo];
    if (std::find(ids.begin(), ids.end(), flow_id) == ids.end()) ids.push_back(flow_id);
}

void RepoFlows::show(const std::string& repo, const std::string& flow_id) {
    auto it = hidden.find(repo);
    if (it == hidden.end()) return;
    std::erase(it->second, flow_id);
    if (it->second.empty()) hidden.erase(it);
}

}  // namespace services::store
