/*
 * Gives tests a view of a mounted window's VNode tree and a way to drive it. A Node wraps a VNode
 * pointer and reads its fields directly. Selectors are parsed into compounds: the last compound
 * must match the node, and the earlier ones are matched against its DOM ancestors. Every event is
 * sent through the renderer's bubbling dispatch and then followed by settle(), which runs the
 * default main context and flushes the renderer until nothing is left to do. Patch JSON reaches
 * the HeadlessWindow through the renderer's sink, one text per render pass.
 */
#include "ui/testing.hpp"

#include <glib.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "base/text.hpp"
#include "ui/internal.hpp"

namespace ui::testing {

using internal::VNode;

namespace {

// Node::impl always holds a VNode, so the cast back is how every accessor reaches the tree.
const VNode* vn(const Node& n) { return static_cast<const VNode*>(n.impl); }

// Text and raw nodes add their content. A raw node's children are skipped, so raw HTML counts
// once, as its markup; every other kind just recurses.
void text_into(const VNode* n, std::string& out) {
    if (n->kind == Element::Kind::Text || n->kind == Element::Kind::Raw) out += n->content();
    if (n->kind != Element::Kind::Raw)
        for (auto& c : n->children) text_into(c.get(), out);
}

// A child that is not a DOM node is looked through, so its DOM descendants take its place in
// order. This lets components appear as their rendered elements.
void dom_children_of(const VNode* n, std::vector<Node>& out) {
    for (auto& c : n->children) {
        if (c->is_dom())
            out.push_back(Node{c.get()});
        else
            dom_children_of(c.get(), out);
    }
}

// Instances are keyed by the key they were placed with. Two instances with the same key share one
// entry, and the one visited later in the pre-order walk wins.
void count_renders(const VNode* n, const std::type_info& type, std::map<std::string, std::uint64_t>& out) {
    if (const internal::Host* h = n->host(); h && h->spec->type == type) out[std::string(n->key())] = h->renders;
    for (const auto& c : n->children) count_renders(c.get(), type, out);
}

// Unlike count_renders, this adds up every instance of a type rather than keeping one per key.
void count_by_type(const VNode* n, std::map<std::type_index, std::uint64_t>& out) {
    if (const internal::Host* h = n->host()) out[h->spec->type] += h->renders;
    for (const auto& c : n->children) count_by_type(c.get(), out);
}

// Elements in post-order (innermost first).
void walk(const VNode* n, const std::function<void(const VNode*)>& fn) {
    // Children go before the node itself; that post-order is what gives by_text its
    // innermost-first order.
    for (auto& c : n->children) walk(c.get(), fn);
    if (n->kind == Element::Kind::Tag || n->kind == Element::Kind::Raw) fn(n);
}

// One compound selector. An empty tag or id matches anything, and an attribute whose value is
// nullopt only needs to be present.
struct Compound {
    std::string tag;
    std::vector<std::string> classes;
    std::string id;
    std::vector<std::pair<std::string, std::optional<std::string>>> attrs;
};

// Spaces separate compounds. For example, "ul li.done[x='1']" gives {tag ul} and {tag li, classes
// [done], attrs [(x, "1")]}.
std::vector<Compound> parse_selector(const std::string& css) {
    std::vector<Compound> out;
    std::size_t i = 0;
    auto ident = [&] {
        std::size_t b = i;
        while (i < css.size() && (g_ascii_isalnum(css[i]) || css[i] == '-' || css[i] == '_')) ++i;
        return css.substr(b, i - b);
    };
    while (i < css.size()) {
        while (i < css.size() && css[i] == ' ') ++i;
        if (i >= css.size()) break;
        Compound c;
        while (i < css.size() && css[i] != ' ') {
            if (css[i] == '.') {
                ++i;
                c.classes.push_back(ident());
            } else if (css[i] == '#') {
                ++i;
                c.id = ident();
            } else if (css[i] == '[') {
                ++i;
                std::string name = ident();
                std::optional<std::string> val;
                if (i < css.size() && css[i] == '=') {
                    ++i;
                    std::string v;
                    if (i < css.size() && (css[i] == '"' || css[i] == '\'')) {
                        char q = css[i++];
                        while (i < css.size() && css[i] != q) v += css[i++];
                        // Steps over the closing quote.
                        ++i;
                    } else {
                        while (i < css.size() && css[i] != ']') v += css[i++];
                    }
                    val = v;
                }
                while (i < css.size() && css[i] != ']') ++i;
                ++i;
                c.attrs.emplace_back(name, val);
            } else if (css[i] == '*') {
                ++i;
            } else {
                c.tag = ident();
                // ident() does not advance on a character it cannot read. Without this step an
                // unknown character would loop forever.
                if (c.tag.empty()) ++i;  // skip what we do not understand
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Only tag and raw nodes can match. The id is compared through the "id" attribute, and each class
// must appear as a whitespace-separated word.
bool matches(const VNode* n, const Compound& c) {
    Node node{n};
    if (n->kind != Element::Kind::Tag && n->kind != Element::Kind::Raw) return false;
    if (!c.tag.empty() && *n->tag != c.tag) return false;
    if (!c.id.empty() && node.attr("id") != c.id) return false;
    for (auto& k : c.classes)
        if (!node.has_class(k)) return false;
    for (auto& [name, v] : c.attrs) {
        if (!node.has_attr(name)) return false;
        if (v && node.attr(name) != *v) return false;
    }
    return true;
}

// The nearest Tag ancestor. Component and other non-tag nodes in between are skipped, and raw
// nodes never count as a parent.
const VNode* dom_parent(const VNode* n) {
    for (const VNode* p = n->parent; p; p = p->parent)
        if (p->kind == Element::Kind::Tag) return p;
    return nullptr;
}

}  // namespace

bool Node::is_text() const { return vn(*this)->kind == Element::Kind::Text; }
std::string Node::tag() const { return is_text() ? "" : *vn(*this)->tag; }
std::string Node::attr(const std::string& name) const {
    for (auto& [n, v] : vn(*this)->attrs)
        if (n == name) return v;
    return "";
}
bool Node::has_attr(const std::string& name) const {
    for (auto& [n, v] : vn(*this)->attrs)
        if (n == name) return true;
    return false;
}
bool Node::has_class(const std::string& word) const {
    std::istringstream in(attr("class"));
    std::string w;
    while (in >> w)
        if (w == word) return true;
    return false;
}
std::string Node::text() const {
    std::string out;
    text_into(vn(*this), out);
    return out;
}
std::string Node::value() const { return vn(*this)->value().value_or(""); }
bool Node::checked() const { return vn(*this)->checked.value_or(false); }
bool Node::svg() const { return vn(*this)->ns == Ns::Svg; }
bool Node::has_handler(EventType t) const { return vn(*this)->handler(t) != nullptr; }
std::vector<Node> Node::children() const {
    std::vector<Node> out;
    dom_children_of(vn(*this), out);
    return out;
}
Node Node::parent() const {
    const VNode* p = dom_parent(vn(*this));
    // An ancestor with id 0 gives a null Node, which is what the header calls the page body.
    return Node{p && p->id != 0 ? p : nullptr};
}

HeadlessWindow::HeadlessWindow(WindowConfig cfg) : config(std::move(cfg)), title_(config.title) {
    // Each render pass's patch text is appended, so patches keeps one entry per pass in order.
    renderer_->set_sink([this](std::string json) {
        patches.push_back(std::move(json));
        first_painted();
    });
}

HeadlessWindow::~HeadlessWindow() {
    // Components go while the window is still whole (their destructors may use it).
    renderer_->unmount_all();
    // Windows opened from this one are destroyed only after this window's own components are
    // unmounted.
    opened.clear();
}

Window& HeadlessWindow::open_window(Element root, WindowConfig cfg) {
    // The child window is stored in opened before mounting, so it outlives the call and is
    // destroyed with its opener.
    auto w = std::make_unique<HeadlessWindow>(std::move(cfg));
    auto* raw = w.get();
    opened.push_back(std::move(w));
    raw->renderer().mount(std::move(root));
    return *raw;
}

Harness::Harness() : owned_(std::make_unique<HeadlessWindow>(WindowConfig{})), window_(owned_.get()) {}
Harness::Harness(HeadlessWindow& w) : window_(&w) {}
Harness::~Harness() {
    // The owned window goes first; draining the main context afterwards runs whatever sources are
    // still pending.
    owned_.reset();
    runtime::drain_main_context();
}

Harness& Harness::mount(Element root, WindowConfig config) {
    if (!config.title.empty()) window_->set_title(config.title);
    window_->config = std::move(config);
    window_->renderer().mount(std::move(root));
    settle();
    return *this;
}

HeadlessWindow& Harness::window() { return *window_; }

// Each round runs every ready source without blocking, then flushes the renderer if it still has
// work. A round that does nothing ends the loop, and the cap of 10000 rounds bounds work that
// keeps rescheduling itself.
void Harness::settle() {
    GMainContext* ctx = g_main_context_default();
    for (int i = 0; i < 10000; ++i) {
        bool any = false;
        while (g_main_context_iteration(ctx, FALSE)) any = true;
        if (window_->renderer().pending()) {
            window_->renderer().flush();
            any = true;
        }
        if (!any) break;
    }
}

bool Harness::run_until(const std::function<bool()>& pred, unsigned timeout_ms) {
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    GMainContext* ctx = g_main_context_default();
    while (true) {
        settle();
        if (pred()) return true;
        if (g_get_monotonic_time() >= deadline) return false;
        // The 5 ms timeout guarantees that the blocking iteration wakes up so the deadline gets
        // checked. If it has not fired yet it is removed, so timers do not pile up across rounds.
        guint wake = g_timeout_add(
            5, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(ctx, TRUE);
        GSource* s = g_main_context_find_source_by_id(ctx, wake);
        if (s && !g_source_is_destroyed(s)) g_source_remove(wake);
    }
}

Node Harness::body() { return Node{window_->renderer().root()}; }

std::vector<Node> Harness::select(const std::string& css) {
    auto parts = parse_selector(css);
    std::vector<Node> out;
    if (parts.empty()) return out;
    std::vector<const VNode*> pre;
    // Document order: pre-order walk.
    std::function<void(const VNode*)> pre_walk = [&](const VNode* n) {
        if (n->kind == Element::Kind::Tag || n->kind == Element::Kind::Raw) pre.push_back(n);
        for (auto& c : n->children) pre_walk(c.get());
    };
    for (auto& c : window_->renderer().root()->children) pre_walk(c.get());
    for (const VNode* n : pre) {
        if (!matches(n, parts.back())) continue;
        // Earlier compounds are matched right to left, each by the nearest matching DOM ancestor.
        // For "ul li", a li matches parts[1] and k starts at 0; once a ul ancestor is found k
        // becomes -1 and the li is kept. Ancestors with id 0 are never matched.
        int k = static_cast<int>(parts.size()) - 2;
        for (const VNode* a = dom_parent(n); a && k >= 0; a = dom_parent(a))
            if (a->id != 0 && matches(a, parts[k])) --k;
        if (k < 0) out.push_back(Node{n});
    }
    return out;
}

Node Harness::first(const std::string& css) {
    auto all = select(css);
    return all.empty() ? Node{} : all.front();
}

std::vector<Node> Harness::by_class(const std::string& word) { return select("." + word); }

std::vector<Node> Harness::by_text(const std::string& wanted) {
    std::vector<Node> out;
    walk(window_->renderer().root(), [&](const VNode* n) {
        // Text is trimmed before the comparison and nodes with id 0 are left out. Because of
        // walk's post-order, inner matches come before the elements that wrap them.
        if (n->id != 0 && base::text::trim(Node{n}.text()) == wanted) out.push_back(Node{n});
    });
    return out;
}

std::vector<Node> Harness::containing_text(const std::string& wanted) {
    std::vector<Node> out;
    walk(window_->renderer().root(), [&](const VNode* n) {
        if (n->id != 0 && Node{n}.text().find(wanted) != std::string::npos) out.push_back(Node{n});
    });
    return out;
}

std::string Harness::text() { return body().text(); }

void Harness::fire(Node n, const Event& e) {
    // A null Node usually means a lookup found nothing, so the throw names the event instead of
    // dispatching to nothing.
    if (!n) throw std::logic_error("ui::testing: event '" + e.type + "' fired at a node that was not found");
    window_->renderer().dispatch_bubbling(vn(n)->id, e);
    settle();
}

namespace {
Event event(std::string type, std::string value, bool checked, double x) {
    Event e;
    e.type = std::move(type);
    e.value = std::move(value);
    e.checked = checked;
    e.client_x = x;
    return e;
}
}  // namespace

// Click and change carry the node's current value, and click and input carry its current checked
// state, as the page would report them. change_value always sends checked as false.
void Harness::click(Node n) { fire(n, event("click", n ? n.value() : "", n ? n.checked() : false, 0)); }
void Harness::input(Node n, const std::string& v) { fire(n, event("input", v, n ? n.checked() : false, 0)); }
void Harness::change(Node n, bool c) { fire(n, event("change", n ? n.value() : "", c, 0)); }
void Harness::change_value(Node n, const std::string& v) { fire(n, event("change", v, false, 0)); }
void Harness::mousedown(Node n, double x) { fire(n, event("mousedown", "", false, x)); }
void Harness::mousemove(Node n, double x) { fire(n, event("mousemove", "", false, x)); }
void Harness::mouseup(Node n, double x) { fire(n, event("mouseup", "", false, x)); }
void Harness::mouseleave(Node n) { fire(n, event("mouseleave", "", false, 0)); }
void Harness::scroll(Node n, double top, double height, std::vector<std::pair<std::string, double>> sizes) {
    Event e = event("scroll", "", false, 0);
    e.scroll_top = top;
    e.view_height = height;
    e.sizes = std::move(sizes);
    fire(n, e);
}

std::vector<std::string> Harness::take_patches() {
    // Settling first makes sure any pending render pass has sent its patch before the list is
    // taken.
    settle();
    auto out = std::move(window_->patches);
    // The moved-from vector is cleared so the window starts its next collection empty.
    window_->patches.clear();
    return out;
}

std::map<std::string, std::uint64_t> Harness::render_counts(const std::type_info& component) {
    std::map<std::string, std::uint64_t> out;
    // The walk starts at the renderer's root, so only components still mounted are counted.
    count_renders(window_->renderer().root(), component, out);
    return out;
}

std::map<std::type_index, std::uint64_t> Harness::renders_by_type() {
    std::map<std::type_index, std::uint64_t> out;
    count_by_type(window_->renderer().root(), out);
    return out;
}

}  // namespace ui::testing
