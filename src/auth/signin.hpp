// One complete Google sign-in, from the browser to the account data that
// the account commands store.
#pragma once

#include <cstdint>
#include <functional>

#include "auth/account.hpp"
#include "auth/oauth.hpp"
#include "util/result.hpp"

namespace quorvel::auth {

// The answer of start_google_signin in a build without a client identifier.
inline constexpr const char* kSigninNotConfigured =
    "Google sign-in is not configured in this build: it was built without an OAuth client identifier";

// The account data of a finished flow. The expiry is `now` plus the token's
// lifetime, counted as at least 60 seconds; absent optional claims become
// empty strings.
SigninPatch build_patch(const oauth::TokenSet& tokens, const oauth::IdTokenClaims& claims, std::int64_t now);

// Runs the whole flow and reads the ID token: blocking, for the sign-in
// worker thread only. Fails with the flow's error text.
Result<SigninPatch> run_signin(const oauth::FlowConfig& config);

// The flow the start_google_signin command runs, or an empty function when
// the configuration has no client identifier (sign-in not configured).
std::function<Result<SigninPatch>()> signin_runner(oauth::FlowConfig config);

}  // namespace quorvel::auth
