#pragma once
// What a window manager does to the program's windows, for a display that
// has none (Xvfb).
#include <string>

namespace e2e {

// Asks the X window `xid` (decimal, as xdotool prints it) to close, as a
// window manager's close button does: WM_DELETE_WINDOW. False when the
// display cannot be opened.
bool request_close(const std::string& xid);

}  // namespace e2e
