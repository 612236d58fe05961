// The credential store as the program uses it: what it last read or wrote
// is remembered, so that a save that keeps the same sign-in tokens writes
// nothing to the desktop's store and reads nothing from it. Writing there
// can cost the user a dialog (a keyring without a default collection asks
// for a new password on every write), and so can reading from a locked
// keyring (it asks to be unlocked); the save waits behind the dialog. Only
// whether the item is still there is asked, which raises no dialog.
#pragma once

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
// failed call is asked again next time.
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
    Status write(std::string_view service, std::string_view account, std::string_view secret) override;
    // Nothing is asked when the store is known to hold no such item.
    Status remove(std::string_view service, std::string_view account) override;

private:
    using Key = std::pair<std::string, std::string>;
    // Per item: the secret the store holds, or nullopt for no item.
    using Known = std::map<Key, std::optional<std::string>>;

    std::shared_ptr<platform::CredentialStore> store_;
    Guarded<Known> known_;
};

}  // namespace quorvel::auth
