#pragma once
// Native pickers and the desktop's light/dark preference.
#include <functional>
#include <optional>
#include <string>

#include "runtime/task.hpp"

namespace ui {

// A native folder picker (the desktop portal's chooser where there is one).
// Answers the chosen path, or nothing when cancelled.
runtime::Task<std::optional<std::string>> pick_folder(std::string title,
                                                      std::optional<std::string> start_folder = std::nullopt);
// A native file picker for one existing file.
runtime::Task<std::optional<std::string>> pick_file(std::string title,
                                                    std::optional<std::string> start_folder = std::nullopt);

enum class ColorScheme { NoPreference, Dark, Light };
// Blocking (D-Bus, GSettings): run it on runtime::run_blocking, except where
// the window's first palette is read. The portal's color-scheme setting,
// else the desktop's interface settings.
ColorScheme query_color_scheme();
// The palette flag: light unless the desktop prefers dark.
inline bool desktop_is_light() { return query_color_scheme() != ColorScheme::Dark; }

namespace testing {
struct PickRequest {
    bool folder = true;
    std::string title;
    std::optional<std::string> start_folder;
};
// Replaces the native pickers (null restores them).
void set_picker_stub(std::function<std::optional<std::string>(const PickRequest&)> stub);
// Replaces the desktop query (null restores it); called from worker threads.
void set_color_scheme_stub(std::function<ColorScheme()> stub);
}  // namespace testing

}  // namespace ui
