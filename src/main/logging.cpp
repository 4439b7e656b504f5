/*
 * Installs a GLib structured log writer that drops messages the CORVANE_LOG filter rejects and
 * hands the rest to GLib's standard-stream writer. init puts the default filter in the variable
 * when it is unset or not UTF-8, parses it into the one process-wide Filter held by active(), then
 * sets the writer once. Calling init again replaces the filter but not the writer.
 */
#include "main/logging.hpp"

#include <glib.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/text.hpp"

namespace corvane::logging {
namespace {

// Only ASCII letters are lowered, so "WARN" gives Warn; any other word gives nullopt, which the
// parser ignores.
std::optional<Level> level_word(const std::string& w) {
    gchar* low = g_ascii_strdown(w.c_str(), -1);
    std::string l = low;
    g_free(low);
    if (l == "off") return Level::Off;
    if (l == "error") return Level::Error;
    if (l == "warn" || l == "warning") return Level::Warn;
    if (l == "info") return Level::Info;
    if (l == "debug" || l == "trace") return Level::Debug;
    return std::nullopt;
}

// The most severe bits are tested first, so flags carrying both ERROR and WARNING count as Error.
Level level_of(int glib_level) {
    if (glib_level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
    if (glib_level & G_LOG_LEVEL_WARNING) return Level::Warn;
    if (glib_level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
    return Level::Debug;
}

Filter& active() {
    static Filter f;
    return f;
}

GLogWriterOutput writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
    const char* domain = nullptr;
    for (gsize i = 0; i < n; ++i) {
        if (std::string_view(fields[i].key) == "GLIB_DOMAIN") {
            domain = static_cast<const char*>(fields[i].value);
            break;
        }
    }
    // Fatal messages always reach the terminal.
    if (!(level & G_LOG_LEVEL_ERROR) && !active().allows(domain, level)) return G_LOG_WRITER_HANDLED;
    return g_log_writer_standard_streams(level, fields, n, nullptr);
}

}  // namespace

bool Filter::allows(const char* domain, int glib_level) const {
    Level limit = overall;
    if (domain) {
        if (auto it = domains.find(domain); it != domains.end()) limit = it->second;
    }
    // Lower values are more severe: with limit Warn (2), Info (3) is rejected and Error (1)
    // passes; Off (0) rejects every message.
    return static_cast<int>(level_of(glib_level)) <= static_cast<int>(limit);
}

// Later directives overwrite earlier ones: "warn,info" leaves overall Info, and
// "curl=warn,curl=debug" gives curl Debug.
Filter parse_filter(const std::string& text) {
    Filter f;
    std::string_view rest = text;
    while (true) {
        auto comma = rest.find(',');
        std::string item = base::text::trim(rest.substr(0, comma));
        if (!item.empty()) {
            auto eq = item.find('=');
            if (eq == std::string::npos) {
                if (auto l = level_word(item)) f.overall = *l;
            } else {
                std::string domain = base::text::trim(std::string_view(item).substr(0, eq));
                auto l = level_word(base::text::trim(std::string_view(item).substr(eq + 1)));
                // An empty domain or an unknown level drops the whole directive.
                if (!domain.empty() && l) f.domains[domain] = *l;
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return f;
}

bool needs_default(const char* value) { return value == nullptr || !g_utf8_validate(value, -1, nullptr); }

void ensure_filter_variable() {
    if (needs_default(std::getenv(filter_variable))) g_setenv(filter_variable, default_filter, TRUE);
}

void init() {
    ensure_filter_variable();
    active() = parse_filter(std::getenv(filter_variable));
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(writer, nullptr, nullptr); });
}

}  // namespace corvane::logging
