// Credential store on the desktop's Secret Service (GNOME Keyring, KWallet...)
// through libsecret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace quorvel::platform {

// One item per (service, account): the item carries the string attributes
// "service" and "account" under the schema "com.quorvel.app.Token", lives in
// the default collection and holds the token text as its secret.
//
// Every call is synchronous and blocks until the Secret Service answers. The
// calls may come from any thread. Failures carry the platform's message.
class SecretCredentialStore final : public CredentialStore {
public:
    // Unlocks the item's collection when it is locked, which can raise the
    // desktop's unlock dialog and wait for the user.
    Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
    // Searches without unlocking: answers at once, also while the
    // collection is locked.
    Result<bool> contains(std::string_view service, std::string_view account) override;
    Status write(std::string_view service, std::string_view account, std::string_view secret) override;
    Status remove(std::string_view service, std::string_view account) override;
};

}  // namespace quorvel::platform
