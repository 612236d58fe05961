// Start-up before the event loop: the command line, the data directory, the
// store with its in-memory fallback, and the model pre-warm thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "platform/credential_store.hpp"
#include "platform/running_copy.hpp"
#include "settings.hpp"
#include "transcribe/mod.hpp"
#include "util/result.hpp"

namespace quorvel::shell {

inline constexpr const char* kBundleIdentifier = "com.quorvel.app";

// True when any argument (the program path included) is exactly "--startup".
bool startup_flag(const std::vector<std::string>& args);

// The first step of start-up, before the settings, the store or anything of
// the desktop is opened: whether this process runs. With `automation` every
// start runs on its own (each WebDriver check starts its own program) and
// the running copy is not claimed. Otherwise, when another copy runs, it is
// asked to show its main window, "[quorvel] Already running: showing its
// window" goes to standard output and the answer is 0, the exit status the
// caller ends with at once (1, with the reason on standard error, when the
// other copy could not be asked). A claim that fails is written to standard
// error and this process runs, as does every start when the session offers
// no way to tell. nullopt: run.
std::optional<int> hand_over_to_running_copy(platform::RunningCopy& copy, bool automation);

// The per-user data directory (or "." when the platform reports none)
// joined with "com.quorvel.app". Creates nothing.
std::filesystem::path data_dir_from(const std::optional<std::filesystem::path>& user_data_dir);

// Start-up, beside Settings::load: when "config.json" is there but cannot be
// read (the record then starts from the defaults), keeps it beside before
// any save replaces it, writes one line naming both files to standard error
// and answers the message that tells the user, once, that the settings were
// reset and where the old file is. Nothing for a missing or readable file.
std::optional<std::string> keep_unreadable_settings(const std::filesystem::path& data_dir);

// Db::open on the data directory; on failure the WARNING line and an
// in-memory store, the file left as it is, and `user_notice` (when given)
// gets the message that tells the user, once, that history and learning are
// not kept this session and where the file is. Fails only when the
// in-memory store cannot be opened ("in-memory sqlite must succeed: {error}").
Result<std::shared_ptr<Db>> open_store(const std::filesystem::path& data_dir,
                                       std::optional<std::string>* user_notice = nullptr);

// What a start that goes on has opened in its data folder.
struct DataFolderStart {
    // Set when this start ends here, with that exit status: another copy
    // uses the folder, and nothing below was read or opened.
    std::optional<int> exit_status;
    Settings settings;
    std::shared_ptr<Db> store;
    // What the user is told once, oldest first: the settings were reset,
    // the store is kept in memory.
    std::vector<std::string> notices;
};

// The start-up steps over the data folder, in this order: one copy per data
// folder (keep_one_copy_per_data_folder, whose claim creates the folder
// private to the user), the settings (Settings::load with `credentials`,
// then keep_unreadable_settings), the store (open_store). Fails only as
// open_store fails.
Result<DataFolderStart> open_data_folder(platform::RunningCopy& copy, const std::filesystem::path& data_dir,
                                         platform::CredentialStore& credentials, bool automation);

// The model pre-warm thread's body: `model_dir` ends in a separator. Skips
// when the directory cannot be read, else loads the engine once.
void prewarm_model(const std::filesystem::path& model_dir, const std::shared_ptr<Transcriber>& engine);
// Starts prewarm_model on a detached thread; fails when no thread starts.
Status start_model_prewarm(std::filesystem::path model_dir, std::shared_ptr<Transcriber> engine);

}  // namespace quorvel::shell
