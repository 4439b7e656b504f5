#pragma once
// Adopting the login shell's PATH and token variables at start-up, so every
// child process started later sees them. Each shell is a child on the main
// context, waited for until it answers or the time-out passes (a hung shell
// is killed and counts as failed); its answer is adopted there.
#include <functional>

#include "runtime/task.hpp"

namespace services::env {

inline constexpr unsigned kShellTimeoutMs = 10000;

// PATH = the login shell's entries, then the inherited ones, then fixed
// fallback folders; blanks trimmed, empty and repeated entries dropped.
runtime::Task<void> adopt_login_path(unsigned timeout_ms = kShellTimeoutMs);

// Sets DEEPSEEK_API_KEY, AZURE_DEVOPS_EXT_PAT, GH_TOKEN and GITHUB_TOKEN from
// the login shell where the process does not hold a non-empty value already.
// The values are never logged or shown.
runtime::Task<void> adopt_login_env(unsigned timeout_ms = kShellTimeoutMs);

// Both of the above, one after the other.
runtime::Task<void> adopt_login(unsigned timeout_ms = kShellTimeoutMs);

// adopt_login as a task of its own, started now (the first shell with it);
// then `done` runs on the main context.
void adopt_login_in_background(std::function<void()> done, unsigned timeout_ms = kShellTimeoutMs);

}  // namespace services::env
