#include <glib.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/text.hpp"
#include "runtime/process.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/git.hpp"

namespace services::git {

namespace {

// Reads one C-quoted string starting at text[pos] == '"'. On success returns
// the unquoted bytes and moves `pos` past the closing quote.
std::optional<std::string> read_quoted(std::string_view text, std::size_t& pos) {
    std::size_t i = pos + 1;
    std::string out;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            pos = i + 1;
            return out;
        }
        if (c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) return std::nullopt;
        char e = text[i + 1];
        i += 2;
        switch (e) {
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 't': out.push_back('\t'); break;
            case 'n': out.push_back('\n'); break;
            case 'v': out.push_back('\v'); break;
            case 'f': out.push_back('\f'); break;
            case 'r': out.push_back('\r'); break;
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            default: {
                // Three octal digits: one raw byte (git writes non-ASCII this way).
                if (e < '0' || e > '3' || i + 1 >= text.size()) return std::nullopt;
                char d1 = text[i], d2 = text[i + 1];
                if (d1 < '0' || d1 > '7' || d2 < '0' || d2 > '7') return std::nullopt;
                out.push_back(static_cast<char>(((e - '0') << 6) | ((d1 - '0') << 3) | (d2 - '0')));
                i += 2;
            }
        }
    }
    return std::nullopt;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::string unquote_path(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"') {
        std::size_t pos = 0;
        if (auto q = read_quoted(text, pos); q && pos == text.size()) return *q;
    }
    return std::string(text);
}

std::string FileChange::note() const {
    std::string s = base::text::trim(status);
    if (s == "??") return "new";
    if (s.find('D') != std::string::npos) return "deleted";
    if (s.find('R') != std::string::npos) return "renamed";
    if (s.find('A') != std::string::npos) return "added";
    return "modified";
}

std::string quote_path(std::string_view path) {
    bool plain = !path.empty() && path.front() != '"' && g_utf8_validate(path.data(), gssize(path.size()), nullptr);
    for (std::size_t i = 0; plain && i < path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        // C0 controls, DEL and the C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
        if (c < 0x20 || c == 0x7F)
            plain = false;
        else if (c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) < 0xA0)
            plain = false;
    }
    if (plain) return std::string(path);
    std::string out = "\"";
    std::size_t i = 0;
    while (i < path.size()) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\a':
                out += "\\a";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\v':
                out += "\\v";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            default: break;
        }
        std::size_t len = 1;
        if (c >= 0x80) {
            gunichar u = g_utf8_get_char_validated(path.data() + i, gssize(path.size() - i));
            bool valid = u != gunichar(-1) && u != gunichar(-2) && !(u >= 0x80 && u < 0xA0);
            len = valid ? std::size_t(g_utf8_skip[c]) : 0;
        } else if (c < 0x20 || c == 0x7F) {
            len = 0;
        }
        if (len == 0) {
            // Three octal digits: one raw byte, as git writes it.
            out.push_back('\\');
            out.push_back(char('0' + ((c >> 6) & 7)));
            out.push_back(char('0' + ((c >> 3) & 7)));
            out.push_back(char('0' + (c & 7)));
            ++i;
        } else {
            out.append(path.substr(i, len));
            i += len;
        }
    }
    out += "\"";
    return out;
}

std::vector<FileChange> parse_porcelain(std::string_view output) {
    std::vector<FileChange> out;
    std::size_t start = 0;
    auto next_entry = [&]() {
        std::size_t end = output.find('\0', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view entry = output.substr(start, end - start);
        start = end + 1;
        return entry;
    };
    while (start < output.size()) {
        std::string_view entry = next_entry();
        if (entry.size() <= 3) continue;
        FileChange c;
        c.status = std::string(entry.substr(0, 2));
        c.path = std::string(entry.substr(3));
        // Renames and copies carry their old path as the next entry.
        if (c.status.find_first_of("RC") != std::string::npos && start < output.size())
            c.from = std::string(next_entry());
        out.push_back(std::move(c));
    }
    return out;
}

BranchStatus parse_branch_status(std::string_view output) {
    BranchStatus b;
    std::size_t start = 0;
    auto next_field = [&]() {
        std::size_t end = std::min(output.find('\0', start), output.size());
        std::string_view field = output.substr(start, end - start);
        start = end + 1;
        return field;
    };
    while (start < output.size()) {
        std::string_view e = next_field();
        if (e.empty()) continue;
        if (e.starts_with("# ")) {
            std::string_view h = e.substr(2);
            if (h.starts_with("branch.oid ")) {
                b.born = h.substr(11) != "(initial)";
            } else if (h.starts_with("branch.head ")) {
                std::string_view name = h.substr(12);
                b.branch = name == "(detached)" ? std::string() : std::string(name);
            } else if (h.starts_with("branch.upstream ")) {
                b.upstream = std::string(h.substr(16));
            } else if (h.starts_with("branch.ab ")) {
                b.counted = true;
                // "+ahead -behind"; absent when the upstream is gone.
                std::string_view ab = h.substr(10);
                std::size_t blank = ab.find(' ');
                std::string_view plus = ab.substr(0, blank);
                std::string_view minus = blank == std::string_view::npos ? std::string_view() : ab.substr(blank + 1);
                auto count = [](std::string_view v, char sign) -> unsigned {
                    if (v.empty() || v.front() != sign) return 0;
                    return base::text::parse_unsigned<unsigned>(v.substr(1)).value_or(0);
                };
                b.ahead = count(plus, '+');
                b.behind = count(minus, '-');
            }
            continue;
        }
        ++b.entries;
        // A rename or copy carries its old path as the next field.
        if (e.front() == '2') next_field();
    }
    // No commit of its own to count from.
    if (!b.born) {
        b.ahead = b.behind = 0;
        b.counted = false;
    }
    return b;
}

Task<Result<BranchStatus>> branch_status(std::string dir) {
    std::string program(calls::git::program);
    Args args = calls::git::status_branch();
    auto r = co_await run_bytes(std::move(dir), std::move(program), std::move(args));
    if (!r) co_return runtime::err(r.error());
    co_return parse_branch_status(*r);
}

Task<Result<std::string>> head_sha(std::string dir) {
    auto r = co_await run_git(std::move(dir), calls::git::short_head());
    if (!r) co_return r;
    co_return base::text::trim(*r);
}

Task<Result<std::string>> current_branch(std::string dir) {
    auto r = co_await run_git(std::move(dir), calls::git::current_branch());
    if (!r) co_return r;
    co_return base::text::trim(*r);
}

Task<std::optional<std::string>> remote_url(std::string dir) {
    auto r = co_await run_git(std::move(dir), calls::git::origin_url());
    if (!r) co_return std::nullopt;
    std::string url = base::text::trim(*r);
    if (url.empty()) co_return std::nullopt;
    co_return url;
}

Task<bool> branch_exists(std::string dir, std::string ref) {
    // git would read a leading dash as an option, and no ref name starts with one.
    if (ref.empty() || ref.front() == '-') co_return false;
    Args args;
    args.push_back("rev-parse");
    args.push_back("--verify");
    args.push_back(std::move(ref));
    auto r = co_await run_git(std::move(dir), std::move(args));
    co_return r.ok();
}

Task<Result<std::vector<FileChange>>> status(std::string dir) {
    auto r = co_await run_bytes(std::move(dir), std::string(calls::git::program), calls::git::status_porcelain());
    if (!r) co_return runtime::err(r.error());
    co_return parse_porcelain(*r);
}

namespace {

std::string in_progress(std::string_view what, std::string_view command) {
    return fmt::format(
        "{} is in progress \xE2\x80\x94 finish it with `git {} --continue` or undo it with `git {} --abort`", what,
        command, command);
}

// A cherry-pick or revert of several commits keeps its list after the
// commit in hand is done; the list's first word says which it is.
bool sequence_reverts(const std::filesystem::path& sequencer) {
    std::ifstream todo(sequencer / "todo");
    std::string word;
    todo >> word;
    return word == "revert";
}

std::string unmerged_text(std::string_view listing) {
    // "mode object stage\tpath", one entry for each stage of a path.
    std::vector<std::string> paths;
    for (std::size_t start = 0; start < listing.size();) {
        std::size_t end = std::min(listing.find('\0', start), listing.size());
        std::string_view entry = listing.substr(start, end - start);
        start = end + 1;
        std::size_t tab = entry.find('\t');
        if (tab == std::string_view::npos) continue;
        // Sorted by path, the stages of one path in a row.
        std::string path = quote_path(entry.substr(tab + 1));
        if (paths.empty() || paths.back() != path) paths.push_back(std::move(path));
    }
    if (paths.empty()) return {};
    constexpr std::size_t kNamed = 3;
    std::size_t more = paths.size() > kNamed ? paths.size() - kNamed : 0;
    paths.resize(paths.size() - more);
    std::string named = base::text::join(paths, ", ");
    if (more) named += fmt::format(" and {} more", more);
    return fmt::format(
        "the index has unmerged paths ({}) \xE2\x80\x94 resolve their conflicts and mark them with `git add`, or go "
        "back to the committed version with `git checkout HEAD -- <path>`",
        named);
}

}  // namespace

Task<Result<std::string>> unfinished_operation(std::string dir) {
    enum { RebaseMerge, RebaseApply, Merge, CherryPick, Revert, Sequencer, Bisect, Count };
    std::vector<std::string> names{"rebase-merge", "rebase-apply", "MERGE_HEAD", "CHERRY_PICK_HEAD",
                                   "REVERT_HEAD",  "sequencer",    "BISECT_LOG"};
    auto r = co_await run_bytes(dir, std::string(calls::git::program), calls::git::git_paths(names));
    if (!r) co_return runtime::err(r.error());
    std::vector<std::string> lines = base::text::lines(*r);
    // Only a git folder whose path has a line feed in it gives more lines.
    if (lines.size() != Count)
        co_return runtime::err(
            fmt::format("could not read where git keeps its state (`git rev-parse --git-path`):\n{}", *r));
    std::vector<std::filesystem::path> at;
    for (const auto& line : lines) at.push_back(std::filesystem::path(dir) / line);
    auto has = [&](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(p, ec);
    };
    // A rebase that stopped recreating a merge has MERGE_HEAD too: it ends as a rebase.
    if (has(at[RebaseMerge])) co_return in_progress("a rebase", "rebase");
    if (has(at[RebaseApply]))
        co_return has(at[RebaseApply] / "applying") ? in_progress("an am session", "am")
                                                    : in_progress("a rebase", "rebase");
    if (has(at[Merge])) co_return in_progress("a merge", "merge");
    if (has(at[CherryPick])) co_return in_progress("a cherry-pick", "cherry-pick");
    if (has(at[Revert])) co_return in_progress("a revert", "revert");
    if (has(at[Sequencer]))
        co_return sequence_reverts(at[Sequencer]) ? in_progress("a revert", "revert")
                                                  : in_progress("a cherry-pick", "cherry-pick");
    if (has(at[Bisect])) co_return std::string("a bisect is in progress \xE2\x80\x94 leave it with `git bisect reset`");

    auto unmerged = co_await run_bytes(std::move(dir), std::string(calls::git::program), calls::git::unmerged_paths());
    if (!unmerged) co_return runtime::err(unmerged.error());
    co_return unmerged_text(*unmerged);
}

namespace {

// The refs of a `base_refs` listing that decide the base branch.
struct Listed {
    std::optional<std::string> origin_head;  // where a symbolic origin/HEAD points, shortened
    bool head_listed = false;                // origin/HEAD is there, symbolic or not
    bool origin_main = false, origin_master = false, main = false, master = false, tags = false;
};

Listed read_listing(std::string_view listing) {
    Listed l;
    for (std::size_t start = 0; start < listing.size();) {
        std::size_t end = std::min(listing.find('\n', start), listing.size());
        std::string_view line = listing.substr(start, end - start);
        start = end + 1;
        // Ref names have no blanks; the symbolic target comes after the only one.
        std::size_t blank = line.find(' ');
        std::string_view name = line.substr(0, blank);
        std::string_view target = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        // A pattern also matches the refs below it (refs/heads/main/x): only exact names count.
        if (name == "refs/remotes/origin/HEAD") {
            l.head_listed = true;
            if (!target.empty()) l.origin_head = std::string(target);
        } else if (name == "refs/remotes/origin/main") {
            l.origin_main = true;
        } else if (name == "refs/remotes/origin/master") {
            l.origin_master = true;
        } else if (name == "refs/heads/main") {
            l.main = true;
        } else if (name == "refs/heads/master") {
            l.master = true;
        } else if (name.starts_with("refs/tags/")) {
            l.tags = true;
        }
    }
    return l;
}

}  // namespace

BaseBranch parse_base_refs(std::string_view listing, std::optional<std::string> origin_head) {
    Listed l = read_listing(listing);
    if (!l.origin_head) l.origin_head = std::move(origin_head);
    BaseBranch out;
    out.tags = l.tags;
    DefaultBranch& answer = out.base;
    if (l.origin_head) {
        std::string t = base::text::trim(*l.origin_head);
        if (t.size() > 7 && t.compare(0, 7, "origin/") == 0) {
            answer.branch = t.substr(7);
            answer.reason = "origin/HEAD";
            return out;
        }
    }
    const std::pair<bool, const char*> remote[] = {{l.origin_main, "main"}, {l.origin_master, "master"}};
    for (auto [has, name] : remote)
        if (has) {
            answer.branch = name;
            answer.reason = std::string("origin/") + name + " exists";
            return out;
        }
    const std::pair<bool, const char*> local[] = {{l.main, "main"}, {l.master, "master"}};
    for (auto [has, name] : local)
        if (has) {
            answer.branch = name;
            answer.reason = std::string("local ") + name + ", no remote ref";
            return out;
        }
    answer.branch = "master";
    answer.reason = "fallback default";
    return out;
}

Task<BaseBranch> base_branch(std::string dir, bool tags) {
    Args refs = calls::git::base_refs(tags);
    auto r = co_await run_git(dir, std::move(refs));
    std::string listing = r ? std::move(r.value()) : std::string();
    std::optional<std::string> head;
    // A symbolic ref whose target is gone is left out of the listing, and
    // still names the base branch.
    if (!read_listing(listing).head_listed) {
        auto h = co_await run_git(std::move(dir), calls::git::origin_head());
        if (h) head = std::move(h.value());
    }
    co_return parse_base_refs(listing, std::move(head));
}

Task<DefaultBranch> default_remote_branch(std::string dir) {
    auto b = co_await base_branch(std::move(dir), false);
    co_return std::move(b.base);
}

Task<Result<std::string>> add(std::string dir, std::vector<std::string> paths) {
    Args args = calls::git::add(paths);
    co_return co_await run_git(std::move(dir), std::move(args));
}

Task<Result<std::string>> unstage(std::string dir, std::vector<std::string> paths) {
    Args args = calls::git::unstage(paths);
    co_return co_await run_git(std::move(dir), std::move(args));
}

Task<Result<std::string>> commit(std::string dir, std::string subject, std::string body) {
    if (base::text::is_blank(body)) body.clear();
    std::string message = calls::stdin_text(calls::git::commit_message(std::move(subject), std::move(body)));
    co_return co_await run_input(std::move(dir), std::string(calls::git::program), calls::git::commit(),
                                 std::move(message));
}

Task<bool> has_gh() {
    runtime::ChildSpec spec;
    spec.program = std::string(calls::gh::program);
    spec.args = calls::gh::version();
    auto r = co_await runtime::capture(std::move(spec));
    co_return r.exit.started&& r.exit.success;
}

bool is_protected(std::string_view branch) {
    std::string name = base::text::lower(base::text::trim_view(branch));
    return name == "main" || name == "master" || name == "develop" || name == "default" || name == "trunk";
}

std::vector<std::string> staged_paths(const std::vector<FileChange>& changes) {
    std::vector<std::string> out;
    for (const auto& c : changes)
        if (!c.status.empty() && c.status[0] != '?' && c.status[0] != ' ') out.push_back(c.path);
    return out;
}

std::vector<std::string> staged_but_unapproved(const std::vector<FileChange>& changes,
                                               const std::vector<std::string>& approved) {
    std::vector<std::string> out;
    for (const auto& c : changes) {
        if (c.status.empty() || c.status[0] == '?' || c.status[0] == ' ' || contains(approved, c.path)) continue;
        out.push_back(c.path);
        // Unstaging only the new path of a rename would still commit the old one's deletion.
        if (!c.from.empty() && !contains(approved, c.from) && !contains(out, c.from)) out.push_back(c.from);
    }
    return out;
}

std::vector<std::string> needs_staging(const std::vector<FileChange>& changes,
                                       const std::vector<std::string>& approved) {
    std::vector<std::string> out;
    for (const auto& p : approved) {
        auto it = std::find_if(changes.begin(), changes.end(), [&](const FileChange& c) { return c.path == p; });
        if (it == changes.end() || (it->status.size() >= 2 && it->status[1] != ' ')) out.push_back(p);
    }
    return out;
}

}  // namespace services::git
