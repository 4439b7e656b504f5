#pragma once
// Internals of the renderer: the mounted tree, component hosts, patch ops.
// Not for components; the window hosts and the harness use it.
#include <glib.h>

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ui/component.hpp"
#include "ui/element.hpp"
#include "ui/window.hpp"

namespace ui::internal {

class Renderer;
struct VNode;

struct Effect {
    std::function<void()> fn;
    std::shared_ptr<Observer> obs;
    bool pending = true;
    bool queued = false;
};

struct Host {
    Renderer* renderer = nullptr;
    VNode* node = nullptr;
    int depth = 0;
    std::shared_ptr<ComponentSpec> spec;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::shared_ptr<Observer> render_obs = std::make_shared<Observer>();
    std::vector<std::unique_ptr<Effect>> effects;
    runtime::TaskScope tasks;
    std::unique_ptr<Component> comp;
    bool dirty = false;
    bool queued = false;  // in the renderer's dirty queue
    bool rendered = false;
    std::uint64_t queue_seq = 0;  // of its entry in the dirty queue, while queued
    std::uint64_t renders = 0;

    ~Host();
    void mark_dirty();
};

// A node of the mounted tree. Tag, Text and Raw nodes are DOM nodes with an id
// the page knows; Empty, Fragment and Component nodes are transparent.
struct VNode {
    // What an update reads, kept small and together: a long list's nodes are
    // visited once per pass and mostly miss the cache, so every line a node
    // spans is a miss per node. What few nodes have, or an update of a node
    // whose children kept their places never reads, lives in `more`.
    Element::Kind kind = Element::Kind::Empty;
    Ns ns = Ns::Html;
    bool stop = false;
    bool keyed = false;       // more->key is not empty
    bool growing = false;     // more->shared_text is not empty
    bool valued = false;      // more->value is set
    std::uint8_t listen = 0;  // bit per EventType
    std::optional<bool> checked;
    int id = 0;
    const std::string* tag = &no_tag();  // interned: one copy per tag name
    std::string text;  // first: a text node's update reads no further
    std::vector<std::pair<std::string, std::string>> attrs;
    std::vector<std::unique_ptr<VNode>> children;
    VNode* parent = nullptr;
    struct More {
        std::string key;
        base::SharedText shared_text;  // see Element::shared_text
        std::optional<std::string> value;
        std::vector<int> dom_children;  // Tag and the page root: DOM child ids last sent
        // Only for nodes that listen.
        std::unique_ptr<std::array<Handler, kEventTypes>> handlers;
        std::unique_ptr<Host> host;  // Component; goes first, before the rest
    };
    std::unique_ptr<More> more;  // goes before the children

    More& extra() {
        if (!more) more = std::make_unique<More>();
        return *more;
    }
    std::string_view key() const { return keyed ? std::string_view(more->key) : std::string_view(); }
    // The flags above say whether `more` holds it: a node's update does not
    // read `more` for what it does not have.
    Host* host() const { return more ? more->host.get() : nullptr; }
    const std::optional<std::string>& value() const {
        static const std::optional<std::string> none;
        return valued ? more->value : none;
    }
    const std::vector<int>& dom_children() const {
        static const std::vector<int> none;
        return more ? more->dom_children : none;
    }
    std::string_view content() const {
        return growing ? more->shared_text.view() : std::string_view(text);
    }
    const Handler* handler(EventType t) const {
        if (!more || !more->handlers) return nullptr;
        auto& h = (*more->handlers)[static_cast<int>(t)];
        return h ? &h : nullptr;
    }
    bool is_dom() const {
        return kind == Element::Kind::Tag || kind == Element::Kind::Text || kind == Element::Kind::Raw;
    }
    static const std::string& no_tag();
};
// The one stored copy of a tag name.
const std::string* intern_tag(std::string_view tag);

// Patch operations written straight into JSON text (the page's input).
class OpWriter {
public:
    template <class... A>
    void op(const char* name, const A&... args) {
        buf_ += count_++ ? ",[\"" : "[[\"";
        buf_ += name;
        buf_ += '"';
        (arg(args), ...);
        buf_ += ']';
    }
    bool empty() const { return count_ == 0; }
    std::string take();
    void clear() {
        buf_.clear();
        count_ = 0;
    }

private:
    void arg(int v);
    void arg(unsigned v);
    void arg(bool v);
    void arg(std::string_view v);
    std::string buf_;
    std::size_t count_ = 0;
};
// Patch operations, a JSON array of arrays:
//   ["c", id, tag, svg(0|1)]   create an element      ["t", id, text]   create a text node
//   ["a", id, name, value]     setAttribute           ["x", id, name]   removeAttribute
//   ["s", id, text]            set a text node's data ["h", id, html]   set innerHTML (raw node)
//   ["p", id, text]            append to a text node's data
//   ["v", id, value]           value property         ["k", id, bool]   checked property
//   ["e", id, mask, stop]      events listened to     ["i", parent, id, before|0]  insertBefore/append
//   ["d", id]                  remove (and forget the subtree's ids)
// The page root (document.body) has id 0.
class Renderer {
public:
    explicit Renderer(Window& w);
    ~Renderer();

    Window& window() { return window_; }
    // Where a render pass's patch (a JSON array text) goes.
    void set_sink(std::function<void(std::string)> sink) { sink_ = std::move(sink); }

    void mount(Element root);
    void unmount_all();
    // Schedules one render pass at idle.
    void schedule();
    // Runs the render pass now (no-op when nothing is pending).
    void flush();
    bool pending() const { return idle_ != 0; }

    // An event from the page for node `id` (no bubbling: the page did that).
    void dispatch(int id, const Event& e);
    // As the page would: the node, then its DOM ancestors, up to a stop element.
    void dispatch_bubbling(int id, const Event& e);

    VNode* root() { return &root_; }
    VNode* find(int id) const;
    // Emits the whole tree again (a fresh page).
    void resync();

    // Internal.
    void mark_dirty(Host* h);
    void queue_effect(Host* h, Effect* e);
    void register_effect(Host* h, std::function<void()> fn);
    void forget_host(Host* h);

private:
    static gboolean on_idle(gpointer self);
    std::unique_ptr<VNode> build(Element&& e, VNode* parent, int depth);
    // update, reconcile and render_host return true when the node's (or the
    // host's) DOM contribution to its parent is the same list of ids as
    // before: every child kept its place and none was rebuilt, so the
    // parent's DOM child list needs no check.
    bool update(VNode* n, Element&& e, int depth);
    // Consumes els[0, count).
    bool reconcile(VNode* n, Element* els, std::size_t count, int depth);
    bool reconcile(VNode* n, std::vector<Element>& els, int depth) { return reconcile(n, els.data(), els.size(), depth); }
    bool render_host(Host* h);
    void unmount(std::unique_ptr<VNode> n, bool emit);
    void forget(VNode* n);
    void emit_element(VNode* n);
    void emit_props(VNode* n);
    void set_handlers(VNode* n, Element& e, bool emit);
    void fix_dom_children(VNode* p);
    void emit_tree(VNode* n);
    VNode* dom_parent(VNode* n);
    void run_effects();

    Window& window_;
    std::function<void(std::string)> sink_;
    VNode root_;
    int next_id_ = 1;
    std::unordered_map<int, VNode*> ids_;
    // Dirty hosts, taken shallowest first, then in the order they were marked.
    // Hosts marked between passes are appended and sorted once when the pass
    // takes them (they mostly arrive in order already); hosts marked while a
    // batch is being rendered go to a small heap merged with the batch.
    struct Dirty {
        int depth;
        std::uint64_t seq;
        Host* host;
    };
    struct DirtyAfter {
        bool operator()(const Dirty& a, const Dirty& b) const {
            return a.depth != b.depth ? a.depth > b.depth : a.seq > b.seq;
        }
    };
    bool next_dirty(Dirty& out);
    std::vector<Dirty> dirty_;  // marked outside a batch, in marking order
    std::vector<Dirty> batch_;  // sorted; taken from batch_pos_
    std::size_t batch_pos_ = 0;
    std::vector<Dirty> late_;  // a binary heap ordered by DirtyAfter
    // Entries (by seq) whose host went while queued: skipped when they come up.
    std::unordered_set<std::uint64_t> gone_;
    std::uint64_t dirty_seq_ = 0;
    std::vector<int> dom_now_;  // fix_dom_children's scratch
    std::vector<int> dom_before_, dom_after_;
    std::vector<std::pair<std::weak_ptr<bool>, Effect*>> effect_queue_;
    std::vector<int> recheck_;
    OpWriter ops_;
    guint idle_ = 0;
    bool in_pass_ = false;
};

// The window running code now (render, effect, handler).
class CurrentWindow {
public:
    explicit CurrentWindow(Window* w);
    ~CurrentWindow();

private:
    Window* prev_;
};
void set_last_active(Window* w);
void window_gone(Window* w);

// Collects the DOM ids a node contributes to its DOM parent, in order.
void collect_dom(const VNode* n, std::vector<int>& out);

// Logs what a render, an effect or a handler let escape (e: null when not a std::exception).
void report(const char* what, const std::exception* e);

}  // namespace ui::internal
