#include "app_state.hpp"

#include <cstdio>
#include <utility>

#include "runtime.hpp"
#include "util/text.hpp"

namespace quorvel {

AppState::AppState(std::shared_ptr<Transcriber> transcriber, std::shared_ptr<Db> store, DictationDesktop desktop,
                   Settings current, std::filesystem::path data,
                   std::shared_ptr<platform::CredentialStore> credential_store)
    : recorder(std::move(transcriber), store, std::move(desktop)),
      settings(std::move(current)),
      data_dir(std::move(data)),
      db(std::move(store)),
      credentials(std::move(credential_store)) {}

AppState::~AppState() { token_stores.wait_until_none(); }

void StateTasks::enter() {
    std::lock_guard<std::mutex> held(mutex_);
    ++running_;
}

// Told under the lock: once the waiter sees none, this task touches
// nothing of the state any more.
void StateTasks::leave() {
    std::lock_guard<std::mutex> held(mutex_);
    if (--running_ == 0) {
        none_.notify_all();
    }
}

void StateTasks::wait_until_none() {
    std::unique_lock<std::mutex> held(mutex_);
    none_.wait(held, [this] { return running_ == 0; });
}

bool StateTasks::wait_until_none_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> held(mutex_);
    return none_.wait_for(held, limit, [this] { return running_ == 0; });
}

namespace {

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

namespace {
constexpr const char* kNoCredentialStore = "no credential store to keep the sign-in tokens in";
}  // namespace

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

void store_held_tokens(AppState& state) {
    std::lock_guard<std::mutex> order(state.token_writes);
    Settings held;
    {
        auto record = state.settings.lock();
        if (!record) {
            std::fprintf(stderr, "[quorvel] Could not store the sign-in tokens: %s\n", record.message().c_str());
            return;
        }
        held = (*record)->clone();
    }
    // Best effort: the file was written without the tokens of an account
    // that changed, and a store out of reach has already said why.
    if (auto left = store_settings_tokens(state, held, TokenWrite::BestEffort); !left) {
        std::fprintf(stderr, "[quorvel] Could not store the sign-in tokens: %s\n", left.message().c_str());
    }
}

Status start_storing_held_tokens(AppState& state) {
    state.token_stores.enter();
    Status started = runtime::spawn("sign-in tokens", [&state] {
        struct Leave {
            StateTasks& tasks;
            ~Leave() { tasks.leave(); }
        } leave{state.token_stores};
        store_held_tokens(state);
    });
    if (!started) {
        state.token_stores.leave();
    }
    return started;
}

std::filesystem::path model_storage_dir(const Settings& settings, const std::filesystem::path& data_dir) {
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
