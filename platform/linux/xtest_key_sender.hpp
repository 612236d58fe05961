// Synthetic keystrokes through the XTEST extension, on a connection of its own.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "platform/key_sender.hpp"

using Display = struct _XDisplay;

namespace quorvel::platform {

// The connection opens on first use (and again after a failed open).
//
// Before the chord, a key other than a modifier that is still held is waited
// for, at most `held_key_limit`: a key held since the press of a global
// shortcut (ours or another program's) keeps the keyboard grabbed by that
// shortcut's owner until it goes up, and the chord would go to the owner
// instead of the focused window. Still held at the limit: nothing is typed
// (keys_held). Then Shift, Control, Alt, Super and AltGr keys that are still
// down are released, so that they don't become part of it.
//
// The chord's key is the one whose first level types the letter in the
// layout group active at that moment, looked up in the keyboard map as the
// server holds it then (a layout switched a moment ago counts). When no key
// of that group types it, a spare key code (one that no key uses) is given
// the letter for the chord; it is put back at the next chord or when the
// sender goes away, so that the focused window has had time to read it.
// May be called from any thread; calls run one at a time.
class XTestKeySender final : public KeySender {
public:
    static constexpr std::chrono::milliseconds kHeldKeyLimit{2000};

    // `display` empty: $DISPLAY.
    explicit XTestKeySender(std::string display = {}, std::chrono::milliseconds held_key_limit = kHeldKeyLimit);
    ~XTestKeySender() override;
    XTestKeySender(const XTestKeySender&) = delete;
    XTestKeySender& operator=(const XTestKeySender&) = delete;

    Result<ChordSent> send(const KeyChord& chord) override;

private:
    Status connect();
    // True once no key but modifiers and locks is down; false at the limit.
    bool wait_for_held_keys();
    void release_held_modifiers();
    // Gives a spare key code mapped for an earlier chord its empty map back.
    void put_back_spare();

    std::mutex mutex_;
    std::string display_name_;
    std::chrono::milliseconds held_key_limit_;
    Display* display_ = nullptr;
    // The spare key code mapped for the last chord (0: none) and its symbol.
    unsigned spare_ = 0;
    unsigned long spare_symbol_ = 0;
};

}  // namespace quorvel::platform
