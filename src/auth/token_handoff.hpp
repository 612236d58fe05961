// The hand-off of the sign-in tokens to the credential store (the desktop's
// keyring, through RememberedCredentials): the order of the writes, the
// tasks that store the held record's tokens after a change of the account,
// and the wait for those tasks at the program's end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/credential_store.hpp"
#include "settings.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace quorvel::auth {

inline constexpr const char* kNoCredentialStore = "no credential store to keep the sign-in tokens in";

// Reads the held settings record and the credential store where its owner
// keeps them, when it uses them: the owner may replace the store. Going
// away, it waits for its tasks.
class TokenHandOff {
public:
    TokenHandOff(Guarded<Settings>& settings, const std::filesystem::path& data_dir,
                 const std::shared_ptr<platform::CredentialStore>& store);
    ~TokenHandOff();
    TokenHandOff(const TokenHandOff&) = delete;
    TokenHandOff& operator=(const TokenHandOff&) = delete;

    // A turn of the writes, held by whoever hands the store the tokens of an
    // account that the held record names or is about to name (a sign-in
    // across storing its tokens and taking the account; store_held), so that
    // the last of them leaves the store holding the held record's tokens.
    // Taken before the settings lock, never on the main thread: a write can
    // wait for the user at the keyring's unlock dialog.
    std::unique_lock<std::mutex> take_turn();

    // Hands the store the tokens of the held record as it is once the turn
    // is free: after a sign-out, removes them. Failures are logged
    // (TokenWrite::BestEffort).
    void store_held();
    // store_held on a task of its own, for a change of the account on a
    // thread that must not wait for the credential store. Fails only when
    // no task can be started.
    Status start_storing_held();

    // For the program's end: waits at most `limit` for the tasks under way
    // and answers whether none is left.
    bool wait_for_tasks(std::chrono::milliseconds limit);
    // Returns once no task is under way.
    void wait_for_tasks();

private:
    void enter();
    void leave();

    Guarded<Settings>& settings_;
    const std::filesystem::path& data_dir_;
    const std::shared_ptr<platform::CredentialStore>& store_;
    std::mutex writes_;
    std::mutex tasks_mutex_;
    std::condition_variable no_task_;
    int tasks_ = 0;
};

}  // namespace quorvel::auth
