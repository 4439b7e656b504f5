/*
 * Turns a step's status and output into a desktop notification and shows it from the blocking pool
 * without holding up the caller. `raise` counts the notification in a shared atomic before handing
 * it to the pool, and the pool job uncounts it after `show` returns, so `in_flight` covers the
 * whole span from submission to the end of the showing. `show` serialises on one mutex, starts
 * libnotify on first use and writes any failure to standard error. `message` builds the wording,
 * taking its detail from `detail_of`, which keeps only the first non-blank line and cuts it by
 * characters rather than bytes.
 */
#include "services/clients/notify.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <libnotify/notify.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/text.hpp"
#include "runtime/async.hpp"

namespace services::notify {

namespace {

// Raised before the job is queued and lowered inside the job, so a notification still waiting in
// the pool is already counted.
std::atomic<std::size_t> g_in_flight{0};
// libnotify keeps process-wide state (its bus proxy): one showing at a time.
std::mutex g_show_mutex;

// The first line that is not blank, trimmed, cut to kDetailLimit characters.
std::string detail_of(std::string_view raw) {
    // The text is decoded first because g_utf8_strlen and g_utf8_offset_to_pointer below count
    // characters and expect valid UTF-8.
    std::string text = base::text::decode_lossy(raw);
    std::string_view rest = text;
    std::string_view found;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // With no newline left, the whole remainder is the line and `rest` empties, which ends the
        // loop; "\n  \r\nfoo\nbar" yields "foo".
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Drops the CR of a CRLF line end before trimming.
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = base::text::trim_view(line);
        if (!line.empty()) {
            found = line;
            break;
        }
    }
    std::string detail(found);
    // Counts characters, not bytes: a 130-character line of multi-byte letters is cut after its
    // 120th character and "…" is appended, giving 121 characters.
    if (g_utf8_strlen(detail.data(), static_cast<gssize>(detail.size())) > static_cast<glong>(kDetailLimit)) {
        const char* cut = g_utf8_offset_to_pointer(detail.data(), static_cast<glong>(kDetailLimit));
        detail = fmt::format("{}…", std::string_view(detail.data(), static_cast<std::size_t>(cut - detail.data())));
    }
    return detail;
}

// Hands one notification to the desktop's notification service.
void show(const std::string& summary, const std::string& body) {
    // Held across both the initialisation and the showing, since both touch libnotify's
    // process-wide state.
    std::lock_guard lock(g_show_mutex);
    if (!notify_is_initted()) {
        const char* name = g_get_prgname();
        // Uses a fixed name when glib has no program name or an empty one; after a failed start,
        // `notify_is_initted` stays false, so the next call tries again.
        if (!notify_init(name && *name ? name : "corvane")) {
            fmt::print(stderr, "desktop notification failed: {}\n", "the notification client could not start");
            std::fflush(stderr);
            return;
        }
    }
    NotifyNotification* n = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    // Failures are only printed: the caller of `raise` has already moved on and gets no result.
    if (!notify_notification_show(n, &error)) {
        fmt::print(stderr, "desktop notification failed: {}\n", error ? error->message : "unknown error");
        std::fflush(stderr);
    }
    // The error and the notification object are released whether or not the showing worked.
    if (error) g_error_free(error);
    g_object_unref(n);
}

}  // namespace

bool window_focused(const Window& window) {
    if (!window.visible() || window.minimised()) return false;
    return window.focused();
}

Message message(graph::NodeStatus status, std::string_view repo_name, std::string_view step_title,
                std::string_view text) {
    const std::string detail = detail_of(text);
    switch (status) {
        // For example, repo "api", step "Deploy" and text "\n  needs sign-off\nmore" give ("api
        // needs you", "Deploy is waiting for approval — needs sign-off").
        case graph::NodeStatus::Awaiting:
            return {fmt::format("{} needs you", repo_name),
                    detail.empty() ? fmt::format("{} is waiting for approval", step_title)
                                   : fmt::format("{} is waiting for approval — {}", step_title, detail)};
        case graph::NodeStatus::Failed:
            return {fmt::format("{} failed", repo_name), detail.empty() ? fmt::format("{} did not finish", step_title)
                                                                        : fmt::format("{}: {}", step_title, detail)};
        // Any other status gets the bare repository name and step title.
        default: return {std::string(repo_name), std::string(step_title)};
    }
}

void raise(std::string summary, std::string body) {
    ++g_in_flight;
    // The strings are moved into the job, so it owns them after `raise` returns.
    runtime::internal::submit_to_pool([summary = std::move(summary), body = std::move(body)] {
        show(summary, body);
        // Reached on every path, because `show` reports its failures and returns instead of
        // throwing.
        --g_in_flight;
    });
}

std::size_t in_flight() { return g_in_flight.load(); }

}  // namespace services::notify
