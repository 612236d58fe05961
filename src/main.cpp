// quorvel start-up. The window system, tray, hotkeys and pages join this
// sequence as they are built; for now it builds the application state over
// the Linux desktop (store, settings, transcription client, microphone,
// clipboard, keys, focused window) and reports what it found.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app_state.hpp"
#include "audio/capture.hpp"
#include "db/db.hpp"
#include "platform/linux/pulse_audio_input.hpp"
#include "platform/linux/secret_credential_store.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_frontmost_window.hpp"
#include "platform/linux/xtest_key_sender.hpp"
#include "platform/paths.hpp"
#include "settings.hpp"
#include "transcribe/cloud.hpp"

int main(int argc, char** argv) {
    using namespace quorvel;
    const bool startup_launch = argc > 1 && std::string(argv[1]) == "--startup";

    // HTTP must be set up before any thread starts.
    init_http();

    const std::filesystem::path data_dir =
        platform::user_data_dir().value_or(std::filesystem::path(".")) / "com.quorvel.app";

    platform::SecretCredentialStore credentials;
    Settings settings = Settings::load(data_dir, credentials);

    auto db = Db::open(data_dir);
    if (!db) {
        std::fprintf(stderr, "[quorvel] Failed to open database at %s: %s; using an in-memory store\n",
                     data_dir.c_str(), db.message().c_str());
        db = Db::open_at(":memory:");
        if (!db) {
            std::fprintf(stderr, "[quorvel] Failed to open an in-memory database: %s\n", db.message().c_str());
            return 1;
        }
    }

    std::shared_ptr<Transcriber> transcriber = CloudTranscriber::from_env();
    auto audio_input = std::make_shared<platform::PulseAudioInput>();
    DictationDesktop desktop = DictationDesktop::over(audio_input, std::make_shared<platform::X11Clipboard>(),
                                                      std::make_shared<platform::XTestKeySender>(),
                                                      std::make_shared<platform::X11FrontmostWindow>());
    AppState state(transcriber, db.value(), std::move(desktop), settings, data_dir);

    std::printf("[quorvel] data directory %s%s\n", data_dir.c_str(), startup_launch ? " (launched at login)" : "");
    std::printf("[quorvel] settings: toggle %s, push-to-talk %s, language %s\n", settings.toggle_hotkey.c_str(),
                settings.push_to_talk_hotkey.c_str(), settings.language.c_str());
    log_compiled_backend();
    for (const MicDevice& mic : list_microphones(*audio_input)) {
        std::printf("[quorvel] microphone: %s%s\n", mic.name.c_str(), mic.is_default ? " (default)" : "");
    }
    if (auto health = state.db->health(); health) {
        std::printf("[quorvel] store: %lld dictations, %lld corrections, %lld terms, %lld profiles, %lld snippets\n",
                    static_cast<long long>(health->transcriptions), static_cast<long long>(health->corrections),
                    static_cast<long long>(health->vocabulary), static_cast<long long>(health->app_profiles),
                    static_cast<long long>(health->snippets));
    } else {
        std::fprintf(stderr, "[quorvel] store health: %s\n", health.message().c_str());
    }
    return 0;
}
