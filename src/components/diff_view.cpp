#include "components/diff_view.hpp"

#include <fmt/format.h>

#include <deque>
#include <memory>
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
ui::Element plain_tag(const char* tag, const char* cls) {
    ui::Element e;
    e.kind = ui::Element::Kind::Tag;
    e.tag = tag;
    e.attrs.emplace_back("class", cls);
    return e;
}

ui::Element line_element(diffview::LineKind kind, std::string html) {
    ui::Element line = plain_tag("div", line_class(kind));
    line.children.reserve(2);
    ui::Element mark = plain_tag("span", "diff-marker");
    mark.children.emplace_back(marker(kind));
    line.children.push_back(std::move(mark));
    line.children.push_back(ui::raw_html("span", {ui::cls("diff-code")}, std::move(html)));
    return line;
}

// A rendered tree without its checkbox handlers (those belong to the view
// that shows it), with the shown path of every file block.
struct Rendered {
    DiffViewProps key;  // on_toggle only tells whether one is given
    ui::Element tree;
    std::vector<std::string> paths;
};

ui::Element file_block(const diffview::FileDiff& f, const std::string& path, bool off, bool with_check,
                       std::string_view theme) {
    std::vector<ui::Element> head;
    if (with_check) head.push_back(ui::input({ui::cls("diff-file-check"), ui::type("checkbox"), ui::checked(!off)}));
    const bool renamed = f.old_path != f.new_path && !is_null_path(f.old_path) && !is_null_path(f.new_path);
    head.push_back(
        ui::span({ui::cls("diff-file-path")}, renamed ? fmt::format("{} → {}", f.old_path, f.new_path) : path));

    ui::Element body;
    if (f.binary) {
        body = ui::div({ui::cls("diff-binary")}, "Binary file — nothing to show");
    } else {
        std::string_view first;
        if (!f.hunks.empty() && !f.hunks.front().lines.empty()) first = f.hunks.front().lines.front().text;
        const Syntax syntax = guess_syntax(path, first);
        HighlightState removed(syntax, theme);
        HighlightState added(syntax, theme);
        std::vector<ui::Element> hunks;
        hunks.reserve(f.hunks.size());
        for (const auto& h : f.hunks) {
            std::vector<ui::Element> lines;
            lines.reserve(h.lines.size() + 1);
            lines.push_back(ui::div({ui::cls("diff-hunk-head")}, h.header));
            for (const auto& l : h.lines) {
                std::string html;
                switch (l.kind) {
                    case diffview::LineKind::Added: html = highlight(added, l.text); break;
                    case diffview::LineKind::Removed: html = highlight(removed, l.text); break;
                    case diffview::LineKind::Context:
                        // Both sides see a context line; when their parsers
                        // agree the added side's result would be the same.
                        if (added.same_parse(removed)) {
                            html = highlight(removed, l.text);
                            added = removed;
                        } else {
                            html = highlight(removed, l.text);
                            highlight(added, l.text);
                        }
                        break;
                }
                lines.push_back(line_element(l.kind, std::move(html)));
            }
            ui::Element hunk = plain_tag("div", "diff-hunk");
            hunk.children = std::move(lines);
            hunks.push_back(std::move(hunk));
        }
        body = ui::fragment(std::move(hunks));
    }
    // Children set directly (not as a fragment): render() finds the checkbox
    // of file i at children[i].children[0].children[0].
    ui::Element head_el = ui::div({ui::cls("diff-file-head")});
    head_el.children = std::move(head);
    return ui::div({ui::cls(off ? "diff-file diff-file-off" : "diff-file")}, std::move(head_el), std::move(body));
}

std::shared_ptr<const Rendered> build(const DiffViewProps& p) {
    auto out = std::make_shared<Rendered>();
    out->key.diff = p.diff;
    out->key.light = p.light;
    out->key.excluded = p.excluded;
    if (p.on_toggle) out->key.on_toggle = [](std::string) {};

    auto files = diffview::parse(p.diff);
    if (files.empty()) {
        out->tree = ui::pre({ui::cls("log")}, p.diff);
        return out;
    }
    const std::string_view theme = p.light ? kLightTheme : kDarkTheme;
    std::vector<ui::Element> blocks;
    blocks.reserve(files.size());
    for (const auto& f : files) {
        std::string path = shown_path(f);
        bool off = false;
        for (const auto& e : p.excluded)
            if (e == path) off = true;
        blocks.push_back(file_block(f, path, off, static_cast<bool>(p.on_toggle), theme));
        out->paths.push_back(std::move(path));
    }
    out->tree = ui::div({ui::cls("diff-view")});
    out->tree.children = std::move(blocks);
    return out;
}

// The last few trees, newest first: a diff is usually shown by one view at a
// time, but the pane can switch between its approval and its output view.
std::shared_ptr<const Rendered> rendered_for(const DiffViewProps& p) {
    static std::deque<std::shared_ptr<const Rendered>> memo;
    for (auto it = memo.begin(); it != memo.end(); ++it) {
        if ((*it)->key == p) {
            auto hit = *it;
            memo.erase(it);
            memo.push_front(hit);
            return hit;
        }
    }
    auto made = build(p);
    memo.push_front(made);
    if (memo.size() > 4) memo.pop_back();
    return made;
}

}  // namespace

ui::Element DiffView::render() {
    const auto r = rendered_for(props());
    ui::Element tree = r->tree;
    if (props().on_toggle && tree.tag == "div") {
        // diff-view > diff-file > diff-file-head > checkbox
        for (std::size_t i = 0; i < tree.children.size() && i < r->paths.size(); ++i) {
            auto& head = tree.children[i].children.front();
            auto& box = head.children.front();
            std::string path = r->paths[i];
            box.apply({ui::on_change([this, path] { props().on_toggle(path); })});
        }
    }
    return tree;
}

}  // namespace corvane::components::diff_view
