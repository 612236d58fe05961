/*
 * Builds the shared application state, queues user notices in two lists, and carries settings to
 * the data directory and the credential store. Each notice list is filled and emptied under its
 * own lock, so a message is handed out once. A save can run whole, or as a token step whose result
 * the later file step needs.
 */
#include "app_state.hpp"

#include <utility>

#include "util/text.hpp"

namespace quorvel {

// Members are initialised in declaration order, so the recorder copies `store` before `db` takes
// it by move. Declaring `db` first would hand the recorder an empty pointer.
AppState::AppState(std::shared_ptr<Transcriber> transcriber, std::shared_ptr<Db> store, DictationDesktop desktop,
                   Settings current, std::filesystem::path data,
                   std::shared_ptr<platform::CredentialStore> credential_store)
    : recorder(std::move(transcriber), store, std::move(desktop)),
      settings(std::move(current)),
      data_dir(std::move(data)),
      db(std::move(store)),
      credentials(std::move(credential_store)) {}

namespace {

// When the lock cannot be had, the message is dropped and the caller is not told.
void add_notice(Guarded<std::vector<std::string>>& list, std::string message) {
    if (auto notices = list.lock()) {
        (*notices)->push_back(std::move(message));
    }
}

std::vector<std::string> take_notices(Guarded<std::vector<std::string>>& list) {
    auto notices = list.lock();
    if (!notices) {
        return {};
    }
    return std::exchange(**notices, {});
}

}  // namespace

void add_pending_notice(AppState& state, std::string message) { add_notice(state.pending_notices, std::move(message)); }

std::vector<std::string> take_pending_notices(AppState& state) { return take_notices(state.pending_notices); }

void add_page_notice(AppState& state, std::string message) { add_notice(state.page_notices, std::move(message)); }

std::vector<std::string> take_page_notices(AppState& state) { return take_notices(state.page_notices); }

using auth::kNoCredentialStore;

Status save_settings_file(AppState& state, const Settings& settings, TokenWrite tokens) {
    if (!state.credentials) {
        return make_error(kNoCredentialStore);
    }
    return settings.save(state.data_dir, *state.credentials, tokens);
}

Result<TokensForFile> store_settings_tokens(AppState& state, const Settings& settings, TokenWrite tokens) {
    if (!state.credentials) {
        return make_error(kNoCredentialStore);
    }
    return settings.store_tokens(state.data_dir, *state.credentials, tokens);
}

Status write_settings_file(AppState& state, const Settings& settings, const TokensForFile& left) {
    return settings.write_file(state.data_dir, left);
}

std::filesystem::path model_storage_dir(const Settings& settings, const std::filesystem::path& data_dir) {
    // A `model_dir` of spaces alone trims to empty and so selects the data directory, while "  /m
    // " gives "/m".
    const std::string_view trimmed = text::trim(settings.model_dir);
    if (!trimmed.empty()) {
        return std::filesystem::path(std::string(trimmed));
    }
    return data_dir;
}

std::filesystem::path model_storage_dir(const Settings& settings, const AppState& state) {
    return model_storage_dir(settings, state.data_dir);
}

}  // namespace quorvel
