/*
 * Sends usage events and profile updates as small JSON posts, each on a detached thread of its
 * own. A call picks its route first: an installed replacement function if there is one, otherwise
 * the configured address, and an empty address means nothing is sent. On the HTTP route the body
 * is built on the sender thread, posted through libcurl, and the answer thrown away. Separate
 * mutexes guard the configuration, the replacements, the sender counts and the shared header list.
 * The counts let a caller wait until no sender is running.
 */
#include "analytics.hpp"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "build_settings.hpp"
#include "runtime.hpp"
#include "transcribe/cloud.hpp"
#include "util/clock.hpp"
#include "util/web_request.hpp"

namespace quorvel::analytics {
namespace {

// ---- configuration and the delivery seams ----

std::mutex config_mutex;

// Starts as the build's values; kept for the life of the process.
Config& configured() {
    // Callers hold config_mutex while they use the reference; the static's own initialisation is
    // thread-safe, later reads and writes are not.
    static auto* c = new Config(config_from_build());
    return *c;
}

Config config() {
    std::lock_guard<std::mutex> g(config_mutex);
    // Returns a copy, so a send already started keeps its address, token and time-out when
    // configure() runs meanwhile.
    return configured();
}

// Guards both pointers. Readers take a shared_ptr copy and call it outside the lock, so a
// replacement swapped out in mid-call stays alive until that call ends.
std::mutex seam_mutex;
std::shared_ptr<const Sender> event_seam;
std::shared_ptr<const ProfileSender> profile_seam;

std::shared_ptr<const Sender> event_replacement() {
    std::lock_guard<std::mutex> g(seam_mutex);
    return event_seam;
}

std::shared_ptr<const ProfileSender> profile_replacement() {
    std::lock_guard<std::mutex> g(seam_mutex);
    return profile_seam;
}

// ---- the sender threads ----

// Never destroyed: detached senders may still run while the process ends.
struct Senders {
    std::mutex mutex;
    std::condition_variable idle;
    std::uint64_t started = 0;
    std::uint64_t running = 0;
};

Senders& senders() {
    static auto* s = new Senders;
    return *s;
}

void sender_ended() {
    Senders& s = senders();
    std::lock_guard<std::mutex> g(s.mutex);
    --s.running;
    if (s.running == 0) {
        s.idle.notify_all();
    }
}

// Starts `work` on a detached thread of its own. Whatever `work` throws ends
// that thread quietly: an outcome is never reported, not even as a log line.
void start_sender(std::function<void()> work) {
    Senders& s = senders();
    {
        // Counted before the thread exists: a quick sender could otherwise end first and take the
        // unsigned `running` below zero, and a wait could miss it.
        std::lock_guard<std::mutex> g(s.mutex);
        ++s.started;
        ++s.running;
    }
    auto started = runtime::spawn("analytics", [work = std::move(work)]() {
        try {
            work();
        } catch (...) {
        }
        // Reached whether `work` returned or threw, so a failed send can't leave the count up and
        // hold wait_for_senders() to its limit.
        sender_ended();
    });
    if (!started) {
        {
            // No thread was started, so both counts are undone. This lock is released first
            // because sender_ended() takes the same non-recursive mutex.
            std::lock_guard<std::mutex> g(s.mutex);
            --s.started;
        }
        sender_ended();
        throw std::runtime_error("internal error: " + started.message());
    }
}

// ---- the HTTP client ----

// What all senders share, built by the first one that needs it. Never
// destroyed, like the senders' bookkeeping.
struct Client {
    curl_slist* headers = nullptr;
};

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

std::mutex client_mutex;
const Client* client = nullptr;

// Null when the client cannot be built; the next sender tries again.
const Client* shared_client() {
    std::lock_guard<std::mutex> g(client_mutex);
    if (client == nullptr) {
        init_http();
        std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
        if (!headers) {
            return nullptr;
        }
        // No "Expect: 100-continue" round trip before the body.
        curl_slist* with_expect = curl_slist_append(headers.get(), "Expect:");
        // On failure the list built so far is untouched and still owned by `headers`, which frees
        // it. On success the head stays the same, so `headers` covers both entries.
        if (with_expect == nullptr) {
            return nullptr;
        }
        // From here on the list is only read, so concurrent transfers can share it without the
        // lock.
        client = new Client{headers.release()};
    }
    return client;
}

std::size_t discard_answer(char* /*data*/, std::size_t size, std::size_t count, void* /*unused*/) {
    // Claiming every byte as handled keeps the transfer going; a smaller count would make libcurl
    // abort it.
    return size * count;
}

// Posts `body` to `url` and waits for the outcome, at most the configured
// time-out, then drops it unread.
void post(const std::string& url, const std::string& body, std::chrono::milliseconds timeout) {
    const Client* shared = shared_client();
    if (shared == nullptr) {
        return;
    }
    std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
    if (!handle) {
        return;
    }
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl keeps this pointer without copying, so `body` must outlive the transfer. The size is
    // set explicitly, so it isn't measured as a C string.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, shared->headers);
    user_agent(h);
    web::limit_request(h, timeout);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_answer);
    (void)curl_easy_perform(h);
}

// ---- the request bodies ----
//
// nlohmann::json keeps object keys in a std::map, so every object is written
// with its keys in ascending byte order, however the caller ordered them.

std::string compact(const nlohmann::json& body) {
    // Invalid UTF-8 is written as the replacement character; the default handler would throw, and
    // the event would be lost in the sender thread's catch.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json one_element_array(nlohmann::json element) {
    nlohmann::json array = nlohmann::json::array();
    array.push_back(std::move(element));
    return array;
}

// Copies the caller's entries over `into`, each replacing an equal key.
void merge_properties(nlohmann::json& into, const nlohmann::ordered_json& properties) {
    if (!properties.is_object()) {
        return;
    }
    for (const auto& [key, value] : properties.items()) {
        // Converting from ordered_json also sorts the keys of nested objects.
        into[key] = nlohmann::json(value);
    }
}

std::string event_body(const Config& config, const std::string& event, const std::string& distinct_id,
                       const nlohmann::ordered_json& caller_properties) {
    nlohmann::json properties = nlohmann::json::object();
    properties["token"] = config.token;
    properties["distinct_id"] = distinct_id;
    // Taken when the sender thread builds the body, not when track() was called.
    properties["time"] = now();
    properties["$insert_id"] = insert_id();
    properties["platform"] = "desktop";
    properties["os"] = "linux";
    properties["app_version"] = std::string(build::kAppVersion);
    // Merged last, so the caller wins: a "platform" of "web" replaces "desktop", and even "token"
    // can be replaced.
    merge_properties(properties, caller_properties);

    nlohmann::json object = nlohmann::json::object();
    object["event"] = event;
    object["properties"] = std::move(properties);
    return compact(one_element_array(std::move(object)));
}

std::string profile_body(const Config& config, const std::string& distinct_id,
                         const nlohmann::ordered_json& caller_properties) {
    nlohmann::json set = nlohmann::json::object();
    merge_properties(set, caller_properties);

    nlohmann::json object = nlohmann::json::object();
    object["$token"] = config.token;
    object["$distinct_id"] = distinct_id;
    // The caller's entries sit one level down, so they can't replace the token or the id; without
    // any, this is an empty object.
    object["$set"] = std::move(set);
    return compact(one_element_array(std::move(object)));
}

}  // namespace

Config config_from_build() {
    Config c;
    c.event_url = std::string(build::kAnalyticsEventUrl);
    c.profile_url = std::string(build::kAnalyticsProfileUrl);
    c.token = std::string(build::kAnalyticsToken);
    return c;
}

void configure(Config config) {
    std::lock_guard<std::mutex> g(config_mutex);
    configured() = std::move(config);
}

void set_sender(Sender s) {
    std::lock_guard<std::mutex> g(seam_mutex);
    // An empty function removes the replacement, and later events go over HTTP again.
    event_seam = s ? std::make_shared<const Sender>(std::move(s)) : nullptr;
}

void set_profile_sender(ProfileSender s) {
    std::lock_guard<std::mutex> g(seam_mutex);
    profile_seam = s ? std::make_shared<const ProfileSender>(std::move(s)) : nullptr;
}

void track(std::string_view event, std::string_view distinct_id, nlohmann::ordered_json properties) {
    if (auto replacement = event_replacement()) {
        // The views are copied into strings because the caller's text may be gone before the
        // thread reads it.
        start_sender([replacement, name = std::string(event), id = std::string(distinct_id),
                      props = std::move(properties)]() { (*replacement)(name, id, props); });
        return;
    }
    Config c = config();
    // Returns before a thread is started, so senders_started() doesn't move.
    if (c.event_url.empty()) {
        return;
    }
    start_sender([c = std::move(c), name = std::string(event), id = std::string(distinct_id),
                  props = std::move(properties)]() { post(c.event_url, event_body(c, name, id, props), c.timeout); });
}

void people_set(std::string_view distinct_id, nlohmann::ordered_json properties) {
    if (auto replacement = profile_replacement()) {
        start_sender([replacement, id = std::string(distinct_id), props = std::move(properties)]() {
            (*replacement)(id, props);
        });
        return;
    }
    Config c = config();
    if (c.profile_url.empty()) {
        return;
    }
    start_sender([c = std::move(c), id = std::string(distinct_id), props = std::move(properties)]() {
        post(c.profile_url, profile_body(c, id, props), c.timeout);
    });
}

std::string insert_id() {
    std::array<unsigned char, 16> bytes{};
    // A failure throws on the sender thread, which ends quietly without posting the event.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("the secure random source failed");
    }
    return lower_hex_bytes(bytes);
}

std::string lower_hex_bytes(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High half first: 0xa7 gives 'a' then '7', so 16 bytes become 32 digits.
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

std::uint64_t senders_started() {
    Senders& s = senders();
    std::lock_guard<std::mutex> g(s.mutex);
    return s.started;
}

bool wait_for_senders(std::chrono::milliseconds limit) {
    Senders& s = senders();
    std::unique_lock<std::mutex> g(s.mutex);
    // True at once when nothing runs, false if senders remain at the limit. Senders started during
    // the wait count too.
    return s.idle.wait_for(g, limit, [&] { return s.running == 0; });
}

}  // namespace quorvel::analytics
