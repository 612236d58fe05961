// The one application state, and the paths the shell derives from it.
#pragma once

#include <filesystem>
#include <memory>

#include "db/db.hpp"
#include "recorder/recorder.hpp"
#include "settings.hpp"
#include "transcribe/mod.hpp"
#include "util/guarded.hpp"

namespace quorvel {

// Created once at start-up and reached by the commands and the hotkey and
// listener tasks for the life of the process.
struct AppState {
    AppState(std::shared_ptr<Transcriber> transcriber, std::shared_ptr<Db> store, DictationDesktop desktop,
             Settings current, std::filesystem::path data);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    Recorder recorder;
    // The current settings, behind the settings lock: copy, replace or
    // update the record, and take no other lock while holding it.
    Guarded<Settings> settings;
    // The per-user data directory joined with "com.quorvel.app".
    std::filesystem::path data_dir;
    // The same store the recorder holds.
    std::shared_ptr<Db> db;
};

// The folder for models and kept clips: the `modelDir` setting, trimmed,
// when it is not empty, else the data directory. Creates nothing.
std::filesystem::path model_storage_dir(const Settings& settings, const std::filesystem::path& data_dir);
std::filesystem::path model_storage_dir(const Settings& settings, const AppState& state);

}  // namespace quorvel
