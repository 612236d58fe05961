// Moving text into and out of the focused application through the clipboard:
// pasting a dictated text, and copying the user's selection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "clipboard/outcomes.hpp"
#include "platform/clipboard.hpp"
#include "platform/frontmost_window.hpp"
#include "platform/key_sender.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace quorvel {

// The user's clipboard survives every operation: a paste puts the earlier
// clipboard text back once the target has fetched the pasted text (not before
// `restore_delay`, not after `fetch_limit`), also when the keystroke failed;
// a capture puts it back before it returns. One restore is pending at a time:
// an operation that starts while one is pending first waits (at most until
// the pending paste's `fetch_limit`) for the target to fetch that paste, and
// then takes over the earlier text that was to be restored, so two pastes
// close together never lose it.
//
// Terminal emulators (see is_terminal) get Ctrl+Shift+V and Ctrl+Shift+C,
// every other window Ctrl+V and Ctrl+C.
//
// The methods may be called from any thread; operations run one at a time.
// The platform objects must outlive this object.
class TextTransfer {
public:
    struct Timing {
        // The earliest moment after a paste at which the earlier text comes back.
        std::chrono::milliseconds restore_delay{250};
        // The latest such moment, when the target never fetches the pasted text.
        std::chrono::milliseconds fetch_limit{1000};
        // How often a capture looks at the clipboard, and for how long.
        std::chrono::milliseconds capture_poll{20};
        std::chrono::milliseconds capture_limit{400};
    };

    TextTransfer(platform::Clipboard& clipboard, platform::KeySender& keys,
                 platform::FrontmostWindow& windows);
    TextTransfer(platform::Clipboard& clipboard, platform::KeySender& keys,
                 platform::FrontmostWindow& windows, Timing timing);
    // Puts a pending earlier text back at once.
    ~TextTransfer();
    TextTransfer(const TextTransfer&) = delete;
    TextTransfer& operator=(const TextTransfer&) = delete;

    // Puts `text` on the clipboard and types the paste keystroke into the
    // focused window. Returns once the keystroke is sent; the earlier
    // clipboard text comes back later on a thread of its own. When the key
    // sender could not type the keystroke because a key was still held, the
    // text stays on the clipboard for the user to paste (not `typed`; no
    // earlier text comes back over it). When the earlier clipboard text
    // cannot be read (a second try included), nothing is pasted and the
    // clipboard is left as it is: the read's error. Errors: the clipboard's own
    // description when it can't be reached or written, or the key sender's
    // (the earlier text still comes back). `keystroke_tried`, when given, is
    // set once the keystroke is handed to the key sender: from then on, even
    // after an error, part of it may have reached the window.
    Result<PasteOutcome> paste_text(std::string_view text, bool* keystroke_tried = nullptr);

    // Types the copy keystroke and waits up to `capture_limit` for the copied
    // text. Blocks for up to about `capture_limit`. A keystroke that could
    // not be typed because a key was still held gives `keys_held` at once.
    // The earlier text is back on the clipboard on return. Errors: the
    // clipboard's own description when it can't be reached, or the key
    // sender's.
    Result<CapturedSelection> capture_selection();

    // Puts `text` on the clipboard to stay there (nothing is restored over
    // it): a pending earlier text is put back first, and an operation under
    // way finishes before the text is written. Errors: the clipboard's own
    // description.
    Status copy_text(std::string_view text);

    // Puts a pending earlier text back now, without waiting any longer.
    void restore_now();

    // The text the user has on the clipboard: while a paste's earlier text
    // waits to come back, that text (not the pasted one); otherwise what the
    // clipboard holds now. An operation under way finishes first. Nothing
    // when the clipboard holds no text. Errors: the clipboard's own
    // description.
    Result<std::optional<std::string>> user_text();

    // The text a capture writes first, so that a copy of the same text as
    // before still shows as a change: "__quorvel_fixup_sentinel_{n}__", n a
    // small number of nanoseconds that varies between calls.
    static std::string make_sentinel();

private:
    enum class RestorerMode { wait, hand_over, restore_now };
    // The earlier text that a paste's restore thread is to put back.
    struct Pending {
        std::optional<std::string> original;
    };

    struct Earlier {
        std::optional<std::string> text;
        // Taken over from a pending paste: the clipboard holds that paste's text.
        bool inherited = false;
    };

    Result<Earlier> take_earlier_text();
    void join_restorer(std::thread& restorer, RestorerMode mode);
    void run_restorer(std::uint64_t serial, std::chrono::steady_clock::time_point pasted_at);
    // Never throws: a failed put-back is ignored.
    void put_back(const std::optional<std::string>& original) noexcept;
    bool fetched_by_target(std::uint64_t serial) noexcept;
    platform::KeyChord chord(char key);

    platform::Clipboard& clipboard_;
    platform::KeySender& keys_;
    platform::FrontmostWindow& windows_;
    Timing timing_;

    // Held for the whole of an operation; owns the restore thread.
    Guarded<std::thread> operation_;
    // The earlier text that is to come back; shared with the restore thread.
    Guarded<std::optional<Pending>> pending_;
    std::atomic<RestorerMode> restorer_mode_{RestorerMode::wait};
};

}  // namespace quorvel
