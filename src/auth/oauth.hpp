// The OAuth 2.0 authorization-code flow with PKCE (RFC 7636, S256) against
// Google: the random values, the authorization URL, the token exchange and
// the reading of the ID token's claims.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvel::oauth {

// What one flow talks to, and how long it waits. `defaults()` takes the
// endpoints and the client from the build settings; tests use services of
// their own and millisecond limits.
struct FlowConfig {
    std::string auth_url;
    std::string token_url;
    std::string client_id;
    // Empty: the token request carries no client_secret field.
    std::string client_secret;
    // From the start of the wait for the browser's redirect.
    std::chrono::milliseconds callback_timeout{std::chrono::seconds(120)};
    // The whole token request.
    std::chrono::milliseconds token_timeout{std::chrono::seconds(15)};
    // Opens the authorization URL in the user's browser; fails with the
    // system's text.
    std::function<Status(std::string_view url)> open_browser;
    // Whole Unix seconds (the ID-token expiry is counted from it).
    std::function<std::int64_t()> now;

    static FlowConfig defaults(std::function<Status(std::string_view url)> open_browser);
};

// Bytes as base64url (RFC 4648 section 5) without "=" padding.
std::string b64url_encode(std::string_view bytes);
// The inverse; refuses "=", any byte outside the alphabet and a length that
// leaves a single character over.
Result<std::string> b64url_decode(std::string_view text);

// `n` bytes of the system's secure random source as base64url.
Result<std::string> random_b64url(std::size_t n);

// The S256 code challenge of a verifier: base64url of its SHA-256 digest.
std::string code_challenge(std::string_view verifier);

struct Pkce {
    std::string verifier;   // 86 characters (64 random bytes)
    std::string challenge;  // 43 characters
    std::string state;      // 22 characters (16 random bytes)
};
Result<Pkce> make_pkce();

// The application/x-www-form-urlencoded byte serializer: A-Z a-z 0-9 * - . _
// kept, space as "+", every other byte as %XX (upper-case hexadecimal).
std::string form_encode(std::string_view value);

// "http://127.0.0.1:{port}/callback".
std::string redirect_uri(std::uint16_t port);

// The authorization endpoint with the ten query parameters in their order.
std::string authorization_url(const FlowConfig& config, std::string_view redirect, const Pkce& pkce);

// The token request body: grant_type, code, code_verifier, client_id,
// client_secret (only when the build has one), redirect_uri.
std::string token_request_body(const FlowConfig& config, std::string_view code, std::string_view verifier,
                               std::string_view redirect);

// What the token exchange hands back.
struct TokenSet {
    std::string id_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;
};

// Reads a token reply body (whatever its HTTP status) into the token set or
// the flow's error text: "token parse: ...", "google token error: {} ({})",
// "missing id_token", "missing refresh_token (need prompt=consent)".
Result<TokenSet> read_token_reply(std::string_view body);

// Posts the token request and reads the reply.
Result<TokenSet> exchange_code(const FlowConfig& config, std::string_view code, std::string_view verifier,
                               std::string_view redirect);

struct IdTokenClaims {
    std::string sub;
    std::string email;
    std::optional<std::string> name;
    std::optional<std::string> given_name;
    std::optional<std::string> family_name;
    std::optional<std::string> picture;
};

// Reads the claims without verifying the signature or the expiry: the token
// comes straight from the token endpoint over HTTPS in answer to our own
// request. Fails with "decode id_token: " and the reason.
Result<IdTokenClaims> decode_id_token(std::string_view token);

// Steps one to six of a sign-in: PKCE values, listener, browser, callback,
// token exchange.
Result<TokenSet> run_pkce_flow(const FlowConfig& config);

}  // namespace quorvel::oauth
