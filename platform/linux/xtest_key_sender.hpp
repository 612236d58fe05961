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
// instead of the focused window. Then Shift, Control, Alt, Super and AltGr
// keys that are still down are released, so that they don't become part of
// it. May be called from any thread; calls run one at a time.
class XTestKeySender final : public KeySender {
public:
    static constexpr std::chrono::milliseconds kHeldKeyLimit{2000};

    // `display` empty: $DISPLAY.
    explicit XTestKeySender(std::string display = {}, std::chrono::milliseconds held_key_limit = kHeldKeyLimit);
    ~XTestKeySender() override;
    XTestKeySender(const XTestKeySender&) = delete;
    XTestKeySender& operator=(const XTestKeySender&) = delete;

    Status send(const KeyChord& chord) override;

private:
    Status connect();
    // Answers once no key but modifiers and locks is down, or at the limit.
    void wait_for_held_keys();
    void release_held_modifiers();

    std::mutex mutex_;
    std::string display_name_;
    std::chrono::milliseconds held_key_limit_;
    Display* display_ = nullptr;
};

}  // namespace quorvel::platform
