// The secure store that keeps the sign-in tokens outside the settings file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvel::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret stored for (service, account); absent when there is no item.
    // A store that is locked may ask the user to unlock it first.
    virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
    // Whether there is an item for (service, account). Reads no secret and
    // unlocks nothing, so it never asks the user anything.
    virtual Result<bool> contains(std::string_view service, std::string_view account) = 0;
    // Adds the item, or replaces the secret of the existing one.
    virtual Status write(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // Deletes the item; a missing item is no error.
    virtual Status remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace quorvel::platform
