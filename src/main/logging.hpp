#pragma once
// The process's log filter. Messages of the GLib logging system (our own and
// the libraries') are filtered per log domain by the variable CORVANE_LOG:
//
//   CORVANE_LOG = directive { "," directive }
//   directive   = level | domain "=" level
//   level       = "off" | "error" | "warn" | "info" | "debug"
//
// A bare level applies to every domain without a directive of its own; with
// none the overall level is "error". Unknown words are ignored. Domains
// compare exactly ("GLib-Net", "curl").
#include <map>
#include <optional>
#include <string>

namespace corvane::logging {

inline constexpr const char* filter_variable = "CORVANE_LOG";
// Info overall; warn for the HTTP client (libcurl) and the two layers under it
// (OpenSSL, GLib's networking).
inline constexpr const char* default_filter = "info,curl=warn,openssl=warn,GLib-Net=warn";

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4 };

struct Filter {
    Level overall = Level::Error;
    std::map<std::string, Level> domains;

    // Whether a message of this domain (null: none) and GLib level passes.
    bool allows(const char* domain, int glib_level) const;
};

Filter parse_filter(const std::string& text);

// Whether the variable's current value must be replaced by the default:
// unset, or not valid UTF-8. An empty value counts as present.
bool needs_default(const char* value);

// Sets CORVANE_LOG to the default filter when it needs one.
void ensure_filter_variable();

// ensure_filter_variable(), then the GLib log writer that applies the
// filter (installed once per process). Call before any window exists.
void init();

}  // namespace corvane::logging
