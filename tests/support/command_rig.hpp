// The command dispatcher over a whole application state on fakes: the
// dictation rig, a recording hotkey control, a URL opener, an in-memory
// credential store (or one the test gives), a counted clock and a fixed
// microphone list.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fake/fake_shell.hpp"
#include "platform/fake/memory_credential_store.hpp"
#include "shell/commands.hpp"
#include "support/dictation_rig.hpp"

namespace quorvel::test {

// Records what the commands ask of the hotkeys and the Caps Lock hook, and
// keeps the record of what is registered as the real registration does: a
// combination that "another program holds" (`refuse`) is never registered.
class RecordingHotkeys final : public shell::HotkeyControl {
public:
    Status register_hotkeys(const AppHandlePtr& /*app*/, AppState& state) override {
        const Wanted wanted = wanted_of(held_of(state));
        std::lock_guard<std::mutex> g(mu_);
        calls_.push_back("register " + wanted.text);
        for (const auto& [action, accelerator] : wanted.pairs) {
            if (action != "fix-up" && refused_.contains(accelerator)) {
                // The previous registrations are back; none of the refused.
                if (auto registered = state.registered_hotkeys.lock()) {
                    forget_refused(**registered);
                }
                return make_error("Failed to register " + action + " hotkey: " + refused_.at(accelerator));
            }
        }
        RegisteredHotkeys record = wanted.record;
        forget_refused(record);  // a refused fix-up shortcut is only logged
        if (auto registered = state.registered_hotkeys.lock()) {
            **registered = record;
        }
        return ok_status();
    }
    std::vector<shell::RefusedShortcut> register_each(const AppHandlePtr& /*app*/, AppState& state,
                                                      const Settings& settings) override {
        const Wanted wanted = wanted_of(settings);
        std::function<void()> then;
        {
            std::lock_guard<std::mutex> g(mu_);
            then = std::exchange(after_next_register_, nullptr);
        }
        if (then) {
            then();
        }
        std::lock_guard<std::mutex> g(mu_);
        calls_.push_back("register each " + wanted.text);
        std::vector<shell::RefusedShortcut> refused;
        for (const auto& [action, accelerator] : wanted.pairs) {
            if (refused_.contains(accelerator)) {
                refused.push_back({action, accelerator, refused_.at(accelerator)});
            }
        }
        RegisteredHotkeys record = wanted.record;
        forget_refused(record);
        if (auto registered = state.registered_hotkeys.lock()) {
            **registered = record;
        }
        return refused;
    }
    // The held shortcuts missing from the record that the system refuses,
    // with its reason.
    std::vector<shell::RefusedShortcut> unavailable_shortcuts(AppState& state) override {
        const Wanted wanted = wanted_of(held_of(state));
        RegisteredHotkeys record;
        if (auto registered = state.registered_hotkeys.lock()) {
            record = **registered;
        }
        std::lock_guard<std::mutex> g(mu_);
        std::vector<shell::RefusedShortcut> unavailable;
        for (const auto& [action, accelerator] : wanted.pairs) {
            const std::optional<std::string>& field =
                action == "toggle" ? record.toggle : action == "push-to-talk" ? record.push_to_talk : record.fixup;
            if (const auto reason = refused_.find(accelerator); field != accelerator && reason != refused_.end()) {
                unavailable.push_back({action, accelerator, reason->second});
            }
        }
        return unavailable;
    }
    void start_capslock_hook(const AppHandlePtr& /*app*/) override { record("start_hook"); }
    void stop_capslock_hook() override { record("stop_hook"); }
    void set_capture_active(const AppHandlePtr& /*app*/, bool active) override {
        record(active ? "capture_on" : "capture_off");
    }
    void start_auto_stop_task(const AppHandlePtr& /*app*/) override { record("auto_stop_task"); }
    void start_capslock_press_task(const AppHandlePtr& /*app*/) override { record("press_task"); }
    void start_capslock_release_task(const AppHandlePtr& /*app*/) override { record("release_task"); }

    // Another program holds `accelerator`: the system refuses it with
    // `reason` until `release`.
    void refuse(const std::string& accelerator, std::string reason) {
        std::lock_guard<std::mutex> g(mu_);
        refused_[accelerator] = std::move(reason);
    }
    // Runs `then` at the start of the next register_each (once).
    void after_next_register(std::function<void()> then) {
        std::lock_guard<std::mutex> g(mu_);
        after_next_register_ = std::move(then);
    }
    void release(const std::string& accelerator) {
        std::lock_guard<std::mutex> g(mu_);
        refused_.erase(accelerator);
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        calls_.clear();
    }

private:
    struct Wanted {
        std::string text;  // "toggle|push-to-talk|fix-up"
        std::vector<std::pair<std::string, std::string>> pairs;  // action, accelerator
        RegisteredHotkeys record;
    };
    static Settings held_of(AppState& state) {
        auto s = state.settings.lock();
        return s ? (*s)->clone() : Settings{};
    }
    static Wanted wanted_of(const Settings& held) {
        Wanted wanted;
        {
            wanted.text = held.toggle_hotkey + "|" + held.push_to_talk_hotkey + "|" + held.fixup_hotkey;
            wanted.pairs = {{"toggle", held.toggle_hotkey}, {"push-to-talk", held.push_to_talk_hotkey}};
            wanted.record = {held.toggle_hotkey, held.push_to_talk_hotkey, std::nullopt};
            if (!held.fixup_hotkey.empty()) {
                wanted.pairs.emplace_back("fix-up", held.fixup_hotkey);
                wanted.record.fixup = held.fixup_hotkey;
            }
        }
        return wanted;
    }
    void forget_refused(RegisteredHotkeys& record) const {
        for (std::optional<std::string>* field : {&record.toggle, &record.push_to_talk, &record.fixup}) {
            if (*field && refused_.contains(**field)) {
                field->reset();
            }
        }
    }
    void record(std::string call) {
        std::lock_guard<std::mutex> g(mu_);
        calls_.push_back(std::move(call));
    }
    std::mutex mu_;
    std::vector<std::string> calls_;
    std::map<std::string, std::string> refused_;
    std::function<void()> after_next_register_;
};

// What a command answered.
struct Reply {
    bool handled = false;
    // Set once the command answered.
    std::optional<Result<std::string>> answer;

    bool ok() const { return answer && answer->ok(); }
    // The JSON text of a successful reply.
    std::string json() const { return ok() ? answer->value() : std::string("<error>"); }
    nlohmann::json value() const { return nlohmann::json::parse(json()); }
    std::string error() const { return answer && !answer->ok() ? answer->message() : std::string("<ok>"); }
};

class CommandRig {
public:
    // 2023-11-14 22:13:20 UTC.
    static constexpr std::int64_t kNow = 1'700'000'000;

    // `given` replaces the in-memory credential store.
    explicit CommandRig(const std::function<void(DictationDesktop&)>& customise = {},
                        std::shared_ptr<platform::CredentialStore> given = {})
        : rig(customise),
          env{*rig.state,
              rig.app,
              hotkeys,
              opener,
              [this] { return microphones; },
              [this] {
                  ++now_calls;
                  return now_value.load();
              },
              {},
              [this] { return key_labels; }},
          store(given ? std::move(given) : credentials) {
        rig.state->credentials = store;
    }

    // Calls the command and waits for its answer (the asynchronous ones
    // answer from a task; a generous bound keeps a lost reply from hanging
    // the run).
    Reply call(const std::string& name, const std::string& args_json = "{}") {
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto future = promise->get_future();
        Reply reply;
        reply.handled = shell::dispatch(env, shell::CommandCall{name, args_json, [promise](Result<std::string> r) {
                                                                    promise->set_value(std::move(r));
                                                                }});
        if (!reply.handled) {
            return reply;
        }
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << name << " never answered";
            return reply;
        }
        reply.answer.emplace(future.get());
        return reply;
    }

    Settings held_settings() {
        auto held = rig.state->settings.lock();
        EXPECT_TRUE(held);
        return held ? (*held)->clone() : Settings{};
    }
    void hold_settings(const Settings& s) { rig.use_settings(s); }

    // The settings file as it is on disk now.
    Settings file_settings() {
        testing::internal::CaptureStderr();
        Settings loaded = Settings::load(rig.dir.path(), *store);
        testing::internal::GetCapturedStderr();
        return loaded;
    }
    // Returns once the credential-store work that commands left to a task
    // of its own (a sign-out's removal of the tokens) is done.
    void settle_token_stores() { rig.state->tokens.wait_for_tasks(); }
    bool file_exists() const { return std::filesystem::exists(rig.dir.path() / kSettingsFileName); }

    std::vector<std::string> event_lines() { return rig.event_lines(); }

    DictationRig rig;
    std::shared_ptr<RecordingHotkeys> hotkeys = std::make_shared<RecordingHotkeys>();
    std::shared_ptr<platform::FakeUrlOpener> opener = std::make_shared<platform::FakeUrlOpener>();
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    std::vector<MicDevice> microphones;
    // What the keys of the user's layout type.
    shell::KeyLabels key_labels;
    std::atomic<int> now_calls{0};
    std::atomic<std::int64_t> now_value{kNow};
    shell::CommandEnv env;
    // The credential store the application state uses: `credentials` unless
    // the test gave another.
    std::shared_ptr<platform::CredentialStore> store;
};

}  // namespace quorvel::test
