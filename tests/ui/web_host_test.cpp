// The real window: a WebKit page fed by the renderer. Needs a display
// (CI runs under xvfb-run -a dbus-run-session); skipped without one.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "ui/internal.hpp"
#include "ui/testing.hpp"
#include "ui/ui.hpp"
#include "ui/web_host.hpp"

using nlohmann::json;

namespace {

// A test component whose body is swapped per test. render reads all three signals with get()
// before calling body, and tests change these signals to bring on a new render pass.
class Page : public ui::Component {
public:
    // Each test assigns this before opening a window. It is static so it can be set before any
    // Page exists, and every Page shares it, including the one in a second window.
    static inline std::function<ui::Element(Page&)> body;
    // The most recently constructed Page, so tests can change its signals from outside. With two
    // windows open, it points to the later one.
    static inline Page* self = nullptr;
    ui::Signal<int> clicks{0};
    ui::Signal<std::string> typed{""};
    ui::Signal<bool> ticked{false};
    Page() { self = this; }
    ui::Element render() override {
        clicks.get();
        typed.get();
        ticked.get();
        return body(*this);
    }
};

class WebWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips when either there is no DISPLAY variable or ui::web::available() reports false, so
        // a missing display never counts as a failure.
        if (!std::getenv("DISPLAY") || !ui::web::available()) GTEST_SKIP() << "no display";
    }

    // Opens a window whose data dir lies under the isolated environment, then waits up to 30 s for
    // the page to be ready. On timeout the EXPECT records a failure but the window is still
    // returned and settled.
    ui::Window& open() {
        ui::WindowConfig cfg;
        cfg.title = "test window";
        cfg.data_dir = (env_.data_home() / "Corvane").string();
        ui::Window& w = ui::web::open(cfg, ui::child<Page>());
        EXPECT_TRUE(support::wait_until([&] { return ui::web::page_ready(w); }, 30000)) << "page never loaded";
        settle(w);
        return w;
    }
    // Lets the render pass and the page catch up.
    void settle(ui::Window& w) {
        // Waits up to 5 s for the renderer's queue to drain, then does a script round trip.
        support::wait_until([&] { return !w.renderer().pending(); }, 5000);
        eval(w, "1");  // a round trip: every earlier script has run
    }
    // Runs the script and waits up to 10 s for its result, then parses that result as JSON text.
    // The script's last value must therefore be JSON-representable. On failure it returns a JSON
    // null, so later comparisons fail instead of reading garbage.
    json eval(ui::Window& w, const std::string& script) {
        auto r = support::run_task(ui::web::evaluate(w, script), 10000);
        if (!r) {
            ADD_FAILURE() << "script failed: " << script;
            return nullptr;
        }
        return json::parse(*r);
    }
    bool wait_js(ui::Window& w, const std::string& cond) {
        // The !!( ) wrapper turns any truthy value into true, so a found element counts as a met
        // condition.
        return support::wait_until([&] { return eval(w, "!!(" + cond + ")") == true; }, 10000);
    }

    // A per-test isolated environment. Each window's data_dir is placed under its data_home().
    support::IsolatedEnv env_;
};

TEST_F(WebWindow, OutsideTextBecomesTextNodesAndNoElement) {
    // Each entry carries markup, an inline event handler, entities, escapes, a raw multibyte
    // sequence, backticks or a template placeholder, any of which would change the page if it were
    // parsed instead of shown.
    const std::vector<std::string> hostile = {"<script>window.__x=1</script>", "<img src=x onerror=\"window.__x=2\">",
                                              "\"quotes\" & 'apostrophes' &amp; <b>",
                                              "line\nbreak\ttab \xe2\x80\xa8 \\ `${x}` </script>"};
    Page::body = [&](Page&) {
        std::vector<ui::Element> rows;
        // Each string goes into both the text and the title attribute, so both paths are checked
        // against the same input.
        for (auto& s : hostile) rows.push_back(ui::div({ui::cls("row"), ui::title(s)}, s));
        return ui::div({ui::cls("rows")}, std::move(rows));
    };
    auto& w = open();
    // Four rows, one per entry of hostile.
    ASSERT_TRUE(wait_js(w, "document.querySelectorAll('.row').length === 4"));
    EXPECT_EQ(eval(w, "Array.from(document.querySelectorAll('.row')).map(e => e.textContent)"), json(hostile));
    EXPECT_EQ(eval(w, "Array.from(document.querySelectorAll('.row')).map(e => e.title)"), json(hostile));
    // No element built from markup in the strings may exist.
    EXPECT_EQ(eval(w, "document.querySelectorAll('img, b').length"), 0);
    EXPECT_EQ(eval(w, "document.querySelectorAll('body script').length"), 0);
    // Each row has exactly one child, and that child is a text node, so no string was split or
    // parsed.
    EXPECT_EQ(eval(w,
                   "Array.from(document.querySelectorAll('.row')).every(e => e.childNodes.length === 1 && "
                   "e.firstChild.nodeType === Node.TEXT_NODE)"),
              true);
    // Neither the script nor the onerror handler ran, so __x was never defined.
    EXPECT_EQ(eval(w, "typeof window.__x"), "undefined");
    ui::web::close(w);
}

TEST_F(WebWindow, GrowingTextIsShownWholeAfterAppends) {
    // Static because the body lambda captures nothing and still has to reach it.
    static base::SharedText log;
    log = "build started\n";
    Page::body = [](Page& p) {
        // Reading clicks with get() ties this render to clicks, so bumping clicks brings on a new
        // pass that re-reads log.
        p.clicks.get();
        return ui::pre({ui::cls("log")}, log);
    };
    auto& w = open();
    ASSERT_TRUE(wait_js(w, "document.querySelector('.log')"));
    std::string want = log.str();
    for (int i = 0; i < 50; ++i) {
        const std::string line = i == 25 ? "<img src=x onerror=\"window.__x=1\"> & </pre>\n"
                                         : "compiling file_" + std::to_string(i) + ".cpp\n";
        log += line;
        want += line;
        Page::self->clicks.update([](int& n) { ++n; });
        if (i % 10 == 0) settle(w);  // some lines on their own, some several to a pass
    }
    settle(w);
    // want.size() counts bytes. Every line is ASCII, so it equals the JavaScript string length.
    EXPECT_TRUE(wait_js(w, "document.querySelector('.log').textContent.length === " + std::to_string(want.size())));
    EXPECT_EQ(eval(w, "document.querySelector('.log').textContent"), want);
    // A single child node shows the text was appended to one node, not added as a node per line.
    EXPECT_EQ(eval(w, "document.querySelector('.log').childNodes.length"), 1) << "one text node, appended to";
    EXPECT_EQ(eval(w, "document.querySelectorAll('img').length"), 0);

    // Assigning shorter text must replace the whole content, not append to it.
    log = "replaced";
    Page::self->clicks.update([](int& n) { ++n; });
    settle(w);
    EXPECT_TRUE(wait_js(w, "document.querySelector('.log').textContent === 'replaced'"));
    EXPECT_EQ(eval(w, "typeof window.__x"), "undefined");
    ui::web::close(w);
}

TEST_F(WebWindow, EventsComeBackAndPatchesApply) {
    Page::body = [](Page& p) {
        // The button label comes from clicks, the field and echo mirror typed, and the checkbox
        // shows ticked.
        return ui::div({},
                       ui::button({ui::cls("btn"), ui::on_click([&p] { p.clicks.update([](int& n) { ++n; }); })},
                                  "clicked " + std::to_string(p.clicks.peek())),
                       ui::input({ui::cls("field"), ui::value(p.typed.peek()),
                                  ui::on_input([&p](const ui::Event& e) { p.typed.set(e.value); })}),
                       ui::span({ui::cls("echo")}, p.typed.peek()),
                       // Refuses every change: the page must be set back.
                       ui::input({ui::cls("tick"), ui::type("checkbox"), ui::checked(p.ticked.peek()),
                                  ui::on_change([](const ui::Event&) {})}),
                       ui::svg({ui::attr("width", "10")}, ui::circle({ui::attr("r", "4")})),
                       ui::select({ui::cls("pick"), ui::value("b")}, ui::option({ui::attr("value", "a")}, "A"),
                                  ui::option({ui::attr("value", "b")}, "B")));
    };
    auto& w = open();
    ASSERT_TRUE(wait_js(w, "document.querySelector('.btn')"));
    // Two clicks in one script, so both events must come back and give 'clicked 2'.
    eval(w, "document.querySelector('.btn').click(); document.querySelector('.btn').click();");
    EXPECT_TRUE(wait_js(w, "document.querySelector('.btn').textContent === 'clicked 2'"));

    // Sets the value and dispatches a bubbling input event, as typing would.
    eval(w,
         "var f = document.querySelector('.field'); f.value = 'héllo'; "
         "f.dispatchEvent(new Event('input', {bubbles: true}));");
    EXPECT_TRUE(wait_js(w, "document.querySelector('.echo').textContent === 'héllo'"));
    // The non-ASCII text reached the C++ signal intact.
    EXPECT_EQ(Page::self->typed.peek(), "héllo");
    // getAttribute yields null, which arrives as JSON null.
    EXPECT_EQ(eval(w, "document.querySelector('.field').getAttribute('value')"), nullptr)
        << "value is a property, not an attribute";

    // The click flips checked in the page, but the handler leaves ticked false, so the page must
    // be set back to unchecked.
    eval(w, "document.querySelector('.tick').click();");
    settle(w);
    EXPECT_TRUE(wait_js(w, "document.querySelector('.tick').checked === false"));

    // The circle must be created in the SVG namespace, not as an HTML element.
    EXPECT_EQ(eval(w, "document.querySelector('circle').namespaceURI"), "http://www.w3.org/2000/svg");
    // The select shows 'b' even though its value is given before its options.
    EXPECT_EQ(eval(w, "document.querySelector('.pick').value"), "b");
    ui::web::close(w);
}

TEST_F(WebWindow, PageRefusesForeignScriptAndNavigation) {
    Page::body = [](Page&) {
        return ui::div({}, ui::a({ui::cls("away"), ui::href("corvane://app/elsewhere")}, "away"));
    };
    auto& w = open();
    // Only our own scheme's script runs: an inline script added to the page does not.
    eval(w,
         "var s = document.createElement('script'); s.textContent = 'window.__inline = 1'; "
         "document.body.appendChild(s); 0;");
    EXPECT_EQ(eval(w, "typeof window.__inline"), "undefined");
    // Scripts we evaluate do run (the stylesheet is injected this way).
    w.eval("document.body.dataset.mark = 'set';");
    settle(w);
    EXPECT_EQ(eval(w, "document.body.dataset.mark"), "set");

    // Both a link click and a location assignment aim at other addresses under the app's own
    // scheme.
    eval(w, "document.querySelector('.away').click();");
    eval(w, "location.href = 'corvane://app/?other';");
    // Pumps the main loop about 20 × 10 ms = 200 ms, giving any navigation time to start.
    for (int i = 0; i < 20; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(10000);
    }
    // The same URL, with the mark still set, shows no new document was loaded.
    EXPECT_EQ(eval(w, "location.href"), "corvane://app/");
    EXPECT_EQ(eval(w, "document.body.dataset.mark"), "set") << "the document was replaced";
    ui::web::close(w);
}

TEST_F(WebWindow, TitleAndFurtherWindows) {
    Page::body = [](Page&) { return ui::div({ui::cls("p")}, "page"); };
    auto& w = open();
    EXPECT_EQ(w.title(), "test window");
    // A round trip of a title holding a non-ASCII dash.
    w.set_title("Corvane 0.1.15 — repo");
    EXPECT_EQ(w.title(), "Corvane 0.1.15 — repo");
    EXPECT_TRUE(w.is_visible());
    EXPECT_FALSE(w.is_minimized());
    // Counts relative to before, since earlier windows may still be closing.
    std::size_t before = ui::web::window_count();
    ui::WindowConfig cfg;
    cfg.title = "second";
    // Builds a new Page for the second window, so Page::self now points to it.
    auto& second = w.open_window(ui::child<Page>(), cfg);
    EXPECT_EQ(ui::web::window_count(), before + 1);
    EXPECT_TRUE(support::wait_until([&] { return ui::web::page_ready(second); }, 30000));
    EXPECT_EQ(second.title(), "second");
    ui::web::close(second);
    // Closing may finish later, hence the wait.
    EXPECT_TRUE(support::wait_until([&] { return ui::web::window_count() == before; }, 5000));
    ui::web::close(w);
}

// The window's web view, under the overlay of the GTK window that holds it.
WebKitWebView* view_of(ui::Window& w) {
    // Depends on this exact nesting: native window, then an overlay, then the web view.
    GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(ui::web::native_window(&w)));
    return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(overlay)));
}

// The first widget under `root` (internal children included) that `match` accepts.
GtkWidget* find_widget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
    // Searches depth first, checking each node before its children, and returns nullptr when
    // nothing matches.
    if (match(root)) return root;
    GtkWidget* found = nullptr;
    if (GTK_IS_CONTAINER(root)) {
        // Bundles pointers because the C callback receives a single gpointer and must capture
        // nothing to convert to a function pointer.
        struct Walk {
            const std::function<bool(GtkWidget*)>* match;
            GtkWidget** found;
        } walk{&match, &found};
        gtk_container_forall(
            GTK_CONTAINER(root),
            [](GtkWidget* child, gpointer p) {
                auto* wk = static_cast<Walk*>(p);
                // Once found is set, the remaining siblings are no longer searched.
                if (!*wk->found) *wk->found = find_widget(child, *wk->match);
            },
            &walk);
    }
    return found;
}

// The window's native "Reload" button, when it is shown.
GtkWidget* shown_reload_button(ui::Window& w) {
    // gtk_button_get_label can return null for buttons without a label, hence the check before
    // building a string.
    GtkWidget* b = find_widget(GTK_WIDGET(ui::web::native_window(&w)), [](GtkWidget* x) {
        return GTK_IS_BUTTON(x) && gtk_button_get_label(GTK_BUTTON(x)) &&
               std::string(gtk_button_get_label(GTK_BUTTON(x))) == "Reload";
    });
    // A Reload button that exists but is hidden also yields nullptr.
    return b && gtk_widget_is_visible(b) ? b : nullptr;
}

// What the window was given before its page loaded (the tree, scripts)
// reaches the page once, in order, and a script that throws stops nothing
// after it.
TEST_F(WebWindow, WhatComesBeforeThePageLoadsRunsOnceInOrder) {
    Page::body = [](Page& p) { return ui::div({ui::cls("page")}, "clicked " + std::to_string(p.clicks.peek())); };
    ui::WindowConfig cfg;
    cfg.title = "test window";
    cfg.data_dir = (env_.data_home() / "Corvane").string();
    ui::Window& w = ui::web::open(cfg, ui::child<Page>());
    // Waiting for the renderer makes sure the tree is queued before the scripts, so the first
    // script sees one .page element.
    support::wait_until([&] { return !w.renderer().pending(); }, 5000);  // the tree is queued first
    // The page must not be ready yet, or this test would not cover what is queued before loading.
    ASSERT_FALSE(ui::web::page_ready(w));
    w.eval("window.__seen = (window.__seen || []).concat(document.querySelectorAll('.page').length);");
    // Throws, yet every later script must still run.
    w.eval("throw new Error('a script that fails');");
    w.eval("window.__seen = window.__seen.concat('after');");
    // Ends in a line comment. Had the scripts been joined without line breaks, the comment would
    // swallow what follows.
    w.eval("window.__seen = window.__seen.concat('unclosed'); // a comment at the end");
    ASSERT_TRUE(support::wait_until([&] { return ui::web::page_ready(w); }, 30000)) << "page never loaded";
    settle(w);
    // The 1 shows the tree arrived first, and the throwing script left no entry.
    EXPECT_EQ(eval(w, "window.__seen"), json::parse(R"([1, "after", "unclosed"])"));
    EXPECT_EQ(eval(w, "document.querySelectorAll('.page').length"), 1);
    // Patches after the page is ready still apply.
    Page::self->clicks.set(3);
    EXPECT_TRUE(wait_js(w, "document.querySelector('.page').textContent === 'clicked 3'"));
    // Still three entries, so the queued scripts were not run again when the patch applied.
    EXPECT_EQ(eval(w, "window.__seen.length"), 3);
    ui::web::close(w);
}

TEST_F(WebWindow, ADeadWebProcessGetsAFreshPageWithTheCurrentTree) {
    Page::body = [](Page& p) {
        return ui::div({ui::cls("page")},
                       ui::button({ui::cls("btn"), ui::on_click([&p] { p.clicks.update([](int& n) { ++n; }); })},
                                  "clicked " + std::to_string(p.clicks.peek())),
                       ui::span({ui::cls("echo")}, p.typed.peek()));
    };
    auto& w = open();
    // Scripts are kept per named slot. A second script under "mark" replaces the first.
    w.eval_in_every_page("mark", "document.body.dataset.mark = 'first';");
    w.eval_in_every_page("mark", "document.body.dataset.mark = 'second';");  // replaces the slot's script
    // Guarded by an id so that repeated runs still leave one style element.
    w.eval_in_every_page("sheet",
                         "if(!document.getElementById('sheet')){var s=document.createElement('style');"
                         "s.id='sheet';document.head.appendChild(s);}");
    eval(w, "document.querySelector('.btn').click();");
    ASSERT_TRUE(wait_js(w, "document.querySelector('.btn').textContent === 'clicked 1'"));
    // Marks the old document so a fresh one can be told apart.
    eval(w, "window.__old = 1;");

    // Captures logging from here on, so only lines about the crash are counted.
    support::LogCapture log;
    webkit_web_view_terminate_web_process(view_of(w));
    ASSERT_TRUE(support::wait_until([&] { return !ui::web::page_ready(w); }, 10000));
    // Changes while the page is gone reach the fresh one.
    Page::self->typed.set("while away");
    Page::self->clicks.set(5);
    ASSERT_TRUE(support::wait_until([&] { return ui::web::page_ready(w); }, 30000)) << "the page never came back";
    settle(w);
    EXPECT_EQ(eval(w, "typeof window.__old"), "undefined") << "a fresh document";
    EXPECT_TRUE(wait_js(w,
                        "document.querySelector('.btn') && document.querySelector('.btn').textContent === "
                        "'clicked 5'"));
    EXPECT_EQ(eval(w, "document.querySelector('.echo').textContent"), "while away");
    EXPECT_EQ(eval(w, "document.querySelectorAll('.page').length"), 1) << "one tree, no leftovers of old patches";
    // 'second' shows the slot kept its latest script and ran it in the new page.
    EXPECT_EQ(eval(w, "document.body.dataset.mark"), "second");
    EXPECT_EQ(eval(w, "document.querySelectorAll('#sheet').length"), 1);
    // It answers clicks again.
    eval(w, "document.querySelector('.btn').click();");
    EXPECT_TRUE(wait_js(w, "document.querySelector('.btn').textContent === 'clicked 6'"));
    // Exactly one log line, naming the web process and the window title.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("web process"), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[0].find("test window"), std::string::npos) << log.lines[0];
    ui::web::close(w);
}

TEST_F(WebWindow, APageThatKeepsDyingIsLoadedAgainLaterEachTimeThenLeftToTheUser) {
    Page::body = [](Page& p) { return ui::div({ui::cls("page")}, "clicked " + std::to_string(p.clicks.peek())); };
    auto& w = open();
    support::LogCapture log;
    // When the web process was found dead, and when the next page started loading.
    struct Times {
        gint64 died = 0, load_started = 0;
    } times;
    // The unary + turns each captureless lambda into a plain function pointer for G_CALLBACK.
    const gulong watch_death =
        g_signal_connect(view_of(w), "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
                             static_cast<Times*>(p)->died = g_get_monotonic_time();
                         }),
                         &times);
    const gulong watch_load =
        g_signal_connect(view_of(w), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                             if (e == WEBKIT_LOAD_STARTED)
                                 static_cast<Times*>(p)->load_started = g_get_monotonic_time();
                         }),
                         &times);
    // The pause before each new page doubles from half a second.
    for (gint64 pause_ms : {500, 1000, 2000}) {
        webkit_web_view_terminate_web_process(view_of(w));
        ASSERT_TRUE(support::wait_until([&] { return !ui::web::page_ready(w); }, 10000));
        ASSERT_TRUE(support::wait_until([&] { return ui::web::page_ready(w); }, 30000)) << "after " << pause_ms;
        // Microseconds divided by 1000 gives milliseconds. For example, died at 0 and load_started
        // at 510000 gives 510, which is at least 500.
        EXPECT_GE((times.load_started - times.died) / 1000, pause_ms) << "loaded again too soon";
        EXPECT_EQ(shown_reload_button(w), nullptr);
        settle(w);
    }
    // The fourth death within a minute: no new page, and the window says so.
    Page::self->clicks.set(7);
    webkit_web_view_terminate_web_process(view_of(w));
    ASSERT_TRUE(support::wait_until([&] { return shown_reload_button(w) != nullptr; }, 10000));
    // Waits 4.5 s, longer than the next doubled pause of 4000 ms would be.
    EXPECT_FALSE(support::wait_until([&] { return ui::web::page_ready(w); }, 4500)) << "loaded again on its own";
    GtkWidget* text = find_widget(GTK_WIDGET(ui::web::native_window(&w)), [](GtkWidget* x) {
        return GTK_IS_LABEL(x) &&
               std::string(gtk_label_get_text(GTK_LABEL(x))).find("stopped working") != std::string::npos;
    });
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(gtk_widget_is_visible(text));
    // Three lines come from the reloaded deaths and the fourth from giving up.
    ASSERT_EQ(log.lines.size(), 4u);
    EXPECT_NE(log.lines[3].find("not loading it again"), std::string::npos) << log.lines[3];

    // "Reload" brings the page back with the tree as it is now, and hides the message.
    gtk_button_clicked(GTK_BUTTON(shown_reload_button(w)));
    ASSERT_TRUE(support::wait_until([&] { return ui::web::page_ready(w); }, 30000));
    settle(w);
    EXPECT_EQ(shown_reload_button(w), nullptr);
    EXPECT_TRUE(wait_js(w, "document.querySelector('.page').textContent === 'clicked 7'"));
    // It starts counting afresh: the next death loads the page again on its own.
    webkit_web_view_terminate_web_process(view_of(w));
    ASSERT_TRUE(support::wait_until([&] { return !ui::web::page_ready(w); }, 10000));
    EXPECT_TRUE(support::wait_until([&] { return ui::web::page_ready(w); }, 30000));
    EXPECT_EQ(shown_reload_button(w), nullptr);
    // Disconnected before closing because the handlers hold a pointer to times, which lives on the
    // stack.
    g_signal_handler_disconnect(view_of(w), watch_death);
    g_signal_handler_disconnect(view_of(w), watch_load);
    ui::web::close(w);
}

TEST_F(WebWindow, NoBrowserContextMenu) {
    Page::body = [](Page&) { return ui::div({ui::cls("p")}, "page"); };
    auto& w = open();
    WebKitContextMenu* menu = webkit_context_menu_new();
    // A right-button press, emitted straight into the view's context-menu signal.
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.button = 3;
    gboolean handled = FALSE;
    // Passes the menu, the event, no hit-test result, and a place for the return value. TRUE means
    // a handler stopped the default menu.
    g_signal_emit_by_name(view_of(w), "context-menu", menu, event, nullptr, &handled);
    EXPECT_TRUE(handled) << "the menu (Back, Forward, Reload) would be shown";
    gdk_event_free(event);
    g_object_unref(menu);
    ui::web::close(w);
}

}  // namespace

namespace {

TEST(DeadPage, LoadedAgainAfterAPauseThatDoublesThenGivenUp) {
    using ui::web::reload_delay_ms;
    // recent holds death times in microseconds, and s is one second in them.
    const std::int64_t s = 1000000;
    std::vector<std::int64_t> recent;
    // No earlier deaths gives 500. Deaths at 101 s and 103 s within the minute double it to 1000
    // and then 2000.
    EXPECT_EQ(reload_delay_ms(recent, 100 * s), 500u);
    EXPECT_EQ(reload_delay_ms(recent, 101 * s), 1000u);
    EXPECT_EQ(reload_delay_ms(recent, 103 * s), 2000u);
    // Deaths given up on are still recorded, as the 175 s case shows.
    EXPECT_EQ(reload_delay_ms(recent, 110 * s), std::nullopt) << "the fourth death within a minute";
    EXPECT_EQ(reload_delay_ms(recent, 120 * s), std::nullopt);
    // Deaths more than a minute ago no longer count.
    EXPECT_EQ(reload_delay_ms(recent, 175 * s), 1000u) << "of the others, only the one at 120 s";
    recent.clear();
    EXPECT_EQ(reload_delay_ms(recent, 100 * s), 500u);
    // 161 s is more than 60 s after 100 s, so this death counts as the first again. At 170 s, the
    // death at 161 s still counts, giving 1000.
    EXPECT_EQ(reload_delay_ms(recent, 161 * s), 500u);
    EXPECT_EQ(reload_delay_ms(recent, 170 * s), 1000u);
}

// Parts that are left out become 0. Empty parts, a fourth part, suffixes and surrounding spaces
// give no result.
TEST(Version, NumbersOfOneToThreeDottedNumbersElseNone) {
    using Numbers = std::array<unsigned, 3>;
    struct Case {
        const char* text;
        std::optional<Numbers> want;
    };
    const Case cases[] = {
        {"0.1.15", Numbers{0, 1, 15}},
        {"12.0.3", Numbers{12, 0, 3}},
        {"2.10", Numbers{2, 10, 0}},
        {"7", Numbers{7, 0, 0}},
        {"1.2.3.4", std::nullopt},  // a fourth number has nowhere to go
        {"", std::nullopt},
        {"1..2", std::nullopt},
        {".1", std::nullopt},
        {"1.2.", std::nullopt},
        {"1.2-rc1", std::nullopt},
        {" 1.2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ui::web::version_numbers(c.text), c.want) << '"' << c.text << '"';
}

TEST(Navigation, OnlyThePageLoadsAndOnlyWebLinksLeave) {
    using ui::web::Navigation;
    struct Case {
        const char* uri;
        bool new_window;
        bool loaded;
        Navigation want;
    };
    // Only the app's root URI loads, and only before the page has loaded. A new-window request for
    // http or https, in any case, opens in the browser. Everything else is refused.
    const Case cases[] = {
        {"corvane://app/", false, false, Navigation::Load},
        {"corvane://app/", false, true, Navigation::Refuse},  // no reload
        {"corvane://app/other", false, false, Navigation::Refuse},
        {"https://example.com/pr/1", false, true, Navigation::Refuse},  // a plain link never navigates
        {"https://example.com/pr/1", true, true, Navigation::OpenInBrowser},
        {"HTTP://example.com/", true, true, Navigation::OpenInBrowser},
        {"file:///etc/passwd", true, true, Navigation::Refuse},
        {"javascript:alert(1)", true, true, Navigation::Refuse},
        {"corvane://app/", true, true, Navigation::Refuse},
        {"", true, true, Navigation::Refuse},
    };
    // Each case checks decide_navigation with the uri, whether it is a new-window request and
    // whether the page has loaded, in that order.
    for (auto& c : cases) EXPECT_EQ(ui::web::decide_navigation(c.uri, c.new_window, c.loaded), c.want) << c.uri;
}

}  // namespace
