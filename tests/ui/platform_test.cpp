// The desktop's light/dark preference (a fake portal on the private session
// bus, then the interface settings) and the embedded files.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/async.hpp"
#include "support/support.hpp"
#include "ui/embedded.hpp"
#include "ui/platform.hpp"

namespace {

// Introspection data for the portal's Settings interface with only its Read method: two strings
// in, one variant out.
const char kPortalXml[] =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' name='namespace' direction='in'/><arg type='s' name='key' direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method></interface></node>";

// org.freedesktop.portal.Desktop answering color-scheme with a fixed value.
class FakePortal {
public:
    // Serves Read at the portal's object path and claims the portal's bus name on the session bus,
    // waiting up to 5000 for ownership; the test then checks owned_.
    FakePortal(guint32 answer, bool double_wrapped) : answer_(answer), wrapped_(double_wrapped) {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
        // Only method calls are handled; the interface has no properties, so the get and set slots
        // stay null.
        static const GDBusInterfaceVTable vtable = {&FakePortal::call, nullptr, nullptr, {}};
        reg_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        own_ = g_bus_own_name_on_connection(
            bus_, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakePortal*>(self)->owned_ = true; },
            nullptr, this, nullptr);
        support::wait_until([this] { return owned_; }, 5000);
    }
    // Gives up the name and unregisters the object, so the next portal in a loop can claim the
    // same name and path.
    ~FakePortal() {
        g_bus_unown_name(own_);
        g_dbus_connection_unregister_object(bus_, reg_);
        g_object_unref(bus_);
    }
    bool owned_ = false;
    std::string asked;

private:
    // Records the namespace and key asked for, then answers answer_ as a uint32 inside the reply's
    // variant; with wrapped_ it goes into one more variant, a form the query must also accept.
    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                     GDBusMethodInvocation* inv, gpointer self) {
        auto* p = static_cast<FakePortal*>(self);
        const gchar *ns = nullptr, *key = nullptr;
        // &s borrows the strings from params without copying, so they are used before the call
        // returns.
        g_variant_get(params, "(&s&s)", &ns, &key);
        p->asked = std::string(ns) + " " + key;
        GVariant* v = g_variant_new_uint32(p->answer_);
        if (p->wrapped_) v = g_variant_new_variant(v);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
    }
    guint32 answer_;
    bool wrapped_;
    GDBusConnection* bus_ = nullptr;
    guint reg_ = 0, own_ = 0;
};

ui::ColorScheme query() {
    // The query blocks; the fake portal answers on this thread's main loop.
    auto job = [] { return ui::query_color_scheme(); };
    return support::run_task(runtime::run_blocking(job), 10000);
}

// The lookup is recursive through parent sources; a missing default source or schema means the
// settings test cannot run.
bool have_interface_schema() {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    GSettingsSchema* s = src ? g_settings_schema_source_lookup(src, "org.gnome.desktop.interface", TRUE) : nullptr;
    if (s) g_settings_schema_unref(s);
    return s != nullptr;
}

class Theme : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a session bus neither the real portal nor the fake can be reached.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
        // The memory backend keeps settings writes inside this process instead of the user's
        // stored settings.
        env_.set("GSETTINGS_BACKEND", "memory");
    }
    support::IsolatedEnv env_;
};

TEST_F(Theme, PortalAnswerDecides) {
    struct Case {
        guint32 answer;
        bool wrapped;
        ui::ColorScheme want;
    };
    // Answer 1 must read as dark and 2 as light; the third case sends 1 double-wrapped.
    for (auto c : {Case{1, false, ui::ColorScheme::Dark}, Case{2, false, ui::ColorScheme::Light},
                   Case{1, true, ui::ColorScheme::Dark}}) {
        FakePortal portal(c.answer, c.wrapped);
        ASSERT_TRUE(portal.owned_);
        EXPECT_EQ(query(), c.want) << c.answer << (c.wrapped ? " wrapped" : "");
        EXPECT_EQ(portal.asked, "org.freedesktop.appearance color-scheme");
    }
}

TEST_F(Theme, WithoutPortalTheInterfaceSettingsDecide) {
    if (!have_interface_schema()) GTEST_SKIP() << "no org.gnome.desktop.interface schema";
    GSettings* s = g_settings_new("org.gnome.desktop.interface");
    // With the memory backend at its defaults and no portal, there is no preference, which
    // desktop_is_light reads as light.
    EXPECT_EQ(query(), ui::ColorScheme::NoPreference);
    EXPECT_TRUE(ui::desktop_is_light()) << "no preference reads as light";
    // A dark theme name alone is enough to read dark.
    g_settings_set_string(s, "gtk-theme", "Adwaita-Dark");
    EXPECT_EQ(query(), ui::ColorScheme::Dark);
    g_settings_set_string(s, "color-scheme", "prefer-light");
    EXPECT_EQ(query(), ui::ColorScheme::Light) << "color-scheme comes before the theme name";
    g_settings_set_string(s, "color-scheme", "prefer-dark");
    // A dark color-scheme outweighs the light theme name set with it.
    g_settings_set_string(s, "gtk-theme", "Adwaita");
    EXPECT_EQ(query(), ui::ColorScheme::Dark);
    {
        FakePortal portal(0, false);  // a portal with no preference defers to the settings
        EXPECT_EQ(query(), ui::ColorScheme::Dark);
    }
    g_object_unref(s);
}

TEST(Stubs, PickersAndThemeCanBeReplacedInTests) {
    std::vector<ui::testing::PickRequest> seen;
    // Records each request; folder picks answer /picked, and file picks come back empty as if
    // cancelled.
    ui::testing::set_picker_stub([&](const ui::testing::PickRequest& r) -> std::optional<std::string> {
        seen.push_back(r);
        return r.folder ? std::optional<std::string>("/picked") : std::nullopt;
    });
    EXPECT_EQ(support::run_task(ui::pick_folder("Pick a folder of repositories")), "/picked");
    EXPECT_EQ(support::run_task(ui::pick_file("Pick a private key", "/home/x/.ssh")), std::nullopt);
    ui::testing::set_picker_stub(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].title, "Pick a folder of repositories");
    // The folder pick gave no start folder; the file pick gave one.
    EXPECT_FALSE(seen[0].start_folder);
    EXPECT_FALSE(seen[1].folder);
    EXPECT_EQ(seen[1].start_folder, "/home/x/.ssh");

    ui::testing::set_color_scheme_stub([] { return ui::ColorScheme::Dark; });
    EXPECT_FALSE(ui::desktop_is_light());
    ui::testing::set_color_scheme_stub(nullptr);
}

TEST(Embedded, FilesAreEmbeddedAsTheyAre) {
    // The embedded strings must equal the source files byte for byte.
    EXPECT_EQ(ui::embedded::style_css(), support::read_file(CORVANE_SOURCE_DIR "/src/main/style.css"));
    EXPECT_EQ(ui::embedded::page_js(), support::read_file(CORVANE_SOURCE_DIR "/src/ui/page.js"));
}

TEST(Embedded, StylesheetThatWouldBreakItsTemplateLiteralFailsTheBuild) {
    support::TempDir dir;
    // Each bad stylesheet holds one thing a JavaScript template literal would interpret: a
    // backslash escape, a backtick or a ${ interpolation. Only plain { } may pass.
    for (std::string bad : {"a { content: \"\\2014\"; }", "/* `quoted` */", "a { b: ${x}; }", "plain { }"}) {
        auto in = dir.path() / "style.css";
        support::write_file(in, bad);
        // Runs the embedding script in cmake's -P script mode, with TEMPLATE_SAFE asking it to
        // reject such input.
        auto r = support::run_sync({"cmake", "-DIN=" + in.string(), "-DOUT=" + (dir.path() / "out.cpp").string(),
                                    "-DNAME=style_css", "-DTEMPLATE_SAFE=ON", "-P",
                                    CORVANE_SOURCE_DIR "/cmake/embed.cmake"});
        if (bad == "plain { }") {
            EXPECT_EQ(r.exit, 0) << r.err;
        } else {
            EXPECT_NE(r.exit, 0) << bad;
            // For each bad input, the failure message must mention backtick.
            EXPECT_NE(r.err.find("backtick"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
