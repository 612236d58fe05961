// Paste, selection capture and the frontmost application on a real X display,
// against a GTK window in another process (tests/tools/paste_target).
//
// Needs DISPLAY with a window manager that keeps _NET_ACTIVE_WINDOW (the test
// scripts start Xvfb with openbox). Without DISPLAY the test is skipped,
// unless QUORVEL_REQUIRE_DISPLAY is set. Everything shares the one display
// and its keyboard focus, so all of it runs in one test, one step after the
// other.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clipboard/text_transfer.hpp"
#include "context.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_frontmost_window.hpp"
#include "platform/linux/x11_global_shortcuts.hpp"
#include "platform/linux/xtest_key_sender.hpp"
#include "support/desktop_process.hpp"
#include "support/x11_layout.hpp"

// Last: Xlib's macros (None, Status...) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quorvel {

void PrintTo(const AppContext& c, std::ostream* os) {
    *os << "{key \"" << c.key << "\", name \"" << c.name << "\", title "
        << (c.title ? "\"" + *c.title + "\"" : std::string("absent")) << "}";
}

namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::kEventLimit;
using test::PasteTarget;
using test::wait_until;

const std::string kTarget = std::string(QUORVEL_TEST_TOOLS_DIR) + "/paste_target";

// Asks the window manager to activate the window, as a pager would.
void activate(Display* display, unsigned long window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display);
}

// Everything the steps share: the code under test on its own connections,
// a second clipboard that stands for the user's other applications, and a
// connection of the test's own.
struct Desktop {
    std::string display;
    Display* own = nullptr;
    platform::X11Clipboard clipboard;
    platform::X11Clipboard user_clipboard;
    platform::XTestKeySender keys;
    platform::X11FrontmostWindow windows;
    TextTransfer transfer;

    explicit Desktop(std::string name)
        : display(name),
          own(XOpenDisplay(name.c_str())),
          clipboard(platform::X11Clipboard::Options{name}),
          user_clipboard(platform::X11Clipboard::Options{name}),
          // Spares are put back only once the window has read the chord.
          keys(name, platform::XTestKeySender::kHeldKeyLimit, std::chrono::minutes(10)),
          windows(name),
          transfer(clipboard, keys, windows) {}

    ~Desktop() {
        if (own != nullptr) {
            XCloseDisplay(own);
        }
    }

    // Starts the target window and waits until it is frontmost with the focus.
    std::unique_ptr<PasteTarget> open_target(std::vector<std::string> args) {
        auto target = std::make_unique<PasteTarget>(display, std::move(args));
        if (target->window() == 0) {
            ADD_FAILURE() << "the target window did not come up";
            return nullptr;
        }
        const bool active = wait_until([&] {
            auto w = windows.query();
            if (w && w->id == target->window()) {
                return true;
            }
            activate(own, target->window());
            return false;
        }, kEventLimit);
        if (!active || !target->focused()) {
            ADD_FAILURE() << "the target window did not get the focus";
            return nullptr;
        }
        return target;
    }

    std::optional<std::string> users_clipboard() {
        auto read = user_clipboard.read_text();
        return read.ok() ? read.value() : std::optional<std::string>("<read failed: " + read.message() + ">");
    }
};

void paste_into_a_window(Desktop& d) {
    ASSERT_TRUE(d.user_clipboard.write_text("the user's own words").ok());
    auto target = d.open_target({"--class", "Probe", "--instance", "probe"});
    ASSERT_TRUE(target);

    const std::string dictated = "Dictated text, ünïcode ✓ and \"quotes\".";
    ASSERT_TRUE(d.transfer.paste_text(dictated).ok());
    EXPECT_TRUE(target->shows(dictated)) << "the window shows \"" << target->text() << "\"";
    EXPECT_TRUE(wait_until([&] { return d.users_clipboard() == "the user's own words"; }, kEventLimit))
        << "clipboard afterwards: " << d.users_clipboard().value_or("<nothing>");

    // Two pastes right after each other: both arrive, in order, and the
    // user's text still comes back.
    ASSERT_TRUE(d.transfer.paste_text(" one").ok());
    ASSERT_TRUE(d.transfer.paste_text(" two").ok());
    EXPECT_TRUE(target->shows(dictated + " one two")) << "the window shows \"" << target->text() << "\"";
    EXPECT_TRUE(wait_until([&] { return d.users_clipboard() == "the user's own words"; }, kEventLimit))
        << "clipboard afterwards: " << d.users_clipboard().value_or("<nothing>");
}

void paste_while_the_user_holds_shift(Desktop& d) {
    auto target = d.open_target({});
    ASSERT_TRUE(target);
    const KeyCode shift = XKeysymToKeycode(d.own, XK_Shift_L);
    XTestFakeKeyEvent(d.own, shift, True, CurrentTime);
    XSync(d.own, False);

    ASSERT_TRUE(d.transfer.paste_text("held shift").ok());
    EXPECT_TRUE(target->shows("held shift")) << "the window shows \"" << target->text() << "\"";
    XTestFakeKeyEvent(d.own, shift, False, CurrentTime);
    XSync(d.own, False);
}

void paste_with_an_empty_clipboard(Desktop& d) {
    ASSERT_TRUE(d.user_clipboard.clear().ok());
    auto target = d.open_target({});
    ASSERT_TRUE(target);
    ASSERT_TRUE(d.transfer.paste_text("from nothing").ok());
    EXPECT_TRUE(target->shows("from nothing"));
    EXPECT_TRUE(wait_until([&] { return d.users_clipboard() == std::nullopt; }, kEventLimit))
        << "clipboard afterwards: " << d.users_clipboard().value_or("<nothing>");
}

void paste_a_large_text(Desktop& d) {
    // Larger than one piece: handed over incrementally, to GTK and between
    // two clipboards of ours.
    std::string large;
    while (large.size() < 600 * 1024) {
        large += "line " + std::to_string(large.size()) + " of a long dictation, ä\n";
    }
    ASSERT_TRUE(d.user_clipboard.write_text(large).ok());
    auto read = d.clipboard.read_text();
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(read.value() == large) << "read " << read->value_or("<nothing>").size() << " bytes";

    auto target = d.open_target({"--textview"});
    ASSERT_TRUE(target);
    const std::string pasted = large.substr(0, 400 * 1024);
    ASSERT_TRUE(d.transfer.paste_text(pasted).ok());
    EXPECT_TRUE(target->shows(pasted, 2 * kEventLimit)) << "the window shows " << target->text().size() << " bytes";
    EXPECT_TRUE(wait_until([&] { return d.users_clipboard() == large; }, kEventLimit));
}

// A requestor of the test's own that reads the clipboard by hand, on a
// connection of its own, always into the same property of the same window
// (as toolkits do).
class HandReader {
public:
    explicit HandReader(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (display_ == nullptr) {
            return;
        }
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        incr_ = XInternAtom(display_, "INCR", False);
        property_ = XInternAtom(display_, "QUORVEL_TEST_READ", False);
        XSync(display_, False);
    }
    ~HandReader() {
        if (display_ != nullptr) {
            XDestroyWindow(display_, window_);
            XCloseDisplay(display_);
        }
    }
    bool ok() const { return display_ != nullptr; }

    // Asks the owner for the text; true once the owner answered: the whole
    // of a small text, or the start of an incremental transfer (INCR), is
    // in the property.
    bool ask() {
        XConvertSelection(display_, clipboard_, utf8_, property_, window_, CurrentTime);
        XFlush(display_);
        XEvent e;
        return wait_for(e, [&](const XEvent& ev) {
            return ev.type == SelectionNotify && ev.xselection.requestor == window_ &&
                   ev.xselection.property == property_;
        });
    }

    // Takes (reads and deletes) the property: the owner then sends the next
    // piece of an incremental transfer. Answers its type and bytes.
    std::pair<Atom, std::string> take() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::pair<Atom, std::string> out{None, {}};
        if (XGetWindowProperty(display_, window_, property_, 0, 1 << 24, True, AnyPropertyType, &type, &format,
                               &count, &after, &data) == Success) {
            out.first = type;
            if (format == 8 && data != nullptr) {
                out.second.assign(reinterpret_cast<const char*>(data), count);
            }
        }
        if (data != nullptr) {
            XFree(data);
        }
        return out;
    }

    // Waits for the next piece of an incremental transfer and takes it.
    std::optional<std::string> next_piece() {
        XEvent e;
        if (!wait_for(e, [&](const XEvent& ev) {
                return ev.type == PropertyNotify && ev.xproperty.atom == property_ &&
                       ev.xproperty.state == PropertyNewValue;
            })) {
            return std::nullopt;
        }
        return take().second;
    }

    // The whole text: asks, then takes every piece to the empty one.
    std::optional<std::string> read() {
        if (!ask()) {
            return std::nullopt;
        }
        auto [type, bytes] = take();
        if (type != incr_) {
            return bytes;
        }
        std::string whole;
        for (;;) {
            auto piece = next_piece();
            if (!piece) {
                return std::nullopt;
            }
            if (piece->empty()) {
                return whole;
            }
            whole += *piece;
        }
    }

    Atom incr() const { return incr_; }

private:
    bool wait_for(XEvent& event, const std::function<bool(const XEvent&)>& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
        for (;;) {
            while (XPending(display_) > 0) {
                XNextEvent(display_, &event);
                if (wanted(event)) {
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        }
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0, utf8_ = 0, incr_ = 0, property_ = 0;
};

// A reader that gave up on a large text halfway (it stopped taking the
// pieces, as after a time limit on a busy machine) and asks again into the
// same property: it gets the whole text from its start, and so does every
// reader after it. The same with our clipboard as the reader: after a
// transfer to it was dropped halfway, it reads the whole text again.
void read_again_after_giving_up_halfway(Desktop& d) {
    std::string large;
    while (large.size() < 600 * 1024) {
        large += "piece " + std::to_string(large.size()) + " of a text read twice\n";
    }
    ASSERT_TRUE(d.user_clipboard.write_text(large).ok());
    HandReader reader(d.display);
    ASSERT_TRUE(reader.ok());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        ASSERT_TRUE(reader.ask());
        ASSERT_EQ(reader.take().first, reader.incr()) << "the text is not handed over in pieces";
        auto first = reader.next_piece();
        ASSERT_TRUE(first.has_value());
        ASSERT_FALSE(first->empty());
        // Given up here: the owner has put the second piece in place, and
        // nobody takes it.
        const auto again = reader.read();
        ASSERT_TRUE(again.has_value()) << "no answer to the second request";
        EXPECT_TRUE(*again == large) << "read " << again->size() << " bytes of " << large.size();
    }
    const auto other = d.clipboard.read_text();
    ASSERT_TRUE(other.ok()) << other.message();
    EXPECT_TRUE(other.value() == large) << "read " << other.value().value_or("<nothing>").size() << " bytes";
}

void capture_a_selection(Desktop& d) {
    ASSERT_TRUE(d.user_clipboard.write_text("kept on the clipboard").ok());
    {
        auto target = d.open_target({"--text", "alpha beta gamma", "--select", "6:10"});
        ASSERT_TRUE(target);
        auto captured = d.transfer.capture_selection();
        ASSERT_TRUE(captured.ok()) << captured.message();
        EXPECT_EQ(captured->text, std::optional<std::string>("beta"));
        EXPECT_EQ(d.users_clipboard(), "kept on the clipboard");
    }
    {
        auto target = d.open_target({"--text", "nothing selected", "--select", "0:0"});
        ASSERT_TRUE(target);
        auto captured = d.transfer.capture_selection();
        ASSERT_TRUE(captured.ok()) << captured.message();
        EXPECT_EQ(captured->text, std::nullopt);
        EXPECT_EQ(d.users_clipboard(), "kept on the clipboard");
    }
}

void terminal_keys(Desktop& d) {
    ASSERT_TRUE(d.user_clipboard.write_text("terminal user's text").ok());
    auto target = d.open_target(
        {"--terminal", "--class", "XTerm", "--instance", "xterm", "--text", "ls -la", "--select", "0:2"});
    ASSERT_TRUE(target);
    auto captured = d.transfer.capture_selection();
    ASSERT_TRUE(captured.ok()) << captured.message();
    EXPECT_EQ(captured->text, std::optional<std::string>("ls"));

    // The paste replaces the selected "ls", as in a text field.
    ASSERT_TRUE(d.transfer.paste_text("wc").ok());
    EXPECT_TRUE(target->shows("wc -la")) << "the window shows \"" << target->text() << "\"";
    EXPECT_TRUE(wait_until([&] { return d.users_clipboard() == "terminal user's text"; }, kEventLimit))
        << "clipboard afterwards: " << d.users_clipboard().value_or("<nothing>");
    EXPECT_FALSE(target->saw("interrupt")) << "Ctrl+C reached the terminal";
    EXPECT_FALSE(target->saw("plain-paste")) << "Ctrl+V reached the terminal";
}

void frontmost_application(Desktop& d) {
    auto target = d.open_target({"--class", "QuorvelProbe", "--instance", "quorvel-probe", "--title", "Probe — Title"});
    ASSERT_TRUE(target);
    auto window = d.windows.query();
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->id, target->window());
    EXPECT_EQ(window->pid, target->pid());
    EXPECT_EQ(window->app_name, "QuorvelProbe");
    EXPECT_EQ(window->app_instance, "quorvel-probe");
    EXPECT_EQ(std::filesystem::path(window->app_path), std::filesystem::canonical(kTarget));

    EXPECT_EQ(context::current(d.windows), (AppContext{"QuorvelProbe", "QuorvelProbe", "Probe — Title"}));
}

// A global shortcut whose press starts a capture or a paste at once, as the
// fix-up and toggle shortcuts do, while the user still holds the keys for a
// while: the press made the shortcut's grab active, and the synthetic keys
// must still reach the focused window, not the grab's owner.
class HeldShortcut {
public:
    HeldShortcut(Desktop& d, const char* accelerator, std::vector<KeySym> keys) : d_(d), keys_(std::move(keys)) {
        auto opened = platform::X11GlobalShortcuts::open(d.display);
        if (!opened.ok()) {
            ADD_FAILURE() << opened.message();
            return;
        }
        shortcuts_ = std::move(opened.value());
        const auto registered = shortcuts_->register_shortcut(accelerator, [this](platform::ShortcutState s) {
            if (s == platform::ShortcutState::Pressed) {
                ++presses_;
            }
        });
        if (!registered.ok()) {
            ADD_FAILURE() << registered.message();
            shortcuts_.reset();
        }
    }
    bool ok() const { return shortcuts_ != nullptr; }

    // Holds the keys for `hold`, runs `work` on a thread of its own as soon
    // as the press has arrived, and answers its result.
    template <typename Work>
    auto hold(std::chrono::milliseconds hold, Work work) {
        const int before = presses_;
        for (KeySym k : keys_) {
            fake(k, true);
        }
        const auto pressed = std::chrono::steady_clock::now();
        std::future<decltype(work())> result;
        const bool arrived = pump_until([&] { return presses_ > before; }, kEventLimit);
        if (arrived) {
            result = std::async(std::launch::async, work);
        } else {
            ADD_FAILURE() << "the shortcut's press never arrived";
        }
        pump_until([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             hold - (std::chrono::steady_clock::now() - pressed)));
        for (auto k = keys_.rbegin(); k != keys_.rend(); ++k) {
            fake(*k, false);
        }
        if (!arrived) {
            return decltype(work())(make_error("the shortcut's press never arrived"));
        }
        while (result.wait_for(10ms) != std::future_status::ready) {
            shortcuts_->dispatch();
        }
        return result.get();
    }

private:
    void fake(KeySym sym, bool down) {
        XTestFakeKeyEvent(d_.own, XKeysymToKeycode(d_.own, sym), down ? True : False, CurrentTime);
        XSync(d_.own, False);
    }

    bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            shortcuts_->dispatch();
            if (condition()) {
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{shortcuts_->fd(), POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 10)));
        }
    }

    Desktop& d_;
    std::vector<KeySym> keys_;
    std::unique_ptr<platform::X11GlobalShortcuts> shortcuts_;
    std::atomic<int> presses_{0};
};

// QUORVEL_MEASURE_ROUNDS=N runs each hold N times and prints how many found
// their text (every round must).
void keys_while_a_shortcut_is_held(Desktop& d) {
    const char* measure = std::getenv("QUORVEL_MEASURE_ROUNDS");
    const int rounds = std::max(1, measure != nullptr ? std::atoi(measure) : 1);
    ASSERT_TRUE(d.user_clipboard.write_text("kept while held").ok());
    {
        HeldShortcut fixup(d, "CmdOrCtrl+Shift+Semicolon", {XK_Control_L, XK_Shift_L, XK_semicolon});
        ASSERT_TRUE(fixup.ok());
        auto target = d.open_target({"--text", "alpha beta gamma", "--select", "6:10"});
        ASSERT_TRUE(target);
        for (auto hold : {40ms, 150ms, 600ms}) {
            int found = 0;
            for (int i = 0; i < rounds; ++i) {
                auto captured = fixup.hold(hold, [&] { return d.transfer.capture_selection(); });
                EXPECT_TRUE(captured.ok()) << captured.message();
                const bool right = captured.ok() && captured->text == std::optional<std::string>("beta");
                EXPECT_TRUE(right) << "held " << hold.count() << " ms: captured \""
                                   << (captured.ok() ? captured->text.value_or("<nothing>") : captured.message()) << "\"";
                found += right ? 1 : 0;
            }
            std::printf("selection captured while the shortcut is held %lld ms: %d of %d\n",
                        static_cast<long long>(hold.count()), found, rounds);
        }
        EXPECT_EQ(d.users_clipboard(), "kept while held");
    }
    {
        HeldShortcut toggle(d, "CmdOrCtrl+Shift+Space", {XK_Control_L, XK_Shift_L, XK_space});
        ASSERT_TRUE(toggle.ok());
        auto target = d.open_target({});
        ASSERT_TRUE(target);
        std::string want;
        for (int i = 0; i < rounds; ++i) {
            want += "pasted while held. ";
            auto pasted = toggle.hold(300ms, [&] { return d.transfer.paste_text("pasted while held. "); });
            EXPECT_TRUE(pasted.ok()) << pasted.message();
            EXPECT_TRUE(target->shows(want)) << "the window shows \"" << target->text() << "\"";
        }
    }
}

// The wait for the user to let go of every key: at once with none down; with
// a key held to the end, false once the limit has passed; and while keys go
// up one after another, over only once the last of them (a modifier) is up.
void waiting_for_the_keys_to_go_up(Desktop& d) {
    const auto fake = [&](KeySym sym, bool down) {
        XTestFakeKeyEvent(d.own, XKeysymToKeycode(d.own, sym), down ? True : False, CurrentTime);
        XSync(d.own, False);
    };
    EXPECT_TRUE(d.keys.wait_until_keys_up(kEventLimit));

    fake(XK_Control_L, true);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(d.keys.wait_until_keys_up(300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

    fake(XK_space, true);
    auto waited = std::async(std::launch::async, [&] {
        const bool up = d.keys.wait_until_keys_up(kEventLimit);
        return std::make_pair(up, std::chrono::steady_clock::now());
    });
    std::this_thread::sleep_for(150ms);
    fake(XK_space, false);
    std::this_thread::sleep_for(150ms);
    const auto last_up = std::chrono::steady_clock::now();
    fake(XK_Control_L, false);
    const auto [up, ended] = waited.get();
    EXPECT_TRUE(up);
    EXPECT_GE(ended, last_up) << "over while Ctrl was still held";
}

// How many key codes of the server's key map have symbols (all their groups
// and levels, NoSymbol included) for which `counts` answers true; -1 when the
// map cannot be read.
int key_codes_where(Display* own, const std::function<bool(std::span<const KeySym>)>& counts) {
    XkbDescPtr map = XkbGetMap(own, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (map == nullptr) {
        return -1;
    }
    int n = 0;
    for (int code = map->min_key_code; code <= map->max_key_code; ++code) {
        const auto k = static_cast<KeyCode>(code);
        const std::span<const KeySym> syms(XkbKeySymsPtr(map, k), static_cast<std::size_t>(XkbKeyNumSyms(map, k)));
        n += counts(syms) ? 1 : 0;
    }
    XkbFreeKeyboard(map, 0, True);
    return n;
}

// How many key codes carry `sym` anywhere in the server's key map.
int keys_carrying(Display* own, KeySym sym) {
    return key_codes_where(own,
                           [sym](std::span<const KeySym> syms) { return std::ranges::find(syms, sym) != syms.end(); });
}

// How many key codes have no symbol in any group (the spare ones).
int empty_key_codes(Display* own) {
    return key_codes_where(own, [](std::span<const KeySym> syms) {
        return std::ranges::all_of(syms, [](KeySym s) { return s == NoSymbol; });
    });
}

// What the key map says of the spare key codes: the key codes typing "c"
// and "v", and the empty ones.
struct SpareCounts {
    int c = 0;
    int v = 0;
    int empty = 0;
    bool operator==(const SpareCounts&) const = default;
};

SpareCounts spare_counts(Display* own) {
    return {keys_carrying(own, XK_c), keys_carrying(own, XK_v), empty_key_codes(own)};
}

std::ostream& operator<<(std::ostream& os, const SpareCounts& s) {
    return os << "keys typing c: " << s.c << ", v: " << s.v << "; empty key codes: " << s.empty;
}

// The spare key codes are as they were `before` (none holds a letter).
::testing::AssertionResult spares_put_back(Display* own, const SpareCounts& before) {
    if (wait_until([&] { return spare_counts(own) == before; }, kEventLimit)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << spare_counts(own) << ", before: " << before;
}

// Another layout, or another group of it, active, with Num Lock on: the
// copy and paste keys are the keys that type "c" and "v" there, also for the
// first chord right after the layout was changed; a group where no key types
// them (Russian) still pastes, through a spare key code that is put back
// afterwards.
void keys_in_other_layouts(Desktop& d) {
    if (std::system("command -v setxkbmap >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "setxkbmap is not installed";
    }
    test::UsLayoutAfterwards put_back{d.own};
    XkbLockModifiers(d.own, XkbUseCoreKbd, test::num_lock_mask(d.own), test::num_lock_mask(d.own));
    XSync(d.own, False);
    ASSERT_TRUE(d.user_clipboard.write_text("kept across layouts").ok());
    struct Case {
        const char* what;
        const char* setxkbmap;
        int group;
    };
    const Case cases[] = {
        {"us + us-dvorak, the second group active", "-layout us,us -variant ,dvorak -option grp:alt_shift_toggle", 1},
        {"us + ru, the second group active", "-layout us,ru -variant , -option grp:alt_shift_toggle", 1},
        {"dvorak alone, right after the change", "-layout us -variant dvorak -option ''", 0},
        {"back to us, right after the change", "-layout us -variant '' -option ''", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto target = d.open_target({"--text", "alpha beta gamma", "--select", "6:10"});
        ASSERT_TRUE(target);
        ASSERT_NO_FATAL_FAILURE(test::use_layout(d.own, c.setxkbmap, c.group));
        const SpareCounts before = spare_counts(d.own);
        auto captured = d.transfer.capture_selection();
        ASSERT_TRUE(captured.ok()) << captured.message();
        EXPECT_EQ(captured->text, std::optional<std::string>("beta"));
        auto pasted = d.transfer.paste_text("delta");
        ASSERT_TRUE(pasted.ok()) << pasted.message();
        EXPECT_TRUE(pasted->typed);
        EXPECT_TRUE(target->shows("alpha delta gamma")) << "the window shows \"" << target->text() << "\"";
        EXPECT_TRUE(wait_until([&] { return d.users_clipboard() == "kept across layouts"; }, kEventLimit))
            << "clipboard afterwards: " << d.users_clipboard().value_or("<nothing>");
        // A spare key code given a letter has its empty map back once the
        // window has read the chord.
        EXPECT_TRUE(spares_put_back(d.own, before));
        if (c.group == 1 && std::string(c.setxkbmap).find("ru") != std::string::npos) {
            XkbLockGroup(d.own, XkbUseCoreKbd, 0);
            XSync(d.own, False);
            ASSERT_TRUE(d.transfer.paste_text(" epsilon").ok());
            EXPECT_TRUE(target->shows("alpha delta epsilon gamma")) << "the window shows \"" << target->text()
                                                                    << "\"";
            EXPECT_EQ(keys_carrying(d.own, XK_v), 1);
            EXPECT_EQ(keys_carrying(d.own, XK_c), 1);
        }
    }
}

// A group without Latin letters (Russian): a copy chord followed at once by
// paste chords types each letter right, also when the window reads its keys
// only after all of them went out (its process stopped meanwhile). Each
// letter keeps a spare key code of its own until the window has read it;
// put_back_spares() (the program's orderly end) gives them their empty map
// back.
void copy_then_paste_at_once_without_latin_letters(Desktop& d) {
    if (std::system("command -v setxkbmap >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "setxkbmap is not installed";
    }
    test::UsLayoutAfterwards put_back{d.own};
    auto target = d.open_target({"--text", "alpha beta gamma", "--select", "6:10"});
    ASSERT_TRUE(target);
    ASSERT_NO_FATAL_FAILURE(test::use_layout(d.own, "-layout us,ru -variant , -option grp:alt_shift_toggle", 1));
    const SpareCounts before = spare_counts(d.own);
    // Spares not yet read are put back only when asked.
    platform::XTestKeySender keys(d.display, platform::XTestKeySender::kHeldKeyLimit, std::chrono::minutes(10));
    {
        ASSERT_EQ(kill(target->pid(), SIGSTOP), 0);
        struct Resume {
            pid_t pid;
            ~Resume() { kill(pid, SIGCONT); }
        } resume{target->pid()};
        for (char key : {'c', 'v', 'v'}) {
            auto sent = keys.send(platform::KeyChord{true, false, key});
            ASSERT_TRUE(sent.ok()) << sent.message();
            EXPECT_EQ(sent.value(), platform::ChordSent::typed);
        }
        EXPECT_EQ(keys_carrying(d.own, XK_c), 2) << "the copy's spare kept its letter";
        EXPECT_EQ(keys_carrying(d.own, XK_v), 2) << "one spare for both pastes";
    }
    // Copied "beta" over the selection, then pasted it twice.
    EXPECT_TRUE(target->shows("alpha betabeta gamma")) << "the window shows \"" << target->text() << "\"";
    EXPECT_EQ(d.users_clipboard(), "beta");
    keys.put_back_spares();
    EXPECT_TRUE(spares_put_back(d.own, before));
}

// A display without a window manager: the window with the input focus,
// walked up to its client window.
void frontmost_without_a_window_manager() {
    // Xvfb picks a free display number itself and reports it.
    ChildProcess server({"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}, {},
                        ChildProcess::Output::Lines);
    ASSERT_GT(server.pid(), 0) << "could not start a second Xvfb";
    auto number = server.wait_line([](const std::string& l) { return !l.empty(); });
    ASSERT_TRUE(number.has_value()) << "the second Xvfb did not report its display";
    const std::string name = ":" + *number;
    Display* own = XOpenDisplay(name.c_str());
    ASSERT_NE(own, nullptr) << "cannot open " << name;

    platform::X11FrontmostWindow windows(name);
    {
        PasteTarget target(name, {"--class", "NoWm", "--instance", "nowm", "--title", "bare"});
        ASSERT_NE(target.window(), 0u);
        XSetInputFocus(own, target.window(), RevertToParent, CurrentTime);
        XSync(own, False);
        std::optional<platform::WindowInfo> window;
        EXPECT_TRUE(wait_until([&] {
            window = windows.query();
            return window && window->id == target.window();
        }, kEventLimit));
        ASSERT_TRUE(window.has_value());
        EXPECT_EQ(window->app_name, "NoWm");
        EXPECT_EQ(window->title, "bare");
        EXPECT_EQ(context::current(windows), (AppContext{"NoWm", "NoWm", "bare"}));
    }
    XCloseDisplay(own);
}

constexpr const char* kOwnerChildDisplay = "QUORVEL_CLIPBOARD_OWNER_DISPLAY";

// The text the owner below serves: 1 MiB, in pieces of 1 KiB, so that a
// transfer takes many round trips.
std::string text_read_across_a_stall() {
    std::string text;
    while (text.size() < 1024 * 1024) {
        text += "line " + std::to_string(text.size()) + " of a text read across a stall\n";
    }
    return text;
}

// The owner's side of the test below, in a process of its own so that the
// test can stop it: our clipboard holding the text, serving it until its
// input ends. Skipped unless that test started it.
TEST(X11ClipboardOwnerChild, ServesALargeText) {
    const char* display = std::getenv(kOwnerChildDisplay);
    if (display == nullptr) {
        GTEST_SKIP() << "started only as the child of the test below";
    }
    platform::X11Clipboard owner(platform::X11Clipboard::Options{display, std::chrono::milliseconds(1000), 1024});
    ASSERT_TRUE(owner.write_text(text_read_across_a_stall()).ok());
    std::printf("serving\n");
    std::fflush(stdout);
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
}

// The owner of a large text stalls (stopped for longer than a reader waits,
// as a process can be on a machine whose cores are all busy) while our
// clipboard reads it: that read gives up, before the owner's answer (the
// owner then starts a transfer that nobody takes) or halfway through the
// pieces. The same clipboard's reads after the stall get the whole text.
TEST(X11Clipboard, AReadThatGaveUpOnAStalledOwnerLeavesTheNextReadsWhole) {
    if (!test::have_tool("Xvfb")) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    test::XServer server;
    ASSERT_FALSE(server.name().empty());
    const std::string asan = test::env_or("ASAN_OPTIONS", "");
    ChildProcess owner({std::filesystem::read_symlink("/proc/self/exe").string(),
                        "--gtest_filter=X11ClipboardOwnerChild.*"},
                       {{kOwnerChildDisplay, server.name()},
                        {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "detect_leaks=0"}},
                       ChildProcess::Output::LinesWithStderr, true);
    ASSERT_TRUE(owner.wait_line([](const std::string& l) { return l == "serving"; }));
    const std::string large = text_read_across_a_stall();
    platform::X11Clipboard reader(platform::X11Clipboard::Options{server.name(), std::chrono::milliseconds(1000)});
    // Every read gives either the whole text or an error, never a part of
    // it or nothing (which a paste would save as an empty clipboard).
    const auto whole_or_failed = [&](const Result<std::optional<std::string>>& answer) {
        if (!answer.ok()) {
            return ::testing::AssertionSuccess();
        }
        if (answer.value() == large) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "read as a success: " << (answer.value() ? std::to_string(answer.value()->size()) : "no")
               << " bytes of " << large.size();
    };
    int gave_up = 0;
    // How long after the read began the owner stops.
    for (const auto stall_after : {0ms, 5ms}) {
        SCOPED_TRACE("stalled " + std::to_string(stall_after.count()) + " ms after the read began");
        auto read = std::async(std::launch::async, [&] { return reader.read_text(); });
        std::this_thread::sleep_for(stall_after);
        std::optional<Result<std::optional<std::string>>> answer;
        {
            // Until the read is over: it gives up while the owner is stopped.
            test::Stopped stalled(owner.pid());
            answer.emplace(read.get());
        }
        EXPECT_TRUE(whole_or_failed(*answer));
        if (answer->ok()) {
            continue;  // the whole transfer came before the stall
        }
        ++gave_up;
        // The reads after the stall: each whole or failed, and one whole.
        bool whole = false;
        for (int attempt = 0; attempt < 3 && !whole; ++attempt) {
            const auto again = reader.read_text();
            EXPECT_TRUE(whole_or_failed(again)) << "read " << attempt + 1 << " after the stall";
            whole = again.ok();
        }
        EXPECT_TRUE(whole) << "no whole read in 3 after the stall";
    }
    EXPECT_GT(gave_up, 0) << "every read ended before its stall";

    // A paste while the user's clipboard owner is stopped: the user's text
    // cannot be saved, so the clipboard is not taken over; once the owner
    // runs again, the clipboard still holds the user's text.
    platform::XTestKeySender keys(server.name());
    platform::X11FrontmostWindow windows(server.name());
    TextTransfer transfer(reader, keys, windows);
    {
        test::Stopped stalled(owner.pid());
        const auto pasted = transfer.paste_text("dictated while the clipboard's owner was stopped");
        EXPECT_FALSE(pasted.ok() && pasted->typed) << "pasted over a clipboard whose text was not saved";
        transfer.restore_now();
    }
    const auto after = reader.read_text();
    ASSERT_TRUE(after.ok()) << after.message();
    EXPECT_TRUE(after.value() == large) << "the user's clipboard holds "
                                         << (after.value() ? std::to_string(after.value()->size()) : "no")
                                         << " bytes of " << large.size();
}

TEST(X11Desktop, PasteCaptureAndFrontmostApplication) {
    const char* display = std::getenv("DISPLAY");
    const char* require = std::getenv("QUORVEL_REQUIRE_DISPLAY");
    const bool required = require != nullptr && *require != '\0' && std::string(require) != "0";
    std::string reason;
    if (display == nullptr || *display == '\0') {
        reason = "DISPLAY is not set: no X display to test against";
    } else if (Display* probe = XOpenDisplay(display); probe == nullptr) {
        reason = std::string("the X display \"") + display + "\" cannot be opened";
    } else {
        XCloseDisplay(probe);
    }
    if (!reason.empty()) {
        if (required) {
            FAIL() << "QUORVEL_REQUIRE_DISPLAY is set but " << reason;
        }
        GTEST_SKIP() << reason;
    }

    Desktop desktop(display);
    ASSERT_NE(desktop.own, nullptr);
    const std::pair<const char*, std::function<void(Desktop&)>> steps[] = {
        {"paste into a window", paste_into_a_window},
        {"paste while the user holds Shift", paste_while_the_user_holds_shift},
        {"paste with an empty clipboard", paste_with_an_empty_clipboard},
        {"paste a large text", paste_a_large_text},
        {"read again after giving up halfway", read_again_after_giving_up_halfway},
        {"capture a selection", capture_a_selection},
        {"capture and paste while a shortcut is held", keys_while_a_shortcut_is_held},
        {"waiting for the keys to go up", waiting_for_the_keys_to_go_up},
        {"terminal keys", terminal_keys},
        {"keys in other layouts", keys_in_other_layouts},
        {"copy then paste at once without Latin letters", copy_then_paste_at_once_without_latin_letters},
        {"frontmost application", frontmost_application},
    };
    for (const auto& [what, step] : steps) {
        SCOPED_TRACE(what);
        step(desktop);
        desktop.transfer.restore_now();
    }
    SCOPED_TRACE("frontmost window without a window manager");
    frontmost_without_a_window_manager();
}

}  // namespace
}  // namespace quorvel
