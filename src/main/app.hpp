#pragma once
// Start-up and windows: the process entry, the configuration every window
// gets, the first window's root and the opening of a folder's window.
#include <string>

#include "main/window_root.hpp"
#include "ui/ui.hpp"

namespace corvane {

// CORVANE_VERSION comes from the project version in CMakeLists.txt.
inline constexpr const char* kAppTitle = "Corvane " CORVANE_VERSION;

// Adopts the login environment, sets the log filter and runs the first
// window until the last one closes. `--automation` lets WebKitWebDriver drive
// the windows. Returns the process exit code.
int main(int argc, char** argv);

// Title, 1240 × 820 logical pixels, and the web view's own data folder:
// the per-user local data folder joined with "Corvane" ("./Corvane" when
// there is none).
ui::WindowConfig window_config(std::string title);

// Opens a further window on the folder, titled "{kAppTitle} — {name}".
// Runs on the UI thread from a handler or task of a live window.
void open_in_new_window(std::string folder);

// The first window's root: a window root without a folder.
class App : public ui::Component {
public:
    ui::Element render() override;
};

}  // namespace corvane
