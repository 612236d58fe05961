// The tray icon of the XEmbed kind is a GtkPlug that the tray host maps and
// sizes. A host that holds back the plug's own size request (it redirects
// its windows' configure requests, as GtkSocket does) and answers it only
// after it mapped the plug is played here in-process by a second X
// connection: the plug is drawn after the answer and after a later resize,
// and GDK writes no assertion about the plug's updates, neither at the map
// nor at the late answer.
#include "platform/linux/gtk/xembed_icon_maps.hpp"

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

namespace quorvel::platform::gtk {
namespace {

using namespace std::chrono_literals;

// Room for a machine whose cores are all busy.
constexpr auto kEventLimit = 30s;

std::vector<std::string>* g_assertions = nullptr;

void keep_assertion(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    if (g_assertions != nullptr) {
        g_assertions->emplace_back(message != nullptr ? message : "");
    }
}

// Runs the main loop until `done` holds or the limit passes.
template <typename Done>
bool iterate_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        while (gtk_events_pending()) {
            gtk_main_iteration_do(FALSE);
        }
        g_usleep(5000);
    }
    return true;
}

// The host's side: the sizes the plug asked for, not answered yet.
struct Host {
    Display* display = nullptr;
    Window window = 0;
    std::vector<std::pair<int, int>> asked;

    void take_events() {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ConfigureRequest && (event.xconfigurerequest.value_mask & (CWWidth | CWHeight)) != 0) {
                asked.emplace_back(event.xconfigurerequest.width, event.xconfigurerequest.height);
            }
        }
    }

    // Gives the plug the last size asked for, and answers each request
    // with a configure notice, as GtkSocket does.
    void answer(Window plug) {
        const auto [width, height] = asked.back();
        XResizeWindow(display, plug, static_cast<unsigned>(width), static_cast<unsigned>(height));
        for (std::size_t i = 0; i < asked.size(); ++i) {
            XEvent notice{};
            notice.xconfigure.type = ConfigureNotify;
            notice.xconfigure.display = display;
            notice.xconfigure.event = plug;
            notice.xconfigure.window = plug;
            notice.xconfigure.width = width;
            notice.xconfigure.height = height;
            notice.xconfigure.above = None;
            XSendEvent(display, plug, False, StructureNotifyMask, &notice);
        }
        asked.clear();
        XSync(display, False);
    }
};

TEST(XEmbedPlugMap, AResizeAnsweredAfterTheMapLeavesThePlugDrawnAndGdkQuiet) {
    const char* display_name = std::getenv("DISPLAY");
    if (display_name == nullptr || *display_name == '\0') {
        if (std::getenv("QUORVEL_REQUIRE_DISPLAY") != nullptr) {
            FAIL() << "QUORVEL_REQUIRE_DISPLAY is set but there is no DISPLAY";
        }
        GTEST_SKIP() << "needs an X display (scripts/test.sh)";
    }
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(GDK_IS_X11_DISPLAY(gdk_display_get_default()));
    std::vector<std::string> assertions;
    g_assertions = &assertions;
    const guint kept = g_log_set_handler("Gdk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                                         keep_assertion, nullptr);
    balance_xembed_icon_maps();

    Host host;
    host.display = XOpenDisplay(display_name);
    ASSERT_NE(host.display, nullptr);
    host.window = XCreateSimpleWindow(host.display, DefaultRootWindow(host.display), 0, 0, 64, 64, 0, 0, 0);
    XSelectInput(host.display, host.window, SubstructureRedirectMask | SubstructureNotifyMask);
    XMapWindow(host.display, host.window);
    XSync(host.display, False);

    GtkWidget* plug = gtk_plug_new(0);
    GtkWidget* icon = gtk_drawing_area_new();
    gtk_widget_set_size_request(icon, 24, 24);
    int draws = 0;
    g_signal_connect(icon, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                         ++*static_cast<int*>(data);
                         return FALSE;
                     }),
                     &draws);
    gtk_container_add(GTK_CONTAINER(plug), icon);
    gtk_widget_show_all(plug);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_realized(plug); }));
    const Window plug_window = gtk_plug_get_id(GTK_PLUG(plug));
    GdkWindow* gdk_plug = gtk_widget_get_window(plug);

    // The host takes the plug in; the plug's request for its size reaches
    // the host, which holds it back.
    XReparentWindow(host.display, plug_window, host.window, 0, 0);
    XSync(host.display, False);
    ASSERT_TRUE(iterate_until([&] {
        host.take_events();
        return !host.asked.empty();
    })) << "the plug asked for no size";

    // In about half the starts with trayer the plug's updates are not
    // frozen for the map it did not ask for (see xembed_icon_maps.cpp): only
    // the freeze of its size request is left. So here.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_thaw_toplevel_updates_libgtk_only(gdk_plug);
    G_GNUC_END_IGNORE_DEPRECATIONS

    // The host maps the plug, and answers its request only once the plug
    // has seen the map.
    XMapWindow(host.display, plug_window);
    XSync(host.display, False);
    ASSERT_TRUE(iterate_until([&] { return gdk_window_is_viewable(gdk_plug) != FALSE; }));
    const int draws_at_map = draws;
    const auto size = host.asked.back();
    host.answer(plug_window);
    EXPECT_TRUE(iterate_until([&] {
        int width = 0;
        int height = 0;
        gdk_window_get_geometry(gdk_plug, nullptr, nullptr, &width, &height);
        return std::make_pair(width, height) == size && draws > draws_at_map;
    })) << "the plug was not drawn at its size; draws " << draws_at_map << " at the map, " << draws << " now";

    // One more size of the host's own, unasked: drawn again.
    const int draws_before = draws;
    XResizeWindow(host.display, plug_window, 40, 40);
    XSync(host.display, False);
    EXPECT_TRUE(iterate_until([&] { return draws > draws_before; })) << "the plug stays frozen";

    for (const std::string& assertion : assertions) {
        ADD_FAILURE() << "GDK wrote: " << assertion;
    }
    g_log_remove_handler("Gdk", kept);
    g_assertions = nullptr;
    gtk_widget_destroy(plug);
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending()) {
        gtk_main_iteration_do(FALSE);
    }
    XDestroyWindow(host.display, host.window);
    XCloseDisplay(host.display);
}

}  // namespace
}  // namespace quorvel::platform::gtk
