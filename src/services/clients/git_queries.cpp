/*
 * Parses `git status` output into FileChange records, runs the single-command git queries, and
 * filters path lists against an approved set. Each query hands its arguments to run_git and trims
 * what comes back. Most queries pass a failure through as an error. remote_url, branch_exists and
 * default_remote_branch turn a failure into "absent", false or the next fallback instead. Quoted
 * paths pass through read_quoted, which both read_field (porcelain lines) and unquote_path share.
 */
#include <algorithm>

#include "base/text.hpp"
#include "runtime/process.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/git.hpp"

namespace services::git {

namespace {

// Reads one C-quoted string starting at text[pos] == '"'. On success returns
// the unquoted bytes and moves `pos` past the closing quote.
std::optional<std::string> read_quoted(std::string_view text, std::size_t& pos) {
    // Precondition: text[pos] is the opening quote. Returns nullopt for a missing closing quote or
    // a bad escape, and then leaves `pos` untouched.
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
        // A backslash as the last byte leaves the escape incomplete.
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
    // The text ended before a closing quote.
    return std::nullopt;
}

// One path field of a porcelain line: quoted (complete string) or plain.
// A plain field ends at `stop` when given and found.
std::string read_field(std::string_view text, std::size_t& pos, std::string_view stop) {
    // A quoted field counts only if it ends exactly at the end of the text or at `stop`. Otherwise
    // the field is read as plain text, and its quote characters are kept as written.
    if (pos < text.size() && text[pos] == '"') {
        std::size_t p = pos;
        if (auto q = read_quoted(text, p)) {
            if (p == text.size() || (!stop.empty() && text.substr(p, stop.size()) == stop)) {
                pos = p;
                return *q;
            }
        }
    }
    // A plain field runs to `stop` or to the end, and surrounding white space is trimmed.
    std::size_t end = stop.empty() ? std::string_view::npos : text.find(stop, pos);
    if (end == std::string_view::npos) end = text.size();
    std::string out = base::text::trim(text.substr(pos, end - pos));
    pos = end;
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::string unquote_path(std::string_view text) {
    // At least two bytes are needed, for the opening and the closing quote.
    if (text.size() >= 2 && text.front() == '"') {
        std::size_t pos = 0;
        // The quoted string must use up the whole text: for `"a" b` reading stops at 3 of 5 bytes,
        // so the text comes back unchanged.
        if (auto q = read_quoted(text, pos); q && pos == text.size()) return *q;
    }
    return std::string(text);
}

std::string FileChange::note() const {
    // Trimming turns " M" into "M". The checks run in order, so "RD" reports "deleted" before
    // "renamed".
    std::string s = base::text::trim(status);
    if (s == "??") return "new";
    if (s.find('D') != std::string::npos) return "deleted";
    if (s.find('R') != std::string::npos) return "renamed";
    if (s.find('A') != std::string::npos) return "added";
    return "modified";
}

// Splits on line feeds and drops a trailing carriage return from each line.
std::vector<FileChange> parse_porcelain(std::string_view output) {
    std::vector<FileChange> out;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t nl = output.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? output.size() : nl;
        std::string_view line = output.substr(start, end - start);
        start = nl == std::string_view::npos ? output.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The "XY " prefix is three bytes, so a line that short carries no path and is skipped.
        if (line.size() <= 3) continue;
        FileChange c;
        c.status = std::string(line.substr(0, 2));
        std::string_view rest = line.substr(3);
        // Only renames and copies carry "old -> new"; a plain path is one field.
        bool two_paths = c.status.find_first_of("RC") != std::string::npos;
        std::size_t pos = 0;
        std::string first = read_field(rest, pos, two_paths ? " -> " : "");
        // Without the " -> " separator, the whole field is kept as the path and `from` stays
        // empty.
        if (two_paths && rest.substr(pos, 4) == " -> ") {
            pos += 4;
            c.path = read_field(rest, pos, "");
        } else {
            c.path = std::move(first);
        }
        out.push_back(std::move(c));
    }
    return out;
}

Task<Result<std::string>> head_sha(std::string dir) {
    auto r = co_await run_git(std::move(dir), calls::git::short_head());
    // A failure is passed through unchanged.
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
    // Any failure, like empty output, reads as "no origin".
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
    // Only the exit status matters here, and the output is dropped.
    co_return r.ok();
}

Task<Result<std::vector<FileChange>>> status(std::string dir) {
    auto r = co_await run_git(std::move(dir), calls::git::status_porcelain());
    // The error is rewrapped because the value type differs from run_git's.
    if (!r) co_return runtime::err(r.error());
    co_return parse_porcelain(*r);
}

Task<DefaultBranch> default_remote_branch(std::string dir) {
    static constexpr const char* kNames[] = {"main", "master"};
    DefaultBranch answer;
    // `dir` is copied rather than moved because it serves up to five runs: this one and four
    // verify_ref checks.
    auto head = co_await run_git(dir, calls::git::origin_head());
    if (head) {
        std::string t = base::text::trim(*head);
        // The name must be longer than the "origin/" prefix: "origin/main" gives "main", while
        // "origin/" alone falls through.
        if (t.size() > 7 && t.compare(0, 7, "origin/") == 0) {
            answer.branch = t.substr(7);
            answer.reason = "origin/HEAD";
            co_return answer;
        }
    }
    // Remote refs are tried before local ones, and main before master in each loop.
    for (const char* name : kNames) {
        Args verify = calls::git::verify_ref(std::string("refs/remotes/origin/") + name);
        auto r = co_await run_git(dir, std::move(verify));
        if (r) {
            answer.branch = name;
            answer.reason = std::string("origin/") + name + " exists";
            co_return answer;
        }
    }
    for (const char* name : kNames) {
        auto r = co_await run_git(dir, calls::git::verify_ref(std::string("refs/heads/") + name));
        if (r) {
            answer.branch = name;
            answer.reason = std::string("local ") + name + ", no remote ref";
            co_return answer;
        }
    }
    answer.branch = "master";
    answer.reason = "fallback default";
    co_return answer;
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
    // A body of only white space becomes empty before the arguments are built.
    if (base::text::is_blank(body)) body.clear();
    Args args = calls::git::commit(std::move(subject), std::move(body));
    co_return co_await run_git(std::move(dir), std::move(args));
}

Task<bool> has_gh() {
    runtime::ChildSpec spec;
    spec.program = std::string(calls::gh::program);
    spec.args = calls::gh::version();
    auto r = co_await runtime::capture(std::move(spec));
    // A program that could not start counts as false, like one that exits with a failure.
    co_return r.exit.started && r.exit.success;
}

bool is_protected(std::string_view branch) {
    // Trimmed and lower-cased first, so " Main " counts as protected.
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
    // Approval is an exact string match against the list.
    for (auto& p : staged_paths(changes))
        if (!contains(approved, p)) out.push_back(std::move(p));
    return out;
}

std::vector<std::string> needs_staging(const std::vector<FileChange>& changes,
                                       const std::vector<std::string>& approved) {
    std::vector<std::string> out;
    for (const auto& p : approved) {
        // Only the first change with an equal path is checked. A path absent from the changes is
        // always listed. A worktree column other than space also lists it: " M" does, "M " does
        // not. A found status shorter than two characters is not listed.
        auto it = std::find_if(changes.begin(), changes.end(), [&](const FileChange& c) { return c.path == p; });
        if (it == changes.end() || (it->status.size() >= 2 && it->status[1] != ' ')) out.push_back(p);
    }
    return out;
}

}  // namespace services::git
