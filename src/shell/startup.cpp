/*
 * Takes a launch from the check for a running copy to loaded settings and an open store, and
 * separately loads the speech model in the background. open_data_folder fixes the order: an exit
 * status from the copy check stops it before the settings or the store are opened. A settings file
 * or a store that fails to open gives a line on standard error and a notice for the user, and the
 * launch goes on with a fallback. The model load runs on its own thread, so its caller learns only
 * whether that thread started.
 */
#include "shell/startup.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "runtime.hpp"
#include "settings.hpp"
#include "shell/one_copy.hpp"

namespace quorvel::shell {
namespace {

// The path in double quotes, with quotes, backslashes, control characters
// and bytes above 0x7F that are not part of a UTF-8 character escaped, so
// that the WARNING line stays one readable line.
std::string quoted_path(const std::filesystem::path& path) {
    // Works on the raw bytes of the path, since a POSIX file name need not be valid UTF-8.
    const std::string& raw = path.native();
    std::string out = "\"";
    // Fixed width, highest digit first: hex(0x1b, 2) shifts by 4 for "1", then by 0 for "b".
    auto hex = [](unsigned value, int digits) {
        static const char* kDigits = "0123456789abcdef";
        std::string s;
        for (int i = digits - 1; i >= 0; --i) {
            s += kDigits[(value >> (4 * i)) & 0xFu];
        }
        return s;
    };
    std::size_t i = 0;
    while (i < raw.size()) {
        // Unsigned, because a plain char may be signed: 0xC3 would then be negative and fall into
        // the control character branch.
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u{" + hex(c, 2) + "}";
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // A well-formed UTF-8 sequence is copied whole; a stray byte is escaped.
            std::size_t len = 0;
            // Leads 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upwards would pass
            // U+10FFFF. These and lone continuation bytes keep len at 0 and end up escaped.
            if (c >= 0xC2 && c <= 0xDF) {
                len = 2;
            } else if (c >= 0xE0 && c <= 0xEF) {
                len = 3;
            } else if (c >= 0xF0 && c <= 0xF4) {
                len = 4;
            }
            // The length test comes first so that no read below runs past the end. A path ending
            // in E2 82 lacks its third byte, so it comes out as \xe2\x82.
            bool whole = len != 0 && i + len <= raw.size();
            for (std::size_t k = 1; whole && k < len; ++k) {
                whole = (static_cast<unsigned char>(raw[i + k]) & 0xC0u) == 0x80u;
            }
            if (whole && len == 3) {
                const auto c1 = static_cast<unsigned char>(raw[i + 1]);
                // No overlong forms and no surrogates.
                whole = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
            } else if (whole && len == 4) {
                const auto c1 = static_cast<unsigned char>(raw[i + 1]);
                // F0 followed by less than 0x90 would be an overlong form, and F4 followed by 0x90
                // or more would lie above U+10FFFF.
                whole = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
            }
            if (whole) {
                out.append(raw, i, len);
                i += len;
                continue;
            }
            // Only the lead byte is escaped and the scan resumes at the very next one, so E2 41
            // gives \xe2A and the letter is not swallowed.
            out += "\\x" + hex(c, 2);
        }
        ++i;
    }
    out += '"';
    return out;
}

}  // namespace

// An empty answer means start-up goes on; a number is the status this process should exit with.
// Under automation no claim is made at all.
std::optional<int> hand_over_to_running_copy(platform::RunningCopy& copy, bool automation) {
    if (automation) {
        return std::nullopt;
    }
    // Two levels: the result tells whether the check worked, its value whether this process got
    // the claim. A check that fails lets the program start rather than lock the user out.
    auto claimed = copy.claim();
    if (!claimed) {
        std::fprintf(stderr, "[quorvel] Cannot tell whether quorvel runs already (%s); starting anyway\n",
                     claimed.message().c_str());
        return std::nullopt;
    }
    if (claimed.value()) {
        return std::nullopt;
    }
    if (Status asked = copy.ask_to_show(); !asked) {
        std::fprintf(stderr, "[quorvel] Already running, but its window could not be shown: %s\n",
                     asked.message().c_str());
        return 1;
    }
    std::fputs("[quorvel] Already running: showing its window\n", stdout);
    std::fflush(stdout);
    return 0;
}

// Matches the whole argument exactly, so "--startup=1" does not count.
bool startup_flag(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--startup") {
            return true;
        }
    }
    return false;
}

// Without a user data folder the path is relative to the current directory.
std::filesystem::path data_dir_from(const std::optional<std::filesystem::path>& user_data_dir) {
    return user_data_dir.value_or(std::filesystem::path(".")) / kBundleIdentifier;
}

// Gives the text to show the user, or nothing when no file had to be kept. The log line and the
// notice are worded separately: only the log quotes and escapes the path.
std::optional<std::string> keep_unreadable_settings(const std::filesystem::path& data_dir) {
    auto kept = keep_unreadable_settings_file(data_dir);
    const std::filesystem::path file = data_dir / kSettingsFileName;
    if (!kept) {
        // The file stays where it is; a save will try to keep it again and
        // fails rather than replace it.
        std::fprintf(stderr,
                     "[quorvel] The settings file %s could not be read and could not be kept beside it (%s); "
                     "starting with the default settings\n",
                     quoted_path(file).c_str(), kept.message().c_str());
        return "Your settings could not be read, so quorvel started with the default settings. The old settings "
               "file is still at " +
               file.string() + ".";
    }
    if (!kept.value()) {
        return std::nullopt;
    }
    std::fprintf(stderr, "[quorvel] %s; starting with the default settings\n",
                 describe_kept_settings_file(data_dir, *kept.value()).c_str());
    return "Your settings could not be read, so quorvel started with the default settings. The old settings "
           "file is kept at " +
           kept.value()->path.string() + ".";
}

// Fails only if the in-memory database cannot be opened either. The notice is written only once
// that fallback is open, and user_notice may be null.
Result<std::shared_ptr<Db>> open_store(const std::filesystem::path& data_dir,
                                       std::optional<std::string>* user_notice) {
    auto opened = Db::open(data_dir);
    if (opened) {
        return opened;
    }
    std::fprintf(stderr,
                 "[quorvel] WARNING: failed to open learning DB at %s: %s. Falling back to in-memory DB; "
                 "learning data will not persist this session.\n",
                 quoted_path(data_dir).c_str(), opened.message().c_str());
    auto memory = Db::open_at(":memory:");
    if (!memory) {
        return make_error("in-memory sqlite must succeed: " + memory.message());
    }
    if (user_notice != nullptr) {
        *user_notice = "Your history and learning could not be opened, so quorvel is not keeping them this "
                       "session: what you dictate now is gone when quorvel quits. The store file is left as it "
                       "was at " +
                       (data_dir / "quorvel.sqlite").string() + ".";
    }
    return memory;
}

Result<DataFolderStart> open_data_folder(platform::RunningCopy& copy, const std::filesystem::path& data_dir,
                                         platform::CredentialStore& credentials, bool automation) {
    DataFolderStart start;
    // Must come before the settings and the store are opened, so that a process about to exit
    // leaves both alone.
    start.exit_status = keep_one_copy_per_data_folder(copy, data_dir, automation);
    if (start.exit_status) {
        return start;
    }
    start.settings = Settings::load(data_dir, credentials);
    // A settings file that could not be read is kept before any save
    // replaces it.
    if (std::optional<std::string> notice = keep_unreadable_settings(data_dir)) {
        start.notices.push_back(std::move(*notice));
    }
    std::optional<std::string> store_notice;
    // Runs after the settings step, so a settings notice precedes a store notice in the list.
    auto store = open_store(data_dir, &store_notice);
    if (!store) {
        return store.error();
    }
    start.store = std::move(store).value();
    if (store_notice) {
        start.notices.push_back(std::move(*store_notice));
    }
    return start;
}

void prewarm_model(const std::filesystem::path& model_dir, const std::shared_ptr<Transcriber>& engine) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(model_dir, ec);
    // Any error while looking, not just a missing folder, skips the load. run_setup passes the
    // path with a trailing separator, so on POSIX a plain file of that name is not taken for the
    // folder.
    if (ec || !std::filesystem::exists(st)) {
        std::fputs("[quorvel] Skipping pre-warm: model not downloaded yet\n", stdout);
        std::fflush(stdout);
        return;
    }
    // A null engine becomes a failed status, so it is logged below like a failed load.
    Status loaded = engine ? engine->ensure_loaded(model_dir) : Status(make_error("no transcription engine"));
    if (loaded) {
        std::fputs("[quorvel] Whisper model pre-warmed\n", stdout);
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "[quorvel] Pre-warm failed: %s\n", loaded.message().c_str());
    }
}

// The status covers only the start of the thread; run_setup returns a failure here as its own,
// while a failed load is just logged.
Status start_model_prewarm(std::filesystem::path model_dir, std::shared_ptr<Transcriber> engine) {
    // The task owns its path and a share of the engine, so both outlive this call.
    Status started = runtime::spawn("model pre-warm", [dir = std::move(model_dir), engine = std::move(engine)]() {
        try {
            prewarm_model(dir, engine);
        } catch (...) {
            // An exception thrown during the load is logged here and goes no further than the
            // task.
            std::fprintf(stderr, "[quorvel] Pre-warm failed: %s\n",
                         runtime::describe_failure(std::current_exception()).c_str());
        }
    });
    if (!started) {
        return make_error("internal error: the model pre-warm thread cannot be started: " + started.message());
    }
    return ok_status();
}

}  // namespace quorvel::shell
