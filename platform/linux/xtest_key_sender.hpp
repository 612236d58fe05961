// Synthetic keystrokes through the XTEST extension, on a connection of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/key_sender.hpp"
#include "platform/linux/x11_modifier_map.hpp"
#include "shell/end_limits.hpp"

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
// the letter for the chord. An application looks a key up in the map as it
// is when it reads the key, not as it was when the key went down, so a spare
// keeps its letter until the application is known to have read the chord:
// after the chord, the focused window's client is asked for a reply
// (_NET_WM_PING) that it sends once it has handled everything sent to it
// before; with that reply the spare gets its empty map back. A client that
// does not answer within kReplyLimit (or cannot be asked) leaves the spare
// mapped; it is put back once `read_limit` has passed since its last use
// (by a thread of the sender's, started with the first spare), at
// put_back_spares() and when the sender goes away. After stop_waiting() (the
// program's end) a send does not wait for held keys (keys_held at once), and
// a wait for the client's reply under way ends at once, without a further
// round trip, leaving the spare mapped for put_back_spares(), which comes
// after that send. A send begun after stop_waiting() may come after
// put_back_spares(): it gives the client the short while put_back_spares()
// gives a chord sent a moment ago, and puts its spare back whatever the
// client did. Each letter has a spare of its own, and a spare never gets
// another letter while it holds one: a copy chord followed at once by a
// paste chord types both letters right.
// The modifier map is read once and again after a change of the key map
// (x11::ModifierMap, whose rule says which modifiers are locks).
// May be called from any thread; calls run one at a time.
//
// wait_until_keys_up looks at the keys every kKeysUpLook, on a connection
// of its own opened for the wait.
class XTestKeySender final : public KeySender {
public:
    static constexpr std::chrono::milliseconds kHeldKeyLimit{2000};
    static constexpr std::chrono::milliseconds kReadLimit{1500};
    static constexpr std::chrono::milliseconds kReplyLimit{1000};
    static constexpr std::chrono::milliseconds kKeysUpLook{50};
    // How long put_back_spares() waits for the spares to be put back.
    static constexpr std::chrono::milliseconds kPutBackLimit = shell::end_limits::kSpareKeys;

    // `display` empty: $DISPLAY.
    explicit XTestKeySender(std::string display = {}, std::chrono::milliseconds held_key_limit = kHeldKeyLimit,
                            std::chrono::milliseconds read_limit = kReadLimit);
    ~XTestKeySender() override;
    XTestKeySender(const XTestKeySender&) = delete;
    XTestKeySender& operator=(const XTestKeySender&) = delete;

    Result<ChordSent> send(const KeyChord& chord) override;
    bool wait_until_keys_up(std::chrono::milliseconds limit) override;
    void stop_waiting() override;

    // Gives every spare key code its empty map back now (for the orderly
    // end of the program): a chord sent a moment ago is first given a short
    // while to be read. The put-back thread does the work, after a send
    // under way; this waits for it at most kPutBackLimit, whatever the X
    // server does (one that stopped answering leaves the spares mapped).
    // Returns at once on the thread of a send under way or on the put-back
    // thread itself (an X connection lost there), and does nothing when the
    // connection is gone.
    void put_back_spares();

private:
    struct Spare {
        unsigned code = 0;
        unsigned long symbol = 0;
        std::chrono::steady_clock::time_point used;
    };
    using Lock = std::unique_lock<std::mutex>;

    Status connect();
    // Handles the events waiting on the connection: a change of the key map
    // makes the modifier map be read again.
    void take_events();
    const x11::ModifierMap& modifier_map();
    // True once no key but modifiers and locks is down; false at the limit
    // or once the waits are stopped.
    bool wait_for_held_keys();
    void release_held_modifiers();
    // Whether the client of the focused window replied, within `limit`, to
    // a ping sent after everything before it. A wait that `stoppable` ends
    // (false) as soon as the waits are stopped.
    bool focused_client_caught_up(std::chrono::milliseconds limit, bool stoppable);
    // Gives spare `index` its empty map back (when it still holds its letter:
    // a layout loaded since has replaced the whole map) and forgets it.
    void put_back(std::size_t index);
    // Puts back the spares last used `read_limit_` ago or longer.
    void put_back_old_spares();
    // Puts back every spare, after a short wait for a chord sent a moment ago.
    void put_back_all_spares();
    void run_put_back_thread();
    // Starts the put-back thread unless it runs; wake_mutex_ held.
    void start_put_back_thread();

    std::mutex mutex_;
    std::string display_name_;
    std::chrono::milliseconds held_key_limit_;
    std::chrono::milliseconds read_limit_;
    Display* display_ = nullptr;
    int xkb_event_ = -1;
    std::optional<x11::ModifierMap> modifiers_;
    std::vector<Spare> spares_;
    long ping_serial_ = 0;
    std::atomic<std::thread::id> sending_{};
    // Set by stop_waiting(), for good; `stop_fd_` (an eventfd, -1 when none
    // could be had) becomes readable then, to end a wait for the client's
    // reply at once.
    std::atomic<bool> waits_stopped_{false};
    int stop_fd_ = -1;

    // The put-back thread and what it is asked, guarded by wake_mutex_,
    // which is never held across a call to the X server (the thread holds
    // mutex_ for those).
    std::mutex wake_mutex_;
    std::condition_variable wake_;      // to the thread
    std::condition_variable answered_;  // from it
    bool stopping_ = false;
    // A spare was left mapped since the thread last looked.
    bool spare_left_ = false;
    // put_back_spares() calls made, and how many the thread has answered.
    std::uint64_t put_backs_asked_ = 0;
    std::uint64_t put_backs_answered_ = 0;
    std::thread put_back_thread_;
};

}  // namespace quorvel::platform
