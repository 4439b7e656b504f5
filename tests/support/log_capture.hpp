/*
 * Installs a GLib log handler for the "corvane" domain on construction and removes it on
 * destruction, keeping the text of each message whose level falls within the chosen mask.
 */
#pragma once
// The messages of our log domain at the given levels, while it lives.
#include <glib.h>

#include <string>
#include <vector>

namespace support {

struct LogCapture {
    std::vector<std::string> lines;

    explicit LogCapture(GLogLevelFlags levels = G_LOG_LEVEL_MASK) : levels_(levels) {
        id_ = g_log_set_handler(
            "corvane", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
            [](const gchar*, GLogLevelFlags level, const gchar* msg, gpointer self) {
                auto* capture = static_cast<LogCapture*>(self);
                // The handler is registered for every level, so filtering happens here; it holds
                // `this`, which is why copying is deleted.
                if (level & capture->levels_) capture->lines.emplace_back(msg);
            },
            this);
    }
    ~LogCapture() { g_log_remove_handler("corvane", id_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

private:
    GLogLevelFlags levels_;
    guint id_;
};

}  // namespace support
