// Render + patch cost of a 2000-row tree after one cell changes.
//   Table/parent: the list component renders again (2000 keyed rows, 1999 of
//   them skipped by equal props); Table/row: only the row reading its own
//   signal renders. Both include building the patch JSON.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ui/detail.hpp"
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
    bool operator==(const RowProps&) const = default;
};

class Row : public ui::ComponentOf<RowProps> {
public:
    ui::Element render() override {
        auto& c = props().cells;
        return ui::tr({ui::cls("row"), ui::on_click([] {})}, ui::td({ui::cls("row-name")}, c.name),
                      ui::td({ui::cls("row-branch")}, c.branch), ui::td({ui::cls("row-note")}, c.note),
                      ui::td({ui::cls("row-count")}, std::to_string(c.changes + props().own.get())));
    }
};

struct TableProps {
    ui::Signal<std::vector<Cells>> rows;
    std::vector<ui::Signal<int>> own;
    bool operator==(const TableProps&) const = default;
};

class Table : public ui::ComponentOf<TableProps> {
public:
    ui::Element render() override {
        std::vector<ui::Element> out;
        auto& rows = props().rows.get();
        out.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            out.push_back(ui::keyed<Row>(rows[i].name, RowProps{rows[i], props().own[i]}));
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
    return TableProps{ui::Signal<std::vector<Cells>>(std::move(rows)), std::move(own)};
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

void Table_row(benchmark::State& state) {
    auto props = make_props(2000);
    ui::testing::Harness h;
    h.mount<Table>(props);
    int k = 0;
    for (auto _ : state) {
        props.own[1000].set(++k);
        h.window().renderer().flush();
        h.window().patches.clear();
    }
}
BENCHMARK(Table_row)->Unit(benchmark::kMicrosecond);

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
