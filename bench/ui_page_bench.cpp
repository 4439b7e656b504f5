// The page side of one changed cell: applying the renderer's patch in the real
// page and forcing layout, with a 2000-row table on screen. Needs a display
// (run under xvfb-run). Prints the mean per patch over many patches, because
// the page's clock is coarse.
#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "ui/internal.hpp"
#include "ui/ui.hpp"
#include "ui/web_host.hpp"

namespace {

// One row's visible data; the defaulted == compares all four fields, so two rows are equal only
// when name, branch, note and count all match.
struct Cells {
    std::string name, branch, note;
    int changes = 0;
    bool operator==(const Cells&) const = default;
};

// The cell shows changes plus own.get(), so setting one row's signal changes only that row's last
// cell text.
struct RowProps {
    Cells cells;
    ui::Signal<int> own;
    bool operator==(const RowProps&) const = default;
};

class Row : public ui::ComponentOf<RowProps> {
public:
    ui::Element render() override {
        auto& c = props().cells;
        return ui::tr({ui::cls("row")}, ui::td({}, c.name), ui::td({}, c.branch), ui::td({}, c.note),
                      ui::td({}, std::to_string(c.changes + props().own.get())));
    }
};

struct TableProps {
    std::vector<Cells> rows;
    std::vector<ui::Signal<int>> own;
    bool operator==(const TableProps&) const = default;
};

class Table : public ui::ComponentOf<TableProps> {
public:
    ui::Element render() override {
        std::vector<ui::Element> out;
        auto& rows = props().rows;
        for (std::size_t i = 0; i < rows.size(); ++i)
            out.push_back(ui::keyed<Row>(rows[i].name, RowProps{rows[i], props().own[i]}));
        return ui::table({ui::cls("table")}, ui::tbody({}, std::move(out)));
    }
};

// Runs the default main context without blocking and sleeps 1 ms when nothing was dispatched, so
// the wait does not spin. It returns false once the deadline passes with pred still false; for
// example, 30000 ms gives a deadline 30 000 000 µs ahead.
template <class F>
bool pump_until(F pred, int timeout_ms) {
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (!pred()) {
        if (g_get_monotonic_time() >= deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

// Drives the evaluate coroutine by pumping the loop until it finishes. The result stays empty if
// evaluate gave nothing or the 60 s pump ran out.
std::optional<std::string> eval(ui::Window& w, std::string script) {
    runtime::TaskScope scope;
    std::optional<std::string> out;
    bool done = false;
    scope.spawn([](ui::Window& w, std::string s, std::optional<std::string>& out, bool& done) -> runtime::Task<void> {
        out = co_await ui::web::evaluate(w, std::move(s));
        done = true;
    }(w, std::move(script), out, done));
    pump_until([&] { return done; }, 60000);
    return out;
}

}  // namespace

int main() {
    if (!ui::web::available()) {
        std::fprintf(stderr, "ui_page_bench: no display\n");
        return 1;
    }
    const int rows = 2000, patches = 400;
    TableProps props;
    for (int i = 0; i < rows; ++i) {
        // Row i starts with changes i % 7, so row 1000 starts at 6.
        props.rows.push_back(Cells{"repo-" + std::to_string(i), "feature/branch-" + std::to_string(i), "clean", i % 7});
        props.own.emplace_back(0);
    }
    ui::WindowConfig cfg;
    cfg.title = "ui_page_bench";
    gchar* dir = g_dir_make_tmp("corvane-bench-XXXXXX", nullptr);
    cfg.data_dir = std::string(dir) + "/Corvane";
    g_free(dir);
    ui::web::init(cfg, ui::child<Table>(props), {});
    ui::Window& w = ui::web::open(cfg, ui::child<Table>(props));
    if (!pump_until([&] { return ui::web::page_ready(w); }, 30000)) {
        std::fprintf(stderr, "ui_page_bench: the page never loaded\n");
        return 1;
    }
    // Lets the renderer send everything it still holds, so the row count below sees the whole
    // table.
    pump_until([&] { return !w.renderer().pending(); }, 5000);
    if (eval(w, "document.querySelectorAll('tr.row').length").value_or("") != std::to_string(rows)) {
        std::fprintf(stderr, "ui_page_bench: the table is not on the page\n");
        return 1;
    }
    // Capture the patches instead of sending them, then apply them all in one
    // script so the page's timer sees many of them.
    std::vector<std::string> captured;
    // From here on, flush hands each patch to captured instead of the page; the print reports
    // captured.size() rather than assuming one patch per set.
    w.renderer().set_sink([&](std::string json) { captured.push_back(std::move(json)); });
    for (int i = 1; i <= patches; ++i) {
        props.own[1000].set(i);
        w.renderer().flush();
    }
    std::string list = "[";
    for (std::size_t i = 0; i < captured.size(); ++i) list += (i ? "," : "") + captured[i];
    list += "]";
    // Inside the timed loop, reading offsetHeight after each apply forces layout. The script
    // returns the mean milliseconds per patch, since the page's clock is too coarse to time a
    // single patch.
    std::string script = "(function(){var P=" + list +
                         ";var t=performance.now();for(var i=0;i<P.length;i++){window.__corvane.apply(P[i]);"
                         "document.body.offsetHeight;}return (performance.now()-t)/P.length;})()";
    // Each round applies the same captured patches again.
    for (int round = 0; round < 3; ++round) {
        auto ms = eval(w, script);
        std::printf("page apply + layout, one changed cell of %d rows: %s ms per patch (%zu patches)\n", rows,
                    ms.value_or("?").c_str(), captured.size());
    }
    // With a start of 6 and a last set of 400, the renderer's final render gave this cell 406.
    auto text = eval(w, "document.querySelectorAll('tr.row')[1000].lastChild.textContent");
    std::printf("cell now reads %s\n", text.value_or("?").c_str());
    return 0;
}
