#pragma once
// Adopting the login shell's PATH and token variables at start-up, so every
// child process started later sees them. The first three block until the
// shell answers or the time-out passes (a hung shell is killed and counts as
// failed).
#include <functional>

namespace services::env {

inline constexpr unsigned kShellTimeoutMs = 10000;

// PATH = the login shell's entries, then the inherited ones, then fixed
// fallback folders; blanks trimmed, empty and repeated entries dropped.
void adopt_login_path(unsigned timeout_ms = kShellTimeoutMs);

// Sets DEEPSEEK_API_KEY, AZURE_DEVOPS_EXT_PAT, GH_TOKEN and GITHUB_TOKEN from
// the login shell where the process does not hold a non-empty value already.
// The values are never logged or shown.
void adopt_login_env(unsigned timeout_ms = kShellTimeoutMs);

// Both of the above, one after the other.
void adopt_login(unsigned timeout_ms = kShellTimeoutMs);

// adopt_login without blocking: the first shell starts now, and each is
// waited for on the main context, where its answer is adopted before the
// next starts; then `done` runs (at once when no shell could be started).
void adopt_login_in_background(std::function<void()> done, unsigned timeout_ms = kShellTimeoutMs);

}  // namespace services::env
