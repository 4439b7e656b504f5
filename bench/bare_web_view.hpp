#pragma once
// The floors' bare web view: plain GTK and WebKit, none of the program's code.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>

namespace bench {

struct BareWebView {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;  // for a URI scheme, before the first load
};

// A window of the program's default size holding one web view with a web
// context of its own (its data under `dir`) and a script-message handler
// "floor" that calls `on_message` with `data`. Nothing loaded, not shown.
inline BareWebView bare_web_view(const char* dir, GCallback on_message, gpointer data) {
    BareWebView b;
    WebKitWebsiteDataManager* dm = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
        WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", dir, "base-cache-directory", dir, nullptr));
    b.context = webkit_web_context_new_with_website_data_manager(dm);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::floor", on_message, data);
    webkit_user_content_manager_register_script_message_handler(ucm, "floor");
    b.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(b.window), 1240, 820);
    b.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", b.context, "user-content-manager", ucm, nullptr));
    gtk_container_add(GTK_CONTAINER(b.window), GTK_WIDGET(b.view));
    return b;
}

// Stopped from outside, gtk_main returns, so the floor still removes its data folder.
inline void quit_on_sigterm() {
    g_unix_signal_add(
        SIGTERM,
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

}  // namespace bench
