/*
 * Hosts each UI window as a GTK window holding a WebKit view whose page, script and first batch of
 * patches are served from the app's own URI scheme by serve. open builds a WebWindow, keeps it in
 * the shared Host list and mounts its root, and renderer output reaches the page through run,
 * which queues scripts until the page sends its "ready" message. Page messages come back through
 * on_message as ready, painted or DOM events for the renderer. When the web process dies, the page
 * is loaded again after a growing pause, and the tree is sent whole to the new document. Closing
 * goes destroy signal, then idle removal, then destructor, and the main loop quits when the list
 * empties.
 */
#include "ui/web_host.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/log.hpp"
#include "runtime/async.hpp"
#include "ui/embedded.hpp"
#include "ui/internal.hpp"

namespace ui::web {

namespace {

// Process start, for the first-paint report.
const auto g_start = std::chrono::steady_clock::now();

// Declared early so Host can own windows and the free helpers above the class can name it.
class WebWindow;

// Process-wide state behind host(); one web context serves every window.
struct Host {
    // gtk_ok caches gtk_init_check's answer; gtk_tried makes available() call it only once.
    bool gtk_ok = false;
    bool gtk_tried = false;
    WebKitWebContext* ctx = nullptr;
    bool automation = false;
    // Root and config handed to init, so on_create_web_view can open extra windows for automation
    // without a caller.
    Element root;  // for windows that automation asks for
    WindowConfig first;
    std::vector<std::unique_ptr<WebWindow>> windows;
    // Makes the CORVANE_REPORT_PAINT line print once per process, not once per window.
    bool painted_reported = false;
};
Host& host() {
    static Host h;
    return h;
}

// The page document is kHtmlHead, then kContentSecurityPolicy, then kHtmlTail, so the meta tag
// carries the same policy the response header sends.
const char kHtmlHead[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"";
// first.js holds what the window queued for its first document (the
// stylesheet, the first patch): it runs right after page.js instead of a
// round trip after the page says it is ready.
const char kHtmlTail[] =
    "\"><script defer src=\"corvane://app/page.js\"></script>"
    "<script defer src=\"corvane://app/first.js\"></script></head><body></body></html>";

// Declared here because serve needs it before WebWindow is defined.
std::string first_scripts(WebKitWebView* view);

void serve(WebKitURISchemeRequest* req, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
    std::string body, type;
    if (path == "/" || path.empty()) {
        body = std::string(kHtmlHead) + kContentSecurityPolicy + kHtmlTail;
        type = "text/html";
    } else if (path == "/page.js") {
        body = std::string(embedded::page_js());
        type = "text/javascript";
    } else if (path == "/first.js") {
        // first.js is built per request from the view that asks, so each window gets only its own
        // queue, and only once.
        body = first_scripts(webkit_uri_scheme_request_get_web_view(req));
        type = "text/javascript";
    } else {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(req, e);
        g_error_free(e);
        return;
    }
    gsize len = body.size();
    // g_bytes_new copies the body, so the local string can go when serve returns while WebKit
    // still reads the stream.
    GBytes* bytes = g_bytes_new(body.data(), len);
    GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(len));
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // first.js is the queue of one document: never to be served from a cache.
    if (path == "/first.js") soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_set_content_type(headers, type.c_str(), nullptr);
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp);
    // The response holds the stream and the stream holds the bytes, so dropping the local
    // references here leaves them to WebKit.
    g_object_unref(resp);
    g_object_unref(in);
    g_bytes_unref(bytes);
}

void remove_window(WebWindow* w);

class WebWindow final : public Window {
public:
    // The message handler "cv" is registered on the content manager before the view is made with
    // it, so page messages can be received from the first load on.
    WebWindow(const WindowConfig& cfg, bool automation) : title_(cfg.title) {
        ucm_ = webkit_user_content_manager_new();
        // The "::cv" detail limits this handler to messages the page posts to the "cv" handler.
        g_signal_connect(ucm_, "script-message-received::cv", G_CALLBACK(&WebWindow::on_message), this);
        webkit_user_content_manager_register_script_message_handler(ucm_, "cv");
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host().ctx, "user-content-manager",
                                             ucm_, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
        if (std::getenv("CORVANE_PAGE_CONSOLE")) {
            // Page console messages on standard output, for debugging the page script.
            g_object_set(webkit_web_view_get_settings(view_), "enable-write-console-messages-to-stdout", TRUE, nullptr);
        }
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebWindow::on_terminated), this);
        // window.close() and automation's close go the way of the window manager's close.
        g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                             gtk_window_close(static_cast<WebWindow*>(self)->win_);
                         }),
                         this);
        // The browser's own menu (Back, Forward, Reload) has nothing to offer here.
        g_signal_connect(view_, "context-menu",
                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                        gpointer) -> gboolean { return TRUE; }),
                         nullptr);
        win_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(win_, cfg.title.c_str());
        gtk_window_set_default_size(win_, cfg.width, cfg.height);
        // GTK's own widgets over the page, for when the page cannot be shown.
        GtkWidget* overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
        // The info bar's single "Reload" button sends GTK_RESPONSE_ACCEPT to on_reload_clicked.
        notice_ = gtk_info_bar_new_with_buttons("Reload", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_info_bar_set_message_type(GTK_INFO_BAR(notice_), GTK_MESSAGE_WARNING);
        GtkWidget* text = gtk_label_new(kGaveUpText);
        gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
        gtk_widget_show(text);
        gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(notice_))), text);
        gtk_widget_set_valign(notice_, GTK_ALIGN_START);
        // Keeps gtk_widget_show_all below from showing the notice; only page_died shows it.
        gtk_widget_set_no_show_all(notice_, TRUE);
        g_signal_connect(notice_, "response", G_CALLBACK(&WebWindow::on_reload_clicked), this);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), notice_);
        gtk_container_add(GTK_CONTAINER(win_), overlay);
        destroy_handler_ = g_signal_connect(win_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
        // The sink is set before the page load starts, so patches made while mounting go through
        // run and wait in queue_ until the page is ready.
        renderer_->set_sink([this](std::string json) {
            // While a dead page is loaded again, patches have no document to
            // apply to: the fresh one gets the whole tree instead.
            if (reloading_) return;
            run("window.__corvane.apply(" + json + ");");
        });
        // load_uri comes before any navigation decision, so loaded_ is still false and on_decide
        // lets this one load through.
        webkit_web_view_load_uri(view_, kPageUri);
        gtk_widget_show_all(GTK_WIDGET(win_));
    }

    // Runs from remove_window, either after the destroy signal (closed_ already true) or with the
    // GTK window still open.
    ~WebWindow() override {
        // A pending reload timer would otherwise call on_reload_due on a freed object.
        if (reload_source_) g_source_remove(reload_source_);
        // Components go while the window is whole: their destructors may use it.
        renderer_->unmount_all();
        // Only when the GTK window still exists: the destroy handler is disconnected first so
        // on_destroy does not run on an object being destroyed and queue a second removal.
        if (!closed_) {
            closed_ = true;
            g_signal_handler_disconnect(win_, destroy_handler_);
            g_signal_handlers_disconnect_by_data(view_, this);
            gtk_widget_destroy(GTK_WIDGET(win_));
        }
        // The content manager outlives the widgets here, so its message handler is cut before the
        // last reference goes.
        g_signal_handlers_disconnect_by_data(ucm_, this);
        g_object_unref(ucm_);
    }

    // Further windows go through web::open like the first, so they share the one web context and
    // join the same host list.
    Window& open_window(Element root, WindowConfig config) override {
        return web::open(std::move(config), std::move(root));
    }
    void set_title(const std::string& t) override {
        title_ = t;
        // After destroy only the stored title changes; win_ no longer points at a live window.
        if (!closed_) gtk_window_set_title(win_, t.c_str());
    }
    std::string title() const override { return title_; }
    void eval(const std::string& script) override { run(script); }
    bool is_visible() const override { return !closed_ && gtk_widget_get_visible(GTK_WIDGET(win_)); }
    bool is_minimized() const override {
        if (closed_) return false;
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(win_));
        // The GdkWindow is null until the GTK window is realised, which counts as not minimised.
        return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
    }
    bool is_focused() const override { return !closed_ && gtk_window_is_active(win_); }

    WebKitWebView* view() const { return view_; }
    GtkWindow* gtk() const { return win_; }

    // The queued scripts, for the first document only (one loaded again gets
    // its page scripts and the whole tree once it says it is ready). Each
    // runs on its own, as it would through evaluate: one that throws does not
    // stop the rest.
    std::string take_first_scripts() {
        // Empty once the window is closed, once a document is ready, or once any document has
        // announced itself: only the very first document takes the queue this way.
        if (closed_ || ready_ || documents_ > 0) return {};
        std::string out;
        for (const auto& s : queue_) {
            // Example: queue {"a()", "b()"} gives
            // "try{a()\n}catch(e){console.error(e);}\ntry{b()\n}..." so a throwing a() still lets
            // b() run.
            out += "try{";
            out += s;
            out += "\n}catch(e){console.error(e);}\n";
        }
        // The taken scripts are kept in first_taken_ until the page says it is ready, so page_died
        // can put them back if that document dies first.
        first_taken_.insert(first_taken_.end(), std::make_move_iterator(queue_.begin()),
                            std::make_move_iterator(queue_.end()));
        queue_.clear();
        return out;
    }
    bool ready() const { return ready_; }
    // Set by on_create_web_view so each automation session gets a different view.
    bool claimed = false;  // handed to an automation session

private:
    // Before ready_ scripts go to queue_ in order; after it they are evaluated at once with no
    // callback, so results and errors are dropped.
    void run(const std::string& script) {
        if (closed_) return;
        if (!ready_) {
            queue_.push_back(script);
            return;
        }
        webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    // Page messages are JSON text; anything that is not a string or does not parse to an object is
    // ignored.
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        auto* w = static_cast<WebWindow*>(self);
        JSCValue* v = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(v)) return;
        char* s = jsc_value_to_string(v);
        // Parsing with exceptions off yields a discarded value on bad JSON, which fails the
        // is_object check below.
        auto msg = nlohmann::json::parse(s, nullptr, false);
        g_free(s);
        if (!msg.is_object()) return;
        // msg.value throws when a key is present with the wrong type, e.g. "value": 3; the catch
        // logs that and drops the message.
        try {
            if (msg.contains("ready")) {
                w->page_loaded();
            } else if (msg.contains("painted")) {
                // first_painted runs once per window; the timing line below is process-wide and
                // only prints when CORVANE_REPORT_PAINT is set.
                w->first_painted();
                auto& h = host();
                if (!h.painted_reported && std::getenv("CORVANE_REPORT_PAINT")) {
                    h.painted_reported = true;
                    double ms =
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
                    std::printf("first paint: %.1f ms\n", ms);
                    std::fflush(stdout);
                }
            } else {
                // Anything that is neither "ready" nor "painted" counts as a DOM event; missing
                // fields take the defaults given, and an absent "id" dispatches to -1.
                Event e;
                e.type = msg.value("type", "");
                e.value = msg.value("value", "");
                e.checked = msg.value("checked", false);
                e.client_x = msg.value("clientX", 0.0);
                e.scroll_top = msg.value("scrollTop", 0.0);
                e.view_height = msg.value("clientHeight", 0.0);
                // Only [string, number] pairs are kept; malformed entries are skipped instead of
                // failing the whole event.
                if (auto it = msg.find("sizes"); it != msg.end() && it->is_array())
                    for (const auto& kv : *it)
                        if (kv.is_array() && kv.size() == 2 && kv[0].is_string() && kv[1].is_number())
                            e.sizes.emplace_back(kv[0].get<std::string>(), kv[1].get<double>());
                w->renderer_->dispatch(msg.value("id", -1), e);
            }
        } catch (const std::exception& ex) {
            base::log::warning("ui: bad page message: %s", ex.what());
        }
    }

    // Handles the page's "ready" message: later scripts run at once, and a document after the
    // first gets the per-page scripts and the whole tree.
    void page_loaded() {
        // The post-increment compares the count before this document: the first ready gives false,
        // every later one true.
        const bool fresh = documents_++ > 0;
        // The document is ready, so whatever first.js gave it has run and no longer needs to be
        // kept for a retry.
        first_taken_.clear();
        // ready_ is set before the runs below so run evaluates them instead of queueing them
        // again.
        ready_ = true;
        reloading_ = false;
        if (fresh) {
            // A document after the first (the page was loaded again): its
            // page scripts, then the whole tree as it is now.
            for (const auto& [slot, script] : page_scripts_) run(script);
            // resync goes after the page scripts, so the tree is applied once those scripts have
            // run.
            renderer_->resync();
        }
        // Scripts queued while the page was not ready run last, in the order they were queued.
        auto q = std::move(queue_);
        queue_.clear();
        for (auto& s : q) run(s);
    }

    // The page's web process ended (crashed, out of memory, killed): the view
    // shows its last picture and takes no input until the page is loaded
    // again. It is loaded again after a pause that doubles with each death
    // within a minute (starting a web process at once after a death has
    // brought WebKit down); after a few, the window says so and waits for
    // the user's "Reload".
    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        static_cast<WebWindow*>(self)->page_died(reason);
    }
    // Called for any termination reason; a window already closed ignores it.
    void page_died(WebKitWebProcessTerminationReason reason) {
        if (closed_) return;
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                               : "was terminated";
        ready_ = false;
        // reloading_ makes the renderer sink drop patches, since resync will send the whole tree
        // to the new document.
        reloading_ = true;
        // A first document that died before it was ready may not have run
        // what it took: the next one takes it again.
        queue_.insert(queue_.begin(), std::make_move_iterator(first_taken_.begin()),
                      std::make_move_iterator(first_taken_.end()));
        first_taken_.clear();
        if (reload_source_) g_source_remove(reload_source_);
        reload_source_ = 0;
        // Example with the header's constants: deaths one, two and three within a minute wait 500,
        // 1000 and 2000 ms; a fourth gives nothing and the notice is shown.
        const std::optional<unsigned> delay = reload_delay_ms(deaths_, g_get_monotonic_time());
        if (!delay) {
            base::log::warning(
                "window \"%s\": the page's web process %s; it died %zu times in a minute, not loading it again",
                title_.c_str(), why, deaths_.size());
            gtk_widget_show(notice_);
            return;
        }
        base::log::warning("window \"%s\": the page's web process %s; loading the page again in %u ms", title_.c_str(),
                           why, *delay);
        // A timer already pending was removed above, so at most one reload timer is live.
        reload_source_ = g_timeout_add(*delay, &WebWindow::on_reload_due, this);
    }
    static gboolean on_reload_due(gpointer self) {
        auto* w = static_cast<WebWindow*>(self);
        // Cleared before returning G_SOURCE_REMOVE, so the destructor and on_destroy do not remove
        // a source GLib has already dropped.
        w->reload_source_ = 0;
        w->load_again();
        return G_SOURCE_REMOVE;
    }
    static void on_reload_clicked(GtkInfoBar*, gint, gpointer self) {
        auto* w = static_cast<WebWindow*>(self);
        gtk_widget_hide(w->notice_);
        // The user's reload starts a fresh count, so a later death waits the shortest pause again.
        w->deaths_.clear();
        w->load_again();
    }
    void load_again() {
        if (closed_) return;
        // Clearing loaded_ lets decide_navigation accept the page URI once more for this load.
        loaded_ = false;
        webkit_web_view_load_uri(view_, kPageUri);
    }

    // Response decisions get FALSE so WebKit handles them as usual; navigation and new-window
    // requests are decided by decide_navigation.
    static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self) {
        auto* w = static_cast<WebWindow*>(self);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
        std::string u = uri ? uri : "";
        Navigation what = decide_navigation(u, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, w->loaded_);
        if (what == Navigation::Load) {
            // From here on every other navigation in this view is refused until load_again clears
            // the flag.
            w->loaded_ = true;
            webkit_policy_decision_use(d);
            return TRUE;
        }
        webkit_policy_decision_ignore(d);
        if (what == Navigation::OpenInBrowser) {
            // The browser is a child too: it waits for the login environment.
            auto* parent = new GtkWindow*(w->win_);
            g_object_add_weak_pointer(G_OBJECT(*parent), reinterpret_cast<gpointer*>(parent));
            runtime::internal::after_environment([parent, u] {
                // The weak pointer is removed only while the window is alive; a null parent is
                // still passed to gtk_show_uri_on_window.
                if (*parent) g_object_remove_weak_pointer(G_OBJECT(*parent), reinterpret_cast<gpointer*>(parent));
                GError* err = nullptr;
                if (!gtk_show_uri_on_window(*parent, u.c_str(), GDK_CURRENT_TIME, &err)) {
                    base::log::warning("could not open %s: %s", u.c_str(), err ? err->message : "");
                    if (err) g_error_free(err);
                }
                delete parent;
            });
        }
        return TRUE;
    }

    // Marks the window closed so every later call on it leaves GTK alone, then frees the object
    // from an idle callback.
    static void on_destroy(GtkWidget*, gpointer self) {
        auto* w = static_cast<WebWindow*>(self);
        w->closed_ = true;
        if (w->reload_source_) g_source_remove(w->reload_source_);
        w->reload_source_ = 0;
        // The view may outlive this window object (it is torn down at idle).
        g_signal_handlers_disconnect_by_data(w->view_, w);
        // Tear the tree down outside GTK's signal emission.
        g_idle_add(
            [](gpointer p) -> gboolean {
                remove_window(static_cast<WebWindow*>(p));
                return G_SOURCE_REMOVE;
            },
            w);
    }

    std::string title_;
    WebKitUserContentManager* ucm_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWindow* win_ = nullptr;
    gulong destroy_handler_ = 0;
    bool ready_ = false;
    bool loaded_ = false;
    bool closed_ = false;
    bool reloading_ = false;            // the web process died; the page is being loaded again
    // Counts "ready" messages; page_loaded and take_first_scripts use it to tell the first
    // document from later ones.
    unsigned documents_ = 0;            // documents that announced themselves
    std::vector<std::int64_t> deaths_;  // when the web process died, within the last minute
    guint reload_source_ = 0;           // the pause before loading a dead page again
    GtkWidget* notice_ = nullptr;       // shown when the page is no longer loaded again on its own
    // Scripts waiting for the page to be ready, in order; take_first_scripts or page_loaded
    // empties it.
    std::vector<std::string> queue_;
    std::vector<std::string> first_taken_;  // handed to the first document in first.js, until it is ready
    static constexpr const char* kGaveUpText =
        "The page of this window stopped working several times within a minute, so it was not loaded again.";
};

// Unknown pointers are ignored, so a second removal of the same window does nothing.
void remove_window(WebWindow* w) {
    auto& ws = host().windows;
    auto it = std::find_if(ws.begin(), ws.end(), [w](auto& p) { return p.get() == w; });
    if (it == ws.end()) return;
    // The entry leaves the list before its destructor runs, so whatever the destructor triggers
    // sees the list without this window.
    auto keep = std::move(*it);
    ws.erase(it);
    keep.reset();
    // Quits only inside a running main loop, so windows closed outside gtk_main do not call
    // gtk_main_quit.
    if (ws.empty() && gtk_main_level() > 0) gtk_main_quit();
}

// Null for any Window that is not a WebWindow; the public functions below check for that.
WebWindow* as_web(Window* w) { return dynamic_cast<WebWindow*>(w); }

// Finds the window by its view; a view no window owns gets an empty script.
std::string first_scripts(WebKitWebView* view) {
    for (auto& w : host().windows)
        if (w->view() == view) return w->take_first_scripts();
    return {};
}

// Hands an automation session an unclaimed existing window first, else opens a new one with the
// config and root stored by init.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) {
    auto& h = host();
    for (auto& w : h.windows) {
        if (!w->claimed) {
            w->claimed = true;
            return w->view();
        }
    }
    auto* w = static_cast<WebWindow*>(&open(h.first, h.root));
    w->claimed = true;
    return w->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "corvane");
    // Computed at compile time; the static_assert fails the build if CORVANE_VERSION is not one to
    // three dot-separated numbers.
    constexpr auto version = version_numbers(CORVANE_VERSION);
    static_assert(version, "CORVANE_VERSION is not a version of one to three numbers");
    webkit_application_info_set_version(info, (*version)[0], (*version)[1], (*version)[2]);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

Navigation decide_navigation(const std::string& uri, bool new_window, bool page_loaded) {
    if (!new_window) return !page_loaded && uri == kPageUri ? Navigation::Load : Navigation::Refuse;
    gchar* scheme = g_uri_parse_scheme(uri.c_str());
    // A URI with no scheme makes g_uri_parse_scheme return null and is refused.
    bool web = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
    g_free(scheme);
    return web ? Navigation::OpenInBrowser : Navigation::Refuse;
}

// Deaths older than 60 s (60,000,000 µs) are dropped first, then this one is added; the pause
// doubles with each remaining entry.
std::optional<unsigned> reload_delay_ms(std::vector<std::int64_t>& recent, std::int64_t now) {
    std::erase_if(recent, [now](std::int64_t t) { return now - t > std::int64_t{60} * 1000000; });
    recent.push_back(now);
    if (recent.size() > kReloadsPerMinute) return std::nullopt;
    // recent.size() is at least 1 here, so the shift is 0 to kReloadsPerMinute − 1.
    return kFirstReloadDelayMs << (recent.size() - 1);
}

bool available() {
    auto& h = host();
    if (!h.gtk_tried) {
        h.gtk_tried = true;
        // Passing no arguments means GTK reads no command-line options.
        h.gtk_ok = gtk_init_check(nullptr, nullptr);
    }
    return h.gtk_ok;
}

// Only the first call does anything; open uses h.ctx to tell whether init has run.
void init(const WindowConfig& first, const Element& root, LaunchOptions options) {
    auto& h = host();
    if (h.ctx) return;
    // Without a display the process exits with status 1 instead of returning.
    if (!available()) {
        base::log::critical("cannot open a display");
        std::exit(1);
    }
    h.first = first;
    h.root = root;
    h.automation = options.automation;
    // An empty data_dir gives the relative folder "Corvane", with the cache in its "cache"
    // subfolder.
    std::string dir = first.data_dir.empty() ? std::string("Corvane") : first.data_dir;
    std::string cache = std::string(dir) + G_DIR_SEPARATOR_S + "cache";
    WebKitWebsiteDataManager* dm =
        WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", dir.c_str(),
                                                 "base-cache-directory", cache.c_str(), nullptr));
    h.ctx = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    webkit_web_context_register_uri_scheme(h.ctx, kScheme, serve, nullptr, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(h.ctx);
    // Registered as secure so the corvane: page counts as a secure origin.
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    if (h.automation) {
        webkit_web_context_set_automation_allowed(h.ctx, TRUE);
        g_signal_connect(h.ctx, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
}

Window& open(WindowConfig config, Element root) {
    auto& h = host();
    // Without an earlier init this one runs with default options, so automation stays off.
    if (!h.ctx) init(config, root, LaunchOptions{});
    auto w = std::make_unique<WebWindow>(config, h.automation);
    auto* raw = w.get();
    h.windows.push_back(std::move(w));
    // Set before mounting so components built by mount see this window as the current one.
    internal::set_last_active(raw);
    // The window is already in the list, so first_scripts can find it when its page asks for
    // first.js.
    raw->renderer().mount(std::move(root));
    return *raw;
}

void close(Window& w) {
    // Only destroys the GTK widget; the object itself goes later, through on_destroy and an idle
    // remove_window.
    if (auto* ww = as_web(&w)) gtk_widget_destroy(GTK_WIDGET(ww->gtk()));
}

std::size_t window_count() { return host().windows.size(); }

// False for a non-web window as well as for a page that has not sent "ready".
bool page_ready(Window& w) {
    auto* ww = as_web(&w);
    return ww && ww->ready();
}

void* native_window(Window* w) {
    auto* ww = as_web(w);
    return ww ? ww->gtk() : nullptr;
}

namespace {
// Heap state for one evaluation; eval_finished takes ownership and frees it.
struct EvalData {
    runtime::Completion<std::optional<std::string>> done;
};
void eval_finished(GObject* src, GAsyncResult* res, gpointer p) {
    std::unique_ptr<EvalData> d(static_cast<EvalData*>(p));
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
    // A failed evaluation answers nothing; the error text is dropped.
    if (!v) {
        if (err) g_error_free(err);
        d->done.set(std::nullopt);
        return;
    }
    char* json = jsc_value_to_json(v, 0);
    // A value with no JSON form, such as undefined, answers the text "null" instead of nothing.
    std::optional<std::string> out = json ? std::optional<std::string>(json) : std::optional<std::string>("null");
    g_free(json);
    g_object_unref(v);
    d->done.set(std::move(out));
}
}  // namespace

runtime::Task<std::optional<std::string>> evaluate(Window& w, std::string script) {
    auto* ww = as_web(&w);
    // Unlike eval, nothing is queued: a page that is not ready gets an immediate empty answer.
    if (!ww || !ww->ready()) co_return std::nullopt;
    auto* d = new EvalData;
    // The coroutine keeps its own done because eval_finished frees d, possibly before the wait
    // resumes.
    auto done = d->done;
    webkit_web_view_evaluate_javascript(ww->view(), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, eval_finished, d);
    co_return co_await done.wait();
}

}  // namespace ui::web

namespace ui {

int launch(WindowConfig config, Element root, LaunchOptions options) {
    // Runs init with the caller's options first, so the init inside open does nothing and
    // automation follows options.
    web::init(config, root, options);
    web::open(config, std::move(root));
    // Blocks until remove_window quits the loop after the last window goes; the result is always
    // 0.
    gtk_main();
    return 0;
}

}  // namespace ui
