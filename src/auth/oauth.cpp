/*
 * Signs a user in through the browser and turns the answer into tokens. run_pkce_flow drives the
 * steps: it makes the random values, binds a listener, opens the authorization URL, waits for the
 * code, and hands that to exchange_code, whose reply read_token_reply judges. The steps share no
 * mutable state; the verifier, the state value and the redirect address are passed along as
 * arguments and must stay the same for one whole flow. The first step that fails ends the flow
 * with its error text. Decoding the ID token is separate: run_pkce_flow returns the token as text,
 * and decode_id_token reads claims from it on request.
 */
#include "auth/oauth.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <climits>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "auth/loopback.hpp"
#include "build_settings.hpp"
#include "transcribe/cloud.hpp"
#include "util/clock.hpp"
#include "util/json_strict.hpp"
#include "util/web_request.hpp"

namespace quorvel::oauth {
namespace {

// A character's index here is its 6-bit value, so the order must stay in step with the ranges in
// b64url_value.
constexpr std::string_view kB64UrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// A token reply is a few kilobytes; anything far beyond is not one.
constexpr std::size_t kMaxTokenReplyBytes = 1 << 20;
// Lifetime in seconds, used when the reply leaves out "expires_in" or gives it as null.
constexpr std::uint64_t kDefaultLifetime = 3600;

// Answers 0 to 63, or -1 for any character outside the alphabet, "=" included. The offsets 26 and
// 52 skip the letters placed earlier: "b" gives 1 + 26 = 27.
int b64url_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '-') {
        return 62;
    }
    if (c == '_') {
        return 63;
    }
    return -1;
}

// Finds the first member of that name. The pointer refers into the object's own tree, so it is
// valid only while that tree lives. Callers run refuse_duplicates first, which makes the first
// match the only one.
const json::Node* member(const json::Node& object, std::string_view name) {
    for (const auto& m : object.members) {
        if (m.first == name) {
            return &m.second;
        }
    }
    return nullptr;
}

// A named member given twice makes the object unreadable; other members are
// ignored.
Status refuse_duplicates(const json::Node& object, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        int seen = 0;
        for (const auto& m : object.members) {
            // The count goes up only on a name match, because && skips the increment otherwise;
            // the second match ends the search.
            if (m.first == name && ++seen > 1) {
                return make_error("duplicate field `" + std::string(name) + "`");
            }
        }
    }
    return ok_status();
}

// A string member that may be absent or null.
Result<std::optional<std::string>> optional_string(const json::Node& object, std::string_view name) {
    const json::Node* m = member(object, name);
    if (m == nullptr) {
        return std::optional<std::string>();
    }
    return json::read_opt_string(*m);
}

// Adds one pair, with "&" before it unless the string is still empty. Only the value is encoded,
// so keys must be plain names: appending "state" with "a b" to "x=1" gives "x=1&state=a+b".
void append_pair(std::string& out, std::string_view key, std::string_view value) {
    if (!out.empty()) {
        out.push_back('&');
    }
    out.append(key);
    out.push_back('=');
    out.append(form_encode(value));
}

// Every field is optional because success and error replies carry different members. Parsing only
// checks types; read_token_reply decides which absences matter.
struct TokenResponse {
    std::optional<std::string> id_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
};

Result<TokenResponse> parse_token_response(std::string_view body) {
    auto root = json::parse(body);
    if (!root) {
        return root.error();
    }
    const json::Node& n = root.value();
    if (n.kind != json::Node::Kind::Object) {
        return json::invalid_type(n, "struct TokenResponse");
    }
    // Must come before the fields are read, since member would silently take the first of two
    // equal names.
    if (Status s = refuse_duplicates(n, {"id_token", "refresh_token", "expires_in", "error", "error_description"});
        !s) {
        return s.error();
    }
    TokenResponse out;
    // Pairs each string member with the address of its field in the result, so one loop body fills
    // all four.
    for (auto [name, field] : {std::pair{"id_token", &out.id_token}, std::pair{"refresh_token", &out.refresh_token},
                               std::pair{"error", &out.error},
                               std::pair{"error_description", &out.error_description}}) {
        auto v = optional_string(n, name);
        if (!v) {
            return v.error();
        }
        *field = std::move(v).value();
    }
    // A null lifetime counts as absent. Anything else must be an unsigned integer, so a quoted
    // "3600" is refused rather than converted.
    if (const json::Node* m = member(n, "expires_in"); m != nullptr && m->kind != json::Node::Kind::Null) {
        if (m->kind != json::Node::Kind::UInt) {
            return json::invalid_type(*m, "u64");
        }
        out.expires_in = m->u;
    }
    return out;
}

// Deleters for the unique_ptr handles in exchange_code, so that each early return there still
// releases what libcurl allocated.
struct CurlFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Filled by write_reply during the transfer. The flag records why the transfer was stopped, which
// the libcurl result code alone would not tell.
struct ReplyBody {
    std::string bytes;
    bool too_large = false;
};

// libcurl calls this once for each piece of the body, so the limit is tested against what has
// already been gathered plus the new piece. A body of exactly the limit is accepted.
std::size_t write_reply(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<ReplyBody*>(user);
    const std::size_t n = size * count;
    if (reply->bytes.size() + n > kMaxTokenReplyBytes) {
        reply->too_large = true;
        // Returning fewer bytes than were offered makes libcurl abort the transfer with a write
        // error.
        return 0;
    }
    reply->bytes.append(data, n);
    return n;
}

// Takes the oldest entry off OpenSSL's error queue. The queue can be empty, for instance when
// random_b64url refuses a size without calling OpenSSL, and then a fixed text stands in.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        return "the secure random source failed";
    }
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

}  // namespace

// The two timeouts are not set here and keep the initial values from the struct's declaration.
FlowConfig FlowConfig::defaults(std::function<Status(std::string_view url)> open_browser) {
    FlowConfig config;
    config.auth_url = std::string(build::kSigninAuthUrl);
    config.token_url = std::string(build::kSigninTokenUrl);
    config.client_id = std::string(build::kSigninClientId);
    config.client_secret = std::string(build::kSigninClientSecret);
    config.open_browser = std::move(open_browser);
    config.now = [] { return quorvel::now(); };
    return config;
}

std::string b64url_encode(std::string_view bytes) {
    std::string out;
    // Four characters for three bytes, rounded up, with no room for padding: 32 bytes need (128 +
    // 2) / 3 = 43.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    // Each round splits 24 bits into four groups of 6. The bytes are made unsigned first, because
    // a negative char would shift into a wrong table index.
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        const auto b2 = static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kB64UrlAlphabet[b0 >> 2]);
        out.push_back(kB64UrlAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)]);
        out.push_back(kB64UrlAlphabet[((b1 & 0x0f) << 2) | (b2 >> 6)]);
        out.push_back(kB64UrlAlphabet[b2 & 0x3f]);
    }
    // One or two bytes may remain. Their last group is filled up with zero bits on the right: "M"
    // (0x4D) gives 19 and 16, so "TQ"; "Ma" gives 19, 22 and 4, so "TWE".
    const std::size_t left = bytes.size() - i;
    if (left == 1) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        out.push_back(kB64UrlAlphabet[b0 >> 2]);
        out.push_back(kB64UrlAlphabet[(b0 & 0x03) << 4]);
    } else if (left == 2) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        out.push_back(kB64UrlAlphabet[b0 >> 2]);
        out.push_back(kB64UrlAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)]);
        out.push_back(kB64UrlAlphabet[(b1 & 0x0f) << 2]);
    }
    return out;
}

Result<std::string> b64url_decode(std::string_view text) {
    // A single leftover character holds only 6 bits, too few for a byte, so no encoding has such a
    // length.
    if (text.size() % 4 == 1) {
        return make_error("invalid base64url length");
    }
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int v = b64url_value(text[i]);
        if (v < 0) {
            return make_error("invalid base64url character at offset " + std::to_string(i));
        }
        // Bits collect at the low end and a byte is taken as soon as 8 are there. For "TWE", T and
        // W make 12 bits: the upper 8 are 0x4D, "M", and 4 stay; E raises them to 10, giving "a"
        // with 2 left over. Older bits running off the top do no harm, as at most the low 12 are
        // read.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xffu));
        }
    }
    return out;
}

Result<std::string> random_b64url(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    // RAND_bytes takes an int, so the size is tested before the cast could change it. Only a
    // return of 1 means the buffer was filled.
    if (n > static_cast<std::size_t>(INT_MAX) || RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
        return make_error("random: " + openssl_error());
    }
    return b64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The hash runs over the verifier's encoded characters, not the random bytes behind them, because
// those characters are what the token request later sends for comparison.
std::string code_challenge(std::string_view verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return b64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<Pkce> make_pkce() {
    auto verifier = random_b64url(64);
    if (!verifier) {
        return verifier.error();
    }
    auto state = random_b64url(16);
    if (!state) {
        return state.error();
    }
    Pkce pkce;
    // The challenge has to be computed before the next line moves the verifier out.
    pkce.challenge = code_challenge(verifier.value());
    pkce.verifier = std::move(verifier).value();
    pkce.state = std::move(state).value();
    return pkce;
}

std::string form_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        // Explicit ranges keep the result independent of the locale. "~" is not in the set and
        // becomes "%7E".
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                          c == '-' || c == '.' || c == '_';
        if (kept) {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            // Unsigned, so that bytes from 0x80 up index the table correctly: 0xC3 splits into 12
            // and 3 and becomes "%C3".
            const auto b = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0f]);
        }
    }
    return out;
}

std::string redirect_uri(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/callback"; }

// The query is joined with a fixed "?", so auth_url must not carry a query of its own. Only the
// challenge goes into the URL; the verifier stays here until the token request.
std::string authorization_url(const FlowConfig& config, std::string_view redirect, const Pkce& pkce) {
    std::string query;
    append_pair(query, "response_type", "code");
    append_pair(query, "client_id", config.client_id);
    append_pair(query, "redirect_uri", redirect);
    // decode_id_token fails without an email claim, so "email" has to stay in the scope.
    append_pair(query, "scope", "openid email profile");
    append_pair(query, "state", pkce.state);
    append_pair(query, "code_challenge", pkce.challenge);
    append_pair(query, "code_challenge_method", "S256");
    // Offline access together with the consent prompt asks for a refresh token, without which
    // read_token_reply fails.
    append_pair(query, "access_type", "offline");
    append_pair(query, "prompt", "consent");
    append_pair(query, "include_granted_scopes", "true");
    return config.auth_url + "?" + query;
}

// The listener delivers the code form-decoded, so it is encoded again here: "4/0A" is sent as
// "4%2F0A". The redirect must equal the one in the authorization URL.
std::string token_request_body(const FlowConfig& config, std::string_view code, std::string_view verifier,
                               std::string_view redirect) {
    std::string body;
    append_pair(body, "grant_type", "authorization_code");
    append_pair(body, "code", code);
    append_pair(body, "code_verifier", verifier);
    append_pair(body, "client_id", config.client_id);
    // A build without a secret (a client registered without one) sends none.
    if (!config.client_secret.empty()) {
        append_pair(body, "client_secret", config.client_secret);
    }
    append_pair(body, "redirect_uri", redirect);
    return body;
}

Result<TokenSet> read_token_reply(std::string_view body) {
    auto reply = parse_token_response(body);
    if (!reply) {
        return make_error("token parse: " + reply.message());
    }
    TokenResponse& r = reply.value();
    // Tested before the tokens, so that the server's own reason is reported instead of a missing
    // field. A reply with only "error":"invalid_grant" ends as "invalid_grant ()", the description
    // being empty.
    if (r.error) {
        return make_error("google token error: " + *r.error + " (" + r.error_description.value_or("") + ")");
    }
    if (!r.id_token) {
        return make_error("missing id_token");
    }
    if (!r.refresh_token) {
        return make_error("missing refresh_token (need prompt=consent)");
    }
    return TokenSet{std::move(*r.id_token), std::move(*r.refresh_token), r.expires_in.value_or(kDefaultLifetime)};
}

Result<TokenSet> exchange_code(const FlowConfig& config, std::string_view code, std::string_view verifier,
                               std::string_view redirect) {
    init_http();
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle) {
        return make_error("client: cannot create an HTTP client handle");
    }
    CURL* h = handle.get();
    // libcurl does not copy the data given as CURLOPT_POSTFIELDS, so this string has to live until
    // the transfer is over. The header list must likewise outlast it.
    const std::string body = token_request_body(config, code, verifier, redirect);
    std::unique_ptr<curl_slist, SlistFree> headers(
        curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
    if (!headers) {
        return make_error("client: out of memory");
    }

    ReplyBody reply;
    // Zeroed so that an empty text afterwards shows that libcurl wrote no detail; the general text
    // for the result code is used then.
    std::array<char, CURL_ERROR_SIZE> error_text{};
    curl_easy_setopt(h, CURLOPT_URL, config.token_url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    web::limit_request(h, config.token_timeout);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_reply);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        // Asked first, because an oversized body would otherwise surface only as a general write
        // error.
        if (reply.too_large) {
            return make_error("token parse: the reply body is larger than " + std::to_string(kMaxTokenReplyBytes) +
                              " bytes");
        }
        return make_error(std::string("token request: ") +
                          (error_text[0] != '\0' ? error_text.data() : curl_easy_strerror(rc)));
    }
    // The status is not examined: an error reply carries "error" in its body.
    return read_token_reply(reply.bytes);
}

Result<IdTokenClaims> decode_id_token(std::string_view token) {
    auto fail = [](std::string reason) { return make_error("decode id_token: " + std::move(reason)); };

    const std::size_t first = token.find('.');
    // Without a first dot the "not found" value is carried over, so the next test covers both a
    // missing first and a missing second dot. It also refuses a third one: "a.b" and "a.b.c.d"
    // fail, "a.b.c" passes.
    const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return fail("the token is not three base64url parts joined by \".\"");
    }
    const std::string_view header_part = token.substr(0, first);
    const std::string_view payload_part = token.substr(first + 1, second - first - 1);
    const std::string_view signature_part = token.substr(second + 1);

    auto header_bytes = b64url_decode(header_part);
    if (!header_bytes) {
        return fail("header: " + header_bytes.message());
    }
    auto payload_bytes = b64url_decode(payload_part);
    if (!payload_bytes) {
        return fail("payload: " + payload_bytes.message());
    }
    // The signature is not verified, but it must still be base64url.
    if (auto signature = b64url_decode(signature_part); !signature) {
        return fail("signature: " + signature.message());
    }

    auto header = json::parse(header_bytes.value());
    if (!header) {
        return fail("header: " + header.message());
    }
    if (header->kind != json::Node::Kind::Object) {
        return fail("header: " + json::invalid_type(header.value(), "struct Header").message);
    }
    if (Status s = refuse_duplicates(header.value(), {"alg"}); !s) {
        return fail("header: " + s.message());
    }
    const json::Node* alg_node = member(header.value(), "alg");
    if (alg_node == nullptr) {
        return fail("header: missing field `alg`");
    }
    auto alg = json::read_string(*alg_node);
    if (!alg) {
        return fail("header: " + alg.message());
    }
    // The name must match one entry exactly, including case; "none" is not among them and is
    // refused.
    static constexpr std::string_view kAlgorithms[] = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                       "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};
    bool known = false;
    for (std::string_view a : kAlgorithms) {
        known = known || a == alg.value();
    }
    if (!known) {
        return fail("header: unsupported algorithm \"" + alg.value() + "\"");
    }

    auto payload = json::parse(payload_bytes.value());
    if (!payload) {
        return fail("payload: " + payload.message());
    }
    const json::Node& claims = payload.value();
    if (claims.kind != json::Node::Kind::Object) {
        return fail("payload: " + json::invalid_type(claims, "struct IdTokenClaims").message);
    }
    // Covers every claim read below, "exp" included, since each lookup takes the first match.
    if (Status s = refuse_duplicates(claims, {"sub", "email", "name", "given_name", "family_name", "picture", "exp"});
        !s) {
        return fail("payload: " + s.message());
    }
    IdTokenClaims out;
    // These two must be present; an absent one ends in, for example, "payload: missing field
    // `email`".
    for (auto [name, field] : {std::pair{"sub", &out.sub}, std::pair{"email", &out.email}}) {
        const json::Node* m = member(claims, name);
        if (m == nullptr) {
            return fail(std::string("payload: missing field `") + name + "`");
        }
        auto v = json::read_string(*m);
        if (!v) {
            return fail(std::string("payload: `") + name + "`: " + v.message());
        }
        *field = std::move(v).value();
    }
    // These may be absent or null and then stay empty, but a value that cannot be read as a string
    // fails the whole token.
    for (auto [name, field] : {std::pair{"name", &out.name}, std::pair{"given_name", &out.given_name},
                               std::pair{"family_name", &out.family_name}, std::pair{"picture", &out.picture}}) {
        auto v = optional_string(claims, name);
        if (!v) {
            return fail(std::string("payload: `") + name + "`: " + v.message());
        }
        *field = std::move(v).value();
    }
    // The expiry must be there and be a number; its value is not checked
    // against the clock (the token has just been issued to us).
    const json::Node* exp = member(claims, "exp");
    if (exp == nullptr) {
        return fail("payload: missing field `exp`");
    }
    // The parser sorts numbers into three kinds, and each is accepted here. The value itself is
    // not kept in the claims.
    if (exp->kind != json::Node::Kind::Int && exp->kind != json::Node::Kind::UInt &&
        exp->kind != json::Node::Kind::Float) {
        return fail("payload: `exp`: " + json::invalid_type(*exp, "a number").message);
    }
    return out;
}

Result<TokenSet> run_pkce_flow(const FlowConfig& config) {
    auto pkce = make_pkce();
    if (!pkce) {
        return pkce.error();
    }
    // Bound before the URL is built, because the port the system picks is part of the redirect
    // address.
    auto listener = auth::Listener::bind();
    if (!listener) {
        return listener.error();
    }
    const std::string redirect = redirect_uri(listener->port());
    const std::string url = authorization_url(config, redirect, pkce.value());
    Status opened =
        config.open_browser ? config.open_browser(url) : Status(make_error("no way to open a browser in this build"));
    if (!opened) {
        // The listener closes as it goes out of scope.
        return make_error("browser open: " + opened.message());
    }
    // The listener is moved into the wait and is closed on return, before the token request
    // starts. The state sent in the URL is passed along as the one to expect back.
    auto code = auth::Listener::wait_for_callback(std::move(listener).value(), pkce->state, config.callback_timeout);
    if (!code) {
        return code.error();
    }
    // Sends the verifier behind the challenge in the URL, and the very same redirect string.
    return exchange_code(config, code.value(), pkce->verifier, redirect);
}

}  // namespace quorvel::oauth
