// The user's Google account as the settings record holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "settings.hpp"

namespace quorvel::auth {

// The account data of one finished sign-in.
struct SigninPatch {
    std::string google_sub;
    std::string email;
    std::string given_name;
    std::string family_name;
    std::string name;
    std::string picture;
    std::string id_token;
    std::string refresh_token;
    std::int64_t id_token_expires_at = 0;
};

// The account as shown to the user; absent strings are written as null.
struct SigninStatus {
    bool signed_in = false;
    std::optional<std::string> email;
    std::optional<std::string> google_sub;
    std::optional<std::string> given_name;
    std::optional<std::string> family_name;
    std::optional<std::string> name;
    std::optional<std::string> picture;

    bool operator==(const SigninStatus&) const = default;
};

// Keys signed_in, email, google_sub, given_name, family_name, name, picture.
nlohmann::ordered_json to_json_value(const SigninStatus& status);

// Replaces the nine account fields with the patch's values.
void apply_patch(Settings& settings, const SigninPatch& patch);

// Signed out unless googleSub, idToken and refreshToken are all set; the
// expiry is not consulted.
SigninStatus current_status(const Settings& settings);

// Empties the nine account fields (expiry 0).
void clear_account(Settings& settings);

}  // namespace quorvel::auth
