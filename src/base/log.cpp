/*
 * Forwards printf-style messages to GLib's g_logv under kDomain, at warning or critical level, so
 * GLib's handlers and filters apply.
 */
#include "base/log.hpp"

#include <glib.h>

#include <cstdarg>

namespace base::log {

void warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    g_logv(kDomain, G_LOG_LEVEL_WARNING, format, args);
    va_end(args);
}

void critical(const char* format, ...) {
    va_list args;
    va_start(args, format);
    g_logv(kDomain, G_LOG_LEVEL_CRITICAL, format, args);
    va_end(args);
}

}  // namespace base::log
