#include "platform/linux/gtk/main_loop.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace quorvel::platform::gtk {
namespace {

gboolean run_posted(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    try {
        (*work)();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[quorvel] main-loop task failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[quorvel] main-loop task failed\n");
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Set once, on the main thread, before any of the handlers below can run.
std::function<bool(std::string_view)>* g_before_exit = nullptr;

struct OutsideSignal {
    int number;
    const char* reason;
};
constexpr OutsideSignal kOutsideSignals[] = {
    {SIGTERM, "SIGTERM received"},
    {SIGINT, "SIGINT received"},
    {SIGHUP, "SIGHUP received (the session ended)"},
};

void end_after(std::string_view reason) {
    if ((*g_before_exit)(reason)) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(0);
    }
}

gboolean on_outside_signal(gpointer data) {
    end_after(static_cast<const OutsideSignal*>(data)->reason);
    return G_SOURCE_CONTINUE;
}

void on_display_closed(GdkDisplay*, gboolean is_error, gpointer) {
    end_after(is_error != FALSE ? "the connection to the X display was lost" : "the X display was closed");
}

int on_x_io_error(Display*) {
    (*g_before_exit)("the connection to the X display was lost");
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

}  // namespace

void end_on_outside_requests(std::function<bool(std::string_view reason)> before_exit) {
    if (g_before_exit != nullptr) {
        return;
    }
    g_before_exit = new std::function<bool(std::string_view)>(std::move(before_exit));
    for (const OutsideSignal& signal : kOutsideSignals) {
        g_unix_signal_add(signal.number, on_outside_signal, const_cast<OutsideSignal*>(&signal));
    }
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) {
        g_signal_connect(display, "closed", G_CALLBACK(on_display_closed), nullptr);
    }
    // Over GDK's own handler, which ends the process at once.
    XSetIOErrorHandler(on_x_io_error);
}

void post_to_main(std::function<void()> work) {
    auto* heap = new std::function<void()>(std::move(work));
    // Same priority for every post: the sources run in the order they were added.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, heap, free_posted);
}

}  // namespace quorvel::platform::gtk
