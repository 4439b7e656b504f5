/*
 * Reads and writes the per-user JSON records: model settings, recent folders, column widths, and
 * per-repository base branches and hidden flows. Each record has a strict parser that returns the
 * record and whether the whole text went into it. Loading reads the file under data_dir and keeps
 * only the record, so an unreadable or missing file gives defaults. Saving builds an ordered JSON
 * object and hands save_file the same parser, so save_file can judge the file being replaced
 * before writing over it. The record methods change only the in-memory copy; nothing reaches disk
 * until the matching save call.
 */
#include "services/model/store.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

// HOME wins when set and non-empty; otherwise the password entry of the real user id is asked, and
// nullopt means neither gave a non-empty folder.
std::optional<std::string> home_dir() {
    std::string home = env("HOME");
    if (!home.empty()) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it knows no limit, so a 16384-byte buffer is used instead.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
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
    // Depth 1 holds the top-level object's keys. Only keys listed in record_keys are tracked, so a
    // repeated unknown key is harmless while {"kind":"Ollama","kind":"DeepSeek"} sets duplicate.
    json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
        if (depth == 1 && ev == json::parse_event_t::key && parsed.is_string()) {
            const std::string& k = parsed.get_ref<const std::string&>();
            if (std::find(record_keys.begin(), record_keys.end(), k) != record_keys.end() && !seen.insert(k).second)
                duplicate = true;
        }
        // Returning true keeps every value; the callback only observes.
        return true;
    };
    try {
        // With exceptions off, a syntax error or text after the value gives a discarded value
        // instead of a throw.
        json j = json::parse(text.begin(), text.end(), cb, false);
        // A top-level list or scalar is rejected like bad syntax.
        if (j.is_discarded() || duplicate || !j.is_object()) return std::nullopt;
        return j;
    } catch (...) {
        return std::nullopt;
    }
}

// The pointer refers into obj and is valid only while obj lives.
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

// The texts of a list; false when `v` is not a list or holds something else
// too (the texts are kept all the same).
bool get_strings(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    bool all = true;
    for (const json& e : v) {
        if (e.is_string())
            out.push_back(e.get<std::string>());
        else
            all = false;
    }
    return all;
}

// The replace handler turns invalid UTF-8 into U+FFFD instead of letting dump throw, since paths
// may hold any bytes.
std::string dump(const ordered& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

template <class R>
R load_record(const char* file, Parsed<R> (*parse)(std::string_view)) {
    // A missing file gives R{}; an invalid one gives whatever the parser kept, which is defaults
    // for settings and layout.
    std::optional<std::string> text = read_file(data_dir() / file);
    if (!text) return R{};
    return parse(*text).record;
}

// save_file uses the lambda to decide whether the current file read in full and may be overwritten
// without moving it aside.
template <class R>
void save_record(const char* file, Parsed<R> (*parse)(std::string_view), const std::string& text) {
    // A failure is logged by save_file; the caller carries on with its record.
    (void)save_file(data_dir() / file, text, [parse](std::string_view current) { return parse(current).whole; });
}

}  // namespace

std::string_view provider_name(ProviderKind k) { return k == ProviderKind::DeepSeek ? "DeepSeek" : "Ollama"; }

fs::path data_dir() {
    std::string xdg = env("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, not resolved.
    if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg) / "corvane";
    if (std::optional<std::string> home = home_dir()) return fs::path(*home) / ".local" / "share" / "corvane";
    // This last fallback is relative, so it depends on the working folder.
    return fs::path("corvane");
}

// ---- settings.json ----

Parsed<LlmConfig> parse_settings(std::string_view text) {
    std::optional<json> j =
        parse_strict(text, {"kind", "ollama_url", "ollama_model", "ollama_num_ctx", "deepseek_url", "deepseek_model"});
    if (!j) return {};
    LlmConfig c;
    std::string kind;
    // Every key is required: a missing or mistyped one returns the default config with whole
    // false.
    if (!get_string(*j, "kind", kind)) return {};
    if (kind == "Ollama")
        c.kind = ProviderKind::Ollama;
    else if (kind == "DeepSeek")
        c.kind = ProviderKind::DeepSeek;
    else
        return {};
    if (!get_string(*j, "ollama_url", c.ollama_url) || !get_string(*j, "ollama_model", c.ollama_model)) return {};
    const json* ctx = member(*j, "ollama_num_ctx");
    // Negative numbers and floats such as 16384.0 fail is_number_unsigned and reject the file.
    if (!ctx || !ctx->is_number_unsigned()) return {};
    std::uint64_t n = ctx->get<std::uint64_t>();
    // 4294967295 still fits std::uint32_t; 4294967296 rejects the whole file.
    if (n > 4294967295ull) return {};
    c.ollama_num_ctx = static_cast<std::uint32_t>(n);
    if (!get_string(*j, "deepseek_url", c.deepseek_url) || !get_string(*j, "deepseek_model", c.deepseek_model))
        return {};
    return {std::move(c), true};
}

LlmConfig load_settings() { return load_record("settings.json", parse_settings); }

void save_settings(const LlmConfig& c) {
    ordered j = ordered::object();
    j["kind"] = std::string(provider_name(c.kind));
    j["ollama_url"] = c.ollama_url;
    j["ollama_model"] = c.ollama_model;
    j["ollama_num_ctx"] = c.ollama_num_ctx;
    j["deepseek_url"] = c.deepseek_url;
    j["deepseek_model"] = c.deepseek_model;
    save_record("settings.json", parse_settings, dump(j));
}

// ---- repos.json ----

Parsed<Registry> parse_registry(std::string_view text) {
    std::optional<json> j = parse_strict(text, {"recent"});
    if (!j) return {};
    // A file without "recent" counts as a whole, empty list.
    Parsed<Registry> out{{}, true};
    // A non-list "recent" or a non-string entry clears whole, but the string entries stay.
    if (const json* v = member(*j, "recent")) out.whole = get_strings(*v, out.record.recent);
    // The list is for the welcome screen: however long the file, it shows the newest few.
    if (out.record.recent.size() > kRecentLimit) out.record.recent.resize(kRecentLimit);
    return out;
}

Registry load_registry() { return load_record("repos.json", parse_registry); }

void save_registry(const Registry& r) {
    ordered j = ordered::object();
    j["recent"] = r.recent;
    save_record("repos.json", parse_registry, dump(j));
}

void Registry::remember(const std::string& path) {
    // Erasing first keeps each path once: with [a,b,c], remember(b) gives [b,a,c].
    std::erase(recent, path);
    recent.insert(recent.begin(), path);
    // Only the ninth, oldest entry can be over the limit here.
    if (recent.size() > kRecentLimit) recent.resize(kRecentLimit);
}

void Registry::forget(const std::string& path) { std::erase(recent, path); }

// ---- layout.json ----

Parsed<Layout> parse_layout(std::string_view text) {
    std::optional<json> j = parse_strict(text, {"sidebar", "middle"});
    if (!j) return {};
    Layout l;
    // One width that is missing or null discards both, so the layout falls back entirely to
    // defaults.
    if (!get_number(*j, "sidebar", l.sidebar) || !get_number(*j, "middle", l.middle)) return {};
    return {l, true};
}

Layout load_layout() { return load_record("layout.json", parse_layout); }

void save_layout(const Layout& l) {
    ordered j = ordered::object();
    // A width that is not finite is written as null, which the next load rejects.
    j["sidebar"] = std::isfinite(l.sidebar) ? ordered(l.sidebar) : ordered(nullptr);
    j["middle"] = std::isfinite(l.middle) ? ordered(l.middle) : ordered(nullptr);
    save_record("layout.json", parse_layout, dump(j));
}

// ---- repo_bases.json ----

Parsed<RepoBases> parse_repo_bases(std::string_view text) {
    std::optional<json> j = parse_strict(text, {"base"});
    if (!j) return {};
    Parsed<RepoBases> out{{}, true};
    // A missing "base" is a whole, empty map.
    if (const json* v = member(*j, "base")) {
        // A non-object "base" rejects the whole record.
        if (!v->is_object()) return {};
        for (auto it = v->begin(); it != v->end(); ++it) {
            // A non-string branch is dropped and clears whole; the other entries stay.
            if (it.value().is_string())
                out.record.base[it.key()] = it.value().get<std::string>();
            else
                out.whole = false;
        }
    }
    return out;
}

RepoBases load_repo_bases() { return load_record("repo_bases.json", parse_repo_bases); }

void save_repo_bases(const RepoBases& b) {
    ordered map = ordered::object();
    // std::map iterates in key order, so the file lists repositories sorted.
    for (const auto& [k, v] : b.base) map[k] = v;
    ordered j = ordered::object();
    j["base"] = std::move(map);
    save_record("repo_bases.json", parse_repo_bases, dump(j));
}

void RepoBases::set(const std::string& repo, std::string_view branch) {
    // An all-blank branch trims to empty and takes the erase path.
    std::string t = base::text::trim(branch);
    if (t.empty())
        base.erase(repo);
    else
        base[repo] = std::move(t);
}

// ---- repo_flows.json ----

Parsed<RepoFlows> parse_repo_flows(std::string_view text) {
    std::optional<json> j = parse_strict(text, {"hidden"});
    if (!j) return {};
    Parsed<RepoFlows> out{{}, true};
    if (const json* v = member(*j, "hidden")) {
        if (!v->is_object()) return {};
        for (auto it = v->begin(); it != v->end(); ++it) {
            // A non-list value is skipped, and its repository is absent from the record.
            if (!it.value().is_array()) {
                out.whole = false;
                continue;
            }
            std::vector<std::string> ids;
            // A list with non-string items keeps its strings; an empty list still creates the
            // repository's entry.
            if (!get_strings(it.value(), ids)) out.whole = false;
            out.record.hidden[it.key()] = std::move(ids);
        }
    }
    return out;
}

RepoFlows load_repo_flows() { return load_record("repo_flows.json", parse_repo_flows); }

void save_repo_flows(const RepoFlows& f) {
    ordered map = ordered::object();
    for (const auto& [k, v] : f.hidden) map[k] = v;
    ordered j = ordered::object();
    j["hidden"] = std::move(map);
    save_record("repo_flows.json", parse_repo_flows, dump(j));
}

void RepoFlows::hide(const std::string& repo, const std::string& flow_id) {
    // operator[] creates an empty list for a repository not yet present.
    std::vector<std::string>& ids = hidden[repo];
    // An id already hidden is not added twice.
    if (std::find(ids.begin(), ids.end(), flow_id) == ids.end()) ids.push_back(flow_id);
}

void RepoFlows::show(const std::string& repo, const std::string& flow_id) {
    auto it = hidden.find(repo);
    if (it == hidden.end()) return;
    std::erase(it->second, flow_id);
    // Dropping the emptied list keeps empty repository entries out of the saved file.
    if (it->second.empty()) hidden.erase(it);
}

}  // namespace services::store
