// The one application state, and the paths the shell derives from it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/token_handoff.hpp"
#include "db/db.hpp"
#include "learning/fixup.hpp"
#include "platform/credential_store.hpp"
#include "recorder/recorder.hpp"
#include "settings.hpp"
#include "transcribe/mod.hpp"
#include "util/guarded.hpp"

namespace quorvel {

// The accelerators currently registered with the global-shortcut service.
struct RegisteredHotkeys {
    std::optional<std::string> toggle;
    // "CapsLock" when the Caps Lock hook serves as push-to-talk.
    std::optional<std::string> push_to_talk;
    std::optional<std::string> fixup;

    bool operator==(const RegisteredHotkeys&) const = default;
};

// Created once at start-up and reached by the commands and the hotkey and
// listener tasks for the life of the process.
struct AppState {
    AppState(std::shared_ptr<Transcriber> transcriber, std::shared_ptr<Db> store, DictationDesktop desktop,
             Settings current, std::filesystem::path data,
             std::shared_ptr<platform::CredentialStore> credential_store = nullptr);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    Recorder recorder;
    // The current settings, behind the settings lock: copy, replace or
    // update the record, and take no other lock while holding it.
    Guarded<Settings> settings;
    // What the global-shortcut service holds: written only by the hotkey
    // control.
    Guarded<RegisteredHotkeys> registered_hotkeys;
    // Set while the main page captures a new shortcut: the global-shortcut
    // handlers then ignore every press and release.
    Guarded<bool> hotkey_capture_active{false};
    // The per-user data directory joined with "com.quorvel.app".
    std::filesystem::path data_dir;
    // The same store the recorder holds.
    std::shared_ptr<Db> db;
    // The fix-up waiting for its page: filled by the fix-up hotkey task,
    // emptied by take_pending_fixup.
    Guarded<std::optional<FixupStart>> pending_fixup;
    // Messages for the user that wait for the desktop to show them, each
    // once (the settings reset at start-up, for one): whoever shows them
    // takes them with take_pending_notices.
    Guarded<std::vector<std::string>> pending_notices;
    // Notices that no desktop notification showed: the main page takes them
    // with take_page_notices and shows each once.
    Guarded<std::vector<std::string>> page_notices;
    // Set once by the first orderly way out (see shell::prepare_to_quit).
    std::atomic<bool> quitting{false};
    // Set once that way out has closed the store (or found none to close).
    std::atomic<bool> quit_prepared{false};
    // Where Settings::save keeps the sign-in tokens. May be null in tests
    // that never save; a save then fails.
    std::shared_ptr<platform::CredentialStore> credentials;
    // The hand-off of the held record's sign-in tokens to `credentials`.
    // Last: going away, it waits for its tasks, which use the members above.
    auth::TokenHandOff tokens{settings, data_dir, credentials};
};

// Adds a message to the pending notices.
void add_pending_notice(AppState& state, std::string message);
// The pending notices, oldest first; none is left behind.
std::vector<std::string> take_pending_notices(AppState& state);
// The same for the notices left for the main page.
void add_page_notice(AppState& state, std::string message);
std::vector<std::string> take_page_notices(AppState& state);

// Writes `settings` to the data directory (tokens to the credential store).
Status save_settings_file(AppState& state, const Settings& settings, TokenWrite tokens = TokenWrite::Required);
// The same in two steps (Settings::store_tokens, then Settings::write_file),
// for a save that takes the settings lock only to write the file.
Result<TokensForFile> store_settings_tokens(AppState& state, const Settings& settings,
                                            TokenWrite tokens = TokenWrite::Required);
Status write_settings_file(AppState& state, const Settings& settings, const TokensForFile& left);

// The folder for models and kept clips: the `modelDir` setting, trimmed,
// when it is not empty, else the data directory. Creates nothing.
std::filesystem::path model_storage_dir(const Settings& settings, const std::filesystem::path& data_dir);
std::filesystem::path model_storage_dir(const Settings& settings, const AppState& state);

}  // namespace quorvel
