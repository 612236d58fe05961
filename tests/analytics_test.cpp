// The usage-event senders against an analytics service of our own on
// 127.0.0.1: the bytes of each request, the insert ids, the time-out and
// the builds that send nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics.hpp"
#include "support/analytics_sink.hpp"
#include "support/output_capture.hpp"
#include "util/clock.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// Appears unchanged in the expected bodies, as "token" in an event and "$token" in a profile
// update.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// The id handed to both senders; the requests are expected to carry it as "distinct_id" or
// "$distinct_id".
constexpr const char* kSub = "108234567890";

// Long enough for any loaded machine to see a request through; the waits in
// the tests end as soon as the senders are done.
constexpr std::chrono::milliseconds kTestTimeout = 3s;
// Five times the 3 s request limit, so even a sender that runs into its time-out is finished
// before a wait of this length gives up.
constexpr std::chrono::milliseconds kSettle = 15s;

// The initialiser is positional and the first three fields are all given strings, so a swapped
// pair would still compile. The path checks for /track and /engage are what tell the two addresses
// apart.
analytics::Config config_for(const test::AnalyticsSink& sink) {
    return analytics::Config{sink.event_url(), sink.profile_url(), kToken, kTestTimeout};
}

// The body with what the sender makes up itself masked: an "$insert_id" of
// 32 lower-case hexadecimal digits becomes <id>, a "time" within
// [from, to] becomes <time>. Values a caller put there stay as they are.
std::string masked(const std::string& body, std::int64_t from, std::int64_t to) {
    // Static, so the pattern is compiled once for all cases. A caller's id such as "mine" does not
    // have 32 hexadecimal digits and so is left in the body for the comparison.
    static const std::regex id_re(R"re("\$insert_id":"[0-9a-f]{32}")re");
    static const std::regex time_re(R"re("time":(\d+))re");
    // In a replacement format "$$" stands for one literal dollar sign.
    const std::string with_id = std::regex_replace(body, id_re, R"("$$insert_id":"<id>")");
    std::string out;
    auto rest = with_id.cbegin();
    std::smatch m;
    // Whether a match is masked depends on its number, which a plain regex_replace cannot test, so
    // the matches are walked by hand: copy the gap before the match, then the placeholder or the
    // original text, then go on behind it. With from = 100 and to = 105, a time of 103 becomes
    // <time> while 42 is copied as it stands.
    while (std::regex_search(rest, with_id.cend(), m, time_re)) {
        out.append(rest, m[0].first);
        const std::int64_t t = std::stoll(m[1].str());
        out += (t >= from && t <= to) ? std::string(R"("time":<time>)") : m[0].str();
        rest = m[0].second;
    }
    out.append(rest, with_id.cend());
    return out;
}

// Points the process-wide analytics configuration at a sink that belongs to the running test.
// GoogleTest builds a new fixture object for each test, so requests recorded by one test are not
// seen by the next.
class AnalyticsTest : public testing::Test {
protected:
    void SetUp() override { analytics::configure(config_for(sink_)); }
    void TearDown() override {
        // Must come before the configuration is put back and before sink_ is destroyed, which
        // happens after TearDown: a sender still running would otherwise be talking to a server
        // that is gone.
        EXPECT_TRUE(analytics::wait_for_senders(kSettle));
        // The configuration outlives the fixture, so it goes back to the build's own values
        // instead of keeping the address of a closed sink.
        analytics::configure(analytics::config_from_build());
    }

    test::AnalyticsSink sink_;
};

// ---- the bytes of the requests ----

struct EventCase {
    const char* label;
    const char* event;
    // An ordered_json keeps the order of insertion, so the cases can hand keys over unsorted and
    // the sorted order in the request has to come from the sender.
    ojson properties;
    std::string expected;  // masked
};

TEST_F(AnalyticsTest, EventRequestsAreCompactJsonWithSortedKeysAndCallerKeysOnTop) {
    // "os", "platform", "time" and "token" are neighbours in sorted order as long as no caller key
    // falls between them, so several cases can share this piece. "words" sorts behind "token" and
    // is appended after it; the last case puts "quote" and "ratio" in between and has to spell the
    // sequence out.
    const std::string fixed_tail = std::string(R"("os":"linux","platform":"desktop","time":<time>,"token":")") +
                                   kToken + "\"";
    const std::vector<EventCase> cases = {
        {"a dictation, its keys handed over in the pipeline's order",
         "dictation_completed",
         ojson{{"words", 3},
               {"chars", 14},
               {"duration_ms", 2150},
               {"language", "en-IN"},
               {"mode", "transcribe"},
               {"engine", "cloud"}},
         R"([{"event":"dictation_completed","properties":{"$insert_id":"<id>","app_version":"0.1.1","chars":14,)"
         R"("distinct_id":"108234567890","duration_ms":2150,"engine":"cloud","language":"en-IN","mode":"transcribe",)" +
             fixed_tail + R"(,"words":3}}])"},
        {"an empty map: the seven fixed properties", "app_launched", ojson::object(),
         R"([{"event":"app_launched","properties":{"$insert_id":"<id>","app_version":"0.1.1",)"
         R"("distinct_id":"108234567890",)" +
             fixed_tail + "}}]"},
        {"no map at all reads as an empty one", "app_launched", ojson(),
         R"([{"event":"app_launched","properties":{"$insert_id":"<id>","app_version":"0.1.1",)"
         R"("distinct_id":"108234567890",)" +
             fixed_tail + "}}]"},
        {"caller keys replace the fixed ones", "app_launched",
         ojson{{"time", 42},
               {"token", "caller-token"},
               {"os", "plan9"},
               {"$insert_id", "mine"},
               {"distinct_id", "someone-else"}},
         R"([{"event":"app_launched","properties":{"$insert_id":"mine","app_version":"0.1.1",)"
         R"("distinct_id":"someone-else","os":"plan9","platform":"desktop","time":42,"token":"caller-token"}}])"},
        {"byte order (upper case, '_', UTF-8 last), nested objects sorted too, texts escaped", "sign_up_completed",
         ojson{{"zeta", 1},
               {"\xc3\xa9t\xc3\xa9", "\xc3\xbc"},
               {"_x", nullptr},
               {"Zeta", true},
               {"nested", ojson{{"b", ojson::array({1, ojson{{"d", 1}, {"c", 2}}})}, {"a", "x"}}},
               {"quote", "a\"b\n"},
               {"ratio", 0.5}},
         // The caller's keys interleave with the fixed ones.
         std::string(R"([{"event":"sign_up_completed","properties":{"$insert_id":"<id>","Zeta":true,"_x":null,)") +
             R"("app_version":"0.1.1","distinct_id":"108234567890","nested":{"a":"x","b":[1,{"c":2,"d":1}]},)"
             R"("os":"linux","platform":"desktop","quote":"a\"b\n","ratio":0.5,"time":<time>,"token":")" +
             kToken + "\",\"zeta\":1,\"\xc3\xa9t\xc3\xa9\":\"\xc3\xbc\"}}]"},
    };

    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this the previous case's request would satisfy wait_for(1) at once and be
        // compared with the wrong text.
        sink_.clear();
        // Read before the call, and its partner after the request has arrived, so the two enclose
        // the event's time whenever the sender takes it.
        const std::int64_t from = now();
        analytics::track(c.event, kSub, c.properties);
        const auto got = sink_.wait_for(1);
        const std::int64_t to = now();
        // An ASSERT, since the lines below index got[0].
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].path, "/track");
        EXPECT_EQ(got[0].content_type, "application/json");
        EXPECT_EQ(got[0].user_agent, "quorvel-pro/0.1.1");
        EXPECT_EQ(masked(got[0].body, from, to), c.expected);
        // Lets this case's sender end before the next case clears the sink and starts another one.
        ASSERT_TRUE(analytics::wait_for_senders(kSettle));
    }
}

struct ProfileCase {
    const char* label;
    ojson properties;
    // Only the inner object varies; the test wraps it in the fixed "$distinct_id" and "$token"
    // parts.
    std::string set;  // the expected "$set" object
};

TEST_F(AnalyticsTest, ProfileRequestsCarryExactlyTheCallersMapUnderSet) {
    const std::vector<ProfileCase> cases = {
        {"a sign-in, keys handed over out of order",
         ojson{{"first_name", "Asha"}, {"$name", "Asha Rao"}, {"$email", "asha@example.com"}},
         R"({"$email":"asha@example.com","$name":"Asha Rao","first_name":"Asha"})"},
        {"an empty map", ojson::object(), "{}"},
        {"caller keys named like the outer ones stay inside", ojson{{"$token", "x"}, {"$distinct_id", "y"}},
         R"({"$distinct_id":"y","$token":"x"})"},
    };
    for (const ProfileCase& c : cases) {
        SCOPED_TRACE(c.label);
        sink_.clear();
        analytics::people_set(kSub, c.properties);
        const auto got = sink_.wait_for(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].path, "/engage");
        EXPECT_EQ(got[0].content_type, "application/json");
        EXPECT_EQ(got[0].user_agent, "quorvel-pro/0.1.1");
        // Compared without masking: a profile request holds no insert id and no time, so its bytes
        // are fully determined by the id, the map and the token. A caller's "$token" lands inside
        // "$set" and leaves the outer one alone.
        EXPECT_EQ(got[0].body, std::string(R"([{"$distinct_id":"108234567890","$set":)") + c.set +
                                   R"(,"$token":")" + kToken + R"("}])");
        ASSERT_TRUE(analytics::wait_for_senders(kSettle));
    }
}

TEST_F(AnalyticsTest, EventsSentBackToBackCarryDifferentInsertIds) {
    // Both calls are identical, so different ids cannot be explained by different input.
    analytics::track("app_launched", kSub, ojson{{"signed_in", true}});
    analytics::track("app_launched", kSub, ojson{{"signed_in", true}});
    const auto got = sink_.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    const std::regex lower_hex("[0-9a-f]{32}");
    std::set<std::string> ids;
    for (const auto& request : got) {
        const auto body = nlohmann::json::parse(request.body);
        // The body is an array with one event. at() throws on a missing key or index, which fails
        // the test at the place where the shape is wrong.
        const std::string id = body.at(0).at("properties").at("$insert_id");
        EXPECT_TRUE(std::regex_match(id, lower_hex)) << id;
        ids.insert(id);
    }
    // Equal ids would collapse into one entry of the set.
    EXPECT_EQ(ids.size(), 2u);
}

// ---- outcomes, failures and builds that send nothing ----

TEST(AnalyticsAnswers, AnErrorAnswerIsDroppedUnreadAndNothingIsWritten) {
    // Answers with status 500 and a text, neither of which may show up in the captured output.
    test::AnalyticsSink failing(500, "the service fell over");
    analytics::configure(config_for(failing));
    const auto output = test::capture([&] {
        analytics::track("app_launched", kSub, ojson{{"signed_in", true}});
        analytics::people_set(kSub, ojson{{"$email", "asha@example.com"}});
        // Proves that both requests were really made; otherwise the empty output below would also
        // be seen when nothing was sent.
        EXPECT_EQ(failing.wait_for(2).size(), 2u);
        // Inside the capture, so that whatever a sender might write after receiving the error
        // answer is still caught.
        EXPECT_TRUE(analytics::wait_for_senders(kSettle));
    });
    analytics::configure(analytics::config_from_build());
    EXPECT_EQ(output.out, test::Lines{});
    EXPECT_EQ(output.err, test::Lines{});
}

TEST(AnalyticsAnswers, TrackReturnsWhileItsSenderWaitsAndTheSenderGivesUpAtTheConfiguredLimit) {
    test::SilentPort silent;
    // Well under the 5 s default, so the wait below also fails when the
    // configured limit is not the one applied.
    analytics::configure(analytics::Config{silent.url("/track"), silent.url("/engage"), kToken, 1500ms});
    const auto output = test::capture([&] {
        // The counter runs on for the whole process, so only the difference to this reading means
        // anything.
        const std::uint64_t before = analytics::senders_started();
        analytics::track("app_launched", kSub, ojson{{"signed_in", true}});
        analytics::people_set(kSub, ojson{{"$email", "asha@example.com"}});
        // Checked right after the calls return: each has already started its sender by then.
        EXPECT_EQ(analytics::senders_started(), before + 2);
        // Both calls are back while their senders still wait for an answer
        // that never comes.
        EXPECT_FALSE(analytics::wait_for_senders(0ms));
        // 4 s leaves room for the 1.5 s limit even if the two senders ran one after the other, 3 s
        // in all, yet stays below the default.
        EXPECT_TRUE(analytics::wait_for_senders(4s));
    });
    analytics::configure(analytics::config_from_build());
    EXPECT_EQ(output.out, test::Lines{});
    EXPECT_EQ(output.err, test::Lines{});
}

TEST_F(AnalyticsTest, WithoutAnEndpointNothingIsSentAndNoThreadStarts) {
    struct Row {
        const char* label;
        bool event_endpoint;
        bool profile_endpoint;
    };
    const std::array<Row, 3> rows = {{
        {"no event endpoint", false, true},
        {"no profile endpoint", true, false},
        {"neither", false, false},
    }};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        sink_.clear();
        analytics::Config config = config_for(sink_);
        // An empty address is what switches a sender off, and each address counts for its own kind
        // of request only.
        if (!row.event_endpoint) {
            config.event_url.clear();
        }
        if (!row.profile_endpoint) {
            config.profile_url.clear();
        }
        analytics::configure(config);
        const std::uint64_t before = analytics::senders_started();
        analytics::track("app_launched", kSub, ojson{{"signed_in", true}});
        analytics::people_set(kSub, ojson{{"$email", "asha@example.com"}});
        // Counts the addresses left in place. The first row gives 0 + 1 = 1, so one sender starts
        // and one request, to /engage, arrives.
        const std::size_t expected = (row.event_endpoint ? 1u : 0u) + (row.profile_endpoint ? 1u : 0u);
        EXPECT_EQ(analytics::senders_started(), before + expected);
        // requests() is read without a waiting count, so a missing request says something only
        // once the senders are done.
        ASSERT_TRUE(analytics::wait_for_senders(kSettle));
        const auto got = sink_.requests();
        ASSERT_EQ(got.size(), expected);
        if (expected == 1) {
            EXPECT_EQ(got[0].path, row.event_endpoint ? "/track" : "/engage");
        }
    }
}

TEST_F(AnalyticsTest, RecordingSendersReplaceTheRequestsUntilRemoved) {
    // Guards the vector, because the recorders may run on sender threads at the same time as each
    // other.
    std::mutex mu;
    std::vector<std::string> recorded;
    analytics::set_sender([&](const std::string& event, const std::string& id, const ojson& properties) {
        std::lock_guard<std::mutex> g(mu);
        // dump() of an ordered_json writes the keys in insertion order, which is how the expected
        // texts can show "first_name" ahead of "$email".
        recorded.push_back(event + " " + id + " " + properties.dump());
    });
    analytics::set_profile_sender([&](const std::string& id, const ojson& properties) {
        std::lock_guard<std::mutex> g(mu);
        recorded.push_back("profile " + id + " " + properties.dump());
    });
    analytics::track("app_launched", kSub, ojson{{"signed_in", true}});
    analytics::people_set(kSub, ojson{{"first_name", "Asha"}, {"$email", "asha@example.com"}});
    ASSERT_TRUE(analytics::wait_for_senders(kSettle));
    {
        std::lock_guard<std::mutex> g(mu);
        // The two senders may finish in either order; sorting puts "app_launched" before "profile"
        // every time.
        std::sort(recorded.begin(), recorded.end());
        // Handed over as the caller built them, in the caller's order.
        EXPECT_EQ(recorded, (std::vector<std::string>{
                                R"(app_launched 108234567890 {"signed_in":true})",
                                R"(profile 108234567890 {"first_name":"Asha","$email":"asha@example.com"})",
                            }));
    }
    // Read after the senders have finished, so zero means the recorders took the place of the
    // requests and did not merely run beside them.
    EXPECT_EQ(sink_.requests().size(), 0u);

    // The recorders refer to mu and recorded, locals of this test, so they have to be taken out
    // before it returns. A null function brings the real requests back, as the two calls below
    // show, the second even with an empty map.
    analytics::set_sender(nullptr);
    analytics::set_profile_sender(nullptr);
    analytics::track("app_launched", kSub, ojson{{"signed_in", true}});
    analytics::people_set(kSub, ojson::object());
    EXPECT_EQ(sink_.wait_for(2).size(), 2u);
}

// ---- insert ids ----

TEST(AnalyticsInsertId, SixteenFreshBytesAsLowerHex) {
    // 0x00 and 0x0f check that each byte gives two digits, leading zeros included: "000fa0", not
    // "0fa0".
    const std::array<unsigned char, 3> bytes = {0x00, 0x0f, 0xa0};
    EXPECT_EQ(analytics::lower_hex_bytes(bytes), "000fa0");
    // Bytes above 0x7f would gain extra "f" digits if they were widened as signed values.
    const std::array<unsigned char, 2> high = {0xff, 0x9b};
    EXPECT_EQ(analytics::lower_hex_bytes(high), "ff9b");

    const std::regex lower_hex("[0-9a-f]{32}");
    std::set<std::string> ids;
    // Sixteen random bytes allow 2^128 ids, so a repeat among a thousand points to a generator
    // that is not fresh, not to chance.
    for (int i = 0; i < 1000; ++i) {
        std::string id = analytics::insert_id();
        EXPECT_TRUE(std::regex_match(id, lower_hex)) << id;
        ids.insert(std::move(id));
    }
    EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
}  // namespace quorvel
