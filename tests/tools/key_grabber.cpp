// Another program holding a keyboard shortcut, for the desktop tests: an X
// client that grabs one combination on the root window, as a desktop
// tool with a global shortcut does, and keeps it until it is ended.
//
//   key_grabber KEYSYM [MODIFIER...]
//
// KEYSYM is an X key symbol name ("j", "semicolon"); each MODIFIER is one of
// ctrl, shift, alt, super. The combination is grabbed for every state of
// the lock modifiers (Caps Lock, Num Lock).
//
// It reports on standard output, one line each:
//   ready            the combination is grabbed
//   refused TEXT     the grab failed (another client holds it); exits 1
//   press            the combination was pressed (the grab took the key)
//   release          its key was let go
// It ends when its standard input closes or on SIGTERM.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int last_error = 0;

int record_error(Display*, XErrorEvent* event) {
    last_error = event->error_code;
    return 0;
}

bool modifier_mask(const std::string& name, unsigned& mask) {
    if (name == "ctrl") {
        mask |= ControlMask;
    } else if (name == "shift") {
        mask |= ShiftMask;
    } else if (name == "alt") {
        mask |= Mod1Mask;
    } else if (name == "super") {
        mask |= Mod4Mask;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: key_grabber KEYSYM [ctrl|shift|alt|super...]\n");
        return 2;
    }
    unsigned modifiers = 0;
    for (int i = 2; i < argc; ++i) {
        if (!modifier_mask(argv[i], modifiers)) {
            std::fprintf(stderr, "key_grabber: unknown modifier %s\n", argv[i]);
            return 2;
        }
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "key_grabber: cannot open the display\n");
        return 2;
    }
    const KeySym sym = XStringToKeysym(argv[1]);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) {
        std::fprintf(stderr, "key_grabber: no key gives %s\n", argv[1]);
        return 2;
    }

    XSetErrorHandler(record_error);
    const Window root = DefaultRootWindow(display);
    constexpr std::array<unsigned, 4> locks = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
    for (unsigned lock : locks) {
        XGrabKey(display, code, modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(display, False);
    if (last_error != 0) {
        std::printf("refused X error %d\n", last_error);
        std::fflush(stdout);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::array<pollfd, 2> watched = {pollfd{ConnectionNumber(display), POLLIN, 0}, pollfd{STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress && event.xkey.keycode == code) {
                std::printf("press\n");
                std::fflush(stdout);
            } else if (event.type == KeyRelease && event.xkey.keycode == code) {
                std::printf("release\n");
                std::fflush(stdout);
            }
        }
        if (poll(watched.data(), watched.size(), -1) < 0) {
            continue;
        }
        if ((watched[1].revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[64];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
                break;
            }
        }
    }
    XCloseDisplay(display);
    return 0;
}
