// A click on a sidebar row while the workspace's first refresh probes a
// folder of 20, 200 and 2 000 repositories, and after it; median and worst
// per phase, and the load average before and after each size.
//   - headless (the default): from the moment the click was due (a 150 ms
//     timer at default priority, the kind of source the page's messages come
//     in on) to the end of the render that shows the row selected, through
//     the screen's own selection handler; WebKit's painting not included;
//   - --window: in the program's own window (a child of the benchmark,
//     started as the program starts), from a real click (a button press and
//     release sent to the X server through XTest) to the first animation
//     frame of the page in which the clicked row carries "sidebar-row-on":
//     GTK's and WebKit's input path, the message to the program, its render,
//     the patch and the page's frame. A click every 150 ms on alternating rows
//     among the first ten in view, or when the one before takes longer, as
//     soon as it is painted (--steady: every 150 ms regardless, so the clicks
//     queue up behind each other); the pointer moves onto the row 60 ms
//     before. From the first rows until "⟳" stops; then, once the page has
//     noted those, 30 more. The page notes each click: where in its row it
//     landed (which tells the clicks apart), when its event came, when the
//     frame ran. A click sent before "⟳" stopped counts as during the
//     refresh, however late it is painted. Also the part from the page's
//     click event to the frame; the page's clock is read against the
//     benchmark's at the start and the end.
// Options: --sizes 20,200,2000 (or the sizes as arguments); --window, which
// needs a display with XTest; --floor, the same clicks in a bare web view
// beside the same children (below); --cgroup, the window in a CPU control
// group of its own (below; root only); --snapshot FILE, the program's
// document a few seconds into the refresh saved there, and --floor
// --document FILE, the floor showing that document instead of its list:
//   xvfb-run -a dbus-run-session -- build/bench/ui_click_bench --window
// Everything lives in a temporary folder with its own HOME and data folder;
// gh is a script on PATH that answers "[]", so nothing leaves the machine.
#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "bare_web_view.hpp"
#include "bench_support.hpp"
#include "runtime/async.hpp"
#include "runtime/process.hpp"
#include "screens/workspace/workspace.hpp"
#include "ui/internal.hpp"
#include "ui/testing.hpp"
#include "ui/web_host.hpp"
#include "workspace_screen.hpp"
#ifdef CORVANE_BENCH_XTEST
// Last: Xlib's macros (None, Status, True...) would reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#endif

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

// --- in the program's window ---

constexpr int kFromLeft = 40;     // past the dot and the forge icon
constexpr int kFromTop = 10;      // past the row's padding
constexpr int kDrainMs = 180000;  // for the clicks of the refresh to be noted
constexpr int kNoteMs = 15000;    // a click not noted by then went between rows
constexpr int kMoveMs = 60;       // from the pointer's move onto a row to the click

bool g_steady = false;   // --steady: every 150 ms, whether the click before is in or not
bool g_floor = false;    // --floor: the bare web view rather than the program's window
bool g_cgroup = false;   // --cgroup: the window's process tree in a CPU control group of its own (root only)
std::string g_snapshot;  // --snapshot FILE: the program's document a few seconds into the refresh, saved there
std::string g_document;  // --document FILE: the floor shows that document rather than its own list

// In the page: each trusted click on a row, when its event came and the first
// frame after the row carries "sidebar-row-on"; when the refresh began and
// when "⟳" stopped. take(rows) hands over the clicks done, "x y was lost dom
// painted patched;..." (x and y in the row; wall clock, ms), after "|" and the rows
// in view among the first ten ("left top width height;...") when asked. A
// click's "patched" is when its row took the class, before that frame.
constexpr const char* kClickScript = R"JS((function(){
if (window.__clk) return;
var C = window.__clk = {done: [], spun: false, overAt: 0};
function button(){ return document.querySelector('.sidebar-actions button'); }
function spinning(){ var b = button(); return !!b && b.classList.contains('spinning'); }
function wall(t){ return (performance.timeOrigin + t).toFixed(2); }
// Until the refresh begins, each frame looks; then the button's class is watched.
function watch(){
  if (!spinning()) { requestAnimationFrame(watch); return; }
  C.spun = true;
  var b = button();
  new MutationObserver(function(){
    C.overAt = b.classList.contains('spinning') ? 0 : performance.timeOrigin + performance.now();
  }).observe(b, {attributes: true, attributeFilter: ['class']});
}
requestAnimationFrame(watch);
document.addEventListener('click', function(e){
  var row = e.target && e.target.closest ? e.target.closest('.sidebar-row') : null;
  if (!row || !e.isTrusted) return;
  var box = row.getBoundingClientRect();
  var r = {x: e.clientX - box.left, y: e.clientY - box.top, was: row.classList.contains('sidebar-row-on'), lost: false,
           dom: performance.now(), patched: -1, painted: -1};
  if (r.was) { C.done.push(r); return; }
  var o = new MutationObserver(function(){
    if (!row.classList.contains('sidebar-row-on')) return;
    o.disconnect();
    r.patched = performance.now();
    requestAnimationFrame(function(){ if (r.lost) return; r.painted = performance.now(); C.done.push(r); });
  });
  o.observe(row, {attributes: true, attributeFilter: ['class']});
  setTimeout(function(){ if (r.painted < 0) { o.disconnect(); r.lost = true; C.done.push(r); } }, 10000);
}, true);
C.take = function(withRows){
  var rows = [], list = withRows && document.querySelector('.sidebar-list');
  if (list) {
    var box = list.getBoundingClientRect(), bottom = Math.min(box.bottom, window.innerHeight);
    var all = document.querySelectorAll('.sidebar-row');
    for (var i = 0; i < all.length && i < 10; i++) {
      var b = all[i].getBoundingClientRect();
      if (b.top >= box.top && b.bottom <= bottom) rows.push([b.left, b.top, b.width, b.height].map(Math.round).join(' '));
    }
  }
  var out = C.done.map(function(r){
    return [Math.round(r.x), Math.round(r.y), r.was ? 1 : 0, r.lost ? 1 : 0, wall(r.dom),
            r.painted < 0 ? -1 : wall(r.painted), r.patched < 0 ? -1 : wall(r.patched)].join(' ');
  });
  C.done = [];
  return rows.join(';') + '|' + out.join(';');
};
})();)JS";

// When "⟳" stopped, once the refresh that began is over: "⟳" still and no row
// unprobed ("…"); else 0. The rows in the document are not counted: they may
// come to be only those in view.
constexpr const char* kOverScript =
    "!!window.__clk && window.__clk.spun && !document.querySelector('.sidebar-actions button.spinning')"
    " && !document.querySelector('.sidebar-clean')"
    " ? (window.__clk.overAt || performance.timeOrigin + performance.now()).toFixed(2) : '0'";

double wall_ms() { return double(g_get_real_time()) / 1000.0; }

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// A script's string result without its quotes (the page's have no escapes).
std::string unquoted(const std::optional<std::string>& r) {
    return r && r->size() >= 2 && r->front() == '"' ? r->substr(1, r->size() - 2) : std::string();
}

// How far the page's clock (performance.timeOrigin + now) is ahead of ours,
// and the round trip it was read in: the quickest of five.
runtime::Task<void> say_clock(ui::Window& w) {
    double ahead = 0, trip = -1;
    for (int i = 0; i < 5; ++i) {
        const double a = wall_ms();
        auto r = co_await ui::web::evaluate(w, "performance.timeOrigin + performance.now()");
        const double b = wall_ms();
        if (r && (trip < 0 || b - a < trip)) {
            ahead = std::atof(r->c_str()) - (a + b) / 2;
            trip = b - a;
        }
    }
    if (trip >= 0) say(fmt::format("clock: {:.2f} {:.2f}", ahead, trip));
}

// The child's main loop from the refresh's start: its turns (poll to poll)
// over 30 and 100 ms, and the longest with the thread's CPU time in it.
struct Turns {
    GPollFunc poll = nullptr;
    gint64 left = 0, left_cpu = 0, longest = 0, longest_cpu = 0;
    int over30 = 0, over100 = 0;
};
Turns g_turns;

gint64 thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return gint64(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

gint timed_poll(GPollFD* fds, guint n, gint timeout) {
    Turns& t = g_turns;
    if (t.left) {
        const gint64 turn = now_us() - t.left;
        t.over30 += turn > 30000;
        t.over100 += turn > 100000;
        if (turn > t.longest) {
            t.longest = turn;
            t.longest_cpu = thread_cpu_us() - t.left_cpu;
        }
    }
    const gint r = t.poll(fds, n, timeout);
    t.left = now_us();
    t.left_cpu = thread_cpu_us();
    return r;
}

void time_turns() {
    g_turns.poll = g_main_context_get_poll_func(nullptr);
    g_main_context_set_poll_func(nullptr, timed_poll);
}

void turns_from_now() {
    g_turns.over30 = g_turns.over100 = 0;
    g_turns.longest = g_turns.longest_cpu = 0;
}

void say_turns() {
    say(fmt::format("turns: {} {} {:.1f} {:.1f}", g_turns.over30, g_turns.over100, g_turns.longest / 1000.0,
                    g_turns.longest_cpu / 1000.0));
}

// The child: once there are rows and the refresh has begun, says where the
// window is; then every 100 ms hands on what the page noted (the rows every
// second), and says when the refresh is over (twice seen, in a row).
runtime::Task<void> drive_page(std::string snapshot) {
    ui::Window* w = nullptr;
    for (;;) {
        co_await runtime::sleep(20);
        w = ui::current_window();
        if (!w || !ui::web::page_ready(*w)) continue;
        auto r = co_await ui::web::evaluate(
            *w, "!!window.__clk && window.__clk.spun && !!document.querySelector('.sidebar-row')");
        if (r && *r == "true") break;
    }
    gint x = 0, y = 0;
    if (auto* gtk = static_cast<GtkWidget*>(ui::web::native_window(w)))
        gdk_window_get_origin(gtk_widget_get_window(gtk), &x, &y);
    say(fmt::format("origin: {} {}", x, y));
    if (!snapshot.empty()) {
        // A few seconds in, when the rows in sight have been probed and the rest are being.
        co_await runtime::sleep(3000);
        const auto html = co_await ui::web::evaluate(*w, "document.documentElement.outerHTML");
        std::ofstream out(snapshot);
        if (html) out << nlohmann::json::parse(*html, nullptr, false).get<std::string>();
    }
    turns_from_now();
    co_await say_clock(*w);
    int seen = 0;
    for (int turn = 0;; ++turn) {
        auto r = co_await ui::web::evaluate(*w, turn % 10 ? "window.__clk.take(false)" : "window.__clk.take(true)");
        if (r) say("page: " + unquoted(r));
        if (seen < 2) {
            const std::string at = unquoted(co_await ui::web::evaluate(*w, kOverScript));
            seen = std::atof(at.c_str()) > 0 ? seen + 1 : 0;
            if (seen == 2) {
                say_turns();
                co_await say_clock(*w);
                say("refreshed: " + at);
            }
        }
        co_await runtime::sleep(100);
    }
}

int run_click_window(const std::string& folder, const std::string& snapshot) {
    time_turns();
    runtime::TaskScope scope;
    scope.spawn(drive_page(snapshot));
    return bench::run_program_window(ui::child<bench::ScriptedRoot>(bench::ScriptedRootProps{folder, kClickScript}));
}

// --- the floor: a bare web view ---
// The same click beside the same children, by the plainest means: a GTK
// window of the program's size with one web view (a context of its own)
// holding a plain list of the folder's first rows. A click on a row posts its
// index to this process, which answers with a script that marks the row
// selected. Once the page has painted, the probe's own commands run for every
// repository (bench::probe_floor_one, started as the program starts them),
// each repository on a thread of its own; as one ends, its row, when in the
// list, says "UNCOMMITTED" (each of the folder's repositories has changes)
// and its dot pulses as the program's awaiting dot does, and when all have,
// "⟳" stops turning. The two animations are the program's: they keep frames
// coming for as long as they run. The page carries the program's click
// script, and this process says what drive_page says. With --document the
// page is a document the program's window held (--snapshot) instead of the
// list, which tells what the frames cost for the document alone.

constexpr int kFloorRows = 60;  // about the program's: the rows in sight and a screenful either side

constexpr const char* kFloorPage = R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8"><style>
body{margin:0;font:13px sans-serif;display:flex;height:100vh;overflow:hidden}
.side{width:300px;display:flex;flex-direction:column;border-right:1px solid #ccc}
.sidebar-actions{padding:8px}
.sidebar-list{flex:1;overflow-y:auto}
.sidebar-row{padding:6px 10px;border-bottom:1px solid #eee;cursor:pointer}
.sidebar-row-on{background:#cde}
.branch{color:#666;font-size:12px}
.spinning{display:inline-block;animation:spin .9s linear infinite}
@keyframes spin{to{transform:rotate(360deg)}}
.dot{display:inline-block;width:7px;height:7px;border-radius:50%;margin-right:6px;background:#888}
.dot-awaiting{background:#c90;animation:pulse 1.4s ease-in-out infinite}
@keyframes pulse{0%,100%{opacity:1}50%{opacity:.35}}
</style></head><body><div class="side"><div class="sidebar-actions"><button class="spinning">⟳</button></div>
<div class="sidebar-list">@ROWS@</div></div><div class="main"></div></body></html>)HTML";

// The floor's own script, on its list or on a document of the program's: the
// rows are known by their order, which is the folder's.
constexpr const char* kFloorScript = R"JS(
var on = document.querySelector('.sidebar-row-on');
function rows(){ return document.querySelectorAll('.sidebar-row'); }
document.addEventListener('click', function(e){
  var r = e.target.closest ? e.target.closest('.sidebar-row') : null;
  if (!r) return;
  var all = rows();
  for (var i = 0; i < all.length; i++) if (all[i] === r) window.webkit.messageHandlers.floor.postMessage(String(i));
});
window.sel = function(i){
  var r = rows()[i];
  if (on) on.classList.remove('sidebar-row-on');
  on = r;
  r.classList.add('sidebar-row-on');
};
window.probed = function(i){
  var r = rows()[i], m = r && r.querySelector('.sidebar-clean');
  if (!m) return;
  m.textContent = 'UNCOMMITTED';
  m.className = 'sidebar-note status-awaiting';
  var d = r.querySelector('.dot');
  if (d) d.className = 'dot dot-awaiting';
};
window.over = function(){ document.querySelector('.sidebar-actions button').classList.remove('spinning'); };
requestAnimationFrame(function(){ requestAnimationFrame(function(){
  window.webkit.messageHandlers.floor.postMessage('ready'); }); });
)JS";

// The page of the floor: its own list, or (--document) a document the
// program's window held, without its scripts and its content policy; then
// the floor's script and the click script.
std::string floor_page(const std::string& rows, const std::string& document) {
    std::string page = document.empty() ? std::string(kFloorPage) : "<!DOCTYPE html>" + document;
    if (document.empty()) page.replace(page.find("@ROWS@"), 6, rows);
    for (auto at = page.find("<script"); at != std::string::npos; at = page.find("<script", at)) {
        const auto end = page.find("</script>", at);
        page.erase(at, end == std::string::npos ? std::string::npos : end + 9 - at);
    }
    for (auto at = page.find("<meta http-equiv"); at != std::string::npos; at = page.find("<meta http-equiv", at))
        page.erase(at, page.find('>', at) + 1 - at);
    const std::string scripts =
        std::string("<script>") + kFloorScript + "</script><script>" + kClickScript + "</script>";
    const auto body = page.rfind("</body>");
    page.insert(body == std::string::npos ? page.size() : body, scripts);
    return page;
}

struct Floor {
    WebKitWebView* view = nullptr;
    GtkWidget* win = nullptr;
    std::vector<std::string> repos;
    int left = 0;  // repositories not yet probed
    int seen = 0;  // the refresh seen over, in a row
    int turn = 0;
    bool started = false, located = false;
};

// Runs `js` in the page; `then` gets its value as text ("" when it failed).
void floor_eval(WebKitWebView* view, const std::string& js, std::function<void(const std::string&)> then = {}) {
    auto* done = new std::function<void(const std::string&)>(std::move(then));
    webkit_web_view_evaluate_javascript(
        view, js.data(), gssize(js.size()), nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
            std::unique_ptr<std::function<void(const std::string&)>> done(
                static_cast<std::function<void(const std::string&)>*>(p));
            GError* error = nullptr;
            std::string text;
            if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &error)) {
                char* s = jsc_value_to_string(v);
                text = s ? s : "";
                g_free(s);
                g_object_unref(v);
            } else {
                g_clear_error(&error);
            }
            if (*done) (*done)(text);
        },
        done);
}

// The quickest of five reads of the page's clock, then `then`.
void floor_clock(Floor* f, std::function<void()> then, int left = 5, double ahead = 0, double trip = -1) {
    if (left == 0) {
        if (trip >= 0) say(fmt::format("clock: {:.2f} {:.2f}", ahead, trip));
        if (then) then();
        return;
    }
    const double a = wall_ms();
    floor_eval(f->view, "performance.timeOrigin + performance.now()",
               [f, then = std::move(then), left, ahead, trip, a](const std::string& r) mutable {
                   const double b = wall_ms();
                   if (!r.empty() && (trip < 0 || b - a < trip)) {
                       ahead = std::atof(r.c_str()) - (a + b) / 2;
                       trip = b - a;
                   }
                   floor_clock(f, std::move(then), left - 1, ahead, trip);
               });
}

gboolean floor_take(gpointer p) {
    auto* f = static_cast<Floor*>(p);
    floor_eval(f->view, f->turn++ % 10 ? "window.__clk.take(false)" : "window.__clk.take(true)",
               [](const std::string& r) { say("page: " + r); });
    if (f->seen < 2)
        floor_eval(f->view, kOverScript, [f](const std::string& at) {
            if (f->seen >= 2) return;
            f->seen = std::atof(at.c_str()) > 0 ? f->seen + 1 : 0;
            if (f->seen == 2) {
                say_turns();
                floor_clock(f, [at] { say("refreshed: " + at); });
            }
        });
    return G_SOURCE_CONTINUE;
}

// Once the page has rows and has seen "⟳" spin: where the window is, the clock,
// then the page's notes every 100 ms.
gboolean floor_ready(gpointer p) {
    auto* f = static_cast<Floor*>(p);
    floor_eval(f->view, "!!window.__clk && window.__clk.spun && !!document.querySelector('.sidebar-row')",
               [f](const std::string& r) {
                   if (r != "true" || f->located) return;
                   f->located = true;
                   gint x = 0, y = 0;
                   gdk_window_get_origin(gtk_widget_get_window(f->win), &x, &y);
                   say(fmt::format("origin: {} {}", x, y));
                   turns_from_now();
                   floor_clock(f, [f] { g_timeout_add(100, floor_take, f); });
               });
    return f->located ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

struct Probed {
    Floor* floor;
    int index;
};

gboolean floor_probed(gpointer p) {
    std::unique_ptr<Probed> d(static_cast<Probed*>(p));
    Floor* f = d->floor;
    if (d->index < kFloorRows) floor_eval(f->view, fmt::format("window.probed({})", d->index));
    if (--f->left == 0) floor_eval(f->view, "window.over()");
    return G_SOURCE_REMOVE;
}

void floor_start(Floor* f) {
    f->left = int(f->repos.size());
    std::thread([f] {
        const std::string fields(services::probe::kPrFields);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < f->repos.size(); ++i)
            threads.emplace_back([f, i, &fields] {
                bench::probe_floor_one(f->repos[i], fields);
                g_idle_add_full(G_PRIORITY_DEFAULT, floor_probed, new Probed{f, int(i)}, nullptr);
            });
        for (auto& t : threads) t.join();
    }).detach();
}

void floor_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
    auto* f = static_cast<Floor*>(p);
    char* s = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const std::string m = s ? s : "";
    g_free(s);
    if (m == "ready") {
        if (!f->started) {
            f->started = true;
            floor_start(f);
            g_timeout_add(20, floor_ready, f);
        }
        return;
    }
    floor_eval(f->view, "window.sel(" + std::to_string(std::atoi(m.c_str())) + ")");
}

int run_floor_window(int argc, char** argv) {
    gtk_init(&argc, &argv);
    time_turns();
    static Floor f;
    for (const auto& e : fs::directory_iterator(argv[2]))
        if (e.is_directory()) f.repos.push_back(e.path().string());
    std::sort(f.repos.begin(), f.repos.end());
    std::string rows;
    for (int i = 0; i < kFloorRows && i < int(f.repos.size()); ++i)
        rows += fmt::format(
            "<div class=\"sidebar-row\"><div><span class=\"dot\"></span>{} "
            "<span class=\"sidebar-clean\">…</span></div>"
            "<div class=\"branch\">main</div></div>",
            fs::path(f.repos[std::size_t(i)]).filename().string());
    std::string document;
    if (argc > 3) {
        std::ifstream in(argv[3]);
        document.assign(std::istreambuf_iterator<char>(in), {});
        if (document.empty()) {
            std::fprintf(stderr, "no document in %s\n", argv[3]);
            return 1;
        }
    }
    const std::string page = floor_page(rows, document);
    char tmpl[] = "/tmp/click-floor-XXXXXX";
    const char* dir = g_mkdtemp(tmpl);
    const bench::BareWebView bare = bench::bare_web_view(dir, G_CALLBACK(floor_message), &f);
    f.win = bare.window;
    f.view = bare.view;
    webkit_web_view_load_html(f.view, page.c_str(), "about:blank");
    gtk_widget_show_all(f.win);
    bench::quit_on_sigterm();
    gtk_main();
    bench::sh(std::string("rm -rf ") + bench::quote(dir));
    // The probe threads may still run: leave without unwinding them.
    std::_Exit(0);
}

#ifdef CORVANE_BENCH_XTEST

struct Row {
    int left = 0, top = 0, width = 0, height = 0;
};

enum class Phase { During, After };

struct Sent {
    double at = 0;  // our wall clock, ms
    Phase phase = Phase::During;
};

// One timed click split along its path: from the press sent to the page's
// click event (X, GTK, the web process's input), from there to its row taking
// the class (the message, the program's render, the patch), and on to the frame.
struct Split {
    std::vector<double> input, to_patch, to_frame;
    void add(double sent, double dom, double patched, double painted) {
        input.push_back(dom - sent);
        to_patch.push_back(patched - dom);
        to_frame.push_back(painted - patched);
    }
};

struct Tally {
    std::vector<double> during, after, page_during, page_after;
    Split split_during, split_after;
    std::size_t noted = 0;  // clicks the page told of
    int lost = 0, missed = 0, unmatched = 0, late = 0;
};

std::vector<std::string> split(const std::string& s, char by) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < s.size()) {
        std::size_t end = s.find(by, at);
        if (end == std::string::npos) end = s.size();
        out.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Clicks are told apart by where they land in their row: click k at
// (kFromLeft + k % across, kFromTop + k / across % down).
struct WindowClicks {
    std::vector<Row> rows;
    std::vector<Sent> sent;
    int across = 0, down = 0;
    double over_at = 0;  // the page's: when "⟳" stopped
    Tally t;

    void place(std::size_t k, int& x, int& y) const {
        const Row& r = rows[k % rows.size()];
        x = r.left + kFromLeft + int(k % std::size_t(across));
        y = r.top + kFromTop + int(k / std::size_t(across) % std::size_t(down));
    }

    // The latest click that lands there, sent before the page's event for it.
    const Sent* match(int x, int y, double dom) const {
        const int a = x - kFromLeft, d = y - kFromTop;
        if (a < 0 || a >= across || d < 0 || d >= down) return nullptr;
        for (std::size_t k = sent.size(); k-- > 0;)
            if (int(k % std::size_t(across)) == a && int(k / std::size_t(across) % std::size_t(down)) == d &&
                sent[k].at <= dom)
                return &sent[k];
        return nullptr;
    }

    // One page line: the rows in view when given, and each click noted.
    void take(const std::string& text) {
        const auto bar = text.find('|');
        if (bar == std::string::npos) return;
        std::vector<Row> now;
        for (const auto& r : split(text.substr(0, bar), ';')) {
            Row row;
            if (std::sscanf(r.c_str(), "%d %d %d %d", &row.left, &row.top, &row.width, &row.height) == 4)
                now.push_back(row);
        }
        if (!now.empty()) rows = now;
        for (const auto& c : split(text.substr(bar + 1), ';')) {
            int x = 0, y = 0, was = 0, lost = 0;
            double dom = 0, painted = 0, patched = 0;
            if (std::sscanf(c.c_str(), "%d %d %d %d %lf %lf %lf", &x, &y, &was, &lost, &dom, &painted, &patched) != 7)
                continue;
            ++t.noted;
            const Sent* s = across ? match(x, y, dom) : nullptr;
            if (was) {  // on the row already selected (the rows moved): nothing to time
                ++t.missed;
            } else if (lost) {
                ++t.lost;
            } else if (!s) {
                ++t.unmatched;
            } else if (s->phase == Phase::During && over_at > 0 && s->at > over_at) {
                ++t.late;  // sent once "⟳" had stopped, before that was seen
            } else {
                const bool during = s->phase == Phase::During;
                (during ? t.during : t.after).push_back(painted - s->at);
                (during ? t.page_during : t.page_after).push_back(painted - dom);
                (during ? t.split_during : t.split_after).add(s->at, dom, patched, painted);
            }
        }
    }
};

// Lines from the child; raw reads, as a FILE's buffer would hide them from poll.
class Lines {
public:
    explicit Lines(int fd) : fd_(fd) {}
    // False when no line came within `timeout_ms`.
    bool next(std::string& line, int timeout_ms) {
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return true;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, std::max(0, timeout_ms)) <= 0) return false;
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                closed = true;
                return false;
            }
            buf_.append(chunk, std::size_t(n));
        }
    }
    bool closed = false;

private:
    int fd_;
    std::string buf_;
};

std::string figures(const std::vector<double>& v) {
    if (v.empty()) return "none";
    return fmt::format("median {:.1f} ms, worst {:.1f} ms", median(v), *std::max_element(v.begin(), v.end()));
}

// --cgroup: the window's process (and so all it starts: the web process and
// every child) in a CPU control group of its own, as a desktop's service
// manager places an application when the CPU controller is on. The kernel
// groups tasks by session only in the root group, so there the children stay
// in the application's group, where the idle policy ranks them below the
// window's threads; at the root each child's session is a group of its own.
// Root only; the version 1 CPU hierarchy or a version 2 one with its CPU
// controller. Empty when the group cannot be made or joined.
fs::path own_cpu_group(GPid pid) {
    std::error_code ec;
    fs::path base;
    if (fs::exists("/sys/fs/cgroup/cpu/cpu.shares", ec)) {
        base = "/sys/fs/cgroup/cpu";
    } else {
        std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
        std::string all((std::istreambuf_iterator<char>(controllers)), {});
        if (all.find("cpu") != std::string::npos) base = "/sys/fs/cgroup";
    }
    if (base.empty()) {
        std::fprintf(stderr, "no CPU control group hierarchy here\n");
        return {};
    }
    const fs::path group = base / fmt::format("corvane-click-bench-{}", pid);
    fs::create_directory(group, ec);
    std::ofstream procs(group / "cgroup.procs");
    procs << pid << std::endl;
    if (ec || !procs) {
        std::fprintf(stderr, "cannot make or join %s (root only)\n", group.c_str());
        return {};
    }
    return group;
}

// Removed once its last task has left (children the window left behind end soon).
void drop_cpu_group(const fs::path& group) {
    for (int i = 0; i < 100 && rmdir(group.c_str()) != 0 && errno == EBUSY; ++i) g_usleep(100 * 1000);
}

// Clicks every 150 ms (or, unless steady, once the page has noted the one
// before, when that takes longer) from the first rows until the refresh is
// over; then, once the page has noted them all, a pause and kAfter more.
bool run_window(const std::string& self, const fs::path& root, int count) {
    const fs::path folder = bench::workspace_folder(root / fmt::format("n{}", count), count);
    if (folder.empty()) return false;
    Display* x = XOpenDisplay(nullptr);
    int ev = 0, er = 0, major = 0, minor = 0;
    if (!x || !XTestQueryExtension(x, &ev, &er, &major, &minor)) {
        std::fprintf(stderr, "no X display with XTest\n");
        return false;
    }
    const std::string load_before = bench::load_average();
    GPid pid = 0;
    std::vector<std::string> args{self, g_floor ? "--floor-child" : "--window-child", folder.string()};
    if (!(g_floor ? g_document : g_snapshot).empty()) args.push_back(g_floor ? g_document : g_snapshot);
    FILE* in = bench::start_reading(args, pid);
    if (!in) return false;
    const fs::path group = g_cgroup ? own_cpu_group(pid) : fs::path();
    if (g_cgroup && group.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return false;
    }
    Lines lines(fileno(in));
    WindowClicks c;
    std::string line;
    int ox = 0, oy = 0;
    std::vector<std::string> clocks;
    std::string turns;
    enum { Waiting, During, Draining, After, Done } stage = Waiting;
    const double start = wall_ms();
    double next_click = 0, next_move = 0, drained = 0;
    std::size_t moved_for = std::size_t(-1);  // the click the pointer last moved for
    int after_sent = 0;
    auto target = [&](std::size_t k, int& px, int& py) {
        c.place(k, px, py);
        px += ox;
        py += oy;
    };
    while (stage != Done) {
        const double now = wall_ms();
        if (now - start > 900000 || lines.closed) {
            std::fprintf(stderr, "the window on %d repositories did not finish\n", count);
            break;
        }
        const bool in = g_steady || c.t.noted >= c.sent.size() || now - c.sent.back().at > kNoteMs;
        const bool clicking = (stage == During || (stage == After && after_sent < kAfter)) && in && c.across > 0;
        // The pointer moves onto the next row a while before each click, as a
        // hand does (a press that comes with its move is not always taken).
        if (clicking && moved_for != c.sent.size() && now >= next_move) {
            int px = 0, py = 0;
            target(c.sent.size(), px, py);
            XTestFakeMotionEvent(x, -1, px, py, CurrentTime);
            XFlush(x);
            moved_for = c.sent.size();
            next_click = std::max(next_click, now + kMoveMs);
        }
        if (clicking && moved_for == c.sent.size() && now >= next_click) {
            const double at = wall_ms();
            XTestFakeButtonEvent(x, 1, 1, CurrentTime);
            XTestFakeButtonEvent(x, 1, 0, CurrentTime);
            XFlush(x);
            c.sent.push_back({at, stage == During ? Phase::During : Phase::After});
            if (stage == After) ++after_sent;
            next_click = at + kEveryMs;
            next_move = at + kEveryMs - kMoveMs;
        }
        if (stage == Draining) {
            // Steady clicks never noted (between rows) are waited for to the end.
            const bool all_in = c.t.noted == c.sent.size() || (!g_steady && now - c.sent.back().at > kNoteMs);
            drained = !all_in ? 0 : drained > 0 ? drained : now;
            if ((drained > 0 && now - drained > 1000) || now - c.over_at > kDrainMs) {
                stage = After;
                next_click = next_move = now;
            }
        }
        if (stage == After && after_sent == kAfter && (c.t.noted == c.sent.size() || now - next_click > kNoteMs))
            stage = Done;
        double wait =
            clicking ? std::min({50.0, next_click - now, moved_for != c.sent.size() ? next_move - now : 50.0}) : 20;
        if (!lines.next(line, int(std::max(0.0, wait)))) continue;
        if (line.rfind("origin: ", 0) == 0) {
            std::sscanf(line.c_str() + 8, "%d %d", &ox, &oy);
        } else if (line.rfind("turns: ", 0) == 0) {
            turns = line.substr(7);
        } else if (line.rfind("clock: ", 0) == 0) {
            clocks.push_back(line.substr(7));
        } else if (line.rfind("refreshed: ", 0) == 0) {
            c.over_at = std::atof(line.c_str() + 11);
            stage = Draining;
        } else if (line.rfind("page: ", 0) == 0) {
            c.take(line.substr(6));
            if (stage == Waiting && c.rows.size() >= 2) {
                c.across = std::clamp(c.rows.front().width - kFromLeft - 20, 10, 200);
                c.down = std::clamp(c.rows.front().height - 2 * kFromTop, 1, 20);
                stage = During;
                next_click = next_move = wall_ms();
            }
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    std::fclose(in);
    XCloseDisplay(x);
    if (!group.empty()) drop_cpu_group(group);
    if (stage != Done) return false;
    std::string clock;
    for (const auto& l : clocks) {
        double off = 0, trip = 0;
        std::sscanf(l.c_str(), "%lf %lf", &off, &trip);
        clock += fmt::format("{}{:+.1f} ms (read in {:.1f})", clock.empty() ? "" : ", ", off, trip);
    }
    const Tally& t = c.t;
    fmt::print(
        "{} repositories, {}: click to the frame that paints its row selected, during the refresh ({} "
        "clicks) {}; after it ({} clicks) {}. Of that, from the page's click event: during {}; after {}. {} clicks "
        "sent, {} not noted in the page (between rows), {} on the row already selected, {} sent as the refresh ended, "
        "{} not painted in 10 s, {} not matched; the page's clock against ours {}; load {} -> {}\n",
        count, g_floor ? "in the bare web view (the floor)" : "in the window", t.during.size(), figures(t.during),
        t.after.size(), figures(t.after), figures(t.page_during), figures(t.page_after), c.sent.size(),
        c.sent.size() - t.noted, t.missed, t.late, t.lost, t.unmatched, clock, load_before, bench::load_average());
    auto split = [](const char* phase, const Split& s) {
        fmt::print("  {}: press to the page's click event {}; to the row's class {}; to the frame {}\n", phase,
                   figures(s.input), figures(s.to_patch), figures(s.to_frame));
    };
    split("during", t.split_during);
    split("after", t.split_after);
    int over30 = 0, over100 = 0;
    double longest = 0, longest_cpu = 0;
    if (std::sscanf(turns.c_str(), "%d %d %lf %lf", &over30, &over100, &longest, &longest_cpu) == 4)
        fmt::print(
            "  the child's main loop during the refresh: {} turns over 30 ms, {} over 100 ms, the longest {:.1f} ms "
            "({:.1f} ms of its CPU){}\n",
            over30, over100, longest, longest_cpu, g_cgroup ? "; in a CPU group of its own" : "");
    std::fflush(stdout);
    return true;
}

int window_mode(const std::string& self, const std::vector<int>& sizes) {
    const fs::path root = bench::isolated_root("corvane-click-window-bench");
    if (root.empty()) return 1;
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("SHELL", "/bin/sh", 1);
    for (int n : sizes)
        if (!run_window(self, root, n)) return 1;
    bench::sh("rm -rf " + bench::quote(root.string()));
    return 0;
}

#else

int window_mode(const std::string&, const std::vector<int>&) {
    std::fprintf(stderr, "built without XTest (libxtst): no --window\n");
    return 2;
}

#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--window-child")
        return run_click_window(argv[2], argc > 3 ? argv[3] : "");
    if (argc >= 3 && std::string(argv[1]) == "--floor-child") return run_floor_window(argc, argv);
    runtime::ignore_sigpipe();
    std::vector<int> sizes;
    bool window = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--window")
            window = true;
        else if (a == "--steady")
            g_steady = true;
        else if (a == "--floor")
            g_floor = window = true;
        else if (a == "--cgroup")
            g_cgroup = true;
        else if (a == "--snapshot" && i + 1 < argc)
            g_snapshot = fs::absolute(argv[++i]).string();
        else if (a == "--document" && i + 1 < argc)
            g_document = fs::absolute(argv[++i]).string();
        else if (a == "--sizes" && i + 1 < argc)
            sizes = bench::size_list(argv[++i]);
        else
            sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty()) sizes = {20, 200, 2000};
    if (window) return window_mode(argv[0], sizes);
    for (int n : sizes)
        if (n < 1 || !run(n)) return 1;
    return 0;
}
