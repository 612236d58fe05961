// The window that has the user's attention, and the application it belongs to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::platform {

struct WindowInfo {
    // The window system's identifier of the window.
    std::uint64_t id = 0;
    // The window's title; empty when it has none.
    std::string title;
    // The file path of the owning application's executable; empty when unknown.
    std::string app_path;
    // The application's name as the window system gives it (on X11 the class
    // part of WM_CLASS, else its instance part); may be empty.
    std::string app_name;
    // The instance part of WM_CLASS; may be empty.
    std::string app_instance;
    // The owning process; 0 when unknown.
    std::int64_t pid = 0;

    bool operator==(const WindowInfo&) const = default;
};

class FrontmostWindow {
public:
    virtual ~FrontmostWindow() = default;

    // The frontmost window; nothing when there is none or the query failed.
    virtual std::optional<WindowInfo> query() = 0;
};

}  // namespace quorvel::platform
