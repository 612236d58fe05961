// The X error handler shared by the X11 backends, on a real X display: an
// error of an earlier request that is still on its way in when the input
// extension is looked up (the focus filter's first event, with GDK's
// connection) reaches the handler in the middle of that lookup, on the
// same thread. The lookup answers, the error goes where errors of that
// connection go, and nothing waits for good.
//
// Needs DISPLAY; without it the test is skipped, unless
// QUORVEL_REQUIRE_DISPLAY is set.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xproto.h>

// After the X headers: drops their `Status` macro.
#include "platform/linux/x11_connection.hpp"

#include "support/desktop_process.hpp"

namespace quorvel {
namespace {

// The handler that was there before ours (GDK's, in the program): the
// errors of connections that are not ours go on to it.
std::vector<int> g_passed_on;  // main test thread and the lookup's thread, one after the other
int record_error(Display*, XErrorEvent* event) {
    g_passed_on.push_back(event->error_code);
    return 0;
}

TEST(X11ErrorHandler, AnErrorOnItsWayInDuringTheInputExtensionLookupIsHandled) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        if (std::getenv("QUORVEL_REQUIRE_DISPLAY") != nullptr) {
            FAIL() << "QUORVEL_REQUIRE_DISPLAY is set but DISPLAY is not";
        }
        GTEST_SKIP() << "DISPLAY is not set: no X display to test against";
    }
    // Before the first of our connections puts our handler over it.
    XSetErrorHandler(record_error);

    struct Case {
        const char* what;
        bool ours;
    };
    for (const Case c : {Case{"a connection of the backends", true}, Case{"another part's connection (GDK's)", false}}) {
        SCOPED_TRACE(c.what);
        Display* display = nullptr;
        if (c.ours) {
            auto opened = platform::x11::open_display(name, "the test");
            ASSERT_TRUE(opened.ok()) << opened.message();
            display = opened.value();
        } else {
            display = XOpenDisplay(name);
            ASSERT_NE(display, nullptr);
        }
        g_passed_on.clear();
        // Refused by the server (no such window); no one waits for its answer.
        XMapWindow(display, 1);

        // On a thread of its own, so that a lookup that never returns fails
        // the test instead of hanging it (the thread is then left behind).
        auto answered = std::make_shared<std::promise<int>>();
        std::future<int> opcode = answered->get_future();
        std::thread([display, answered] { answered->set_value(platform::x11::input_extension_opcode(display)); })
            .detach();
        ASSERT_EQ(opcode.wait_for(test::kEventLimit), std::future_status::ready)
            << "the lookup never returned: the error handler waits for the lock the lookup holds";
        int major = 0;
        int first_event = 0;
        int first_error = 0;
        ASSERT_TRUE(XQueryExtension(display, "XInputExtension", &major, &first_event, &first_error));
        EXPECT_EQ(opcode.get(), major);
        if (c.ours) {
            EXPECT_TRUE(g_passed_on.empty()) << "an error of our own connection is dropped";
            platform::x11::close_display(display);
        } else {
            EXPECT_EQ(g_passed_on, std::vector<int>{BadWindow});
            XCloseDisplay(display);
        }
    }
}

}  // namespace
}  // namespace quorvel
