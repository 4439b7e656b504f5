/*
 * Sends an X window a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, the request a window
 * manager's close button makes, over a new connection to the default display that is flushed and
 * closed on each call.
 */
#include "e2e/window_manager.hpp"

#include <X11/Xlib.h>

#include <cstdlib>

namespace e2e {

bool request_close(const std::string& xid) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<Window>(std::strtoul(xid.c_str(), nullptr, 10));
    ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, ev.xclient.window, False, NoEventMask, &ev);
    XFlush(display);
    XCloseDisplay(display);
    return true;
}

}  // namespace e2e
