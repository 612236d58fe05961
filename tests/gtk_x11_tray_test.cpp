// The tray icon taken up by a tray host of the XEmbed kind (trayer), the
// indicator library's fallback when no StatusNotifier host runs: a middle
// click on the icon chooses "show" every time, and GTK writes nothing. The
// test starts this same binary as a child that shows the tray as the
// program does and says which item was chosen; the clicks are real X
// button events on the icon, held for a moment as a person's are.
#include "platform/linux/gtk/gtk_tray.hpp"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_process.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quorvel::platform::gtk {
namespace {

using namespace std::chrono_literals;

// Name of the environment variable that turns this binary into the tray's child process. The
// parent test sets it to "1", but only its presence is looked at.
constexpr const char* kChild = "QUORVEL_TRAY_CHILD";
// Side of the square icon in pixels; at four bytes a pixel the buffer holds 32 * 32 * 4 = 4096
// bytes.
constexpr int kIconSize = 32;

// The child's side; skipped unless the test below started it.
TEST(TrayChild, ShowsTheTrayAndSaysWhatIsChosen) {
    // In an ordinary run of the whole suite this skip keeps gtk_main() below from blocking the
    // tests that follow.
    if (std::getenv(kChild) == nullptr) {
        GTEST_SKIP() << "started only as the child of the test below";
    }
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // A dark square with a light centre.
    std::vector<std::uint8_t> icon(static_cast<std::size_t>(kIconSize) * kIconSize * 4);
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            // A border four pixels wide: columns and rows 0 to 3 and 28 to 31 are dark, which
            // leaves a light square of 24 by 24.
            const bool edge = x < 4 || y < 4 || x >= kIconSize - 4 || y >= kIconSize - 4;
            // Rows follow one another without padding, so x = 1, y = 2 starts at byte (2 * 32 + 1)
            // * 4 = 260.
            std::uint8_t* pixel = &icon[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
            pixel[0] = pixel[1] = pixel[2] = edge ? 20 : 230;
            pixel[3] = 255;
        }
    }
    AyatanaTray tray(icon, kIconSize);
    // The ids given here are what the item callback prints, so "show" must stay in step with the
    // "chosen show" line the parent counts.
    ASSERT_TRUE(tray.build_menu({{"show", "Show quorvel"}, {"quit", "Quit quorvel"}}).ok());
    TraySpec spec;
    spec.id = "quorvel-tray";
    spec.tooltip = "quorvel";
    const auto created = tray.create_icon(
        spec,
        [](std::string_view item) {
            // A string_view need not end in a null byte, so its length is passed as the precision.
            std::printf("chosen %.*s\n", static_cast<int>(item.size()), item.data());
            // Output that does not go to a terminal is held back in a buffer; without the flush
            // the parent would wait for a line already printed.
            std::fflush(stdout);
        },
        [](TrayIconEvent) {});
    ASSERT_TRUE(created.ok()) << created.message();
    // Printed only once the icon exists: the parent waits for exactly this line before it searches
    // for the icon's window.
    std::printf("ready\n");
    std::fflush(stdout);
    // Nothing in this test ends the loop, not even the "quit" item, which is only printed. The
    // tray stays alive on the stack until the parent stops the process.
    gtk_main();
}

// The test's own view of the display.
class Screen {
public:
    explicit Screen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        // A window may go away between finding and reading it.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Screen() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    // The destructor closes the connection, so a copy would close it a second time.
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // To be checked before any other method, since those use the connection without a null check.
    bool ok() const { return display_ != nullptr; }

    // A tray host announces itself by owning a selection named after the screen,
    // "_NET_SYSTEM_TRAY_S0" for screen 0. Until it does, the owner is None, which is 0.
    bool tray_host_ready() {
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
        return XGetSelectionOwner(display_, XInternAtom(display_, name.c_str(), False)) != 0;
    }

    // The viewable window of `pid` embedded through XEmbed, at least 16 px
    // square (the host has sized it); 0 when there is none.
    Window embedded_icon_of(pid_t pid) { return find_embedded(DefaultRootWindow(display_), pid); }

    // A middle click at the middle of `window`: the pointer moves there, the
    // button goes down and comes up 80 ms later.
    void middle_click(Window window) {
        XWindowAttributes attrs{};
        Window child = 0;
        int x = 0;
        int y = 0;
        // XTest moves the pointer in root coordinates, so the centre is translated first: in a 32
        // by 32 window at (1000, 0) the point (16, 16) becomes (1016, 16). If the window has gone,
        // the failure is recorded and no click is sent.
        if (XGetWindowAttributes(display_, window, &attrs) == 0 ||
            !XTranslateCoordinates(display_, window, DefaultRootWindow(display_), attrs.width / 2, attrs.height / 2,
                                   &x, &y, &child)) {
            ADD_FAILURE() << "the icon's window is gone";
            return;
        }
        XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
        // Each step is synced before its pause. Otherwise the requests could sit in Xlib's buffer
        // and reach the server together, with no time between press and release.
        XSync(display_, False);
        std::this_thread::sleep_for(30ms);
        XTestFakeButtonEvent(display_, 2, True, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(80ms);
        XTestFakeButtonEvent(display_, 2, False, CurrentTime);
        XSync(display_, False);
    }

private:
    // Copies the list so that Xlib's array can be freed here; empty when the query fails or there
    // are no children.
    std::vector<Window> children_of(Window parent) {
        Window root = 0;
        Window up = 0;
        Window* children = nullptr;
        unsigned count = 0;
        std::vector<Window> out;
        if (XQueryTree(display_, parent, &root, &up, &children, &count) != 0 && children != nullptr) {
            out.assign(children, children + count);
            XFree(children);
        }
        return out;
    }

    // Searches depth first, because a host puts the icon below windows of its own. A window that
    // fails the test is still descended into, and the first match ends the search.
    Window find_embedded(Window parent, pid_t pid) {
        for (const Window child : children_of(parent)) {
            XWindowAttributes attrs{};
            // The process id rules out the host's own windows, and the XEmbed property the child's
            // ordinary ones. A window still unmapped or too small is passed over, so the caller
            // has to poll.
            if (pid_of(child) == pid && has_xembed_info(child) && XGetWindowAttributes(display_, child, &attrs) != 0 &&
                attrs.map_state == IsViewable && attrs.width >= 16 && attrs.height >= 16) {
                return child;
            }
            if (const Window found = find_embedded(child, pid); found != 0) {
                return found;
            }
        }
        return 0;
    }

    // Asks for zero bytes of the property: its value is not needed, and a type other than None
    // already proves that it exists.
    bool has_xembed_info(Window w) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const bool there = XGetWindowProperty(display_, w, XInternAtom(display_, "_XEMBED_INFO", False), 0, 0, False,
                                              AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
                           type != None;
        if (data != nullptr) {
            XFree(data);
        }
        return there;
    }

    // Gives 0 when the property is missing or malformed, which matches no child's process id.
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
            // Xlib hands over 32-bit items as longs, even where a long has 64 bits, hence the
            // unsigned long in the cast.
            if (format == 32 && count == 1) {
                pid = static_cast<pid_t>(*reinterpret_cast<const unsigned long*>(data));
            }
            XFree(data);
        }
        return pid;
    }

    Display* display_;
};

TEST(XEmbedTray, AMiddleClickOnTheIconChoosesShowEveryTimeAndGtkWritesNothing) {
    const std::string display = test::env_or("DISPLAY", "");
    const bool required = std::getenv("QUORVEL_REQUIRE_DISPLAY") != nullptr;
    if (display.empty() || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        // Where a display is promised, a missing one must fail; a skip would hide that the test
        // never ran.
        if (required) {
            FAIL() << "needs an X display and a session bus (scripts/test.sh)";
        }
        GTEST_SKIP() << "needs an X display and a session bus (scripts/test.sh)";
    }
    const std::string trayer = "/usr/bin/trayer";
    if (!std::filesystem::exists(trayer)) {
        GTEST_SKIP() << "trayer is not installed (scripts/deps.sh installs it)";
    }
    Screen screen(display);
    ASSERT_TRUE(screen.ok());
    test::ChildProcess host({trayer, "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"},
                            {{"DISPLAY", display}}, test::ChildProcess::Output::Discard);
    ASSERT_TRUE(test::wait_until([&] { return screen.tray_host_ready(); }, test::kEventLimit))
        << "the tray host did not come up";

    test::TempDir runtime;
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    // Options already set are kept and the new one is appended: "a=1" becomes
    // "a=1:detect_leaks=0", and an empty value gives no leading colon.
    const std::string asan = test::env_or("ASAN_OPTIONS", "");
    test::ChildProcess child({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=TrayChild.*"},
                             {{kChild, "1"},
                              {"XDG_RUNTIME_DIR", runtime.path().string()},
                              {"NO_AT_BRIDGE", "1"},
                              {"GDK_BACKEND", "x11"},
                              {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "detect_leaks=0"}},
                             test::ChildProcess::Output::LinesWithStderr);
    const auto transcript = [&] {
        std::string all;
        for (const std::string& line : child.lines()) {
            all += line + "\n";
        }
        return all;
    };
    ASSERT_TRUE(child.wait_line([](const std::string& l) { return l == "ready"; })) << transcript();
    Window icon = 0;
    ASSERT_TRUE(test::wait_until([&] { return (icon = screen.embedded_icon_of(child.pid())) != 0; }, test::kEventLimit))
        << "the tray host did not take up the icon\n"
        << transcript();

    // Counts whole lines since the child started, so the total grows by one with each click that
    // works.
    const auto shows = [&] {
        const auto lines = child.lines();
        return std::count(lines.begin(), lines.end(), "chosen show");
    };
    constexpr int kClicks = 25;
    int chosen = 0;
    for (int click = 1; click <= kClicks; ++click) {
        screen.middle_click(icon);
        // Click number n is answered once n lines are there; the next click waits for that.
        if (test::wait_until([&] { return shows() >= click; }, test::kEventLimit)) {
            ++chosen;
        } else {
            break;  // later clicks would be counted against this one
        }
    }
    child.stop();
    EXPECT_EQ(chosen, kClicks) << transcript();
    // Catches what the loop cannot: a click that chose "show" twice leaves chosen at 25 but brings
    // this count to 26.
    EXPECT_EQ(shows(), kClicks) << transcript();
    std::vector<std::string> complaints;
    // The child's stderr is among these lines, so GLib's log messages show up here beside the
    // child's own output.
    for (const std::string& line : child.lines()) {
        if (line.find("CRITICAL") != std::string::npos || line.find("WARNING") != std::string::npos) {
            complaints.push_back(line);
        }
    }
    EXPECT_EQ(complaints, std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvel::platform::gtk
