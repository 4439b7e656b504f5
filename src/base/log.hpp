#pragma once
// Our own messages: GLib's logging under one domain, so the process's log
// filter and writer treat them like the libraries' (every layer may log).
namespace base::log {

inline constexpr const char* kDomain = "corvane";

// printf-style texts, one line each.
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// For what ends the process (the caller ends it) or breaks an invariant.
void critical(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace base::log
