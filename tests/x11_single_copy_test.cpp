// The real program on Xvfb with a window manager and the test's session bus:
// one running copy per X display of the user, in whatever spelling the
// display is named (a second start there shows the running copy's main
// window, focused with the start's time, and ends without touching
// anything), one copy per data folder (a start on another display with the
// same data folder says why in a dialog and ends; one with its own runs),
// the tray icon's folder under XDG_RUNTIME_DIR gone and the store closed on
// every way out (a start that cannot open its display too), the data folder
// the user's alone whatever the umask, and the icon taken up by an XEmbed
// tray host without a GDK assertion, a middle click on it bringing the main
// window back.
//
// Each program gets its own HOME, XDG folders and runtime folder; the
// program path comes from QUORVEL_BINARY (default: the one built next to
// this test).
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_process.hpp"
#include "support/file_modes.hpp"
#include "support/sqlite_peer.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quorvel {
namespace {

using test::env_or;
using test::kEventLimit;

std::string program_path() { return env_or("QUORVEL_BINARY", std::string(QUORVEL_BINARY_DIR) + "/quorvel"); }

// The folders of one user: HOME, the XDG folders and a private runtime
// folder, shared by every start of the program made with them.
class User {
public:
    // The data folder holds "config.json" with `settings`; with nullopt
    // there is no data folder yet (a first start, with the default settings).
    explicit User(const std::optional<std::string>& settings = "{}") {
        for (const char* sub : {"home", "data", "config", "cache", "runtime"}) {
            std::filesystem::create_directories(root_.path() / sub);
        }
        std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
        if (settings) {
            std::filesystem::create_directories(root_.path() / "data" / "com.quorvel.app");
            std::ofstream(root_.path() / "data" / "com.quorvel.app" / "config.json") << *settings;
        }
    }

    std::filesystem::path runtime() const { return root_.path() / "runtime"; }
    std::filesystem::path data_dir() const { return root_.path() / "data" / "com.quorvel.app"; }

    std::map<std::string, std::string> env(const std::string& display) const {
        std::string asan = env_or("ASAN_OPTIONS", "");
        asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
        return {{"DISPLAY", display},
                {"HOME", (root_.path() / "home").string()},
                {"XDG_DATA_HOME", (root_.path() / "data").string()},
                {"XDG_CONFIG_HOME", (root_.path() / "config").string()},
                {"XDG_CACHE_HOME", (root_.path() / "cache").string()},
                {"XDG_RUNTIME_DIR", runtime().string()},
                {"ASAN_OPTIONS", asan},
                {"NO_AT_BRIDGE", "1"},
                // No outside address is ever reached.
                {"http_proxy", "http://127.0.0.1:9"},
                {"https_proxy", "http://127.0.0.1:9"},
                {"HTTP_PROXY", "http://127.0.0.1:9"},
                {"HTTPS_PROXY", "http://127.0.0.1:9"}};
    }

    // The tray icon folders in the runtime folder.
    std::vector<std::filesystem::path> tray_folders() const {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::directory_iterator(runtime())) {
            if (entry.path().filename().string().starts_with("quorvel-tray-")) {
                out.push_back(entry.path());
            }
        }
        return out;
    }

private:
    test::TempDir root_;
};

std::unique_ptr<test::ChildProcess> start(const User& user, const std::string& display,
                                          std::vector<std::string> args = {},
                                          const std::map<std::string, std::string>& extra_env = {}) {
    args.insert(args.begin(), program_path());
    std::map<std::string, std::string> env = user.env(display);
    for (const auto& [name, value] : extra_env) {
        env[name] = value;
    }
    return std::make_unique<test::ChildProcess>(std::move(args), std::move(env),
                                                test::ChildProcess::Output::LinesWithStderr);
}

bool has_line(test::ChildProcess& process, const std::string& prefix) {
    for (const std::string& line : process.lines()) {
        if (line.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

std::string transcript(test::ChildProcess& process) {
    std::string all;
    for (const std::string& line : process.lines()) {
        all += line + "\n";
    }
    return all;
}

// Waits until the setup step is through (its last line about the shortcuts).
bool wait_ready(test::ChildProcess& process) {
    return process
        .wait_line(
            [](const std::string& l) {
                return l.starts_with("[quorvel] Global shortcuts registered") || l.starts_with("[quorvel] ERROR: ");
            },
            kEventLimit)
        .has_value();
}

// Waits until the Caps Lock push-to-talk key is in place (its key thread
// holds an X connection of its own), or the start has failed.
bool wait_capslock_hook(test::ChildProcess& process) {
    return process
        .wait_line(
            [](const std::string& l) {
                return l.starts_with("[quorvel] CapsLock push-to-talk hook installed") ||
                       l.starts_with("[quorvel] ERROR: ");
            },
            kEventLimit)
        .has_value();
}

// Waits for the process to end on its own (leaving it to be waited for by
// stop()); then its exit status, or nullopt when it still runs.
std::optional<int> wait_exit(test::ChildProcess& process) {
    const bool ended = test::wait_until(
        [&] {
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(process.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == process.pid();
        },
        kEventLimit);
    if (!ended) {
        return std::nullopt;
    }
    return process.stop();
}

// A GDBus call on the session bus; nullptr (with a test failure when
// `must`) when it fails.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
               GVariant* args, const char* reply_type, bool must = true) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, args,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
                                                  &error);
    if (reply == nullptr) {
        if (must) {
            ADD_FAILURE() << method << " on " << name << ": " << (error != nullptr ? error->message : "?");
        }
        if (error != nullptr) {
            g_error_free(error);
        }
    }
    return reply;
}

// Whether some connection owns `name` on the session bus, or on the bus at
// `address` when one is given.
bool name_has_owner(const std::string& name, const std::string& address = {}) {
    GError* error = nullptr;
    GDBusConnection* bus =
        address.empty()
            ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
            : g_dbus_connection_new_for_address_sync(
                  address.c_str(),
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error);
    if (bus == nullptr) {
        ADD_FAILURE() << "no session bus: " << (error != nullptr ? error->message : "?");
        if (error != nullptr) {
            g_error_free(error);
        }
        return false;
    }
    gboolean owned = FALSE;
    if (GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)")) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned != FALSE;
}

// The id of the menu item labelled `label` in a dbusmenu layout node
// (ia{sv}av), searched depth first; -1 when there is none.
int find_item(GVariant* node, const std::string& label) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    int found = -1;
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) && text != nullptr && label == text) {
        found = id;
    }
    for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        found = find_item(child, label);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return found;
}

// Chooses the item labelled `label` in the tray menu of process `pid`, over
// the menu's D-Bus interface (com.canonical.dbusmenu) as a tray host does;
// with `click` false only finds it (a call answered by the program's main
// loop).
bool click_tray_item(pid_t pid, const std::string& label, bool click = true) {
    constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/quorvel_tray/Menu";
    constexpr const char* kMenu = "com.canonical.dbusmenu";
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        ADD_FAILURE() << "no session bus: " << (error != nullptr ? error->message : "?");
        if (error != nullptr) {
            g_error_free(error);
        }
        return false;
    }
    bool clicked = false;
    GVariant* names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, "(as)");
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    if (names != nullptr) {
        g_variant_get(names, "(as)", &iter);
        while (!clicked && g_variant_iter_next(iter, "&s", &name)) {
            if (name[0] != ':') {
                continue;
            }
            GVariant* owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)", false);
            guint32 owner_pid = 0;
            if (owner != nullptr) {
                g_variant_get(owner, "(u)", &owner_pid);
                g_variant_unref(owner);
            }
            if (owner_pid != static_cast<guint32>(pid)) {
                continue;
            }
            GVariant* layout = call(bus, name, kMenuPath, kMenu, "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))",
                                    false);
            if (layout == nullptr) {
                continue;
            }
            GVariant* root = g_variant_get_child_value(layout, 1);
            const int id = find_item(root, label);
            g_variant_unref(root);
            g_variant_unref(layout);
            if (id < 0) {
                continue;
            }
            if (!click) {
                clicked = true;
                continue;
            }
            GVariant* done =
                call(bus, name, kMenuPath, kMenu, "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
            if (done != nullptr) {
                g_variant_unref(done);
                clicked = true;
            }
        }
        g_variant_iter_free(iter);
        g_variant_unref(names);
    }
    g_object_unref(bus);
    return clicked;
}

// What the X server shows where the tray icon is.
struct IconPixels {
    int total = 0;
    // Pixels of the icon's dark outline (every channel below 80).
    int dark = 0;
    int colours = 0;

    // A blank slot is one plain colour; the icon's outline is a good part
    // of its square.
    bool shows_icon() const { return total > 0 && colours > 1 && dark * 16 >= total; }
};

// The desktop as the window manager reports it.
class Desktop {
public:
    explicit Desktop(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        // A window may go away between finding and reading it: Xlib's
        // default handler would end the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Desktop() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool ok() const { return display_ != nullptr; }

    // The main window of `pid`: its client window titled "quorvel"; 0 when none.
    Window main_window_of(pid_t pid) {
        Window found = 0;
        for (Window w : windows_in(XInternAtom(display_, "_NET_CLIENT_LIST", False))) {
            if (pid_of(w) == pid && title_of(w) == "quorvel") {
                found = w;
            }
        }
        if (found == 0) {
            // A window never mapped is in no client list: look among the
            // root's children too.
            // GDK's hidden client-leader window has the program's pid and
            // the first title it set, and is never mapped: it is its own
            // leader. (The main window is out of the root's children once
            // the window manager took it, and may not be in the client list
            // yet.)
            for (const Window child : children_of(DefaultRootWindow(display_))) {
                const auto leader = windows_in(XInternAtom(display_, "WM_CLIENT_LEADER", False), child);
                if (!leader.empty() && leader.front() == child) {
                    continue;
                }
                if (pid_of(child) == pid && title_of(child) == "quorvel") {
                    found = child;
                }
            }
        }
        return found;
    }

    // How many windows of `pid`, anywhere in the tree, are on screen.
    int viewable_windows_of(pid_t pid) { return count_viewable(DefaultRootWindow(display_), pid); }

    bool viewable(Window w) {
        XWindowAttributes attrs{};
        return XGetWindowAttributes(display_, w, &attrs) != 0 && attrs.map_state == IsViewable;
    }

    Window active_window() {
        const auto list = windows_in(XInternAtom(display_, "_NET_ACTIVE_WINDOW", False));
        return list.empty() ? 0 : list.front();
    }

    // From now on, the requests to activate a window that clients send to
    // the window manager are kept (see activation_times).
    void watch_activations() {
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        XSync(display_, False);
    }

    // The time stamps of the activation requests for `window` sent since
    // watch_activations() (or the last call).
    std::vector<unsigned long> activation_times(Window window) {
        XSync(display_, False);
        const Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        while (XPending(display_) > 0) {
            XEvent event{};
            XNextEvent(display_, &event);
            if (event.type == ClientMessage && event.xclient.message_type == active && event.xclient.format == 32) {
                activations_.emplace_back(event.xclient.window, static_cast<unsigned long>(event.xclient.data.l[1]));
            }
        }
        std::vector<unsigned long> out;
        std::erase_if(activations_, [&](const auto& request) {
            if (request.first == window) {
                out.push_back(request.second);
                return true;
            }
            return false;
        });
        return out;
    }

    // The X server's time now: the time stamp of a property change on a
    // window of the test's own.
    unsigned long server_time() {
        if (clock_ == 0) {
            clock_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
            XSelectInput(display_, clock_, PropertyChangeMask);
        }
        XChangeProperty(display_, clock_, XInternAtom(display_, "_QUORVEL_TEST_TIME", False), XA_STRING, 8,
                        PropModeAppend, nullptr, 0);
        XEvent event{};
        XWindowEvent(display_, clock_, PropertyChangeMask, &event);
        return event.xproperty.time;
    }

    // Gives `window` the keyboard focus, as a window manager does when the
    // user clicks it, and presses Return there, held for a moment.
    void press_return_in(Window window) {
        XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
        const KeyCode key = XKeysymToKeycode(display_, XK_Return);
        XTestFakeKeyEvent(display_, key, True, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        XTestFakeKeyEvent(display_, key, False, CurrentTime);
        XSync(display_, False);
    }

    // Asks `window` to close, as the window manager does when the user
    // closes it (WM_DELETE_WINDOW).
    void close(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XSync(display_, False);
    }

    // A middle click at the middle of `window`: the pointer moves there, the
    // button goes down and comes up 80 ms later.
    void middle_click(Window window) {
        XWindowAttributes attrs{};
        Window child = 0;
        int x = 0;
        int y = 0;
        if (XGetWindowAttributes(display_, window, &attrs) == 0 ||
            !XTranslateCoordinates(display_, window, DefaultRootWindow(display_), attrs.width / 2, attrs.height / 2,
                                   &x, &y, &child)) {
            return;
        }
        XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        XTestFakeButtonEvent(display_, 2, True, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        XTestFakeButtonEvent(display_, 2, False, CurrentTime);
        XSync(display_, False);
    }

    // Whether an XEmbed tray host owns the screen's tray selection.
    bool tray_host_ready() {
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
        return XGetSelectionOwner(display_, XInternAtom(display_, name.c_str(), False)) != 0;
    }

    // The viewable XEmbed window (the tray icon) of `pid`; 0 when none.
    Window embedded_icon_of(pid_t pid) { return find_embedded(DefaultRootWindow(display_), pid); }

    // The screen's pixels where `window` is, read from the X server.
    IconPixels icon_pixels(Window window) {
        IconPixels out;
        XWindowAttributes attrs{};
        Window child = 0;
        int x = 0;
        int y = 0;
        if (XGetWindowAttributes(display_, window, &attrs) == 0 || attrs.map_state != IsViewable ||
            !XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child)) {
            return out;
        }
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(attrs.width),
                                  static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
        if (image == nullptr) {
            return out;
        }
        std::vector<unsigned long> seen;
        for (int py = 0; py < attrs.height; ++py) {
            for (int px = 0; px < attrs.width; ++px) {
                const unsigned long pixel = XGetPixel(image, px, py);
                const unsigned long r = (pixel >> 16) & 0xff;
                const unsigned long g = (pixel >> 8) & 0xff;
                const unsigned long b = pixel & 0xff;
                ++out.total;
                if (r < 80 && g < 80 && b < 80) {
                    ++out.dark;
                }
                if (std::find(seen.begin(), seen.end(), pixel) == seen.end()) {
                    seen.push_back(pixel);
                }
            }
        }
        out.colours = static_cast<int>(seen.size());
        XDestroyImage(image);
        return out;
    }

private:
    // The children of `parent`, bottom to top; none where the server does
    // not know it.
    std::vector<Window> children_of(Window parent) {
        Window root_return = 0;
        Window parent_return = 0;
        Window* children = nullptr;
        unsigned count = 0;
        std::vector<Window> out;
        if (XQueryTree(display_, parent, &root_return, &parent_return, &children, &count) == 0) {
            return out;
        }
        if (children != nullptr) {
            out.assign(children, children + count);
            XFree(children);
        }
        return out;
    }

    Window find_embedded(Window parent, pid_t pid) {
        const Atom xembed_info = XInternAtom(display_, "_XEMBED_INFO", False);
        for (const Window child : children_of(parent)) {
            if (pid_of(child) == pid && viewable(child) && has_property(child, xembed_info)) {
                return child;
            }
            if (const Window found = find_embedded(child, pid); found != 0) {
                return found;
            }
        }
        return 0;
    }

    bool has_property(Window w, Atom property) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const bool there = XGetWindowProperty(display_, w, property, 0, 0, False, AnyPropertyType, &type, &format,
                                              &count, &after, &data) == Success &&
                           type != None;
        if (data != nullptr) {
            XFree(data);
        }
        return there;
    }

    int count_viewable(Window parent, pid_t pid) {
        int found = 0;
        for (const Window child : children_of(parent)) {
            if (pid_of(child) == pid && viewable(child)) {
                ++found;
            }
            found += count_viewable(child, pid);
        }
        return found;
    }

    // The windows a window property of `holder` (the root's by default) lists.
    std::vector<Window> windows_in(Atom property, Window holder = None) {
        if (holder == None) {
            holder = DefaultRootWindow(display_);
        }
        std::vector<Window> out;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, holder, property, 0, 4096, False, XA_WINDOW, &type, &format, &count,
                               &after, &data) == Success &&
            data != nullptr) {
            if (format == 32) {
                const auto* ids = reinterpret_cast<const unsigned long*>(data);
                out.assign(ids, ids + count);
            }
            XFree(data);
        }
        return out;
    }

    pid_t pid_of(Window w) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        pid_t pid = 0;
        if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                               &type, &format, &count, &after, &data) == Success &&
            data != nullptr) {
            if (format == 32 && count == 1) {
                pid = static_cast<pid_t>(*reinterpret_cast<const unsigned long*>(data));
            }
            XFree(data);
        }
        return pid;
    }

    std::string title_of(Window w) {
        char* name = nullptr;
        std::string out;
        if (XFetchName(display_, w, &name) != 0 && name != nullptr) {
            out = name;
            XFree(name);
        }
        return out;
    }

    Display* display_;
    Window clock_ = 0;
    std::vector<std::pair<Window, unsigned long>> activations_;
};

// A session bus of its own, as dbus-launch starts one for each X session
// where logins do not share one; ended when this goes away. It starts no
// service on demand, so nothing outlives it.
class SessionBus {
public:
    SessionBus() {
        const std::filesystem::path config = folder_.path() / "session.conf";
        std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << folder_.path().string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        daemon_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                     "--print-address=1"},
            std::map<std::string, std::string>{}, test::ChildProcess::Output::Lines);
        if (auto address = daemon_->wait_line([](const std::string& line) { return !line.empty(); })) {
            address_ = *address;
        }
    }

    // Empty when the bus did not come up.
    const std::string& address() const { return address_; }

private:
    test::TempDir folder_;
    std::unique_ptr<test::ChildProcess> daemon_;
    std::string address_;
};

// A second X display for the test alone (as a second login of the same user
// beside the first), on a free display number Xvfb picks itself.
class SecondDisplay {
public:
    SecondDisplay()
        : server_({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
                  test::ChildProcess::Output::Lines) {
        if (auto number = server_.wait_line([](const std::string& line) { return !line.empty(); })) {
            number_ = *number;
        }
    }

    // Both empty when the server did not come up.
    const std::string& number() const { return number_; }
    std::string name() const { return number_.empty() ? "" : ":" + number_; }
    // The X server's process, for a test that stops or freezes it.
    pid_t server_pid() const { return server_.pid(); }
    // Waits for the server's end (after a signal) or ends it.
    void stop() { server_.stop(); }

private:
    test::ChildProcess server_;
    std::string number_;
};

class SingleCopy : public testing::Test {
protected:
    void SetUp() override {
        display_ = env_or("DISPLAY", "");
        const bool required = std::getenv("QUORVEL_REQUIRE_DISPLAY") != nullptr;
        if (display_.empty() || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr ||
            !std::filesystem::exists(program_path())) {
            if (required) {
                FAIL() << "needs an X display, a session bus and the program";
            }
            GTEST_SKIP() << "needs an X display, a session bus and the program (scripts/test.sh)";
        }
        desktop_ = std::make_unique<Desktop>(display_);
        ASSERT_TRUE(desktop_->ok()) << "cannot open " << display_;
    }

    void second_display_with_the_same_data_folder(bool own_bus);

    std::string display_;
    std::unique_ptr<Desktop> desktop_;
};

// A second start on the same display, with the running copy's main window
// shown or hidden (a login start with "start hidden"): the window comes up
// focused, and the second start ends at once, before the settings, the
// store, the tray or the shortcuts. The running copy asks the window manager
// to activate its window with the time of that start: the launcher's time
// from the startup-notification id when there is one, else the X server's
// time when the second start asked; so a window manager that keeps windows
// from stealing the focus raises it instead of flagging it.
TEST_F(SingleCopy, ASecondStartShowsTheRunningCopysMainWindowAndEnds) {
    struct Case {
        const char* name;
        std::string settings;
        std::vector<std::string> args;
        bool shown_before;
        bool with_startup_id;
    };
    const std::vector<Case> cases = {
        {"the window shown, a launcher's startup id", "{}", {}, true, true},
        {"the window hidden, no startup id", R"({"startHiddenOnLogin": true})", {"--startup"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        User user(c.settings);
        auto first = start(user, display_, c.args);
        ASSERT_TRUE(wait_ready(*first)) << transcript(*first);
        Window main = 0;
        ASSERT_TRUE(test::wait_until([&] { return (main = desktop_->main_window_of(first->pid())) != 0; }, kEventLimit))
            << "no main window";
        ASSERT_TRUE(test::wait_until([&] { return desktop_->viewable(main) == c.shown_before; }, kEventLimit))
            << "window 0x" << std::hex << main << std::dec << " viewable: " << desktop_->viewable(main)
            << ", windows of the program on screen: " << desktop_->viewable_windows_of(first->pid()) << "\n"
            << transcript(*first);
        // The focus elsewhere: on a window of the test's own.
        test::PasteTarget elsewhere(display_, {"--title", "elsewhere"});
        ASSERT_TRUE(elsewhere.focused(kEventLimit));
        ASSERT_TRUE(test::wait_until([&] { return desktop_->active_window() == elsewhere.window(); }, kEventLimit));
        const auto settings_before = std::filesystem::last_write_time(user.data_dir() / "config.json");

        desktop_->watch_activations();
        (void)desktop_->activation_times(main);
        const unsigned long launched = desktop_->server_time();
        const std::string startup_id = c.with_startup_id ? "launcher-test_TIME" + std::to_string(launched) : "";
        auto second = start(user, display_, {}, {{"DESKTOP_STARTUP_ID", startup_id}});
        const std::optional<int> status = wait_exit(*second);
        ASSERT_TRUE(status.has_value()) << "the second start is still running:\n" << transcript(*second);
        ASSERT_TRUE(WIFEXITED(*status)) << transcript(*second);
        EXPECT_EQ(WEXITSTATUS(*status), 0) << transcript(*second);
        EXPECT_TRUE(has_line(*second, "[quorvel] Already running: showing its window")) << transcript(*second);
        for (const char* untouched : {"[quorvel] Tray icon created", "[quorvel] Global shortcuts", "[quorvel] WARNING",
                                      "[quorvel] ERROR"}) {
            EXPECT_FALSE(has_line(*second, untouched)) << transcript(*second);
        }
        const unsigned long ended = desktop_->server_time();

        EXPECT_TRUE(test::wait_until([&] { return desktop_->viewable(main); }, kEventLimit)) << "the window is not shown";
        EXPECT_TRUE(test::wait_until([&] { return desktop_->active_window() == main; }, kEventLimit))
            << "the window is not focused";
        std::vector<unsigned long> times;
        EXPECT_TRUE(test::wait_until(
            [&] {
                for (unsigned long time : desktop_->activation_times(main)) {
                    times.push_back(time);
                }
                return !times.empty();
            },
            kEventLimit))
            << "no activation request for the main window";
        for (unsigned long time : times) {
            if (c.with_startup_id) {
                EXPECT_EQ(time, launched) << "not the launcher's time";
            } else {
                EXPECT_GE(time, launched) << "a time from before the second start";
                EXPECT_LE(time, ended) << "a time from after the second start";
            }
        }
        EXPECT_EQ(kill(first->pid(), 0), 0) << "the first copy ended";
        EXPECT_EQ(std::filesystem::last_write_time(user.data_dir() / "config.json"), settings_before);
        EXPECT_EQ(user.tray_folders().size(), 1u);
        first->stop();
    }
}

// Every spelling of the display names one display: a later start on
// "unix:N", "localhost:N" or ":N.0" hands over to the copy that runs on
// ":N", and a start on ":N" to a copy started on "unix:N.0".
TEST_F(SingleCopy, EverySpellingOfTheDisplayHandsOverToTheRunningCopy) {
    const std::string number = display_.substr(display_.rfind(':') + 1);
    ASSERT_TRUE(!number.empty() && number.find('.') == std::string::npos) << display_;
    struct Case {
        std::string running;
        std::vector<std::string> later;
    };
    const std::vector<Case> cases = {
        {":" + number, {"unix:" + number, "localhost:" + number, ":" + number + ".0", "unix/:" + number + ".0"}},
        {"unix:" + number + ".0", {":" + number, "localhost:" + number + ".0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("the copy runs on " + c.running);
        User user;
        auto running = start(user, c.running);
        ASSERT_TRUE(wait_ready(*running)) << transcript(*running);
        for (const std::string& display : c.later) {
            SCOPED_TRACE("a later start on " + display);
            auto later = start(user, display);
            const std::optional<int> status = wait_exit(*later);
            ASSERT_TRUE(status.has_value()) << "the later start is still running:\n" << transcript(*later);
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << transcript(*later);
            EXPECT_TRUE(has_line(*later, "[quorvel] Already running: showing its window")) << transcript(*later);
            EXPECT_FALSE(has_line(*later, "[quorvel] Not starting")) << transcript(*later);
        }
        EXPECT_EQ(kill(running->pid(), 0), 0) << "the running copy ended";
        running->stop();
    }
}

// The same user on two displays (two logins) with one data folder: the
// copies would write over each other's settings, sign-in and store, so the
// start on the second display says why it ends, on standard error and in a
// dialog there, and ends with 1, having touched nothing. While its dialog
// shows it is not its display's running copy: the display's name on the bus
// is free, a later start there is refused in its turn (it says so itself;
// nothing hands over to the dialog), and a start there with a data folder of
// its own runs. The dialog goes when the user closes it, or by itself once
// the first copy has quit (its message is no longer true); a start there
// with the first data folder then runs. So with one session bus for both
// logins, and with a bus of its own for each (as dbus-launch gives), where
// the first copy's name is on a bus the second display does not see.
TEST_F(SingleCopy, ASecondDisplayWithTheSameDataFolderSaysWhyAndEnds) {
    for (const bool own_bus : {false, true}) {
        SCOPED_TRACE(own_bus ? "each display its own session bus" : "one session bus");
        second_display_with_the_same_data_folder(own_bus);
    }
}

void SingleCopy::second_display_with_the_same_data_folder(bool own_bus) {
    std::optional<SessionBus> bus;
    std::map<std::string, std::string> there_env;
    if (own_bus) {
        bus.emplace();
        ASSERT_FALSE(bus->address().empty()) << "the second session bus did not come up";
        there_env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
    }
    const std::string there_bus = own_bus ? bus->address() : "";
    SecondDisplay other;
    ASSERT_FALSE(other.name().empty()) << "the second X display did not come up";
    Desktop there_desktop(other.name());
    ASSERT_TRUE(there_desktop.ok());
    User user;
    auto here = start(user, display_);
    ASSERT_TRUE(wait_ready(*here)) << transcript(*here);
    const auto settings_before = std::filesystem::last_write_time(user.data_dir() / "config.json");
    const std::string said = "[quorvel] Not starting: quorvel is already running on display " + display_ +
                             ". Only one copy at a time can use your settings and history. To use quorvel on this "
                             "display, quit it there first. (data folder \"" +
                             user.data_dir().string() + "\")";

    // A refused start: its line and its dialog, on the second display.
    auto refused_start = [&](Window* dialog) {
        auto process = start(user, other.name(), {}, there_env);
        if (!process->wait_line([&](const std::string& l) { return l == said; }, kEventLimit)) {
            ADD_FAILURE() << "the start was not refused:\n" << transcript(*process);
            return process;
        }
        EXPECT_TRUE(test::wait_until(
            [&] {
                *dialog = there_desktop.main_window_of(process->pid());
                return *dialog != 0 && there_desktop.viewable(*dialog);
            },
            kEventLimit))
            << "no dialog on " << other.name() << "\n"
            << transcript(*process);
        return process;
    };
    // How a refused start ended: with 1, having touched nothing.
    auto expect_refused_end = [&](test::ChildProcess& process) {
        const std::optional<int> status = wait_exit(process);
        ASSERT_TRUE(status.has_value()) << "the refused start is still running:\n" << transcript(process);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << transcript(process);
        for (const char* untouched : {"[quorvel] Tray icon created", "[quorvel] Global shortcuts",
                                      "[quorvel] WARNING", "[quorvel] ERROR", "[quorvel] Already running"}) {
            EXPECT_FALSE(has_line(process, untouched)) << transcript(process);
        }
        EXPECT_EQ(std::filesystem::last_write_time(user.data_dir() / "config.json"), settings_before);
    };

    Window dialog = 0;
    auto there = refused_start(&dialog);
    ASSERT_NE(dialog, 0u) << transcript(*there);
    EXPECT_FALSE(name_has_owner("com.quorvel.app.display_" + other.number(), there_bus))
        << "the refused start holds its display's name on the bus";

    {
        SCOPED_TRACE("a later start while the dialog shows");
        Window later_dialog = 0;
        auto later = refused_start(&later_dialog);
        EXPECT_FALSE(has_line(*later, "[quorvel] Already running")) << transcript(*later);
        EXPECT_TRUE(there_desktop.viewable(dialog));
        if (later_dialog != 0) {
            // The user reads it and presses Enter.
            there_desktop.press_return_in(later_dialog);
        }
        expect_refused_end(*later);
    }
    {
        SCOPED_TRACE("a data folder of its own while the dialog shows");
        User own;
        auto apart = start(own, other.name(), {}, there_env);
        ASSERT_TRUE(wait_ready(*apart)) << transcript(*apart);
        EXPECT_TRUE(has_line(*apart, "[quorvel] Tray icon created")) << transcript(*apart);
        EXPECT_FALSE(has_line(*apart, "[quorvel] Not starting")) << transcript(*apart);
        EXPECT_FALSE(has_line(*apart, "[quorvel] Already running")) << transcript(*apart);
        EXPECT_EQ(kill(here->pid(), 0), 0) << "the first display's copy ended";
        apart->stop();
    }
    {
        SCOPED_TRACE("the first copy quits while the dialog shows");
        EXPECT_TRUE(there_desktop.viewable(dialog));
        EXPECT_EQ(kill(there->pid(), 0), 0) << "the dialog went before the first copy quit";
        const int ended = here->stop();
        const auto quit_at = std::chrono::steady_clock::now();
        EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << transcript(*here);
        expect_refused_end(*there);
        std::printf("the refused start ended %lld ms after the first copy\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - quit_at)
                                               .count()));
        auto after = start(user, other.name(), {}, there_env);
        ASSERT_TRUE(wait_ready(*after)) << transcript(*after);
        EXPECT_FALSE(has_line(*after, "[quorvel] Not starting")) << transcript(*after);
        EXPECT_FALSE(has_line(*after, "[quorvel] Already running")) << transcript(*after);
        after->stop();
    }
}

// Every orderly way out: quit from the tray's menu (over the menu's D-Bus
// interface, as a tray host calls it), SIGTERM, SIGINT and SIGHUP (the
// session ended). The program says why it ends and ends with status 0; the
// tray icon's folder is gone; and the store is closed: no write-ahead log is
// left, and the database file alone (copied where no log can follow it, as
// a backup would) holds the tables and rows written while it ran.
TEST_F(SingleCopy, EveryWayOutClosesTheStoreAndRemovesTheTrayIconFolder) {
    struct Case {
        const char* name;
        int signal_number;  // 0: the tray's quit
        std::string line;
    };
    const std::vector<Case> cases = {
        {"tray quit", 0, "[quorvel] Quitting: quit chosen in the tray menu"},
        {"SIGTERM", SIGTERM, "[quorvel] Quitting: SIGTERM received"},
        {"SIGINT", SIGINT, "[quorvel] Quitting: SIGINT received"},
        {"SIGHUP", SIGHUP, "[quorvel] Quitting: SIGHUP received (the session ended)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        User user;
        auto program = start(user, display_);
        ASSERT_TRUE(wait_ready(*program)) << transcript(*program);
        ASSERT_TRUE(has_line(*program, "[quorvel] Tray icon created")) << transcript(*program);
        const auto folders = user.tray_folders();
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_TRUE(std::filesystem::exists(folders[0] / "quorvel-tray.png"));
        // The store's first writes (its tables and the built-in snippets)
        // wait in the log while the program runs.
        EXPECT_TRUE(std::filesystem::exists(user.data_dir() / "quorvel.sqlite-wal"));

        if (c.signal_number == 0) {
            // The menu appears on the bus a little after the icon.
            ASSERT_TRUE(test::wait_until([&] { return click_tray_item(program->pid(), "Quit quorvel"); }, kEventLimit))
                << transcript(*program);
        } else {
            ASSERT_EQ(kill(program->pid(), c.signal_number), 0);
        }
        const std::optional<int> status = wait_exit(*program);
        ASSERT_TRUE(status.has_value()) << transcript(*program);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << transcript(*program);
        EXPECT_TRUE(has_line(*program, c.line)) << transcript(*program);
        EXPECT_TRUE(user.tray_folders().empty()) << transcript(*program);

        EXPECT_FALSE(std::filesystem::exists(user.data_dir() / "quorvel.sqlite-wal"));
        const auto copy = user.data_dir().parent_path() / "backup.sqlite";
        std::filesystem::copy_file(user.data_dir() / "quorvel.sqlite", copy);
        test::SqlitePeer peer(copy);
        EXPECT_EQ(peer.integer("PRAGMA user_version"), 6);
        EXPECT_GT(peer.integer("SELECT COUNT(*) FROM snippets"), 0);
        EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM transcriptions"), 0);
    }
}

// The X display going away under the program (the session ended, the
// server died), with the default settings: Caps Lock is the push-to-talk
// key, so the key's own thread holds a second X connection, and Xlib
// reports the broken connection on both threads at about the same moment.
// The program says so once, closes the store and ends with 0; the tray
// icon's folder is gone as after every other way out. The server is
// stopped (SIGTERM) or killed (SIGKILL) once the key's thread runs; the
// second report used to end the process during the close, so the check
// runs several rounds. Its own X server, so that the test's display stays.
TEST_F(SingleCopy, TheDisplayGoingAwayClosesTheStore) {
    if (!test::have_tool("Xvfb")) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        const int server_signal = round % 2 == 0 ? SIGKILL : SIGTERM;
        SCOPED_TRACE("round " + std::to_string(round + 1) + (server_signal == SIGKILL ? ", SIGKILL" : ", SIGTERM"));
        SecondDisplay server;
        ASSERT_FALSE(server.name().empty()) << "the X server did not start";
        User user;
        auto program = start(user, server.name());
        ASSERT_TRUE(wait_capslock_hook(*program)) << transcript(*program);
        ASSERT_TRUE(has_line(*program, "[quorvel] CapsLock push-to-talk hook installed")) << transcript(*program);
        ASSERT_TRUE(has_line(*program, "[quorvel] Tray icon created")) << transcript(*program);
        ASSERT_EQ(user.tray_folders().size(), 1u);
        EXPECT_TRUE(std::filesystem::exists(user.data_dir() / "quorvel.sqlite-wal"));

        ASSERT_EQ(kill(server.server_pid(), server_signal), 0);
        server.stop();
        const std::optional<int> status = wait_exit(*program);
        ASSERT_TRUE(status.has_value()) << transcript(*program);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << transcript(*program);
        const auto lines = program->lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("[quorvel] Quitting: "); }),
                  1)
            << transcript(*program);
        EXPECT_TRUE(has_line(*program, "[quorvel] Quitting: the connection to the X display was lost") ||
                    has_line(*program, "[quorvel] Quitting: the X display was closed"))
            << transcript(*program);
        EXPECT_TRUE(user.tray_folders().empty()) << transcript(*program);
        EXPECT_FALSE(std::filesystem::exists(user.data_dir() / "quorvel.sqlite-wal")) << transcript(*program);
        const auto copy = user.data_dir().parent_path() / "backup.sqlite";
        std::filesystem::copy_file(user.data_dir() / "quorvel.sqlite", copy);
        test::SqlitePeer peer(copy);
        EXPECT_EQ(peer.integer("PRAGMA user_version"), 6);
        EXPECT_GT(peer.integer("SELECT COUNT(*) FROM snippets"), 0);
        if (HasFailure()) {
            break;
        }
    }
}

// A termination request while the main thread cannot take it up: its own X
// server stopped (SIGSTOP), the program is asked over the bus to show its
// window (as a second start asks), and its main thread waits on the frozen
// server, leaving the activation unanswered. SIGTERM then still ends the
// program in order within a few seconds, from the signal's own thread: the
// line, status 0, no write-ahead log, the tray icon's folder gone.
TEST_F(SingleCopy, ATerminationRequestEndsInOrderWhileTheMainThreadIsBlocked) {
    if (!test::have_tool("Xvfb")) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    SecondDisplay server;
    ASSERT_FALSE(server.name().empty()) << "the X server did not start";
    User user;
    auto program = start(user, server.name());
    ASSERT_TRUE(wait_capslock_hook(*program)) << transcript(*program);
    ASSERT_EQ(user.tray_folders().size(), 1u) << transcript(*program);

    // Destroyed before the program: a failed check leaves no frozen server
    // behind for the program's stop.
    struct Frozen {
        pid_t server;
        ~Frozen() { kill(server, SIGCONT); }
    } frozen{server.server_pid()};
    ASSERT_EQ(kill(server.server_pid(), SIGSTOP), 0);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus, nullptr) << (error != nullptr ? error->message : "?");
    const std::string name = "com.quorvel.app.display_" + server.number();
    const std::string path = "/com/quorvel/app/display_" + server.number();
    bool unanswered = false;
    for (int attempt = 0; attempt < 5 && !unanswered; ++attempt) {
        GError* call_error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, name.c_str(), path.c_str(), "org.freedesktop.Application", "Activate",
            g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &call_error);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
        if (call_error != nullptr) {
            unanswered = g_error_matches(call_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
            EXPECT_TRUE(unanswered) << call_error->message;
            g_error_free(call_error);
        }
    }
    g_object_unref(bus);
    ASSERT_TRUE(unanswered) << "the main thread kept answering";

    ASSERT_EQ(kill(program->pid(), SIGTERM), 0);
    const std::optional<int> status = wait_exit(*program);
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the program\n" << transcript(*program);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << transcript(*program);
    EXPECT_TRUE(has_line(*program, "[quorvel] Quitting: SIGTERM received")) << transcript(*program);
    EXPECT_TRUE(user.tray_folders().empty()) << transcript(*program);
    EXPECT_FALSE(std::filesystem::exists(user.data_dir() / "quorvel.sqlite-wal"));
    const auto copy = user.data_dir().parent_path() / "backup.sqlite";
    std::filesystem::copy_file(user.data_dir() / "quorvel.sqlite", copy);
    test::SqlitePeer peer(copy);
    EXPECT_GT(peer.integer("SELECT COUNT(*) FROM snippets"), 0);
}

// The data folder is the user's alone from a first start on, whatever the
// umask: a fresh XDG_DATA_HOME and the default settings, under the usual
// umask (022) and a strict one (077), and a start over a folder left open
// to others (0755, the files of a copy that was killed, the store's log and
// shared-memory file among them, 0644). While the program runs and after it ended,
// the folder is 0700 and every file in it 0600; the folder left open is
// closed with one line on standard error.
TEST_F(SingleCopy, TheDataFolderIsTheUsersAloneFromTheFirstStart) {
    struct Case {
        const char* name;
        mode_t umask;
        bool left_open;
    };
    const std::vector<Case> cases = {
        {"a first start, umask 022", 022, false},
        {"a first start, umask 077", 077, false},
        {"a start over a folder left open, umask 022", 022, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        User user(std::nullopt);
        const std::filesystem::path data_dir = user.data_dir();
        test::UmaskScope mask(c.umask);
        if (c.left_open) {
            // A copy killed while its store was open leaves the log and the
            // shared-memory file beside it.
            auto earlier = start(user, display_);
            ASSERT_TRUE(wait_ready(*earlier)) << transcript(*earlier);
            ASSERT_EQ(kill(earlier->pid(), SIGKILL), 0);
            earlier->stop();
            for (const char* file : {"quorvel.sqlite", "quorvel.sqlite-wal", "quorvel.sqlite-shm", "quorvel.lock"}) {
                ASSERT_EQ(::chmod((data_dir / file).c_str(), 0644), 0) << file;
            }
            ASSERT_EQ(::chmod(data_dir.c_str(), 0755), 0);
        } else {
            ASSERT_FALSE(std::filesystem::exists(data_dir));
        }
        const auto modes = [&](const char* when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(test::mode_of(data_dir), 0700);
            int files = 0;
            for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
                EXPECT_EQ(test::mode_of(entry.path()), 0600) << entry.path().filename();
                ++files;
            }
            EXPECT_GT(files, 0);
        };

        auto program = start(user, display_);
        ASSERT_TRUE(wait_ready(*program)) << transcript(*program);
        for (const char* file : {"quorvel.sqlite", "quorvel.sqlite-wal", "quorvel.sqlite-shm", "quorvel.lock"}) {
            EXPECT_TRUE(std::filesystem::exists(data_dir / file)) << file;
        }
        modes("while it runs");
        const auto lines = program->lines();
        const std::string said = "[quorvel] The folder \"" + data_dir.string() +
                                 "\" was open to other users (mode 0755); it is private now (mode 0700)";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), said), c.left_open ? 1 : 0) << transcript(*program);
        const int status = program->stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << transcript(*program);
        modes("after it ended");
    }
}

// A tray host of the XEmbed kind (trayer) taking up the icon, running
// before the program starts or started after it: in every start the icon's
// pixels, read from the X server, show the icon (its dark outline on the
// host's plain background), and the program writes no GDK assertion about
// its window's updates. Whether the icon came up blank depended on the order
// of the host's resize and map, so the check starts the program several
// times.
TEST_F(SingleCopy, AnXEmbedTrayHostShowsTheIconInEveryStartWithoutAnAssertion) {
    const std::string trayer = "/usr/bin/trayer";
    if (!std::filesystem::exists(trayer)) {
        GTEST_SKIP() << "trayer is not installed (scripts/deps.sh installs it)";
    }
    constexpr int kStarts = 6;
    for (int round = 0; round < kStarts; ++round) {
        const bool host_first = round % 2 == 0;
        SCOPED_TRACE("start " + std::to_string(round + 1) + (host_first ? ", host first" : ", host after"));
        User user;
        auto start_host = [&] {
            return std::make_unique<test::ChildProcess>(
                std::vector<std::string>{trayer, "--edge", "top", "--align", "right", "--widthtype", "request",
                                         "--height", "24"},
                std::map<std::string, std::string>{{"DISPLAY", display_}}, test::ChildProcess::Output::Discard);
        };
        std::unique_ptr<test::ChildProcess> host;
        if (host_first) {
            host = start_host();
            ASSERT_TRUE(test::wait_until([&] { return desktop_->tray_host_ready(); }, kEventLimit))
                << "the tray host did not come up";
        }
        auto program = start(user, display_);
        ASSERT_TRUE(wait_ready(*program)) << transcript(*program);
        ASSERT_TRUE(
            test::wait_until([&] { return click_tray_item(program->pid(), "Quit quorvel", false); }, kEventLimit));
        if (!host_first) {
            host = start_host();
        }
        // The host maps the icon's window into its own.
        Window icon = 0;
        ASSERT_TRUE(test::wait_until([&] { return (icon = desktop_->embedded_icon_of(program->pid())) != 0; },
                                     kEventLimit))
            << "the tray host did not take up the icon";
        IconPixels pixels;
        EXPECT_TRUE(test::wait_until(
            [&] {
                pixels = desktop_->icon_pixels(icon);
                return pixels.shows_icon();
            },
            kEventLimit))
            << "the icon stays blank: " << pixels.dark << " dark of " << pixels.total << " pixels, "
            << pixels.colours << " colours";
        // Two calls answered by the program's main loop: by then it has
        // handled the map the display reported before them.
        for (int call = 0; call < 2; ++call) {
            ASSERT_TRUE(click_tray_item(program->pid(), "Quit quorvel", false));
        }
        program->stop();
        host->stop();
        const std::string all = transcript(*program);
        EXPECT_EQ(all.find("gdk_window_thaw_toplevel_updates"), std::string::npos) << all;
        EXPECT_EQ(all.find("CRITICAL"), std::string::npos) << all;
    }
}

// A start that ends before its main loop, because the display cannot be
// opened (no DISPLAY, or one that no X server answers), has opened the
// store by then: it ends with status 1, saying why, and closes the store
// first, leaving neither a log nor a shared-memory file, and a file that
// alone holds the tables.
TEST(StartWithoutADisplay, EndsWithTheStoreClosed) {
    if (!std::filesystem::exists(program_path())) {
        GTEST_SKIP() << "needs the program";
    }
    // A display number that no X server of this machine uses.
    std::string unanswered;
    for (int number = 97; number > 50 && unanswered.empty(); --number) {
        const std::string n = std::to_string(number);
        if (!std::filesystem::exists("/tmp/.X" + n + "-lock") && !std::filesystem::exists("/tmp/.X11-unix/X" + n)) {
            unanswered = ":" + n;
        }
    }
    ASSERT_FALSE(unanswered.empty());
    struct Case {
        const char* name;
        std::optional<std::string> display;
    };
    const std::vector<Case> cases = {{"no DISPLAY", std::nullopt}, {"a display nobody answers", unanswered}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        User user;
        std::vector<std::string> args = {program_path()};
        if (!c.display) {
            args.insert(args.begin(), {"env", "-u", "DISPLAY"});
        }
        test::ChildProcess program(std::move(args), user.env(c.display.value_or("")),
                                   test::ChildProcess::Output::LinesWithStderr);
        const std::optional<int> status = wait_exit(program);
        ASSERT_TRUE(status.has_value()) << "the start is still running\n" << transcript(program);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << transcript(program);
        EXPECT_TRUE(has_line(program, "[quorvel] fatal: cannot open the X display")) << transcript(program);
        for (const char* beside : {"quorvel.sqlite-wal", "quorvel.sqlite-shm"}) {
            EXPECT_FALSE(std::filesystem::exists(user.data_dir() / beside)) << beside << "\n" << transcript(program);
        }
        const auto copy = user.data_dir().parent_path() / "backup.sqlite";
        std::filesystem::copy_file(user.data_dir() / "quorvel.sqlite", copy);
        test::SqlitePeer peer(copy);
        EXPECT_EQ(peer.integer("PRAGMA user_version"), 6);
        EXPECT_GT(peer.integer("SELECT COUNT(*) FROM snippets"), 0);
    }
}

// The main window closed (hidden to the tray) and brought back by a middle
// click on the tray icon, the way back the README gives, taken up by a tray
// host of the XEmbed kind: back after every click, and no GTK complaint on
// standard error. The indicator library's own handler of that click wrote
// "gtk_widget_get_allocation: assertion 'GTK_IS_WIDGET (widget)' failed" at
// each click and brought the window back in some runs only.
TEST_F(SingleCopy, AMiddleClickOnTheTrayIconBringsTheMainWindowBackEveryTime) {
    const std::string trayer = "/usr/bin/trayer";
    if (!std::filesystem::exists(trayer)) {
        GTEST_SKIP() << "trayer is not installed (scripts/deps.sh installs it)";
    }
    test::ChildProcess host(
        {trayer, "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
        {{"DISPLAY", display_}}, test::ChildProcess::Output::Discard);
    ASSERT_TRUE(test::wait_until([&] { return desktop_->tray_host_ready(); }, kEventLimit))
        << "the tray host did not come up";
    User user;
    auto program = start(user, display_);
    ASSERT_TRUE(wait_ready(*program)) << transcript(*program);
    Window main = 0;
    ASSERT_TRUE(test::wait_until([&] { return (main = desktop_->main_window_of(program->pid())) != 0; }, kEventLimit))
        << "no main window";
    ASSERT_TRUE(test::wait_until([&] { return desktop_->viewable(main); }, kEventLimit)) << transcript(*program);
    Window icon = 0;
    ASSERT_TRUE(test::wait_until(
        [&] {
            icon = desktop_->embedded_icon_of(program->pid());
            return icon != 0 && desktop_->icon_pixels(icon).shows_icon();
        },
        kEventLimit))
        << "the tray host did not take up the icon";

    constexpr int kClicks = 10;
    int back = 0;
    for (int click = 1; click <= kClicks; ++click) {
        SCOPED_TRACE("click " + std::to_string(click));
        desktop_->close(main);
        ASSERT_TRUE(test::wait_until([&] { return !desktop_->viewable(main); }, kEventLimit))
            << "closing did not hide the main window";
        desktop_->middle_click(icon);
        if (!test::wait_until([&] { return desktop_->viewable(main); }, kEventLimit)) {
            break;
        }
        ++back;
    }
    program->stop();
    EXPECT_EQ(back, kClicks) << transcript(*program);
    std::vector<std::string> complaints;
    for (const std::string& line : program->lines()) {
        if (line.find("-CRITICAL **") != std::string::npos || line.find("-WARNING **") != std::string::npos) {
            complaints.push_back(line);
        }
    }
    EXPECT_EQ(complaints, std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvel
