// The frontmost window on X11, on a connection of its own.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/frontmost_window.hpp"

using Display = struct _XDisplay;

namespace quorvel::platform {

// The window is the window manager's _NET_ACTIVE_WINDOW; without a window
// manager that keeps it, the window with the input focus, walked up to its
// top-level client window. Its title is _NET_WM_NAME or else WM_NAME, its
// application name the class part of WM_CLASS (else the instance part), and
// the application's path the executable of its _NET_WM_PID, read from /proc
// when the window's client runs on this machine.
//
// The connection opens on first use (and again after a failed open). May be
// called from any thread; calls run one at a time.
class X11FrontmostWindow final : public FrontmostWindow {
public:
    // `display` empty: $DISPLAY.
    explicit X11FrontmostWindow(std::string display = {});
    ~X11FrontmostWindow() override;
    X11FrontmostWindow(const X11FrontmostWindow&) = delete;
    X11FrontmostWindow& operator=(const X11FrontmostWindow&) = delete;

    std::optional<WindowInfo> query() override;

private:
    std::mutex mutex_;
    std::string display_name_;
    Display* display_ = nullptr;
};

}  // namespace quorvel::platform
