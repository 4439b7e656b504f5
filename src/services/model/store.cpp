#include "services/model/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "base/log.hpp"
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
    json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
        if (depth == 1 && ev == json::parse_event_t::key && parsed.is_string()) {
            const std::string& k = parsed.get_ref<const std::string&>();
            if (std::find(record_keys.begin(), record_keys.end(), k) != record_keys.end() && !seen.insert(k).second)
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

std::string dump(const ordered& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

template <class R>
R load_record(const char* file, Parsed<R> (*parse)(std::string_view)) {
    std::optional<std::string> text = read_file(data_dir() / file);
    if (!text) return R{};
    return parse(*text).record;
}

template <class R>
void save_record(const char* file, Parsed<R> (*parse)(std::string_view), const std::string& text) {
    // A failure is logged by save_file; the caller carries on with its record.
    (void)save_file(data_dir() / file, text, [parse](std::string_view current) { return parse(current).whole; });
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

namespace {

FileStamp stamp_of(const struct stat& st) {
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<std::string> read_fd(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The versions of files that this process wrote or read in full, by path.
struct KnownWhole {
    std::mutex lock;
    std::unordered_map<std::string, FileStamp> files;
};
KnownWhole& known_whole() {
    static KnownWhole k;
    return k;
}

bool is_known_whole(const fs::path& path, const FileStamp& stamp) {
    KnownWhole& k = known_whole();
    std::lock_guard<std::mutex> g(k.lock);
    auto it = k.files.find(path.native());
    return it != k.files.end() && it->second == stamp;
}

}  // namespace

std::optional<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out = read_fd(fd);
    ::close(fd);
    return out;
}

std::optional<std::string> read_file(const fs::path& path, FileStamp& stamp) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat before {
    }, after{};
    std::optional<std::string> out;
    if (::fstat(fd, &before) == 0) out = read_fd(fd);
    if (out && (::fstat(fd, &after) != 0 || stamp_of(before) != stamp_of(after))) out.reset();
    ::close(fd);
    if (out) stamp = stamp_of(after);
    return out;
}

void remember_whole(const fs::path& path, const FileStamp& stamp) {
    KnownWhole& k = known_whole();
    std::lock_guard<std::mutex> g(k.lock);
    k.files[path.native()] = stamp;
}

namespace {

// A file's own temporary name while it is written: ".<name>.<pid>.<n>.tmp".
std::string temp_name(const std::string& name, unsigned n) {
    return "." + name + "." + std::to_string(getpid()) + "." + std::to_string(n) + ".tmp";
}

// The pid of one of `name`'s temporary files, or 0 when `entry` is not one.
pid_t temp_pid(std::string_view entry, std::string_view name) {
    std::string_view prefix = ".";
    if (!entry.starts_with(prefix) || !entry.substr(1).starts_with(name)) return 0;
    std::string_view rest = entry.substr(1 + name.size());
    if (!rest.starts_with(".") || !rest.ends_with(".tmp")) return 0;
    rest = rest.substr(1, rest.size() - 5);  // "<pid>.<n>"
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return 0;
    auto digits = [](std::string_view d) {
        return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1)) || dot > 9) return 0;
    return static_cast<pid_t>(std::stol(std::string(rest.substr(0, dot))));
}

// A save in progress takes milliseconds; a temporary file older than this,
// or one whose process is gone, was left by a save that never finished.
constexpr int kStaleTempSeconds = 60;

void remove_stale_temps(const fs::path& dir, const std::string& name) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    std::vector<fs::path> stale;
    const time_t now = ::time(nullptr);
    while (dirent* e = ::readdir(d)) {
        pid_t pid = temp_pid(e->d_name, name);
        if (pid <= 0) continue;
        fs::path p = dir.empty() ? fs::path(e->d_name) : dir / e->d_name;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        if (gone || now - st.st_mtime > kStaleTempSeconds) stale.push_back(std::move(p));
    }
    ::closedir(d);
    for (const fs::path& p : stale) ::unlink(p.c_str());
}

// The names of `path`'s copies beside it.
std::vector<std::string> copies_of(const fs::path& path) {
    const std::string prefix = path.filename().string() + ".unreadable-";
    fs::path dir = path.parent_path();
    std::vector<std::string> copies;
    if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string_view(e->d_name).starts_with(prefix)) copies.emplace_back(e->d_name);
        ::closedir(d);
    }
    return copies;
}

// "<name>.unreadable-20261215T223634Z"; further copies within the same
// second get "-2", "-3" and so on, after any copy of that second. The copy's
// name, or nothing with errno set.
std::optional<std::string> move_aside(const fs::path& path) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path.filename().string() + ".unreadable-" + stamp;
    int n = 1;
    for (const std::string& c : copies_of(path)) {
        if (c == base) n = std::max(n, 2);
        if (c.size() > base.size() + 1 && c.starts_with(base + "-")) {
            std::string_view num = std::string_view(c).substr(base.size() + 1);
            if (num.size() < 6 && std::all_of(num.begin(), num.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
                n = std::max(n, std::stoi(std::string(num)) + 1);
        }
    }
    for (int tries = 0; tries < 100; ++tries, ++n) {
        std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        fs::path to = path.parent_path() / name;
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return name;
        if (errno != EEXIST) return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

// The first copy moved aside since a file at the path last read in full,
// and the file the latest save wrote: ".<name>.first-copy" beside the file.
// While it is there, a save that finds the file it wrote unreadable again
// (made so by a chmod, say, or its text never read in full: a width written
// as null) moves it aside without taking it for a file of the user's, so the
// user's own copy is not pruned.
struct FirstCopy {
    std::string name;
    FileStamp written;
    std::string digest;  // of the text written; empty in notes without one
};

fs::path first_copy_note(const fs::path& path) {
    return path.parent_path() / ("." + path.filename().string() + ".first-copy");
}

std::string digest_of(std::string_view text) {
    gchar* hex =
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()), text.size());
    std::string out(hex);
    g_free(hex);
    return out;
}

std::optional<FirstCopy> read_first_copy(const fs::path& path) {
    std::optional<std::string> text = read_file(first_copy_note(path));
    if (!text) return std::nullopt;
    FirstCopy f;
    unsigned long long dev = 0, ino = 0;
    long long size = 0, mtime = 0, ctime = 0;
    char name[256] = {};
    char digest[65] = {};
    int got = std::sscanf(text->c_str(), "%255[^\n]\n%llu %llu %lld %lld %lld\n%64[0-9a-f]", name, &dev, &ino, &size,
                          &mtime, &ctime, digest);
    if (got < 6) return std::nullopt;
    f.name = name;
    f.written = {dev, ino, size, mtime, ctime};
    f.digest = digest;
    return f;
}

bool write_first_copy(const fs::path& path, const FirstCopy& f) {
    const FileStamp& w = f.written;
    const std::string text =
        fmt::format("{}\n{} {} {} {} {}\n{}\n", f.name, w.dev, w.ino, w.size, w.mtime_ns, w.ctime_ns, f.digest);
    const fs::path note = first_copy_note(path);
    int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

// Whether the file found at the path (`found`, its text `current` when it
// could be read) is the one the noted save wrote. Its mode and times may
// have changed since, and with them the change time: the same file of the
// same size, and of the same bytes when they can be read, is still ours.
bool is_noted_replacement(const FirstCopy& f, const FileStamp& found, const std::optional<std::string>& current) {
    if (found.dev != f.written.dev || found.ino != f.written.ino || found.size != f.written.size) return false;
    return !current || f.digest.empty() || digest_of(*current) == f.digest;
}

// Keeps the newest kUnreadableCopies copies of the file (by their names,
// which sort by time), and `keep` when it is not one of them.
void prune_copies(const fs::path& path, const std::string& keep) {
    const std::string prefix = path.filename().string() + ".unreadable-";
    const fs::path dir = path.parent_path();
    std::vector<std::string> copies = copies_of(path);
    if (copies.size() <= kUnreadableCopies) return;
    std::sort(copies.begin(), copies.end(), [&](const std::string& a, const std::string& b) {
        // Same second: "-2" after none, "-10" after "-9".
        std::string_view sa(a), sb(b);
        std::size_t stamp = prefix.size() + 16;
        if (sa.substr(0, stamp) != sb.substr(0, stamp)) return a < b;
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    });
    for (std::size_t i = 0; i + kUnreadableCopies < copies.size(); ++i)
        if (copies[i] != keep) ::unlink((dir / copies[i]).c_str());
}

runtime::Error failed(const char* what) { return runtime::err(std::string(what) + ": " + std::strerror(errno)); }

runtime::Result<FileStamp> write_replacing(const fs::path& target, std::string_view text,
                                           const std::function<bool(std::string_view)>* read_in_full) {
    std::error_code ec;
    fs::path path = target;
    // Write through a symbolic link rather than replace it.
    if (fs::is_symlink(path, ec)) {
        fs::path resolved = fs::weakly_canonical(path, ec);
        if (ec) return runtime::err("cannot resolve the link: " + ec.message());
        path = resolved;
    }
    fs::path dir = path.parent_path();
    if (!dir.empty() && !fs::create_directories(dir, ec) && ec)
        return runtime::err("cannot create the folder " + dir.string() + ": " + ec.message());
    const std::string name = path.filename().string();
    remove_stale_temps(dir, name);

    struct stat old {};
    const bool there = ::stat(path.c_str(), &old) == 0;
    const bool exists = there && S_ISREG(old.st_mode);
    std::optional<FirstCopy> first;  // set while a run of copies goes on
    // A folder in the file's place cannot be read either: it is kept the same way.
    if (read_in_full && (exists || (there && S_ISDIR(old.st_mode)))) {
        // A version this process wrote or read in full holds nothing to keep.
        const bool known = is_known_whole(target, stamp_of(old));
        std::optional<std::string> current = known ? std::nullopt : read_file(path);
        if (!known && !(current && (*read_in_full)(*current))) {
            std::optional<std::string> copy = move_aside(path);
            // Never replace what could not be kept.
            if (!copy) return failed("cannot move the file aside");
            std::optional<FirstCopy> earlier = read_first_copy(path);
            // The file an earlier save wrote failed in its turn: the user's file is still the first copy.
            if (exists && earlier && is_noted_replacement(*earlier, stamp_of(old), current))
                first = std::move(earlier);
            else
                first = FirstCopy{*copy, {}, {}};
        } else {
            ::unlink(first_copy_note(path).c_str());
        }
    } else if (read_in_full) {
        // Nothing in the file's place: a run of copies goes on.
        first = read_first_copy(path);
    }

    int fd = -1;
    fs::path temp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string tname = temp_name(name, temp_counter.fetch_add(1));
        temp = dir.empty() ? fs::path(tname) : dir / tname;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return failed("cannot create a temporary file");
    }
    if (fd < 0) return failed("cannot create a temporary file");

    // The replacement keeps the old file's permissions (a private file stays
    // private), but its owner can always read and write it: a file left
    // unreadable would be moved aside again at every save.
    std::optional<runtime::Error> error;
    if (exists && ::fchmod(fd, (old.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0) error = failed("cannot set its mode");
    const char* p = text.data();
    std::size_t left = text.size();
    while (!error && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = failed("cannot write");
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (!error && ::fsync(fd) != 0) error = failed("cannot write");
    if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = failed("cannot replace the file");
    // The stamp after the rename, which changes it.
    struct stat written {};
    const bool stamped = !error && ::fstat(fd, &written) == 0;
    if (::close(fd) != 0 && !error) error = failed("cannot write");
    if (error) {
        ::unlink(temp.c_str());
        return std::move(*error);
    }
    const FileStamp stamp = stamped ? stamp_of(written) : FileStamp{};  // no file has inode 0
    if (first) {
        // The note lasts until a save finds a file here that reads in full:
        // this one may not stay readable.
        first->written = stamp;
        first->digest = digest_of(text);
        // Prune only while the user's own copy is known.
        if (stamped && write_first_copy(path, *first)) prune_copies(path, first->name);
    }
    return stamp;
}

}  // namespace

runtime::Status write_file_atomic(const fs::path& target, std::string_view text) {
    runtime::Result<FileStamp> r = write_replacing(target, text, nullptr);
    if (!r) return runtime::err(std::move(r).error());
    return runtime::ok_status();
}

runtime::Result<FileStamp> save_file(const fs::path& target, std::string_view text,
                                     const std::function<bool(std::string_view)>& read_in_full) {
    runtime::Result<FileStamp> r = write_replacing(target, text, &read_in_full);
    if (!r) base::log::warning("could not save %s: %s", target.c_str(), r.error().c_str());
    return r;
}

// ---- settings.json ----

Parsed<LlmConfig> parse_settings(std::string_view text) {
    std::optional<json> j =
        parse_strict(text, {"kind", "ollama_url", "ollama_model", "ollama_num_ctx", "deepseek_url", "deepseek_model"});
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
    Parsed<Registry> out{{}, true};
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
    std::erase(recent, path);
    recent.insert(recent.begin(), path);
    if (recent.size() > kRecentLimit) recent.resize(kRecentLimit);
}

void Registry::forget(const std::string& path) { std::erase(recent, path); }

// ---- layout.json ----

Parsed<Layout> parse_layout(std::string_view text) {
    std::optional<json> j = parse_strict(text, {"sidebar", "middle"});
    if (!j) return {};
    Layout l;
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
    if (const json* v = member(*j, "base")) {
        if (!v->is_object()) return {};
        for (auto it = v->begin(); it != v->end(); ++it) {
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
    for (const auto& [k, v] : b.base) map[k] = v;
    ordered j = ordered::object();
    j["base"] = std::move(map);
    save_record("repo_bases.json", parse_repo_bases, dump(j));
}

void RepoBases::set(const std::string& repo, std::string_view branch) {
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
            if (!it.value().is_array()) {
                out.whole = false;
                continue;
            }
            std::vector<std::string> ids;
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
