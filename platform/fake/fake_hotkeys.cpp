/*
 * Simulates global shortcuts and a Caps Lock tap, with the caller playing the keyboard. Shortcuts
 * are stored by parsed combination; press() and release() look the handler up and run it on the
 * caller's thread. The tap's run() blocks its thread until stop() or fail(), and key_down() and
 * key_up() reach its callbacks just while it runs. Both classes copy a handler out under their
 * mutex and call it unlocked, so it may call back into the fake.
 */
#include "platform/fake/fake_hotkeys.hpp"

#include <chrono>
#include <utility>

#include "shell/accelerator.hpp"

namespace quorvel::platform {
namespace {

// Builds the key a shortcut is stored under, so that spellings the parser reads alike share one
// entry: modifiers 5 and key "A" give "5|A".
Result<std::string> combination(std::string_view accelerator) {
    auto parsed = shell::parse_accelerator(accelerator);
    if (!parsed) {
        return parsed.error();
    }
    return std::to_string(parsed->modifiers) + "|" + parsed->key;
}

}  // namespace

Status FakeGlobalShortcuts::register_shortcut(std::string_view accelerator, ShortcutHandler handler) {
    std::lock_guard<std::mutex> g(mu_);
    // Logged before the checks, so refused calls appear in the log as well.
    calls_.push_back("register " + std::string(accelerator));
    auto combo = combination(accelerator);
    if (!combo) {
        return combo.error();
    }
    if (elsewhere_.count(*combo) > 0) {
        return make_error(std::string(accelerator) + " is already taken by another application");
    }
    if (registered_.count(*combo) > 0) {
        return make_error(std::string(accelerator) + " is already registered");
    }
    // Keeps the caller's spelling, which registered() answers instead of the combined key.
    registered_[*combo] = {std::string(accelerator), std::move(handler)};
    return ok_status();
}

Status FakeGlobalShortcuts::unregister_shortcut(std::string_view accelerator) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back("unregister " + std::string(accelerator));
    auto combo = combination(accelerator);
    if (!combo) {
        return combo.error();
    }
    if (registered_.erase(*combo) == 0) {
        return make_error(std::string(accelerator) + " is not registered");
    }
    return ok_status();
}

void FakeGlobalShortcuts::hold_elsewhere(std::string accelerator) {
    auto combo = combination(accelerator);
    std::lock_guard<std::mutex> g(mu_);
    // An accelerator that does not parse is kept as written. An existing registration of the same
    // combination stays and still fires.
    elsewhere_.insert(combo ? *combo : accelerator);
}

std::vector<std::string> FakeGlobalShortcuts::registered() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& [combo, entry] : registered_) {
        out.push_back(entry.first);
    }
    return out;
}

std::vector<std::string> FakeGlobalShortcuts::calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
}

void FakeGlobalShortcuts::clear_calls() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
}

bool FakeGlobalShortcuts::press(std::string_view accelerator) { return fire(accelerator, ShortcutState::Pressed); }
bool FakeGlobalShortcuts::release(std::string_view accelerator) { return fire(accelerator, ShortcutState::Released); }

bool FakeGlobalShortcuts::fire(std::string_view accelerator, ShortcutState state) {
    ShortcutHandler handler;
    {
        auto combo = combination(accelerator);
        std::lock_guard<std::mutex> g(mu_);
        if (!combo) {
            return false;
        }
        auto it = registered_.find(*combo);
        if (it == registered_.end()) {
            return false;
        }
        handler = it->second.second;
    }
    handler(state);
    return true;
}

Status FakeCapsLockTap::run(const CapsLockTapCallbacks& callbacks) {
    std::unique_lock<std::mutex> g(mu_);
    callbacks_ = callbacks;
    running_ = true;
    cv_.notify_all();
    // If stop() came first, this returns without giving up the mutex, so wait_running() never sees
    // that run; wait_returned() does, as its flag stays set.
    cv_.wait(g, [this] { return stop_ || failure_.has_value(); });
    running_ = false;
    callbacks_ = {};
    returned_ = true;
    cv_.notify_all();
    // A stop wins over a failure. Neither is cleared here, so a later run() on the same object
    // ends at once too.
    if (failure_ && !stop_) {
        return make_error(*failure_);
    }
    return ok_status();
}

void FakeCapsLockTap::stop() {
    std::unique_lock<std::mutex> g(mu_);
    stop_ = true;
    cv_.notify_all();
    // Gives up the mutex so that run() can finish; with no run under way it returns at once.
    cv_.wait_for(g, std::chrono::seconds(5), [this] { return !running_; });
}

bool FakeCapsLockTap::wait_running() {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(1), [this] { return running_; });
}

bool FakeCapsLockTap::wait_returned() {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(1), [this] { return returned_; });
}

void FakeCapsLockTap::fail(std::string message) {
    std::lock_guard<std::mutex> g(mu_);
    failure_ = std::move(message);
    cv_.notify_all();
}

void FakeCapsLockTap::key_down() {
    CapsLockTapCallbacks callbacks;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!running_) {
            return;
        }
        callbacks = callbacks_;
    }
    callbacks.key_down();
}

// An empty answer means that no run was under way, as opposed to the callback's own true or false.
std::optional<bool> FakeCapsLockTap::key_up() {
    CapsLockTapCallbacks callbacks;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!running_) {
            return std::nullopt;
        }
        callbacks = callbacks_;
    }
    return callbacks.key_up();
}

}  // namespace quorvel::platform
