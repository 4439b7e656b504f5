#include "services/clients/diffview.hpp"

#include <charconv>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "services/clients/git.hpp"

namespace services::diffview {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string drop_prefix(std::string s, std::string_view prefix) {
    if (starts_with(s, prefix)) s.erase(0, prefix.size());
    return s;
}

// A path as git wrote it in a header: C-quoted for unusual characters.
// Quoting can hide bytes that are not UTF-8; shown text must be UTF-8.
std::string header_path(std::string_view raw) {
    if (!raw.empty() && raw.front() == '"') {
        std::string u = git::unquote_path(raw);
        if (u != raw) return base::text::decode_lossy(u);
    }
    return std::string(raw);
}

// Both paths of the text after "diff --git ".
void git_header_paths(std::string_view rest, std::string& old_path, std::string& new_path) {
    std::string rest_s(rest);
    // `"a/…" "b/…"` or `"a/…" b/…`
    if (starts_with(rest, "\"")) {
        std::size_t close = 1;
        while (close < rest.size() && rest[close] != '"') close += rest[close] == '\\' ? 2 : 1;
        if (close < rest.size() && close + 1 < rest.size() && rest[close + 1] == ' ') {
            std::string a = header_path(rest.substr(0, close + 1));
            std::string b = header_path(rest.substr(close + 2));
            if (a != rest.substr(0, close + 1)) {
                old_path = drop_prefix(a, "a/");
                new_path = drop_prefix(b, "b/");
                return;
            }
        }
    }
    // `a/… "b/…"`
    if (ends_with(rest, "\"")) {
        std::size_t at = rest.find(" \"b/");
        if (at != std::string_view::npos) {
            std::string_view tail = rest.substr(at + 1);
            std::string b = header_path(tail);
            if (b != tail) {
                old_path = drop_prefix(std::string(rest.substr(0, at)), "a/");
                new_path = drop_prefix(b, "b/");
                return;
            }
        }
    }
    std::size_t at = rest.find(" b/");
    if (at == std::string_view::npos) {
        old_path = new_path = rest_s;
        return;
    }
    old_path = drop_prefix(std::string(rest.substr(0, at)), "a/");
    new_path = std::string(rest.substr(at + 3));
}

// "-12,3" or "+4": the line count (1 when omitted).
std::optional<long> range_count(std::string_view r) {
    if (r.size() < 2) return std::nullopt;
    r.remove_prefix(1);
    std::size_t comma = r.find(',');
    std::string_view start = r.substr(0, comma);
    long v = 0;
    auto [p, ec] = std::from_chars(start.data(), start.data() + start.size(), v);
    if (ec != std::errc() || p != start.data() + start.size()) return std::nullopt;
    if (comma == std::string_view::npos) return 1;
    std::string_view count = r.substr(comma + 1);
    long c = 0;
    auto [q, ec2] = std::from_chars(count.data(), count.data() + count.size(), c);
    if (ec2 != std::errc() || q != count.data() + count.size() || c < 0) return std::nullopt;
    return c;
}

struct Counts {
    long old_left = 0;
    long new_left = 0;
};

// The line counts of "@@ -a,b +c,d @@…"; none when the header is not of that form.
std::optional<Counts> hunk_counts(std::string_view header) {
    std::string_view rest = header.substr(3);
    std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    std::string_view old_r = rest.substr(0, sp);
    rest.remove_prefix(sp + 1);
    sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    std::string_view new_r = rest.substr(0, sp);
    if (!starts_with(rest.substr(sp), " @@")) return std::nullopt;
    if (!starts_with(old_r, "-") || !starts_with(new_r, "+")) return std::nullopt;
    auto o = range_count(old_r);
    auto n = range_count(new_r);
    if (!o || !n) return std::nullopt;
    return Counts{*o, *n};
}

class Parser {
public:
    void line(std::string_view l) {
        if (starts_with(l, "diff --git ")) {
            finish();
            file_ = FileDiff();
            have_file_ = true;
            named_ = false;
            git_header_paths(l.substr(11), file_.old_path, file_.new_path);
            return;
        }
        if (have_hunk_ && in_hunk_body() && !l.empty() && (l[0] == ' ' || l[0] == '-' || l[0] == '+')) {
            add_line(l);
            return;
        }
        if (l.size() >= 13 && starts_with(l, "Binary files ") && ends_with(l, " differ")) {
            if (have_file_) file_.binary = true;
            return;
        }
        // File headers come before the file's first hunk; later, such a line
        // is a removed "-- …" or added "++ …" line of a hunk.
        const bool in_header = have_file_ && !have_hunk_ && file_.hunks.empty();
        if (starts_with(l, "--- ") || starts_with(l, "+++ ")) {
            if (in_header && !named_) (l[0] == '-' ? file_.old_path : file_.new_path) = strip_ab_prefix(l.substr(4));
            return;
        }
        // A rename or copy names both paths whole, without a prefix: the
        // "diff --git" line cannot be split where a name holds " b/".
        if (in_header) {
            static constexpr std::pair<std::string_view, bool> kNames[] = {
                {"rename from ", true}, {"rename to ", false}, {"copy from ", true}, {"copy to ", false}};
            for (const auto& [tag, old_side] : kNames) {
                if (!starts_with(l, tag)) continue;
                (old_side ? file_.old_path : file_.new_path) = header_path(l.substr(tag.size()));
                named_ = true;
                return;
            }
        }
        if (starts_with(l, "@@ ")) {
            close_hunk();
            hunk_ = Hunk();
            have_hunk_ = true;
            hunk_.header = std::string(l);
            counts_ = hunk_counts(l);
            return;
        }
    }

    std::vector<FileDiff> done() {
        finish();
        return std::move(out_);
    }

private:
    // A hunk whose header gave its size ends after that many lines; one
    // without readable counts takes every marked line until the next header.
    bool in_hunk_body() const { return !counts_ || counts_->old_left > 0 || counts_->new_left > 0; }

    void add_line(std::string_view l) {
        DiffLine d;
        d.text = std::string(l.substr(1));
        if (l[0] == ' ') {
            d.kind = LineKind::Context;
            if (counts_) --counts_->old_left, --counts_->new_left;
        } else if (l[0] == '-') {
            d.kind = LineKind::Removed;
            if (counts_) --counts_->old_left;
        } else {
            d.kind = LineKind::Added;
            if (counts_) --counts_->new_left;
        }
        hunk_.lines.push_back(std::move(d));
    }

    void close_hunk() {
        if (have_hunk_ && have_file_) file_.hunks.push_back(std::move(hunk_));
        have_hunk_ = false;
        counts_.reset();
    }

    void finish() {
        close_hunk();
        if (have_file_) out_.push_back(std::move(file_));
        have_file_ = false;
    }

    FileDiff file_;
    bool have_file_ = false;
    bool named_ = false;  // the paths came from rename or copy lines
    Hunk hunk_;
    bool have_hunk_ = false;
    std::optional<Counts> counts_;
    std::vector<FileDiff> out_;
};

}  // namespace

std::string strip_ab_prefix(std::string_view text) {
    std::size_t tab = text.find('\t');
    std::string path = header_path(text.substr(0, tab));
    if (starts_with(path, "a/") || starts_with(path, "b/")) path.erase(0, 2);
    return path;
}

std::vector<FileDiff> parse(std::string_view diff) {
    Parser p;
    std::size_t start = 0;
    while (start < diff.size()) {
        std::size_t nl = diff.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? diff.size() : nl;
        std::string_view line = diff.substr(start, end - start);
        start = nl == std::string_view::npos ? diff.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        p.line(line);
    }
    return p.done();
}

}  // namespace services::diffview
