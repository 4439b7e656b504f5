// The log filter variable at start-up and the filter it selects.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "main/logging.hpp"
#include "support/support.hpp"

namespace logging = corvane::logging;

// Each case sets the variable (std::nullopt for the unset case), calls ensure_filter_variable and
// reads it back: unset and invalid UTF-8 become the default, while an empty or own value is kept
// as given.
TEST(LogFilterVariable, UnsetOrInvalidGetsTheDefaultPresentStays) {
    support::IsolatedEnv env;
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::string after;
    } cases[] = {
        {"unset", std::nullopt, logging::default_filter},
        {"empty", std::string(), ""},
        {"own value", std::string("debug"), "debug"},
        {"invalid UTF-8", std::string("info,caf\xff=warn"), logging::default_filter},
    };
    for (const auto& c : cases) {
        // The cases share one variable, so each set replaces whatever the previous case's ensure
        // call left there.
        env.set(logging::filter_variable, c.before);
        logging::ensure_filter_variable();
        const char* now = std::getenv(logging::filter_variable);
        ASSERT_NE(now, nullptr) << c.name;
        EXPECT_EQ(now, c.after) << c.name;
    }
}

// The default lets info through in general, but the curl, openssl and GLib-Net domains only from
// warning up.
TEST(LogFilter, DefaultKeepsInfoButQuietensTheHttpStack) {
    auto f = logging::parse_filter(logging::default_filter);
    EXPECT_TRUE(f.allows("Gtk", G_LOG_LEVEL_INFO));
    // A null domain is judged by the overall level alone.
    EXPECT_TRUE(f.allows(nullptr, G_LOG_LEVEL_MESSAGE));
    EXPECT_FALSE(f.allows(nullptr, G_LOG_LEVEL_DEBUG));
    for (const char* d : {"curl", "openssl", "GLib-Net"}) {
        EXPECT_FALSE(f.allows(d, G_LOG_LEVEL_INFO)) << d;
        EXPECT_TRUE(f.allows(d, G_LOG_LEVEL_WARNING)) << d;
        EXPECT_TRUE(f.allows(d, G_LOG_LEVEL_CRITICAL)) << d;
    }
}

TEST(LogFilter, Syntax) {
    // Empty: errors only.
    auto empty = logging::parse_filter("");
    // An empty filter passes critical but not warning.
    EXPECT_TRUE(empty.allows("x", G_LOG_LEVEL_CRITICAL));
    EXPECT_FALSE(empty.allows("x", G_LOG_LEVEL_WARNING));

    // Spaces, upper case and the empty item between commas are tolerated; the overall level here
    // is warning.
    auto f = logging::parse_filter(" WARN , Gtk=debug,,noise=off, bogus=loud, what");
    EXPECT_TRUE(f.allows("other", G_LOG_LEVEL_WARNING));
    EXPECT_FALSE(f.allows("other", G_LOG_LEVEL_INFO));
    EXPECT_TRUE(f.allows("Gtk", G_LOG_LEVEL_DEBUG));
    // "off" silences a domain even at critical.
    EXPECT_FALSE(f.allows("noise", G_LOG_LEVEL_CRITICAL));
    // An unknown level leaves the domain on the overall level.
    EXPECT_TRUE(f.allows("bogus", G_LOG_LEVEL_WARNING));
    EXPECT_FALSE(f.allows("bogus", G_LOG_LEVEL_INFO));
}
