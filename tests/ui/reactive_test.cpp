// The reactive layer without a page: renders, state, effects, tasks and the
// patch operations the page would receive.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "runtime/async.hpp"
#include "support/log_capture.hpp"
#include "ui/internal.hpp"
#include "ui/testing.hpp"
#include "ui/ui.hpp"

using nlohmann::json;
using ui::testing::Harness;

namespace {

// All ops of the given patch texts, flattened.
json ops_of(const std::vector<std::string>& patches) {
    // Each patch text is a JSON array of ops; each op is an array whose first element names its
    // kind.
    json all = json::array();
    for (auto& p : patches)
        for (auto& op : json::parse(p)) all.push_back(op);
    return all;
}
// Keeps the ops of one kind, matched on the first element, in their original order.
std::vector<json> ops_named(const json& ops, const std::string& name) {
    std::vector<json> out;
    for (auto& o : ops)
        if (o[0] == name) out.push_back(o);
    return out;
}

// ---- coalescing and subscriptions

struct CounterState {
    // Static so tests can count renders and reach the signal of the component the harness created;
    // shared points at the most recently constructed Counter's signal.
    static inline int renders = 0;
    static inline ui::Signal<int>* shared = nullptr;
};

class Counter : public ui::Component {
public:
    ui::Signal<int> n{0};
    Counter() { CounterState::shared = &n; }
    ui::Element render() override {
        // Counts every render, so a test can tell one coalesced render from one render per write.
        ++CounterState::renders;
        return ui::div({ui::cls("count")}, std::to_string(n.get()));
    }
};

TEST(Reactive, ManyWritesCostOneRender) {
    Harness h;
    CounterState::renders = 0;
    h.mount<Counter>();
    EXPECT_EQ(CounterState::renders, 1);
    h.take_patches();
    // 500 writes in a row only mark the component; nothing renders until the harness flushes.
    for (int i = 1; i <= 500; ++i) CounterState::shared->set(i);
    EXPECT_EQ(CounterState::renders, 1) << "writes render at idle, not at once";
    // take_patches runs the pending render first: the count goes from 1 to 2, and one patch with a
    // single s op carries the last value, 500.
    auto patches = h.take_patches();
    EXPECT_EQ(CounterState::renders, 2);
    ASSERT_EQ(patches.size(), 1u);
    auto ops = ops_of(patches);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0][0], "s");
    EXPECT_EQ(ops[0][2], "500");
    EXPECT_EQ(h.first(".count").text(), "500");
}

TEST(Reactive, WriteGuardAndUpdateAnnounceChanges) {
    Harness h;
    h.mount<Counter>();
    // update edits the value in place and announces it like set.
    CounterState::shared->update([](int& v) { v += 5; });
    h.settle();
    EXPECT_EQ(h.first(".count").text(), "5");
    { *CounterState::shared->write() = 9; }
    // The braces above closed the write guard before this settle; the guard's end is what
    // announces the change.
    h.settle();
    EXPECT_EQ(h.first(".count").text(), "9");
}

// ---- keyed children, equal props

struct RowProps {
    std::string label;
    ui::Callback<void()> on_pick;
    bool operator==(const RowProps&) const = default;
};
inline std::map<std::string, int> g_row_renders;
inline int g_rows_alive = 0;

class Row : public ui::ComponentOf<RowProps> {
public:
    ui::Signal<int> clicks{0};  // own state, must survive moves
    Row() { ++g_rows_alive; }
    ~Row() override { --g_rows_alive; }
    ui::Element render() override {
        // Counted per label, so a test can see which rows rendered again.
        ++g_row_renders[props().label];
        return ui::li({ui::cls("row"), ui::on_click([this] {
                           clicks.update([](int& c) { ++c; });
                           // Calls the callback held by the row's current props.
                           props().on_pick();
                       })},
                      props().label, ":", std::to_string(clicks.get()));
    }
};

struct ListProps {
    // Signals as props: the list subscribes by reading items in render, and rows write picked
    // through their callback.
    ui::Signal<std::vector<std::string>> items;
    ui::Signal<std::string> picked;
    bool operator==(const ListProps&) const = default;
};

class List : public ui::ComponentOf<ListProps> {
public:
    ui::Element render() override {
        std::vector<ui::Element> rows;
        for (auto& it : props().items.get()) {
            // The name is copied into the callback, so it stays valid after items holds a new
            // vector.
            std::string name = it;
            // Each row is keyed by its label, so reordering the items moves rows instead of
            // rebuilding them.
            rows.push_back(ui::keyed<Row>(it, RowProps{it, [this, name] { props().picked.set(name); }}));
        }
        return ui::ul({ui::cls("list")}, std::move(rows));
    }
};

TEST(Reactive, KeyedChildrenKeepStateAcrossMovesAndRemoval) {
    ui::Signal<std::vector<std::string>> items{std::vector<std::string>{"a", "b", "c"}};
    ui::Signal<std::string> picked{""};
    Harness h;
    h.mount<List>(ListProps{items, picked});
    // b is clicked twice and c once: b's count ends at 2, c's at 1, and picked holds the last one
    // clicked.
    h.click(h.by_text("b:0").at(0));
    h.click(h.by_text("b:1").at(0));
    h.click(h.by_text("c:0").at(0));
    EXPECT_EQ(picked.peek(), "c");
    ASSERT_EQ(h.by_class("row").size(), 3u);
    // Drops the patches so far, so the next take holds only the reorder.
    h.take_patches();

    items.set({"c", "x", "a", "b"});  // move c to the front, insert x
    auto ops = ops_of(h.take_patches());
    std::vector<std::string> texts;
    for (auto& n : h.by_class("row")) texts.push_back(n.text());
    EXPECT_EQ(texts, (std::vector<std::string>{"c:1", "x:0", "a:0", "b:2"}));
    // Survivors are moved, never re-created: only x's li (and its texts) is new.
    EXPECT_EQ(ops_named(ops, "c").size(), 1u);
    EXPECT_TRUE(ops_named(ops, "d").empty());
    // The only create is x's li; its id separates inserts into that li from inserts into the list.
    int new_li = ops_named(ops, "c").at(0)[1];
    std::vector<json> into_list;  // inserts into the list itself, not into the new li
    for (auto& i : ops_named(ops, "i"))
        if (i[1] != new_li) into_list.push_back(i);
    EXPECT_EQ(into_list.size(), 2u) << ops.dump();  // x inserted, c moved (LIS keeps a, b)

    items.set({"x", "b"});
    ops = ops_of(h.take_patches());
    // Removing c and a sends two deletes and creates nothing; their Row objects are destroyed,
    // leaving two alive.
    EXPECT_EQ(ops_named(ops, "d").size(), 2u);
    EXPECT_TRUE(ops_named(ops, "c").empty());
    EXPECT_EQ(g_rows_alive, 2);
    EXPECT_EQ(h.first(".list").children().size(), 2u);
    // b still shows 2: its component and state survived both reorders.
    EXPECT_EQ(h.by_class("row").at(1).text(), "b:2");
}

// ---- rows that re-render on their own signal

// 0: one li, 1: nothing, 2: two lis (a fragment), 3: a p instead of the li.
struct ShapeProps {
    std::string name;
    // Each row's own signal. Signal copies are handles to one value, so the test's rows vector can
    // set a mounted row's shape.
    ui::Signal<int> shape;
    ui::Signal<int> outer;  // also read by the list
    bool operator==(const ShapeProps&) const = default;
};
std::vector<std::string> g_shape_renders;
class ShapeRow : public ui::ComponentOf<ShapeProps> {
public:
    ui::Element render() override {
        auto& p = props();
        // Logs the row's name on each render, so a test sees render order and count.
        g_shape_renders.push_back(p.name);
        std::string t = p.name + std::to_string(p.outer.get());
        switch (p.shape.get()) {
            case 1: return ui::none();
            case 2: {
                std::vector<ui::Element> two;
                two.push_back(ui::li({ui::cls("r")}, t + "a"));
                two.push_back(ui::li({ui::cls("r")}, t + "b"));
                return ui::fragment(std::move(two));
            }
            case 3: return ui::p({ui::cls("r")}, t);
            default: return ui::li({ui::cls("r")}, t);
        }
    }
};
struct ShapeListProps {
    std::vector<ShapeProps> rows;
    ui::Signal<int> outer;
    bool operator==(const ShapeListProps&) const = default;
};
class ShapeList : public ui::ComponentOf<ShapeListProps> {
public:
    ui::Element render() override {
        std::vector<ui::Element> out;
        // Fixed head and tail lis around the rows show whether the row nodes land between them in
        // order.
        out.push_back(ui::li({ui::cls("r")}, "head" + std::to_string(props().outer.get())));
        // Rows are keyed by name and take the props as given, so their shape signals are the
        // test's own.
        for (auto& r : props().rows) out.push_back(ui::keyed<ShapeRow>(r.name, r));
        out.push_back(ui::li({ui::cls("r")}, "tail"));
        return ui::ul({ui::cls("shapes")}, std::move(out));
    }
};

// The text of each direct child of .shapes, in page order.
std::vector<std::string> page_texts(Harness& h) {
    std::vector<std::string> out;
    for (auto& n : h.first(".shapes").children()) out.push_back(n.text());
    return out;
}

TEST(Reactive, RowsChangingTheirOwnTopNodesKeepThePageOrder) {
    ui::Signal<int> outer{0};
    std::vector<ShapeProps> rows;
    // Every row shares outer, which the list reads too.
    for (const char* n : {"a", "b", "c", "d"}) rows.push_back(ShapeProps{n, ui::Signal<int>(0), outer});
    Harness h;
    h.mount<ShapeList>(ShapeListProps{rows, outer});
    EXPECT_EQ(page_texts(h), (std::vector<std::string>{"head0", "a0", "b0", "c0", "d0", "tail"}));

    // Several rows change shape in one pass, only by their own signals.
    rows[0].shape.set(1);
    rows[1].shape.set(2);
    rows[3].shape.set(3);
    h.settle();
    // a's nothing takes no slot, b's two lis stand where its one li was, and d's p replaces its li
    // in place.
    EXPECT_EQ(page_texts(h), (std::vector<std::string>{"head0", "b0a", "b0b", "c0", "d0", "tail"}));
    rows[0].shape.set(2);
    rows[1].shape.set(1);
    h.settle();
    EXPECT_EQ(page_texts(h), (std::vector<std::string>{"head0", "a0a", "a0b", "c0", "d0", "tail"}));
    // Index 4 comes after head, a's two lis and c: it is d's p from shape 3.
    EXPECT_EQ(h.first(".shapes").children().at(4).tag(), "p");

    // A change that keeps every row's top nodes moves nothing.
    h.take_patches();
    // outer changes the text of head and of every row, but no row's top node is replaced, so no
    // insert or create may be sent.
    outer.set(5);
    auto ops = ops_of(h.take_patches());
    EXPECT_EQ(page_texts(h), (std::vector<std::string>{"head5", "a5a", "a5b", "c5", "d5", "tail"}));
    EXPECT_TRUE(ops_named(ops, "i").empty()) << ops.dump();
    EXPECT_TRUE(ops_named(ops, "c").empty()) << ops.dump();
}

TEST(Reactive, AParentAndItsRowsDirtyInOnePassRenderParentFirstAndRowsOnce) {
    ui::Signal<int> outer{0};
    std::vector<ShapeProps> rows;
    for (const char* n : {"a", "b", "c"}) rows.push_back(ShapeProps{n, ui::Signal<int>(0), outer});
    Harness h;
    h.mount<ShapeList>(ShapeListProps{rows, outer});
    // Only renders from the next update are logged.
    g_shape_renders.clear();
    // Rows marked first, the parent last: the parent still renders first and
    // each row once, with the new value.
    rows[2].shape.set(3);
    rows[0].shape.set(3);
    outer.set(1);
    h.settle();
    // Sorted because only each row rendering once is asserted, not their order among themselves.
    auto sorted = g_shape_renders;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"a", "b", "c"}));
    // Each row shows outer's new value 1; shape 3 turned them into p nodes with the same text.
    EXPECT_EQ(page_texts(h), (std::vector<std::string>{"head1", "a1", "b1", "c1", "tail"}));
}

// A tree of named nodes; each renders its children and logs its own renders.
// A node whose own signal is 3 drops its children.
struct NodeProps {
    std::string name;
    std::vector<std::string> kids;  // "x/y": x with a child y
    ui::Signal<int> own;
    ui::Signal<int> poke;  // written by `name`'s render when the own signal is 2
    ui::Signal<int> poked;
    bool operator==(const NodeProps&) const = default;
};
std::vector<std::string> g_node_renders;
std::map<std::string, ui::Signal<int>> g_node_own;
class TreeNode : public ui::ComponentOf<NodeProps> {
public:
    ui::Element render() override {
        auto& p = props();
        g_node_renders.push_back(p.name);
        // own is read with get, so setting a node's own signal renders that node again.
        int own = p.own.get();
        // Written during render: with own 2, a bumps poke, which b reads, so b is marked while the
        // pass is already running.
        if (own == 2) p.poke.set(p.poke.peek() + 1);
        std::vector<ui::Element> out;
        // With own 3 the node renders no children, which removes them.
        for (auto& k : own == 3 ? std::vector<std::string>{} : p.kids) {
            auto slash = k.find('/');
            std::string name = k.substr(0, slash);
            std::vector<std::string> sub;
            if (slash != std::string::npos) sub.push_back(k.substr(slash + 1));
            // One own signal per name, kept across renders, so the test can reach any node's
            // signal by name.
            auto [it, _] = g_node_own.try_emplace(name, 0);
            // Only a receives its parent's poke as its own poke; every child receives the parent's
            // poke as poked, which b reads below.
            bool pokes = name == "a";  // a pokes, b reads the poke
            out.push_back(ui::keyed<TreeNode>(
                name, NodeProps{name, sub, it->second, pokes ? p.poke : ui::Signal<int>(0), p.poke}));
        }
        // Reading poked subscribes b to the signal a writes.
        if (p.name == "b") p.poked.get();
        return ui::div({ui::cls("n")}, p.name + std::to_string(own), std::move(out));
    }
};

TEST(Reactive, HostsMarkedDuringAPassAndHostsRemovedWhileDirtyKeepTheOrder) {
    g_node_renders.clear();
    g_node_own.clear();
    Harness h;
    ui::Signal<int> poke{0};
    // root's poke and poked are the same signal, so a's write reaches b's read.
    h.mount(ui::child<TreeNode>(NodeProps{"root", {"a", "b/g", "c"}, ui::Signal<int>(0), poke, poke}));
    // The first render visits the tree depth first: root, a, b, b's child g, then c.
    ASSERT_EQ(g_node_renders, (std::vector<std::string>{"root", "a", "b", "g", "c"}));

    // g (deeper) is marked before a's render marks b: b still renders first,
    // and g once, inside b's render.
    g_node_renders.clear();
    g_node_own.at("g").set(1);
    g_node_own.at("a").set(2);
    h.settle();
    EXPECT_EQ(g_node_renders, (std::vector<std::string>{"a", "b", "g"}));
    // Three levels of .n: root, b, then g with own 1.
    EXPECT_EQ(h.first(".n .n .n").text(), "g1");

    // g is dirty when b's render removes it: g's entry is dropped, not rendered.
    g_node_renders.clear();
    g_node_own.at("g").set(5);
    g_node_own.at("b").set(3);
    h.settle();
    EXPECT_EQ(g_node_renders, (std::vector<std::string>{"b"}));
    // b's own 3 dropped g from the page.
    EXPECT_FALSE(h.first(".n .n .n"));
    g_node_own.at("a").set(1);  // the rest of the tree renders as before
    h.settle();
    // Not cleared since the last step: b from before, then a alone; g stayed gone.
    EXPECT_EQ(g_node_renders, (std::vector<std::string>{"b", "a"}));
}

TEST(Reactive, ChildWithEqualPropsIsNotRenderedAgainButCallsLatestCallback) {
    g_row_renders.clear();
    ui::Signal<std::vector<std::string>> items{std::vector<std::string>{"a", "b"}};
    ui::Signal<std::string> picked{""};
    Harness h;
    h.mount<List>(ListProps{items, picked});
    EXPECT_EQ(g_row_renders["a"], 1);
    items.set({"a", "b", "c"});  // the list renders again; a and b have equal props
    h.settle();
    EXPECT_EQ(g_row_renders["a"], 1);
    EXPECT_EQ(g_row_renders["b"], 1);
    EXPECT_EQ(g_row_renders["c"], 1);
    h.click(h.by_text("a:0").at(0));  // a's own state: only a renders
    EXPECT_EQ(g_row_renders["a"], 2);
    EXPECT_EQ(g_row_renders["b"], 1);
    // picked received a's name through the callback from the list's latest render.
    EXPECT_EQ(picked.peek(), "a");
}

// ---- effects

inline int g_effect_runs = 0;
inline std::vector<std::string> g_effect_seen;

class Effects : public ui::Component {
public:
    ui::Signal<std::string> watched{"one"};
    ui::Signal<int> other{0};
    static inline Effects* self = nullptr;
    Effects() {
        self = this;
        // Reads watched with get, which makes it a dependency; the peek below reads it without
        // adding one, and other is read only by render.
        effect([this] {
            ++g_effect_runs;
            g_effect_seen.push_back(watched.get());
            window().eval("seen " + watched.peek());
        });
    }
    ui::Element render() override { return ui::div({}, watched.get(), std::to_string(other.get())); }
};

TEST(Reactive, EffectsRunAfterRenderAndAgainOnlyWhenWhatTheyReadChanges) {
    g_effect_runs = 0;
    g_effect_seen.clear();
    Harness h;
    h.mount<Effects>();
    EXPECT_EQ(g_effect_runs, 1);
    // The effect ran after the first patch was sent, so a page would have the DOM.
    ASSERT_EQ(h.window().scripts.size(), 1u);
    EXPECT_FALSE(h.window().patches.empty());
    Effects::self->other.set(3);
    h.settle();
    // other is read only by render, so the effect did not run again.
    EXPECT_EQ(g_effect_runs, 1);
    // Two writes before settle coalesce: the effect runs once and sees only three.
    Effects::self->watched.set("two");
    Effects::self->watched.set("three");
    h.settle();
    EXPECT_EQ(g_effect_runs, 2);
    EXPECT_EQ(g_effect_seen, (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(h.window().scripts.back(), "seen three");
}

// ---- tasks and owners

inline bool g_task_cancelled = false;
inline bool g_task_finished = false;
inline ui::Signal<int>* g_inner_signal = nullptr;

// Destroyed with the coroutine's frame; if the sleep never finished, the frame went away through
// cancellation.
struct Flag {
    ~Flag() {
        if (!g_task_finished) g_task_cancelled = true;
    }
};

class Sleeper : public ui::Component {
public:
    ui::Signal<int> mine{0};
    Sleeper() {
        g_inner_signal = &mine;
        // The task belongs to this component, so it lives only as long as the component does.
        spawn(wait());
    }
    runtime::Task<void> wait() {
        Flag f;
        // A sleep far longer than the test, so the task only ends by cancellation.
        co_await runtime::sleep(60000);
        g_task_finished = true;
    }
    ui::Element render() override { return ui::span({ui::cls("sleeper")}, std::to_string(mine.get())); }
};

class Toggle : public ui::Component {
public:
    ui::Signal<bool> show{true};
    static inline Toggle* self = nullptr;
    Toggle() { self = this; }
    // Toggling show mounts or removes the Sleeper.
    ui::Element render() override { return ui::div({}, show.get() ? ui::child<Sleeper>() : ui::none()); }
};

TEST(Reactive, TasksAreCancelledAndWritesIgnoredWhenTheComponentLeaves) {
    g_task_cancelled = g_task_finished = false;
    Harness h;
    h.mount<Toggle>();
    ASSERT_TRUE(h.first(".sleeper"));
    // A copy of the Sleeper's signal handle, taken before the Sleeper goes.
    ui::Signal<int> kept = *g_inner_signal;  // a handle that outlives its owner
    Toggle::self->show.set(false);
    h.settle();
    EXPECT_FALSE(h.first(".sleeper"));
    EXPECT_TRUE(g_task_cancelled);
    EXPECT_FALSE(g_task_finished);
    // The signal died with its component; the set and write below are ignored, and peek keeps 0.
    EXPECT_FALSE(kept.alive());
    kept.set(42);
    { *kept.write() = 43; }
    EXPECT_EQ(kept.peek(), 0);
    h.settle();
    // After settling, the renderer has nothing pending from those writes.
    EXPECT_FALSE(h.window().renderer().pending());
}

// ---- controlled inputs

class Form : public ui::Component {
public:
    ui::Signal<std::string> text{"ab"};
    ui::Signal<bool> ticked{false};
    ui::Signal<int> other{0};
    // When false, a checkbox change is ignored, so the model and the page disagree.
    bool accept_ticks = true;
    static inline Form* self = nullptr;
    Form() { self = this; }
    ui::Element render() override {
        // Controlled: the field's value comes from text, and each input writes text back.
        return ui::div({}, ui::input({ui::cls("field"), ui::value(text.get()), ui::on_input([this](const ui::Event& e) {
                                          text.set(e.value);
                                      })}),
                       ui::input({ui::cls("tick"), ui::type("checkbox"), ui::checked(ticked.get()),
                                  ui::on_change([this](const ui::Event& e) {
                                      if (accept_ticks) ticked.set(e.checked);
                                  })}),
                       std::to_string(other.get()));
    }
};

TEST(Reactive, ControlledValueIsSentOnlyWhenItChanged) {
    Harness h;
    h.mount<Form>();
    auto first = ops_of(h.take_patches());
    // The first mount sends the value once, as a v op, and never as an attribute.
    ASSERT_EQ(ops_named(first, "v").size(), 1u);
    EXPECT_EQ(ops_named(first, "v")[0][2], "ab");
    EXPECT_TRUE(ops_named(first, "a").size() >= 2u);
    for (auto& a : ops_named(first, "a")) EXPECT_NE(a[2], "value") << "value is a property, never an attribute";

    Form::self->other.set(1);  // re-render with the same value: no value op
    auto ops = ops_of(h.take_patches());
    EXPECT_TRUE(ops_named(ops, "v").empty()) << ops.dump();
    // k is the op for the checked property; an unchanged ticked sends none either.
    EXPECT_TRUE(ops_named(ops, "k").empty());

    // The page already holds abc, yet the new model value is still sent as one v op.
    h.input(h.first(".field"), "abc");
    ops = ops_of(h.take_patches());
    ASSERT_EQ(ops_named(ops, "v").size(), 1u);
    EXPECT_EQ(ops_named(ops, "v")[0][2], "abc");
}

TEST(Reactive, CheckboxWhoseChangeWasRefusedIsSetBack) {
    Harness h;
    h.mount<Form>();
    h.take_patches();
    int tick_id = -1;
    // A change the model accepts comes back as a k op with true; its node id is kept for the next
    // step.
    h.change(h.first(".tick"), true);
    auto ops = ops_of(h.take_patches());
    ASSERT_EQ(ops_named(ops, "k").size(), 1u);
    EXPECT_EQ(ops_named(ops, "k")[0][2], true);
    tick_id = ops_named(ops, "k")[0][1];

    Form::self->accept_ticks = false;
    h.change(h.first(".tick"), false);  // the page unticked it; the model says ticked
    ops = ops_of(h.take_patches());
    ASSERT_EQ(ops_named(ops, "k").size(), 1u);
    // The same checkbox is told checked again, because the model refused to follow the page.
    EXPECT_EQ(ops_named(ops, "k")[0][1], tick_id);
    EXPECT_EQ(ops_named(ops, "k")[0][2], true);
    EXPECT_TRUE(Form::self->ticked.peek());
}

TEST(Reactive, SelectValueIsSetAfterItsOptions) {
    class Pick : public ui::Component {
    public:
        ui::Element render() override {
            // The select's value names the second option, which exists only once the options are
            // inserted.
            return ui::select({ui::cls("pick"), ui::value("b")}, ui::option({ui::attr("value", "a")}, "A"),
                              ui::option({ui::attr("value", "b")}, "B"));
        }
    };
    Harness h;
    h.mount(ui::child<Pick>());
    auto ops = ops_of(h.take_patches());
    int select_id = ops_named(ops, "c").at(0)[1];
    int last_insert = -1, value_at = -1;
    // Finds the position of the last insert into the select and of the v op; setting a select's
    // value before its options are present would select nothing.
    for (int i = 0; i < static_cast<int>(ops.size()); ++i) {
        if (ops[i][0] == "i" && ops[i][1] == select_id) last_insert = i;
        if (ops[i][0] == "v") value_at = i;
    }
    EXPECT_GT(value_at, last_insert) << ops.dump();
}

// ---- plain element diffs, namespaces, outside text

class Free : public ui::Component {
public:
    // Each test sets body; the component calls it on every render.
    static inline std::function<ui::Element()> body;
    ui::Signal<int> tick{0};
    static inline Free* self = nullptr;
    Free() { self = this; }
    ui::Element render() override {
        // Reading tick subscribes the component, so tick.set forces a new render of whatever body
        // returns.
        tick.get();
        return body();
    }
};

TEST(Reactive, PlainElementsDiffAttributesAndKeyedOrder) {
    std::vector<std::string> keys{"k1", "k2", "k3"};
    std::string klass = "box";
    Free::body = [&] {
        std::vector<ui::Element> items;
        for (auto& k : keys) items.push_back(ui::span({ui::key(k), ui::cls("item")}, k));
        // attr_if adds hidden only while the class is gone.
        return ui::div({ui::cls(klass), ui::attr_if("hidden", klass == "gone")}, std::move(items));
    };
    Harness h;
    h.mount<Free>();
    h.take_patches();

    klass = "gone";
    keys = {"k3", "k1", "k2"};
    // k3 moves before k1 while k1 and k2 keep their order, so one insert is enough and nothing is
    // created.
    Free::self->tick.set(1);
    auto ops = ops_of(h.take_patches());
    auto attrs = ops_named(ops, "a");
    ASSERT_EQ(attrs.size(), 2u) << ops.dump();  // class changed, hidden added
    EXPECT_EQ(attrs[0][2], "class");
    EXPECT_EQ(attrs[0][3], "gone");
    EXPECT_EQ(attrs[1][2], "hidden");
    auto moves = ops_named(ops, "i");
    ASSERT_EQ(moves.size(), 1u) << ops.dump();  // only k3 moves, before k1
    EXPECT_TRUE(ops_named(ops, "c").empty());

    klass = "box";
    keys = {"k1"};
    Free::self->tick.set(2);
    ops = ops_of(h.take_patches());
    EXPECT_EQ(ops_named(ops, "x").size(), 1u);  // hidden removed
    // k2 and k3 are deleted.
    EXPECT_EQ(ops_named(ops, "d").size(), 2u);
    std::vector<std::string> texts;
    for (auto& n : h.by_class("item")) texts.push_back(n.text());
    EXPECT_EQ(texts, std::vector<std::string>{"k1"});
}

// The page as the patches build it: element and text nodes by id, in the
// order the insertions put them.
class PageModel {
public:
    // Replays ops as this test reads them: c makes an element (tag, then 1 for the svg namespace),
    // t a text node, a and x set and remove attributes, e records listeners, v the value, h and s
    // replace the data, p appends to it, d detaches, and i inserts id into parent before the node
    // before, or at the end when before is 0.
    void apply(const std::vector<std::string>& patches) {
        for (auto& op : ops_of(patches)) {
            const std::string kind = op[0];
            // c and t reset the whole node, so a reused id starts clean.
            if (kind == "c" || kind == "t") nodes_[op[1]] = Node{kind == "t", kind == "t" ? op[2] : json(""), {}, -1, {}, {}, {}, {}};
            if (kind == "c") nodes_[op[1]].tag = op[2].get<std::string>() + (op[3] == 1 ? ":svg" : "");
            if (kind == "a") nodes_[op[1]].attrs[op[2]] = op[3];
            if (kind == "x") nodes_[op[1]].attrs.erase(op[2].get<std::string>());
            // The listener field is kept as JSON text, with ! marking a true fourth field.
            if (kind == "e") nodes_[op[1]].events = op[2].dump() + (op[3] == true ? "!" : "");
            if (kind == "v") nodes_[op[1]].value = op[2];
            if (kind == "h") nodes_[op[1]].data = op[2];
            if (kind == "s") nodes_[op[1]].data = op[2];
            if (kind == "p") nodes_[op[1]].data = nodes_[op[1]].data.get<std::string>() + op[2].get<std::string>();
            if (kind == "d") detach(op[1]);
            if (kind == "i") {
                int parent = op[1], id = op[2], before = op[3];
                // Detached first, so a move leaves no copy at its old place.
                detach(id);
                auto& kids = nodes_[parent].kids;
                // A before of 0, or one not among the parent's children, appends.
                auto at = before ? std::find(kids.begin(), kids.end(), before) : kids.end();
                kids.insert(at, id);
                nodes_[id].parent = parent;
            }
        }
    }
    // Id 0 is the root; the map creates it empty on first use.
    std::string text(int id = 0) {
        auto& n = nodes_[id];
        if (n.is_text) return n.data;
        std::string out;
        for (int k : n.kids) out += text(k);
        return out;
    }
    // Everything the page shows of the tree, ids left out.
    std::string dump(int id = 0) {
        auto& n = nodes_[id];
        if (n.is_text) return n.data.get<std::string>();
        std::string out = "<" + n.tag;
        // Attributes come out in name order from the map, so two pages compare equal whatever
        // order the ops set them in.
        for (auto& [name, v] : n.attrs) out += " " + name + "=" + v.dump();
        // An event mask of 0 means no listeners and prints like none.
        if (!n.events.empty() && n.events != "0") out += " on=" + n.events;
        // A value that was never set stays null and is left out.
        if (!n.value.is_null()) out += " value=" + n.value.dump();
        out += ">";
        if (n.data.is_string()) out += n.data.get<std::string>();
        for (int k : n.kids) out += dump(k);
        return out + "</" + n.tag + ">";
    }

private:
    struct Node {
        bool is_text = false;
        json data;
        std::vector<int> kids;
        int parent = -1;
        std::string tag;
        std::map<std::string, json> attrs;
        std::string events;
        json value;
    };
    void detach(int id) {
        auto& n = nodes_[id];
        // std::erase removes id from its parent's child list.
        if (n.parent >= 0) std::erase(nodes_[n.parent].kids, id);
        n.parent = -1;
    }
    std::map<int, Node> nodes_;
};

// 0: one li, 1: nothing, 2: two lis, 3: a p instead of the li.
struct PlainShape {
    // Like ShapeRow, but the shape arrives in props, so only the parent's render changes it.
    int shape = 0;
    bool operator==(const PlainShape&) const = default;
};
class ShapeOf : public ui::ComponentOf<PlainShape> {
public:
    ui::Element render() override {
        switch (props().shape) {
            case 1: return ui::none();
            case 2: {
                std::vector<ui::Element> two;
                two.push_back(ui::li({}, "s1"));
                two.push_back(ui::li({}, "s2"));
                return ui::fragment(std::move(two));
            }
            case 3: return ui::p({}, "sp");
            default: return ui::li({}, "s");
        }
    }
};

// An element whose children all keep their places is not checked again for
// its DOM child list; a fragment or a component child among them that
// changes its own top nodes must still reach the page in order.
TEST(Reactive, KeptChildrenThatChangeTheirTopNodesReachThePageInOrder) {
    struct Step {
        int items, shape;
        const char* page;
    };
    // Each step sets the fragment's li count and ShapeOf's shape; e.g. 2 items with shape 0 give
    // head, f0, f1, s, tail. The fifth step repeats the fourth, so nothing changes.
    const Step steps[] = {
        {2, 0, "headf0f1stail"}, {0, 2, "heads1s2tail"}, {3, 1, "headf0f1f2tail"},
        {1, 3, "headf0sptail"},  {1, 3, "headf0sptail"}, {0, 0, "headstail"},
        {2, 2, "headf0f1s1s2tail"},
    };
    ui::Signal<int> items{0}, shape{0};
    Free::body = [&] {
        std::vector<ui::Element> frag;
        for (int i = 0; i < items.get(); ++i) frag.push_back(ui::li({}, "f" + std::to_string(i)));
        // The fragment and the component child sit between fixed head and tail lis, whose own
        // places never change.
        return ui::ul({ui::cls("kept")}, ui::li({}, "head"), std::move(frag),
                      ui::child<ShapeOf>(PlainShape{shape.get()}), ui::li({}, "tail"));
    };
    Harness h;
    h.mount<Free>();
    PageModel page;
    page.apply(h.take_patches());
    EXPECT_EQ(page.text(), "headstail");
    for (auto& s : steps) {
        items.set(s.items);
        shape.set(s.shape);
        h.settle();
        page.apply(h.take_patches());
        // The harness tree and the page replayed from patches must both show the same order.
        EXPECT_EQ(h.text(), s.page);
        EXPECT_EQ(page.text(), s.page) << "items " << s.items << " shape " << s.shape;
    }
}

// One cell of a row, as plain data, so a case can say what changes.
struct CellSpec {
    std::string tag = "td";
    std::string key;
    std::string cls;
    std::string title;
    std::string text;
    base::SharedText shared;  // a growing text instead of `text`
    bool click = false;
    std::optional<std::string> value;
};
struct SpecRowProps {
    ui::Signal<std::vector<CellSpec>> cells;
    bool operator==(const SpecRowProps&) const = default;
};
class SpecRow : public ui::ComponentOf<SpecRowProps> {
public:
    ui::Element render() override {
        std::vector<ui::Element> tds;
        for (auto& c : props().cells.get()) {
            ui::Attrs a;
            if (!c.key.empty()) a.push_back(ui::key(c.key));
            if (!c.cls.empty()) a.push_back(ui::cls(c.cls));
            if (!c.title.empty()) a.push_back(ui::title(c.title));
            if (c.click) a.push_back(ui::on_click([] {}));
            if (c.value) a.push_back(ui::value(*c.value));
            // The growing text is used only when set; otherwise the cell holds plain text.
            tds.push_back(c.shared.empty() ? ui::el(c.tag, std::move(a), c.text) : ui::el(c.tag, std::move(a), c.shared));
        }
        return ui::tr({ui::cls("row")}, std::move(tds));
    }
};

// A row that renders again on its own patches the page into exactly what a
// fresh mount of its new cells shows, whatever of its cells changed, and a
// row that renders the same sends nothing.
TEST(Reactive, ARowRenderingAgainPatchesThePageExactly) {
    auto cell = [](std::string text, std::string cls = "c") {
        CellSpec c;
        c.text = std::move(text);
        c.cls = std::move(cls);
        return c;
    };
    auto with = [](CellSpec c, auto change) {
        change(c);
        return c;
    };
    // Built once and copied into longer, which gets more appended, for the growing-text cases.
    const base::SharedText grown = [] {
        base::SharedText t("log: ");
        return t;
    }();
    base::SharedText longer = grown;
    longer.append("more");
    struct Case {
        const char* what;
        const char* ops;  // the kinds of the patch's operations, in order
        std::vector<CellSpec> before, after;
    };
    // Traced example: "tag" sends c, a, t, i for a new th with its class and text, then d for the
    // old td and i for the th. Unkeyed "cell removed" sends s, turning b's text into c, then d for
    // the last cell.
    const std::vector<Case> cases = {
        {"the same", "", {cell("a"), cell("b")}, {cell("a"), cell("b")}},
        {"text", "s", {cell("a"), cell("b")}, {cell("a"), cell("B")}},
        {"long text", "s", {cell("a"), cell(std::string(40, 'x'))}, {cell("a"), cell(std::string(40, 'y'))}},
        {"class", "a", {cell("a"), cell("b")}, {cell("a"), cell("b", "d")}},
        {"attribute added", "a", {cell("a"), cell("b")}, {cell("a"), with(cell("b"), [](auto& c) { c.title = "t"; })}},
        {"attribute removed", "x", {with(cell("a"), [](auto& c) { c.title = "t"; }), cell("b")}, {cell("a"), cell("b")}},
        {"handler added", "e", {cell("a"), cell("b")}, {with(cell("a"), [](auto& c) { c.click = true; }), cell("b")}},
        {"handler removed", "e", {with(cell("a"), [](auto& c) { c.click = true; }), cell("b")}, {cell("a"), cell("b")}},
        {"tag", "catidi", {cell("a"), cell("b")}, {with(cell("a"), [](auto& c) { c.tag = "th"; }), cell("b")}},
        {"cell added", "catii", {cell("a")}, {cell("a"), cell("b")}},
        {"cell removed", "sd", {cell("a"), cell("b"), cell("c")}, {cell("a"), cell("c")}},
        {"keyed cells swapped", "i",
         {with(cell("a"), [](auto& c) { c.key = "ka"; }), with(cell("b"), [](auto& c) { c.key = "kb"; })},
         {with(cell("b"), [](auto& c) { c.key = "kb"; }), with(cell("a"), [](auto& c) { c.key = "ka"; })}},
        {"key given", "catidi", {cell("a"), cell("b")}, {with(cell("a"), [](auto& c) { c.key = "ka"; }), cell("b")}},
        {"key taken", "catidi", {with(cell("a"), [](auto& c) { c.key = "ka"; }), cell("b")}, {cell("a"), cell("b")}},
        {"value set", "v", {cell("a")}, {with(cell("a"), [](auto& c) { c.value = "v"; })}},
        {"value kept", "",
         {with(cell("a"), [](auto& c) { c.value = "v"; })},
         {with(cell("a"), [](auto& c) { c.value = "v"; })}},
        {"value changed", "v",
         {with(cell("a"), [](auto& c) { c.value = "v"; })},
         {with(cell("a"), [](auto& c) { c.value = "w"; })}},
        {"text becomes growing", "s", {cell("a")}, {with(cell(""), [&](auto& c) { c.shared = grown; })}},
        {"growing text grows", "p",
         {with(cell(""), [&](auto& c) { c.shared = grown; })},
         {with(cell(""), [&](auto& c) { c.shared = longer; })}},
        {"growing text becomes plain", "", {with(cell(""), [&](auto& c) { c.shared = grown; })}, {cell("log: ")}},
    };
    // Returns a body that renders the given signals as keyed rows r0, r1 and r2 in one table; it
    // holds the vector by reference.
    auto rows_of = [](std::vector<ui::Signal<std::vector<CellSpec>>>& rows) {
        return [&rows] {
            std::vector<ui::Element> out;
            for (std::size_t i = 0; i < rows.size(); ++i)
                out.push_back(ui::keyed<SpecRow>("r" + std::to_string(i), SpecRowProps{rows[i]}));
            return ui::table({}, ui::tbody({}, std::move(out)));
        };
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ui::Signal<std::vector<CellSpec>>> rows;
        // Only row 1 varies per case; rows 0 and 2 hold x and y as neighbours.
        for (int i = 0; i < 3; ++i) rows.emplace_back(i == 1 ? c.before : std::vector<CellSpec>{cell("x"), cell("y")});
        Free::body = rows_of(rows);
        Harness h;
        h.mount<Free>();
        PageModel page;
        page.apply(h.take_patches());
        // Only row 1's own signal changes, so only that row renders again and the patch is its
        // alone.
        rows[1].set(c.after);
        h.settle();
        auto patch = h.take_patches();
        page.apply(patch);
        std::string kinds;
        for (auto& o : ops_of(patch)) kinds += o[0].get<std::string>();
        EXPECT_EQ(kinds, c.ops) << ops_of(patch).dump();

        // The page a fresh mount of the same three rows shows, to compare with the patched page.
        auto page_of = [&](const std::vector<CellSpec>& middle) {
            std::vector<ui::Signal<std::vector<CellSpec>>> fresh_rows;
            for (int i = 0; i < 3; ++i)
                fresh_rows.emplace_back(i == 1 ? middle : std::vector<CellSpec>{cell("x"), cell("y")});
            Free::body = rows_of(fresh_rows);
            Harness fresh;
            fresh.mount<Free>();
            PageModel want;
            want.apply(fresh.take_patches());
            return want.dump();
        };
        EXPECT_EQ(page.dump(), page_of(c.after));
        EXPECT_EQ(h.text(), page.text());
        // And back: what the node keeps of the first change must not linger.
        // (A value property the page was given stays, so those go one way.)
        rows[1].set(c.before);
        h.settle();
        page.apply(h.take_patches());
        if (!c.after[0].value) {
            EXPECT_EQ(page.dump(), page_of(c.before));
        }
        EXPECT_EQ(h.text(), page.text());
    }
}

// A render that drops or swaps an element's handlers leaves none of the old
// ones behind, and the page is told what the element listens to now.
TEST(Reactive, HandlersARenderNoLongerGivesAreGone) {
    struct Step {
        bool click, input;
        const char* after_click_and_input;
    };
    // Each step chooses the handlers; the string is what a click followed by an input records,
    // tagged with the round.
    const Step steps[] = {
        {true, true, "c1i1"}, {false, true, "i2"}, {true, false, "c3"}, {false, false, ""}, {true, true, "c5i5"},
    };
    std::string seen;
    int round = 0;
    bool click = false, input = false;
    Free::body = [&] {
        ui::Attrs a{ui::cls("target")};
        if (click) a.push_back(ui::on_click([&] { seen += "c" + std::to_string(round); }));
        if (input) a.push_back(ui::on_input([&] { seen += "i" + std::to_string(round); }));
        return ui::div({}, ui::input(std::move(a)));
    };
    Harness h;
    h.mount<Free>();
    for (auto& s : steps) {
        ++round;
        click = s.click;
        input = s.input;
        h.take_patches();
        Free::self->tick.set(round);
        auto listens = ops_named(ops_of(h.take_patches()), "e");
        ASSERT_EQ(listens.size(), 1u) << "round " << round;
        // The e op's mask: click is 1 and input 2, so both give 3 and none give 0.
        EXPECT_EQ(listens[0][2], (s.click ? 1 : 0) | (s.input ? 2 : 0)) << "round " << round;
        // An event the page sent before this patch reached it finds no old handler.
        EXPECT_EQ(h.first(".target").has_handler(ui::EventType::Click), s.click) << "round " << round;
        EXPECT_EQ(h.first(".target").has_handler(ui::EventType::Input), s.input) << "round " << round;
        seen.clear();
        h.click(h.first(".target"));
        h.input(h.first(".target"), "x");
        // Only this round's handlers fire; an old handler would add a letter the step does not
        // expect.
        EXPECT_EQ(seen, s.after_click_and_input) << "round " << round;
    }
}

TEST(Reactive, SvgElementsAreCreatedInTheSvgNamespace) {
    Free::body = [] {
        return ui::div({}, ui::svg({ui::attr("viewBox", "0 0 10 10")}, ui::path({ui::attr("d", "M0 0L10 10")}),
                                   ui::svg_text({}, "label")));
    };
    Harness h;
    h.mount<Free>();
    auto ops = ops_of(h.take_patches());
    std::map<std::string, int> ns;
    // The c op's fourth field is the namespace flag: 0 for HTML, 1 for svg.
    for (auto& c : ops_named(ops, "c")) ns[c[2]] = c[3];
    EXPECT_EQ(ns["div"], 0);
    EXPECT_EQ(ns["svg"], 1);
    EXPECT_EQ(ns["path"], 1);
    // svg_text makes a text element in the svg namespace.
    EXPECT_EQ(ns["text"], 1);
    EXPECT_TRUE(h.first("svg path").svg());
}

TEST(Reactive, OutsideTextStaysTextAndAttributeValues) {
    const std::vector<std::string> hostile = {"<script>alert(1)</script>",
                                              "<img src=x onerror=alert(1)>",
                                              "\"quoted\" & 'single' &amp;",
                                              "</div><b>bold</b>",
                                              "line\nbreak\ttab\x01 \xe2\x80\xa8 \\ end",
                                              "bad utf8 \xff\xfe end"};
    Free::body = [&] {
        std::vector<ui::Element> rows;
        for (auto& s : hostile) rows.push_back(ui::div({ui::cls("row"), ui::title(s), ui::attr("data-x", s)}, s));
        return ui::div({ui::cls("rows")}, std::move(rows));
    };
    Harness h;
    h.mount<Free>();
    auto ops = ops_of(h.take_patches());
    EXPECT_TRUE(ops_named(ops, "h").empty()) << "no innerHTML without a raw node";
    std::vector<std::string> texts;
    for (auto& t : ops_named(ops, "t")) texts.push_back(t[2]);
    ASSERT_EQ(texts.size(), hostile.size());
    // All strings but the last come back unchanged; the last holds invalid UTF-8.
    for (std::size_t i = 0; i + 1 < hostile.size(); ++i) EXPECT_EQ(texts[i], hostile[i]);
    EXPECT_EQ(texts.back(), "bad utf8 \xef\xbf\xbd\xef\xbf\xbd end") << "invalid bytes are replaced, not dropped";
    std::set<std::string> tags;
    for (auto& c : ops_named(ops, "c")) tags.insert(c[2]);
    // None of the markup in the strings produced an element.
    EXPECT_EQ(tags, (std::set<std::string>{"div"}));
    int titles = 0;
    for (auto& a : ops_named(ops, "a")) {
        if (a[2] == "title") {
            // Titles are compared for the first five strings only; the sixth is still counted, for
            // six in all.
            if (titles + 1 < static_cast<int>(hostile.size())) {
                EXPECT_EQ(a[3], hostile[titles]);
            }
            ++titles;
        }
    }
    EXPECT_EQ(titles, 6);
}

TEST(Reactive, GrowingTextSendsOnlyWhatWasAppended) {
    // log is a growing text shown in the pre; plain is an ordinary string kept beside it for
    // comparison.
    base::SharedText log("first line\n");
    std::string plain;
    Free::body = [&] { return ui::div({}, ui::pre({ui::cls("log")}, log), ui::span({ui::cls("plain")}, plain)); };
    Harness h;
    h.mount<Free>();
    auto created = ops_named(ops_of(h.take_patches()), "t");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0][2], "first line\n");
    // The growing text node's id, which each later p or s op must target.
    const int id = created[0][1];
    // Forces a render by bumping tick and returns the ops it produced.
    auto rerender = [&] {
        Free::self->tick.update([](int& n) { ++n; });
        h.settle();
        return ops_of(h.take_patches());
    };

    // Each kind of change and the one operation it must send.
    struct Case {
        std::function<void()> change;
        json ops;
        std::string shown;
        const char* what;
    } cases[] = {
        {[&] { log += "<b>second</b> & \"more\"\n"; },
         json::array({json::array({"p", id, "<b>second</b> & \"more\"\n"})}), "first line\n<b>second</b> & \"more\"\n",
         "appended: only the end, as text"},
        {[] {}, json::array(), "first line\n<b>second</b> & \"more\"\n", "unchanged: nothing"},
        {[&] { log = std::string("first line\n<b>second</b> & \"more\"\nthird\n"); },
         json::array({json::array({"p", id, "third\n"})}), "first line\n<b>second</b> & \"more\"\nthird\n",
         "the same start in another buffer"},
        {[&] { log = "replaced\n"; }, json::array({json::array({"s", id, "replaced\n"})}), "replaced\n",
         "replaced: the whole text"},
        {[&] { log += "caf\xc3"; }, json::array({json::array({"p", id, "caf\xef\xbf\xbd"})}), "replaced\ncaf\xc3",
         "ends inside a character"},
        {[&] { log += "\xa9!"; }, json::array({json::array({"s", id, "replaced\ncaf\xc3\xa9!"})}),
         "replaced\ncaf\xc3\xa9!", "the character finished: sent whole, never as two halves"},
        {[&] { log.clear(); }, json::array({json::array({"s", id, ""})}), "", "emptied"},
        {[&] { log = "again"; }, json::array({json::array({"s", id, "again"})}), "again", "from empty"},
    };
    // Cases run in order, each starting from the text the one before left. An append ending inside
    // a UTF-8 character goes out as p with a replacement character; once the character is
    // finished, the page's text is no longer a prefix of the buffer, so the whole text is sent
    // with s.
    for (auto& c : cases) {
        c.change();
        EXPECT_EQ(rerender(), c.ops) << c.what;
        EXPECT_EQ(h.first("pre.log").text(), c.shown) << c.what;
    }

    // A plain text node that grows is still set whole.
    plain = "a";
    rerender();
    plain = "ab";
    auto ops = rerender();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0][0], "s");
    EXPECT_EQ(ops[0][2], "ab");
    // The markup appended to the log stayed text: the pre has no b element.
    EXPECT_TRUE(h.select("pre.log b").empty());
}

TEST(Reactive, RawHtmlIsTheOnlyMarkupAndIsExplicit) {
    Free::body = [] { return ui::div({}, ui::raw_html("pre", {ui::cls("code")}, "<span class=\"k\">int</span>")); };
    Harness h;
    h.mount<Free>();
    auto ops = ops_of(h.take_patches());
    auto html = ops_named(ops, "h");
    ASSERT_EQ(html.size(), 1u);
    // The raw string is sent unchanged in one h op.
    EXPECT_EQ(html[0][2], "<span class=\"k\">int</span>");
}

// ---- events

TEST(Reactive, EventsBubbleToAStopPropagationElement) {
    std::vector<std::string> seen;
    Free::body = [&] {
        // backdrop listens for clicks and dialog stops propagation; outside has no handler, so a
        // click on it bubbles up to backdrop.
        return ui::div({ui::cls("backdrop"), ui::on_click([&] { seen.push_back("backdrop"); })},
                       ui::div({ui::cls("dialog"), ui::stop_propagation()},
                               ui::button({ui::cls("inner"), ui::on_click([&] { seen.push_back("inner"); })}, "x")),
                       ui::span({ui::cls("outside")}, "o"));
    };
    Harness h;
    h.mount<Free>();
    h.click(h.first(".inner"));
    EXPECT_EQ(seen, std::vector<std::string>{"inner"});
    h.click(h.first(".outside"));
    EXPECT_EQ(seen, (std::vector<std::string>{"inner", "backdrop"}));
    seen.clear();
    // A click on the dialog itself stops there, and no handler runs.
    h.click(h.first(".dialog"));
    EXPECT_TRUE(seen.empty());
}

TEST(Reactive, MouseEventsCarryThePointerAndLeaveDoesNotBubble) {
    std::vector<std::string> seen;
    Free::body = [&] {
        auto note = [&](const char* what) {
            // Each record joins the event's name with client_x as formatted by num.
            return [&seen, what](const ui::Event& e) { seen.push_back(std::string(what) + ui::num(e.client_x)); };
        };
        return ui::div({ui::cls("body"), ui::on_mousemove(note("move")), ui::on_mouseup(note("up")),
                        ui::on_mouseleave(note("leave-body"))},
                       ui::div({ui::cls("divider"), ui::on_mousedown(note("down"))}));
    };
    Harness h;
    h.mount<Free>();
    h.mousedown(h.first(".divider"), 224);
    h.mousemove(h.first(".divider"), 250.5);
    h.mouseup(h.first(".body"), 260);
    // Leave does not bubble: leaving the divider reaches no handler, and leaving body records
    // client_x 0.
    h.mouseleave(h.first(".divider"));
    h.mouseleave(h.first(".body"));
    EXPECT_EQ(seen, (std::vector<std::string>{"down224", "move250.5", "up260", "leave-body0"}));
}

TEST(Reactive, HandlersSeeTheirWindowAndCanOpenFurtherWindows) {
    ui::Window* seen = nullptr;
    Free::body = [&] {
        return ui::button({ui::cls("open"), ui::on_click([&] {
                               // Inside a handler, current_window is the window the event came to.
                               seen = ui::current_window();
                               ui::WindowConfig cfg;
                               cfg.title = "second";
                               seen->open_window(ui::child<Counter>(), cfg);
                           })},
                          "open");
    };
    Harness h;
    h.mount<Free>();
    h.click(h.first(".open"));
    EXPECT_EQ(seen, &h.window());
    ASSERT_EQ(h.window().opened.size(), 1u);
    EXPECT_EQ(h.window().opened[0]->title(), "second");
    // A second harness drives the opened window, so its Counter can be rendered and read.
    Harness second(*h.window().opened[0]);
    second.settle();
    EXPECT_EQ(second.first(".count").text(), "0");
}

TEST(Reactive, AThrowingHandlerOrRenderIsLoggedInOurDomainAndTheWindowGoesOn) {
    Free::body = [] {
        // The render at tick 2 throws; at tick 3 the body renders normally again.
        if (Free::self->tick.get() == 2) throw std::runtime_error("render broke");
        // The input handler throws 7, which is not a std::exception and is logged as an unknown
        // exception.
        return ui::button({ui::cls("b"), ui::on_click([] { throw std::runtime_error("click broke"); }),
                           ui::on_input([] { throw 7; })},
                          std::to_string(Free::self->tick.peek()));
    };
    Harness h;
    h.mount<Free>();
    // LogCapture collects log lines; stderr is captured too, to show nothing else was written.
    support::LogCapture log;
    ::testing::internal::CaptureStderr();
    h.click(h.first(".b"));
    h.input(h.first(".b"), "x");
    Free::self->tick.set(2);
    h.settle();
    Free::self->tick.set(3);
    h.settle();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing past the log writer";
    EXPECT_EQ(log.lines, (std::vector<std::string>{"ui: event handler failed: click broke",
                                                   "ui: event handler failed: unknown exception",
                                                   "ui: render failed: render broke"}));
    // The window survived the failures: the render at tick 3 shows 3.
    EXPECT_EQ(h.first(".b").text(), "3");
}

TEST(Reactive, NumbersTakeTheirShortestForm) {
    EXPECT_EQ(ui::num(208.0), "208");
    EXPECT_EQ(ui::num(0.5), "0.5");
    EXPECT_EQ(ui::num(-0.0), "0");
    EXPECT_EQ(ui::num(224.25), "224.25");
    // The shortest form still round-trips, so 0.1 + 0.2 needs all 17 significant digits.
    EXPECT_EQ(ui::num(0.1 + 0.2), "0.30000000000000004");
}

}  // namespace
