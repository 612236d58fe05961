// Microphone capture: one input stream kept by a capture thread of its own,
// sessions that collect its samples, and the list of input devices.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio_input.hpp"
#include "util/result.hpp"

namespace quorvel {

namespace audio_detail {
struct CaptureShared;
struct CaptureLink;
}  // namespace audio_detail

// A session keeps at most this many seconds of audio.
inline constexpr std::uint32_t kRecordingCapSeconds = 600;

// How long opening a stream may take before the recorder gives up on it.
inline constexpr std::chrono::milliseconds kStreamOpenTimeout{5000};

// One capture as a session hands it out.
struct CapturedAudio {
    std::vector<float> samples;  // interleaved, frames of `channels` samples
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    bool cap_hit = false;  // the cap made the session drop audio
};

// One input device as the settings page lists it.
struct MicDevice {
    std::string name;
    bool is_default = false;
};

// {"name": ..., "is_default": ...}, keys in that order; a list is an array.
nlohmann::ordered_json to_json_value(const MicDevice& device);
nlohmann::ordered_json to_json_value(const std::vector<MicDevice>& devices);

// The input devices in the audio system's order, the default one marked.
// Never fails: without a device list the answer is empty.
std::vector<MicDevice> list_microphones(platform::AudioInput& input);

// The microphone of the process. Its owner serialises every call (it keeps
// the recorder behind a lock); the recorder takes no lock of its own except
// the sample-buffer lock it shares with the audio thread.
//
// States: Closed (no stream), Open (a stream runs, deliveries are dropped)
// and Recording (deliveries are kept, up to the cap). The name "default"
// stands for the audio system's default input, resolved when the stream
// opens. A stream that fails (its device went away, the audio server died)
// is reopened by the next prewarm() or start_session() for that microphone.
class AudioRecorder {
public:
    explicit AudioRecorder(std::shared_ptr<platform::AudioInput> input,
                           std::chrono::milliseconds open_timeout = kStreamOpenTimeout);
    AudioRecorder(AudioRecorder&& other) noexcept = default;
    AudioRecorder& operator=(AudioRecorder&&) = delete;
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;
    // Closes the stream, quietly.
    ~AudioRecorder();

    // Opens the named microphone unless its stream is already open and
    // working; blocks until the capture thread reports the opened stream or
    // an error, or the open time-out passes.
    Status prewarm(const std::string& mic_name);

    // Opens the microphone when needed, then starts collecting samples into
    // an emptied buffer.
    Status start_session(const std::string& mic_name);

    // Ends the session and hands out its samples (without copying them).
    Result<CapturedAudio> stop_session();

    // A copy of the running session's samples once it holds half a second.
    std::optional<CapturedAudio> peek_samples();

    // Ends any session and closes the stream; waits for the capture thread.
    void tear_down();

    // Observers.
    bool is_open() const { return mic_name_.has_value(); }
    const std::optional<std::string>& mic_name() const { return mic_name_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint16_t channels() const { return channels_; }
    bool is_recording() const;
    // The open stream reported a failure and delivers nothing more.
    bool stream_failed() const;

private:
    void stop_capture_thread();

    std::shared_ptr<platform::AudioInput> input_;
    std::chrono::milliseconds open_timeout_;
    // The buffer and the two flags, shared with the capture thread and the
    // audio thread.
    std::shared_ptr<audio_detail::CaptureShared> shared_;
    // The two channels to the capture thread of the open stream.
    std::shared_ptr<audio_detail::CaptureLink> link_;
    std::thread capture_thread_;
    std::uint32_t sample_rate_ = 48000;
    std::uint16_t channels_ = 1;
    std::optional<std::string> mic_name_;
};

}  // namespace quorvel
