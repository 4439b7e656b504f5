// flows.toml: strict reading through toml++, writing in our own fixed layout.
#include <fmt/format.h>
#include <glib.h>

#include <toml++/toml.h>

#include "base/text.hpp"
#include "services/model/flowdef.hpp"
#include "services/model/store.hpp"

namespace services::flowdef {

namespace {

// ---- reading ----

bool read_string(const toml::table& t, std::string_view key, std::string& out, bool required) {
    // A missing key succeeds only when the key is optional, and leaves `out` untouched. A key that
    // is present but not a string fails even when it is optional, so `title = 3` rejects the node.
    const toml::node* n = t.get(key);
    if (!n) return !required;
    const auto* s = n->as_string();
    if (!s) return false;
    out = s->get();
    return true;
}

// Types are checked strictly with no coercion, and any bad field rejects the whole node. Keys the
// reader does not ask for are ignored.
bool read_node(const toml::node& raw, NodeDef& out) {
    const toml::table* t = raw.as_table();
    if (!t) return false;
    if (!read_string(*t, "id", out.id, true) || !read_string(*t, "step", out.step, true) ||
        !read_string(*t, "title", out.title, false) || !read_string(*t, "subtitle", out.subtitle, false))
        return false;
    // Each element must be a string, so `deps = ["a", 1]` fails. An absent key leaves the deps
    // list empty.
    if (const toml::node* d = t->get("deps")) {
        const toml::array* a = d->as_array();
        if (!a) return false;
        for (const toml::node& e : *a) {
            const auto* s = e.as_string();
            if (!s) return false;
            out.deps.push_back(s->get());
        }
    }
    // `gated` is assigned only when the key is present, so an unset override stays distinct from
    // `false`. `to_toml` writes it back only when it is set, which keeps that difference across a
    // round trip.
    if (const toml::node* g = t->get("gated")) {
        const auto* b = g->as_boolean();
        if (!b) return false;
        out.gated = b->get();
    }
    // Every config value must be a string. Keys are copied as written, including quoted keys.
    if (const toml::node* c = t->get("config")) {
        const toml::table* ct = c->as_table();
        if (!ct) return false;
        for (const auto& [k, v] : *ct) {
            const auto* s = v.as_string();
            if (!s) return false;
            out.config[std::string(k.str())] = s->get();
        }
    }
    return true;
}

// `node` must be an array of tables, which is the `[[flow.node]]` form. The first bad node rejects
// the whole flow.
bool read_flow(const toml::node& raw, FlowDef& out) {
    const toml::table* t = raw.as_table();
    if (!t) return false;
    if (!read_string(*t, "id", out.id, true) || !read_string(*t, "label", out.label, true)) return false;
    if (const toml::node* n = t->get("node")) {
        const toml::array* a = n->as_array();
        if (!a) return false;
        for (const toml::node& e : *a) {
            NodeDef node;
            if (!read_node(e, node)) return false;
            out.node.push_back(std::move(node));
        }
    }
    return true;
}

// ---- writing ----

bool bare_key(std::string_view k) {
    // An empty key cannot be bare and has to be written quoted.
    if (k.empty()) return false;
    // `g_ascii_isalnum` ignores the locale, so any byte of 0x80 or above forces the quoted form.
    for (unsigned char c : k)
        if (!g_ascii_isalnum(c) && c != '_' && c != '-') return false;
    return true;
}

// The C0 control range plus DEL.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

void append_escaped(std::string& out, std::string_view s, bool keep_line_feeds) {
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += keep_line_feeds ? "\n" : "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (is_control(c))
                    out += fmt::format("\\u{:04X}", c);
                else
                    out += static_cast<char>(c);
        }
    }
}

std::string basic_single_line(std::string_view s) {
    std::string out = "\"";
    append_escaped(out, s, false);
    out += '"';
    return out;
}

// A literal form is chosen only when it saves escaping backslashes. It also needs no control other
// than tab and LF (literals cannot escape), no `'''` run, and no trailing apostrophe. For example,
// `C:\dir` becomes `'C:\dir'`. Otherwise the text gets a multi-line basic string when it has an
// LF, else a single-line basic string.
std::string string_value(std::string_view s) {
    bool backslash = s.find('\\') != std::string_view::npos;
    bool apostrophe = s.find('\'') != std::string_view::npos;
    bool line_feed = s.find('\n') != std::string_view::npos;
    bool other_control = false;
    for (unsigned char c : s)
        if (is_control(c) && c != '\t' && c != '\n') other_control = true;
    bool literal_ok =
        backslash && !other_control && s.find("'''") == std::string_view::npos && (s.empty() || s.back() != '\'');
    if (literal_ok) {
        // A single-quoted literal cannot hold an apostrophe or LF, so those cases use `'''`. TOML
        // drops the newline right after the opening delimiter, so the value starts exactly at
        // `s[0]`.
        if (apostrophe || line_feed) return fmt::format("'''\n{}'''", s);
        return fmt::format("'{}'", s);
    }
    if (line_feed) {
        // The leading newline is trimmed by TOML as above. Quotes are escaped, so no `"""` can
        // appear inside.
        std::string out = "\"\"\"\n";
        append_escaped(out, s, true);
        out += "\"\"\"";
        return out;
    }
    return basic_single_line(s);
}

// Keys stay bare when allowed, otherwise they are quoted as basic strings.
std::string key_text(std::string_view k) { return bare_key(k) ? std::string(k) : basic_single_line(k); }

void key_line(std::string& out, std::string_view key, const std::string& value) {
    out += key_text(key);
    out += " = ";
    out += value;
    out += '\n';
}

// Zero or one item is written inline, as `[]` or `["a"]`. Two or more items go one per line, each
// with a trailing comma, which TOML arrays accept.
void list_line(std::string& out, std::string_view key, const std::vector<std::string>& items) {
    if (items.size() < 2) {
        key_line(out, key, items.empty() ? "[]" : "[" + string_value(items[0]) + "]");
        return;
    }
    out += key_text(key);
    out += " = [\n";
    for (const std::string& i : items) {
        out += "    ";
        out += string_value(i);
        out += ",\n";
    }
    out += "]\n";
}

// NUL characters are fine: they are written escaped.
bool valid_utf8(std::string_view s) { return base::text::valid_prefix(s) == s.size(); }

// Every text the writer emits must be valid UTF-8, or the file would not read back.
bool book_is_utf8(const FlowBook& book) {
    // This covers every string `to_toml` writes, config keys included.
    for (const FlowDef& f : book.flow) {
        if (!valid_utf8(f.id) || !valid_utf8(f.label)) return false;
        for (const NodeDef& n : f.node) {
            if (!valid_utf8(n.id) || !valid_utf8(n.step) || !valid_utf8(n.title) || !valid_utf8(n.subtitle))
                return false;
            for (const std::string& d : n.deps)
                if (!valid_utf8(d)) return false;
            for (const auto& [k, v] : n.config)
                if (!valid_utf8(k) || !valid_utf8(v)) return false;
        }
    }
    return true;
}

}  // namespace

// Invalid UTF-8 is rejected before toml++ sees it. Parse errors thrown by `toml::parse` are caught
// and turned into nullopt, like any other failure.
std::optional<FlowBook> parse_toml(std::string_view text) {
    if (!valid_utf8(text)) return std::nullopt;
    try {
        toml::table doc = toml::parse(text);
        FlowBook book;
        // An absent `flow` key gives an empty book rather than a failure.
        if (const toml::node* f = doc.get("flow")) {
            const toml::array* a = f->as_array();
            if (!a) return std::nullopt;
            for (const toml::node& e : *a) {
                FlowDef flow;
                if (!read_flow(e, flow)) return std::nullopt;
                book.flow.push_back(std::move(flow));
            }
        }
        return book;
    } catch (...) {
        return std::nullopt;
    }
}

// Returns nullopt only for invalid UTF-8. An empty book is written as `flow = []`, which reads
// back as an empty book.
std::optional<std::string> to_toml(const FlowBook& book) {
    if (!book_is_utf8(book)) return std::nullopt;
    if (book.flow.empty()) return std::string("flow = []\n");
    std::string out;
    // Puts a blank line before each header except the first.
    auto header = [&](std::string_view h) {
        if (!out.empty()) out += '\n';
        out += h;
        out += '\n';
    };
    for (const FlowDef& f : book.flow) {
        // A flow's own keys must come before its first `[[flow.node]]` header, or they would
        // belong to that node.
        header("[[flow]]");
        key_line(out, "id", string_value(f.id));
        key_line(out, "label", string_value(f.label));
        // Reading `node = []` gives the same empty list as an absent key.
        if (f.node.empty()) key_line(out, "node", "[]");
        for (const NodeDef& n : f.node) {
            header("[[flow.node]]");
            key_line(out, "id", string_value(n.id));
            key_line(out, "step", string_value(n.step));
            // An empty title or subtitle is left out, and reading it back yields the same empty
            // string.
            if (!n.title.empty()) key_line(out, "title", string_value(n.title));
            if (!n.subtitle.empty()) key_line(out, "subtitle", string_value(n.subtitle));
            if (!n.deps.empty()) list_line(out, "deps", n.deps);
            if (n.gated) key_line(out, "gated", *n.gated ? "true" : "false");
            if (!n.config.empty()) {
                // The config table comes after all of the node's keys, since any key after this
                // header would land inside `config`.
                header("[flow.node.config]");
                for (const auto& [k, v] : n.config) key_line(out, k, string_value(v));
            }
        }
    }
    return out;
}

// An unreadable or unparsable file falls back to `defaults()`.
FlowBook FlowBook::load() {
    const std::filesystem::path path = store::data_dir() / "flows.toml";
    store::FileStamp stamp;
    std::optional<std::string> text = store::read_file(path, stamp);
    if (!text) return defaults();
    std::optional<FlowBook> book = parse_toml(*text);
    if (!book) return defaults();
    // The editor saves at every keystroke: its saves need not parse this version again.
    store::remember_whole(path, stamp);
    // A file that parses but holds no flows also yields `defaults()`, yet it is still remembered
    // above.
    if (book->flow.empty()) return defaults();
    return std::move(*book);
}

void FlowBook::save() const {
    // Nothing is written when some text is not valid UTF-8.
    std::optional<std::string> text = to_toml(*this);
    if (!text) return;
    const std::filesystem::path path = store::data_dir() / "flows.toml";
    // A book that failed to load in full is moved aside, not overwritten. A
    // failure is logged by save_file; the editor keeps its book.
    runtime::Result<store::FileStamp> saved =
        store::save_file(path, *text, [](std::string_view current) { return parse_toml(current).has_value(); });
    // What to_toml writes always reads back.
    if (saved) store::remember_whole(path, *saved);
}

}  // namespace services::flowdef
