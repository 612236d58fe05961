// The user's settings record, its file "config.json" and the two sign-in
// tokens that live in the credential store instead of the file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/credential_store.hpp"
#include "util/json_strict.hpp"
#include "util/result.hpp"

namespace quorvel {

inline constexpr std::string_view kCredentialService = "com.quorvel.app";
inline constexpr std::string_view kSettingsFileName = "config.json";

// Keys of earlier versions; a file holding one is rewritten without it.
inline constexpr std::array<std::string_view, 8> LEGACY_KEYS = {
    "engine",      "groqApiKey",      "llmCleanup",        "ollamaUrl",
    "ollamaModel", "ollamaTimeoutMs", "grammarCorrection", "grammarSkipAboveLogprob",
};

std::string default_cloud_language();
std::string default_cloud_mode();

// What a save does when the credential store cannot take a token.
enum class TokenWrite {
    // The save fails with the store's message and no file is written.
    Required,
    // One log line, and the file is written all the same: for a save that
    // changes no account field, which the store being out of reach (a
    // session without a Secret Service) must not stop. A token the store
    // could not take is written in the file, as an older version kept it,
    // so that it is not lost: the next start moves it to the store.
    BestEffort,
};

// What storing a record's tokens leaves to its settings file: the accounts
// ("idToken", "refreshToken") whose token the credential store could not
// take under TokenWrite::BestEffort. The file keeps those tokens.
struct TokensForFile {
    std::vector<std::string> accounts;
};

struct Settings {
    std::string microphone = "default";
    std::string whisper_model = "cloud-indic-v1";
    std::string model_dir;
    std::string toggle_hotkey = "CmdOrCtrl+Shift+Space";
    std::string push_to_talk_hotkey = "CapsLock";
    std::string language = "en";
    std::string initial_prompt;
    bool save_transcriptions = true;
    bool keep_audio_clips = false;
    std::string fixup_hotkey = "CmdOrCtrl+Shift+Semicolon";
    bool streaming_captions = false;
    std::uint32_t vad_silence_ms = 0;
    bool login_startup = false;
    bool start_hidden_on_login = true;
    bool prewarm_microphone = true;
    bool form_aware_dictation = true;
    std::string cloud_language = default_cloud_language();
    std::string cloud_mode = default_cloud_mode();
    // Account fields: only sign-in and sign-out change them.
    std::string google_sub;
    std::string google_email;
    std::string google_given_name;
    std::string google_family_name;
    std::string google_name;
    std::string google_picture;
    std::string id_token;
    std::int64_t id_token_expires_at = 0;
    std::string refresh_token;

    static Settings defaults();

    // Reads `dir`/"config.json"; never fails (defaults for a missing or
    // refused file). May rewrite the file to migrate a value, drop retired
    // keys or move tokens into the credential store. A file open to other
    // users loses those permissions (keep_file_private).
    static Settings load(const std::filesystem::path& dir, platform::CredentialStore& store);

    // Stores the tokens in the credential store and writes the record (without
    // the tokens) to `dir`/"config.json", replacing the file atomically. A
    // file there that cannot be read is kept first (keep_unreadable_settings_file,
    // one log line when the copy is made now); when it cannot be kept, the
    // save fails and the file stays. Every save hands the tokens to `store`:
    // a store that remembers what it holds (auth::RememberedCredentials)
    // spares the desktop's store a write of unchanged tokens.
    Status save(const std::filesystem::path& dir, platform::CredentialStore& store,
                TokenWrite tokens = TokenWrite::Required) const;

    // save() in its two steps, for a caller that must not wait for the
    // credential store while it holds a lock the file is written under.
    // store_tokens makes `dir` and hands the tokens to `store` (save's steps
    // before the file; its failure is save's); write_file then writes the
    // record, with the tokens `left` names, into `dir` (made as store_tokens
    // makes it, for a record whose tokens go to the store later). save() is
    // the two in a row.
    Result<TokensForFile> store_tokens(const std::filesystem::path& dir, platform::CredentialStore& store,
                                       TokenWrite tokens = TokenWrite::Required) const;
    Status write_file(const std::filesystem::path& dir, const TokensForFile& left = {}) const;

    Settings clone() const { return *this; }

    bool operator==(const Settings&) const = default;
};

// Reads a record from a JSON value by the file's rules: an object by key or an
// array by position; unknown keys ignored; repeated keys and wrong types refused.
Result<Settings> settings_from_json(const json::Node& value);
Result<Settings> settings_from_json_text(std::string_view text);

// The 25 keys that leave the process (everything but the two tokens), in order.
nlohmann::ordered_json settings_to_json(const Settings& s);
// The file's layout: two-space indent, no newline after the closing brace.
std::string settings_file_text(const Settings& s);
// The compact form sent to the main page.
std::string settings_reply_json(const Settings& s);

// A settings file that could not be read, kept beside "config.json" so that
// no save replaces the user's only copy.
struct KeptSettingsFile {
    // The copy: "config.json.bad", or when that name already holds another
    // file, the first free one of "config.json.bad-2", "config.json.bad-3", ...
    std::filesystem::path path;
    // Made by this call; false when an identical copy was already there.
    bool made_now = false;
    // Why the file could not be read: the reader's or the system's words.
    std::string reason;
};

// When `dir`/"config.json" is a file that cannot be read as settings (the
// reader refuses it, or the system will not read it), keeps it beside under
// the name above and answers where: a copy of a file we can read; a second
// name (hard link) for one we cannot, or, where no link can be made (a file
// of another user, a file system without links), the file itself renamed. Nothing when there is no such file or it
// reads as a record. Errors: the system's message when no copy can be made.
Result<std::optional<KeptSettingsFile>> keep_unreadable_settings_file(const std::filesystem::path& dir);

// "The settings file \"{file}\" could not be read ({reason}); it is kept as
// \"{copy}\"": one log line's words, naming both files.
std::string describe_kept_settings_file(const std::filesystem::path& dir, const KeptSettingsFile& kept);

namespace settings_detail {
// Called after the new file's contents were written and flushed, right
// before it replaces the old one. Tests use it to stop there.
extern void (*before_replace_hook)();
// Makes the second name of a file that cannot be read: ::link, unless a
// test stands in a failure.
extern int (*link_file)(const char* from, const char* to);
}  // namespace settings_detail

}  // namespace quorvel
