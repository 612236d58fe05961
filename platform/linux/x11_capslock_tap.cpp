#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_capslock_tap.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace quorvel::platform {
namespace {

// A grab matches the modifier state exactly. The key is taken whatever the
// locks are, and also with Shift or Ctrl held, as they often are while
// typing; with Alt or Super held it stays the desktop's.
constexpr std::array<unsigned, 4> kHeldVariants = {0, ShiftMask, ControlMask, ShiftMask | ControlMask};

struct Connection {
    Display* display = nullptr;
    ~Connection() { x11::close_display(display); }
};

// One run's state, on the run's thread.
//
// The grab is synchronous: each key event that comes through it freezes the
// keyboard until it is answered with XAllowEvents, and every one is answered
// at once. While Caps Lock is held the next key event comes to us; one of
// another key is replayed to the focused application as if never grabbed,
// which ends the grab, so that hold's Caps Lock release goes to the
// application as well: it is then seen here as a raw XInput event.
class Tap {
public:
    Tap(Display* display, const CapsLockTapCallbacks& callbacks) : display_(display), callbacks_(callbacks) {}

    Status start() {
        int event_base = 0;
        int error_base = 0;
        if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event_base, &error_base)) {
            return make_error("The X display has no XInput extension, which the Caps Lock key needs");
        }
        // Since 2.1, raw events reach a client whatever grab is active.
        int major = 2;
        int minor = 1;
        if (XIQueryVersion(display_, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
            return make_error("The X display's XInput extension is older than 2.1, which the Caps Lock key needs");
        }
        caps_ = XKeysymToKeycode(display_, XK_Caps_Lock);
        if (caps_ == 0) {
            return make_error("No key of the current keyboard layout is Caps Lock");
        }
        locks_ = x11::lock_modifiers(display_);

        const Window root = DefaultRootWindow(display_);
        x11::ErrorTrap trap(display_);
        grab_keys();
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> mask{};
        XISetMask(mask.data(), XI_RawKeyRelease);
        XIEventMask events{XIAllMasterDevices, static_cast<int>(mask.size()), mask.data()};
        XISelectEvents(display_, root, &events, 1);
        const int error = trap.sync();
        if (error != 0) {
            ungrab_keys();
            if (error == BadAccess) {
                return make_error("The Caps Lock key is already taken by another application");
            }
            return make_error("The X server refused to hand over the Caps Lock key (X error " +
                              std::to_string(error) + ")");
        }
        return ok_status();
    }

    void handle(XEvent& event) {
        if (event.type == KeyPress || event.type == KeyRelease) {
            on_key(event.xkey);
        } else if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_) {
            if (XGetEventData(display_, &event.xcookie)) {
                if (event.xcookie.evtype == XI_RawKeyRelease) {
                    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
                    if (raw->detail == caps_ && held_ && !grabbed_) {
                        end_hold();
                    }
                }
                XFreeEventData(display_, &event.xcookie);
            }
        } else if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            follow_lock_modifiers();
        }
    }

    // Gives everything back: the keyboard, the key, and a hold cut short.
    void finish() {
        {
            x11::ErrorTrap trap(display_);
            if (grabbed_) {
                XUngrabKeyboard(display_, CurrentTime);
                grabbed_ = false;
            }
            ungrab_keys();
        }
        if (held_) {
            end_hold();
        }
        XSync(display_, False);
    }

private:
    void on_key(const XKeyEvent& key) {
        // Any key event here came through the grab, which is now active.
        if (key.keycode != caps_) {
            XAllowEvents(display_, ReplayKeyboard, CurrentTime);
            XFlush(display_);
            grabbed_ = false;
            return;
        }
        if (key.type == KeyRelease) {
            XAllowEvents(display_, AsyncKeyboard, CurrentTime);
            XFlush(display_);
            grabbed_ = false;
            if (held_) {
                end_hold();
            }
            return;
        }
        grabbed_ = true;
        XAllowEvents(display_, SyncKeyboard, CurrentTime);
        XFlush(display_);
        if (held_) {
            return;  // a repeat
        }
        held_ = true;
        lock_before_ = (key.state & LockMask) != 0;
        if (callbacks_.key_down) {
            callbacks_.key_down();
        }
    }

    void end_hold() {
        held_ = false;
        const bool restore = callbacks_.key_up ? callbacks_.key_up() : false;
        if (restore) {
            XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, lock_before_ ? LockMask : 0);
            XFlush(display_);
        }
    }

    void grab_keys() {
        const Window root = DefaultRootWindow(display_);
        for (unsigned held : kHeldVariants) {
            for (unsigned lock : x11::lock_combinations(locks_)) {
                XGrabKey(display_, caps_, held | lock, root, False, GrabModeAsync, GrabModeSync);
            }
        }
    }

    void ungrab_keys() {
        const Window root = DefaultRootWindow(display_);
        for (unsigned held : kHeldVariants) {
            for (unsigned lock : x11::lock_combinations(locks_)) {
                XUngrabKey(display_, caps_, held | lock, root);
            }
        }
    }

    // A lock key bound to another modifier (Scroll Lock to Mod3, say):
    // the key is grabbed again for the new combinations. Another client
    // holding one of them for a moment (a shortcut tool probing the key)
    // makes the server refuse it: the grab is tried again a few times.
    void follow_lock_modifiers() {
        const unsigned locks = x11::lock_modifiers(display_);
        if (locks == locks_ && regrab_tries_left_ == 0) {
            return;
        }
        x11::ErrorTrap trap(display_);
        ungrab_keys();
        locks_ = locks;
        grab_keys();
        const int error = trap.sync();
        if (error == 0) {
            regrab_tries_left_ = 0;
            return;
        }
        if (error == BadAccess && regrab_tries_left_ != 1) {
            regrab_tries_left_ = regrab_tries_left_ == 0 ? kRegrabTries : regrab_tries_left_ - 1;
            next_try_ = std::chrono::steady_clock::now() + kRegrabPause;
            return;
        }
        regrab_tries_left_ = 0;
        std::fprintf(stderr, "[quorvel] The Caps Lock key could not be taken again after a keyboard change "
                             "(X error %d)\n", error);
    }

public:
    // How long the run loop may sleep before the next try of a refused
    // grab; -1 (no limit) when none is pending.
    int wait_limit_ms() const {
        if (regrab_tries_left_ == 0) {
            return -1;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_try_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }

    void retry_refused_grab() {
        if (regrab_tries_left_ > 0 && std::chrono::steady_clock::now() >= next_try_) {
            follow_lock_modifiers();
        }
    }

private:
    static constexpr int kRegrabTries = 20;
    static constexpr std::chrono::milliseconds kRegrabPause{250};
    int regrab_tries_left_ = 0;  // tries of a refused grab still to make
    std::chrono::steady_clock::time_point next_try_;

    Display* display_;
    const CapsLockTapCallbacks& callbacks_;
    int xi_opcode_ = 0;
    KeyCode caps_ = 0;
    unsigned locks_ = 0;     // the lock modifiers grabbed for
    bool held_ = false;      // between key_down and key_up
    bool grabbed_ = false;   // the key's grab is active
    bool lock_before_ = false;
};

}  // namespace

Result<std::unique_ptr<X11CapsLockTap>> X11CapsLockTap::create(std::string display_name) {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return make_error(std::string("Could not set up the Caps Lock key's stop signal: ") + std::strerror(errno));
    }
    return std::unique_ptr<X11CapsLockTap>(new X11CapsLockTap(std::move(display_name), fd));
}

X11CapsLockTap::X11CapsLockTap(std::string display_name, int wake_fd)
    : display_name_(std::move(display_name)), wake_fd_(wake_fd) {}

X11CapsLockTap::~X11CapsLockTap() { close(wake_fd_); }

void X11CapsLockTap::stop() {
    stopped_ = true;
    // Never read back: once stopped, the descriptor stays readable.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
    // A new tap started right after this one must find the key free: the
    // server refuses a grab that another connection (this run's) still holds.
    std::unique_lock<std::mutex> g(run_mu_);
    if (running_ && run_thread_ != std::this_thread::get_id()) {
        run_cv_.wait_for(g, kLetGoLimit, [this] { return !running_; });
    }
}

Status X11CapsLockTap::run(const CapsLockTapCallbacks& callbacks) {
    {
        std::lock_guard<std::mutex> g(run_mu_);
        if (stopped_) {
            return ok_status();
        }
        running_ = true;
        run_thread_ = std::this_thread::get_id();
    }
    // Declared first, so that it runs last: after the key is given back and
    // the connection closed.
    struct Ended {
        X11CapsLockTap& tap;
        ~Ended() {
            {
                std::lock_guard<std::mutex> g(tap.run_mu_);
                tap.running_ = false;
            }
            tap.run_cv_.notify_all();
        }
    } ended{*this};

    auto opened = x11::open_display(display_name_, "the Caps Lock key");
    if (!opened.ok()) {
        return opened.error();
    }
    Connection connection{opened.value()};
    Display* display = connection.display;

    Tap tap(display, callbacks);
    if (auto started = tap.start(); !started.ok()) {
        return started;
    }
    active_ = true;

    std::array<pollfd, 2> fds{};
    fds[0] = {ConnectionNumber(display), POLLIN, 0};
    fds[1] = {wake_fd_, POLLIN, 0};
    Status result = ok_status();
    while (!stopped_) {
        while (!stopped_ && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            tap.handle(event);
        }
        XFlush(display);
        if (stopped_) {
            break;
        }
        if (poll(fds.data(), fds.size(), tap.wait_limit_ms()) < 0 && errno != EINTR) {
            result = make_error(std::string("Waiting for the Caps Lock key failed: ") + std::strerror(errno));
            break;
        }
        tap.retry_refused_grab();
    }
    tap.finish();
    active_ = false;
    return result;
}

}  // namespace quorvel::platform
