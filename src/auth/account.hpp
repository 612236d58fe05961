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

// The nine account fields of the settings record, each with the field of
// the sign-in patch that fills it: the one list that copying, comparing,
// filling and emptying the account go through. `visit` is called with a
// pointer to the record's member and one to the patch's, in this order.
template <typename Visit>
void for_each_account_field(Visit&& visit) {
    visit(&Settings::google_sub, &SigninPatch::google_sub);
    visit(&Settings::google_email, &SigninPatch::email);
    visit(&Settings::google_given_name, &SigninPatch::given_name);
    visit(&Settings::google_family_name, &SigninPatch::family_name);
    visit(&Settings::google_name, &SigninPatch::name);
    visit(&Settings::google_picture, &SigninPatch::picture);
    visit(&Settings::id_token, &SigninPatch::id_token);
    visit(&Settings::refresh_token, &SigninPatch::refresh_token);
    visit(&Settings::id_token_expires_at, &SigninPatch::id_token_expires_at);
}

// Replaces the nine account fields with the patch's values.
void apply_patch(Settings& settings, const SigninPatch& patch);

// Whether the two records hold the same account, all nine fields alike.
bool same_account(const Settings& a, const Settings& b);
// The nine account fields of `from`, written over those of `to`.
void copy_account(const Settings& from, Settings& to);

// Signed out unless googleSub, idToken and refreshToken are all set; the
// expiry is not consulted.
SigninStatus current_status(const Settings& settings);

// Empties the nine account fields (expiry 0).
void clear_account(Settings& settings);

}  // namespace quorvel::auth
