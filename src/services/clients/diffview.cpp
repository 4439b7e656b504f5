/*
 * Parses unified git diffs into files, hunks and lines, and writes or reads the note that follows
 * the cap's truncation marker. A Parser takes lines in order from each_line. A "diff --git" line
 * opens a file. The "---"/"+++" lines and the rename or copy lines before its first hunk name its
 * paths, and an "@@" line opens a hunk whose header counts bound its body. An empty line followed
 * by the marker turns every later line into note text. parse and parse_with_cut keep every line,
 * while CutNote::add_sections runs the same Parser in counting mode to total the sections past the
 * cut; cap writes the note and cut_of and the Parser read it, so all three depend on the same text
 * constants.
 */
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
    // When unquoting changes nothing, the raw text is returned, quotes included.
    if (!raw.empty() && raw.front() == '"') {
        std::string u = git::unquote_path(raw);
        if (u != raw) return base::text::decode_lossy(u);
    }
    return std::string(raw);
}

// Both paths of the text after "diff --git ".
void git_header_paths(std::string_view rest, std::string& old_path, std::string& new_path) {
    // The fallback given to both paths when no split is found.
    std::string rest_s(rest);
    // `"a/…" "b/…"` or `"a/…" b/…`
    if (starts_with(rest, "\"")) {
        // Skips the byte after each backslash, so an escaped quote does not close the name: for
        // `"a/x\"y" "b/z"` the scan stops at index 7, and the second name starts at index 9.
        std::size_t close = 1;
        while (close < rest.size() && rest[close] != '"') close += rest[close] == '\\' ? 2 : 1;
        if (close < rest.size() && close + 1 < rest.size() && rest[close + 1] == ' ') {
            std::string a = header_path(rest.substr(0, close + 1));
            std::string b = header_path(rest.substr(close + 2));
            // This form is taken only if the first name really was quoted; otherwise the other
            // forms are tried.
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
    // Unquoted names split at the first " b/", so an old path holding " b/" splits wrong; rename
    // or copy lines in the header then replace both paths.
    std::size_t at = rest.find(" b/");
    // Without " b/", both paths are the whole text, "a/" prefix included.
    if (at == std::string_view::npos) {
        old_path = new_path = rest_s;
        return;
    }
    old_path = drop_prefix(std::string(rest.substr(0, at)), "a/");
    new_path = std::string(rest.substr(at + 3));
}

// "-12,3" or "+4": the line count (1 when omitted).
std::optional<long> range_count(std::string_view r) {
    // A sign and at least one digit are needed. The start is parsed only to check it, so "-12,3"
    // gives 3 and "+4" gives 1; a negative or non-numeric count gives none.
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
    // Callers pass only lines that begin with "@@ ". For "@@ -1,2 +1,3 @@ f" the ranges are "-1,2"
    // and "+1,3", which gives Counts{2, 3}.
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

constexpr std::string_view kMarkerStart = "[…truncated at ";
constexpr std::string_view kMarkerEnd = " bytes…]";
constexpr std::string_view kPartialLine = "The last file above is cut short.";
constexpr std::string_view kListHead = "Files not shown (lines added, lines removed, path):";
constexpr std::string_view kMoreStart = "…and ";
constexpr std::string_view kMoreEnd = " more files not shown.";

std::optional<std::uint64_t> number(std::string_view s) { return base::text::parse_unsigned<std::uint64_t>(s); }

// The cap's marker: "[…truncated at 60000 of 412345 bytes…]".
std::optional<Cut> marker(std::string_view l) {
    // For that example, the text between the fixed ends is "60000 of 412345", so shown is 60000
    // and total is 412345.
    if (!starts_with(l, kMarkerStart) || !ends_with(l, kMarkerEnd)) return std::nullopt;
    std::string_view mid = l.substr(kMarkerStart.size(), l.size() - kMarkerStart.size() - kMarkerEnd.size());
    std::size_t of = mid.find(" of ");
    if (of == std::string_view::npos) return std::nullopt;
    auto shown = number(mid.substr(0, of));
    auto total = number(mid.substr(of + 4));
    if (!shown || !total) return std::nullopt;
    Cut c;
    c.shown = *shown;
    c.total = *total;
    return c;
}

// The reverse of what note_line reads: "-" for a binary file, "?" when the lines were not counted.
std::string count_text(const std::optional<std::uint64_t>& n, bool binary) {
    return binary ? "-" : n ? std::to_string(*n) : "?";
}

// One line of the note after the marker; anything else is passed over.
void note_line(Cut& cut, std::string_view l) {
    if (l == kPartialLine) {
        cut.last_partial = true;
        return;
    }
    if (starts_with(l, kMoreStart) && ends_with(l, kMoreEnd)) {
        if (auto n = number(l.substr(kMoreStart.size(), l.size() - kMoreStart.size() - kMoreEnd.size())))
            cut.unlisted = *n;
        return;
    }
    // A list line is "added\tremoved\tpath", for example "3\t1\tsrc/a.c". A line without two tabs
    // or without a path is skipped, as is one whose counts are neither "-\t-", "?\t?" nor two
    // numbers.
    std::size_t t1 = l.find('\t');
    std::size_t t2 = t1 == std::string_view::npos ? t1 : l.find('\t', t1 + 1);
    if (t2 == std::string_view::npos || t2 + 1 >= l.size()) return;
    std::string_view a = l.substr(0, t1), r = l.substr(t1 + 1, t2 - t1 - 1);
    LeftOut f;
    f.path = header_path(l.substr(t2 + 1));
    f.binary = a == "-" && r == "-";
    if (!f.binary && !(a == "?" && r == "?")) {
        f.added = number(a);
        f.removed = number(r);
        if (!f.added || !f.removed) return;
    }
    cut.files.push_back(std::move(f));
}

class Parser {
public:
    // Without `keep_lines` the hunks' lines are only counted.
    explicit Parser(bool keep_lines = true) : keep_lines_(keep_lines) {}

    void line(std::string_view l) {
        // Past the cap's marker the text is its note, never diff lines.
        if (cut_) {
            note_line(*cut_, l);
            return;
        }
        // The marker counts only straight after an empty line, as cap and cut_of frame it, so a
        // diff line that merely looks like it is not taken.
        const bool after_empty = prev_empty_;
        prev_empty_ = l.empty();
        if (after_empty) {
            if (auto c = marker(l)) {
                // The file in progress is stored before the note starts.
                finish();
                cut_ = std::move(c);
                return;
            }
        }
        if (starts_with(l, "diff --git ")) {
            finish();
            file_ = FileDiff();
            have_file_ = true;
            named_ = false;
            git_header_paths(l.substr(11), file_.old_path, file_.new_path);
            return;
        }
        // Hunk lines are tested before header patterns, so a removed "-- x" or added "++ x" inside
        // a hunk is kept as a line. Once a counted hunk is used up, it is no longer tested.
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
            // Paths from rename or copy lines win over these lines.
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
            // The previous hunk is stored first. Counts that cannot be read leave counts_ empty,
            // so the body runs to the next header.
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
    std::optional<Cut>& cut() { return cut_; }
    // The lines added and removed of each file done, when only counting.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& counts() const { return counted_; }

private:
    // A hunk whose header gave its size ends after that many lines; one
    // without readable counts takes every marked line until the next header.
    bool in_hunk_body() const { return !counts_ || counts_->old_left > 0 || counts_->new_left > 0; }

    // For "@@ -1,2 +1,3 @@", a context line takes both counts to 1 and 2; the body ends once both
    // reach 0. In counting mode no text is stored, and only added and removed lines are tallied.
    void add_line(std::string_view l) {
        DiffLine d;
        if (keep_lines_) d.text = std::string(l.substr(1));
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
        if (keep_lines_)
            hunk_.lines.push_back(std::move(d));
        else if (d.kind == LineKind::Added)
            ++added_;
        else if (d.kind == LineKind::Removed)
            ++removed_;
    }

    void close_hunk() {
        // A hunk that comes before any "diff --git" line is dropped.
        if (have_hunk_ && have_file_) file_.hunks.push_back(std::move(hunk_));
        have_hunk_ = false;
        counts_.reset();
    }

    void finish() {
        close_hunk();
        if (have_file_) {
            out_.push_back(std::move(file_));
            // One pair is pushed for each file stored, so counted_[i] belongs to out_[i];
            // add_sections relies on this.
            if (!keep_lines_) counted_.emplace_back(added_, removed_);
        }
        have_file_ = false;
        added_ = removed_ = 0;
    }

    FileDiff file_;
    bool have_file_ = false;
    bool named_ = false;  // the paths came from rename or copy lines
    Hunk hunk_;
    bool have_hunk_ = false;
    std::optional<Counts> counts_;
    std::vector<FileDiff> out_;
    bool keep_lines_ = true;
    std::uint64_t added_ = 0, removed_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> counted_;
    bool prev_empty_ = false;
    std::optional<Cut> cut_;
};

template <class F>
void each_line(std::string_view text, F&& f) {
    // Splits at '\n' and drops one trailing '\r'. A final newline yields no empty last line, and
    // empty text yields no lines.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
    }
}

std::string shown_path(const FileDiff& f) {
    // A deleted file is shown under its old path.
    return f.new_path.empty() || f.new_path == "/dev/null" ? f.old_path : f.new_path;
}

}  // namespace

std::string strip_ab_prefix(std::string_view text) {
    // The prefix is tested after unquoting, so a quoted "a/…" loses it too; "/dev/null" has no
    // prefix and is kept.
    std::size_t tab = text.find('\t');
    std::string path = header_path(text.substr(0, tab));
    if (starts_with(path, "a/") || starts_with(path, "b/")) path.erase(0, 2);
    return path;
}

std::vector<FileDiff> parse(std::string_view diff) { return parse_with_cut(diff).files; }

Parsed parse_with_cut(std::string_view diff) {
    Parser p;
    each_line(diff, [&](std::string_view l) { p.line(l); });
    Parsed out;
    out.files = p.done();
    out.cut = std::move(p.cut());
    return out;
}

std::optional<Cut> cut_of(std::string_view diff) {
    // The last occurrence is used. The lines after the first line that parses as a marker are read
    // as its note.
    std::size_t at = diff.rfind(std::string("\n\n").append(kMarkerStart));
    if (at == std::string_view::npos) return std::nullopt;
    std::optional<Cut> cut;
    each_line(diff.substr(at + 2), [&](std::string_view l) {
        if (cut)
            note_line(*cut, l);
        else
            cut = marker(l);
    });
    return cut;
}

void CutNote::add(LeftOut file) {
    // Past kListLimit files, only the count grows, and text() prints it as the "…and N more files
    // not shown." line.
    if (files_.size() < kListLimit)
        files_.push_back(std::move(file));
    else
        ++unlisted_;
}

void CutNote::add_sections(std::string_view diff) {
    Parser p(false);
    each_line(diff, [&](std::string_view l) { p.line(l); });
    std::vector<FileDiff> files = p.done();
    // Binary files get no counts, so text() writes "-" for them.
    for (std::size_t i = 0; i < files.size(); ++i) {
        LeftOut f;
        f.path = shown_path(files[i]);
        f.binary = files[i].binary;
        if (!f.binary) {
            f.added = p.counts()[i].first;
            f.removed = p.counts()[i].second;
        }
        add(std::move(f));
    }
}

std::string CutNote::text() const {
    // Every line starts with a line feed, so the text can follow the marker line directly.
    std::string out;
    if (partial_) out.append("\n").append(kPartialLine);
    if (!files_.empty()) out.append("\n").append(kListHead);
    for (const auto& f : files_) {
        out += '\n';
        out += count_text(f.added, f.binary);
        out += '\t';
        out += count_text(f.removed, f.binary);
        out += '\t';
        out += git::quote_path(f.path);
    }
    if (unlisted_ > 0) out.append("\n").append(kMoreStart).append(std::to_string(unlisted_)).append(kMoreEnd);
    return out;
}

std::string cap(std::string_view diff) {
    // When git::cap_cut reaches the end of the diff, nothing is cut and no note is added.
    if (git::cap_cut(diff) == diff.size()) return std::string(diff);
    CutNote note;
    std::string out = cap(diff, note);
    return out + note.text();
}

std::string cap(std::string_view diff, CutNote& note) {
    const std::size_t cut = git::cap_cut(diff);
    if (cut == diff.size()) return std::string(diff);
    // The first file section at or after the cut is the first one not shown
    // (the cut is never at 0: the cap keeps thousands of bytes).
    std::size_t next = diff.find("\ndiff --git ", cut - 1);
    next = next == std::string_view::npos ? diff.size() : next + 1;
    const bool section_before =
        starts_with(diff, "diff --git ") || diff.substr(0, cut).find("\ndiff --git ") != std::string_view::npos;
    // Partial only when the cut falls inside a section: text before the first section is not a
    // file.
    if (next != cut && section_before) note.last_partial();
    // An empty tail adds no files.
    note.add_sections(diff.substr(next));
    return git::cap(diff);
}

}  // namespace services::diffview
