// Synthetic keystrokes through the XTEST extension, on a connection of its own.
#pragma once

#include <mutex>
#include <string>

#include "platform/key_sender.hpp"

using Display = struct _XDisplay;

namespace quorvel::platform {

// The connection opens on first use (and again after a failed open). Before
// the chord, Shift, Control, Alt, Super and AltGr keys that are still down
// are released, so that they don't become part of it. May be called from any
// thread; calls run one at a time.
class XTestKeySender final : public KeySender {
public:
    // `display` empty: $DISPLAY.
    explicit XTestKeySender(std::string display = {});
    ~XTestKeySender() override;
    XTestKeySender(const XTestKeySender&) = delete;
    XTestKeySender& operator=(const XTestKeySender&) = delete;

    Status send(const KeyChord& chord) override;

private:
    Status connect();
    void release_held_modifiers();

    std::mutex mutex_;
    std::string display_name_;
    Display* display_ = nullptr;
};

}  // namespace quorvel::platform
