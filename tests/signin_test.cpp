// Google sign-in: the PKCE values, the form serializer, the authorization
// URL, the loopback callback, the token reply, the ID token, and a whole
// sign-in against a fake provider on 127.0.0.1 through the account commands,
// its analytics reaching a fake analytics service and its tokens the real
// Secret Service when the session has one.
#include <gtest/gtest.h>
#include <httplib.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "analytics.hpp"
#include "auth/loopback.hpp"
#include "auth/oauth.hpp"
#include "auth/signin.hpp"
#include "platform/linux/secret_credential_store.hpp"
#include "settings.hpp"
#include "support/analytics_sink.hpp"
#include "support/command_rig.hpp"
#include "support/secret_service.hpp"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

// This is the URL-safe base64 alphabet: "-" and "_" stand where plain base64 has "+" and "/". "="
// is left out, so padded text fails the check below.
constexpr std::string_view kB64UrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// An empty string passes too, so a caller that needs a value must check the length as well.
bool in_b64url_alphabet(std::string_view s) { return s.find_first_not_of(kB64UrlAlphabet) == std::string_view::npos; }

// An HTTP answer as a client saw it.
struct Seen {
    // Stays 0 when no HTTP status line was received, which no real answer can have.
    int status = 0;
    std::string body;
    std::string content_type;
};

// GET `target` (sent as it is, no re-encoding) from 127.0.0.1:`port`.
std::optional<Seen> get(std::uint16_t port, const std::string& target) {
    // A new client for each call means a new connection, so an earlier keep-alive connection
    // cannot hide that the port has been closed.
    httplib::Client client("127.0.0.1", port);
    // With encoding left on, the client could rewrite the target, and cases such as a raw second
    // "?" or "%2F" would no longer reach the listener as written.
    client.set_url_encode(false);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(10, 0);
    auto res = client.Get(target.c_str());
    // A refused or dropped connection and a timeout come back as nullopt. The listener tests rely
    // on this to show that a port is closed.
    if (!res) {
        return std::nullopt;
    }
    return Seen{res->status, res->body, res->get_header_value("Content-Type")};
}

// Builds the three dot-separated parts of a JWT. The signature is plain text put through
// base64url, so the part is well formed although nothing was signed. An empty signature still
// leaves the second dot, and with it an empty third part.
std::string id_token(const nlohmann::json& header, const nlohmann::json& payload,
                     std::string_view signature = "not a valid signature") {
    return oauth::b64url_encode(header.dump()) + "." + oauth::b64url_encode(payload.dump()) + "." +
           oauth::b64url_encode(signature);
}

// A complete set of claims that tests alter one at a time. "exp" is one hour (3600 seconds) after
// "iat", and both lie before the clock value of 1'700'000'000 used in the patch test.
nlohmann::json full_claims() {
    return {{"iss", "https://accounts.google.com"},
            {"aud", "client"},
            {"sub", "sub-ada"},
            {"email", "ada@example.com"},
            {"email_verified", true},
            {"name", "Ada Lovelace"},
            {"given_name", "Ada"},
            {"family_name", "Lovelace"},
            {"picture", "https://example.com/ada.png"},
            {"iat", 1'600'000'000},
            {"exp", 1'600'003'600}};
}

// ---- PKCE values ----

TEST(Pkce, MatchesTheRfc7636AppendixBExample) {
    // These are 32 bytes, or 256 bits. At 6 bits a character they need 43 characters without
    // padding, which is the length of the verifier expected below.
    const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79, 250, 96,  125, 216, 173, 187, 186,
                                    22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,   88,  83,  132, 141, 121};
    // The length has to come from sizeof: the array has no terminating NUL, so a view built from
    // the pointer alone would read past its end.
    const std::string verifier =
        oauth::b64url_encode(std::string_view(reinterpret_cast<const char*>(octets), sizeof octets));
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(oauth::code_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Runs the generator 50 times to check lengths, alphabet and uniqueness, and that the challenge in
// the result is the one derived from the verifier beside it.
TEST(Pkce, FreshValuesHaveTheirLengthsAndAlphabet) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto pkce = oauth::make_pkce();
        ASSERT_TRUE(pkce) << pkce.message();
        // 86 characters is what 64 random bytes give: 512 bits at 6 bits a character is 85.3,
        // rounded up.
        EXPECT_EQ(pkce->verifier.size(), 86u);
        // The challenge encodes a SHA-256 digest, so its 32 bytes give 43 characters whatever the
        // verifier's length.
        EXPECT_EQ(pkce->challenge.size(), 43u);
        // 16 bytes are 128 bits, or 21.3 characters, rounded up to 22.
        EXPECT_EQ(pkce->state.size(), 22u);
        for (const std::string* s : {&pkce->verifier, &pkce->challenge, &pkce->state}) {
            EXPECT_TRUE(in_b64url_alphabet(*s)) << *s;
        }
        EXPECT_EQ(pkce->challenge, oauth::code_challenge(pkce->verifier));
        seen.insert(pkce->verifier);
        seen.insert(pkce->state);
    }
    // 50 rounds put one verifier and one state each into the set, so one repeated value would
    // leave fewer than 100.
    EXPECT_EQ(seen.size(), 100u);
    // The argument counts random bytes, not characters: 64 bytes make 86 characters and 16 make
    // 22.
    EXPECT_EQ(oauth::random_b64url(64)->size(), 86u);
    EXPECT_EQ(oauth::random_b64url(16)->size(), 22u);
}

TEST(Base64Url, EncodesWithoutPaddingAndDecodesStrictly) {
    // The inputs cover each remainder of the length divided by 3, where unpadded output differs in
    // size. The last one, fb ff bf, splits into the 6-bit values 62, 63, 62, 63 and so uses both
    // characters that differ from plain base64.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"},
    };
    for (const auto& [bytes, text] : pairs) {
        EXPECT_EQ(oauth::b64url_encode(bytes), text);
        auto back = oauth::b64url_decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back.value(), bytes);
    }
    // One fault each: padding, the plain base64 alphabet, a length of 5 whose last character
    // carries 6 bits and so cannot complete a byte, and a space inside the text.
    for (const std::string bad : {"Zg==", "+/8", "Zm9vY", "Zm 9v"}) {
        EXPECT_FALSE(oauth::b64url_decode(bad)) << bad;
    }
}

// ---- the form serializer and the URLs ----

TEST(FormEncode, KeepsOnlyTheUnreservedSetAndWritesSpaceAsPlus) {
    // Encoding works byte by byte with upper-case hex, so the two UTF-8 bytes of an accented
    // letter become two escapes. "~" is escaped and "*" is kept, as in HTML form encoding and
    // unlike plain percent-encoding of URLs. The last input needs its explicit length because it
    // begins with a NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"AZaz09*-._", "AZaz09*-._"},
        {"openid email profile", "openid+email+profile"},
        {"http://127.0.0.1:8123/callback", "http%3A%2F%2F127.0.0.1%3A8123%2Fcallback"},
        {"a+b&c=d%e~f!g'h(i)", "a%2Bb%26c%3Dd%25e%7Ef%21g%27h%28i%29"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(oauth::form_encode(in), out) << in;
    }
}

// The base configuration for tests that need no server. A test that exchanges a code replaces
// token_url first, since these host names belong to the reserved .example domain.
oauth::FlowConfig test_config() {
    oauth::FlowConfig config;
    config.auth_url = "https://accounts.example/o/oauth2/v2/auth";
    config.token_url = "https://oauth2.example/token";
    config.client_id = "1234-abc.apps.example.com";
    // The secret holds "/", "+" and "=" so that a serializer that forgot to escape it would be
    // caught: it must go out as s3cret%2F%2B%3D.
    config.client_secret = "s3cret/+=";
    return config;
}

TEST(AuthorizationUrl, CarriesTheTenParametersInOrder) {
    // The members are given in the order verifier, challenge, state. The expected URL holds the
    // last two and not the verifier, which is sent later in the token request.
    oauth::Pkce pkce{"verifier", "Chall-enge_1", "St_ate-2"};
    // Comparing the whole string pins the order and the escaping of the parameters together, so
    // adding or moving one needs a change here.
    EXPECT_EQ(oauth::authorization_url(test_config(), oauth::redirect_uri(49152), pkce),
              "https://accounts.example/o/oauth2/v2/auth?response_type=code&client_id=1234-abc.apps.example.com"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A49152%2Fcallback&scope=openid+email+profile&state=St_ate-2"
              "&code_challenge=Chall-enge_1&code_challenge_method=S256&access_type=offline&prompt=consent"
              "&include_granted_scopes=true");
}

TEST(TokenRequest, SixFieldsInOrderAndNoSecretWithoutOne) {
    oauth::FlowConfig config = test_config();
    const std::string redirect = oauth::redirect_uri(80);
    // The code 4/0A b goes out as 4%2F0A+b: the slash is escaped and the space becomes a plus, as
    // in the other form fields.
    EXPECT_EQ(oauth::token_request_body(config, "4/0A b", "ver", redirect),
              "grant_type=authorization_code&code=4%2F0A+b&code_verifier=ver&client_id=1234-abc.apps.example.com"
              "&client_secret=s3cret%2F%2B%3D&redirect_uri=http%3A%2F%2F127.0.0.1%3A80%2Fcallback");
    // Without a secret the field has to disappear altogether; an empty client_secret= would not
    // match the text below.
    config.client_secret.clear();
    EXPECT_EQ(oauth::token_request_body(config, "c", "ver", redirect),
              "grant_type=authorization_code&code=c&code_verifier=ver&client_id=1234-abc.apps.example.com"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A80%2Fcallback");
}

// ---- the callback ----

TEST(Callback, QueryParsingAndTheCheckOrder) {
    struct Case {
        std::string target;
        std::optional<std::string> code;  // the code, or
        std::string error;                // the error text
        // Empty500 stands for an outcome without a page. The listener answers that with status 500
        // and an empty body, as the listener test further down checks over HTTP.
        enum Page { Success, Failure, Empty500 } page;
    };
    // A provider error is judged before the state, and the state before the code. Names are
    // compared undecoded, so "st%61te" is not "state", while values are decoded: "+" becomes a
    // space, an invalid UTF-8 byte becomes U+FFFD and "%zz" stays. The last of several equal names
    // wins, so state=S&state=T is a mismatch. A name without "=" counts as absent, but "state=" is
    // present and wrong.
    const std::vector<Case> cases = {
        {"/callback?state=S&code=4%2F0Ab+c", "4/0Ab c", "", Case::Success},
        {"/callbacks?state=S&code=c", "c", "", Case::Success},
        {"/callback?state=S&code=first&code=second", "second", "", Case::Success},
        {"/callback?junk&state=S&=x&code=a=b", "a=b", "", Case::Success},
        {"/callback?state=S&code=%FF%zz", "\xef\xbf\xbd%zz", "", Case::Success},
        {"/callback?scope=email&state=S&code=c&authuser=0", "c", "", Case::Success},
        {"/callback?error=access_denied", std::nullopt, "google: access_denied", Case::Failure},
        {"/callback?state=wrong&code=c&error=a+b%21", std::nullopt, "google: a b!", Case::Failure},
        {"/callback", std::nullopt, "missing state", Case::Empty500},
        {"/callback?", std::nullopt, "missing state", Case::Empty500},
        {"/callback?st%61te=S&code=c", std::nullopt, "missing state", Case::Empty500},
        {"/callback?state&code=c", std::nullopt, "missing state", Case::Empty500},
        {"/callback?state=&code=c", std::nullopt, "state mismatch", Case::Failure},
        {"/callback?state=s&code=c", std::nullopt, "state mismatch", Case::Failure},
        {"/callback?code=c&state=S&state=T", std::nullopt, "state mismatch", Case::Failure},
        {"/callback?state=S", std::nullopt, "missing code", Case::Failure},
        {"/callback?state=S&cod%65=c", std::nullopt, "missing code", Case::Failure},
    };
    for (const Case& c : cases) {
        // The expected state is "S" for each case, so a lower-case "s" shows that the comparison
        // is case-sensitive.
        const loopback::CallbackOutcome out = loopback::judge_callback(loopback::parse_callback_query(c.target), "S");
        if (c.code) {
            ASSERT_TRUE(out.code) << c.target << ": " << out.code.message();
            EXPECT_EQ(out.code.value(), *c.code) << c.target;
        } else {
            ASSERT_FALSE(out.code) << c.target;
            EXPECT_EQ(out.code.message(), c.error) << c.target;
        }
        // The page is checked apart from the result because errors differ here: a missing state
        // yields no page, while a mismatch or a missing code yields the failure page.
        switch (c.page) {
            case Case::Success:
                ASSERT_TRUE(out.page) << c.target;
                EXPECT_EQ(out.page->body, loopback::success_page()) << c.target;
                break;
            case Case::Failure:
                ASSERT_TRUE(out.page) << c.target;
                EXPECT_EQ(out.page->body, loopback::failure_page()) << c.target;
                break;
            case Case::Empty500:
                EXPECT_FALSE(out.page) << c.target;
                break;
        }
    }
}

TEST(Callback, PagesAreFixedUtf8Html) {
    const loopback::Page page = loopback::html("<p>x</p>");
    // html() sets status 200 for whatever body it is given, so the failure page also arrives as a
    // 200 and the body is what tells the two apart.
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    for (const std::string* html : {&loopback::success_page(), &loopback::failure_page()}) {
        EXPECT_NE(html->find("<meta charset=\"utf-8\">"), std::string::npos);
    }
    // The title holds a dash outside ASCII, which is why the charset declaration checked above
    // matters to what the browser shows.
    EXPECT_NE(loopback::success_page().find("<title>quorvel Pro \u2014 signed in</title>"), std::string::npos);
    EXPECT_NE(loopback::success_page().find("You're signed in."), std::string::npos);
    EXPECT_NE(loopback::failure_page().find("<title>quorvel Pro \u2014 sign-in failed</title>"), std::string::npos);
    EXPECT_NE(loopback::failure_page().find("Return to quorvel Pro and try again."), std::string::npos);
}

// Starts the wait on a thread of its own.
std::future<Result<std::string>> wait_async(auth::Listener listener, std::string state,
                                            std::chrono::milliseconds timeout) {
    // The listener is moved into the thread's own state, and the lambda is mutable so that it can
    // be moved on from there. A future from std::async blocks in its destructor, so a test that
    // stops early at an ASSERT still waits for this thread, at worst until the timeout.
    return std::async(std::launch::async, [l = std::move(listener), state, timeout]() mutable {
        return auth::Listener::wait_for_callback(std::move(l), state, timeout);
    });
}

TEST(Listener, OtherPathsGet404AndTheWaitGoesOnUntilTheCallback) {
    auto listener = auth::Listener::bind();
    ASSERT_TRUE(listener) << listener.message();
    // The port has to be read before the listener is moved into the wait below.
    const std::uint16_t port = listener->port();
    EXPECT_NE(port, 0);
    auto code = wait_async(std::move(listener).value(), "S", 30s);

    // These show where the match ends: "/call" is shorter than the callback path, and "/CALLBACK"
    // differs in case although its query is complete. None of them may use up the wait.
    for (const std::string target : {"/favicon.ico", "/", "/call", "/CALLBACK?state=S&code=c"}) {
        auto seen = get(port, target);
        ASSERT_TRUE(seen) << target;
        EXPECT_EQ(seen->status, 404) << target;
        EXPECT_EQ(seen->body, "not found") << target;
    }
    // The error value never reaches the page.
    auto seen = get(port, "/callback?state=S&code=c&error=%3Cscript%3Eevil%3C%2Fscript%3E");
    ASSERT_TRUE(seen);
    // The failure is reported by the page's text, not by the status, which is 200 as for a
    // success.
    EXPECT_EQ(seen->status, 200);
    EXPECT_EQ(seen->body, loopback::failure_page());
    EXPECT_EQ(seen->content_type, "text/html; charset=utf-8");
    // The caller gets the decoded error value. The state and code in that request were good, so
    // this also shows that an error outranks them.
    EXPECT_EQ(code.get().message(), "google: <script>evil</script>");

    // Closed once the wait has ended.
    EXPECT_FALSE(get(port, "/callback?state=S&code=c"));
}

TEST(Listener, SuccessAndTheEmpty500) {
    struct Case {
        std::string target;
        int status;
        std::string body;
        // Holds the code when the wait should succeed and the error text when it should fail.
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"/callback?state=S&code=c%2F1", 200, loopback::success_page(), "c/1"},
        {"/callback?code=c", 500, "", "missing state"},
        // A second raw "?" belongs to the query, which starts at the first.
        {"/callback?state=S&code=c?1", 200, loopback::success_page(), "c?1"},
        {"/callback?state=S?&code=c", 200, loopback::failure_page(), "state mismatch"},
        {"/callback??state=S&code=c", 500, "", "missing state"},
    };
    for (const Case& c : cases) {
        // A callback ends the wait and uses up the listener, so each case binds a new one on a
        // port of its own.
        auto listener = auth::Listener::bind();
        ASSERT_TRUE(listener) << listener.message();
        const std::uint16_t port = listener->port();
        auto result = wait_async(std::move(listener).value(), "S", 30s);
        auto seen = get(port, c.target);
        ASSERT_TRUE(seen) << c.target;
        EXPECT_EQ(seen->status, c.status) << c.target;
        EXPECT_EQ(seen->body, c.body) << c.target;
        auto r = result.get();
        // A single comparison serves both outcomes, since a code and an error text are both
        // strings.
        EXPECT_EQ(r ? r.value() : r.message(), c.answer) << c.target;
    }
}

TEST(Listener, TheFirstCallbackWinsAndEarlyOnesWaitForTheWait) {
    auto listener = auth::Listener::bind();
    ASSERT_TRUE(listener) << listener.message();
    const std::uint16_t port = listener->port();
    // Both callbacks may reach the listener before its wait begins: they are
    // held until then.
    auto first = std::async(std::launch::async, [port] { return get(port, "/callback?state=S&code=one"); });
    // Both requests carry the right state and differ in their code, so the code that comes back
    // tells which one was taken.
    auto second = std::async(std::launch::async, [port] { return get(port, "/callback?state=S&code=two"); });
    // Gives both requests time to arrive before the wait starts. The checks below hold for either
    // order of arrival, so the pause decides which path is exercised and not whether the test
    // passes.
    std::this_thread::sleep_for(50ms);
    auto code = auth::Listener::wait_for_callback(std::move(listener).value(), "S", 30s);
    ASSERT_TRUE(code) << code.message();
    // The threads race, so either code may win. The winner and loser are sorted out afterwards
    // from the returned value.
    ASSERT_TRUE(code.value() == "one" || code.value() == "two") << code.value();
    auto winner = code.value() == "one" ? first.get() : second.get();
    auto loser = code.value() == "one" ? second.get() : first.get();
    ASSERT_TRUE(winner);
    EXPECT_EQ(winner->body, loopback::success_page());
    // The other one got the failure page, or found the listener closed.
    if (loser) {
        EXPECT_EQ(loser->body, loopback::failure_page());
    }
}

TEST(Listener, TimesOutAndClosesThePort) {
    auto listener = auth::Listener::bind();
    ASSERT_TRUE(listener) << listener.message();
    const std::uint16_t port = listener->port();
    // The wait is short enough to run out during the test. The request that follows may reach the
    // listener before or after that, so a missing answer is accepted and only an answer that did
    // come is checked.
    auto result = wait_async(std::move(listener).value(), "S", 100ms);
    auto seen = get(port, "/favicon.ico");
    if (seen) {
        EXPECT_EQ(seen->status, 404);
    }
    // Getting the result first makes sure the wait has ended before the port is tried again.
    EXPECT_EQ(result.get().message(), "sign-in timed out");
    EXPECT_FALSE(get(port, "/callback?state=S&code=c"));
}

// ---- the token reply ----

TEST(TokenReply, ReadsTheFieldsAndChecksInOrder) {
    struct Case {
        std::string body;
        std::string error;  // empty: read
        // Left at 0 in the error cases, where it is not compared.
        std::uint64_t expires_in = 0;
    };
    // "error" is judged first, then id_token, then refresh_token, so a reply with both tokens and
    // an error is still refused. A null counts as absent throughout: a null expires_in gives the
    // default of 3600. Fields the reader does not use are skipped whatever their shape, even when
    // repeated, as "scope" is in the last case.
    const std::vector<Case> cases = {
        {R"({"error":"invalid_grant"})", "google token error: invalid_grant ()"},
        {R"({"id_token":"i","refresh_token":"r","error":"invalid_grant","error_description":"Bad Request"})",
         "google token error: invalid_grant (Bad Request)"},
        {R"({"error":"x","error_description":null})", "google token error: x ()"},
        {R"({"refresh_token":"r"})", "missing id_token"},
        {R"({"id_token":null,"refresh_token":"r"})", "missing id_token"},
        {R"({})", "missing id_token"},
        {R"({"id_token":"i"})", "missing refresh_token (need prompt=consent)"},
        {R"({"id_token":"i","refresh_token":null,"error":null})", "missing refresh_token (need prompt=consent)"},
        {R"({"id_token":"i","refresh_token":"r"})", "", 3600},
        {R"({"id_token":"i","refresh_token":"r","expires_in":null})", "", 3600},
        {R"({"access_token":"a","expires_in":30,"id_token":"i","refresh_token":"r","token_type":"Bearer",)"
         R"("scope":"openid","extra":{"x":[1,2]}})",
         "", 30},
        {R"({"id_token":"i","refresh_token":"r","scope":"a","scope":"b"})", "", 3600},
    };
    for (const Case& c : cases) {
        auto read = oauth::read_token_reply(c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.body << ": " << read.message();
            EXPECT_EQ(read->id_token, "i");
            EXPECT_EQ(read->refresh_token, "r");
            // The lifetime is returned as the provider sent it, so 30 stays 30 here; raising short
            // lifetimes is left to build_patch.
            EXPECT_EQ(read->expires_in, c.expires_in) << c.body;
        } else {
            ASSERT_FALSE(read) << c.body;
            EXPECT_EQ(read.message(), c.error) << c.body;
        }
    }
}

TEST(TokenReply, UnreadableRepliesAreParseErrors) {
    // A field the reader does use may not occur twice, unlike the repeated "scope" accepted above.
    // expires_in has to be a whole number that is not negative, so -1 and 1.5 are type errors and
    // not provider errors.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"id_token":"i","id_token":"j","refresh_token":"r"})", "duplicate field `id_token`"},
        {R"({"error":"a","error":"b"})", "duplicate field `error`"},
        {R"({"id_token":"i","refresh_token":"r","expires_in":-1})", "invalid type"},
        {R"({"id_token":"i","refresh_token":"r","expires_in":1.5})", "invalid type"},
        {R"({"id_token":5,"refresh_token":"r"})", "invalid type"},
        {R"(["id_token"])", "invalid type"},
        {"<html>Bad Gateway</html>", ""},
        {"", ""},
    };
    for (const auto& [body, detail] : cases) {
        auto read = oauth::read_token_reply(body);
        ASSERT_FALSE(read) << body;
        EXPECT_TRUE(read.message().starts_with("token parse: ")) << read.message();
        // The message must hold more than its prefix, so that the user or a log gets some reason.
        EXPECT_GT(read.message().size(), std::string("token parse: ").size()) << body;
        EXPECT_NE(read.message().find(detail), std::string::npos) << read.message();
    }
}

// A token endpoint on 127.0.0.1 that answers a fixed status and body, or
// holds the request until the test ends.
class TokenEndpoint {
public:
    TokenEndpoint(int status, std::string body, bool hang = false) {
        // Status and body are captured by value because the handler runs on the server's threads
        // after the constructor's parameters are gone.
        server_.Post("/token", [this, status, body, hang](const httplib::Request& req, httplib::Response& res) {
            {
                std::unique_lock<std::mutex> g(mu_);
                // The request is recorded before a possible hang, so a held request is already
                // counted.
                requests_.push_back(req.body);
                if (hang) {
                    // The wait gives up the mutex while it sleeps, which lets requests() and the
                    // destructor take it. The predicate covers spurious wake-ups and a release
                    // that came before the wait began.
                    cv_.wait(g, [this] { return released_; });
                }
            }
            res.status = status;
            res.set_content(body, "application/json");
        });
        // Binding comes before listening, so the port that url() needs is known before the thread
        // starts.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Returning only when the server runs means that the stop() in the destructor meets a
        // server that has started.
        while (!server_.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // The order matters. A held handler must be released before the server is stopped and joined,
    // because the server thread waits for its running handlers and join() would otherwise not
    // return.
    ~TokenEndpoint() {
        {
            // The flag is set under the mutex so that a handler between testing it and going to
            // sleep cannot miss the notification.
            std::lock_guard<std::mutex> g(mu_);
            released_ = true;
        }
        cv_.notify_all();
        server_.stop();
        thread_.join();
    }
    TokenEndpoint(const TokenEndpoint&) = delete;
    TokenEndpoint& operator=(const TokenEndpoint&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
    // Returns a copy taken under the lock, since handlers may add to the list from the server's
    // threads.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_, as is the list below.
    bool released_ = false;
    std::vector<std::string> requests_;
};

TEST(TokenExchange, TheStatusIsNotExaminedAndTransportFailuresAreRequestErrors) {
    const std::string good = R"({"id_token":"i","refresh_token":"r","expires_in":10})";
    struct Case {
        int status;
        std::string body;
        std::string answer;  // the id token, or the error text
    };
    // The body decides the outcome, not the status: a 500 with good tokens succeeds, while a 200
    // with an error object fails. The 502 fails because its body is not JSON.
    const std::vector<Case> cases = {
        {400, R"({"error":"invalid_grant","error_description":"Bad Request"})",
         "google token error: invalid_grant (Bad Request)"},
        {500, good, "i"},
        {200, R"({"error":"invalid_client"})", "google token error: invalid_client ()"},
        {502, "Bad Gateway", "token parse: "},
    };
    for (const Case& c : cases) {
        // A new endpoint for each case starts with an empty list, so the count of one below also
        // shows that a failed exchange is not repeated.
        TokenEndpoint endpoint(c.status, c.body);
        oauth::FlowConfig config = test_config();
        config.token_url = endpoint.url();
        auto tokens = oauth::exchange_code(config, "code", "verifier", oauth::redirect_uri(1));
        const std::string answer = tokens ? tokens->id_token : tokens.message();
        // Compares the beginning only, because the text after "token parse: " comes from the
        // parser.
        EXPECT_TRUE(answer.starts_with(c.answer)) << c.status << ": " << answer;
        ASSERT_EQ(endpoint.requests().size(), 1u);
        // Ties the bytes on the wire to the serializer that was tested on its own above, so this
        // test need not spell out the body again.
        const std::string sent = oauth::token_request_body(config, "code", "verifier", oauth::redirect_uri(1));
        EXPECT_EQ(endpoint.requests()[0], sent);
    }

    oauth::FlowConfig config = test_config();
    {
        // This endpoint answers only when it is destroyed, so the exchange has to end through its
        // own timeout. The block also closes the port before the next exchange uses the same URL.
        TokenEndpoint silent(200, good, /*hang=*/true);
        config.token_url = silent.url();
        // Shorter than the default a user would want, but it bounds how long the hanging exchange
        // can hold up the test.
        config.token_timeout = 200ms;
        auto tokens = oauth::exchange_code(config, "code", "verifier", oauth::redirect_uri(1));
        ASSERT_FALSE(tokens);
        EXPECT_TRUE(tokens.message().starts_with("token request: ")) << tokens.message();
    }
    // Nothing listens there any more.
    auto tokens = oauth::exchange_code(config, "code", "verifier", oauth::redirect_uri(1));
    ASSERT_FALSE(tokens);
    EXPECT_TRUE(tokens.message().starts_with("token request: ")) << tokens.message();
}

// ---- the ID token ----

TEST(IdToken, ClaimsAreReadWithoutVerifyingSignatureOrExpiry) {
    const nlohmann::json header = {{"alg", "RS256"}, {"kid", "k1"}, {"typ", "JWT"}};
    // A made-up signature and an expiry long past.
    auto claims = oauth::decode_id_token(id_token(header, full_claims()));
    ASSERT_TRUE(claims) << claims.message();
    EXPECT_EQ(claims->sub, "sub-ada");
    EXPECT_EQ(claims->email, "ada@example.com");
    EXPECT_EQ(claims->name, "Ada Lovelace");
    EXPECT_EQ(claims->given_name, "Ada");
    EXPECT_EQ(claims->family_name, "Lovelace");
    EXPECT_EQ(claims->picture, "https://example.com/ada.png");

    // Only the header's "alg" changes here. The name must be a known one; the refusal test below
    // shows "none" and an invented name being turned down.
    for (const std::string alg : {"HS256", "HS384", "HS512", "ES256", "ES384", "RS384", "RS512", "PS256", "PS384",
                                  "PS512", "EdDSA"}) {
        EXPECT_TRUE(oauth::decode_id_token(id_token({{"alg", alg}}, full_claims()))) << alg;
    }

    // The smallest payload that is read: sub, email and exp. The expiry may be a fraction, and a
    // null name counts as absent instead of being a type error.
    const nlohmann::json minimal = {{"sub", "s"}, {"email", "e"}, {"exp", 1.5}, {"name", nullptr}};
    claims = oauth::decode_id_token(id_token(header, minimal, ""));
    ASSERT_TRUE(claims) << claims.message();
    EXPECT_FALSE(claims->name);
    EXPECT_FALSE(claims->given_name);
    EXPECT_FALSE(claims->family_name);
    EXPECT_FALSE(claims->picture);
}

TEST(IdToken, RefusesWhatIsNotAUsableToken) {
    const nlohmann::json rs256 = {{"alg", "RS256"}};
    // Starts from the full claims and removes one, so a refusal can only come from that claim.
    auto without = [](std::string_view claim) {
        nlohmann::json c = full_claims();
        c.erase(std::string(claim));
        return c;
    };
    // The counterpart for a claim that is present with a wrong type, as with an expiry given as a
    // string.
    auto with = [](std::string_view claim, nlohmann::json value) {
        nlohmann::json c = full_claims();
        c[std::string(claim)] = std::move(value);
        return c;
    };
    const std::string good = id_token(rs256, full_claims());
    // The broken tokens are cut from a good one. "two parts" stops before the last dot, and
    // "padded base64" puts "==" after the header while the payload and signature stay as they
    // were, so each entry differs from an accepted token in one way.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"alg none", id_token({{"alg", "none"}}, full_claims(), "")},
        {"unknown alg", id_token({{"alg", "RS1024"}}, full_claims())},
        {"no alg", id_token({{"typ", "JWT"}}, full_claims())},
        {"no exp", id_token(rs256, without("exp"))},
        {"exp not a number", id_token(rs256, with("exp", "1600003600"))},
        {"no email", id_token(rs256, without("email"))},
        {"no sub", id_token(rs256, without("sub"))},
        {"email not a string", id_token(rs256, with("email", 7))},
        {"payload not an object", id_token(rs256, nlohmann::json::array({1}))},
        {"two parts", good.substr(0, good.rfind('.'))},
        {"four parts", good + ".x"},
        {"padded base64", oauth::b64url_encode(rs256.dump()) + "==." + good.substr(good.find('.') + 1)},
        {"header not JSON", oauth::b64url_encode("{alg") + good.substr(good.find('.'))},
        {"empty", ""},
    };
    for (const auto& [name, token] : cases) {
        auto claims = oauth::decode_id_token(token);
        ASSERT_FALSE(claims) << name;
        // The refusals share one prefix whatever the cause, and the next check asks for some
        // detail after it.
        EXPECT_TRUE(claims.message().starts_with("decode id_token: ")) << name << ": " << claims.message();
        EXPECT_GT(claims.message().size(), std::string("decode id_token: ").size()) << name;
    }
}

// ---- the patch ----

TEST(SigninPatch, ExpiryCountsAtLeastSixtySecondsAndAbsentClaimsAreEmpty) {
    // The time is passed in instead of read from the clock, so the expected expiries are exact.
    const std::int64_t now = 1'700'000'000;
    // The expiry is now plus the larger of the lifetime and 60. So 59, 30 and 0 all end at now +
    // 60, while 60 and above are added unchanged.
    const std::vector<std::pair<std::uint64_t, std::int64_t>> lifetimes = {
        {3600, now + 3600}, {3599, now + 3599}, {60, now + 60}, {59, now + 60}, {30, now + 60}, {0, now + 60},
    };
    // In order: sub, email, then four optional claims left absent. The patch turns these into
    // empty strings and not into missing values.
    oauth::IdTokenClaims claims{"sub-bob", "bob@example.com", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    for (const auto& [lifetime, expiry] : lifetimes) {
        const auth::SigninPatch patch = auth::build_patch(oauth::TokenSet{"id", "refresh", lifetime}, claims, now);
        EXPECT_EQ(patch.id_token_expires_at, expiry) << lifetime;
        EXPECT_EQ(patch.google_sub, "sub-bob");
        EXPECT_EQ(patch.email, "bob@example.com");
        EXPECT_EQ(patch.given_name, "");
        EXPECT_EQ(patch.family_name, "");
        EXPECT_EQ(patch.name, "");
        EXPECT_EQ(patch.picture, "");
        EXPECT_EQ(patch.id_token, "id");
        EXPECT_EQ(patch.refresh_token, "refresh");
    }
    // A lifetime too large for the signed result stops at the highest value. Wrapping round would
    // give an expiry in the past.
    EXPECT_EQ(auth::build_patch(oauth::TokenSet{"i", "r", UINT64_MAX}, claims, now).id_token_expires_at, INT64_MAX);
}

TEST(Signin, WithoutAClientIdentifierThereIsNoFlow) {
    oauth::FlowConfig config = test_config();
    config.client_id.clear();
    // The runner tests as false when there is no client identifier, which lets a caller see
    // beforehand that sign-in is not available.
    EXPECT_FALSE(auth::signin_runner(config));
    EXPECT_EQ(auth::run_signin(config).message(), auth::kSigninNotConfigured);
    config.client_id = "id";
    // The runner is only tested for being set. Calling it would start a flow with no provider
    // behind it.
    EXPECT_TRUE(auth::signin_runner(config));
}

TEST(Signin, ABrowserThatCannotOpenEndsTheFlowAndClosesTheListener) {
    oauth::FlowConfig config = test_config();
    std::string opened;
    // Keeps the URL it was asked to open and then reports failure. The URL is the one place where
    // this test can learn which port the listener took.
    config.open_browser = [&opened](std::string_view url) {
        opened = url;
        return Status(make_error("no application can open it"));
    };
    // The opener's own message is kept behind a prefix that names the failed step.
    EXPECT_EQ(auth::run_signin(config).message(), "browser open: no application can open it");
    const std::size_t at = opened.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A");
    ASSERT_NE(at, std::string::npos) << opened;
    // The text searched for is 38 characters long, so the port's digits start right after it. stoi
    // stops at the "%" that begins the escaped "/callback".
    const auto port = static_cast<std::uint16_t>(std::stoi(opened.substr(at + 38)));
    EXPECT_FALSE(get(port, "/callback?state=S&code=c"));
}

// ---- a whole sign-in against a fake provider ----

// Google's two endpoints on 127.0.0.1. The authorization endpoint redirects
// the browser to the redirect URI with a code (or an error); the token
// endpoint checks the code, the redirect URI and the verifier against the
// challenge, and answers tokens with an ID token.
class FakeProvider {
public:
    // Both handlers share state: the first stores the redirect URI and the challenge, and the
    // second checks the token request against them. A token request that came before an
    // authorization would therefore be refused.
    explicit FakeProvider(nlohmann::json claims, bool deny = false) : claims_(std::move(claims)), deny_(deny) {
        server_.Get("/o/oauth2/v2/auth", [this](const httplib::Request& req, httplib::Response& res) {
            // Handlers run on the server's threads while the test reads through the accessors,
            // hence the lock in both handlers.
            std::lock_guard<std::mutex> g(mu_);
            authorization_ = req;
            // httplib has already decoded the parameter, so this is the plain URI. It serves as
            // the start of the redirect below and as the value the token request must repeat.
            redirect_uri_ = req.get_param_value("redirect_uri");
            challenge_ = req.get_param_value("code_challenge");
            const std::string state = req.get_param_value("state");
            // The state is escaped again on its way back, so a state that needed escaping would
            // still arrive unchanged.
            std::string location = redirect_uri_ + "?state=" + oauth::form_encode(state);
            location += deny_ ? "&error=access_denied" : "&code=" + oauth::form_encode(kCode) + "&scope=email";
            res.status = 302;
            res.set_header("Location", location);
        });
        server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(mu_);
            token_body_ = req.body;
            std::string refusal;
            // The form fields are read from the body only for this content type, so it is checked
            // before them; otherwise a wrong type would show up as a wrong grant_type.
            if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded") {
                refusal = "content type";
            } else if (req.get_param_value("grant_type") != "authorization_code") {
                refusal = "grant_type";
            } else if (req.get_param_value("code") != kCode) {
                refusal = "code";
            } else if (req.get_param_value("redirect_uri") != redirect_uri_) {
                refusal = "redirect_uri";
            } else if (oauth::code_challenge(req.get_param_value("code_verifier")) != challenge_) {
                refusal = "code_verifier";
            }
            nlohmann::json body;
            if (!refusal.empty()) {
                res.status = 400;
                // The name of the failed check travels in the description, so a failing test
                // shows, for example, "google token error: invalid_grant (code_verifier)".
                body = {{"error", "invalid_grant"}, {"error_description", refusal}};
            } else {
                // The lifetime of 3599 is above the 60-second minimum, so the test expects exactly
                // that many seconds after the fixed clock.
                body = {{"access_token", "ya29.access"},
                        {"expires_in", 3599},
                        {"id_token", id_token({{"alg", "RS256"}, {"typ", "JWT"}}, claims_)},
                        {"refresh_token", kRefreshToken},
                        {"scope", "openid email profile"},
                        {"token_type", "Bearer"}};
            }
            res.set_content(body.dump(), "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // No handler here waits for anything, so stopping and joining is enough.
    ~FakeProvider() {
        server_.stop();
        thread_.join();
    }
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    // The slash, space and plus each need different treatment in a query or form, so a code that
    // is escaped or decoded wrongly at one point no longer matches.
    static constexpr const char* kCode = "4/0AeaY Sb+code";
    static constexpr const char* kRefreshToken = "1//0refresh-token-value";

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Builds the token anew from the same header and claims. The parts hold nothing random, so the
    // text equals the one the token endpoint sent. It needs no lock because claims_ does not
    // change after construction.
    std::string id_token_value() const { return id_token({{"alg", "RS256"}, {"typ", "JWT"}}, claims_); }
    httplib::Request authorization() {
        std::lock_guard<std::mutex> g(mu_);
        return authorization_;
    }
    std::string token_body() {
        std::lock_guard<std::mutex> g(mu_);
        return token_body_;
    }

private:
    nlohmann::json claims_;
    bool deny_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
    std::mutex mu_;
    // The last authorization request, kept whole so that a test can check parameters which the
    // provider itself does not examine.
    httplib::Request authorization_;
    std::string redirect_uri_;
    std::string challenge_;
    std::string token_body_;
};

// The user's browser: opens the authorization URL on a thread of its own
// and follows the provider's redirect to the listener.
class Browser {
public:
    // Joins whatever landing() has not already taken, because destroying a thread that is still
    // joinable ends the process. It matters when a test stops early.
    ~Browser() {
        for (std::thread& t : threads_) {
            t.join();
        }
    }

    // Returns at once and leaves the work to a thread. follow() ends only when the listener has
    // answered, so running it here would block the flow that has to give that answer.
    Status open(std::string_view url) {
        std::lock_guard<std::mutex> g(mu_);
        opened_.emplace_back(url);
        // The address is copied, since the view's text may be gone by the time the thread uses it.
        threads_.emplace_back([this, address = std::string(url)] { follow(address); });
        return ok_status();
    }

    // What the listener answered, once the browser is done.
    std::optional<Seen> landing() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> g(mu_);
            // The threads are taken out under the lock but joined without it: follow() locks the
            // same mutex at its end, so joining while holding it would deadlock. The swap also
            // leaves the destructor nothing to join twice.
            threads.swap(threads_);
        }
        for (std::thread& t : threads) {
            t.join();
        }
        std::lock_guard<std::mutex> g(mu_);
        return landing_;
    }

private:
    // libcurl stands in for the browser's HTTP (httplib's client rewrites
    // the Location header it reads).
    static std::size_t keep(char* data, std::size_t size, std::size_t count, void* into) {
        // libcurl hands over the body in pieces of any size, so they are appended. Returning less
        // than was given would make the transfer fail.
        static_cast<std::string*>(into)->append(data, size * count);
        return size * count;
    }
    void follow(const std::string& url) {
        CURL* h = curl_easy_init();
        // Ends only this thread's work. landing_ then stays empty, and the test notices it through
        // its own check of landing().
        ASSERT_NE(h, nullptr);
        Seen seen;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        // The transfer runs outside the main thread, where libcurl's use of signals for timeouts
        // would be a problem.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &seen.body);
        const CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* type = nullptr;
        curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
        seen.status = static_cast<int>(status);
        // The text belongs to the handle and must be copied before the cleanup below. The pointer
        // is null when the answer had no such header.
        seen.content_type = type != nullptr ? type : "";
        long redirects = 0;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
        curl_easy_cleanup(h);
        EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
        // One redirect is the step from the provider to the listener. Zero would mean that the
        // page seen is the provider's own.
        EXPECT_EQ(redirects, 1) << "the authorization endpoint did not redirect";
        std::lock_guard<std::mutex> g(mu_);
        // A failed transfer leaves landing_ empty, so a partial answer cannot be taken for the
        // page the listener sent.
        if (rc == CURLE_OK) {
            landing_ = std::move(seen);
        }
    }

    std::mutex mu_;
    std::vector<std::string> opened_;
    std::vector<std::thread> threads_;
    std::optional<Seen> landing_;
};

// Where the account commands keep the tokens: the rig's in-memory store, or
// the session's Secret Service through the libsecret store.
enum class TokenStore { InMemory, SecretService };

std::string_view name_of(TokenStore store) { return store == TokenStore::SecretService ? "SecretService" : "InMemory"; }
// GoogleTest finds this by argument-dependent lookup and prints the name in failure reports in
// place of the raw value.
void PrintTo(TokenStore store, std::ostream* os) { *os << name_of(store); }

constexpr const char* kAnalyticsToken = "0123456789abcdef0123456789abcdef";
// The accounts under which the tokens are kept. The checks for leftovers and the clean-up in
// TearDown both go through this list, so a further token has to be added here or it would stay in
// the keyring.
constexpr std::string_view kTokenAccounts[] = {"idToken", "refreshToken"};

// `key` of `object`, or null when it has none.
nlohmann::json field(const nlohmann::json& object, std::string_view key) {
    // Looking up a key in something that is not an object must not end the test run, so it gives
    // null and the caller's comparison fails instead.
    if (!object.is_object()) {
        return nullptr;
    }
    const auto at = object.find(key);
    return at == object.end() ? nlohmann::json() : *at;
}

// The one object of the one request posted to `path`.
nlohmann::json posted_to(const std::vector<AnalyticsSink::Request>& requests, std::string_view path) {
    std::vector<nlohmann::json> found;
    for (const AnalyticsSink::Request& r : requests) {
        if (r.path == path) {
            // With exceptions off, a malformed body becomes a discarded value. That is not an
            // array, so the check below reports it as a failure.
            found.push_back(nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false));
        }
    }
    if (found.size() != 1) {
        // ADD_FAILURE is used because a function that returns a value cannot hold an ASSERT. The
        // null returned next makes the later field() lookups fail quietly too.
        ADD_FAILURE() << found.size() << " requests to " << path;
        return nullptr;
    }
    if (!found[0].is_array() || found[0].size() != 1) {
        ADD_FAILURE() << "not a one-element JSON array: " << found[0].dump();
        return nullptr;
    }
    return found[0][0];
}

// A whole sign-in through the account commands, the provider and the
// analytics service being fakes on 127.0.0.1, once with each token store.
//
// With the Secret Service the tokens go to the real keyring, under a service
// name of this process's own instead of the application's (a developer's
// real items are never touched); the test reads them back from the keyring
// itself and removes them at the end whatever happened. Without a reachable
// Secret Service that run is skipped, unless QUORVEL_REQUIRE_SECRET_SERVICE
// is set.
class SigninEndToEnd : public testing::TestWithParam<TokenStore> {
protected:
    // rig_ is built from keyring_ and keyring_service_, which works because both are declared
    // before it; keyring_ gets its value from its own initializer. The process id keeps test
    // processes that run at the same time from sharing items.
    SigninEndToEnd()
        : keyring_service_(std::string(kCredentialService) + ".test.signin-" + std::to_string(::getpid())),
          rig_({}, GetParam() == TokenStore::SecretService
                       ? std::make_shared<RenamedServiceStore>(keyring_, std::string(kCredentialService),
                                                               keyring_service_)
                       : nullptr) {}

    void SetUp() override {
        if (GetParam() == TokenStore::SecretService) {
            // Returns an empty reason when the service can be used, and otherwise the text for the
            // skip or the failure.
            const std::string reason = secret_service_unavailable(*keyring_, keyring_service_, kTokenAccounts[0]);
            if (!reason.empty()) {
                if (secret_service_required()) {
                    // FAIL and GTEST_SKIP both return from SetUp at once. The two flags are then
                    // still false, so TearDown, which runs all the same, undoes nothing that was
                    // not set up.
                    FAIL() << "QUORVEL_REQUIRE_SECRET_SERVICE is set but " << reason;
                }
                GTEST_SKIP() << reason;
            }
            keyring_in_use_ = true;
        }
        // The analytics settings belong to the process and not to the fixture, so TearDown has to
        // put the build's own back for later tests.
        analytics::configure(analytics::Config{sink_.event_url(), sink_.profile_url(), kAnalyticsToken, 3s});
        analytics_configured_ = true;
    }

    void TearDown() override {
        if (analytics_configured_) {
            // The senders have to end before the configuration changes and before sink_, which
            // they post to, is destroyed.
            EXPECT_TRUE(analytics::wait_for_senders(30s));
            analytics::configure(analytics::config_from_build());
        }
        // Runs after a failed test as well. The results are ignored because a sign-out may already
        // have removed the items.
        if (keyring_in_use_) {
            for (std::string_view account : kTokenAccounts) {
                (void)keyring_->remove(keyring_service_, account);
            }
        }
    }

    // Wires the real flow to the fakes. Only the provider's address is copied, so the provider
    // must outlive the sign-in. No client secret is set, which the test checks in the token
    // request.
    void use_provider(FakeProvider& provider) {
        oauth::FlowConfig config;
        config.auth_url = provider.base() + "/o/oauth2/v2/auth";
        config.token_url = provider.base() + "/token";
        config.client_id = "1234-test.apps.example.com";
        config.callback_timeout = 30s;
        config.token_timeout = 10s;
        config.open_browser = [this](std::string_view url) { return browser_.open(url); };
        // A fixed clock lets the expiry be compared exactly, as kNow + 3599.
        config.now = [] { return CommandRig::kNow; };
        rig_.env.run_signin = auth::signin_runner(std::move(config));
    }

    // A file that cannot be opened gives empty text, in which a search for a token finds nothing.
    // A test should therefore also look for something that must be there.
    std::string settings_file_text() {
        std::ifstream in(rig_.rig.dir.path() / kSettingsFileName);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The token kept for `account`, read from the store itself (for the
    // Secret Service: from the keyring, not through the application's store).
    std::optional<std::string> stored(std::string_view account) {
        auto item = GetParam() == TokenStore::SecretService ? keyring_->read(keyring_service_, account)
                                                            : rig_.credentials->read(kCredentialService, account);
        // A failing store is reported here, because the nullopt returned next would otherwise look
        // like a token that is simply absent.
        EXPECT_TRUE(item.ok()) << account << ": " << item.message();
        return item.ok() ? item.value() : std::nullopt;
    }

    void expect_no_tokens_stored() {
        for (std::string_view account : kTokenAccounts) {
            EXPECT_EQ(stored(account), std::nullopt) << account;
        }
        // The in-memory store can be listed, so it is also checked for items under other names. In
        // the keyring just the two known accounts are looked up.
        if (GetParam() == TokenStore::InMemory) {
            EXPECT_TRUE(rig_.credentials->items().empty());
        }
    }

    // What reached the analytics service, once every sender has ended.
    std::vector<AnalyticsSink::Request> analytics_received() {
        // Without this wait, an event still on its way would be missed, and a test that expects
        // none would pass too early.
        EXPECT_TRUE(analytics::wait_for_senders(30s));
        return sink_.requests();
    }

    // Members are destroyed in reverse order, so the rig goes first, then the browser its sign-in
    // runner refers to, and the sink last.
    AnalyticsSink sink_;
    Browser browser_;
    std::string keyring_service_;
    // One object serves both the rig's renaming store and the direct reads in stored(), so the
    // reads do not depend on the renaming.
    std::shared_ptr<platform::SecretCredentialStore> keyring_ = std::make_shared<platform::SecretCredentialStore>();
    CommandRig rig_;

private:
    // These flags record which steps SetUp completed, and TearDown undoes just those.
    bool analytics_configured_ = false;
    bool keyring_in_use_ = false;
};

TEST_P(SigninEndToEnd, SignsInStoresTheTokensAwayFromTheFileAndSignsOut) {
    FakeProvider provider(full_claims());
    use_provider(provider);

    const Reply reply = rig_.call("start_google_signin");
    ASSERT_TRUE(reply.ok()) << reply.error();
    // The reply is compared as text, so the order of its fields counts as well as their values.
    EXPECT_EQ(reply.json(),
              R"({"signed_in":true,"email":"ada@example.com","google_sub":"sub-ada","given_name":"Ada",)"
              R"("family_name":"Lovelace","name":"Ada Lovelace","picture":"https://example.com/ada.png"})");
    // The status command has to give the same text from the held account, without another sign-in.
    EXPECT_EQ(rig_.call("signin_status").json(), reply.json());

    // The browser saw the success page; the provider got what it asked for.
    auto landing = browser_.landing();
    ASSERT_TRUE(landing);
    EXPECT_EQ(landing->status, 200);
    // The success page shows that the listener accepted the state; the provider's checks on the
    // code and verifier come afterwards.
    EXPECT_EQ(landing->body, loopback::success_page());
    const httplib::Request auth = provider.authorization();
    EXPECT_EQ(auth.get_param_value("scope"), "openid email profile");
    EXPECT_EQ(auth.get_param_value("code_challenge_method"), "S256");
    EXPECT_EQ(auth.get_param_value("access_type"), "offline");
    EXPECT_EQ(auth.get_param_value("prompt"), "consent");
    EXPECT_TRUE(auth.get_param_value("redirect_uri").ends_with("/callback"));
    // No secret in this build: no client_secret field.
    EXPECT_TRUE(provider.token_body().starts_with("grant_type=authorization_code&code=4%2F0AeaY+Sb%2Bcode&"))
        << provider.token_body();
    // The code in the prefix above arrives as 4%2F0AeaY+Sb%2Bcode, which shows the slash, space
    // and plus surviving the trip through the redirect and back.
    EXPECT_EQ(provider.token_body().find("client_secret"), std::string::npos);

    // The tokens are in the record and the credential store, not in the file;
    // loading the file brings them back from the store.
    const Settings held = rig_.held_settings();
    EXPECT_EQ(held.id_token, provider.id_token_value());
    EXPECT_EQ(held.refresh_token, FakeProvider::kRefreshToken);
    EXPECT_EQ(held.id_token_expires_at, CommandRig::kNow + 3599);
    EXPECT_EQ(stored("idToken"), provider.id_token_value());
    EXPECT_EQ(stored("refreshToken"), FakeProvider::kRefreshToken);
    const std::string file = settings_file_text();
    // Proves that the file was written and read. Without it, the two searches after it would also
    // succeed on a missing file.
    EXPECT_NE(file.find("sub-ada"), std::string::npos);
    EXPECT_EQ(file.find(FakeProvider::kRefreshToken), std::string::npos);
    EXPECT_EQ(file.find(provider.id_token_value()), std::string::npos);
    // Covers the tokens too: they are not in the file's text, so an equal record means they came
    // back from the store.
    EXPECT_EQ(rig_.file_settings(), held);

    // The profile update and the sign-up event reached the analytics service
    // (each from a sender of its own, so in either order).
    const std::vector<AnalyticsSink::Request> requests = analytics_received();
    // Counts the whole traffic, so a request to some other path would be noticed even though
    // posted_to() looks at one path at a time.
    EXPECT_EQ(requests.size(), 2u);
    for (const AnalyticsSink::Request& r : requests) {
        EXPECT_EQ(r.content_type, "application/json") << r.path;
    }
    const nlohmann::json profile = posted_to(requests, "/engage");
    EXPECT_EQ(field(profile, "$token"), kAnalyticsToken);
    EXPECT_EQ(field(profile, "$distinct_id"), "sub-ada");
    EXPECT_EQ(field(profile, "$set"),
              (nlohmann::json{{"$email", "ada@example.com"}, {"$name", "Ada Lovelace"}, {"first_name", "Ada"}}));
    const nlohmann::json event = posted_to(requests, "/track");
    EXPECT_EQ(field(event, "event"), "sign_up_completed");
    const nlohmann::json properties = field(event, "properties");
    EXPECT_EQ(field(properties, "token"), kAnalyticsToken);
    EXPECT_EQ(field(properties, "distinct_id"), "sub-ada");
    EXPECT_EQ(field(properties, "sign_up_method"), "google");
    EXPECT_EQ(field(properties, "email"), "ada@example.com");

    // Signing out clears the account and the store, and reports nothing.
    EXPECT_EQ(rig_.call("sign_out").json(), "null");
    EXPECT_EQ(rig_.call("signin_status").value()["signed_in"], false);
    // The token stores are read right after this, so the work that the sign-out left for them has
    // to be finished first.
    rig_.settle_token_stores();
    expect_no_tokens_stored();
    EXPECT_EQ(rig_.held_settings().id_token_expires_at, 0);
    EXPECT_EQ(rig_.file_settings().refresh_token, "");
    // Still the two requests from the sign-in. The sink keeps its list, so an event from the
    // sign-out would make it three.
    EXPECT_EQ(analytics_received().size(), 2u);
}

TEST_P(SigninEndToEnd, ADeniedConsentLeavesTheAccountAlone) {
    FakeProvider provider(full_claims(), /*deny=*/true);
    use_provider(provider);

    // The provider's error comes through the callback, so the flow ends before a token request is
    // made.
    EXPECT_EQ(rig_.call("start_google_signin").error(), "google: access_denied");
    auto landing = browser_.landing();
    ASSERT_TRUE(landing);
    EXPECT_EQ(landing->body, loopback::failure_page());
    EXPECT_EQ(rig_.held_settings(), Settings::defaults());
    // A refused sign-in must not even create the settings file with default values.
    EXPECT_FALSE(rig_.file_exists());
    expect_no_tokens_stored();
    EXPECT_TRUE(analytics_received().empty());
}

TEST_P(SigninEndToEnd, AnIdTokenWithoutEmailIsRefused) {
    nlohmann::json claims = full_claims();
    // The claim is missing from an otherwise good token, so the exchange itself succeeds and the
    // refusal comes while the ID token is being read.
    claims.erase("email");
    FakeProvider provider(claims);
    use_provider(provider);

    const std::string error = rig_.call("start_google_signin").error();
    EXPECT_TRUE(error.starts_with("decode id_token: ")) << error;
    EXPECT_EQ(rig_.held_settings(), Settings::defaults());
    // The provider did hand out a refresh token in this run. It must be dropped together with the
    // refused ID token.
    expect_no_tokens_stored();
    EXPECT_TRUE(analytics_received().empty());
}

INSTANTIATE_TEST_SUITE_P(, SigninEndToEnd, testing::Values(TokenStore::InMemory, TokenStore::SecretService),
                         [](const testing::TestParamInfo<TokenStore>& store) {
                             // GoogleTest builds the test names from this, ending in "/InMemory"
                             // or "/SecretService", which lets a filter choose one store. Such
                             // names may hold only letters, digits and underscores.
                             return std::string(name_of(store.param));
                         });

}  // namespace
}  // namespace quorvel::test
