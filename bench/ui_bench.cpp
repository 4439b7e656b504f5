// Render + patch cost of a table of N rows after some cells change.
//   Table_parent: the list component renders again (keyed rows, all but one
//   skipped by equal props). Table_rows/N/K: K rows' own signals change and
//   only those rows render. Table_shared/N: one signal read by every row.
//   All include building the patch JSON; the per-row figures should stay flat
//   as N grows. Run each size in a process of its own
//   (--benchmark_filter='Table_rows/10000/10000$'): a larger table built in a
//   heap that smaller ones have already churned costs more per row for that
//   alone. Tree_walk/N: how a plain walk over a tree of the same shape grows.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/internal.hpp"
#include "ui/testing.hpp"
#include "ui/ui.hpp"

namespace {

struct Cells {
    std::string name, branch, note;
    int changes = 0;
    bool operator==(const Cells&) const = default;
};

struct RowProps {
    Cells cells;
    ui::Signal<int> own;
    ui::Signal<int> shared;
    bool operator==(const RowProps&) const = default;
};

class Row : public ui::ComponentOf<RowProps> {
public:
    ui::Element render() override {
        auto& c = props().cells;
        return ui::tr(
            {ui::cls("row"), ui::on_click([] {})}, ui::td({ui::cls("row-name")}, c.name),
            ui::td({ui::cls("row-branch")}, c.branch), ui::td({ui::cls("row-note")}, c.note),
            ui::td({ui::cls("row-count")}, std::to_string(c.changes + props().own.get() + props().shared.get())));
    }
};

struct TableProps {
    ui::Signal<std::vector<Cells>> rows;
    std::vector<ui::Signal<int>> own;
    ui::Signal<int> shared{0};
    bool operator==(const TableProps&) const = default;
};

class Table : public ui::ComponentOf<TableProps> {
public:
    ui::Element render() override {
        std::vector<ui::Element> out;
        auto& rows = props().rows.get();
        out.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            out.push_back(ui::keyed<Row>(rows[i].name, RowProps{rows[i], props().own[i], props().shared}));
        return ui::table({ui::cls("table")}, ui::tbody({}, std::move(out)));
    }
};

TableProps make_props(int n) {
    std::vector<Cells> rows;
    std::vector<ui::Signal<int>> own;
    for (int i = 0; i < n; ++i) {
        rows.push_back(Cells{"repo-" + std::to_string(i), "feature/branch-" + std::to_string(i), "clean", i % 7});
        own.emplace_back(0);
    }
    return TableProps{ui::Signal<std::vector<Cells>>(std::move(rows)), std::move(own), ui::Signal<int>(0)};
}

void Table_parent(benchmark::State& state) {
    auto props = make_props(2000);
    ui::testing::Harness h;
    h.mount<Table>(props);
    int k = 0;
    for (auto _ : state) {
        props.rows.update([&](std::vector<Cells>& r) { r[1000].changes = ++k; });
        h.window().renderer().flush();
        h.window().patches.clear();
    }
}
BENCHMARK(Table_parent)->Unit(benchmark::kMillisecond);

// args: rows, rows whose own signal changes per iteration (spread evenly).
void Table_rows(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int k = static_cast<int>(state.range(1));
    auto props = make_props(n);
    ui::testing::Harness h;
    h.mount<Table>(props);
    const int step = n / k;
    int v = 0;
    auto pass = [&] {
        ++v;
        for (int i = 0; i < k; ++i) props.own[i * step + step / 2].set(v);
        h.window().renderer().flush();
        h.window().patches.clear();
    };
    // The first pass after the mount grows the scratch lists, the subscriber
    // storage and the patch text; it is not what a later change costs.
    pass();
    for (auto _ : state) pass();
    // Seconds per changed row.
    state.counters["per_row"] = benchmark::Counter(static_cast<double>(state.iterations()) * k,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(Table_rows)
    ->Unit(benchmark::kMillisecond)
    ->Args({500, 1})
    ->Args({500, 50})
    ->Args({500, 500})
    ->Args({2000, 1})
    ->Args({2000, 200})
    ->Args({2000, 2000})
    ->Args({10000, 1})
    ->Args({10000, 1000})
    ->Args({10000, 10000});

// What the memory alone costs per row as the table grows: the plainest walk
// over a tree of a row's shape (a row and its cells, nine nodes, each with a
// class and a text), built one row after another as a mount builds it,
// reading each node's text and attributes and writing one field. No render,
// no compare, no patch: not a floor of Table_rows, but how much its cost per
// row may grow from 500 to 10 000 rows for the cache alone.
struct WalkNode {
    int kind = 0;
    std::string text;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::vector<std::unique_ptr<WalkNode>> children;
    long seen = 0;
};

std::unique_ptr<WalkNode> walk_node(std::string cls, std::string text) {
    auto n = std::make_unique<WalkNode>();
    n->kind = 1;
    n->text = std::move(text);
    n->attrs.emplace_back("class", std::move(cls));
    return n;
}

long walk(WalkNode& n, long v) {
    long sum = n.kind + long(n.text.size());
    for (auto& [name, value] : n.attrs) sum += long(name.size()) + value[0];
    n.seen = v;
    for (auto& c : n.children) sum += walk(*c, v);
    return sum;
}

void Tree_walk(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<WalkNode>> rows;
    for (int i = 0; i < n; ++i) {
        auto row = walk_node("row", "");
        for (std::string cls : {"row-name", "row-branch", "row-note", "row-count"}) {
            auto td = walk_node(cls, "");
            td->children.push_back(walk_node("", cls + "-" + std::to_string(i)));
            row->children.push_back(std::move(td));
        }
        rows.push_back(std::move(row));
    }
    long v = 0, sum = 0;
    for (auto& r : rows) sum += walk(*r, v);  // one pass before timing, as Table_rows
    for (auto _ : state) {
        ++v;
        for (auto& r : rows) sum += walk(*r, v);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["per_row"] = benchmark::Counter(static_cast<double>(state.iterations()) * n,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(Tree_walk)->Unit(benchmark::kMillisecond)->Arg(500)->Arg(2000)->Arg(10000);

void Table_shared(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto props = make_props(n);
    ui::testing::Harness h;
    h.mount<Table>(props);
    int v = 0;
    for (auto _ : state) {
        props.shared.set(++v);
        h.window().renderer().flush();
        h.window().patches.clear();
    }
}
BENCHMARK(Table_shared)->Unit(benchmark::kMillisecond)->Arg(500)->Arg(2000)->Arg(10000);

void Table_mount(benchmark::State& state) {
    auto props = make_props(2000);
    for (auto _ : state) {
        ui::testing::Harness h;
        h.mount<Table>(props);
    }
}
BENCHMARK(Table_mount)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
