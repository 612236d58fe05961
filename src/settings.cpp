#include "settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "util/private_files.hpp"
#include "util/text.hpp"

namespace quorvel {

namespace settings_detail {
void (*before_replace_hook)() = nullptr;
int (*link_file)(const char* from, const char* to) = ::link;
}  // namespace settings_detail

std::string default_cloud_language() { return "unknown"; }
std::string default_cloud_mode() { return "transcribe"; }

Settings Settings::defaults() { return Settings{}; }

namespace {

using Member = std::variant<std::string Settings::*, bool Settings::*, std::uint32_t Settings::*,
                            std::int64_t Settings::*>;

struct Field {
    std::string_view key;
    Member member;
    bool in_file;  // the two tokens never leave the process through JSON
};

// Declaration order: the order of the array form and of every writer.
const std::array<Field, 27> kFields = {{
    {"microphone", &Settings::microphone, true},
    {"whisperModel", &Settings::whisper_model, true},
    {"modelDir", &Settings::model_dir, true},
    {"toggleHotkey", &Settings::toggle_hotkey, true},
    {"pushToTalkHotkey", &Settings::push_to_talk_hotkey, true},
    {"language", &Settings::language, true},
    {"initialPrompt", &Settings::initial_prompt, true},
    {"saveTranscriptions", &Settings::save_transcriptions, true},
    {"keepAudioClips", &Settings::keep_audio_clips, true},
    {"fixupHotkey", &Settings::fixup_hotkey, true},
    {"streamingCaptions", &Settings::streaming_captions, true},
    {"vadSilenceMs", &Settings::vad_silence_ms, true},
    {"loginStartup", &Settings::login_startup, true},
    {"startHiddenOnLogin", &Settings::start_hidden_on_login, true},
    {"prewarmMicrophone", &Settings::prewarm_microphone, true},
    {"formAwareDictation", &Settings::form_aware_dictation, true},
    {"cloudLanguage", &Settings::cloud_language, true},
    {"cloudMode", &Settings::cloud_mode, true},
    {"googleSub", &Settings::google_sub, true},
    {"googleEmail", &Settings::google_email, true},
    {"googleGivenName", &Settings::google_given_name, true},
    {"googleFamilyName", &Settings::google_family_name, true},
    {"googleName", &Settings::google_name, true},
    {"googlePicture", &Settings::google_picture, true},
    {"idToken", &Settings::id_token, false},
    {"idTokenExpiresAt", &Settings::id_token_expires_at, true},
    {"refreshToken", &Settings::refresh_token, false},
}};

constexpr std::string_view kTokenAccounts[] = {"idToken", "refreshToken"};

std::string& token_field(Settings& s, std::string_view account) {
    return account == "idToken" ? s.id_token : s.refresh_token;
}
const std::string& token_field(const Settings& s, std::string_view account) {
    return account == "idToken" ? s.id_token : s.refresh_token;
}

std::optional<std::size_t> field_index(std::string_view key) {
    if (key == "hotkey") {
        key = "toggleHotkey";
    }
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (kFields[i].key == key) {
            return i;
        }
    }
    return std::nullopt;
}

Status read_field(Settings& s, const Field& f, const json::Node& v) {
    return std::visit(
        [&](auto member) -> Status {
            using T = std::remove_reference_t<decltype(s.*member)>;
            if constexpr (std::is_same_v<T, std::string>) {
                auto r = json::read_string(v);
                if (!r) return r.error();
                s.*member = std::move(r).value();
            } else if constexpr (std::is_same_v<T, bool>) {
                auto r = json::read_bool(v);
                if (!r) return r.error();
                s.*member = r.value();
            } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                auto r = json::read_u32(v);
                if (!r) return r.error();
                s.*member = r.value();
            } else {
                auto r = json::read_i64(v);
                if (!r) return r.error();
                s.*member = r.value();
            }
            return ok_status();
        },
        f.member);
}

// The whole file, or nothing when it cannot be opened or read to its end
// (missing, a folder, an I/O error; `error`, when given, gets the errno).
// Plain reads: a stream would throw from a failed read instead of answering it.
std::optional<std::string> read_file(const std::filesystem::path& path, int* error = nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error != nullptr) {
            *error = errno;
        }
        return std::nullopt;
    }
    std::string data;
    char buf[8192];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            if (error != nullptr) {
                *error = errno;
            }
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// The record a file's text holds, or the reason it is refused.
Result<std::pair<Settings, json::Node>> parse_file_text(const std::string& text) {
    if (!text::is_valid_utf8(text)) {
        return make_error("stream did not contain valid UTF-8");
    }
    auto node = json::parse(text);
    if (!node) {
        return node.error();
    }
    auto s = settings_from_json(node.value());
    if (!s) {
        return s.error();
    }
    return std::make_pair(std::move(s).value(), std::move(node).value());
}

bool has_top_level_key(const json::Node& n, std::string_view key) {
    if (n.kind != json::Node::Kind::Object) {
        return false;
    }
    for (const auto& [k, v] : n.members) {
        if (k == key) {
            return true;
        }
    }
    return false;
}

std::string errno_message(int err) { return std::error_code(err, std::generic_category()).message(); }

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return make_error(errno_message(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
}

// Writes `data` to a new file beside `target`, flushes it and renames it over
// `target`, so a crash leaves either the old or the new file.
Status replace_file(const std::filesystem::path& target, std::string_view data) {
    std::string tmpl = target.string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        return make_error(errno_message(errno));
    }
    const std::filesystem::path tmp = tmpl;
    auto fail = [&](int err) -> Status {
        ::close(fd);
        ::unlink(tmp.c_str());
        return make_error(errno_message(err));
    };
    if (::fchmod(fd, 0600) != 0) {
        return fail(errno);
    }
    if (auto st = write_all(fd, data); !st) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return st;
    }
    if (::fsync(fd) != 0) {
        return fail(errno);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return make_error(errno_message(err));
    }
    if (settings_detail::before_replace_hook != nullptr) {
        settings_detail::before_replace_hook();
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return make_error(errno_message(err));
    }
    const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return ok_status();
}

// Leftovers of a save that was interrupted before its rename.
void remove_stale_temp_files(const std::filesystem::path& dir) {
    std::error_code ec;
    const std::string prefix = std::string(kSettingsFileName) + ".tmp-";
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
            std::filesystem::remove(it->path(), ec);
        }
    }
}

// The name of the n-th copy of an unreadable settings file (n from 1).
std::filesystem::path kept_name(const std::filesystem::path& dir, int n) {
    std::string name = std::string(kSettingsFileName) + ".bad";
    if (n > 1) {
        name += "-" + std::to_string(n);
    }
    return dir / name;
}

// Names to try before giving up; far more than a person keeps by hand.
constexpr int kKeptNames = 1000;

}  // namespace

Result<std::optional<KeptSettingsFile>> keep_unreadable_settings_file(const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / kSettingsFileName;
    struct stat file_stat {};
    if (::stat(file.c_str(), &file_stat) != 0 || !S_ISREG(file_stat.st_mode)) {
        // Missing, or not a file a save could replace (a folder: the save
        // itself fails).
        return std::optional<KeptSettingsFile>();
    }
    int read_error = 0;
    const std::optional<std::string> text = read_file(file, &read_error);
    std::string reason;
    if (text) {
        auto parsed = parse_file_text(*text);
        if (parsed) {
            return std::optional<KeptSettingsFile>();
        }
        reason = parsed.message();
    } else {
        reason = errno_message(read_error);
    }

    for (int n = 1; n <= kKeptNames; ++n) {
        const std::filesystem::path kept = kept_name(dir, n);
        struct stat kept_stat {};
        if (::lstat(kept.c_str(), &kept_stat) == 0) {
            // Taken: by this very file, kept before?
            const bool same = text ? read_file(kept) == text
                                   : kept_stat.st_dev == file_stat.st_dev && kept_stat.st_ino == file_stat.st_ino;
            if (same) {
                return std::optional<KeptSettingsFile>(KeptSettingsFile{kept, false, reason});
            }
            continue;
        }
        if (errno != ENOENT) {
            return make_error(errno_message(errno));
        }
        // A file we can read is copied; one we cannot gets a second name.
        if (text) {
            if (Status copied = replace_file(kept, *text); !copied) {
                return copied.error();
            }
        } else if (settings_detail::link_file(file.c_str(), kept.c_str()) != 0) {
            // No second name (a file of another user, a file system without
            // hard links): the folder is ours, so the file itself moves aside.
            // A save then writes a new file in its place.
            const int link_error = errno;
            if (::rename(file.c_str(), kept.c_str()) != 0) {
                return make_error(errno_message(link_error) + "; " + errno_message(errno));
            }
        }
        return std::optional<KeptSettingsFile>(KeptSettingsFile{kept, true, reason});
    }
    return make_error("no free name beside " + file.string() + " to keep it under");
}

std::string describe_kept_settings_file(const std::filesystem::path& dir, const KeptSettingsFile& kept) {
    return "The settings file \"" + (dir / kSettingsFileName).string() + "\" could not be read (" + kept.reason +
           "); it is kept as \"" + kept.path.string() + "\"";
}

Result<Settings> settings_from_json(const json::Node& value) {
    Settings s;
    if (value.kind == json::Node::Kind::Array) {
        if (value.items.size() > kFields.size()) {
            return make_error("invalid length " + std::to_string(value.items.size()) +
                              ", expected fewer elements in array");
        }
        for (std::size_t i = 0; i < value.items.size(); ++i) {
            if (auto st = read_field(s, kFields[i], value.items[i]); !st) {
                return st.error();
            }
        }
        return s;
    }
    if (value.kind != json::Node::Kind::Object) {
        return json::invalid_type(value, "struct Settings");
    }
    std::array<bool, kFields.size()> seen{};
    for (const auto& [key, v] : value.members) {
        const auto idx = field_index(key);
        if (!idx) {
            continue;
        }
        if (seen[*idx]) {
            return make_error("duplicate field `" + std::string(kFields[*idx].key) + "`");
        }
        seen[*idx] = true;
        if (auto st = read_field(s, kFields[*idx], v); !st) {
            return st.error();
        }
    }
    return s;
}

Result<Settings> settings_from_json_text(std::string_view text) {
    auto node = json::parse(text);
    if (!node) {
        return node.error();
    }
    return settings_from_json(node.value());
}

nlohmann::ordered_json settings_to_json(const Settings& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const Field& f : kFields) {
        if (!f.in_file) {
            continue;
        }
        std::visit([&](auto member) { out[std::string(f.key)] = s.*member; }, f.member);
    }
    return out;
}

std::string settings_file_text(const Settings& s) {
    return settings_to_json(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// The file's text with the tokens of `with_tokens` ("idToken",
// "refreshToken") written in their places too.
std::string settings_file_text_with(const Settings& s, const std::vector<std::string>& with_tokens) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const Field& f : kFields) {
        bool wanted = f.in_file;
        for (const std::string& token : with_tokens) {
            wanted = wanted || f.key == token;
        }
        if (wanted) {
            std::visit([&](auto member) { out[std::string(f.key)] = s.*member; }, f.member);
        }
    }
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string settings_reply_json(const Settings& s) {
    return settings_to_json(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Settings Settings::load(const std::filesystem::path& dir, platform::CredentialStore& store) {
    // Leftovers of a save interrupted before its rename. Cleared here, while
    // no other thread runs, and never by a save: it could take the temporary
    // file of another save in progress.
    remove_stale_temp_files(dir.empty() ? std::filesystem::path(".") : dir);
    // The file names the user's account: theirs alone, as every save writes
    // it, also when it was put here open to others.
    keep_file_private(dir / kSettingsFileName);

    const auto text = read_file(dir / kSettingsFileName);
    if (!text) {
        return Settings::defaults();
    }
    auto parsed = parse_file_text(*text);
    if (!parsed) {
        return Settings::defaults();
    }
    Settings s = std::move(parsed.value().first);
    const json::Node& node = parsed.value().second;

    // Tokens written by an older version sit in the file in clear text. A
    // signed-out record has no use for them: they are dropped rather than
    // moved into the credential store.
    const bool file_holds_tokens = has_top_level_key(node, "idToken") || has_top_level_key(node, "refreshToken");
    if (s.google_sub.empty() && file_holds_tokens) {
        s.id_token.clear();
        s.refresh_token.clear();
    }
    bool rewritten = false;

    if (!s.google_sub.empty()) {
        for (std::string_view account : kTokenAccounts) {
            auto item = store.read(kCredentialService, account);
            if (item && item.value()) {
                token_field(s, account) = *item.value();
            }
        }
    }

    if (s.push_to_talk_hotkey == "CmdOrCtrl+Shift+Enter") {
        s.push_to_talk_hotkey = "CapsLock";
        if (auto st = s.save(dir, store); st) {
            rewritten = true;
            std::printf("[quorvel] Migrated push_to_talk_hotkey: CmdOrCtrl+Shift+Enter -> CapsLock\n");
            std::fflush(stdout);
        } else {
            std::fprintf(stderr, "[quorvel] Failed to migrate push_to_talk_hotkey to CapsLock: %s\n",
                         st.message().c_str());
        }
    }

    bool has_legacy = false;
    for (std::string_view key : LEGACY_KEYS) {
        has_legacy = has_legacy || has_top_level_key(node, key);
    }
    if (has_legacy) {
        if (auto st = s.save(dir, store); !st) {
            std::fprintf(stderr, "[quorvel] Failed to scrub legacy keys from config: %s\n", st.message().c_str());
        } else {
            rewritten = true;
        }
    }

    // A save above already took the tokens out of the file.
    if (file_holds_tokens && !rewritten) {
        if (auto st = s.save(dir, store); !st) {
            std::fprintf(stderr, "[quorvel] Failed to move sign-in tokens out of config: %s\n", st.message().c_str());
        }
    }
    return s;
}

Status Settings::save(const std::filesystem::path& dir, platform::CredentialStore& store, TokenWrite tokens) const {
    auto left = store_tokens(dir, store, tokens);
    if (!left) {
        return left.error();
    }
    return write_file(dir, left.value());
}

Result<TokensForFile> Settings::store_tokens(const std::filesystem::path& dir, platform::CredentialStore& store,
                                             TokenWrite tokens) const {
    // The folder we create for the settings is private to the user; parents
    // get the usual permissions.
    if (auto st = make_private_folder(dir); !st) {
        return st.error();
    }

    const bool signed_out = google_sub.empty();
    TokensForFile left;
    std::optional<Error> write_failure;
    std::optional<Error> remove_failure;
    for (std::string_view account : kTokenAccounts) {
        const std::string& token = token_field(*this, account);
        if (!token.empty()) {
            if (auto st = store.write(kCredentialService, account, token); !st) {
                if (tokens == TokenWrite::Required) {
                    return st.error();
                }
                if (!write_failure) {
                    write_failure = st.error();
                }
                left.accounts.emplace_back(account);
            }
        } else if (signed_out) {
            // Deleting is best effort: an unreachable store must not stop a
            // signed-out record from being saved.
            if (auto st = store.remove(kCredentialService, account); !st && !remove_failure) {
                remove_failure = st.error();
            }
        }
    }
    if (write_failure) {
        std::fprintf(stderr,
                     "[quorvel] Could not store the sign-in tokens in the credential store; they stay in the "
                     "settings file: %s\n",
                     write_failure->message.c_str());
    } else if (remove_failure) {
        std::fprintf(stderr, "[quorvel] Could not remove the sign-in tokens from the credential store: %s\n",
                     remove_failure->message.c_str());
    }
    return left;
}

Status Settings::write_file(const std::filesystem::path& dir, const TokensForFile& left) const {
    if (auto st = make_private_folder(dir); !st) {
        return st.error();
    }
    auto kept = keep_unreadable_settings_file(dir);
    if (!kept) {
        return kept.error();
    }
    if (kept.value() && kept.value()->made_now) {
        std::fprintf(stderr, "[quorvel] %s\n", describe_kept_settings_file(dir, *kept.value()).c_str());
    }
    return replace_file(dir / kSettingsFileName, settings_file_text_with(*this, left.accounts));
}

}  // namespace quorvel
