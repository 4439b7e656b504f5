// The floor for start-up time: a bare GTK window with one web view loading an
// empty page from a custom URI scheme (with the same kind of security policy
// and an external page script as the program), reporting the time from
// process start to the first painted frame. The program's own time to first
// paint is measured the same way (CORVANE_REPORT_PAINT=1) and compared to this.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "bare_web_view.hpp"

namespace {

const auto g_start = std::chrono::steady_clock::now();

const char kHtml[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src floor:\">"
    "<script defer src=\"floor://app/page.js\"></script></head><body></body></html>";
// The script adds one line of text, as the program's first patch does.
const char kScript[] =
    "document.body.textContent='floor';"
    "requestAnimationFrame(function(){requestAnimationFrame(function(){"
    "window.webkit.messageHandlers.floor.postMessage('painted');});});";

double elapsed_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
}

void serve(WebKitURISchemeRequest* req, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(req);
    bool script = path && std::strcmp(path, "/page.js") == 0;
    const char* body = script ? kScript : kHtml;
    GInputStream* in = g_memory_input_stream_new_from_data(body, std::strlen(body), nullptr);
    webkit_uri_scheme_request_finish(req, in, std::strlen(body), script ? "text/javascript" : "text/html");
    g_object_unref(in);
}

// --stay: keep the window open after the paint (for measuring its memory).
bool g_stay = false;

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    std::printf("first paint: %.1f ms\n", elapsed_ms());
    std::fflush(stdout);
    if (!g_stay) gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    g_stay = argc > 1 && std::strcmp(argv[1], "--stay") == 0;
    // Same kind of context as the program: its own data folder (a throw-away one here).
    char tmpl[] = "/tmp/startup-floor-XXXXXX";
    const char* dir = g_mkdtemp(tmpl);
    const bench::BareWebView bare = bench::bare_web_view(dir, G_CALLBACK(on_message), nullptr);
    webkit_web_context_register_uri_scheme(bare.context, "floor", serve, nullptr, nullptr);
    webkit_web_view_load_uri(bare.view, "floor://app/");
    gtk_widget_show_all(bare.window);
    g_timeout_add_seconds(
        30,
        [](gpointer) -> gboolean {
            if (g_stay) return G_SOURCE_REMOVE;
            std::fprintf(stderr, "no paint within 30 s\n");
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    bench::quit_on_sigterm();
    gtk_main();
    gchar* rm[] = {const_cast<gchar*>("rm"), const_cast<gchar*>("-rf"), const_cast<gchar*>(dir), nullptr};
    g_spawn_sync(nullptr, rm, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return 0;
}
