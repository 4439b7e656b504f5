// The working-tree scan: the diff, diffstat and file list every later step of
// a commit flow works from. Only reads the repository.
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "base/text.hpp"
#include "runtime/async.hpp"
#include "runtime/join.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/diffview.hpp"
#include "services/clients/forge.hpp"
#include "services/run/flow.hpp"

namespace services::flow {

namespace {

bool is_untracked(const git::FileChange& c) { return base::text::trim_view(c.status) == "??"; }

// The text of a diff being built, held only as far as the cap can show it,
// with its full length counted.
class CappedText {
public:
    explicit CappedText(std::string start) : head_(std::move(start)), total_(head_.size()) {}
    void add(std::string_view s) {
        total_ += s.size();
        if (head_.size() < kKeep) head_.append(s.substr(0, std::min(s.size(), kKeep - head_.size())));
    }
    // Bytes that belong to the text but lie past what the cap shows.
    void count(std::size_t n) { total_ += n; }
    std::size_t size() const { return total_; }
    bool holds_all() const { return head_.size() == total_; }
    std::string finish() const { return git::cap(head_, total_); }

private:
    static constexpr std::size_t kKeep = git::kCapLimit + 1;
    std::string head_;
    std::size_t total_;
};

// A name in a diff header as git writes it (core.quotePath on): between
// double quotes, with C escapes, when any byte needs one.
std::string diff_name(std::string_view prefix, std::string_view path) {
    bool plain = true;
    for (unsigned char c : path)
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) plain = false;
    std::string name = std::string(prefix) + std::string(path);
    if (plain) return name;
    std::string out = "\"";
    for (unsigned char c : name) {
        switch (c) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\v': out += "\\v"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || c >= 0x7F)
                    out += fmt::format("\\{:03o}", c);
                else
                    out.push_back(char(c));
        }
    }
    return out + "\"";
}

// How a path looked: enough to tell that it was written, replaced or removed.
std::string stamp(const struct stat& st) {
    return fmt::format("{} {} {:o} {} {}.{} {}.{}", st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

std::string stamp_of(const std::string& full) {
    struct stat st {};
    return ::lstat(full.c_str(), &st) == 0 ? stamp(st) : std::string("absent");
}

// Written since `since` (a second before the reading began, for the file
// system's coarser clock): git or we may have read it before that write, and
// a second write in the same tick would leave its stamp as it is.
bool written_since(const struct stat& st, std::time_t since) { return st.st_mtim.tv_sec >= since; }

// How the repository names objects (its hash and the abbreviated length git
// would use in an "index" line), and the files that say where HEAD is.
struct ObjectNames {
    GChecksumType hash = G_CHECKSUM_SHA1;
    std::size_t abbrev = 7;
    bool head = false;  // HEAD resolves
    // The index, HEAD, the packed and table-kept references, and the folder
    // of branch files; full paths.
    std::vector<std::string> files;
    std::string branches;
};

Task<ObjectNames> object_names(std::string repo) {
    ObjectNames names;
    calls::Args args{"rev-parse",  "--show-object-format", "--git-path",  "index",      "--git-path",
                     "HEAD",       "--git-path",           "packed-refs", "--git-path", "reftable/tables.list",
                     "--git-path", "refs/heads",           "--verify",    "--short",    "HEAD"};
    auto r = co_await git::run_git(repo, std::move(args));
    if (!r) co_return names;
    std::vector<std::string> lines = base::text::lines(*r);
    if (lines.size() != 7) co_return names;
    if (base::text::trim(lines[0]) == "sha256") names.hash = G_CHECKSUM_SHA256;
    for (std::size_t i = 1; i < 6; ++i) {
        std::string full = !lines[i].empty() && lines[i].front() == '/' ? lines[i] : repo + "/" + lines[i];
        if (i < 5)
            names.files.push_back(std::move(full));
        else
            names.branches = std::move(full);
    }
    names.head = true;
    names.abbrev = std::max<std::size_t>(4, base::text::trim(lines[6]).size());
    co_return names;
}

// A new file as git's diff reads it: a link's target, or a regular file's
// bytes (all of them hashed, the beginning kept).
struct NewFile {
    const char* mode = "100644";
    std::uint64_t size = 0;
    std::string kept;  // the first bytes, at most kKeep
    std::uint64_t lines = 0;
    bool ends_in_newline = true;
    bool binary = false;
    std::string hash;  // hex
};

constexpr std::size_t kKeep = git::kCapLimit + 1;
// git reads only this much to tell text from binary, and takes bigger files as binary.
constexpr std::size_t kBinaryProbe = 8000;
constexpr std::uint64_t kBigFile = 512ull * 1024 * 1024;

// `stamped` receives the file's stamp, taken before its bytes are read.
std::optional<NewFile> read_new_file(const std::string& full, GChecksumType hash_type, TreeReading& stamped,
                                     std::time_t since) {
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
        stamped.stamps.emplace_back(full, "absent");
        return std::nullopt;
    }
    stamped.stamps.emplace_back(full, stamp(st));
    if (written_since(st, since)) stamped.fresh_files = true;
    NewFile f;
    std::string link;
    int fd = -1;
    if (S_ISLNK(st.st_mode)) {
        f.mode = "120000";
        link.resize(std::size_t(st.st_size > 0 ? st.st_size : 4096) + 1);
        ssize_t n = ::readlink(full.c_str(), link.data(), link.size());
        if (n < 0) return std::nullopt;
        link.resize(std::size_t(n));
        f.size = link.size();
    } else if (S_ISREG(st.st_mode)) {
        if (st.st_mode & S_IXUSR) f.mode = "100755";
        fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return std::nullopt;
        f.size = std::uint64_t(st.st_size);
    } else {
        return std::nullopt;  // a folder (a nested repository) or a special file: git shows nothing
    }

    GChecksum* sum = g_checksum_new(hash_type);
    std::string header = fmt::format("blob {}", f.size);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(header.c_str()), gssize(header.size() + 1));
    std::uint64_t seen = 0;
    char last = '\n';
    auto take = [&](std::string_view chunk) {
        g_checksum_update(sum, reinterpret_cast<const guchar*>(chunk.data()), gssize(chunk.size()));
        if (seen < kBinaryProbe &&
            std::memchr(chunk.data(), 0, std::min<std::uint64_t>(chunk.size(), kBinaryProbe - seen)))
            f.binary = true;
        for (const char* p = chunk.data();
             (p = static_cast<const char*>(std::memchr(p, '\n', chunk.data() + chunk.size() - p))); ++p)
            ++f.lines;
        if (f.kept.size() < kKeep) f.kept.append(chunk.substr(0, std::min(chunk.size(), kKeep - f.kept.size())));
        if (!chunk.empty()) last = chunk.back();
        seen += chunk.size();
    };
    bool ok = true;
    if (fd < 0) {
        take(link);
    } else {
        // As much as the file held when looked at, as git maps it.
        std::string buf(std::size_t(64 * 1024), '\0');
        while (seen < f.size) {
            ssize_t n = ::read(fd, buf.data(), std::size_t(std::min<std::uint64_t>(buf.size(), f.size - seen)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = n == 0 && seen == f.size;
                break;
            }
            take(std::string_view(buf.data(), std::size_t(n)));
        }
        ::close(fd);
    }
    if (ok) f.hash = g_checksum_get_string(sum);
    g_checksum_free(sum);
    if (!ok) return std::nullopt;
    f.ends_in_newline = last == '\n';
    if (!f.ends_in_newline) ++f.lines;
    if (f.size > kBigFile) f.binary = true;
    return f;
}

// Appends what `git diff --no-index -- /dev/null <path>` prints for a new
// file, without starting git for it.
void append_new_file(CappedText& text, const std::string& path, const NewFile& f, const ObjectNames& names) {
    const std::string b = diff_name("b/", path);
    text.add(fmt::format("diff --git {} {}\nnew file mode {}\nindex {}..{}\n", diff_name("a/", path), b, f.mode,
                         std::string(names.abbrev, '0'), f.hash.substr(0, names.abbrev)));
    if (f.size == 0) return;
    if (f.binary) {
        text.add(fmt::format("Binary files /dev/null and {} differ\n", b));
        return;
    }
    const char* tab = path.find(' ') != std::string::npos ? "\t" : "";
    text.add(fmt::format("--- /dev/null\n+++ {}{}\n", b, tab));
    text.add(f.lines == 1 ? std::string("@@ -0,0 +1 @@\n") : fmt::format("@@ -0,0 +1,{} @@\n", f.lines));
    static constexpr std::string_view kNoNewline = "\\ No newline at end of file\n";
    // Every line as "+", the line and a line feed; the last one's missing line feed noted.
    const std::uint64_t body = f.size + f.lines + (f.ends_in_newline ? 0 : 1 + kNoNewline.size());
    std::uint64_t shown = 0;
    std::string_view rest = f.kept;
    while (!rest.empty() && text.holds_all() && text.size() < kKeep) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl);
        bool whole = nl != std::string_view::npos || f.kept.size() == f.size;
        text.add("+");
        text.add(line);
        shown += 1 + line.size();
        if (!whole) break;  // the rest lies past the cap
        text.add("\n");
        ++shown;
        if (nl == std::string_view::npos) {
            text.add(kNoNewline);
            shown += kNoNewline.size();
        }
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    text.count(body - shown);
}

// The tracked diff, capped, and the new files appended to it while under
// the cap; each file read is stamped into `seen`. A cut text ends with the
// note of the files it leaves out.
std::string add_new_files(std::string_view tracked_diff, const std::string& repo,
                          const std::vector<git::FileChange>& changes, const ObjectNames& names, TreeReading& seen,
                          std::time_t since) {
    diffview::CutNote left_out;
    std::string tracked = diffview::cap(tracked_diff, left_out);
    // Past the cap nothing more can be shown: no file is read after that.
    const bool full = tracked.size() >= git::kCapLimit;
    CappedText text(full ? std::string() : std::move(tracked));
    bool appended = false;
    for (const auto& c : changes) {
        if (!is_untracked(c)) continue;
        if (full || text.size() >= git::kCapLimit) {
            left_out.add(diffview::LeftOut{c.path, std::nullopt, std::nullopt, false});
        } else if (auto f = read_new_file(repo + "/" + c.path, names.hash, seen, since)) {
            seen.contents.emplace_back(c.path, f->hash);
            append_new_file(text, c.path, *f, names);
            appended = true;
        }
    }
    if (full) return tracked + left_out.text();
    if (text.size() <= git::kCapLimit) return text.finish();
    // The last new file began under the cap, so the cut lies inside it.
    if (appended) left_out.last_partial();
    return text.finish() + left_out.text();
}

bool any_untracked(const std::vector<git::FileChange>& changes) {
    return std::any_of(changes.begin(), changes.end(), is_untracked);
}

// Whether every file `r` showed, and every file that says where HEAD is,
// still looks as it did then: git writes each of them anew when it changes.
bool still_as_read(const TreeReading& r) {
    if (r.fresh_files || !r.head_known) return false;
    for (const auto& [path, was] : r.stamps)
        if (stamp_of(path) != was) return false;
    return true;
}

// Whether two readings show the same: the same files in the same states,
// the same diffstat and diff, every new file read with the same bytes. The
// branch is not among them: the commit's own approval names it.
bool shows_the_same(const TreeReading& a, const TreeReading& b) {
    return a.changes == b.changes && a.stat == b.stat && a.diff == b.diff && a.contents == b.contents;
}

StepOutcome outcome_of(const TreeReading& r) {
    // Built by appending: a tree of many new files makes this the step's
    // main cost once the reading is reused.
    std::string lines, paths, notes, untracked;
    bool first = true;
    StepOutcome o;
    o.items.reserve(r.changes.size());
    for (const auto& c : r.changes) {
        std::string note = c.note();
        // One line per path in the artifacts and on screen, whatever bytes the
        // name holds; the checklist's key stays the name itself.
        std::string line = git::quote_path(c.path);
        if (!first) {
            lines += '\n';
            paths += '\n';
            notes += '\n';
        }
        first = false;
        lines += "  ";
        lines += note;
        lines.append(note.size() < 9 ? 9 - note.size() : 0, ' ');
        lines += ' ';
        lines += line;
        paths += line;
        notes += line;
        notes += '\t';
        notes += note;
        if (is_untracked(c)) {
            if (!untracked.empty()) untracked += '\n';  // no path is empty
            untracked += line;
        }
        o.items.push_back(ProposalItem{c.path, std::move(line), std::move(note), true});
    }
    o.summary = fmt::format("{} file(s) changed on {}", r.changes.size(), r.branch);
    o.detail = fmt::format("branch: {}\n\n{}\n\n{}\n", r.branch, r.stat, lines);
    o.artifacts = {{artifact::branch, r.branch},
                   {artifact::stat, r.stat},
                   {artifact::diff, r.diff},
                   {artifact::commit_paths, std::move(paths)},
                   {artifact::file_notes, std::move(notes)},
                   {artifact::untracked, std::move(untracked)}};
    return o;
}

// The outcome of a reading, built off the main loop: it lists every file.
// Shared, so that handing the job over copies no file list.
Task<StepOutcome> outcome_apart(TreeReading r) {
    auto job = [read = std::make_shared<const TreeReading>(std::move(r))] { return outcome_of(*read); };
    co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace

Task<Result<std::string, StepFailure>> working_tree_diff(std::string repo, std::vector<git::FileChange> changes) {
    auto r = co_await git::run_git(repo, calls::git::diff_unified("HEAD"));
    if (!r) co_return StepFailure::from(r.error());
    ObjectNames names;
    if (r->size() < git::kCapLimit && any_untracked(changes)) names = co_await object_names(repo);
    TreeReading unused;
    co_return add_new_files(*r, repo, changes, names, unused, 0);
}

Task<Result<TreeReading, StepFailure>> read_tree(std::string repo) {
    const std::time_t since = std::time(nullptr) - 1;
    // No command needs another's output: all of them run side by side. The
    // diffs are wasted only on a clean tree, and their errors count only
    // after the status found changes, as when they ran after it.
    auto [listing, texts] =
        co_await runtime::both(runtime::both(git::current_branch(repo), git::status(repo)),
                               runtime::both(runtime::both(git::run_git(repo, calls::git::diff_stat("HEAD")),
                                                           git::run_git(repo, calls::git::diff_unified("HEAD"))),
                                             object_names(repo)));
    auto& [branch_r, status_r] = listing;
    auto& [diffs, names] = texts;
    auto& [stat_r, diff_r] = diffs;
    if (!branch_r) co_return StepFailure::from(branch_r.error());
    if (!status_r) co_return StepFailure::from(status_r.error());
    TreeReading r;
    r.branch = std::move(branch_r).value();
    r.changes = std::move(status_r).value();
    if (r.changes.empty()) co_return r;
    if (!stat_r) co_return StepFailure::from(stat_r.error());
    if (!diff_r) co_return StepFailure::from(diff_r.error());

    for (const auto& c : r.changes) {
        if (is_untracked(c)) continue;
        for (const std::string* path : {&c.path, &c.from}) {
            if (path->empty()) continue;
            struct stat st {};
            std::string full = repo + "/" + *path;
            bool there = ::lstat(full.c_str(), &st) == 0;
            r.stamps.emplace_back(std::move(full), there ? stamp(st) : std::string("absent"));
            if (there && written_since(st, since)) r.fresh_files = true;
        }
    }
    r.stat = base::text::trim(*stat_r);
    r.diff = add_new_files(*diff_r, repo, r.changes, names, r, since);
    // Where HEAD is, as the files that hold it were after every command ran.
    r.head_known = names.head;
    for (const auto& f : names.files) r.stamps.emplace_back(f, stamp_of(f));
    if (!r.branch.empty()) {
        std::string ref = names.branches + "/" + r.branch;
        r.stamps.emplace_back(ref, stamp_of(ref));
    }
    co_return r;
}

Task<StepResult> already_committed(std::string repo, std::string branch, RunState state) {
    const char* kNothing = "No changes in the working tree \xE2\x80\x94 nothing to commit.";
    std::string base = state.artifact(artifact::base);
    if (base.empty() || branch == base) co_return StepOutcome::nothing(kNothing);
    // The base may name the local branch in a range: it must not read as an option.
    if (auto why = forge::refuse_option_like(base)) co_return StepFailure::from(*why);

    auto remote = co_await git::run_git(repo, calls::git::verify_ref("refs/remotes/origin/" + base));
    std::string upstream = remote ? "origin/" + base : base;
    std::string range = upstream + "..HEAD";

    auto counted = co_await git::run_git(repo, calls::git::count(range));
    std::uint64_t count =
        counted ? base::text::parse_unsigned<std::uint64_t>(base::text::trim_view(*counted)).value_or(0) : 0;
    if (count == 0) co_return StepOutcome::nothing(kNothing);

    auto stat = co_await git::run_git(repo, calls::git::diff_stat(range));
    std::string stat_text = stat ? *stat : std::string();
    auto diff = co_await git::run_git(repo, calls::git::diff_unified(range));
    if (!diff) co_return StepFailure::from(diff.error());

    const char* plural = count == 1 ? "" : "s";
    StepOutcome o;
    o.summary = fmt::format("{} commit{} already on {}, ready to push", count, plural, branch);
    o.detail = fmt::format("branch: {}\n\n{}\n\n{} commit{} ahead of {}, none pushed yet\n", branch, stat_text, count,
                           plural, base);
    o.artifacts = {{artifact::branch, branch},   {artifact::stat, stat_text}, {artifact::diff, diffview::cap(*diff)},
                   {artifact::commit_paths, ""}, {artifact::file_notes, ""},  {artifact::untracked, ""}};
    co_return o;
}

Task<StepResult> scan(std::string repo, RunState state, std::optional<TreeReading> approved,
                      std::optional<TreeReading>* reread) {
    // The approved preview's reading, while the tree is still as it showed.
    // A clean tree's reading holds no file to compare: it is read again.
    if (approved && !approved->changes.empty() && still_as_read(*approved))
        co_return co_await outcome_apart(std::move(*approved));

    auto read = co_await read_tree(repo);
    if (!read) co_return std::move(read).error();
    // Only what was shown and approved goes on to be committed.
    if (approved && !shows_the_same(*approved, *read)) {
        if (reread) *reread = std::move(read).value();
        co_return StepFailure::from(kTreeChanged);
    }
    if (read->changes.empty()) co_return co_await already_committed(repo, read->branch, std::move(state));
    co_return co_await outcome_apart(std::move(read).value());
}

}  // namespace services::flow
