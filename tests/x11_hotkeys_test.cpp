// Global shortcuts and the Caps Lock tap on a real X display: keys are
// pressed through XTEST, and a window of tests/tools/paste_target in another
// process stands for the application with the focus.
//
// Needs DISPLAY with a window manager that keeps _NET_ACTIVE_WINDOW (the test
// scripts start Xvfb with openbox). Without DISPLAY the tests are skipped,
// unless QUORVEL_REQUIRE_DISPLAY is set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// After the X headers: drops their `Status` macro.
#include "platform/linux/x11_connection.hpp"

#include "platform/linux/x11_capslock_tap.hpp"
#include "platform/linux/x11_frontmost_window.hpp"
#include "platform/linux/x11_global_shortcuts.hpp"
#include "shell/accelerator.hpp"
#include "shell/capslock.hpp"
#include "support/desktop_process.hpp"
#include "support/fake_app_handle.hpp"
#include "support/x11_layout.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using platform::ShortcutState;
using test::kEventLimit;
using test::PasteTarget;
using test::wait_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// No server answers there.
const std::string kNoDisplay = ":4095";

// A list that threads append to and the test reads.
class Log {
public:
    void add(std::string line) {
        std::lock_guard<std::mutex> g(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }
    bool has(const std::string& line) const {
        std::lock_guard<std::mutex> g(mutex_);
        for (const auto& l : lines_) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mutex_);
        lines_.clear();
    }
    bool wait_for(const std::string& line) const {
        return wait_until([&] { return has(line); }, kEventLimit);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The test's own connection: XTEST key presses, the lock state, and the
// look at who holds the keyboard. Keys it pressed are let go when it goes
// away, whatever happened in between.
class Keyboard {
public:
    explicit Keyboard(Display* display) : display_(display) {}
    ~Keyboard() {
        for (KeyCode code : down_) {
            XTestFakeKeyEvent(display_, code, False, CurrentTime);
        }
        XSync(display_, False);
    }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    void press(KeySym sym) { send(sym, true); }
    void release(KeySym sym) { send(sym, false); }
    void tap(KeySym sym) {
        press(sym);
        release(sym);
    }
    // As a person does: each key goes down `gap` after the one before and
    // up `gap` after the one it follows; the last is held for `hold`.
    void chord_held(const std::vector<KeySym>& keys, std::chrono::milliseconds gap,
                    std::chrono::milliseconds hold) {
        for (KeySym k : keys) {
            press(k);
            std::this_thread::sleep_for(k == keys.back() ? hold : gap);
        }
        for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
            release(*k);
            std::this_thread::sleep_for(gap);
        }
    }

    // Presses the keys in order and lets them go in reverse order.
    void chord(const std::vector<KeySym>& keys) {
        for (KeySym k : keys) {
            press(k);
        }
        for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
            release(*k);
        }
    }

    unsigned num_lock_mask() const { return test::num_lock_mask(display_); }

    // Sets Caps Lock and Num Lock as locked or not.
    void set_locks(bool caps, bool num) {
        const unsigned affect = LockMask | num_lock_mask();
        const unsigned values = (caps ? LockMask : 0) | (num ? num_lock_mask() : 0);
        XkbLockModifiers(display_, XkbUseCoreKbd, affect, values);
        XSync(display_, False);
    }

    bool caps_locked() {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        return (state.locked_mods & LockMask) != 0;
    }

    // No client holds the keyboard grabbed or frozen.
    bool free() {
        const int result =
            XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (result == GrabSuccess) {
            XUngrabKeyboard(display_, CurrentTime);
        }
        XSync(display_, False);
        return result == GrabSuccess;
    }

private:
    void send(KeySym sym, bool down) {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        ASSERT_NE(code, 0) << "no key for " << XKeysymToString(sym);
        XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
        XSync(display_, False);
        if (down) {
            down_.insert(code);
        } else {
            down_.erase(code);
        }
    }

    Display* display_;
    std::set<KeyCode> down_;
};

// Whether `display` can grab `key` with `modifiers` on the root window
// (it lets go again at once): false while another client holds it.
bool can_grab(Display* display, KeySym key, unsigned modifiers) {
    const KeyCode code = XKeysymToKeycode(display, key);
    platform::x11::ErrorTrap trap(display);
    XGrabKey(display, code, modifiers, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    const bool ok = trap.sync() == 0;
    XUngrabKey(display, code, modifiers, DefaultRootWindow(display));
    XSync(display, False);
    return ok;
}

// Scroll Lock bound to Mod3 in the modifier map, as people do to light a
// keyboard's backlight; unbound and off again however the test ends, since
// the display is shared with the other tests.
class ScrollLockAsMod3 {
public:
    explicit ScrollLockAsMod3(Display* own) : own_(own) {
        bound_ = std::system("xmodmap -e 'add mod3 = Scroll_Lock'") == 0;
    }
    ~ScrollLockAsMod3() {
        XkbLockModifiers(own_, XkbUseCoreKbd, Mod3Mask, 0);
        XSync(own_, False);
        if (std::system("xmodmap -e 'remove mod3 = Scroll_Lock'") != 0) {
            ADD_FAILURE() << "could not unbind Scroll Lock from Mod3";
        }
    }
    ScrollLockAsMod3(const ScrollLockAsMod3&) = delete;
    ScrollLockAsMod3& operator=(const ScrollLockAsMod3&) = delete;

    bool bound() const { return bound_; }

    // Turns Scroll Lock on; answers whether Mod3 is locked now.
    bool turn_on() {
        XkbLockModifiers(own_, XkbUseCoreKbd, Mod3Mask, Mod3Mask);
        XSync(own_, False);
        XkbStateRec state{};
        XkbGetState(own_, XkbUseCoreKbd, &state);
        return (state.locked_mods & Mod3Mask) != 0;
    }

private:
    Display* own_;
    bool bound_ = false;
};

// The connection to $DISPLAY, or why there is none (the test is then
// skipped, or fails when QUORVEL_REQUIRE_DISPLAY is set).
class OnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        const char* require = std::getenv("QUORVEL_REQUIRE_DISPLAY");
        const bool required = require != nullptr && *require != '\0' && std::string(require) != "0";
        std::string reason;
        if (display == nullptr || *display == '\0') {
            reason = "DISPLAY is not set: no X display to test against";
        } else if (auto opened = platform::x11::open_display(display, "the test's own keys"); !opened.ok()) {
            reason = opened.message();
        } else {
            own_ = opened.value();
        }
        if (!reason.empty()) {
            if (required) {
                FAIL() << "QUORVEL_REQUIRE_DISPLAY is set but " << reason;
            }
            GTEST_SKIP() << reason;
        }
        display_ = display;
        keys_ = std::make_unique<Keyboard>(own_);
        keys_->set_locks(false, false);
    }

    void TearDown() override {
        if (own_ == nullptr) {
            return;
        }
        keys_.reset();
        EXPECT_TRUE(wait_until([&] { return Keyboard(own_).free(); }, kEventLimit))
            << "the keyboard is still grabbed or frozen";
        Keyboard(own_).set_locks(false, false);
        platform::x11::close_display(own_);
    }

    std::string display_;
    Display* own_ = nullptr;
    std::unique_ptr<Keyboard> keys_;
};

// ---- global shortcuts ----

class GlobalShortcutsOnX11 : public OnX11 {
protected:
    // Pressed after a case's keys: once it arrives, the case's own events
    // have all been handled (a connection's events come in order).
    static constexpr const char* kSentinel = "Ctrl+Shift+F9";

    void SetUp() override {
        OnX11::SetUp();
        if (own_ == nullptr || HasFatalFailure()) {
            return;
        }
        auto opened = platform::X11GlobalShortcuts::open(display_);
        ASSERT_TRUE(opened.ok()) << opened.message();
        shortcuts_ = std::move(opened.value());
        // A held key starts repeating soon; put back afterwards.
        XKeyboardState state{};
        XGetKeyboardControl(own_, &state);
        repeat_was_on_ = state.global_auto_repeat == AutoRepeatModeOn;
        XkbGetAutoRepeatRate(own_, XkbUseCoreKbd, &repeat_delay_, &repeat_interval_);
        XkbSetAutoRepeatRate(own_, XkbUseCoreKbd, 100, 20);
        XAutoRepeatOn(own_);
        XSync(own_, False);
        ASSERT_TRUE(shortcuts_->register_shortcut(kSentinel, [this](ShortcutState s) {
            if (s == ShortcutState::Released) {
                ++sentinels_;
            }
        }).ok());
    }

    void TearDown() override {
        shortcuts_.reset();
        if (repeat_delay_ != 0) {
            XkbSetAutoRepeatRate(own_, XkbUseCoreKbd, repeat_delay_, repeat_interval_);
            if (!repeat_was_on_) {
                XAutoRepeatOff(own_);
            }
        }
        OnX11::TearDown();
    }

    // Dispatches events until `condition` holds.
    bool pump_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            shortcuts_->dispatch();
            if (condition()) {
                return true;
            }
            pollfd p{shortcuts_->fd(), POLLIN, 0};
            poll(&p, 1, 20);
        }
        return condition();
    }

    // Handles every event the keys pressed so far caused.
    void settle() {
        const int before = sentinels_;
        keys_->chord({XK_Control_L, XK_Shift_L, XK_F9});
        ASSERT_TRUE(pump_until([&] { return sentinels_ > before; })) << "the sentinel shortcut never arrived";
    }

    // A handler that logs "NAME pressed" / "NAME released".
    platform::ShortcutHandler logger(const std::string& name) {
        return [this, name](ShortcutState s) {
            log_.add(name + (s == ShortcutState::Pressed ? " pressed" : " released"));
        };
    }

    // Whether the test connection can grab Ctrl+Shift+KEY on the root window
    // itself (it lets go again at once).
    bool grabbable(KeySym key, unsigned extra_modifiers = 0) {
        const KeyCode code = XKeysymToKeycode(own_, key);
        platform::x11::ErrorTrap trap(own_);
        XGrabKey(own_, code, ControlMask | ShiftMask | extra_modifiers, DefaultRootWindow(own_), False,
                 GrabModeAsync, GrabModeAsync);
        const bool ok = trap.sync() == 0;
        XUngrabKey(own_, code, ControlMask | ShiftMask | extra_modifiers, DefaultRootWindow(own_));
        return ok;
    }

    std::unique_ptr<platform::X11GlobalShortcuts> shortcuts_;
    Log log_;
    int sentinels_ = 0;
    bool repeat_was_on_ = true;
    unsigned repeat_delay_ = 0;
    unsigned repeat_interval_ = 0;
};

struct KeyStep {
    KeySym key;
    bool down;
    // How long to wait after the step: the server's auto-repeat of a held key.
    std::chrono::milliseconds hold{0};
};

struct KeysCase {
    const char* what;
    const char* accelerator;
    bool locks_on;  // Caps Lock and Num Lock
    std::vector<KeyStep> steps;
    std::vector<std::string> expected;
};

TEST_F(GlobalShortcutsOnX11, KeysGiveOnePressAndOneRelease) {
    const KeySym ctrl = XK_Control_L;
    const KeySym shift = XK_Shift_L;
    const KeySym space = XK_space;
    const std::vector<std::string> once = {"s pressed", "s released"};
    const KeysCase cases[] = {
        {"pressed and let go", "CmdOrCtrl+Shift+Space", false,
         {{ctrl, true}, {shift, true}, {space, true}, {space, false}, {shift, false}, {ctrl, false}}, once},
        {"held: the key repeats", "CmdOrCtrl+Shift+Space", false,
         {{ctrl, true}, {shift, true}, {space, true, 500ms}, {space, false}, {shift, false}, {ctrl, false}}, once},
        {"modifiers let go before the key", "CmdOrCtrl+Shift+Space", false,
         {{ctrl, true}, {shift, true}, {space, true}, {shift, false}, {ctrl, false}, {space, false}}, once},
        {"with Caps Lock and Num Lock on", "CmdOrCtrl+Shift+Space", true,
         {{ctrl, true}, {shift, true}, {space, true}, {space, false}, {shift, false}, {ctrl, false}}, once},
        {"twice", "Alt+F8", false,
         {{XK_Alt_L, true}, {XK_F8, true}, {XK_F8, false}, {XK_F8, true}, {XK_F8, false}, {XK_Alt_L, false}},
         {"s pressed", "s released", "s pressed", "s released"}},
        {"a modifier missing", "CmdOrCtrl+Shift+Space", false,
         {{ctrl, true}, {space, true}, {space, false}, {ctrl, false}}, {}},
        {"a modifier more", "CmdOrCtrl+Shift+Space", false,
         {{ctrl, true}, {shift, true}, {XK_Super_L, true}, {space, true}, {space, false}, {XK_Super_L, false},
          {shift, false}, {ctrl, false}},
         {}},
    };
    for (const KeysCase& c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        keys_->set_locks(c.locks_on, c.locks_on);
        ASSERT_TRUE(shortcuts_->register_shortcut(c.accelerator, logger("s")).ok());
        for (const KeyStep& step : c.steps) {
            if (step.down) {
                keys_->press(step.key);
            } else {
                keys_->release(step.key);
            }
            std::this_thread::sleep_for(step.hold);
        }
        settle();
        EXPECT_EQ(log_.lines(), c.expected);
        EXPECT_TRUE(shortcuts_->unregister_shortcut(c.accelerator).ok());
        keys_->set_locks(false, false);
    }
}

// Scroll Lock on as Mod3, with Caps Lock and Num Lock on too: shortcuts
// registered before the binding (the change of the modifier map is
// followed) and after it both still answer their keys.
TEST_F(GlobalShortcutsOnX11, ShortcutsWorkWithScrollLockOnAsAModifier) {
    if (!test::have_tool("xmodmap")) {
        GTEST_SKIP() << "xmodmap is not installed";
    }
    ASSERT_TRUE(shortcuts_->register_shortcut("CmdOrCtrl+Shift+Space", logger("toggle")).ok());
    ScrollLockAsMod3 scroll(own_);
    ASSERT_TRUE(scroll.bound());
    // Once the shortcuts have read the new map, they hold the combination
    // with Mod3 as well.
    ASSERT_TRUE(pump_until([&] { return !grabbable(XK_space, Mod3Mask); }))
        << "the shortcut was not taken again for Mod3";
    ASSERT_TRUE(shortcuts_->register_shortcut("CmdOrCtrl+Shift+Semicolon", logger("fixup")).ok());
    ASSERT_TRUE(scroll.turn_on());
    keys_->set_locks(true, true);
    keys_->chord_held({XK_Control_L, XK_Shift_L, XK_space}, 30ms, 150ms);
    keys_->chord_held({XK_Control_L, XK_Shift_L, XK_semicolon}, 30ms, 150ms);
    settle();
    EXPECT_THAT(log_.lines(), ElementsAre("toggle pressed", "toggle released", "fixup pressed", "fixup released"));
}

// A second layout group active (US and Dvorak) and Num Lock on: shortcuts
// registered before the new layout was loaded and after it answer their
// key positions.
TEST_F(GlobalShortcutsOnX11, ShortcutsWorkInASecondLayoutGroupWithNumLockOn) {
    if (!test::have_tool("setxkbmap")) {
        GTEST_SKIP() << "setxkbmap is not installed";
    }
    test::UsLayoutAfterwards put_back{own_};
    ASSERT_TRUE(shortcuts_->register_shortcut("CmdOrCtrl+Shift+Space", logger("toggle")).ok());
    ASSERT_NO_FATAL_FAILURE(test::use_layout(own_, "-layout us,us -variant ,dvorak -option grp:alt_shift_toggle", 1));
    ASSERT_TRUE(shortcuts_->register_shortcut("CmdOrCtrl+Shift+KeyJ", logger("j")).ok());
    keys_->set_locks(false, true);
    XkbStateRec state{};
    XkbGetState(own_, XkbUseCoreKbd, &state);
    ASSERT_EQ(state.group, 1);
    keys_->chord_held({XK_Control_L, XK_Shift_L, XK_space}, 30ms, 150ms);
    keys_->chord_held({XK_Control_L, XK_Shift_L, XK_j}, 30ms, 150ms);
    settle();
    EXPECT_THAT(log_.lines(), ElementsAre("toggle pressed", "toggle released", "j pressed", "j released"));
}

TEST_F(GlobalShortcutsOnX11, TakenByAnotherApplication) {
    // The other client holds one lock variant only, so ours before it succeed
    // and must be given back.
    auto opened = platform::x11::open_display(display_, "the other application");
    ASSERT_TRUE(opened.ok()) << opened.message();
    std::unique_ptr<Display, void (*)(Display*)> other(opened.value(), platform::x11::close_display);
    const KeyCode j = XKeysymToKeycode(other.get(), XK_j);
    const unsigned held = ControlMask | ShiftMask | LockMask | keys_->num_lock_mask();
    XGrabKey(other.get(), j, held, DefaultRootWindow(other.get()), False, GrabModeAsync, GrabModeAsync);
    XSync(other.get(), False);

    const auto taken = shortcuts_->register_shortcut("Ctrl+Shift+KeyJ", logger("j"));
    ASSERT_FALSE(taken.ok());
    EXPECT_THAT(taken.message(), HasSubstr("Ctrl+Shift+KeyJ is already taken by another application"));
    EXPECT_FALSE(shortcuts_->unregister_shortcut("Ctrl+Shift+KeyJ").ok()) << "a refused combination stays registered";
    EXPECT_TRUE(grabbable(XK_j)) << "a grab of the refused combination was kept";
    EXPECT_TRUE(grabbable(XK_j, LockMask)) << "a grab of the refused combination was kept";

    other.reset();
    EXPECT_TRUE(shortcuts_->register_shortcut("Ctrl+Shift+KeyJ", logger("j")).ok());
}

TEST_F(GlobalShortcutsOnX11, RegisteringTwiceFailsAndKeepsTheFirst) {
    ASSERT_TRUE(shortcuts_->register_shortcut("CmdOrCtrl+Shift+KeyK", logger("first")).ok());
    // The same combination under another name.
    const auto again = shortcuts_->register_shortcut("Shift+Control+KeyK", logger("second"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.message(), "Shift+Control+KeyK is already registered");

    keys_->chord({XK_Control_L, XK_Shift_L, XK_k});
    settle();
    EXPECT_THAT(log_.lines(), ElementsAre("first pressed", "first released"));
}

TEST_F(GlobalShortcutsOnX11, UnregisterThenRegisterAgain) {
    ASSERT_TRUE(shortcuts_->register_shortcut("Ctrl+Shift+KeyL", logger("l")).ok());
    EXPECT_FALSE(grabbable(XK_l));
    ASSERT_TRUE(shortcuts_->unregister_shortcut("Ctrl+Shift+KeyL").ok());
    EXPECT_TRUE(grabbable(XK_l)) << "the key stays grabbed after unregistering";
    EXPECT_TRUE(grabbable(XK_l, LockMask)) << "the key stays grabbed after unregistering";

    keys_->chord({XK_Control_L, XK_Shift_L, XK_l});
    settle();
    EXPECT_THAT(log_.lines(), IsEmpty());

    const auto twice = shortcuts_->unregister_shortcut("Ctrl+Shift+KeyL");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.message(), "Ctrl+Shift+KeyL is not registered");

    ASSERT_TRUE(shortcuts_->register_shortcut("Ctrl+Shift+KeyL", logger("l")).ok());
    keys_->chord({XK_Control_L, XK_Shift_L, XK_l});
    settle();
    EXPECT_THAT(log_.lines(), ElementsAre("l pressed", "l released"));
}

TEST_F(GlobalShortcutsOnX11, HandlersMayChangeTheRegistrations) {
    // On its press, the handler unregisters itself and registers another.
    ASSERT_TRUE(shortcuts_->register_shortcut("Ctrl+Shift+KeyM", [this](ShortcutState s) {
        log_.add(s == ShortcutState::Pressed ? "m pressed" : "m released");
        EXPECT_TRUE(shortcuts_->unregister_shortcut("Ctrl+Shift+KeyM").ok());
        EXPECT_TRUE(shortcuts_->register_shortcut("Ctrl+Shift+KeyN", logger("n")).ok());
    }).ok());
    keys_->chord({XK_Control_L, XK_Shift_L, XK_m});
    settle();
    keys_->chord({XK_Control_L, XK_Shift_L, XK_n});
    settle();
    EXPECT_THAT(log_.lines(), ElementsAre("m pressed", "n pressed", "n released"));
}

TEST_F(GlobalShortcutsOnX11, MalformedAcceleratorsGiveTheParsersError) {
    for (const char* text : {"", "Ctrl+", "Ctrl+Nope", "Space+Ctrl", "Ctrl+Shift"}) {
        SCOPED_TRACE(text);
        const auto expected = shell::parse_accelerator(text);
        ASSERT_FALSE(expected.ok());
        const auto registered = shortcuts_->register_shortcut(text, logger("x"));
        ASSERT_FALSE(registered.ok());
        EXPECT_EQ(registered.message(), expected.message());
        const auto unregistered = shortcuts_->unregister_shortcut(text);
        ASSERT_FALSE(unregistered.ok());
        EXPECT_EQ(unregistered.message(), expected.message());
    }
}

// ---- the Caps Lock tap ----

// A tap running on a thread of its own, logging "down" and "up"; stopped
// and joined when this goes away.
class RunningTap {
public:
    RunningTap(const std::string& display, bool restore) : restore_(restore) {
        auto created = platform::X11CapsLockTap::create(display);
        if (!created.ok()) {
            ADD_FAILURE() << created.message();
            return;
        }
        tap_ = std::move(created.value());
        callbacks_.key_down = [this] { log_.add("down"); };
        callbacks_.key_up = [this] {
            log_.add("up");
            return restore_.load();
        };
        thread_ = std::thread([this] {
            auto status = tap_->run(callbacks_);
            std::lock_guard<std::mutex> g(mutex_);
            result_ = status.ok() ? "ok" : status.message();
        });
    }

    ~RunningTap() { stop(); }
    RunningTap(const RunningTap&) = delete;
    RunningTap& operator=(const RunningTap&) = delete;

    // Waits until the key is taken, or the run has ended.
    bool active() {
        return tap_ && wait_until([&] { return tap_->active() || result().has_value(); }, kEventLimit) &&
               tap_->active();
    }

    // Stops the run and answers what it returned ("ok" or its error).
    std::string stop() {
        if (tap_) {
            tap_->stop();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        return result().value_or("never ran");
    }

    // What run returned, once it has.
    std::optional<std::string> result() {
        std::lock_guard<std::mutex> g(mutex_);
        return result_;
    }

    const Log& log() const { return log_; }

private:
    std::unique_ptr<platform::X11CapsLockTap> tap_;
    std::atomic<bool> restore_;
    platform::CapsLockTapCallbacks callbacks_;
    Log log_;
    std::thread thread_;
    std::mutex mutex_;
    std::optional<std::string> result_;
};

class CapsLockTapOnX11 : public OnX11 {
protected:
    void SetUp() override {
        OnX11::SetUp();
        if (own_ == nullptr || HasFatalFailure()) {
            return;
        }
        target_ = std::make_unique<PasteTarget>(display_, std::vector<std::string>{"--keys"});
        ASSERT_NE(target_->window(), 0u) << "the window did not come up";
        // Activated as a pager would, until the window manager reports it.
        platform::X11FrontmostWindow windows(display_);
        const bool frontmost = wait_until([&] {
            auto w = windows.query();
            if (w && w->id == target_->window()) {
                return true;
            }
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = target_->window();
            e.xclient.message_type = XInternAtom(own_, "_NET_ACTIVE_WINDOW", False);
            e.xclient.format = 32;
            e.xclient.data.l[0] = 2;
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(own_, DefaultRootWindow(own_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
            XFlush(own_);
            return false;
        }, kEventLimit);
        ASSERT_TRUE(frontmost && target_->focused()) << "the window did not get the focus";
    }

    void TearDown() override {
        tap_.reset();
        OnX11::TearDown();
        target_.reset();
    }

    RunningTap& start_tap(bool restore) {
        tap_ = std::make_unique<RunningTap>(display_, restore);
        EXPECT_TRUE(tap_->active()) << "the tap did not take the key: " << tap_->result().value_or("");
        return *tap_;
    }

    // Waits until the window got every key event sent so far.
    void window_settled() {
        const auto count = [&] {
            int n = 0;
            for (const auto& l : target_->output().lines()) {
                n += l == "key release Shift_L" ? 1 : 0;
            }
            return n;
        };
        const int before = count();
        keys_->tap(XK_Shift_L);
        ASSERT_TRUE(wait_until([&] { return count() > before; }, kEventLimit)) << "the window stopped getting keys";
    }

    // Holds Caps Lock for a while, as for a dictation, and lets it go; the
    // tap saw both.
    void hold_caps_lock(RunningTap& tap) {
        keys_->press(XK_Caps_Lock);
        ASSERT_TRUE(tap.log().wait_for("down"));
        std::this_thread::sleep_for(600ms);
        keys_->release(XK_Caps_Lock);
        ASSERT_TRUE(tap.log().wait_for("up"));
    }

    std::unique_ptr<PasteTarget> target_;
    std::unique_ptr<RunningTap> tap_;
};

TEST_F(CapsLockTapOnX11, HoldIsTakenFromTheApplication) {
    RunningTap& tap = start_tap(true);
    ASSERT_NO_FATAL_FAILURE(hold_caps_lock(tap));
    window_settled();
    EXPECT_THAT(tap.log().lines(), ElementsAre("down", "up"));
    EXPECT_FALSE(target_->saw_prefix("key press Caps_Lock"));
    EXPECT_FALSE(target_->saw_prefix("key release Caps_Lock"));
    EXPECT_EQ(tap.stop(), "ok");
    EXPECT_FALSE(keys_->caps_locked());
}

struct LockCase {
    bool locked_before;
    bool restore;  // key_up's answer
    bool locked_after;
};

TEST_F(CapsLockTapOnX11, LockStateAfterTheKeyComesUp) {
    const LockCase cases[] = {
        {false, true, false},
        {true, true, true},
        // A short tap keeps its usual effect.
        {false, false, true},
        {true, false, false},
    };
    for (const LockCase& c : cases) {
        SCOPED_TRACE(std::string("locked before: ") + (c.locked_before ? "yes" : "no") +
                     ", key_up answers " + (c.restore ? "true" : "false"));
        keys_->set_locks(c.locked_before, false);
        RunningTap& tap = start_tap(c.restore);
        keys_->press(XK_Caps_Lock);
        ASSERT_TRUE(tap.log().wait_for("down"));
        keys_->release(XK_Caps_Lock);
        ASSERT_TRUE(tap.log().wait_for("up"));
        // Once the run has returned, its connection has sent everything.
        EXPECT_EQ(tap.stop(), "ok");
        EXPECT_EQ(keys_->caps_locked(), c.locked_after);
        EXPECT_THAT(tap.log().lines(), ElementsAre("down", "up"));
    }
}

TEST_F(CapsLockTapOnX11, LetterTypedWhileHeldReachesTheWindow) {
    RunningTap& tap = start_tap(true);
    keys_->press(XK_Caps_Lock);
    ASSERT_TRUE(tap.log().wait_for("down"));
    keys_->tap(XK_a);
    EXPECT_TRUE(wait_until([&] {
        const std::string t = target_->text();
        return t.size() == 1 && std::tolower(static_cast<unsigned char>(t[0])) == 'a';
    }, kEventLimit)) << "the window shows \"" << target_->text() << "\"";
    keys_->release(XK_Caps_Lock);
    ASSERT_TRUE(tap.log().wait_for("up"));
    EXPECT_EQ(tap.stop(), "ok");
    EXPECT_THAT(tap.log().lines(), ElementsAre("down", "up"));
    EXPECT_FALSE(keys_->caps_locked());
}

TEST_F(CapsLockTapOnX11, StopGivesTheKeyBack) {
    RunningTap& tap = start_tap(true);
    EXPECT_EQ(tap.stop(), "ok");
    keys_->tap(XK_Caps_Lock);
    EXPECT_TRUE(target_->output().wait_line([](const std::string& l) { return l == "key press Caps_Lock"; }));
    EXPECT_THAT(tap.log().lines(), IsEmpty());
}

TEST_F(CapsLockTapOnX11, StopDuringAHoldEndsTheHold) {
    RunningTap& tap = start_tap(true);
    keys_->press(XK_Caps_Lock);
    ASSERT_TRUE(tap.log().wait_for("down"));
    EXPECT_EQ(tap.stop(), "ok");
    EXPECT_THAT(tap.log().lines(), ElementsAre("down", "up"));
    EXPECT_TRUE(keys_->free()) << "the keyboard is still grabbed or frozen";
    keys_->tap(XK_a);
    EXPECT_TRUE(wait_until([&] { return !target_->text().empty(); }, kEventLimit))
        << "a key after the stop did not arrive";
}

// Scroll Lock bound to Mod3 while the tap runs, then turned on: a hold of
// Caps Lock is still the tap's, not the application's.
TEST_F(CapsLockTapOnX11, HoldIsTakenWithScrollLockOnAsAModifier) {
    if (!test::have_tool("xmodmap")) {
        GTEST_SKIP() << "xmodmap is not installed";
    }
    RunningTap& tap = start_tap(true);
    ScrollLockAsMod3 scroll(own_);
    ASSERT_TRUE(scroll.bound());
    ASSERT_TRUE(wait_until([&] { return !can_grab(own_, XK_Caps_Lock, Mod3Mask); }, kEventLimit))
        << "the tap did not take the key again for Mod3";
    ASSERT_TRUE(scroll.turn_on());
    ASSERT_NO_FATAL_FAILURE(hold_caps_lock(tap));
    window_settled();
    EXPECT_FALSE(target_->saw_prefix("key press Caps_Lock"));
    EXPECT_EQ(tap.stop(), "ok");
}

// A hook stopped and started again at once (a shortcut capture that ends
// right away does that): each new tap finds the key free, never refused by
// the grab of the tap before it, and the last one answers Caps Lock.
TEST_F(CapsLockTapOnX11, AHookStoppedAndStartedAtOnceTakesTheKey) {
    std::mutex mu;
    std::vector<std::shared_ptr<platform::X11CapsLockTap>> taps;
    const auto newest = [&] {
        std::lock_guard<std::mutex> g(mu);
        return taps.back();
    };
    shell::CapsLockHook hook(
        [&]() -> std::shared_ptr<platform::CapsLockTap> {
            auto created = platform::X11CapsLockTap::create(display_);
            EXPECT_TRUE(created.ok()) << created.message();
            std::shared_ptr<platform::X11CapsLockTap> tap = std::move(created.value());
            std::lock_guard<std::mutex> g(mu);
            taps.push_back(tap);
            return tap;
        },
        shell::system_caps_lock_timer());
    auto app = std::make_shared<test::FakeAppHandle>();
    hook.start(app);
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(wait_until([&] { return newest()->active(); }, kEventLimit))
            << "round " << round << ": the new hook did not take the key";
        hook.stop();
        // Let go by the time stop returns.
        EXPECT_TRUE(can_grab(own_, XK_Caps_Lock, 0)) << "round " << round << ": the stopped hook still holds the key";
        hook.start(app);
    }
    ASSERT_TRUE(wait_until([&] { return newest()->active(); }, kEventLimit)) << "the last hook did not take the key";
    keys_->press(XK_Caps_Lock);
    std::this_thread::sleep_for(100ms);
    keys_->release(XK_Caps_Lock);
    EXPECT_TRUE(wait_until(
        [&] {
            const auto names = app->event_names();
            return std::count(names.begin(), names.end(), "capslock://disarm") == 1;
        },
        kEventLimit));
    EXPECT_THAT(app->event_names(), ElementsAre("capslock://arming", "capslock://disarm"));
    window_settled();
    EXPECT_FALSE(target_->saw_prefix("key press Caps_Lock"));
    hook.stop();
}

TEST_F(CapsLockTapOnX11, TakenByAnotherApplication) {
    const KeyCode caps = XKeysymToKeycode(own_, XK_Caps_Lock);
    XGrabKey(own_, caps, 0, DefaultRootWindow(own_), False, GrabModeAsync, GrabModeAsync);
    XSync(own_, False);
    RunningTap tap(display_, true);
    EXPECT_TRUE(wait_until([&] { return tap.result().has_value(); }, kEventLimit));
    EXPECT_THAT(tap.stop(), HasSubstr("already taken by another application"));
    XUngrabKey(own_, caps, 0, DefaultRootWindow(own_));
    XSync(own_, False);
}

// ---- without a display ----

TEST(X11HotkeysWithoutADisplay, OpeningFailsWithASentence) {
    auto shortcuts = platform::X11GlobalShortcuts::open(kNoDisplay);
    ASSERT_FALSE(shortcuts.ok());
    EXPECT_THAT(shortcuts.message(), HasSubstr("Could not open the X display \"" + kNoDisplay + "\""));

    auto tap = platform::X11CapsLockTap::create(kNoDisplay);
    ASSERT_TRUE(tap.ok()) << tap.message();
    const auto run = tap.value()->run({});
    ASSERT_FALSE(run.ok());
    EXPECT_THAT(run.message(), HasSubstr("Could not open the X display \"" + kNoDisplay + "\""));
}

TEST(X11HotkeysWithoutADisplay, StopBeforeRunEndsItAtOnce) {
    // The display is never opened: it does not exist.
    auto tap = platform::X11CapsLockTap::create(kNoDisplay);
    ASSERT_TRUE(tap.ok()) << tap.message();
    tap.value()->stop();
    tap.value()->stop();
    EXPECT_TRUE(tap.value()->run({}).ok());
}

}  // namespace
}  // namespace quorvel
