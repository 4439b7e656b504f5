// A click on a sidebar row while the workspace's first refresh probes a
// folder of 20, 200 and 2 000 repositories, and after it: the span from the
// moment the click was due (a 150 ms timer at default priority, the kind of
// source the page's messages come in on) to the end of the render that shows
// the row selected, through the screen's own selection handler. Headless:
// the render is the window's, the painting in the page is not included.
// Median and worst per phase; the load average before and after each size.
// Options: the sizes to run (default 20 200 2000).
// Everything lives in a temporary folder with its own HOME and data folder;
// gh is a script on PATH that answers "[]", so nothing leaves the machine.
#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "runtime/process.hpp"
#include "screens/workspace/workspace.hpp"
#include "ui/internal.hpp"
#include "ui/testing.hpp"

namespace fs = std::filesystem;
namespace ws = corvane::screens::workspace;

namespace {

using bench::median;

constexpr unsigned kEveryMs = 150;
constexpr int kAfter = 30;

class Screen : public ws::Workspace {
public:
    static inline Screen* last = nullptr;
    Screen() { last = this; }
};

gint64 now_us() { return g_get_monotonic_time(); }

struct Clicks {
    ws::WorkspaceState* state = nullptr;
    ui::internal::Renderer* renderer = nullptr;
    std::vector<std::string> repos;
    std::size_t next = 0;
    gint64 due = 0;
    gint64 clicked_due = 0;  // 0: no click waiting for its render
    std::vector<double> during, after;
    bool refreshing = true;
    guint timer = 0;
};

gboolean on_click(gpointer p) {
    auto* c = static_cast<Clicks*>(p);
    c->clicked_due = c->due;
    c->refreshing = c->state->probing.peek() > 0;
    ws::select_repo(*c->state, c->repos[c->next++ % c->repos.size()]);
    c->due = now_us() + gint64(kEveryMs) * 1000;
    c->timer = g_timeout_add(kEveryMs, on_click, c);
    return G_SOURCE_REMOVE;
}

// After each turn of the loop: a click whose render has run is timed.
void check(Clicks& c) {
    if (!c.clicked_due || c.renderer->pending()) return;
    (c.refreshing ? c.during : c.after).push_back(double(now_us() - c.clicked_due) / 1000.0);
    c.clicked_due = 0;
}

bool run(int count) {
    const fs::path root = bench::isolated_root("corvane-click-bench");
    if (root.empty()) return false;
    const fs::path folder = root / "work", origins = root / "origins";
    if (!bench::make_workspace_repo(folder, origins, 0)) return false;
    std::vector<std::string> repos{(folder / "repo00").string()};
    for (int i = 1; i < count; ++i) {
        const fs::path to = folder / fmt::format("repo{:02}", i);
        if (!bench::sh("cp -a " + bench::quote(repos.front()) + " " + bench::quote(to.string()))) return false;
        repos.push_back(to.string());
    }
    const std::string load_before = bench::load_average();

    ws::WorkspaceProps props;
    props.workspace = folder.string();
    props.settings = ui::Signal<services::store::LlmConfig>(services::store::LlmConfig{});
    props.light = ui::Signal<bool>(false);
    props.theme_pinned = ui::Signal<bool>(false);
    ui::testing::Harness h;
    h.mount(ui::child<Screen>(props));
    Clicks c;
    c.state = &Screen::last->state();
    c.renderer = &h.window().renderer();
    // Every other row, so each click changes the selection.
    for (std::size_t i = 0; i < repos.size(); i += 2) c.repos.push_back(repos[i]);
    if (c.repos.size() < 2) c.repos.push_back(repos.back());
    c.due = now_us() + gint64(kEveryMs) * 1000;
    c.timer = g_timeout_add(kEveryMs, on_click, &c);
    const gint64 start = now_us();
    while (c.state->probing.peek() > 0 || int(c.after.size()) < kAfter) {
        g_main_context_iteration(nullptr, TRUE);
        check(c);
        h.window().patches.clear();
        if (now_us() - start > gint64(900) * 1000 * 1000) {
            std::fprintf(stderr, "the refresh did not finish\n");
            return false;
        }
    }
    g_source_remove(c.timer);
    const bool shown = h.first(".sidebar-row-on") && !c.during.empty();
    auto top = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    fmt::print(
        "{} repositories: click to selected render during the refresh ({} clicks) median {:.1f} ms, worst {:.1f} "
        "ms; after it ({} clicks) median {:.1f} ms, worst {:.1f} ms; load {} -> {}{}\n",
        count, c.during.size(), c.during.empty() ? 0.0 : median(c.during), top(c.during), c.after.size(),
        median(c.after), top(c.after), load_before, bench::load_average(), shown ? "" : " (no row shown selected!)");
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(root, ec);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    runtime::ignore_sigpipe();
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {20, 200, 2000};
    for (int n : sizes)
        if (n < 1 || !run(n)) return 1;
    return 0;
}
