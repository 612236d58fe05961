#include "auth/token_handoff.hpp"

#include <cstdio>

#include "runtime.hpp"

namespace quorvel::auth {

TokenHandOff::TokenHandOff(Guarded<Settings>& settings, const std::filesystem::path& data_dir,
                           const std::shared_ptr<platform::CredentialStore>& store)
    : settings_(settings), data_dir_(data_dir), store_(store) {}

TokenHandOff::~TokenHandOff() { wait_for_tasks(); }

std::unique_lock<std::mutex> TokenHandOff::take_turn() { return std::unique_lock<std::mutex>(writes_); }

void TokenHandOff::store_held() {
    std::lock_guard<std::mutex> order(writes_);
    Settings held;
    {
        auto record = settings_.lock();
        if (!record) {
            std::fprintf(stderr, "[quorvel] Could not store the sign-in tokens: %s\n", record.message().c_str());
            return;
        }
        held = (*record)->clone();
    }
    // Best effort: the file was written without the tokens of an account
    // that changed, and a store out of reach has already said why.
    Result<TokensForFile> left = make_error(kNoCredentialStore);
    if (store_) {
        left = held.store_tokens(data_dir_, *store_, TokenWrite::BestEffort);
    }
    if (!left) {
        std::fprintf(stderr, "[quorvel] Could not store the sign-in tokens: %s\n", left.message().c_str());
    }
}

Status TokenHandOff::start_storing_held() {
    enter();
    Status started = runtime::spawn("sign-in tokens", [this] {
        struct Leave {
            TokenHandOff& owner;
            ~Leave() { owner.leave(); }
        } leave{*this};
        store_held();
    });
    if (!started) {
        leave();
    }
    return started;
}

void TokenHandOff::enter() {
    std::lock_guard<std::mutex> held(tasks_mutex_);
    ++tasks_;
}

// Told under the lock: once the waiter sees none, the task touches nothing
// of the owner any more.
void TokenHandOff::leave() {
    std::lock_guard<std::mutex> held(tasks_mutex_);
    if (--tasks_ == 0) {
        no_task_.notify_all();
    }
}

bool TokenHandOff::wait_for_tasks(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> held(tasks_mutex_);
    return no_task_.wait_for(held, limit, [this] { return tasks_ == 0; });
}

void TokenHandOff::wait_for_tasks() {
    std::unique_lock<std::mutex> held(tasks_mutex_);
    no_task_.wait(held, [this] { return tasks_ == 0; });
}

}  // namespace quorvel::auth
