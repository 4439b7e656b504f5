// The highlighter behind the diff view: one repository of syntax definitions
// and themes per process, one highlighter object per (syntax, theme), and
// the HTML of a highlighted line.
#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>
#include <QColor>
#include <QString>
#include <QStringView>

#include <glib.h>
#include <glib/gstdio.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "components/diff_view.hpp"
#include "ui/embedded.hpp"

namespace corvane::components::diff_view {

namespace ksh = KSyntaxHighlighting;

namespace {

// Our two themes are not among the library's own: they are written to a
// private folder as "themes/*.theme" and that folder is added to the search
// path. The library reads theme files while it loads, so the folder goes
// again right after.
void add_bundled_themes(ksh::Repository& repo) {
    // If the private folder cannot be made, the repository keeps only its own themes; the error is
    // cleared because it is not passed on.
    GError* error = nullptr;
    gchar* root = g_dir_make_tmp("corvane-themes-XXXXXX", &error);
    if (!root) {
        g_clear_error(&error);
        return;
    }
    std::string themes = std::string(root) + "/themes";
    g_mkdir_with_parents(themes.c_str(), 0700);
    const std::pair<const char*, std::string_view> files[] = {
        {"/InspiredGitHub.theme", ui::embedded::theme_light()},
        {"/base16-ocean.dark.theme", ui::embedded::theme_dark()},
    };
    for (const auto& [name, text] : files) {
        std::string path = themes + name;
        // No error is asked for, so a file that cannot be written is not reported.
        g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr);
    }
    repo.addCustomSearchPath(QString::fromUtf8(root));
    // Removal goes files first, then the themes folder, then the root, because a folder can be
    // removed only when it is empty.
    for (const auto& [name, text] : files) g_remove((themes + name).c_str());
    g_rmdir(themes.c_str());
    g_rmdir(root);
    g_free(root);
}

struct Library {
    ksh::Repository repo;
    // Keys are lowercased definition names, which the alias targets in by_first_line match; if two
    // names lowercase alike, emplace keeps the first.
    std::map<std::string, ksh::Definition> by_lower_name;  // for interpreter lines
    std::map<std::string, ksh::Theme> themes;
    // The repository's answer for each extension asked about: a lookup by
    // file name tries every definition's patterns, and a diff asks per file.
    std::unordered_map<std::string, ksh::Definition> by_extension;

    Library() {
        add_bundled_themes(repo);
        for (const auto& d : repo.definitions()) by_lower_name.emplace(d.name().toLower().toStdString(), d);
    }
    // Each theme is fetched from the repository once per name and then cached, and the returned
    // reference stays valid because std::map nodes do not move.
    const ksh::Theme& theme(std::string_view name) {
        auto it = themes.find(std::string(name));
        if (it == themes.end())
            it = themes.emplace(std::string(name), repo.theme(QString::fromUtf8(name.data(), int(name.size())))).first;
        return it->second;
    }
};

// Loaded at the first file that is highlighted, kept for the process.
Library& library() {
    // The local static is built on the first call and is never deleted.
    static Library* lib = new Library();
    return *lib;
}

// The opening tag is looked up as the run arrives: holding the format itself
// would cost a reference count per run.
struct Run {
    // Offset and length count UTF-16 units of the QString, not bytes.
    int offset;
    int length;
    const std::string* open;  // in the collector's open_tags, "" for no style
};

// Collects the formatted runs of one line; one object per (syntax, theme).
class Collector final : public ksh::AbstractHighlighter {
public:
    std::vector<Run> runs;
    std::unordered_map<quint16, std::string> open_tags;  // format id → "<span style=…>" or ""; nodes stay put

    // runs is emptied first, so afterwards it holds only this line's runs. Every HighlightState
    // with the same syntax and theme shares this collector, so the runs must be read before
    // another line is highlighted through it. Returns the parser state after the line.
    ksh::State line(QStringView text, const ksh::State& state) {
        runs.clear();
        return highlightLine(text, state);
    }

    void applyFormat(int offset, int length, const ksh::Format& format) override {
        // Zero-length runs are dropped because they would produce empty spans.
        if (length > 0) runs.push_back(Run{offset, length, &open_tag(format)});
    }

    // The tag is built once per format id and then cached; the collector's theme is set once, so
    // the id alone is enough as a key.
    const std::string& open_tag(const ksh::Format& f) {
        auto it = open_tags.find(f.id());
        if (it != open_tags.end()) return it->second;
        std::string style;
        const ksh::Theme t = theme();
        if (f.isValid()) {
            if (f.hasTextColor(t)) style += "color:" + f.textColor(t).name().toStdString() + ";";
            if (f.isBold(t)) style += "font-weight:bold;";
            if (f.isItalic(t)) style += "font-style:italic;";
            // Underline and strike-through share the single text-decoration property, so when both
            // are set they go in one declaration.
            if (f.isUnderline(t) && f.isStrikeThrough(t))
                style += "text-decoration:underline line-through;";
            else if (f.isUnderline(t))
                style += "text-decoration:underline;";
            else if (f.isStrikeThrough(t))
                style += "text-decoration:line-through;";
        }
        // An invalid format, or one with no style, gets an empty tag, and append_highlight writes
        // its text escaped with no span.
        std::string tag = style.empty() ? std::string() : "<span style=\"" + style + "\">";
        return open_tags.emplace(f.id(), std::move(tag)).first->second;
    }
};

Collector& collector(const ksh::Definition& def, std::string_view theme_name) {
    // Keyed on definition name and theme name. Every invalid definition maps to the empty name, so
    // plain text gets one collector per theme.
    static std::map<std::pair<std::string, std::string>, std::unique_ptr<Collector>> all;
    std::pair<std::string, std::string> k(def.isValid() ? def.name().toStdString() : std::string(),
                                          std::string(theme_name));
    auto it = all.find(k);
    if (it == all.end()) {
        auto c = std::make_unique<Collector>();
        c->setDefinition(def);
        c->setTheme(library().theme(theme_name));
        it = all.emplace(std::move(k), std::move(c)).first;
    }
    return *it->second;
}

// This is the fast path: ASCII text is valid UTF-8, and its UTF-16 offsets equal its byte offsets.
bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Each unescaped stretch is copied in one append, and an entity is written only at the three
// special characters; "a<b" becomes "a&lt;b".
void append_escaped(std::string& out, std::string_view text) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* entity;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            default: continue;
        }
        out.append(text.data() + from, i - from);
        out += entity;
        from = i + 1;
    }
    out.append(text.data() + from, text.size() - from);
}

// The interpreter of "#!/usr/bin/env python3 -u" or "#!/bin/sh": its file
// name without a version ("python", "sh").
std::string interpreter(std::string_view line) {
    // The caller has already checked that the line starts with "#!".
    line.remove_prefix(2);
    auto words = [&]() {
        std::vector<std::string_view> out;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
            if (j > i) out.push_back(line.substr(i, j - i));
            i = j;
        }
        return out;
    }();
    if (words.empty()) return {};
    auto base = [](std::string_view w) {
        auto slash = w.rfind('/');
        return slash == std::string_view::npos ? w : w.substr(slash + 1);
    };
    std::string_view prog = base(words[0]);
    // Through env, the program is the first word that is neither an option nor a NAME=value
    // setting, so "#!/usr/bin/env -S FOO=1 node" gives "node"; with no such word the result is
    // empty.
    if (prog == "env") {
        prog = {};
        for (std::size_t i = 1; i < words.size(); ++i)
            if (words[i].front() != '-' && words[i].find('=') == std::string_view::npos) {
                prog = base(words[i]);
                break;
            }
    }
    std::string name(prog);
    while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) name.pop_back();
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return name;
}

ksh::Definition by_first_line(std::string_view first) {
    Library& lib = library();
    auto named = [&](const char* lower) {
        auto it = lib.by_lower_name.find(lower);
        return it == lib.by_lower_name.end() ? ksh::Definition() : it->second;
    };
    // A shebang line decides alone: an interpreter with no matching definition gives plain text,
    // and the prologue checks below are not tried.
    if (first.substr(0, 2) == "#!") {
        static const std::map<std::string, const char*> aliases = {
            {"sh", "bash"},         {"dash", "bash"},         {"ksh", "bash"},         {"ash", "bash"},
            {"node", "javascript"}, {"nodejs", "javascript"}, {"gawk", "awk"},         {"mawk", "awk"},
            {"nawk", "awk"},        {"php", "php/php"},       {"rscript", "r script"}, {"pwsh", "powershell"},
            {"tclsh", "tcl/tk"},    {"wish", "tcl/tk"},       {"make", "makefile"},    {"runghc", "haskell"},
        };
        std::string name = interpreter(first);
        if (name.empty()) return {};
        // Aliases map an interpreter to the lowercased name of the definition that covers it, such
        // as "sh" to "bash".
        if (auto a = aliases.find(name); a != aliases.end()) name = a->second;
        return named(name.c_str());
    }
    auto starts = [&](std::string_view p) { return first.substr(0, p.size()) == p; };
    if (starts("<?xml")) return named("xml");
    if (starts("<?php")) return named("php/php");
    // The doctype check is case-sensitive apart from these two spellings.
    if (starts("<!DOCTYPE html") || starts("<!doctype html") || starts("<html")) return named("html");
    return {};
}

}  // namespace

struct Syntax::Impl {
    ksh::Definition def;
};

// A default Syntax holds an invalid definition, which plain() reads as plain text; copies share
// one immutable Impl.
Syntax::Syntax() : impl(std::make_shared<Impl>()) {}
Syntax::~Syntax() = default;
Syntax::Syntax(const Syntax&) = default;
Syntax& Syntax::operator=(const Syntax&) = default;
bool Syntax::plain() const { return !impl->def.isValid(); }
std::string Syntax::name() const { return plain() ? std::string("Plain Text") : impl->def.name().toStdString(); }

Syntax guess_syntax(std::string_view path, std::string_view first_line) {
    Syntax out;
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    ksh::Definition def;
    // Only the text after the last dot of the last component counts, and a trailing dot means no
    // extension. "src/a.tar.gz" probes "file.gz" and ".bashrc" probes "file.bashrc", while
    // "Makefile" and "notes." go straight to the first line.
    if (dot != std::string_view::npos && dot + 1 < last.size()) {
        std::string probe = "file." + std::string(last.substr(dot + 1));
        Library& lib = library();
        auto it = lib.by_extension.find(probe);
        // Misses are cached too, as invalid definitions, so an unknown extension is looked up in
        // the repository only once.
        if (it == lib.by_extension.end())
            it = lib.by_extension.emplace(probe, lib.repo.definitionForFileName(QString::fromStdString(probe))).first;
        def = it->second;
    }
    // The first line is consulted only when the extension gave no definition.
    if (!def.isValid()) def = by_first_line(first_line);
    auto impl = std::make_shared<Syntax::Impl>();
    impl->def = def;
    out.impl = std::move(impl);
    return out;
}

struct HighlightState::Impl {
    // Points into the per-process collector table, from which nothing is ever erased; state starts
    // default-constructed.
    Collector* hl = nullptr;
    ksh::State state;
};

HighlightState::HighlightState(const Syntax& syntax, std::string_view theme) : impl(std::make_unique<Impl>()) {
    impl->hl = &collector(syntax.impl->def, theme);
}
HighlightState::~HighlightState() = default;
// A copy points at the same collector and takes its own copy of the parser state, so the two can
// go on independently from the same point.
HighlightState::HighlightState(const HighlightState& o) : impl(std::make_unique<Impl>(*o.impl)) {}
HighlightState& HighlightState::operator=(const HighlightState& o) {
    *impl = *o.impl;
    return *this;
}
bool HighlightState::same_parse(const HighlightState& o) const {
    // Comparing collector pointers also compares syntax and theme, because there is one collector
    // per pair.
    return impl->hl == o.impl->hl && impl->state == o.impl->state;
}

std::string highlight(HighlightState& st, std::string_view line) {
    std::string out;
    append_highlight(st, line, out);
    return out;
}

void append_highlight(HighlightState& st, std::string_view line, std::string& out) {
    const bool ascii = is_ascii(line);
    // Invalid UTF-8 is written out escaped and leaves the parser state untouched.
    if (!ascii && !g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) {
        append_escaped(out, line);
        return;
    }
    Collector& hl = *st.impl->hl;
    const QString text = QString::fromUtf8(line.data(), static_cast<int>(line.size()));
    // The state becomes the state after this line, ready for the next line on the same side.
    st.impl->state = hl.line(QStringView(text), st.impl->state);

    // Offsets come in UTF-16 units; map them to bytes of the line.
    std::vector<int> byte_at;
    // byte_at[i] is the byte offset where UTF-16 unit i starts, with one more entry for the end.
    // For example, "é<" has the units é (2 bytes) and < (1 byte), which gives [0, 2, 3].
    if (!ascii) {
        byte_at.reserve(static_cast<std::size_t>(text.size()) + 1);
        int b = 0;
        for (int i = 0; i < text.size(); ++i) {
            byte_at.push_back(b);
            const char16_t u = text[i].unicode();
            if (u < 0x80)
                b += 1;
            else if (u < 0x800)
                b += 2;
            else if (u >= 0xD800 && u < 0xDC00) {
                // A high surrogate and the low one after it make one 4-byte character. The low
                // unit's entry already points past the pair, so an offset inside a pair lands at
                // its end.
                b += 4;
                byte_at.push_back(b);
                ++i;
            } else
                b += 3;
        }
        byte_at.push_back(b);
    }
    auto to_byte = [&](int u16) {
        if (ascii) return static_cast<std::size_t>(u16);
        // Offsets past the end clamp to the line's byte length.
        return static_cast<std::size_t>(byte_at[static_cast<std::size_t>(std::min<int>(u16, text.size()))]);
    };

    // Reserves about 32 bytes of markup per run on top of the text.
    out.reserve(out.size() + line.size() + 32 * hl.runs.size());
    std::size_t pos = 0;
    for (const Run& r : hl.runs) {
        std::size_t from = to_byte(r.offset), to = to_byte(r.offset + r.length);
        // Runs that overlap text already written, reach past the line or are empty are skipped;
        // the text they cover is still written, escaped, by the next run or by the tail.
        if (from < pos || to > line.size() || from >= to) continue;
        append_escaped(out, line.substr(pos, from - pos));
        const std::string& open = *r.open;
        if (open.empty()) {
            append_escaped(out, line.substr(from, to - from));
        } else {
            out += open;
            append_escaped(out, line.substr(from, to - from));
            out += "</span>";
        }
        pos = to;
    }
    // Writes the text after the last run, or the whole line when there were no runs.
    append_escaped(out, line.substr(pos));
}

std::string escape(std::string_view text) {
    std::string out;
    // An extra eighth is reserved as room for entities.
    out.reserve(text.size() + text.size() / 8);
    append_escaped(out, text);
    return out;
}

}  // namespace corvane::components::diff_view
