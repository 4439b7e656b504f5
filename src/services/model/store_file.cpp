#include "services/model/store_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "base/log.hpp"

namespace services::store {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> temp_counter{0};

}  // namespace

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

// The file a save goes to (through a symbolic link rather than over it), in
// a folder that exists and holds no stale temporary files of it.
runtime::Result<fs::path> prepare(const fs::path& target) {
    std::error_code ec;
    fs::path path = target;
    if (fs::is_symlink(path, ec)) {
        fs::path resolved = fs::weakly_canonical(path, ec);
        if (ec) return runtime::err("cannot resolve the link: " + ec.message());
        path = resolved;
    }
    fs::path dir = path.parent_path();
    if (!dir.empty() && !fs::create_directories(dir, ec) && ec)
        return runtime::err("cannot create the folder " + dir.string() + ": " + ec.message());
    remove_stale_temps(dir, path.filename().string());
    return path;
}

// Moves what is at `path` (`found`, or nothing) aside unless it reads in
// full, and drops the note once something does. Which copy is the user's
// while a run of copies goes on: nullopt when none does.
runtime::Result<std::optional<FirstCopy>> keep_unreadable(const fs::path& target, const fs::path& path,
                                                          const struct stat* found,
                                                          const std::function<bool(std::string_view)>& read_in_full) {
    const bool exists = found && S_ISREG(found->st_mode);
    // A folder in the file's place cannot be read either: it is kept the same way.
    if (!exists && !(found && S_ISDIR(found->st_mode))) {
        // Nothing in the file's place: a run of copies goes on.
        return read_first_copy(path);
    }
    // A version this process wrote or read in full holds nothing to keep.
    const bool known = is_known_whole(target, stamp_of(*found));
    std::optional<std::string> current = known ? std::nullopt : read_file(path);
    if (known || (current && read_in_full(*current))) {
        ::unlink(first_copy_note(path).c_str());
        return std::optional<FirstCopy>{};
    }
    std::optional<std::string> copy = move_aside(path);
    // Never replace what could not be kept.
    if (!copy) return failed("cannot move the file aside");
    std::optional<FirstCopy> earlier = read_first_copy(path);
    // The file an earlier save wrote failed in its turn: the user's file is still the first copy.
    if (exists && earlier && is_noted_replacement(*earlier, stamp_of(*found), current)) return earlier;
    return std::optional<FirstCopy>{FirstCopy{*copy, {}, {}}};
}

// Writes `text` to a temporary file beside `path` and renames it over the
// path. The stamp of the file written (all zeros when it could not be taken).
// `old` is the regular file replaced, if any.
runtime::Result<FileStamp> replace(const fs::path& path, std::string_view text, const struct stat* old) {
    const fs::path dir = path.parent_path();
    const std::string name = path.filename().string();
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
    if (old && ::fchmod(fd, (old->st_mode & 07777) | S_IRUSR | S_IWUSR) != 0) error = failed("cannot set its mode");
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
    return stamped ? stamp_of(written) : FileStamp{};  // no file has inode 0
}

// Notes the user's copy against the file just written, and prunes the copies
// that are neither among the newest nor the user's. The note lasts until a
// save finds a file here that reads in full: this one may not stay readable.
void note_first_copy(const fs::path& path, FirstCopy first, const FileStamp& written, std::string_view text) {
    if (written == FileStamp{}) return;
    first.written = written;
    first.digest = digest_of(text);
    // Prune only while the user's own copy is known.
    if (write_first_copy(path, first)) prune_copies(path, first.name);
}

runtime::Result<FileStamp> write_replacing(const fs::path& target, std::string_view text,
                                           const std::function<bool(std::string_view)>* read_in_full) {
    runtime::Result<fs::path> path = prepare(target);
    if (!path) return runtime::err(std::move(path).error());
    struct stat old {};
    const bool there = ::stat(path->c_str(), &old) == 0;

    // 1. Keep what the replacement would lose.
    std::optional<FirstCopy> first;
    if (read_in_full) {
        runtime::Result<std::optional<FirstCopy>> kept =
            keep_unreadable(target, *path, there ? &old : nullptr, *read_in_full);
        if (!kept) return runtime::err(std::move(kept).error());
        first = std::move(*kept);
    }
    // 2. Put the new file in its place.
    runtime::Result<FileStamp> written = replace(*path, text, there && S_ISREG(old.st_mode) ? &old : nullptr);
    // 3. Remember which copy is the user's.
    if (written && first) note_first_copy(*path, std::move(*first), *written, text);
    return written;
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

}  // namespace services::store
