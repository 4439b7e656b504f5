/*
 * Gives the UI native folder and file pickers and the desktop's light or dark preference, each
 * replaceable by a test stub. The stubs live in globals guarded by one mutex; each call copies its
 * stub under the lock and runs it outside, so another thread can swap it. Without a stub, a picker
 * opens a modal GTK native chooser over the current window, and its task waits on a completion
 * that the dialog's response callback sets. The scheme query asks the desktop portal over D-Bus
 * first and falls back to GSettings.
 */
#include "ui/platform.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "base/text.hpp"
#include "runtime/async.hpp"
#include "ui/web_host.hpp"
#include "ui/window.hpp"

namespace ui {

namespace {

// Test stubs, read and written only under g_stub_mutex because set_color_scheme_stub may be called
// from worker threads; an empty function means the native path is used.
std::mutex g_stub_mutex;
std::function<std::optional<std::string>(const testing::PickRequest&)> g_picker_stub;
std::function<ColorScheme()> g_scheme_stub;

// State of one open dialog, allocated by pick and freed by on_response.
struct PickData {
    runtime::Completion<std::optional<std::string>> done;
    GtkFileChooserNative* dialog = nullptr;
};

// Runs once when the dialog answers. Only an accepted dialog with a filename yields a path; any
// other response yields nothing. Taking the PickData into a unique_ptr frees it on return, and
// unreffing the dialog drops the reference that gtk_file_chooser_native_new gave.
void on_response(GtkNativeDialog* dialog, gint response, gpointer p) {
    std::unique_ptr<PickData> d(static_cast<PickData*>(p));
    std::optional<std::string> out;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            out = f;
            g_free(f);
        }
    }
    g_object_unref(d->dialog);
    d->done.set(std::move(out));
}

// The stub is copied under the lock and called outside it, so a slow stub does not hold the mutex.
// Without a web host there is no window to parent a dialog, and the answer is nothing.
runtime::Task<std::optional<std::string>> pick(bool folder, std::string title, std::optional<std::string> start) {
    decltype(g_picker_stub) stub;
    {
        std::lock_guard lock(g_stub_mutex);
        stub = g_picker_stub;
    }
    if (stub) {
        testing::PickRequest req{folder, title, start};
        co_return stub(req);
    }
    if (!web::available()) co_return std::nullopt;
    auto* parent = static_cast<GtkWindow*>(web::native_window(current_window()));
    auto* d = new PickData;
    d->dialog = gtk_file_chooser_native_new(
        title.c_str(), parent, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        folder ? "_Select" : "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d->dialog), TRUE);
    if (start && !start->empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d->dialog), start->c_str());
    // The completion is copied before the dialog is shown because on_response frees d.
    auto done = d->done;
    g_signal_connect(d->dialog, "response", G_CALLBACK(on_response), d);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d->dialog));
    co_return co_await done.wait();
}

// The portal's org.freedesktop.appearance color-scheme: 1 dark, 2 light, 0 none.
std::optional<ColorScheme> portal_scheme() {
    // Any failure answers nothing: no session bus, no portal, or a reply of another type. The call
    // blocks for at most 1500 ms and does not start a portal that is not already running.
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        if (err) g_error_free(err);
        return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1500, nullptr, &err);
    g_object_unref(bus);
    if (!reply) {
        if (err) g_error_free(err);
        return std::nullopt;
    }
    GVariant* v = nullptr;
    // g_variant_get hands back an owned reference to the inner value, which is released after the
    // unwrapping loop.
    g_variant_get(reply, "(v)", &v);
    g_variant_unref(reply);
    // Older portals wrap the value once more.
    while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    std::optional<ColorScheme> out;
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
        switch (g_variant_get_uint32(v)) {
            case 1: out = ColorScheme::Dark; break;
            case 2: out = ColorScheme::Light; break;
            default: out = ColorScheme::NoPreference; break;
        }
    }
    if (v) g_variant_unref(v);
    return out;
}

// The match ignores case: a theme named Adwaita-Dark counts, and a null name does not.
bool contains_dark(const char* s) {
    if (!s) return false;
    return base::text::lower(s).find("dark") != std::string::npos;
}

// The desktop's interface settings: color-scheme, else a dark gtk-theme.
ColorScheme settings_scheme() {
    // The schema and each key are checked first because GSettings treats reading a key the schema
    // lacks as an error. The gtk-theme name is read only when color-scheme gave no answer, and it
    // can yield Dark but never Light.
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    if (!src) return ColorScheme::NoPreference;
    GSettingsSchema* schema = g_settings_schema_source_lookup(src, "org.gnome.desktop.interface", TRUE);
    if (!schema) return ColorScheme::NoPreference;
    GSettings* s = g_settings_new_full(schema, nullptr, nullptr);
    ColorScheme out = ColorScheme::NoPreference;
    if (g_settings_schema_has_key(schema, "color-scheme")) {
        gchar* v = g_settings_get_string(s, "color-scheme");
        if (v && std::strcmp(v, "prefer-dark") == 0)
            out = ColorScheme::Dark;
        else if (v && std::strcmp(v, "prefer-light") == 0)
            out = ColorScheme::Light;
        g_free(v);
    }
    if (out == ColorScheme::NoPreference && g_settings_schema_has_key(schema, "gtk-theme")) {
        gchar* v = g_settings_get_string(s, "gtk-theme");
        if (contains_dark(v)) out = ColorScheme::Dark;
        g_free(v);
    }
    g_object_unref(s);
    g_settings_schema_unref(schema);
    return out;
}

}  // namespace

// Both pickers share pick and differ only in the folder flag.
runtime::Task<std::optional<std::string>> pick_folder(std::string title, std::optional<std::string> start_folder) {
    return pick(true, std::move(title), std::move(start_folder));
}

runtime::Task<std::optional<std::string>> pick_file(std::string title, std::optional<std::string> start_folder) {
    return pick(false, std::move(title), std::move(start_folder));
}

// A stub, when set, answers alone. The portal's answer counts only when it is Dark or Light; a
// failed query or no preference falls back to the desktop settings.
ColorScheme query_color_scheme() {
    std::function<ColorScheme()> stub;
    {
        std::lock_guard lock(g_stub_mutex);
        stub = g_scheme_stub;
    }
    if (stub) return stub();
    if (auto p = portal_scheme(); p && *p != ColorScheme::NoPreference) return *p;
    return settings_scheme();
}

namespace testing {
// An empty function restores the native path, since pick tests the copied stub before it uses it.
void set_picker_stub(std::function<std::optional<std::string>(const PickRequest&)> stub) {
    std::lock_guard lock(g_stub_mutex);
    g_picker_stub = std::move(stub);
}
void set_color_scheme_stub(std::function<ColorScheme()> stub) {
    std::lock_guard lock(g_stub_mutex);
    g_scheme_stub = std::move(stub);
}
}  // namespace testing

}  // namespace ui
