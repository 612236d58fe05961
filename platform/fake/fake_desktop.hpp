// In-memory stand-ins for the clipboard, the key sender and the frontmost
// window, for tests. Every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/frontmost_window.hpp"
#include "platform/key_sender.hpp"
#include "util/guarded.hpp"

namespace quorvel::platform {

class FakeClipboard final : public Clipboard {
public:
    Result<std::optional<std::string>> read_text() override;
    Result<std::uint64_t> write_text(std::string_view text) override;
    Status clear() override;
    bool fetched(std::uint64_t serial) override;

    // What another application does: put a text there (nothing empties it).
    void set_text(std::optional<std::string> text);
    // What a paste target does: reads the text, which counts as fetched.
    std::optional<std::string> fetch();
    // The content right now, without counting as a fetch.
    std::optional<std::string> peek();
    // Every write_text and clear through the interface, in order (a clear is
    // recorded as nothing).
    std::vector<std::optional<std::string>> writes();

    // While set, read_text fails with this message (the clipboard is out of reach).
    void set_read_error(std::optional<std::string> message);
    // While set, write_text fails with this message and changes nothing.
    void set_write_error(std::optional<std::string> message);

private:
    struct State {
        std::optional<std::string> text;
        std::uint64_t serial = 0;
        std::uint64_t fetched_serial = 0;
        std::vector<std::optional<std::string>> writes;
        std::optional<std::string> read_error;
        std::optional<std::string> write_error;
    };
    Guarded<State> state_;
};

class FakeKeySender final : public KeySender {
public:
    Result<ChordSent> send(const KeyChord& chord) override;

    // Runs on every chord typed, on the sender's thread, before send
    // returns: the stand-in for the focused application.
    void on_send(std::function<void(const KeyChord&)> handler);
    // While set, every send fails with this message and does nothing.
    void set_error(std::optional<std::string> message);
    // While set, every send answers keys_held and types nothing, as when the
    // user holds a key past the sender's wait; wait_until_keys_up waits
    // until it is cleared.
    void set_keys_held(bool held);
    bool wait_until_keys_up(std::chrono::milliseconds limit) override;
    // While set, every send waits after its chord (and its handler) until
    // stop_waiting(), at most `limit`: a window that does not answer
    // whether it has read the chord.
    void set_window_busy(bool busy, std::chrono::milliseconds limit = std::chrono::seconds(30));
    void stop_waiting() override;
    // The chords sent so far.
    std::vector<KeyChord> sent();

private:
    struct State {
        std::vector<KeyChord> sent;
        std::optional<std::string> error;
        std::function<void(const KeyChord&)> handler;
    };
    Guarded<State> state_;
    std::mutex held_mu_;
    std::condition_variable held_cv_;
    bool keys_held_ = false;
    bool window_busy_ = false;
    std::chrono::milliseconds busy_limit_{0};
    bool stopped_waiting_ = false;
};

class FakeFrontmostWindow final : public FrontmostWindow {
public:
    std::optional<WindowInfo> query() override;
    void set(std::optional<WindowInfo> window);

private:
    Guarded<std::optional<WindowInfo>> window_;
};

}  // namespace quorvel::platform
