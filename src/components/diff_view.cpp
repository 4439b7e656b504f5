#include "components/diff_view.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "services/clients/diffview.hpp"

namespace corvane::components::diff_view {

namespace diffview = services::diffview;

namespace {

bool is_null_path(const std::string& p) { return p.empty() || p == "/dev/null"; }

std::string shown_path(const diffview::FileDiff& f) { return is_null_path(f.new_path) ? f.old_path : f.new_path; }

const char* line_class(diffview::LineKind k) {
    switch (k) {
        case diffview::LineKind::Added: return "diff-line diff-add";
        case diffview::LineKind::Removed: return "diff-line diff-remove";
        case diffview::LineKind::Context: break;
    }
    return "diff-line diff-context";
}

const char* marker(diffview::LineKind k) {
    switch (k) {
        case diffview::LineKind::Added: return "+";
        case diffview::LineKind::Removed: return "-";
        case diffview::LineKind::Context: break;
    }
    return " ";
}

// A line is built field by field rather than through the attribute list:
// a 60 000-byte diff has a few thousand of them.
// Elements are filled where they stand in their parent's list: moving one
// costs as much as building it.
ui::Element& plain_tag(ui::Element& e, ui::Element::Kind kind, const char* tag, const char* cls) {
    e.kind = kind;
    e.tag = tag;
    e.attrs.emplace_back("class", cls);
    return e;
}

void add_line(std::vector<ui::Element>& out, diffview::LineKind kind, std::string_view html) {
    ui::Element& line = plain_tag(out.emplace_back(), ui::Element::Kind::Tag, "div", line_class(kind));
    line.children.reserve(2);
    // The marker is one fixed character, set as the span's inner HTML: a text
    // node of its own would be a third DOM node per line.
    plain_tag(line.children.emplace_back(), ui::Element::Kind::Raw, "span", "diff-marker").text = marker(kind);
    plain_tag(line.children.emplace_back(), ui::Element::Kind::Raw, "span", "diff-code").text = html;
}

// A line's HTML is a range of its file's `html`: one buffer per file rather
// than a string per line.
struct LineHtml {
    diffview::LineKind kind;
    std::uint32_t begin, end;
};

struct HunkHtml {
    std::string header;
    std::vector<LineHtml> lines;
};

struct FileHtml {
    std::string path;   // the shown path, what a toggle reports
    std::string title;  // the path, or "old → new" for a rename
    bool binary = false;
    std::string html;
    std::vector<HunkHtml> hunks;
};

// A diff highlighted for one palette: what the view remembers, so that
// showing it again builds elements but never highlights again. The tree is
// built from it on every render and handed over whole, never copied.
struct Highlighted {
    std::string diff;
    bool light = false;
    std::vector<FileHtml> files;  // none: the text is not a diff
    std::optional<diffview::Cut> cut;
};

FileHtml highlight_file(const diffview::FileDiff& f, std::string_view theme) {
    FileHtml out;
    out.path = shown_path(f);
    const bool renamed = f.old_path != f.new_path && !is_null_path(f.old_path) && !is_null_path(f.new_path);
    out.title = renamed ? fmt::format("{} → {}", f.old_path, f.new_path) : out.path;
    out.binary = f.binary;
    if (f.binary) return out;

    std::string_view first;
    if (!f.hunks.empty() && !f.hunks.front().lines.empty()) first = f.hunks.front().lines.front().text;
    const Syntax syntax = guess_syntax(out.path, first);
    const HighlightState fresh(syntax, theme);
    out.hunks.reserve(f.hunks.size());
    for (const auto& h : f.hunks) {
        // What lies between two hunks is unknown: a comment open at the end
        // of one says nothing about the start of the next.
        HighlightState removed = fresh;
        HighlightState added = fresh;
        HunkHtml hunk;
        hunk.header = h.header;
        hunk.lines.reserve(h.lines.size());
        for (const auto& l : h.lines) {
            const auto begin = static_cast<std::uint32_t>(out.html.size());
            switch (l.kind) {
                case diffview::LineKind::Added: append_highlight(added, l.text, out.html); break;
                case diffview::LineKind::Removed: append_highlight(removed, l.text, out.html); break;
                case diffview::LineKind::Context:
                    // Both sides see a context line; when their parsers
                    // agree the added side's result would be the same.
                    if (added.same_parse(removed)) {
                        append_highlight(removed, l.text, out.html);
                        added = removed;
                    } else {
                        append_highlight(removed, l.text, out.html);
                        highlight(added, l.text);
                    }
                    break;
            }
            hunk.lines.push_back(LineHtml{l.kind, begin, static_cast<std::uint32_t>(out.html.size())});
        }
        out.hunks.push_back(std::move(hunk));
    }
    return out;
}

std::shared_ptr<const Highlighted> highlight_diff(const std::string& diff, bool light) {
    auto out = std::make_shared<Highlighted>();
    out->diff = diff;
    out->light = light;
    const std::string_view theme = light ? kLightTheme : kDarkTheme;
    auto parsed = diffview::parse_with_cut(diff);
    out->files.reserve(parsed.files.size());
    for (const auto& f : parsed.files) out->files.push_back(highlight_file(f, theme));
    out->cut = std::move(parsed.cut);
    return out;
}

// The last few diffs, newest first: a diff is usually shown by one view at a
// time, but the pane can switch between its approval and its output view.
std::shared_ptr<const Highlighted> highlighted_for(const std::string& diff, bool light) {
    static std::deque<std::shared_ptr<const Highlighted>> memo;
    for (auto it = memo.begin(); it != memo.end(); ++it) {
        if ((*it)->light == light && (*it)->diff == diff) {
            auto hit = *it;
            memo.erase(it);
            memo.push_front(hit);
            return hit;
        }
    }
    auto made = highlight_diff(diff, light);
    memo.push_front(made);
    if (memo.size() > 4) memo.pop_back();
    return made;
}

ui::Element file_body(const FileHtml& f) {
    if (f.binary) return ui::div({ui::cls("diff-binary")}, "Binary file — nothing to show");
    std::vector<ui::Element> hunks;
    hunks.reserve(f.hunks.size());
    const std::string_view html = f.html;
    for (const auto& h : f.hunks) {
        ui::Element& hunk = plain_tag(hunks.emplace_back(), ui::Element::Kind::Tag, "div", "diff-hunk");
        hunk.children.reserve(h.lines.size() + 1);
        hunk.children.push_back(ui::div({ui::cls("diff-hunk-head")}, h.header));
        for (const auto& l : h.lines) add_line(hunk.children, l.kind, html.substr(l.begin, l.end - l.begin));
    }
    return ui::fragment(std::move(hunks));
}

// "412 345": long numbers are read more easily in groups.
std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return out;
}

std::string line_counts(const diffview::LeftOut& f) {
    if (f.binary) return "binary";
    if (!f.added || !f.removed) return "";
    return fmt::format("+{} -{}", *f.added, *f.removed);
}

// Where the cap cut the diff, and every file the cut leaves out.
ui::Element cut_notice(const diffview::Cut& cut) {
    ui::Element box = ui::div({ui::cls("diff-cut")});
    box.children.push_back(ui::div({ui::cls("diff-cut-head")},
                                   fmt::format("Only part of this diff is shown: it was cut at {} of {} bytes.",
                                               grouped(cut.shown), grouped(cut.total))));
    const std::uint64_t n = cut.not_shown();
    if (n == 0) return box;
    box.children.push_back(
        ui::div({ui::cls("diff-cut-sub")}, n == 1 ? std::string("1 more file is not shown:")
                                                  : fmt::format("{} more files are not shown:", grouped(n))));
    ui::Element list = ui::div({ui::cls("diff-cut-files")});
    list.children.reserve(cut.files.size() + 1);
    for (const auto& f : cut.files)
        list.children.push_back(ui::div({ui::cls("diff-cut-file")},
                                        ui::span({ui::cls("diff-cut-lines")}, line_counts(f)),
                                        ui::span({ui::cls("diff-cut-path")}, f.path)));
    if (cut.unlisted > 0)
        list.children.push_back(
            ui::div({ui::cls("diff-cut-more")}, fmt::format("…and {} more, not listed.", grouped(cut.unlisted))));
    box.children.push_back(std::move(list));
    return box;
}

}  // namespace

ui::Element DiffView::render() {
    const auto& p = props();
    const auto hl = highlighted_for(p.diff, p.light);
    if (hl->files.empty()) return ui::pre({ui::cls("log")}, p.diff);
    std::vector<ui::Element> blocks;
    blocks.reserve(hl->files.size());
    for (const auto& f : hl->files) {
        bool off = false;
        for (const auto& e : p.excluded)
            if (e == f.path) off = true;
        ui::Element head = ui::div({ui::cls("diff-file-head")});
        if (p.on_toggle) {
            head.children.push_back(ui::input({ui::cls("diff-file-check"), ui::type("checkbox"), ui::checked(!off),
                                               ui::on_change([this, path = f.path] { props().on_toggle(path); })}));
        }
        head.children.push_back(ui::span({ui::cls("diff-file-path")}, f.title));
        blocks.push_back(
            ui::div({ui::cls(off ? "diff-file diff-file-off" : "diff-file")}, std::move(head), file_body(f)));
    }
    if (hl->cut) {
        if (hl->cut->last_partial)
            blocks.back().children.push_back(
                ui::div({ui::cls("diff-cut-here")}, "The diff was cut here — the rest of this file is not shown."));
        blocks.push_back(cut_notice(*hl->cut));
    }
    ui::Element tree = ui::div({ui::cls("diff-view")});
    tree.children = std::move(blocks);
    return tree;
}

}  // namespace corvane::components::diff_view
