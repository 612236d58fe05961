// The desktop shell's windows as the application drives them: windows that
// host one web view each, the displays they sit on, and the end of the
// process. Every call is made on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quorvel::platform {

// One display, in physical pixels, with its scale factor (logical pixels are
// physical pixels divided by the scale).
struct Display {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double scale = 1;

    bool operator==(const Display&) const = default;
};

// Where a transparent window shows anything when no compositor blends it
// with the screen behind it (its clear parts would show black): the whole
// window, the disc inscribed in it, or only what its page paints (what is
// at least half opaque), following the page.
enum class WindowShape { whole, disc, painted };

// How a window is created. Sizes and positions are in logical pixels; the
// size is the content area's.
struct WindowSpec {
    std::string label;
    // A path below the front-end root, loaded through the app's own scheme:
    // "index.html", "src/overlay.html", ...
    std::string page;
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    // Unset: the platform places the window.
    std::optional<double> x;
    std::optional<double> y;
    bool resizable = true;
    bool visible = true;
    bool decorations = true;
    // The window's title text is not shown (the page draws its own bar).
    bool hidden_title = false;
    // Transparent window and transparent web view.
    bool transparent = false;
    WindowShape shape = WindowShape::whole;
    bool always_on_top = false;
    // The window and its web view take the focus when created.
    bool focused = true;
    bool focusable = true;
    bool shadow = true;
    bool maximized = false;

    bool operator==(const WindowSpec&) const = default;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // Creates a window with its web view, which starts loading spec.page.
    // Fails with the platform's text; a label already in use is refused.
    virtual Status create_window(const WindowSpec& spec) = 0;
    virtual bool has_window(std::string_view label) = 0;
    virtual Status show(std::string_view label) = 0;
    virtual Status hide(std::string_view label) = 0;
    virtual Status maximize(std::string_view label) = 0;
    virtual Status focus(std::string_view label) = 0;
    // Clicks pass through the window to what lies below it.
    virtual Status set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
    // Starts a move of the window with the pointer, as a press on a title bar does.
    virtual Status start_dragging(std::string_view label) = 0;
    virtual Status toggle_maximize(std::string_view label) = 0;

    // The displays in the platform's order; an error when they cannot be read.
    virtual Result<std::vector<Display>> displays() = 0;
    // The primary display; nothing when the platform names none.
    virtual Result<std::optional<Display>> primary_display() = 0;

    // Ends the process with `code`.
    virtual void exit(int code) = 0;
};

}  // namespace quorvel::platform
