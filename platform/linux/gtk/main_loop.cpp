#include "platform/linux/gtk/main_loop.hpp"

#include "platform/linux/gtk/gtk_tray.hpp"
#include "shell/end_limits.hpp"

// After the project's headers: Xlib's macros would clash with them.
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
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

// The limits of the end, which fit together (shell/end_limits.hpp): how
// long the main loop has to take up a termination request before another
// thread ends the process in order; how long a way out found while another
// one is under way leaves the first to end the process, once the store is
// closed, before it ends it itself; and how long the orderly end that a
// signal started has to end the process, counted from the signal, before
// the signal thread ends it (once the store is closed). A further signal
// ends it at once.
constexpr auto kMainLoopLimit = shell::end_limits::kMainLoop;
constexpr auto kFirstEndLimit = shell::end_limits::kFirstEnd;
constexpr auto kEndLimit = shell::end_limits::kSignalDeadline;

// The signal handler writes the signal's number here; the signal thread
// reads it.
int g_signal_pipe[2] = {-1, -1};

// The main loop has taken up the termination request.
std::mutex g_request_mu;
std::condition_variable g_request_cv;
bool g_main_took_request = false;

void on_signal(int number) {
    const int saved_errno = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = write(g_signal_pipe[1], &byte, 1);
    errno = saved_errno;
}

// The end of an orderly way out on a thread other than the main loop's, or
// where the display is gone: the exit handlers are skipped, as they may
// talk to the gone server or race the threads still running, and the
// clean-up they would do is done here.
[[noreturn]] void end_without_exit_handlers() {
    remove_tray_icon_folder();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

// For a way out found while another one is under way. before_exit has
// returned only once the first one closed the store; the first one now
// ends the process, and this caller does so only if it has not after a
// while (the first may be this very thread, come back here from its exit).
[[noreturn]] void end_after_the_first() {
    std::this_thread::sleep_for(kFirstEndLimit);
    end_without_exit_handlers();
}

// before_exit, on whichever thread found the way out; an exception (which
// must not leave a signal thread or Xlib's callback) counts as a later way
// out's answer.
bool prepare(std::string_view reason) noexcept {
    try {
        return (*g_before_exit)(reason);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[quorvel] ERROR: the orderly end failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[quorvel] ERROR: the orderly end failed\n");
    }
    return false;
}

// On the main thread.
[[noreturn]] void end_after(std::string_view reason) {
    if (prepare(reason)) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(0);
    }
    end_after_the_first();
}

gboolean on_outside_signal(gpointer data) {
    {
        std::lock_guard<std::mutex> g(g_request_mu);
        g_main_took_request = true;
    }
    g_request_cv.notify_all();
    end_after(static_cast<const OutsideSignal*>(data)->reason);
}

// The next signal from the pipe; nullptr once `deadline` (if any) has
// passed or when the pipe fails.
const OutsideSignal* next_signal(std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return nullptr;
            }
            wait_ms = static_cast<int>(left.count());
        }
        pollfd readable{g_signal_pipe[0], POLLIN, 0};
        const int ready = poll(&readable, 1, wait_ms);
        if (ready < 0 && errno != EINTR) {
            return nullptr;
        }
        if (ready <= 0) {
            continue;
        }
        unsigned char byte = 0;
        const ssize_t got = read(g_signal_pipe[0], &byte, 1);
        if (got == 1) {
            for (const OutsideSignal& s : kOutsideSignals) {
                if (s.number == byte) {
                    return &s;
                }
            }
            return &kOutsideSignals[0];
        }
        if (got == 0 || errno != EINTR) {
            return nullptr;
        }
    }
}

// The orderly end off the main loop, when the main loop has not taken up a
// termination request in time.
void end_off_the_main_loop(const OutsideSignal* signal) {
    if (prepare(signal->reason)) {
        end_without_exit_handlers();
    }
    end_after_the_first();
}

// The signal thread: hands the first termination request to the main loop,
// or to a thread of its own when the main loop has not taken it up in time,
// and ends the process itself, once the store is closed, at a further
// signal or when the orderly end has not ended it within kEndLimit.
void take_signals() {
    const OutsideSignal* signal = next_signal(std::nullopt);
    if (signal == nullptr) {
        return;
    }
    const auto requested = std::chrono::steady_clock::now();
    g_idle_add_full(G_PRIORITY_HIGH, on_outside_signal, const_cast<OutsideSignal*>(signal), nullptr);
    bool taken = false;
    {
        std::unique_lock<std::mutex> g(g_request_mu);
        taken = g_request_cv.wait_for(g, kMainLoopLimit, [] { return g_main_took_request; });
    }
    if (!taken) {
        try {
            std::thread(end_off_the_main_loop, signal).detach();
        } catch (const std::system_error&) {
            end_off_the_main_loop(signal);  // no thread to be had: here, as before
        }
    }
    if (const OutsideSignal* again = next_signal(requested + kEndLimit); again != nullptr) {
        signal = again;
    }
    // As a later way out: returns once the first has closed the store.
    (void)prepare(signal->reason);
    end_without_exit_handlers();
}

void on_display_closed(GdkDisplay*, gboolean is_error, gpointer) {
    end_after(is_error != FALSE ? "the connection to the X display was lost" : "the X display was closed");
}

// Xlib calls this on every thread whose connection breaks (the main
// thread's and the Caps Lock key's at once, often). It must not return:
// Xlib then ends the process itself.
int on_x_io_error(::Display*) {
    if (prepare("the connection to the X display was lost")) {
        end_without_exit_handlers();
    }
    end_after_the_first();
}

}  // namespace

void end_on_outside_requests(std::function<bool(std::string_view reason)> before_exit) {
    if (g_before_exit != nullptr) {
        return;
    }
    g_before_exit = new std::function<bool(std::string_view)>(std::move(before_exit));
    // The handler never waits on the pipe: a full one drops the signal
    // (the first is all that counts).
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0 || fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK) != 0) {
        std::fprintf(stderr, "[quorvel] ERROR: cannot watch for termination signals: %s\n", std::strerror(errno));
    } else {
        std::thread(take_signals).detach();
        for (const OutsideSignal& signal : kOutsideSignals) {
            // A signal ignored by whoever started the program (nohup)
            // stays ignored.
            struct sigaction inherited{};
            if (sigaction(signal.number, nullptr, &inherited) == 0 && (inherited.sa_flags & SA_SIGINFO) == 0 &&
                inherited.sa_handler == SIG_IGN) {
                continue;
            }
            struct sigaction action{};
            action.sa_handler = on_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            sigaction(signal.number, &action, nullptr);
        }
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
