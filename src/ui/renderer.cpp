// The tree diff: building and updating the mounted tree from each render's
// elements (keyed children, minimal moves), the patch operations it sends,
// and the page's events back to their handlers.
#include <algorithm>
#include <charconv>
#include <exception>
#include <string_view>

#include "base/escape.hpp"
#include "base/log.hpp"
#include "ui/internal.hpp"

namespace ui {

namespace internal {

namespace {

// The host whose component is being constructed or rendered on this thread, read through
// constructing_host; null outside those scopes.
thread_local Host* g_constructing = nullptr;

// Sets g_constructing for one scope and restores the previous value on exit, so scopes nest and an
// exception still restores it.
class Constructing {
public:
    explicit Constructing(Host* h) : prev_(g_constructing) { g_constructing = h; }
    ~Constructing() { g_constructing = prev_; }

private:
    Host* prev_;
};

// The bit of an event type in VNode::listen and in the mask an "e" op sends.
unsigned bit(EventType t) { return 1u << static_cast<unsigned>(t); }

// Whether a mounted node can be updated in place rather than rebuilt. Tags and raw nodes need the
// same namespace and name, components the same spec type, and text, fragment and empty nodes only
// the same kind.
bool same_type(const VNode& n, const Element& e) {
    if (n.kind != e.kind) return false;
    switch (e.kind) {
        case Element::Kind::Tag:
        case Element::Kind::Raw: return n.ns == e.ns && *n.tag == e.tag;
        case Element::Kind::Component: return n.host() && n.host()->spec->type == e.component->type;
        default: return true;
    }
}

// Indices (into seq) of a longest increasing subsequence of the values >= 0.
std::vector<char> lis_keep(const std::vector<int>& seq) {
    // tails[k] holds the index of the smallest last value of an increasing run of length k+1, and
    // prev links each entry to its predecessor. Walking back from the last tail therefore marks
    // one longest strictly increasing run, and negative entries are never kept. For seq
    // [2,0,1,-1], tails ends as indices [1,2], the walk marks indices 2 and 1, and keep is
    // [0,1,1,0].
    std::vector<char> keep(seq.size(), 0);
    std::vector<int> tails;  // indices into seq
    std::vector<int> prev(seq.size(), -1);
    for (int i = 0; i < static_cast<int>(seq.size()); ++i) {
        if (seq[i] < 0) continue;
        auto it = std::lower_bound(tails.begin(), tails.end(), seq[i], [&](int idx, int v) { return seq[idx] < v; });
        if (it != tails.begin()) prev[i] = *(it - 1);
        if (it == tails.end())
            tails.push_back(i);
        else
            *it = i;
    }
    for (int i = tails.empty() ? -1 : tails.back(); i >= 0; i = prev[i]) keep[i] = 1;
    return keep;
}

// Whether `s` ends inside a UTF-8 sequence: text appended to it would finish
// a character the page has already been sent as a replacement character.
bool ends_mid_character(std::string_view s) {
    // Looks back at most four bytes for the last lead byte and compares the length it announces
    // with the bytes present. For a string ending in 0xE2 0x82, the loop skips 0x82, reads 0xE2 at
    // back 2 as a three-byte lead and answers true. An ASCII last byte answers false at once.
    for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
        const auto c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return len > back;
    }
    // An empty string, or four trailing continuation bytes with no lead among them, counts as
    // ending on a character boundary.
    return false;
}

}  // namespace

void report(const char* what, const std::exception* e) {
    base::log::warning("ui: %s failed: %s", what, e ? e->what() : "unknown exception");
}

// Closes the outer array that the first op opened with "[[", hands the text over and resets the
// count, so the next op starts a new array; two ops give [["d",3],["d",4]].
std::string OpWriter::take() {
    buf_ += ']';
    std::string out = std::move(buf_);
    clear();
    return out;
}
// The separating comma and the digits are built in a stack buffer and appended in one call.
void OpWriter::arg(int v) {
    char b[16];
    b[0] = ',';
    auto r = std::to_chars(b + 1, b + sizeof b, v);
    buf_.append(b, r.ptr);
}
void OpWriter::arg(unsigned v) {
    char b[16];
    b[0] = ',';
    auto r = std::to_chars(b + 1, b + sizeof b, v);
    buf_.append(b, r.ptr);
}
void OpWriter::arg(bool v) { buf_ += v ? ",true" : ",false"; }
void OpWriter::arg(std::string_view v) {
    buf_ += ',';
    base::escape::append_json_string(buf_, v);
}

// The empty tag that every node starts with and that intern_tag answers for an empty name, so a
// node's tag pointer is never null.
const std::string& VNode::no_tag() {
    static const std::string none;
    return none;
}

const std::string* intern_tag(std::string_view tag) {
    // A handful of names, never freed: nodes point at them.
    static std::unordered_set<std::string>* names = new std::unordered_set<std::string>();
    if (tag.empty()) return &VNode::no_tag();
    auto it = names->find(std::string(tag));
    if (it == names->end()) it = names->emplace(tag).first;
    return &*it;
}

Host* constructing_host() { return g_constructing; }
// Transparent nodes are flattened, and a DOM node ends the walk because its own children belong to
// it. A fragment holding text 4 and a component that rendered tag 7 contributes [4, 7].
void collect_dom(const VNode* n, std::vector<int>& out) {
    if (n->is_dom()) {
        out.push_back(n->id);
        return;
    }
    for (auto& c : n->children) collect_dom(c.get(), out);
}

// The root stands for document.body: a Tag with id 0, registered so that lookups and events for id
// 0 find it.
Renderer::Renderer(Window& w) : window_(w) {
    root_.kind = Element::Kind::Tag;
    root_.tag = intern_tag("body");
    root_.id = 0;
    ids_[0] = &root_;
}

// Unmounting destroys every host. Removing a pending idle source keeps on_idle from running on a
// destroyed renderer.
Renderer::~Renderer() {
    unmount_all();
    if (idle_) g_source_remove(idle_);
}

// The root element is reconciled as the body's only child at depth 0. The body's DOM child list is
// then sent, and a pass is scheduled to deliver the patch.
void Renderer::mount(Element root) {
    reconcile(&root_, &root, 1, 0);
    fix_dom_children(&root_);
    schedule();
}

// The children are moved out before unmounting, so the root is already empty while hosts are
// destroyed. No "d" ops are written, and pending ops and queues are dropped. Clearing the root's
// sent child list makes the next mount insert everything afresh.
void Renderer::unmount_all() {
    auto kids = std::move(root_.children);
    root_.children.clear();
    for (auto& k : kids) unmount(std::move(k), false);
    if (root_.more) root_.more->dom_children.clear();
    ops_.clear();
    dirty_.clear();
    batch_.clear();
    batch_pos_ = 0;
    late_.clear();
    gone_.clear();
    effect_queue_.clear();
}

VNode* Renderer::find(int id) const {
    auto it = ids_.find(id);
    return it == ids_.end() ? nullptr : it->second;
}

// Finds the nearest Tag ancestor, since fragments and components add no DOM node. The root is
// itself a Tag, so the loop stops at it, and a node with no parent gets the root.
VNode* Renderer::dom_parent(VNode* n) {
    for (VNode* p = n->parent; p; p = p->parent)
        if (p->kind == Element::Kind::Tag) return p;
    return &root_;
}

// Clearing dirty first lets a change made during render mark the host again. The render runs with
// this window current, this host as the constructing one, and its observer tracking what is read.
// A throwing render leaves the mounted subtree as it was and answers true, so the parent sends no
// DOM changes; renders grows either way.
bool Renderer::render_host(Host* h) {
    h->dirty = false;
    Element out;
    bool ok = true;
    {
        CurrentWindow cw(&window_);
        Constructing cs(h);
        Tracking t(h->render_obs.get());
        try {
            out = h->comp->render();
        } catch (const std::exception& ex) {
            report("render", &ex);
            ok = false;
        } catch (...) {
            report("render", nullptr);
            ok = false;
        }
    }
    ++h->renders;
    if (!ok) return true;
    bool first = !h->rendered;
    h->rendered = true;
    // Effects are queued once, after the first successful render has built the subtree they may
    // read.
    bool kept = reconcile(h->node, &out, 1, h->depth + 1);
    if (first)
        for (auto& e : h->effects) queue_effect(h, e.get());
    return kept;
}

// DOM nodes are registered under fresh ids and get their creation ops in a fixed order: the
// element with its attributes and listeners, then its children built and inserted, and only then
// its value and checked properties.
std::unique_ptr<VNode> Renderer::build(Element&& e, VNode* parent, int depth) {
    auto n = std::make_unique<VNode>();
    n->kind = e.kind;
    n->parent = parent;
    if (!e.key.empty()) {
        n->keyed = true;
        n->extra().key = std::move(e.key);
    }
    switch (e.kind) {
        case Element::Kind::Empty: break;
        case Element::Kind::Text:
            n->text = std::move(e.text);
            if (!e.shared_text.empty()) {
                n->growing = true;
                n->extra().shared_text = std::move(e.shared_text);
            }
            n->id = next_id_++;
            ids_[n->id] = n.get();
            emit_element(n.get());
            break;
        case Element::Kind::Tag:
        case Element::Kind::Raw:
            n->ns = e.ns;
            n->tag = intern_tag(e.tag);
            n->attrs = std::move(e.attrs);
            if (e.value) {
                n->valued = true;
                n->extra().value = std::move(e.value);
            }
            n->checked = e.checked;
            n->text = std::move(e.text);
            n->id = next_id_++;
            ids_[n->id] = n.get();
            // emit is false because emit_element, on the next line, writes the "e" op with the
            // mask set here.
            set_handlers(n.get(), e, false);
            emit_element(n.get());
            if (e.kind == Element::Kind::Tag) {
                reconcile(n.get(), e.children, depth);
                fix_dom_children(n.get());
            }
            emit_props(n.get());
            break;
        case Element::Kind::Fragment: reconcile(n.get(), e.children, depth); break;
        case Element::Kind::Component: {
            auto host = std::make_unique<Host>();
            host->renderer = this;
            host->node = n.get();
            host->depth = depth;
            host->spec = std::move(e.component);
            Host* h = host.get();
            // A change to anything the render read marks the host dirty for the next pass.
            h->render_obs->on_change = [h] { h->mark_dirty(); };
            // The host is stored on the node before the component exists, so host() finds it
            // during construction.
            n->extra().host = std::move(host);
            {
                CurrentWindow cw(&window_);
                Constructing cs(h);
                // The constructor runs untracked, so what it reads does not subscribe the render
                // observer.
                Untracked u;
                h->comp.reset(static_cast<Component*>(h->spec->construct()));
            }
            render_host(h);
            break;
        }
    }
    return n;
}

// A text node's content may come from a shared buffer, hence content() rather than text; a raw
// node's text is sent as innerHTML.
void Renderer::emit_element(VNode* n) {
    if (n->kind == Element::Kind::Text) {
        ops_.op("t", n->id, n->content());
        return;
    }
    ops_.op("c", n->id, *n->tag, n->ns == Ns::Svg ? 1 : 0);
    for (auto& [name, v] : n->attrs) ops_.op("a", n->id, name, v);
    if (n->listen || n->stop) ops_.op("e", n->id, n->listen, n->stop);
    if (n->kind == Element::Kind::Raw) ops_.op("h", n->id, n->text);
}

// After the children: a select's value needs its options in place.
void Renderer::emit_props(VNode* n) {
    if (auto& v = n->value()) ops_.op("v", n->id, *v);
    if (n->checked) ops_.op("k", n->id, *n->checked);
}

// The new listen mask comes from the element's non-null handlers, and slots of types no longer
// handled are cleared. An "e" op is written only when emit is set and the mask or stop changed.
void Renderer::set_handlers(VNode* n, Element& e, bool emit) {
    unsigned mask = 0;
    for (auto& [t, fn] : e.handlers) {
        if (!fn) continue;
        auto& slots = n->extra().handlers;
        if (!slots) slots = std::make_unique<std::array<Handler, kEventTypes>>();
        (*slots)[static_cast<int>(t)] = std::move(fn);
        mask |= bit(t);
    }
    // Only the slots the last render filled can hold an old handler.
    if (unsigned stale = n->listen & ~mask)
        for (int t = 0; t < kEventTypes; ++t)
            if (stale & (1u << t)) (*n->more->handlers)[t] = nullptr;
    bool changed = mask != n->listen || e.stop != n->stop;
    n->listen = static_cast<std::uint8_t>(mask);
    n->stop = e.stop;
    if (emit && changed) ops_.op("e", n->id, n->listen, n->stop);
}

// A node of the same type is updated in place, and only the ops for what differs are written.
bool Renderer::update(VNode* n, Element&& e, int depth) {
    bool kept = true;
    switch (n->kind) {
        case Element::Kind::Empty: break;
        case Element::Kind::Text: {
            if (!n->growing && e.shared_text.empty()) {
                if (n->text != e.text) {
                    n->text = std::move(e.text);
                    ops_.op("s", n->id, n->text);
                }
                break;
            }
            // A growing text: when the new one only adds to the end of the
            // old, the page appends just that (known without reading the
            // text when both share a buffer).
            auto& old = n->extra().shared_text;
            // Appending needs the old and the new shared buffers and a content that does not end
            // inside a character. If tail_since answers nothing, or in any other case, the whole
            // text is set when it differs. An empty tail writes nothing.
            if (auto tail = !old.empty() && !e.shared_text.empty() && !ends_mid_character(n->content())
                                ? e.shared_text.tail_since(old)
                                : std::nullopt) {
                if (!tail->empty()) ops_.op("p", n->id, *tail);
            } else if (n->content() != e.content()) {
                ops_.op("s", n->id, e.content());
            }
            n->text = std::move(e.text);
            old = std::move(e.shared_text);
            n->growing = !old.empty();
            break;
        }
        case Element::Kind::Tag:
        case Element::Kind::Raw: {
            // The walk treats both attribute lists as sorted by name and merges them in one pass.
            // For old [(a,1),(c,2)] and new [(b,3),(c,2)], it writes "x" a and "a" b 3, and
            // nothing for c.
            if (n->attrs != e.attrs) {
                auto& o = n->attrs;
                auto& w = e.attrs;
                std::size_t i = 0, j = 0;
                while (i < o.size() || j < w.size()) {
                    if (j == w.size() || (i < o.size() && o[i].first < w[j].first)) {
                        ops_.op("x", n->id, o[i].first);
                        ++i;
                    } else if (i == o.size() || w[j].first < o[i].first) {
                        ops_.op("a", n->id, w[j].first, w[j].second);
                        ++j;
                    } else {
                        if (o[i].second != w[j].second) ops_.op("a", n->id, w[j].first, w[j].second);
                        ++i;
                        ++j;
                    }
                }
                n->attrs = std::move(e.attrs);
            }
            set_handlers(n, e, true);
            if (n->kind == Element::Kind::Raw) {
                if (n->text != e.text) {
                    n->text = std::move(e.text);
                    ops_.op("h", n->id, n->text);
                }
            } else if (!reconcile(n, e.children, depth)) {
                fix_dom_children(n);
            }
            // Controlled properties: only when they differ from the last render.
            if (e.value && e.value != n->value()) ops_.op("v", n->id, *e.value);
            // A value no longer given is dropped from the node without an op, so the page keeps
            // whatever it last had.
            if (e.value || n->valued) {
                n->valued = e.value.has_value();
                n->extra().value = std::move(e.value);
            }
            // Sending a checked value also drops any recheck of this node that dispatch queued
            // after a change event.
            if (e.checked && e.checked != n->checked) {
                ops_.op("k", n->id, *e.checked);
                std::erase(recheck_, n->id);
            }
            n->checked = e.checked;
            break;
        }
        case Element::Kind::Fragment: kept = reconcile(n, e.children, depth); break;
        case Element::Kind::Component: {
            Host* h = n->host();
            // Props are compared before the spec is replaced. Equal props skip the render unless
            // the host is already dirty, and the node then counts as kept.
            bool same = h->spec->props_equal(*e.component);
            // Keep the latest props even when equal: callbacks compare equal.
            h->spec = std::move(e.component);
            if (!same || h->dirty) kept = render_host(h);
            break;
        }
    }
    return kept;
}

// The leading loop updates children in place while key and type match. Only when it matched every
// child and the counts are equal does the result say true.
bool Renderer::reconcile(VNode* n, Element* els, std::size_t count, int depth) {
    // Children that keep their places are updated where they are: a render
    // that moved nothing allocates no new child list.
    std::size_t i = 0;
    bool kept = true;
    for (const std::size_t common = std::min(count, n->children.size()); i < common; ++i) {
        VNode* c = n->children[i].get();
        if (c->key() != els[i].key || !same_type(*c, els[i])) break;
        kept &= update(c, std::move(els[i]), depth);
    }
    if (i == count && i == n->children.size()) return kept;
    auto old = std::move(n->children);
    n->children.clear();
    n->children.reserve(count);
    // The matched prefix is moved over unchanged. Old slots become null as they are taken, so none
    // is matched twice.
    for (std::size_t j = 0; j < i; ++j) n->children.push_back(std::move(old[j]));
    // Children mostly keep their places: a keyed child is first looked for at
    // its own position, and the key map is built only when one has moved.
    std::unordered_map<std::string_view, std::size_t> keyed;
    bool keyed_built = false;
    for (; i < count; ++i) {
        Element& e = els[i];
        std::unique_ptr<VNode>* match = nullptr;
        if (!e.key.empty()) {
            // A keyed element whose old child at the same index has its key but another type gets
            // no match and is built anew.
            if (i < old.size() && old[i] && old[i]->key() == e.key) {
                if (same_type(*old[i], e)) match = &old[i];
            } else {
                if (!keyed_built) {
                    keyed_built = true;
                    for (std::size_t j = 0; j < old.size(); ++j)
                        if (old[j] && old[j]->keyed) keyed.emplace(old[j]->key(), j);
                }
                if (auto it = keyed.find(e.key); it != keyed.end()) {
                    auto& cand = old[it->second];
                    if (cand && same_type(*cand, e)) match = &cand;
                }
            }
        } else if (i < old.size() && old[i] && !old[i]->keyed && same_type(*old[i], e)) {
            match = &old[i];
        }
        if (match) {
            auto node = std::move(*match);
            update(node.get(), std::move(e), depth);
            n->children.push_back(std::move(node));
        } else {
            n->children.push_back(build(std::move(e), n, depth));
        }
    }
    // Every old child left unmatched is removed from the page and destroyed. This path always
    // answers false, so the caller refreshes the DOM child list.
    for (auto& o : old)
        if (o) unmount(std::move(o), true);
    return false;
}

void Renderer::forget(VNode* n) {
    // Only DOM nodes are erased: transparent nodes keep id 0, which is the root's own entry.
    if (n->is_dom()) ids_.erase(n->id);
    for (auto& c : n->children) forget(c.get());
}

void Renderer::unmount(std::unique_ptr<VNode> n, bool emit) {
    // Only the top DOM ids that the subtree contributes get a "d"; the page forgets their
    // descendants with them.
    if (emit) {
        std::vector<int> top;
        collect_dom(n.get(), top);
        for (int id : top) ops_.op("d", id);
    }
    forget(n.get());
    n.reset();
}

// Compares the DOM child ids collected now with those last sent and writes insert ops for the
// difference; removed ids were already deleted by unmount. A parent with nothing sent inserts
// every child, walking backwards so that each goes before the one after it, where 0 appends.
void Renderer::fix_dom_children(VNode* p) {
    dom_now_.clear();
    for (auto& c : p->children) collect_dom(c.get(), dom_now_);
    if (dom_now_ == p->dom_children()) return;
    auto& sent = p->extra().dom_children;
    if (sent.empty()) {
        // A new node's children all go in, last first: no order to keep.
        int before = 0;
        for (auto it = dom_now_.rbegin(); it != dom_now_.rend(); ++it) {
            ops_.op("i", p->id, *it, before);
            before = *it;
        }
        sent = dom_now_;
        return;
    }
    // Children whose old positions form a longest increasing run stay where they are; each of the
    // others is inserted before its right neighbour. For sent [5,6,7] and now [7,5,6,9], seq is
    // [2,0,1,-1]: 5 and 6 stay, 9 is appended, and 7 is inserted before 5.
    std::vector<int> now = dom_now_;
    std::unordered_map<int, int> oldpos;
    oldpos.reserve(sent.size());
    for (int i = 0; i < static_cast<int>(sent.size()); ++i) oldpos.emplace(sent[i], i);
    std::vector<int> seq(now.size(), -1);
    for (std::size_t i = 0; i < now.size(); ++i)
        if (auto it = oldpos.find(now[i]); it != oldpos.end()) seq[i] = it->second;
    auto keep = lis_keep(seq);
    int before = 0;
    for (int i = static_cast<int>(now.size()) - 1; i >= 0; --i) {
        if (!keep[i]) ops_.op("i", p->id, now[i], before);
        before = now[i];
    }
    sent = std::move(now);
}

// Writes a subtree's creation ops again in build's order. Clearing each tag's sent child list
// makes fix_dom_children insert all its children afresh. Ids are kept, so ids_ stays valid.
void Renderer::emit_tree(VNode* n) {
    if (n->is_dom()) emit_element(n);
    for (auto& c : n->children) emit_tree(c.get());
    if (n->kind == Element::Kind::Tag) {
        if (n->more) n->more->dom_children.clear();
        fix_dom_children(n);
    }
    if (n->is_dom() && n->kind != Element::Kind::Text) emit_props(n);
}

// The body's children are emitted again and reinserted under their existing ids, and a pass is
// scheduled to deliver them.
void Renderer::resync() {
    for (auto& c : root_.children) emit_tree(c.get());
    if (root_.more) root_.more->dom_children.clear();
    fix_dom_children(&root_);
    schedule();
}

// The event type is found by comparing names with event_name, and an unknown name or an id that is
// gone does nothing. The window becomes the last active one even when the node has no handler for
// that type.
void Renderer::dispatch(int id, const Event& e) {
    VNode* n = find(id);
    if (!n) return;
    int t = -1;
    for (int i = 0; i < kEventTypes; ++i)
        if (e.type == event_name(static_cast<EventType>(i))) t = i;
    if (t < 0) return;
    set_last_active(&window_);
    const Handler* found = n->handler(static_cast<EventType>(t));
    Handler h = found ? *found : Handler();  // a copy: the handler may be replaced while it runs
    if (h) {
        CurrentWindow cw(&window_);
        try {
            h(e);
        } catch (const std::exception& ex) {
            report("event handler", &ex);
        } catch (...) {
            report("event handler", nullptr);
        }
    }
    // After a change event on a node with a controlled checked value, the id is queued in recheck_
    // and a pass is scheduled; update removes the id when it sends a new checked value.
    if (t == static_cast<int>(EventType::Change) && n->checked) {
        recheck_.push_back(id);
        schedule();
    }
}

// Collects the listening nodes from the target up through its DOM parents before any handler runs,
// then runs them innermost first. The walk excludes the body and stops after a stop element, or
// after the target for mouseleave and scroll. Each dispatch looks its id up again, so a node
// unmounted by an earlier handler is skipped.
void Renderer::dispatch_bubbling(int id, const Event& e) {
    // Neither bubbles: mouseleave and scroll are the element's own.
    bool leave = e.type == event_name(EventType::MouseLeave) || e.type == event_name(EventType::Scroll);
    int t = -1;
    for (int i = 0; i < kEventTypes; ++i)
        if (e.type == event_name(static_cast<EventType>(i))) t = i;
    if (t < 0) return;
    std::vector<int> path;
    for (VNode* n = find(id); n && n != &root_; n = dom_parent(n)) {
        if (n->listen & bit(static_cast<EventType>(t))) path.push_back(n->id);
        if (leave || n->stop) break;
    }
    for (int hid : path) dispatch(hid, e);
}

}  // namespace internal

}  // namespace ui
