// An in-memory credential store for tests.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credential_store.hpp"
#include "util/guarded.hpp"

namespace quorvel::platform {

class MemoryCredentialStore final : public CredentialStore {
public:
    // What every call answers while the store is unavailable.
    static constexpr const char* kUnavailableMessage =
        "The name org.freedesktop.secrets was not provided by any .service files";

    using Key = std::pair<std::string, std::string>;  // (service, account)
    using Items = std::map<Key, std::string>;

    Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
    Result<bool> contains(std::string_view service, std::string_view account) override;
    Status write(std::string_view service, std::string_view account, std::string_view secret) override;
    Status remove(std::string_view service, std::string_view account) override;

    // While set, every call fails with kUnavailableMessage and changes nothing.
    void set_unavailable(bool unavailable);
    // While set, every write fails with `message` and changes nothing, as a
    // locked keyring whose unlock dialog the user dismissed; the other
    // calls are answered. nullopt: writes are taken again.
    void refuse_writes(std::optional<std::string> message);

    // A copy of the stored items, for inspection.
    Items items();
    // How many read, contains, write and remove calls came, answered or
    // refused.
    std::size_t calls();
    // How many of them were read calls (which would read a secret and may
    // unlock a real store).
    std::size_t reads();
    // How many of them were contains calls.
    std::size_t presence_checks();
    // How many of them were write calls.
    std::size_t writes();
    // Puts an item in place directly, bypassing the unavailable switch.
    void put(std::string service, std::string account, std::string secret);
    // Runs `during` inside every later call, before it is answered, with
    // the store's own lock free: a test sees there what the caller holds
    // while a real store would keep it waiting. Empty: nothing runs.
    void run_during_calls(std::function<void()> during);

private:
    struct State {
        Items items;
        bool unavailable = false;
        std::optional<std::string> write_refusal;
        std::size_t calls = 0;
        std::size_t reads = 0;
        std::size_t presence_checks = 0;
        std::size_t writes = 0;
        std::function<void()> during;
    };
    // Counts the call (`counter` of State, or none) and runs the hook.
    void begin_call(std::size_t State::*counter);

    Guarded<State> state_;
};

}  // namespace quorvel::platform
