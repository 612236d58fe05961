// The credential store as the program uses it: what it last read or wrote
// is remembered, so that a save that keeps the same sign-in tokens writes
// nothing to the desktop's store and reads nothing from it. Writing there
// can cost the user a dialog (a keyring without a default collection asks
// for a new password on every write), and so can reading from a locked
// keyring (it asks to be unlocked); the save waits behind the dialog. Only
// whether the item is still there is asked, which raises no dialog.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credential_store.hpp"
#include "util/guarded.hpp"

namespace quorvel::auth {

// Thread-safe. Only answers the underlying store gave are remembered: a
// failed call is asked again next time, except a refused write (below).
// No call waits for another's answer from the store: a save that only looks
// for its items does not wait behind a write that waits for the user.
class RememberedCredentials final : public platform::CredentialStore {
public:
    explicit RememberedCredentials(std::shared_ptr<platform::CredentialStore> store);

    // Asks the store and remembers its answer.
    Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
    // Asks the store; nothing is remembered (the answer names no secret).
    Result<bool> contains(std::string_view service, std::string_view account) override;
    // Nothing is written when the store holds `secret` already: what was
    // last written or read is confirmed by the item's presence (contains)
    // first, so an item that was removed outside this program is written
    // again. The secret is not read back: an item whose secret was replaced
    // outside is taken as it is.
    // A write the store refused (the user dismissed the keyring's unlock
    // dialog, say) is not tried again with the same secret while this
    // object lives: its failure is answered at once, so that the caller
    // keeps the secret elsewhere and no dialog comes back at every save.
    // Another secret for the item is written as usual.
    Status write(std::string_view service, std::string_view account, std::string_view secret) override;
    // Nothing is asked when the store is known to hold no such item.
    Status remove(std::string_view service, std::string_view account) override;

private:
    using Key = std::pair<std::string, std::string>;

    // A write the store refused.
    struct Refusal {
        std::string secret;
        std::string message;
    };
    // The calls on one item that were handed to the store.
    struct Calls {
        std::uint64_t started = 0;
        int under_way = 0;
    };
    struct Memory {
        // Per item: the secret the store holds, or nullopt for no item.
        std::map<Key, std::optional<std::string>> known;
        std::map<Key, Refusal> refused;
        std::map<Key, Calls> calls;
    };

    // A call on an item handed to the store: which one it was, and whether
    // it was the only one under way on the item when it started.
    struct Ticket {
        std::uint64_t number = 0;
        bool alone = false;
    };
    // Counts the call in before it goes to the store; nullopt when the
    // memory is unusable (then nothing is remembered of it).
    std::optional<Ticket> take_off(const Key& key);
    // Counts the call out once the store answered, and answers whether no
    // other call on the item overlapped it: only then does the answer say
    // what the store holds (otherwise it may have kept either's change).
    // `memory` is the held memory.
    static bool landed_alone(Memory& memory, const Key& key, const Ticket& ticket);

    std::shared_ptr<platform::CredentialStore> store_;
    Guarded<Memory> memory_;
};

}  // namespace quorvel::auth
