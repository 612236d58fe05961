/*
 * Runs the sign-in flow, decodes the ID token it returned, and joins tokens and claims into one
 * patch with a computed expiry. The first step that fails ends the chain with its own error. A
 * missing client identifier is caught before the flow starts.
 */
#include "auth/signin.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "util/clock.hpp"

namespace quorvel::auth {
namespace {

constexpr std::uint64_t kMinLifetime = 60;

}  // namespace

SigninPatch build_patch(const oauth::TokenSet& tokens, const oauth::IdTokenClaims& claims, std::int64_t now) {
    const std::uint64_t lifetime = std::max(tokens.expires_in, kMinLifetime);
    constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
    // Seconds left up to the largest time value; a negative `now` counts as 0, so the subtraction
    // cannot overflow.
    const auto room = static_cast<std::uint64_t>(kLatest - std::max<std::int64_t>(now, 0));
    SigninPatch patch;
    patch.google_sub = claims.sub;
    patch.email = claims.email;
    patch.given_name = claims.given_name.value_or("");
    patch.family_name = claims.family_name.value_or("");
    patch.name = claims.name.value_or("");
    patch.picture = claims.picture.value_or("");
    patch.id_token = tokens.id_token;
    patch.refresh_token = tokens.refresh_token;
    // With `now` 1000 and expires_in 10, the lifetime is 60 and the expiry 1060; a lifetime that
    // does not fit is capped.
    patch.id_token_expires_at = lifetime >= room ? kLatest : now + static_cast<std::int64_t>(lifetime);
    return patch;
}

Result<SigninPatch> run_signin(const oauth::FlowConfig& config) {
    if (config.client_id.empty()) {
        return make_error(kSigninNotConfigured);
    }
    auto tokens = oauth::run_pkce_flow(config);
    if (!tokens) {
        return tokens.error();
    }
    auto claims = oauth::decode_id_token(tokens->id_token);
    if (!claims) {
        return claims.error();
    }
    // Read after the flow, so time spent in the browser does not shorten the lifetime.
    const std::int64_t now = config.now ? config.now() : quorvel::now();
    return build_patch(tokens.value(), claims.value(), now);
}

std::function<Result<SigninPatch>()> signin_runner(oauth::FlowConfig config) {
    if (config.client_id.empty()) {
        return {};
    }
    return [config = std::move(config)] { return run_signin(config); };
}

}  // namespace quorvel::auth
