// Stand-ins for the system's shortcut service and the Caps Lock tap, for
// tests: they record every call, and tests press keys through them.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capslock_tap.hpp"
#include "platform/global_shortcuts.hpp"

namespace quorvel::platform {

// Parses accelerators as the real service does; a combination listed with
// hold_elsewhere is refused as held by another program.
class FakeGlobalShortcuts final : public GlobalShortcuts {
public:
    Status register_shortcut(std::string_view accelerator, ShortcutHandler handler) override;
    Status unregister_shortcut(std::string_view accelerator) override;

    void hold_elsewhere(std::string accelerator);
    // The accelerators registered now, as they were written.
    std::vector<std::string> registered();
    // "register X" and "unregister X", in order.
    std::vector<std::string> calls();
    void clear_calls();
    // Calls the handler of a registered accelerator; false when none.
    bool press(std::string_view accelerator);
    bool release(std::string_view accelerator);

private:
    bool fire(std::string_view accelerator, ShortcutState state);

    std::mutex mu_;
    std::set<std::string> elsewhere_;
    // By combination ("modifiers|key"): the text and the handler.
    std::map<std::string, std::pair<std::string, ShortcutHandler>> registered_;
    std::vector<std::string> calls_;
};

// run() blocks until stop() or fail(); tests send key events through it.
class FakeCapsLockTap final : public CapsLockTap {
public:
    Status run(const CapsLockTapCallbacks& callbacks) override;
    void stop() override;

    // Waits until run() has started (false after a second).
    bool wait_running();
    // Waits until run() has returned (false after a second).
    bool wait_returned();
    // Makes run() return `message` as its error.
    void fail(std::string message);
    void key_down();
    // What the callback answered; nothing when the tap is not running.
    std::optional<bool> key_up();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    CapsLockTapCallbacks callbacks_;
    bool running_ = false;
    bool returned_ = false;
    bool stop_ = false;
    std::optional<std::string> failure_;
};

}  // namespace quorvel::platform
