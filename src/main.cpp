// quorvel start-up. The window system, hotkeys and the dictation engine join
// this sequence as they are built; for now it loads the settings and opens
// the store, and reports what it found.
#include <cstdio>
#include <filesystem>
#include <string>

#include "db/db.hpp"
#include "platform/linux/secret_credential_store.hpp"
#include "platform/paths.hpp"
#include "settings.hpp"

int main(int argc, char** argv) {
    using namespace quorvel;
    const bool startup_launch = argc > 1 && std::string(argv[1]) == "--startup";

    const std::filesystem::path data_dir =
        platform::user_data_dir().value_or(std::filesystem::path(".")) / "com.quorvel.app";

    platform::SecretCredentialStore credentials;
    const Settings settings = Settings::load(data_dir, credentials);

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

    auto health = db.value()->health();
    std::printf("[quorvel] data directory %s%s\n", data_dir.c_str(), startup_launch ? " (launched at login)" : "");
    std::printf("[quorvel] settings: toggle %s, push-to-talk %s, language %s\n", settings.toggle_hotkey.c_str(),
                settings.push_to_talk_hotkey.c_str(), settings.language.c_str());
    if (health) {
        std::printf("[quorvel] store: %lld dictations, %lld corrections, %lld terms, %lld profiles, %lld snippets\n",
                    static_cast<long long>(health->transcriptions), static_cast<long long>(health->corrections),
                    static_cast<long long>(health->vocabulary), static_cast<long long>(health->app_profiles),
                    static_cast<long long>(health->snippets));
    } else {
        std::fprintf(stderr, "[quorvel] store health: %s\n", health.message().c_str());
    }
    return 0;
}
