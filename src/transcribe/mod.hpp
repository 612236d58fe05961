// The transcription-engine interface: 16 kHz mono samples in, a transcript
// out. The cloud engine (transcribe/cloud.hpp) is the one implementation.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace quorvel {

// One call's options. The cloud engine reads none of them: its language
// comes from CloudTranscriber::set_call_settings.
struct TranscribeOptions {
    std::string language = "en";
    std::string prompt;
    std::optional<float> temperature;  // unset: the engine's own choice
    std::int32_t beam_size = 5;
};

struct TranscribeResult {
    std::string text;    // exactly as the engine produced it, not trimmed
    float score = 0.0f;  // the cloud engine always gives 0
};

// Engines are shared (std::shared_ptr) and used from any thread, so every
// implementation must be safe to call concurrently.
class Transcriber {
public:
    virtual ~Transcriber() = default;

    // Makes the engine ready to transcribe with the model at model_path.
    virtual Status ensure_loaded(const std::filesystem::path& model_path) = 0;

    // Transcribes 16 kHz mono samples; blocks for the whole request, so call
    // it from a worker thread, never from the main thread.
    virtual Result<TranscribeResult> transcribe_blocking(std::vector<float> samples,
                                                         TranscribeOptions options) = 0;

    // True when the engine can produce live partial transcripts.
    virtual bool supports_streaming() const { return false; }

    // True when the engine reads TranscribeOptions::prompt.
    virtual bool supports_prompt() const { return false; }

    // The engine as a pointer to its concrete type (for example a
    // CloudTranscriber*), wrapped in std::any; see transcriber_cast.
    virtual std::any as_any() = 0;
};

// The concrete engine behind `engine`, or nullptr when it is of another type.
template <class Engine>
Engine* transcriber_cast(Transcriber& engine) {
    std::any any = engine.as_any();
    Engine** concrete = std::any_cast<Engine*>(&any);
    return concrete != nullptr ? *concrete : nullptr;
}

// Runs ensure_loaded(model_path) and then, when it succeeded,
// transcribe_blocking(samples, options) as one job on a thread of its own;
// the future answers the job's result. A job that stops with an exception, or
// cannot be started, answers "Transcription join error: {}".
std::future<Result<TranscribeResult>> transcribe(std::shared_ptr<Transcriber> engine,
                                                 std::vector<float> samples,
                                                 TranscribeOptions options,
                                                 std::filesystem::path model_path);

// Writes the line naming the compiled transcription back end to stdout.
void log_compiled_backend();

}  // namespace quorvel
