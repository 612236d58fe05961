/*
 * Carries the Google account between a finished sign-in, the settings record and the status shown
 * as JSON. Filling, comparing, copying and clearing go through for_each_account_field, so a field
 * added there is covered by all four. current_status and to_json_value name their fields by hand
 * and have to be extended separately.
 */
#include "auth/account.hpp"

namespace quorvel::auth {
namespace {

// The settings record holds an unset field as an empty string; the status holds it as nullopt,
// which or_null turns into JSON null.
std::optional<std::string> unless_empty(const std::string& value) {
    if (value.empty()) {
        return std::nullopt;
    }
    return value;
}

nlohmann::ordered_json or_null(const std::optional<std::string>& value) {
    if (!value) {
        return nullptr;
    }
    return *value;
}

}  // namespace

nlohmann::ordered_json to_json_value(const SigninStatus& status) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["signed_in"] = status.signed_in;
    out["email"] = or_null(status.email);
    out["google_sub"] = or_null(status.google_sub);
    out["given_name"] = or_null(status.given_name);
    out["family_name"] = or_null(status.family_name);
    out["name"] = or_null(status.name);
    out["picture"] = or_null(status.picture);
    return out;
}

void apply_patch(Settings& settings, const SigninPatch& patch) {
    for_each_account_field([&](auto field, auto from) { settings.*field = patch.*from; });
}

bool same_account(const Settings& a, const Settings& b) {
    bool same = true;
    // The lambda is generic because the members differ in type: strings and a 64-bit expiry.
    for_each_account_field([&](auto field, auto) { same = same && a.*field == b.*field; });
    return same;
}

void copy_account(const Settings& from, Settings& to) {
    for_each_account_field([&](auto field, auto) { to.*field = from.*field; });
}

SigninStatus current_status(const Settings& settings) {
    SigninStatus status;
    // An incomplete record yields the default status, so an email still stored in it is not
    // reported.
    if (settings.google_sub.empty() || settings.id_token.empty() || settings.refresh_token.empty()) {
        return status;
    }
    status.signed_in = true;
    status.google_sub = settings.google_sub;
    status.email = unless_empty(settings.google_email);
    status.given_name = unless_empty(settings.google_given_name);
    status.family_name = unless_empty(settings.google_family_name);
    status.name = unless_empty(settings.google_name);
    status.picture = unless_empty(settings.google_picture);
    return status;
}

void clear_account(Settings& settings) { apply_patch(settings, SigninPatch{}); }

}  // namespace quorvel::auth
