/*
 * Answers which window the user is working in, with its title, application names, process id and
 * executable path. A query picks the window from the root's _NET_ACTIVE_WINDOW, or from the input
 * focus when that property can't be read, and then fills in the details with one request after
 * another. The connection is opened by the first query and kept for later ones, under a mutex held
 * for the whole query. Since the window can vanish between requests, the helpers treat a failed
 * request as missing data, and an error trap around them decides at the end whether the result
 * counts.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_frontmost_window.hpp"

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <system_error>
#include <vector>

namespace quorvel::platform {
namespace {

// One property's raw value; empty when the window lacks it or it has another type.
struct Property {
    Atom type = None;
    int format = 0;
    std::vector<unsigned char> bytes;  // format 8
    std::vector<unsigned long> items;  // format 32 (Xlib hands them out as longs)
};

// Returns nullopt for a missing property, another type or a failed request. A property that exists
// with no content still gives a value, with both vectors empty. The length is counted in 32-bit
// units, so at most 4 MiB are read, and `after` (the bytes left over) is not looked at.
std::optional<Property> get_property(Display* display, Window window, Atom name, Atom wanted_type) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, name, 0, 1L << 20, False, wanted_type, &type, &format,
                                          &count, &after, &data);
    if (status != Success || type == None || (wanted_type != AnyPropertyType && type != wanted_type)) {
        // With a type mismatch Xlib can still hand out a buffer, though it holds no items, so it
        // is freed on this path too.
        if (data != nullptr) {
            XFree(data);
        }
        return std::nullopt;
    }
    Property p;
    p.type = type;
    p.format = format;
    // Format 16 fills neither vector, so callers check `format` before they use the contents.
    if (format == 8) {
        p.bytes.assign(data, data + count);
    } else if (format == 32) {
        // Where long has 64 bits, each 32-bit item takes 8 bytes here: two items fill 16 bytes.
        // Reading them as 32-bit integers would give wrong values.
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        p.items.assign(longs, longs + count);
    }
    XFree(data);
    return p;
}

bool has_property(Display* display, Window window, Atom name) {
    return get_property(display, window, name, AnyPropertyType).has_value();
}

// Prefers the UTF-8 _NET_WM_NAME; when that is missing or empty, the older WM_NAME is converted to
// UTF-8.
std::string window_title(Display* display, Window window) {
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    if (auto name = get_property(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8);
        name && name->format == 8 && !name->bytes.empty()) {
        return std::string(name->bytes.begin(), name->bytes.end());
    }
    XTextProperty text{};
    if (XGetWMName(display, window, &text) == 0 || text.value == nullptr) {
        return {};
    }
    std::string title;
    char** list = nullptr;
    int count = 0;
    // A positive result counts characters that could not be converted, and the list is still
    // usable; only negative values are failures. Just the first string of the list becomes the
    // title.
    if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && list != nullptr) {
        if (count > 0 && list[0] != nullptr) {
            title = list[0];
        }
        // If the conversion fails, the bytes are taken as they are, in whatever encoding the
        // client used.
        XFreeStringList(list);
    } else if (text.format == 8) {
        title.assign(reinterpret_cast<const char*>(text.value), text.nitems);
    }
    XFree(text.value);
    return title;
}

// Whether the window's client runs on this machine, so that its process id
// means something here. A window that does not say is taken as local.
bool runs_here(Display* display, Window window) {
    XTextProperty machine{};
    if (XGetWMClientMachine(display, window, &machine) == 0 || machine.value == nullptr) {
        return true;
    }
    const std::string client(reinterpret_cast<const char*>(machine.value), machine.nitems);
    XFree(machine.value);
    // One byte less than the buffer is offered to gethostname, so the name stays zero-terminated
    // even if it is cut short.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        return true;
    }
    // The match is exact: a client that reports "box.lan" on a host named "box" counts as remote,
    // and its path is left empty.
    return client == host;
}

// The error code overload keeps this from throwing on a failed lookup: a process that has ended,
// or whose link may not be read, gives an empty path.
std::string executable_of(std::int64_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : target.string();
}

// The client window that owns `focus`: the nearest window upwards with
// WM_STATE or WM_CLASS, else the nearest one below the top-level frame.
Window client_window_of(Display* display, Window focus) {
    const Atom wm_state = XInternAtom(display, "WM_STATE", False);
    const Window root = DefaultRootWindow(display);
    Window top = None;
    // Example: focus 30 lies in 20, which has WM_CLASS, inside frame 10. The climb passes 30 and
    // returns 20. Had frame 10 held the focus, the climb would reach the root with `top` at 10,
    // and the search below would find 20.
    for (Window w = focus; w != None && w != root;) {
        if (has_property(display, w, wm_state) || has_property(display, w, XA_WM_CLASS)) {
            return w;
        }
        top = w;
        Window root_return = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, w, &root_return, &parent, &children, &count) == 0) {
            return None;
        }
        if (children != nullptr) {
            XFree(children);
        }
        w = parent;
    }
    if (top == None) {
        return None;
    }
    // A frame of a window manager that keeps no _NET_ACTIVE_WINDOW: look below it.
    std::deque<Window> queue{top};
    // Breadth first, so a shallower window wins over a deeper one. The cap of 256 windows bounds
    // the round trips, as each window costs up to three.
    for (int visited = 0; !queue.empty() && visited < 256; ++visited) {
        const Window w = queue.front();
        queue.pop_front();
        if (has_property(display, w, wm_state) || has_property(display, w, XA_WM_CLASS)) {
            return w;
        }
        Window root_return = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, w, &root_return, &parent, &children, &count) != 0 && children != nullptr) {
            queue.insert(queue.end(), children, children + count);
            XFree(children);
        }
    }
    // With no marked window found, the top-level window itself stands for the client.
    return top;
}

}  // namespace

X11FrontmostWindow::X11FrontmostWindow(std::string display) : display_name_(std::move(display)) {}

// close_display accepts null, so an object that was never queried needs no special case.
X11FrontmostWindow::~X11FrontmostWindow() { x11::close_display(display_); }

std::optional<WindowInfo> X11FrontmostWindow::query() {
    std::lock_guard<std::mutex> g(mutex_);
    if (display_ == nullptr) {
        auto opened = x11::open_display(display_name_, "the frontmost window");
        // `display_` stays null here, so the next query tries to open the connection again.
        if (!opened.ok()) {
            return std::nullopt;
        }
        display_ = opened.value();
    }
    // Set up before the first request on the window: outside a trap its errors would be dropped,
    // and the check at the end could not tell that the window had gone.
    x11::ErrorTrap trap(display_);
    const Window root = DefaultRootWindow(display_);

    Window window = None;
    if (auto active = get_property(display_, root, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW)) {
        // The window manager keeps it: None there means no window is active.
        if (active->format != 32 || active->items.empty() || active->items[0] == None) {
            return std::nullopt;
        }
        window = static_cast<Window>(active->items[0]);
    } else {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        // None and PointerRoot are special focus values, not window ids, and the root belongs to
        // no application.
        if (focus == None || focus == PointerRoot || focus == root) {
            return std::nullopt;
        }
        window = client_window_of(display_, focus);
        if (window == None) {
            return std::nullopt;
        }
    }

    WindowInfo info;
    info.id = window;
    info.title = window_title(display_, window);
    XClassHint hint{};
    if (XGetClassHint(display_, window, &hint) != 0) {
        if (hint.res_name != nullptr) {
            info.app_instance = hint.res_name;
            XFree(hint.res_name);
        }
        if (hint.res_class != nullptr) {
            info.app_name = hint.res_class;
            XFree(hint.res_class);
        }
    }
    // The class names the application; the instance name stands in when the class is missing or
    // empty.
    if (info.app_name.empty()) {
        info.app_name = info.app_instance;
    }
    if (auto pid = get_property(display_, window, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL);
        pid && pid->format == 32 && !pid->items.empty() && pid->items[0] > 0) {
        // The id is recorded for a remote client too, but /proc is consulted only for a local one,
        // where the number refers to a process of this machine.
        info.pid = static_cast<std::int64_t>(pid->items[0]);
        if (runs_here(display_, window)) {
            info.app_path = executable_of(info.pid);
        }
    }
    // The window may have gone away half-way through.
    if (trap.sync() != 0) {
        return std::nullopt;
    }
    return info;
}

}  // namespace quorvel::platform
