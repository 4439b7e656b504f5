#pragma once
// The window host: GTK 3 windows with a WebKitGTK view each, all sharing one
// web context whose page comes from our own URI scheme. ui::launch uses it;
// tests that need a real page use it directly (under a display).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"
#include "ui/window.hpp"

namespace ui::web {

inline constexpr const char* kScheme = "corvane";
inline constexpr const char* kPageUri = "corvane://app/";
// Only our own scheme's script; inline styles for the stylesheet and style attributes.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src corvane:; style-src 'unsafe-inline'; img-src corvane: data:; "
    "font-src corvane: data:; connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'";

// What a navigation request in a page leads to: the page itself loads once;
// a new-window request (target="_blank") for an http(s) address opens in the
// user's browser; everything else is refused.
enum class Navigation { Load, Refuse, OpenInBrowser };
Navigation decide_navigation(const std::string& uri, bool new_window, bool page_loaded);

// A page whose web process died is loaded again after a pause that doubles
// with each death within a minute; after a few, it is left for the user to
// load again. `recent` holds the deaths of the last minute (monotonic
// microseconds) and gets this one at `now`; the pause, or nothing when the
// page is given up.
inline constexpr std::size_t kReloadsPerMinute = 3;
inline constexpr unsigned kFirstReloadDelayMs = 500;
std::optional<unsigned> reload_delay_ms(std::vector<std::int64_t>& recent, std::int64_t now);

// The numbers of a version text of one to three dot-separated numbers
// ("0.1.15"; a missing one is 0), for the application info that automation
// sessions report; nothing for any other text.
constexpr std::optional<std::array<unsigned, 3>> version_numbers(std::string_view text) {
    std::array<unsigned, 3> out{0, 0, 0};
    std::size_t n = 0;
    bool digits = false;
    for (char c : text) {
        if (c == '.') {
            if (!digits || ++n == out.size()) return std::nullopt;
            digits = false;
        } else if (c >= '0' && c <= '9') {
            out[n] = out[n] * 10 + static_cast<unsigned>(c - '0');
            digits = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digits) return std::nullopt;
    return out;
}

// Whether a display can be opened (initialises GTK once).
bool available();
// Sets up GTK and the shared web context (once; later calls change nothing).
// `data_dir` is the web view's own data folder; `root` is what automation's
// extra windows show.
void init(const WindowConfig& first, const Element& root, LaunchOptions options);
// Opens a window showing `root`.
Window& open(WindowConfig config, Element root);
void close(Window& w);
std::size_t window_count();
// The page has loaded and our script has announced itself.
bool page_ready(Window& w);
// Evaluates a script and answers its result as JSON (nothing on an error).
runtime::Task<std::optional<std::string>> evaluate(Window& w, std::string script);
// The GtkWindow* of a web window, else null.
void* native_window(Window* w);

}  // namespace ui::web
