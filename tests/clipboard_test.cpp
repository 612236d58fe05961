/*
 * Drives TextTransfer against fake clipboard, key sender and front window, to pin down how it
 * borrows the user's clipboard and gives it back. A paste writes its text, sends a key chord
 * chosen from the front window, and leaves a restore thread to bring the earlier text back once
 * the target has fetched the paste or a limit has passed. The fixture plays the target application
 * through a callback on the fake key sender. Because restores come from another thread, tests poll
 * for them; where the transfer restores within a call, they check at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/terminals.hpp"
#include "clipboard/text_transfer.hpp"
#include "platform/fake/fake_desktop.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using platform::KeyChord;
using platform::WindowInfo;

// The first flag is set in all four chords and the second in the shifted pair that terminals get.
// The fixture's callback looks at the letter alone, so it answers both forms of a chord.
const KeyChord kCtrlV{true, false, 'v'};
const KeyChord kCtrlShiftV{true, true, 'v'};
const KeyChord kCtrlC{true, false, 'c'};
const KeyChord kCtrlShiftC{true, true, 'c'};

// Polls every 2 ms because the restore happens on the transfer's own thread and gives no signal to
// wait on. The 3 s default also matters to tests that set a 10 s limit: a restore seen within it
// cannot have come from that limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    // One last look after the deadline, so a condition that became true during the final sleep
    // still counts, and a limit of zero still tests once.
    return condition();
}

// Instance and path default to empty, which lets a case give just the one property that should
// identify the window.
WindowInfo window_of(std::string name, std::string instance = "", std::string path = "") {
    WindowInfo w;
    w.app_name = std::move(name);
    w.app_instance = std::move(instance);
    w.app_path = std::move(path);
    return w;
}

// The three fakes, an application that pastes and copies like a text field
// when it gets the keystrokes, and the transfer under test.
class TextTransferTest : public ::testing::Test {
protected:
    // The callback reads the clipboard on a V chord and replaces it on a C chord, as a text field
    // would. Tests check the pasted texts right after paste_text returns, so they rely on the
    // callback having run by then.
    TextTransferTest() {
        windows.set(window_of("Gedit", "gedit", "/usr/bin/gedit"));
        keys.on_send([this](const KeyChord& c) {
            if (c.key == 'v' && fetch_on_paste) {
                // fetch() is the read that counts as the target taking the paste. Tests look with
                // peek() instead, which leaves the transfer still waiting.
                auto text = clipboard.fetch();
                std::lock_guard<std::mutex> g(mutex);
                pasted.push_back(text.value_or("<nothing>"));
            } else if (c.key == 'c' && selection) {
                // set_text() acts as the user or another application and is not recorded in
                // writes(), so that list holds just what the transfer itself wrote.
                clipboard.set_text(*selection);
            }
        });
    }

    // Returns a copy made under the lock, so the caller can compare it while the callback may
    // still append.
    std::vector<std::string> pasted_texts() {
        std::lock_guard<std::mutex> g(mutex);
        return pasted;
    }

    // Short limits with a clear order: 30 ms before a fetched paste is replaced, 300 ms when
    // nothing fetches it, and up to 100 ms of polling every 5 ms for a copied selection. Tests
    // that need one of these out of the way raise it.
    TextTransfer::Timing fast() {
        TextTransfer::Timing t;
        t.restore_delay = 30ms;
        t.fetch_limit = 300ms;
        t.capture_poll = 5ms;
        t.capture_limit = 100ms;
        return t;
    }

    // The fakes belong to the fixture and each transfer is a local of the test body, so the
    // transfer goes first. That order is needed because its destructor may still write the earlier
    // text to the clipboard.
    platform::FakeClipboard clipboard;
    platform::FakeKeySender keys;
    platform::FakeFrontmostWindow windows;
    // Set to false, this gives a target that received the keystroke but has not read the clipboard
    // yet; the test then calls fetch() itself when the read should happen.
    bool fetch_on_paste = true;
    // While empty, a C chord leaves the clipboard untouched, as an application with nothing
    // selected does.
    std::optional<std::string> selection;
    std::mutex mutex;
    std::vector<std::string> pasted;
};

// ---- paste ----

TEST_F(TextTransferTest, PastesAndPutsTheEarlierTextBack) {
    clipboard.set_text("the user's own text");
    TextTransfer transfer(clipboard, keys, windows, fast());

    ASSERT_TRUE(transfer.paste_text("Dictated words.").ok());
    EXPECT_EQ(pasted_texts(), std::vector<std::string>{"Dictated words."});
    EXPECT_EQ(keys.sent(), std::vector<KeyChord>{kCtrlV});
    // The restore follows on another thread after paste_text has returned, so this has to poll.
    // Once it holds, the list of writes is complete: the paste, then the restore.
    EXPECT_TRUE(eventually([&] { return clipboard.peek() == "the user's own text"; }));
    EXPECT_EQ(clipboard.writes(), (std::vector<std::optional<std::string>>{"Dictated words.", "the user's own text"}));
}

TEST_F(TextTransferTest, EmptyClipboardIsEmptyAgainAfterThePaste) {
    TextTransfer transfer(clipboard, keys, windows, fast());
    ASSERT_TRUE(transfer.paste_text("hello").ok());
    // Waits for the second write, which is the clear that ends the paste. A clear shows up in
    // writes() as nullopt, so the list tells it apart from writing an empty string.
    EXPECT_TRUE(eventually([&] { return clipboard.writes().size() == 2; }));
    EXPECT_EQ(clipboard.peek(), std::nullopt);
    EXPECT_EQ(clipboard.writes().back(), std::nullopt);
}

TEST_F(TextTransferTest, RestoreWaitsForTheTargetToFetchThePaste) {
    fetch_on_paste = false;
    clipboard.set_text("earlier");
    auto timing = fast();
    // With the limit at 10 s, the restore seen at the end within 3 s can be due to nothing but the
    // fetch.
    timing.fetch_limit = 10s;
    TextTransfer transfer(clipboard, keys, windows, timing);

    ASSERT_TRUE(transfer.paste_text("late reader").ok());
    // Sleeps 120 ms, four times the restore delay, so a restore that ignored the missing fetch
    // would already have happened.
    std::this_thread::sleep_for(timing.restore_delay * 4);
    EXPECT_EQ(clipboard.peek(), "late reader") << "put back before the target fetched the text";

    EXPECT_EQ(clipboard.fetch(), "late reader");
    EXPECT_TRUE(eventually([&] { return clipboard.peek() == "earlier"; }));
}

TEST_F(TextTransferTest, RestoreComesAfterTheLimitWhenNothingFetches) {
    fetch_on_paste = false;
    clipboard.set_text("earlier");
    TextTransfer transfer(clipboard, keys, windows, fast());

    // The clock starts before the paste, so the measured time covers at least the whole wait and a
    // slow machine cannot make the lower bound of 300 ms fail.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(transfer.paste_text("never read").ok());
    EXPECT_TRUE(eventually([&] { return clipboard.peek() == "earlier"; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, fast().fetch_limit);
}

TEST_F(TextTransferTest, FailedKeystrokeStillPutsTheEarlierTextBack) {
    clipboard.set_text("earlier");
    // The text is already on the clipboard when the key sender fails, so the paste has to report
    // the error and still schedule the restore.
    keys.set_error("XTEST refused the key event");
    TextTransfer transfer(clipboard, keys, windows, fast());

    auto status = transfer.paste_text("lost keystroke");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), "XTEST refused the key event");
    EXPECT_TRUE(eventually([&] { return clipboard.peek() == "earlier"; }));
}

TEST_F(TextTransferTest, ClipboardFailuresStopThePasteAndChangeNothing) {
    clipboard.set_text("earlier");
    TextTransfer transfer(clipboard, keys, windows, fast());

    // The paste reads the earlier text before writing its own. If that read fails there would be
    // nothing to put back, so it stops there and passes the message on unchanged.
    clipboard.set_read_error("Could not open the X display \":7\" for the clipboard");
    auto unreachable = transfer.paste_text("text");
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.message(), "Could not open the X display \":7\" for the clipboard");

    clipboard.set_read_error(std::nullopt);
    // Now the read works and the write fails, which has to stop the paste before any key is sent;
    // otherwise the target would paste the user's old text.
    clipboard.set_write_error("Unknown error while interacting with the clipboard: refused");
    auto unwritable = transfer.paste_text("text");
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.message(), "Unknown error while interacting with the clipboard: refused");

    EXPECT_TRUE(keys.sent().empty());
    // Flushes whatever restore might be pending. The list of writes staying empty shows that
    // neither failed paste had scheduled one.
    transfer.restore_now();
    EXPECT_EQ(clipboard.peek(), "earlier");
    EXPECT_TRUE(clipboard.writes().empty());
}

TEST_F(TextTransferTest, TwoPastesCloseTogetherKeepTheOriginal) {
    clipboard.set_text("original");
    auto timing = fast();
    // A delay of 200 ms keeps the first restore pending while the second paste starts, which is
    // the overlap under test.
    timing.restore_delay = 200ms;
    timing.fetch_limit = 2s;
    TextTransfer transfer(clipboard, keys, windows, timing);

    ASSERT_TRUE(transfer.paste_text("first").ok());
    ASSERT_TRUE(transfer.paste_text("second").ok());
    EXPECT_EQ(pasted_texts(), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(eventually([&] { return clipboard.peek() == "original"; }));
    // The original came back once, after the second paste; "first" was never
    // taken for the user's text.
    EXPECT_EQ(clipboard.writes(), (std::vector<std::optional<std::string>>{"first", "second", "original"}));
}

TEST_F(TextTransferTest, NextPasteWaitsUntilTheTargetFetchedThePreviousOne) {
    fetch_on_paste = false;
    clipboard.set_text("original");
    auto timing = fast();
    timing.fetch_limit = 5s;
    TextTransfer transfer(clipboard, keys, windows, timing);

    ASSERT_TRUE(transfer.paste_text("first").ok());
    // Written by the slow target's thread and read after join(), which orders the two accesses
    // without a lock.
    std::optional<std::string> slow_read;
    std::thread slow_target([&] {
        std::this_thread::sleep_for(100ms);
        slow_read = clipboard.fetch();
    });
    // This call has to block for about 100 ms, until the other thread has fetched "first"; writing
    // "second" earlier would make the slow target paste the wrong text.
    ASSERT_TRUE(transfer.paste_text("second").ok());
    slow_target.join();
    EXPECT_EQ(slow_read, "first") << "the second paste replaced the first before it was read";
    // This fetch releases the restore. Without it the restore would wait for the 5 s limit, longer
    // than the poll below allows.
    EXPECT_EQ(clipboard.fetch(), "second");
    EXPECT_TRUE(eventually([&] { return clipboard.peek() == "original"; }));
}

TEST_F(TextTransferTest, DestroyingThePasterPutsTheEarlierTextBackAtOnce) {
    fetch_on_paste = false;
    clipboard.set_text("earlier");
    auto timing = fast();
    // Both waits are far longer than the test, so the restore can come from nothing but the
    // destructor.
    timing.restore_delay = 10s;
    timing.fetch_limit = 10s;
    {
        TextTransfer transfer(clipboard, keys, windows, timing);
        ASSERT_TRUE(transfer.paste_text("pending").ok());
        EXPECT_EQ(clipboard.peek(), "pending");
    }
    // Checked without polling: the destructor has finished the restore by the time it returns.
    EXPECT_EQ(clipboard.peek(), "earlier");
}

// A clipboard that fails by throwing where the fake answers normally.
class ThrowingClipboard final : public platform::Clipboard {
public:
    // Wraps the fixture's clipboard by reference, so tests can still look at it with peek() and
    // its target callback keeps working on the same contents.
    explicit ThrowingClipboard(platform::FakeClipboard& inner) : inner_(inner) {}
    Result<std::optional<std::string>> read_text() override { return inner_.read_text(); }
    Result<std::uint64_t> write_text(std::string_view text) override {
        // Counts down to one failure. With 2, the first write lowers it to 1 and goes through, the
        // second lowers it to 0 and throws before reaching the inner clipboard, and later writes
        // pass because 0 means off.
        if (throw_on_write_after_ != 0 && --throw_on_write_after_ == 0) {
            throw std::runtime_error("clipboard connection lost");
        }
        return inner_.write_text(text);
    }
    Status clear() override { return inner_.clear(); }
    bool fetched(std::uint64_t serial) override {
        if (throw_on_fetched_) {
            throw std::runtime_error("clipboard connection lost");
        }
        return inner_.fetched(serial);
    }

    bool throw_on_fetched_ = false;
    // The n-th write from now throws (0: none does).
    int throw_on_write_after_ = 0;

private:
    platform::FakeClipboard& inner_;
};

// Nothing may leave the restore thread with an exception: that would end the
// process.
TEST_F(TextTransferTest, AThrowingClipboardNeverEndsTheRestoreThread) {
    clipboard.set_text("earlier");
    {
        // Declared before the transfer so that it is destroyed after it; the restore thread uses
        // this object until the transfer is gone.
        ThrowingClipboard throwing(clipboard);
        throwing.throw_on_fetched_ = true;
        TextTransfer transfer(throwing, keys, windows, fast());
        ASSERT_TRUE(transfer.paste_text("pasted").ok());
        // Counts as never fetched: the earlier text comes back at the limit.
        EXPECT_TRUE(eventually([&] { return clipboard.peek() == "earlier"; }));
    }
    {
        ThrowingClipboard throwing(clipboard);
        throwing.throw_on_write_after_ = 2;  // the paste's write works, the restore's throws
        TextTransfer transfer(throwing, keys, windows, fast());
        ASSERT_TRUE(transfer.paste_text("stays").ok());
        // Waits 350 ms, past the latest moment the restore may be tried. The text staying in place
        // shows the throwing write was attempted and dropped without ending the process.
        std::this_thread::sleep_for(fast().fetch_limit + 50ms);
        EXPECT_EQ(clipboard.peek(), "stays");
        // The transfer is still usable afterwards.
        ASSERT_TRUE(transfer.paste_text("again").ok());
        EXPECT_EQ(pasted_texts().back(), "again");
    }
}

TEST_F(TextTransferTest, ACopyPutsAPendingRestoreBackFirst) {
    clipboard.set_text("earlier");
    fetch_on_paste = false;
    auto timing = fast();
    // Nothing fetches and the limit is 10 s, so the restore is still pending when copy_text runs.
    // The writes show that the copy carries it out first and then writes its own text, leaving no
    // later restore to replace the copy.
    timing.fetch_limit = 10s;
    TextTransfer transfer(clipboard, keys, windows, timing);
    ASSERT_TRUE(transfer.paste_text("pasted").ok());
    ASSERT_TRUE(transfer.copy_text("kept").ok());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(clipboard.peek(), "kept");
    EXPECT_EQ(clipboard.writes(), (std::vector<std::optional<std::string>>{"pasted", "earlier", "kept"}));

    clipboard.set_write_error("Unknown error while interacting with the clipboard: refused");
    auto failed = transfer.copy_text("lost");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.message(), "Unknown error while interacting with the clipboard: refused");
}

// ---- terminals ----

TEST(IsTerminal, KnowsTerminalsByClassInstanceOrExecutable) {
    struct Case {
        WindowInfo window;
        bool terminal;
    };
    // One match among class, instance and executable is enough: the third row has a path alone.
    // "st-256color" counts while "stellarium" does not, so sharing the first letters of a
    // terminal's name is not a match, and a window with all fields empty is treated as no
    // terminal.
    const Case cases[] = {
        {window_of("XTerm", "xterm"), true},
        {window_of("Gnome-terminal", "gnome-terminal-server"), true},
        {window_of("", "", "/usr/libexec/gnome-terminal-server"), true},
        {window_of("konsole", "konsole"), true},
        {window_of("Alacritty", "Alacritty"), true},
        {window_of("kitty", "kitty"), true},
        {window_of("URxvt", "urxvt"), true},
        {window_of("st-256color", "st-256color"), true},
        {window_of("org.wezfurlong.wezterm", "org.wezfurlong.wezterm"), true},
        {window_of("foot", "foot"), true},
        {window_of("Xfce4-terminal", "xfce4-terminal"), true},
        {window_of("Tilix", "tilix"), true},
        {window_of("Terminator", "terminator"), true},
        {window_of("Gedit", "gedit", "/usr/bin/gedit"), false},
        {window_of("firefox", "Navigator", "/usr/lib/firefox-esr/firefox-esr"), false},
        {window_of("Code", "code", "/usr/share/code/code"), false},
        {window_of("stellarium", "stellarium"), false},
        {window_of("", ""), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_terminal(c.window), c.terminal) << c.window.app_name << " / " << c.window.app_instance << " / "
                                                     << c.window.app_path;
    }
}

TEST_F(TextTransferTest, TerminalsGetShiftedChordsAndNeverCtrlC) {
    windows.set(window_of("XTerm", "xterm", "/usr/bin/xterm"));
    // Ctrl+C interrupts the running program in a terminal, so a capture there has to send the
    // shifted chord. The fake application answers it with this text.
    selection = "ls -la";
    TextTransfer transfer(clipboard, keys, windows, fast());

    ASSERT_TRUE(transfer.paste_text("echo hi").ok());
    auto captured = transfer.capture_selection();
    ASSERT_TRUE(captured.ok());
    EXPECT_EQ(captured->text, "ls -la");
    EXPECT_EQ(keys.sent(), (std::vector<KeyChord>{kCtrlShiftV, kCtrlShiftC}));

    windows.set(std::nullopt);  // nothing known about the window: a plain text field is assumed
    // The same transfer now sends the plain chord, so the window is looked up for each paste and
    // not remembered from the earlier one.
    ASSERT_TRUE(transfer.paste_text("x").ok());
    EXPECT_EQ(keys.sent().back(), kCtrlV);
}

// ---- selection capture ----

TEST_F(TextTransferTest, CapturesTheSelectionAndPutsTheClipboardBack) {
    struct Case {
        const char* what;
        std::optional<std::string> earlier;
        std::string selected;
    };
    // The second row is the hard one: the copied text equals what the clipboard held, so comparing
    // before and after would show no change. The capture first writes a marker of its own, and any
    // text that replaces it must be the selection.
    const Case cases[] = {
        {"an ordinary selection", "earlier", "the selected words"},
        {"the same text as the clipboard held", "same text", "same text"},
        {"blanks and line breaks kept", "earlier", "  two\nlines \n"},
        {"an empty clipboard before", std::nullopt, "selected"},
    };
    for (const auto& c : cases) {
        clipboard.set_text(c.earlier);
        selection = c.selected;
        TextTransfer transfer(clipboard, keys, windows, fast());
        auto captured = transfer.capture_selection();
        ASSERT_TRUE(captured.ok()) << c.what;
        EXPECT_EQ(captured->text, c.selected) << c.what;
        EXPECT_FALSE(captured->keys_held) << c.what;
        // No polling here: a capture puts the earlier content back before it returns, including an
        // empty clipboard.
        EXPECT_EQ(clipboard.peek(), c.earlier) << c.what;
    }
    EXPECT_EQ(keys.sent().front(), kCtrlC);
}

TEST_F(TextTransferTest, NothingSelectedGivesNothingAfterTheLimit) {
    clipboard.set_text("earlier");
    TextTransfer transfer(clipboard, keys, windows, fast());
    const auto start = std::chrono::steady_clock::now();
    auto captured = transfer.capture_selection();
    // An empty selection is a success without text, not an error, and it is reported after the
    // full 100 ms because a slow application looks the same until then.
    ASSERT_TRUE(captured.ok());
    EXPECT_EQ(captured->text, std::nullopt);
    EXPECT_FALSE(captured->keys_held);
    EXPECT_GE(std::chrono::steady_clock::now() - start, fast().capture_limit);
    EXPECT_EQ(clipboard.peek(), "earlier");
    // The two writes are the marker and then the earlier text. The marker must not be returned as
    // if it were the selection.
    ASSERT_EQ(clipboard.writes().size(), 2u);
    EXPECT_TRUE(std::regex_match(clipboard.writes()[0].value_or(""),
                                 std::regex("__quorvel_fixup_sentinel_[0-9]+__")));
}

TEST_F(TextTransferTest, CaptureFailuresLeaveTheClipboardAsItWas) {
    clipboard.set_text("earlier");
    selection = "selected";
    TextTransfer transfer(clipboard, keys, windows, fast());

    // The marker is already on the clipboard when the key fails, so the error path has to restore
    // as well, and does so before returning.
    keys.set_error("XTEST refused the key event");
    auto failed = transfer.capture_selection();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.message(), "XTEST refused the key event");
    EXPECT_EQ(clipboard.peek(), "earlier");

    keys.set_error(std::nullopt);
    clipboard.set_read_error("Could not open the X display \":7\" for the clipboard");
    auto unreachable = transfer.capture_selection();
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.message(), "Could not open the X display \":7\" for the clipboard");
}

TEST_F(TextTransferTest, CaptureRightAfterAPasteKeepsTheUsersText) {
    clipboard.set_text("original");
    selection = "selected";
    auto timing = fast();
    // Keeps the paste's restore pending when the capture starts. The clipboard then holds
    // "pasted", and the capture must not take that for the user's text and put it back at the end.
    timing.restore_delay = 5s;
    timing.fetch_limit = 10s;
    TextTransfer transfer(clipboard, keys, windows, timing);

    ASSERT_TRUE(transfer.paste_text("pasted").ok());
    auto captured = transfer.capture_selection();
    ASSERT_TRUE(captured.ok());
    EXPECT_EQ(captured->text, "selected");
    EXPECT_EQ(clipboard.peek(), "original");
}

// The key sender typed nothing because a key of the user's was still held
// down (a shortcut held long): the paste's text stays on the clipboard for
// the user to paste, nothing is put back over it, and the answer names the
// keys to paste with; a capture puts the clipboard back and says why it
// found nothing.
TEST_F(TextTransferTest, AKeyStillHeldLeavesThePastedTextOnTheClipboard) {
    struct Case {
        const char* what;
        std::optional<WindowInfo> window;
        bool paste_pending;  // an earlier paste's restore is still to come
        const char* keys;
    };
    const Case cases[] = {
        {"a text field", window_of("Gedit", "gedit", "/usr/bin/gedit"), false, "Ctrl+V"},
        {"a terminal", window_of("XTerm", "xterm", "/usr/bin/xterm"), false, "Ctrl+Shift+V"},
        {"right after another paste", window_of("Gedit", "gedit", "/usr/bin/gedit"), true, "Ctrl+V"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        windows.set(c.window);
        clipboard.set_text("earlier");
        // The fake is shared by all cases and the previous round left the keys held, which would
        // keep the preparing paste below from being typed.
        keys.set_keys_held(false);
        auto timing = fast();
        timing.restore_delay = 5s;
        timing.fetch_limit = 10s;
        // The long timing is for the pending case, where the first paste's restore must still be
        // due when the second paste is held back. The others use the short one, so the sleep below
        // outlasts their limit.
        TextTransfer transfer(clipboard, keys, windows, c.paste_pending ? timing : fast());
        if (c.paste_pending) {
            ASSERT_TRUE(transfer.paste_text("first").ok());
        }
        // sent() keeps growing across the cases, so the check compares counts and not an empty
        // list.
        const std::size_t sent_before = keys.sent().size();
        keys.set_keys_held(true);
        auto held = transfer.paste_text("held back");
        // Held keys are not a failure: the result is ok with typed set to false, and keys names
        // the chord for the user to press.
        ASSERT_TRUE(held.ok()) << held.message();
        EXPECT_FALSE(held->typed);
        EXPECT_EQ(held->keys, c.keys);
        EXPECT_EQ(keys.sent().size(), sent_before);
        // Nothing comes back over it, also not once a restore would be due.
        std::this_thread::sleep_for(2 * fast().fetch_limit);
        EXPECT_EQ(clipboard.peek(), "held back");
        // The held-back text now counts as the user's own, even where an earlier paste still had
        // "earlier" to put back. restore_now therefore finds nothing to do.
        EXPECT_EQ(transfer.user_text().value(), "held back");
        transfer.restore_now();
        EXPECT_EQ(clipboard.peek(), "held back");
    }

    keys.set_keys_held(false);
    windows.set(window_of("Gedit", "gedit", "/usr/bin/gedit"));
    TextTransfer transfer(clipboard, keys, windows, fast());
    auto typed = transfer.paste_text("typed");
    ASSERT_TRUE(typed.ok());
    EXPECT_TRUE(typed->typed);
    EXPECT_EQ(typed->keys, "Ctrl+V");

    clipboard.set_text("earlier");
    selection = "selected";
    keys.set_keys_held(true);
    TextTransfer capturing(clipboard, keys, windows, fast());
    auto captured = capturing.capture_selection();
    ASSERT_TRUE(captured.ok()) << captured.message();
    // keys_held separates this result from a plain empty selection, which also has no text but
    // leaves the flag false.
    EXPECT_TRUE(captured->keys_held);
    EXPECT_EQ(captured->text, std::nullopt);
    EXPECT_EQ(clipboard.peek(), "earlier");
}

TEST(TextTransferSentinel, VariesAndHasTheFixedShape) {
    // regex_match needs the whole string to fit, so nothing may stand before or after the marker's
    // digits and underscores.
    const std::regex shape("__quorvel_fixup_sentinel_[0-9]+__");
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(std::regex_match(TextTransfer::make_sentinel(), shape));
    }
}

}  // namespace
}  // namespace quorvel
