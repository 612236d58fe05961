/*
 * Turns recorded samples into text by posting them as a WAV in a multipart form through libcurl
 * and reading the JSON reply. A request runs in one pass on the calling thread: length check,
 * encoding, copies of the shared settings, checks on key and endpoint, then a pooled handle, the
 * form, the headers and the transfer. A 2xx reply goes to the transcript reader, another status
 * becomes an error text, and a transfer that got no status becomes a network error. Requests may
 * overlap, because the idle handles, auth mode and call settings they share are reached under
 * locks.
 */
#include "transcribe/cloud.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>

#include "audio/wav.hpp"
#include "build_settings.hpp"
#include "util/json_strict.hpp"
#include "util/text.hpp"

namespace quorvel {

void init_http() {
    // The flag is shared by all callers; one that arrives during the first initialisation waits
    // for it to finish, so libcurl is ready whenever this returns.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void user_agent(CURL* handle) { curl_easy_setopt(handle, CURLOPT_USERAGENT, build::kUserAgent.data()); }

namespace {

constexpr const char* kProviderModel = "saaras:v3";
constexpr const char* kKeyHeader = "api-subscription-key";
// Limits the handles kept for later, not the requests running at once: if six overlap, four
// handles return to the pool and two are cleaned up.
constexpr std::size_t kMaxIdleHandles = 4;

Error network_error(std::string_view description) {
    return make_error("Cloud network error: " + std::string(description) + " \u2014 falling back to local engine");
}

Error cloud_parse_error(std::string_view description) {
    return make_error("Cloud response parse error: " + std::string(description));
}

// A variable that is set but empty gives an empty string, not nullopt, so it still counts as set.
// The copy keeps the result independent of later changes to the environment.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) {
        return std::nullopt;
    }
    return std::string(v);
}

// ---- reply records ----

// Members other than the named ones are ignored; a named member given twice
// makes the record unreadable.
Status refuse_duplicates(const json::Node& object, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        // The count restarts for each name, and the error comes at the second match. An object
        // with two "x" members passes as long as "x" is not in the list.
        int seen = 0;
        for (const auto& member : object.members) {
            if (member.first == name && ++seen > 1) {
                return make_error("duplicate field `" + std::string(name) + "`");
            }
        }
    }
    return ok_status();
}

// Returns the first match, as a pointer into the object's own tree, so it must not outlive the
// parsed root. Callers run refuse_duplicates first, which makes the first match the only one.
const json::Node* member(const json::Node& object, std::string_view name) {
    for (const auto& m : object.members) {
        if (m.first == name) {
            return &m.second;
        }
    }
    return nullptr;
}

// The body of a success reply: only "transcript" is used; "language_code"
// and "request_id" must be strings or null when present.
Result<std::string> read_cloud_response(std::string_view body) {
    auto root = json::parse(body);
    if (!root) {
        return root.error();
    }
    const json::Node& n = root.value();
    if (n.kind != json::Node::Kind::Object) {
        return json::invalid_type(n, "struct CloudResponse");
    }
    if (Status s = refuse_duplicates(n, {"transcript", "language_code", "request_id"}); !s) {
        return s.error();
    }
    // The values are read only to check their type and are then dropped; a wrong type here fails
    // the whole reply even when the transcript is good.
    for (std::string_view optional_text : {"language_code", "request_id"}) {
        if (const json::Node* m = member(n, optional_text)) {
            if (auto v = json::read_opt_string(*m); !v) {
                return v.error();
            }
        }
    }
    const json::Node* transcript = member(n, "transcript");
    // A reply without the member is a success with empty text, so {} gives "" and not an error.
    if (transcript == nullptr) {
        return std::string();
    }
    return json::read_string(*transcript);
}

struct CloudErrorDetail {
    std::string code;
    std::string message;
};

struct CloudErrorBody {
    // Stays unset when the member is absent or null; an "error" that is present but unreadable
    // rejects the whole body instead.
    std::optional<CloudErrorDetail> error;
    std::optional<std::string> message;
};

// A missing "code" or "message" stays an empty string, while a repeated or non-string one makes
// the whole detail unreadable.
std::optional<CloudErrorDetail> read_error_detail(const json::Node& n) {
    if (n.kind != json::Node::Kind::Object || !refuse_duplicates(n, {"code", "message"})) {
        return std::nullopt;
    }
    CloudErrorDetail detail;
    // Pairs each member name with the address of the field it fills, so both go through the same
    // check. The pointers refer to the local detail, which is returned only after the loop.
    for (auto [name, field] : {std::pair{"code", &detail.code}, std::pair{"message", &detail.message}}) {
        if (const json::Node* m = member(n, name)) {
            auto v = json::read_string(*m);
            if (!v) {
                return std::nullopt;
            }
            *field = std::move(v).value();
        }
    }
    return detail;
}

// All or nothing: a single malformed known member gives nullopt, and error_detail then shows the
// raw body rather than half of it.
std::optional<CloudErrorBody> read_cloud_error_body(std::string_view body) {
    auto root = json::parse(body);
    if (!root || root->kind != json::Node::Kind::Object ||
        !refuse_duplicates(root.value(), {"error", "message"})) {
        return std::nullopt;
    }
    CloudErrorBody out;
    if (const json::Node* e = member(root.value(), "error"); e != nullptr && e->kind != json::Node::Kind::Null) {
        out.error = read_error_detail(*e);
        if (!out.error) {
            return std::nullopt;
        }
    }
    if (const json::Node* m = member(root.value(), "message")) {
        auto v = json::read_opt_string(*m);
        if (!v) {
            return std::nullopt;
        }
        out.message = std::move(v).value();
    }
    return out;
}

// Message "Bad audio" with code "invalid" gives "Bad audio (invalid)". An empty message leaves the
// code alone, which may be empty too.
std::string cloud_error_detail_text(const CloudErrorDetail& d) {
    if (!d.message.empty()) {
        return d.message + " (" + d.code + ")";
    }
    return d.code;
}

// Takes the first source that exists: the "error" object, then the top-level "message", then the
// body as received. A plain-text or HTML error page therefore appears unchanged, and so does
// {"error":null}.
std::string error_detail(const std::string& body) {
    if (auto parsed = read_cloud_error_body(body)) {
        if (parsed->error) {
            return cloud_error_detail_text(*parsed->error);
        }
        if (parsed->message) {
            return *parsed->message;
        }
    }
    return body;
}

const char* reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

// The three statuses with a fixed text ignore the body. Others combine number, phrase and detail:
// 404 with {"message":"no route"} gives "Cloud error 404 Not Found: no route".
Error failure_status_error(long status, const std::string& body) {
    switch (status) {
        case 413: return make_error("Clip exceeds cloud size limit");
        case 429: return make_error("Cloud is rate-limited, please retry shortly");
        case 503: return make_error("quorvel Cloud temporarily unavailable, falling back to local engine");
        default:
            return make_error("Cloud error " + std::to_string(status) + " " + reason_phrase(status) + ": " +
                              error_detail(body));
    }
}

// ---- transport ----

bool is_loopback_host(std::string host) {
    // Lower-cases ASCII letters by hand so that the result does not depend on the process locale;
    // "LOCALHOST" then matches below.
    std::transform(host.begin(), host.end(), host.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (host == "localhost") {
        return true;
    }
    if (in_addr v4{}; inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    // libcurl gives an IPv6 host with its brackets, which inet_pton does not accept, so "[::1]" is
    // checked as "::1". Other host names are not resolved and count as remote.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner = host.substr(1, host.size() - 2);
        if (in6_addr v6{}; inet_pton(AF_INET6, inner.c_str(), &v6) == 1) {
            return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
        }
    }
    return false;
}

// Copies the part into a std::string and frees libcurl's buffer at once. A failed lookup gives an
// empty string, which as a scheme is neither "https" nor "http", so direct mode then refuses the
// endpoint.
std::string url_part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) {
        return {};
    }
    std::string out(value);
    curl_free(value);
    return out;
}

bool has_control_character(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed and would be
        // taken for control characters. A space (0x20) passes, a line feed (0x0A) does not.
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

// The WAV of the "file" part, handed to libcurl without a copy.
struct UploadSource {
    // Not owned: the vector must stay alive and unchanged until the transfer is over.
    const std::vector<std::uint8_t>* bytes;
    std::size_t position = 0;
};

size_t read_upload(char* buffer, size_t size, size_t nitems, void* arg) {
    auto* src = static_cast<UploadSource*>(arg);
    // The position never exceeds the size, so the subtraction cannot wrap. With 100 bytes left and
    // room for 64, the calls return 64, 36 and then 0, which libcurl takes as the end of the data.
    const std::size_t n = std::min(size * nitems, src->bytes->size() - src->position);
    std::memcpy(buffer, src->bytes->data() + src->position, n);
    src->position += n;
    return n;
}

// Lets libcurl rewind the upload when it has to send the body again, for instance after a reused
// connection turned out to be closed. An offset equal to the size is valid and means nothing is
// left to read.
int seek_upload(void* arg, curl_off_t offset, int origin) {
    auto* src = static_cast<UploadSource*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > src->bytes->size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    src->position = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

struct ReplyBody {
    std::string bytes;
    bool too_large = false;
    bool out_of_memory = false;
};

size_t write_reply(char* data, size_t size, size_t nmemb, void* arg) {
    auto* reply = static_cast<ReplyBody*>(arg);
    const std::size_t n = size * nmemb;
    // Comparing with the remaining room avoids an overflow in the sum, and the stored size never
    // passes the limit. A reply of exactly 1,048,576 bytes fits; one more byte sets the flag.
    if (n > kCloudMaxReplyBytes - reply->bytes.size()) {
        reply->too_large = true;
        return 0;  // stops the transfer
    }
    try {
        reply->bytes.append(data, n);
    } catch (...) {
        reply->out_of_memory = true;
        return 0;
    }
    return n;
}

struct MimeFree {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

// Easy handles kept between requests so that connections (and TLS sessions)
// can be reused; each request holds one handle for itself.
class CloudTranscriber::HandlePool {
public:
    HandlePool() {
        // Creates one handle up front, so that a client that cannot be built shows at construction
        // and not at the first request.
        CURL* first = curl_easy_init();
        if (first == nullptr) {
            std::fputs("[quorvel] internal error: the HTTP client could not be created\n", stderr);
            std::abort();
        }
        idle_.push_back(first);
    }
    ~HandlePool() {
        for (CURL* h : idle_) {
            curl_easy_cleanup(h);
        }
    }
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;

    // Gives the handle back on every way out of a request, early error returns included. It cannot
    // be copied, since two leases on one handle would release it twice.
    class Lease {
    public:
        Lease(HandlePool* pool, CURL* handle) : pool_(pool), handle_(handle) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (handle_ != nullptr) {
                pool_->release(handle_);
            }
        }
        CURL* get() const { return handle_; }

    private:
        HandlePool* pool_;
        CURL* handle_;
    };

    // Takes the most recently returned handle, whose connection is the likeliest to be still open.
    // With none idle it creates one outside the lock, and the result may be null; Lease accepts
    // null and the caller must check for it.
    CURL* acquire() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (!idle_.empty()) {
                CURL* h = idle_.back();
                idle_.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }

private:
    void release(CURL* h) {
        // Clears the options before another request can take the handle; they still hold pointers
        // to the finished request's form, headers, reply and error buffer.
        curl_easy_reset(h);  // keeps the connection cache
        std::lock_guard<std::mutex> g(mutex_);
        if (idle_.size() < kMaxIdleHandles) {
            try {
                idle_.push_back(h);
                return;
            } catch (...) {
            }
        }
        curl_easy_cleanup(h);
    }

    std::mutex mutex_;
    std::vector<CURL*> idle_;
};

CloudConfig cloud_config_from_env() {
    CloudConfig config;
    // An unset variable compares unequal to an engaged optional, so unset, "", "0" and "true" all
    // mean relay mode.
    const bool direct = env("QUORVEL_DEV_SARVAM_DIRECT") == std::optional<std::string>("1");
    if (auto relay = env("QUORVEL_RELAY_URL")) {
        config.endpoint = std::move(*relay);
    } else {
        config.endpoint = std::string(direct ? build::kProviderSpeechToTextUrl : build::kRelayTranscribeUrl);
    }
    // A missing key is not an error here; it is stored as empty, and each direct request then
    // fails with a message naming the variable.
    config.auth = direct ? AuthMode::direct_with_key(env("QUORVEL_DEV_SARVAM_KEY").value_or(""))
                         : AuthMode::relay();
    return config;
}

// The comma expression runs init_http before the pool creates its first handle, because libcurl's
// global set-up must come before any easy handle.
CloudTranscriber::CloudTranscriber(CloudConfig config)
    : endpoint_(std::move(config.endpoint)),
      timeout_(config.timeout),
      pool_((init_http(), std::make_unique<HandlePool>())),
      auth_(std::move(config.auth)),
      call_settings_() {}

CloudTranscriber::~CloudTranscriber() = default;

std::shared_ptr<CloudTranscriber> CloudTranscriber::from_env() {
    return std::make_shared<CloudTranscriber>(cloud_config_from_env());
}

Status CloudTranscriber::set_call_settings(std::string language, std::string mode) {
    // Both fields change under one lock, so a request never pairs the language of one call with
    // the mode of another. When the lock fails, neither is changed.
    auto settings = call_settings_.lock();
    if (!settings) {
        return settings.error();
    }
    (*settings)->language = language.empty() ? std::string("unknown") : std::move(language);
    (*settings)->mode = mode.empty() ? std::string("transcribe") : std::move(mode);
    return ok_status();
}

Status CloudTranscriber::ensure_loaded(const std::filesystem::path& /*model_path*/) { return ok_status(); }

Result<TranscribeResult> CloudTranscriber::transcribe_blocking(std::vector<float> samples,
                                                               TranscribeOptions /*options*/) {
    // 1. Longer recordings are refused, never cut.
    const float seconds = static_cast<float>(samples.size()) / 16000.0f;
    // At 16,000 samples per second, 448,000 samples are exactly 28 s and pass, while 448,001 are
    // refused. The check comes before the encoding, so a refused clip costs no WAV buffer.
    if (seconds > static_cast<float>(kCloudMaxClipSeconds)) {
        std::array<char, 64> shown{};
        std::snprintf(shown.data(), shown.size(), "%.1f", static_cast<double>(seconds));
        return make_error("Cloud clip too long: " + std::string(shown.data()) + "s (max " +
                          std::to_string(kCloudMaxClipSeconds) + "s). Falling back to local engine.");
    }

    // 2. The WAV, in one buffer of its final size.
    auto wav = encode_wav_16k_mono(samples);
    if (!wav) {
        return wav.error();
    }
    samples = {};

    // 3, 4. Copies of the mode and of the call settings, one lock at a time.
    AuthMode auth;
    {
        auto held = auth_.lock();
        if (!held) {
            return held.error();
        }
        auth = **held;
    }
    CloudCallSettings call;
    {
        auto held = call_settings_.lock();
        if (!held) {
            return held.error();
        }
        call = **held;
    }
    // The stored settings start out empty, so these defaults apply to requests made before the
    // first set_call_settings.
    if (call.language.empty()) {
        call.language = "unknown";
    }
    if (call.mode.empty()) {
        call.mode = "transcribe";
    }

    if (auth.direct && auth.developer_key.empty()) {
        return make_error("QUORVEL_DEV_SARVAM_KEY env var not set");
    }
    // A line break inside the key would end its header line early and turn the rest into further
    // header text.
    if (auth.direct && has_control_character(auth.developer_key)) {
        return network_error("QUORVEL_DEV_SARVAM_KEY holds a control character, which a header value cannot carry");
    }

    // The endpoint is parsed once; the same parse decides where the key may
    // go and is what libcurl connects to.
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url) {
        return network_error("out of memory");
    }
    // With flags 0 libcurl does not guess a missing scheme, so "example.com/x" is an error here
    // and not an http URL.
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, endpoint_.c_str(), 0); rc != CURLUE_OK) {
        return network_error(std::string("invalid endpoint URL: ") + curl_url_strerror(rc));
    }
    const std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
    const std::string host = url_part(url.get(), CURLUPART_HOST);
    const bool plain_loopback = scheme == "http" && is_loopback_host(host);
    // The check comes before a handle is taken and before the key is put into a header. Relay mode
    // skips it because it sends no key.
    if (auth.direct && scheme != "https" && !plain_loopback) {
        return make_error("Refusing to send QUORVEL_DEV_SARVAM_KEY over " + scheme + " to " + host +
                          ": the direct mode needs an https endpoint or a loopback address");
    }

    // Declared before the form and the headers, so these are freed first and the handle goes back
    // to the pool last.
    HandlePool::Lease lease(pool_.get(), pool_->acquire());
    CURL* h = lease.get();
    if (h == nullptr) {
        return network_error("the HTTP client could not be created");
    }

    // 5. The multipart form, parts in this order.
    std::unique_ptr<curl_mime, MimeFree> form(curl_mime_init(h));
    if (!form) {
        return network_error("out of memory");
    }
    UploadSource upload{&wav.value()};
    auto add_text = [&](const char* name, const std::string& value) {
        curl_mimepart* part = curl_mime_addpart(form.get());
        curl_mime_name(part, name);
        curl_mime_data(part, value.data(), value.size());
    };
    add_text("language_code", call.language);
    add_text("mode", call.mode);
    {
        curl_mimepart* part = curl_mime_addpart(form.get());
        curl_mime_name(part, "file");
        // The size is passed so that libcurl knows the length of the part in advance. The part
        // keeps the address of the local upload, which must stay in place until the transfer ends.
        curl_mime_data_cb(part, static_cast<curl_off_t>(upload.bytes->size()), read_upload, seek_upload, nullptr,
                          &upload);
        curl_mime_filename(part, "audio.wav");
        curl_mime_type(part, "audio/wav");
    }
    if (auth.direct) {
        add_text("model", kProviderModel);
    } else {
        add_text("client_version", std::string(build::kAppVersion));
    }

    // 6. Headers: the key in direct mode; no "Expect: 100-continue" wait.
    curl_slist* raw_headers = curl_slist_append(nullptr, "Expect:");
    std::unique_ptr<curl_slist, SlistFree> headers(raw_headers);
    if (auth.direct && headers) {
        std::string line = std::string(kKeyHeader) + ": " + auth.developer_key;
        // A successful append returns the head of the same list, so ownership is released before
        // it is taken again; a plain reset would free the list still in use. On failure the list
        // is dropped, and the check below reports it, so no request goes out without its key.
        if (curl_slist* appended = curl_slist_append(headers.get(), line.c_str())) {
            headers.release();
            headers.reset(appended);
        } else {
            headers.reset();
        }
    }
    if (!headers) {
        return network_error("out of memory");
    }

    ReplyBody reply;
    std::array<char, CURL_ERROR_SIZE> error_text{};
    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    user_agent(h);
    // Keeps libcurl from using signals for its timeouts, which is needed when requests run on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    // A redirect is not followed, so the key header goes to the configured endpoint alone; a 302
    // ends up as "Cloud error 302 Found: ..." instead.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    if (auth.direct && plain_loopback) {
        // Unencrypted, the key may only travel to this machine: no proxy.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_reply);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());

    // 7. Send and wait.
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Status 0 means no response line arrived. When one did arrive, the status decides even if the
    // transfer broke later: a 413 whose body was cut off still gives the clip-size message.
    if (rc != CURLE_OK && status == 0) {
        return network_error(error_text[0] != '\0' ? error_text.data() : curl_easy_strerror(rc));
    }
    // A reply arrived; a failure after its status line leaves the body
    // unreadable.
    std::optional<std::string> body;
    std::string unreadable;
    if (rc == CURLE_OK) {
        // An empty body is still an engaged optional; nullopt stands for a body that could not be
        // read in full.
        body = std::move(reply.bytes);
    } else if (reply.too_large) {
        unreadable = "the reply body is larger than " + std::to_string(kCloudMaxReplyBytes) + " bytes";
    } else if (reply.out_of_memory) {
        unreadable = "out of memory while reading the reply body";
    } else {
        unreadable = error_text[0] != '\0' ? error_text.data() : curl_easy_strerror(rc);
    }

    // 8. Success.
    if (status >= 200 && status <= 299) {
        // A partial body is not parsed, even if it happens to hold a transcript; the reason for
        // the break goes into the error.
        if (!body) {
            return cloud_parse_error("error decoding response body: " + unreadable);
        }
        auto transcript = read_cloud_response(*body);
        if (!transcript) {
            return cloud_parse_error("error decoding response body: " + transcript.message());
        }
        return TranscribeResult{std::move(transcript).value(), 0.0f};
    }

    // 9. Failure status; an unreadable body counts as empty, and invalid
    // UTF-8 is replaced so that the text can travel on as an event.
    const std::string text = body ? quorvel::text::encode(quorvel::text::decode(*body)) : std::string();
    return failure_status_error(status, text);
}

}  // namespace quorvel
