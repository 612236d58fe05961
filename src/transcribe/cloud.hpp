// The cloud transcription engine: uploads a recording as a 16 kHz mono WAV
// in one multipart POST and reads the transcript (or the failure) from the
// reply.
//
// Two modes, chosen once from the environment:
//   relay mode  - posts to our transcription relay, with no credential;
//   direct mode - (QUORVEL_DEV_SARVAM_DIRECT=1, for developers) posts straight
//                 to the provider's endpoint with the key from
//                 QUORVEL_DEV_SARVAM_KEY in the "api-subscription-key" header.
// QUORVEL_RELAY_URL, whenever it is set, replaces the endpoint in either mode.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "transcribe/mod.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace quorvel {

// Initialises libcurl for the whole process. Start-up calls it once before
// any thread starts; every HTTP client here also calls it (only the first
// call does anything), so forgetting it is not fatal.
void init_http();

// Sets the product's user agent on a libcurl handle.
void user_agent(CURL* handle);

inline constexpr std::chrono::milliseconds kCloudRequestTimeout{30'000};
// Longest recording the service accepts, in seconds.
inline constexpr int kCloudMaxClipSeconds = 28;
// Reply bodies are read up to this size; a larger one is cut off and counts
// as unreadable.
inline constexpr std::size_t kCloudMaxReplyBytes = 1024 * 1024;

struct AuthMode {
    bool direct = false;
    std::string developer_key;  // direct mode only; empty when not configured

    static AuthMode relay() { return AuthMode{}; }
    static AuthMode direct_with_key(std::string key) { return AuthMode{true, std::move(key)}; }
};

// The per-call options the service receives.
struct CloudCallSettings {
    std::string language;  // sent as "language_code"
    std::string mode;      // sent as "mode"
};

struct CloudConfig {
    std::string endpoint;
    AuthMode auth;
    std::chrono::milliseconds timeout = kCloudRequestTimeout;  // whole request
};

// Reads QUORVEL_DEV_SARVAM_DIRECT, QUORVEL_RELAY_URL and
// QUORVEL_DEV_SARVAM_KEY. Direct mode needs the value to be exactly "1".
CloudConfig cloud_config_from_env();

class CloudTranscriber final : public Transcriber {
public:
    // Creating the HTTP client is not expected to fail; when it does, the
    // process stops with an internal error.
    explicit CloudTranscriber(CloudConfig config);
    ~CloudTranscriber() override;
    CloudTranscriber(const CloudTranscriber&) = delete;
    CloudTranscriber& operator=(const CloudTranscriber&) = delete;

    // The engine as start-up builds it: configured from the environment,
    // which is read only here.
    static std::shared_ptr<CloudTranscriber> from_env();

    // Stores the language ("unknown" when empty) and the mode ("transcribe"
    // when empty) that the following requests send. Not trimmed.
    Status set_call_settings(std::string language, std::string mode);

    const std::string& endpoint() const { return endpoint_; }

    // The cloud engine has no model: always succeeds.
    Status ensure_loaded(const std::filesystem::path& model_path) override;
    Result<TranscribeResult> transcribe_blocking(std::vector<float> samples, TranscribeOptions options) override;
    bool supports_streaming() const override { return false; }
    bool supports_prompt() const override { return false; }
    // Holds a CloudTranscriber*.
    std::any as_any() override { return this; }

private:
    class HandlePool;

    const std::string endpoint_;
    const std::chrono::milliseconds timeout_;
    std::unique_ptr<HandlePool> pool_;
    Guarded<AuthMode> auth_;
    Guarded<CloudCallSettings> call_settings_;
};

}  // namespace quorvel
