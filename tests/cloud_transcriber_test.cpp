// The cloud transcription client against a fake service of the test's own on
// 127.0.0.1. Nothing here reaches the network: requests that would leave the
// machine are either refused before sending or caught by a fake proxy.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.hpp"
#include "build_settings.hpp"
#include "transcribe/cloud.hpp"
#include "transcribe/mod.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Lists both spellings of each name, since a client library may read either. The cleanup after a
// test's own proxy goes through the same list.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Whatever the machine's proxy settings are, the tests talk to 127.0.0.1
// directly unless a test sets a proxy of its own.
class NoAmbientProxy : public ::testing::Environment {
public:
    void SetUp() override {
        for (const char* name : kProxyVariables) {
            unsetenv(name);
        }
    }
};
// Registered while statics are initialised, so SetUp runs before the first test. googletest takes
// ownership of the object and deletes it; the variable exists just to make the call happen.
[[maybe_unused]] ::testing::Environment* const kNoAmbientProxy =
    ::testing::AddGlobalTestEnvironment(new NoAmbientProxy);

// One form field as it came over the wire. The content is gathered from several chunks if the
// server delivers it that way.
struct Part {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

// A copy of one request that outlives the handler, so a test can inspect it after the reply has
// been sent.
struct Received {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::vector<Part> parts;  // in the order they arrived

    // Gives an empty string for a header that is missing as well as for one that is empty;
    // has_header tells the two apart. The lookup ignores case, as httplib's header map does.
    std::string header(const std::string& key) const {
        auto it = headers.find(key);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& key) const { return headers.find(key) != headers.end(); }
    std::vector<std::string> part_names() const {
        std::vector<std::string> names;
        for (const Part& p : parts) {
            names.push_back(p.name);
        }
        return names;
    }
    // Returns the first part of that name, or null. The pointer leads into this object's own list,
    // so it is valid as long as the Received is.
    const Part* part(const std::string& name) const {
        for (const Part& p : parts) {
            if (p.name == name) {
                return &p;
            }
        }
        return nullptr;
    }
};

// A service on 127.0.0.1 that records every request and answers with the
// test's responder (by default: 200 {"transcript":"ok"}).
class FakeService {
public:
    using Responder = std::function<void(const Received&, httplib::Response&)>;

    // Sets up the handlers, binds, starts the listening thread and waits until it runs, so a test
    // can use the port as soon as the object exists. The handlers capture this, so the object must
    // stay where it was made.
    FakeService() {
        // Every request that arrives, whatever its method, before it is answered.
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard<std::mutex> g(mutex_);
            // Logs requests that no route below handles too. A client that tries to tunnel through
            // this server leaves "CONNECT host:port" here although requests() stays empty.
            log_.push_back(req.method + " " + req.target);
            // Unhandled lets normal routing continue after the logging; Handled would end the
            // request here.
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // Takes the form with a content reader because it delivers the parts in the order sent.
        // The ready-made map of form fields is sorted by name and would lose the order the tests
        // check.
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
            Received got;
            got.method = req.method;
            got.path = req.path;
            got.headers = req.headers;
            if (req.is_multipart_form_data()) {
                reader(
                    [&](const httplib::MultipartFormData& file) {
                        // Called once at the start of each part, before its data, so the data
                        // callback below can append to the last entry.
                        got.parts.push_back(Part{file.name, file.filename, file.content_type, {}});
                        return true;
                    },
                    [&](const char* data, std::size_t n) {
                        got.parts.back().content.append(data, n);
                        return true;
                    });
            } else {
                // Reads and drops a body that is not a form, so it is consumed before the reply
                // goes out.
                reader([](const char*, std::size_t) { return true; });
            }
            // The responder is copied under the lock and called outside it. One that blocks, as
            // with held replies, would otherwise also block requests(), log() and other requests.
            Responder respond;
            {
                std::lock_guard<std::mutex> g(mutex_);
                // Recorded before the reply is made, so a client that has its answer finds its
                // request here, and so does one that gave up while the reply was held.
                requests_.push_back(got);
                respond = responder_;
            }
            if (respond) {
                respond(got, res);
            } else {
                res.set_content(R"({"transcript":"ok"})", "application/json");
            }
        });
        // Takes a free port, so tests running at the same time do not collide. Binding before the
        // thread starts means the port is known without waiting for it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only reaches a server that is already running.
        while (!server_.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }

    // Held replies go first: a handler still waiting would keep the server thread busy for up to
    // 10 s and join() with it. Then stop() makes the listening call return so the thread can be
    // joined.
    ~FakeService() {
        release_held_replies();
        server_.stop();
        thread_.join();
    }

    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/transcribe") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Applies from the next request on; one already being answered keeps the copy it took.
    void respond_with(Responder r) {
        std::lock_guard<std::mutex> g(mutex_);
        responder_ = std::move(r);
    }
    void respond_with(int status, std::string body) {
        respond_with([status, body](const Received&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
    }

    // Replies are held back until release_held_replies() (or 10 s).
    void hold_replies() {
        respond_with([this](const Received&, httplib::Response& res) {
            std::unique_lock<std::mutex> lk(hold_mutex_);
            // The predicate covers spurious wake-ups and a release that came before the wait
            // began. The 10 s cap keeps a test that never releases from hanging for good.
            hold_cv_.wait_for(lk, 10s, [this] { return released_; });
            res.set_content(R"({"transcript":"late"})", "application/json");
        });
    }
    void release_held_replies() {
        {
            std::lock_guard<std::mutex> g(hold_mutex_);
            // Set under the lock that the waiting handler checks it with, so the wake-up cannot
            // fall between its check and its sleep. The flag stays set, so calling this again from
            // the destructor does no harm.
            released_ = true;
        }
        hold_cv_.notify_all();
    }

    // Returns copies, so a test can read them while the server threads go on recording.
    std::vector<Received> requests() {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> g(mutex_);
        return log_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
    std::mutex mutex_;
    Responder responder_;
    std::vector<Received> requests_;
    std::vector<std::string> log_;
    // Kept apart from the mutex for requests and responder, so a held reply does not get in the
    // way of recording.
    std::mutex hold_mutex_;
    std::condition_variable hold_cv_;
    bool released_ = false;
};

// An engine in relay mode, which needs no key, with an optional shorter time-out for the test that
// waits for one.
CloudTranscriber relay_engine(const std::string& endpoint,
                              std::chrono::milliseconds timeout = kCloudRequestTimeout) {
    return CloudTranscriber(CloudConfig{endpoint, AuthMode::relay(), timeout});
}

// Puts four bytes together with the lowest first, as WAV stores them. Going through unsigned char
// matters: 16000 is stored as 80 3E 00 00, and 0x80 taken as a signed char would be -128 and fill
// the upper bits.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}
std::uint16_t u16_at(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      static_cast<unsigned char>(s[at + 1]) << 8);
}
// Samples follow the 44-byte header, two bytes each, so sample 3 is at offset 50. The cast back to
// a signed type turns 0x8001 into -32767.
std::int16_t sample_at(const std::string& wav, std::size_t i) {
    return static_cast<std::int16_t>(u16_at(wav, 44 + 2 * i));
}

// Folds both outcomes into one string, so a test compares one value and a mismatch shows the full
// error text. The "OK:" prefix keeps a transcript from being mistaken for an error. The default
// clip is two samples, for tests where the audio does not matter.
std::string transcribe_text(CloudTranscriber& engine, std::vector<float> samples = {0.1f, -0.1f}) {
    auto r = engine.transcribe_blocking(std::move(samples), TranscribeOptions{});
    return r ? "OK:" + r->text : r.message();
}

// ---- what goes up ----

TEST(CloudTranscriber, RelayRequestCarriesTheWavAndTheFormFieldsInOrder) {
    FakeService service;
    CloudTranscriber engine = relay_engine(service.url());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In-range values, both sides of the clamp, NaN, the lower bound and silence; the checks below
    // give the expected value for each.
    const std::vector<float> samples = {0.5f, 1.5f, -1.5f, nan, -1.0f, 0.0f};

    auto result = engine.transcribe_blocking(samples, TranscribeOptions{});
    ASSERT_TRUE(result) << result.message();
    EXPECT_EQ(result->text, "ok");
    EXPECT_EQ(result->score, 0.0f);

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Received& got = requests[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/transcribe");
    EXPECT_EQ(got.header("User-Agent"), "quorvel-pro/0.1.1");
    EXPECT_EQ(got.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_FALSE(got.has_header("api-subscription-key"));
    // An "Expect: 100-continue" header would make the client pause for an interim reply before it
    // sends the body.
    EXPECT_FALSE(got.has_header("Expect"));

    // The order is compared as well as the set. The last field depends on the mode: client_version
    // for the relay, model for a direct call.
    EXPECT_EQ(got.part_names(), (std::vector<std::string>{"language_code", "mode", "file", "client_version"}));
    // Before any set_call_settings call.
    EXPECT_EQ(got.part("language_code")->content, "unknown");
    EXPECT_EQ(got.part("mode")->content, "transcribe");
    EXPECT_EQ(got.part("client_version")->content, "0.1.1");

    const Part* file = got.part("file");
    EXPECT_EQ(file->filename, "audio.wav");
    EXPECT_EQ(file->content_type, "audio/wav");
    const std::string& wav = file->content;
    // Six samples give 44 + 12 = 56 bytes. The RIFF size checked below is 48, because it leaves
    // out the first 8 bytes.
    ASSERT_EQ(wav.size(), 44 + 2 * samples.size());
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(wav, 4), 36 + 2 * samples.size());
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1u);      // PCM
    EXPECT_EQ(u16_at(wav, 22), 1u);      // mono
    EXPECT_EQ(u32_at(wav, 24), 16000u);  // sample rate
    // Sample rate times bytes per frame: 16000 * 2. The following two fields are those 2 bytes per
    // frame and 16 bits per sample.
    EXPECT_EQ(u32_at(wav, 28), 32000u);  // bytes per second
    EXPECT_EQ(u16_at(wav, 32), 2u);
    EXPECT_EQ(u16_at(wav, 34), 16u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32_at(wav, 40), 2 * samples.size());
    // 0.5 * 32767 is 16383.5, and the fraction is dropped, not rounded up.
    EXPECT_EQ(sample_at(wav, 0), 16383);
    EXPECT_EQ(sample_at(wav, 1), 32767);
    // Values outside the range are clamped to -1 and 1 before scaling by 32767, so the lowest
    // value written is -32767 and not -32768.
    EXPECT_EQ(sample_at(wav, 2), -32767);
    EXPECT_EQ(sample_at(wav, 3), 0);  // NaN
    EXPECT_EQ(sample_at(wav, 4), -32767);
    EXPECT_EQ(sample_at(wav, 5), 0);

    // Ties the upload to the shared encoder: the bytes sent must equal what encode_wav_16k_mono
    // gives for the same samples.
    auto expected = encode_wav_16k_mono(samples);
    ASSERT_TRUE(expected);
    EXPECT_EQ(wav, std::string(expected->begin(), expected->end()));
}

TEST(CloudTranscriber, CallSettingsReachTheNextRequestsAndEmptyOnesFallBack) {
    FakeService service;
    CloudTranscriber engine = relay_engine(service.url());

    ASSERT_TRUE(engine.set_call_settings(" hi-IN", "translit "));
    ASSERT_EQ(transcribe_text(engine), "OK:ok");
    // Empty strings bring back the defaults and do not keep the previous call's values, which the
    // second request below shows.
    ASSERT_TRUE(engine.set_call_settings("", ""));
    ASSERT_EQ(transcribe_text(engine), "OK:ok");

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].part("language_code")->content, " hi-IN");  // not trimmed
    EXPECT_EQ(requests[0].part("mode")->content, "translit ");
    EXPECT_EQ(requests[1].part("language_code")->content, "unknown");
    EXPECT_EQ(requests[1].part("mode")->content, "transcribe");
}

TEST(CloudTranscriber, DirectModeSendsTheModelAndTheKeyHeader) {
    FakeService service;
    // The key travels in a header of its own, not in the form, and the form names a model where
    // the relay would get the client version.
    CloudTranscriber engine(CloudConfig{service.url("/speech-to-text"), AuthMode::direct_with_key("k-123"),
                                        kCloudRequestTimeout});
    ASSERT_TRUE(engine.set_call_settings("ta-IN", "codemix"));
    ASSERT_EQ(transcribe_text(engine), "OK:ok");

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Received& got = requests[0];
    EXPECT_EQ(got.path, "/speech-to-text");
    EXPECT_EQ(got.header("api-subscription-key"), "k-123");
    EXPECT_EQ(got.header("User-Agent"), "quorvel-pro/0.1.1");
    EXPECT_EQ(got.part_names(), (std::vector<std::string>{"language_code", "mode", "file", "model"}));
    EXPECT_EQ(got.part("language_code")->content, "ta-IN");
    EXPECT_EQ(got.part("mode")->content, "codemix");
    EXPECT_EQ(got.part("model")->content, "saaras:v3");
    EXPECT_EQ(got.part("file")->filename, "audio.wav");
}

TEST(CloudTranscriber, ClipLengthLimitIsTwentyEightSecondsAndEmptyClipsAreSent) {
    FakeService service;
    CloudTranscriber engine = relay_engine(service.url());

    // One sample over the limit: 28 s * 16000 = 448000. The message still says 28.0s because the
    // length is shown with one decimal. The second clip is 488000 samples, or 30.5 s.
    EXPECT_EQ(transcribe_text(engine, std::vector<float>(448'001, 0.25f)),
              "Cloud clip too long: 28.0s (max 28s). Falling back to local engine.");
    EXPECT_EQ(transcribe_text(engine, std::vector<float>(16000 * 30 + 8000, 0.0f)),
              "Cloud clip too long: 30.5s (max 28s). Falling back to local engine.");
    // The length is checked before anything is sent, so the service saw no request for either
    // clip.
    EXPECT_TRUE(service.requests().empty());

    // Exactly 448000 samples still pass, and make a file of 44 + 2 * 448000 = 896044 bytes. An
    // empty clip is sent too, as a header with a data size of 0.
    EXPECT_EQ(transcribe_text(engine, std::vector<float>(448'000, 0.25f)), "OK:ok");
    EXPECT_EQ(transcribe_text(engine, {}), "OK:ok");

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].part("file")->content.size(), 896'044u);
    const std::string& empty = requests[1].part("file")->content;
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(u32_at(empty, 40), 0u);
}

// ---- what comes back ----

struct ReplyCase {
    int status;
    std::string body;
    std::string expected;  // "OK:" + transcript, or the error text
};

TEST(CloudTranscriber, RepliesMapToTranscriptsAndErrorTexts) {
    // Success bodies are parsed strictly: a missing transcript gives an empty text, but null, a
    // number or a repeated field is an error, also in the optional fields, where null is allowed.
    // Unknown fields are ignored. For errors, message and code give "Invalid file (bad_request)",
    // an empty message leaves the code alone, and a missing code leaves "()". If a member has the
    // wrong type or is repeated, the whole body is shown as text.
    const std::vector<ReplyCase> cases = {
        // Success.
        {200, R"({"transcript":"  hello world  ","language_code":"en-IN","request_id":"r-1"})",
         "OK:  hello world  "},
        {200, R"({})", "OK:"},
        {201, R"({"transcript":"kept","language_code":null,"request_id":null,"extra":[1,{}]})", "OK:kept"},
        {200, R"({"transcript":null})",
         "Cloud response parse error: error decoding response body: invalid type: null, expected a string"},
        {200, R"({"transcript":5})",
         "Cloud response parse error: error decoding response body: invalid type: integer `5`, expected a string"},
        {200, R"({"transcript":"a","transcript":"b"})",
         "Cloud response parse error: error decoding response body: duplicate field `transcript`"},
        {200, R"({"transcript":"a","request_id":7})",
         "Cloud response parse error: error decoding response body: invalid type: integer `7`, expected a string"},
        {200, R"(["transcript"])",
         "Cloud response parse error: error decoding response body: invalid type: sequence, expected struct "
         "CloudResponse"},
        // Fixed texts, whatever the body says.
        {413, R"({"message":"too big"})", "Clip exceeds cloud size limit"},
        {429, R"({"error":{"code":"rate","message":"slow down"}})", "Cloud is rate-limited, please retry shortly"},
        {503, "maintenance", "quorvel Cloud temporarily unavailable, falling back to local engine"},
        // The error member, then the message member, then the whole body.
        {400, R"({"error":{"code":"bad_request","message":"Invalid file"}})",
         "Cloud error 400 Bad Request: Invalid file (bad_request)"},
        {400, R"({"error":{"code":"bad_request","message":""}})", "Cloud error 400 Bad Request: bad_request"},
        {401, R"({"error":{"message":"Invalid key"}})", "Cloud error 401 Unauthorized: Invalid key ()"},
        {422, R"({"error":{}})", "Cloud error 422 Unprocessable Entity: "},
        {404, R"({"error":{"code":"c","message":"m"},"message":"top"})", "Cloud error 404 Not Found: m (c)"},
        {403, R"({"message":"Region blocked"})", "Cloud error 403 Forbidden: Region blocked"},
        {500, R"({"error":null,"message":"relay down"})", "Cloud error 500 Internal Server Error: relay down"},
        {400, R"({"error":"plain string"})", R"(Cloud error 400 Bad Request: {"error":"plain string"})"},
        {400, R"({"error":{"code":5}})", R"(Cloud error 400 Bad Request: {"error":{"code":5}})"},
        {400, R"({"message":7})", R"(Cloud error 400 Bad Request: {"message":7})"},
        {400, R"({"message":"a","message":"b"})", R"(Cloud error 400 Bad Request: {"message":"a","message":"b"})"},
        {400, R"({"other":1})", R"(Cloud error 400 Bad Request: {"other":1})"},
        {502, "upstream exploded", "Cloud error 502 Bad Gateway: upstream exploded"},
        {500, "", "Cloud error 500 Internal Server Error: "},
        {599, "odd", "Cloud error 599 <unknown status code>: odd"},
        // A body that is not UTF-8 is shown with replacement characters.
        {500, "bad \xff byte", "Cloud error 500 Internal Server Error: bad \xEF\xBF\xBD byte"},
    };

    // One service and one engine serve all rows, so a reply that left something behind in the
    // engine would upset the rows after it.
    FakeService service;
    CloudTranscriber engine = relay_engine(service.url());
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        service.respond_with(c.status, c.body);
        EXPECT_EQ(transcribe_text(engine), c.expected);
    }
}

TEST(CloudTranscriber, RedirectIsNotFollowed) {
    FakeService service;
    // The target of the redirect is this same service, so a client that followed it would get
    // "followed" and leave a second request. A 307 asks for the POST to be repeated, which would
    // send the recording on to an address the server chose.
    service.respond_with([&service](const Received& got, httplib::Response& res) {
        if (got.path == "/transcribe") {
            res.status = 307;
            res.set_header("Location", service.url("/elsewhere"));
            res.set_content("moved", "text/plain");
        } else {
            res.set_content(R"({"transcript":"followed"})", "application/json");
        }
    });
    CloudTranscriber engine = relay_engine(service.url());

    EXPECT_EQ(transcribe_text(engine), "Cloud error 307 Temporary Redirect: moved");
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/transcribe");
}

// A body of exactly `size` bytes: {"transcript":"aaa..."}.
std::string transcript_body_of_size(std::size_t size) {
    // The fixed text around the transcript takes 15 + 2 = 17 bytes. The size must be at least
    // that, since the subtraction below is unsigned and would wrap.
    const std::string head = R"({"transcript":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(CloudTranscriber, ReplyBodiesAreReadUpToOneMebibyte) {
    FakeService service;
    CloudTranscriber engine = relay_engine(service.url());

    service.respond_with(200, transcript_body_of_size(kCloudMaxReplyBytes));
    auto at_limit = engine.transcribe_blocking({0.0f}, TranscribeOptions{});
    ASSERT_TRUE(at_limit) << at_limit.message();
    // The whole body is exactly at the limit of 1048576 bytes, so the transcript is that less the
    // 17 bytes of JSON around it. One byte more, in the next reply, is refused.
    EXPECT_EQ(at_limit->text.size(), kCloudMaxReplyBytes - 17);

    service.respond_with(200, transcript_body_of_size(kCloudMaxReplyBytes + 1));
    EXPECT_EQ(transcribe_text(engine),
              "Cloud response parse error: error decoding response body: the reply body is larger than 1048576 "
              "bytes");

    // A failure reply that large counts as an unreadable (empty) body.
    service.respond_with(500, std::string(3 * kCloudMaxReplyBytes, 'x'));
    EXPECT_EQ(transcribe_text(engine), "Cloud error 500 Internal Server Error: ");
    service.respond_with(429, std::string(3 * kCloudMaxReplyBytes, 'x'));
    // This status has a fixed text that does not depend on the body, so an oversized body changes
    // nothing here.
    EXPECT_EQ(transcribe_text(engine), "Cloud is rate-limited, please retry shortly");

    // The engine is unchanged by those failures.
    service.respond_with(200, R"({"transcript":"fine"})");
    EXPECT_EQ(transcribe_text(engine), "OK:fine");
}

// ---- what goes wrong before or while sending ----

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
// The length check comes first, because a suffix longer than the string would make the subtraction
// wrap.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
// Follows the detail in network error texts. The detail itself can vary, so tests check the start
// and this end.
const std::string kNetworkSuffix = " \u2014 falling back to local engine";

TEST(CloudTranscriber, NoReplyWithinTheTimeOutIsANetworkError) {
    FakeService service;
    // The service accepts and records the request but withholds its reply, so the client runs into
    // its 300 ms time-out after connecting and sending.
    service.hold_replies();
    CloudTranscriber engine = relay_engine(service.url(), 300ms);

    const std::string text = transcribe_text(engine);
    // Lets the waiting handler go now that the client has given up. The text is compared by its
    // beginning because it goes on with the elapsed time, which varies.
    service.release_held_replies();
    EXPECT_TRUE(starts_with(text, "Cloud network error: Operation timed out after ")) << text;
    EXPECT_TRUE(ends_with(text, kNetworkSuffix)) << text;
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST(CloudTranscriber, UnreachableOrInvalidEndpointsAreNetworkErrors) {
    // A port that was open a moment ago and is closed now.
    int closed_port = 0;
    {
        FakeService gone;
        // Leaving the block destroys the service and closes the port, so a connection to it should
        // be refused.
        closed_port = gone.port();
    }
    // A refused connection, an empty address, one without a scheme and one with a scheme that is
    // not HTTP all have to end in the same kind of error, which lets the caller fall back to the
    // local engine.
    const std::vector<std::string> endpoints = {"http://127.0.0.1:" + std::to_string(closed_port) + "/transcribe",
                                                "", "not a url", "ftp://127.0.0.1/transcribe"};
    for (const std::string& endpoint : endpoints) {
        SCOPED_TRACE(endpoint);
        CloudTranscriber engine = relay_engine(endpoint);
        const std::string text = transcribe_text(engine);
        EXPECT_TRUE(starts_with(text, "Cloud network error: ")) << text;
        EXPECT_TRUE(ends_with(text, kNetworkSuffix)) << text;
    }
}

TEST(CloudTranscriber, DirectModeWithoutKeyOrWithControlCharactersSendsNothing) {
    FakeService service;
    {
        // An empty key is reported under the variable's name and before any request, not sent as
        // an empty header.
        CloudTranscriber engine(CloudConfig{service.url(), AuthMode::direct_with_key(""), kCloudRequestTimeout});
        EXPECT_EQ(transcribe_text(engine), "QUORVEL_DEV_SARVAM_KEY env var not set");
    }
    // A line break in a header value would start a new header line, as the second key shows. The
    // last key is built with its length of 7, because a plain literal would end at the NUL and
    // pass as the harmless "nul".
    const std::vector<std::string> keys = {"abc\ndef", "abc\r\nX-Injected: 1", "tab\tkey", "del\x7fkey",
                                           std::string("nul\0key", 7)};
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        CloudTranscriber engine(CloudConfig{service.url(), AuthMode::direct_with_key(key), kCloudRequestTimeout});
        EXPECT_EQ(transcribe_text(engine),
                  "Cloud network error: QUORVEL_DEV_SARVAM_KEY holds a control character, which a header value "
                  "cannot carry \u2014 falling back to local engine");
    }
    // Uses the log and not requests(), so an attempt with any method would show.
    EXPECT_TRUE(service.log().empty());
}

// Points every proxy variable at `proxy` for the life of the object.
class ProxyVariables {
public:
    // Takes effect for clients that read the environment after this point. no_proxy stays unset,
    // so a request gets past the proxy only if the client itself decides so.
    explicit ProxyVariables(const std::string& proxy) {
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"}) {
            setenv(name, proxy.c_str(), 1);
        }
    }
    // Removes the variables without restoring old values: the test environment has cleared them
    // all at the start, so unset is the state to return to.
    ~ProxyVariables() {
        for (const char* name : kProxyVariables) {
            unsetenv(name);
        }
    }
    ProxyVariables(const ProxyVariables&) = delete;
    ProxyVariables& operator=(const ProxyVariables&) = delete;
};

TEST(CloudTranscriber, DirectModeKeepsTheKeyOffPlainHttpToOtherHosts) {
    // Any request that escaped the refusal would land at this fake proxy.
    FakeService proxy;
    // Declared after the proxy so that the variables are gone before the proxy shuts down.
    ProxyVariables via(proxy.url("/"));
    const struct {
        std::string endpoint;
        std::string expected;
    } refused[] = {
        {"http://192.0.2.1/speech-to-text", "over http to 192.0.2.1"},
        {"http://128.0.0.1/speech-to-text", "over http to 128.0.0.1"},
        {"HTTP://198.51.100.7:8080/x", "over http to 198.51.100.7"},
        {"http://127.0.0.1.example/speech-to-text", "over http to 127.0.0.1.example"},
        {"http://localhost.example/speech-to-text", "over http to localhost.example"},
        {"http://[::2]/speech-to-text", "over http to [::2]"},
        {"http://user:pw@192.0.2.1/", "over http to 192.0.2.1"},
        {"ftp://127.0.0.1/speech-to-text", "over ftp to 127.0.0.1"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.endpoint);
        CloudTranscriber engine(CloudConfig{c.endpoint, AuthMode::direct_with_key("secret"), kCloudRequestTimeout});
        EXPECT_EQ(transcribe_text(engine), "Refusing to send QUORVEL_DEV_SARVAM_KEY " + c.expected +
                                               ": the direct mode needs an https endpoint or a loopback address");
    }
    EXPECT_TRUE(proxy.log().empty());

    // Over https the key may go anywhere: the request is attempted (here it
    // reaches the fake proxy as a tunnel request, which fails).
    CloudTranscriber https_engine(
        CloudConfig{"https://192.0.2.1/speech-to-text", AuthMode::direct_with_key("secret"), kCloudRequestTimeout});
    const std::string text = transcribe_text(https_engine);
    // The fake proxy has no route for CONNECT, so the tunnel fails and the call ends as a network
    // error.
    EXPECT_TRUE(starts_with(text, "Cloud network error: ")) << text;
    const auto log = proxy.log();
    ASSERT_EQ(log.size(), 1u);
    // A tunnel request names just host and port. The key would follow inside the encrypted
    // connection, which is why a proxy is acceptable for https.
    EXPECT_EQ(log[0], "CONNECT 192.0.2.1:443");
}

TEST(CloudTranscriber, DirectModeOverPlainHttpToLoopbackBypassesProxies) {
    FakeService service;
    FakeService proxy;
    ProxyVariables via(proxy.url("/"));
    // Both the address and the name count as loopback, and the name is matched without regard to
    // case.
    for (const char* host : {"127.0.0.1", "localhost", "LocalHost"}) {
        SCOPED_TRACE(host);
        CloudTranscriber engine(CloudConfig{std::string("http://") + host + ":" + std::to_string(service.port()) + "/stt",
                                            AuthMode::direct_with_key("secret"), kCloudRequestTimeout});
        EXPECT_EQ(transcribe_text(engine), "OK:ok");
    }
    EXPECT_EQ(service.requests().size(), 3u);
    // A proxy would see a plain http request in full, key header included, so these calls have to
    // go straight to the service even with proxy variables set.
    EXPECT_TRUE(proxy.log().empty());
}

TEST(CloudTranscriber, ConcurrentCallsEachGetTheirOwnReply) {
    FakeService service;
    service.respond_with([](const Received& got, httplib::Response& res) {
        // Works the sample count back out of the file size and returns it as the transcript: a
        // clip of 1003 samples is 2050 bytes, and (2050 - 44) / 2 is 1003.
        const std::size_t samples = (got.part("file")->content.size() - 44) / 2;
        res.set_content(R"({"transcript":")" + std::to_string(samples) + R"("})", "application/json");
    });
    CloudTranscriber engine = relay_engine(service.url());

    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread appends to its own list and no lock is
    // needed.
    std::vector<std::vector<std::string>> answers(4);
    for (std::size_t t = 0; t < answers.size(); ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < 5; ++i) {
                // Gives every call its own length, from 1000 to 1004 in the first thread up to
                // 4000 to 4004 in the last, so a reply handed to the wrong caller is noticed.
                const std::size_t n = 1000 * (t + 1) + i;
                // Changes the settings while other threads are sending, so access to them is
                // exercised concurrently as well.
                ASSERT_TRUE(engine.set_call_settings("en-IN", ""));
                answers[t].push_back(transcribe_text(engine, std::vector<float>(n, 0.1f)) + "/" + std::to_string(n));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (const auto& per_thread : answers) {
        for (const std::string& a : per_thread) {
            const auto slash = a.find('/');
            // A correct entry reads like "OK:1003/1003": the count the service reported, then the
            // count that was sent.
            EXPECT_EQ(a.substr(0, slash), "OK:" + a.substr(slash + 1));
        }
    }
}

// ---- the environment ----

class CloudEnvironment : public ::testing::Test {
protected:
    static constexpr const char* kVariables[] = {"QUORVEL_RELAY_URL", "QUORVEL_DEV_SARVAM_DIRECT",
                                                 "QUORVEL_DEV_SARVAM_KEY"};
    // Starts each test without these variables, whatever the machine has set, so the defaults can
    // be tested. The same step afterwards keeps one test's values from reaching the next.
    void SetUp() override {
        for (const char* name : kVariables) {
            unsetenv(name);
        }
    }
    void TearDown() override { SetUp(); }
};

TEST_F(CloudEnvironment, DefaultEndpointsFollowTheMode) {
    EXPECT_EQ(CloudTranscriber::from_env()->endpoint(), build::kRelayTranscribeUrl);
    setenv("QUORVEL_DEV_SARVAM_DIRECT", "1", 1);
    // The key is not needed to make the engine; its absence shows up when a call is made.
    EXPECT_EQ(CloudTranscriber::from_env()->endpoint(), build::kProviderSpeechToTextUrl);
    EXPECT_TRUE(build::kRelayTranscribeUrl.starts_with("https://"));
    EXPECT_TRUE(build::kRelayTranscribeUrl.ends_with("/transcribe"));
    EXPECT_TRUE(build::kProviderSpeechToTextUrl.starts_with("https://"));
    EXPECT_TRUE(build::kProviderSpeechToTextUrl.ends_with("/speech-to-text"));
}

TEST_F(CloudEnvironment, ModeKeyAndEndpointComeFromTheVariables) {
    FakeService service;
    setenv("QUORVEL_RELAY_URL", service.url("/env").c_str(), 1);
    setenv("QUORVEL_DEV_SARVAM_KEY", "env-key", 1);

    // Direct mode is on for exactly "1". Values such as "true", "01" or "1 " with a blank leave
    // the relay in use, so a near match does not switch modes.
    const struct {
        std::optional<std::string> direct;
        bool expect_direct;
    } cases[] = {{std::nullopt, false}, {"1", true}, {"true", false}, {"01", false}, {"1 ", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direct.value_or("(unset)"));
        if (c.direct) {
            setenv("QUORVEL_DEV_SARVAM_DIRECT", c.direct->c_str(), 1);
        } else {
            unsetenv("QUORVEL_DEV_SARVAM_DIRECT");
        }
        auto engine = CloudTranscriber::from_env();
        EXPECT_EQ(engine->endpoint(), service.url("/env"));  // in either mode
        ASSERT_EQ(transcribe_text(*engine), "OK:ok");
        // Taken by value because requests() returns a temporary list; a reference to its last
        // entry would dangle after this line.
        const Received got = service.requests().back();
        if (c.expect_direct) {
            EXPECT_EQ(got.header("api-subscription-key"), "env-key");
            EXPECT_NE(got.part("model"), nullptr);
        } else {
            EXPECT_FALSE(got.has_header("api-subscription-key"));
            EXPECT_NE(got.part("client_version"), nullptr);
        }
    }

    // The variables are read once, when the engine is made.
    setenv("QUORVEL_DEV_SARVAM_DIRECT", "1", 1);
    auto engine = CloudTranscriber::from_env();
    unsetenv("QUORVEL_DEV_SARVAM_DIRECT");
    // Changing the variables after the engine was made must have no effect: the next call still
    // goes to the first address, with the key.
    setenv("QUORVEL_RELAY_URL", "http://192.0.2.1/ignored", 1);
    ASSERT_EQ(transcribe_text(*engine), "OK:ok");
    EXPECT_EQ(service.requests().back().header("api-subscription-key"), "env-key");
}

TEST_F(CloudEnvironment, DirectModeWithoutKeyAndEmptyEndpointFailEveryCall) {
    setenv("QUORVEL_DEV_SARVAM_DIRECT", "1", 1);
    // Points away from the default address, so a call that went past the key check could not reach
    // the real service.
    setenv("QUORVEL_RELAY_URL", "http://127.0.0.1:9/never", 1);
    EXPECT_EQ(transcribe_text(*CloudTranscriber::from_env()), "QUORVEL_DEV_SARVAM_KEY env var not set");
    setenv("QUORVEL_DEV_SARVAM_KEY", "", 1);
    EXPECT_EQ(transcribe_text(*CloudTranscriber::from_env()), "QUORVEL_DEV_SARVAM_KEY env var not set");

    unsetenv("QUORVEL_DEV_SARVAM_DIRECT");
    // A variable that is set but empty is taken as it is and does not bring back the default
    // address, unlike one that is unset.
    setenv("QUORVEL_RELAY_URL", "", 1);
    auto engine = CloudTranscriber::from_env();
    EXPECT_EQ(engine->endpoint(), "");
    // Two rounds show that the failure belongs to the engine's fixed settings and is reported on
    // each call.
    for (int i = 0; i < 2; ++i) {
        const std::string text = transcribe_text(*engine);
        EXPECT_TRUE(starts_with(text, "Cloud network error: ")) << text;
    }
}

// ---- the interface ----

class ScriptedEngine : public Transcriber {
public:
    // Tests swap these two functions between calls. They do so after get() has returned, so no job
    // is using them at that moment.
    std::function<Status()> load = [] { return ok_status(); };
    std::function<Result<TranscribeResult>()> run = [] { return TranscribeResult{"scripted", 0.5f}; };
    int runs = 0;

    Status ensure_loaded(const std::filesystem::path&) override { return load(); }
    Result<TranscribeResult> transcribe_blocking(std::vector<float>, TranscribeOptions) override {
        // Counted before the scripted function runs, so a call that throws is counted as well.
        ++runs;
        return run();
    }
    // Hands out a pointer of exactly this type. std::any gives a value back for an exact type
    // match alone, which is how transcriber_cast tells engines apart.
    std::any as_any() override { return this; }
};

TEST(Transcribe, RunsLoadThenTranscribeAndReportsFailedJobs) {
    auto engine = std::make_shared<ScriptedEngine>();
    auto ok = transcribe(engine, {0.0f}, TranscribeOptions{}, "").get();
    ASSERT_TRUE(ok) << ok.message();
    EXPECT_EQ(ok->text, "scripted");

    engine->load = [] { return Status(make_error("model missing")); };
    auto not_loaded = transcribe(engine, {0.0f}, TranscribeOptions{}, "/models/x.bin").get();
    ASSERT_FALSE(not_loaded);
    EXPECT_EQ(not_loaded.message(), "model missing");
    // The count is still 1 from the first call: a failed load ends the job before transcribing,
    // and its message comes through unchanged.
    EXPECT_EQ(engine->runs, 1);

    engine->load = [] { return ok_status(); };
    // The return type has to be written out, because a lambda that just throws would be deduced as
    // returning void and would not fit the function. The exception must come back as a failed
    // result and not escape from get().
    engine->run = []() -> Result<TranscribeResult> { throw std::runtime_error("engine blew up"); };
    auto failed = transcribe(engine, {0.0f}, TranscribeOptions{}, "").get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.message(), "Transcription join error: engine blew up");
}

TEST(Transcribe, CloudEngineCapabilitiesAndConcreteType) {
    auto cloud = std::make_shared<CloudTranscriber>(CloudConfig{"http://127.0.0.1:9/", AuthMode::relay()});
    std::shared_ptr<Transcriber> engine = cloud;
    // The cloud engine has no model to load, so it accepts an empty path as well as one that does
    // not exist.
    EXPECT_TRUE(engine->ensure_loaded(""));
    EXPECT_TRUE(engine->ensure_loaded("/nowhere/model.bin"));
    EXPECT_FALSE(engine->supports_streaming());
    EXPECT_FALSE(engine->supports_prompt());
    // The cast has to give the very same object, and null for an engine of another type, so
    // callers can use it as a test.
    EXPECT_EQ(transcriber_cast<CloudTranscriber>(*engine), cloud.get());

    ScriptedEngine other;
    EXPECT_EQ(transcriber_cast<CloudTranscriber>(other), nullptr);
    EXPECT_EQ(transcriber_cast<ScriptedEngine>(other), &other);
}

}  // namespace
}  // namespace quorvel
