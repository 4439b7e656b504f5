// Render + patch cost of a table of N rows after some cells change.
//   Table_parent: the list component renders again (keyed rows, all but one
//   skipped by equal props). Table_rows/N/K: K rows' own signals change and
//   only those rows render. Table_shared/N: one signal read by every row.
//   All include building the patch JSON; the per-row figures should stay flat
//   as N grows. Run each size in a process of its own
//   (--benchmark_filter='Table_rows/10000/10000$'): a larger table built in a
//   heap that smaller ones have already churned costs more per row for that
//   alone.
#include <benchmark/benchmark.h>

#include <string>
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
