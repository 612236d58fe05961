/*
 * Captures microphone audio on a dedicated thread and gathers it into sessions. Prewarming starts
 * a thread that opens a stream, answers through a link and then sleeps until told to stop, so one
 * thread both opens and releases the stream. The stream's callback appends blocks to a shared
 * buffer only while the recording flag is set. Starting a session empties the buffer and sets the
 * flag; stopping clears the flag and takes the samples. The buffer state outlives single streams,
 * while each capture thread gets a fresh link.
 */
#include "audio/capture.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/guarded.hpp"

namespace quorvel {

namespace audio_detail {

struct CaptureShared {
    Guarded<std::vector<float>> buffer;   // the sample-buffer lock
    std::atomic<bool> is_recording{false};  // while set, deliveries are kept
    std::atomic<bool> cap_hit{false};       // the cap dropped samples in this session
};

// Between the recorder and one capture thread: the ready channel (one answer),
// the stop channel, and what the stream's callbacks report.
struct CaptureLink {
    // Guards `answer`, `thread_ended` and `stop`, which the condition variable's waits test. The
    // two atomics are read without it, so the audio callback never waits on this mutex.
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<platform::AudioStreamConfig>> answer;
    bool thread_ended = false;
    bool stop = false;  // the stop message, or the recorder let go of the thread
    // The recorder stopped waiting for this thread; whatever its stream
    // delivers is dropped.
    std::atomic<bool> abandoned{false};
    // The stream reported a failure and delivers nothing more.
    std::atomic<bool> failed{false};
};

}  // namespace audio_detail

namespace {

using audio_detail::CaptureLink;
using audio_detail::CaptureShared;

constexpr std::string_view kDefaultMic = "default";

// Runs for each block the stream delivers. The two flags are tested before the lock, so an idle
// open stream costs no locking.
void capture_data_callback(CaptureShared& shared, const CaptureLink& link, std::size_t cap,
                           std::span<const float> block) noexcept {
    if (!shared.is_recording.load() || link.abandoned.load()) {
        return;
    }
    try {
        auto held = shared.buffer.lock();
        if (!held.ok()) {
            return;
        }
        std::vector<float>& buffer = *held.value();
        // Keeps the part of a block that still fits. With a cap of 57,600,000 and 57,599,900
        // samples held, a block of 960 adds its first 100 and sets `cap_hit`. A block that fills
        // the room exactly does not set it; the next non-fitting delivery does.
        const std::size_t room = buffer.size() >= cap ? 0 : cap - buffer.size();
        if (room == 0) {
            shared.cap_hit.store(true);
        } else if (block.size() > room) {
            buffer.insert(buffer.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(room));
            shared.cap_hit.store(true);
        } else {
            buffer.insert(buffer.end(), block.begin(), block.end());
        }
    } catch (...) {
        // Out of memory: the block is lost and the buffer's lock is poisoned,
        // so the session's stop reports the failure.
    }
}

// Only raises a flag: the stream is not closed here, but by the recorder when it next reopens or
// tears down. The view need not end in a null byte, hence the explicit length in the format.
void audio_stream_error_callback(CaptureLink& link, std::string_view description) noexcept {
    link.failed.store(true);
    std::fprintf(stderr, "[quorvel] Audio stream error: %.*s\n", static_cast<int>(description.size()),
                 description.data());
}

// The device to open for a microphone name: "default" is the system's default
// input; any other name must match a device exactly.
Result<std::string> resolve_device(platform::AudioInput& input, const std::string& mic_name) {
    auto devices = input.list_devices();
    // For "default", a failed device list and a list without a default give the same error; a
    // named microphone passes the list's own error on.
    if (mic_name == kDefaultMic) {
        if (devices.ok()) {
            for (const auto& d : devices.value()) {
                if (d.is_default) {
                    return d.name;
                }
            }
        }
        return make_error("No default input device found");
    }
    if (!devices.ok()) {
        return devices.error();
    }
    for (const auto& d : devices.value()) {
        if (d.name == mic_name) {
            return d.name;
        }
    }
    return make_error("Microphone '" + mic_name + "' not found");
}

Result<platform::AudioStreamConfig> open_stream(platform::AudioInput& input, const std::string& mic_name,
                                                const std::shared_ptr<CaptureShared>& shared,
                                                const std::shared_ptr<CaptureLink>& link,
                                                std::unique_ptr<platform::AudioInputStream>& stream) {
    auto device = resolve_device(input, mic_name);
    if (!device.ok()) {
        return device.error();
    }
    auto config = input.default_config(device.value());
    if (!config.ok()) {
        return make_error("Failed to get default input config: " + config.message());
    }
    const platform::AudioStreamConfig cfg = config.value();
    // Counts samples, not frames: 2 channels at 48,000 Hz for 600 seconds give 57,600,000. Being a
    // multiple of the channel count, the cap falls on a frame boundary. Widening the first factor
    // makes the whole product use `std::size_t`.
    const std::size_t cap = std::size_t{cfg.channels} * cfg.sample_rate * kRecordingCapSeconds;
    // The callbacks own references to the shared state and the link, so both stay alive while the
    // stream can call them, even after the recorder has let go of the thread.
    auto opened = input.open(
        device.value(), cfg,
        [shared, link, cap](std::span<const float> block) { capture_data_callback(*shared, *link, cap, block); },
        [link](std::string_view description) { audio_stream_error_callback(*link, description); });
    if (!opened.ok()) {
        return opened.error();
    }
    stream = std::move(opened.value());
    return cfg;
}

// The capture thread: opens the stream, answers on the ready channel, keeps
// the stream until the stop channel says otherwise, then releases it.
void run_capture_thread(std::shared_ptr<platform::AudioInput> input, std::string mic_name,
                        std::shared_ptr<CaptureShared> shared, std::shared_ptr<CaptureLink> link) noexcept {
    std::unique_ptr<platform::AudioInputStream> stream;
    try {
        auto answer = open_stream(*input, mic_name, shared, link, stream);
        std::unique_lock<std::mutex> lock(link->mutex);
        link->answer.emplace(std::move(answer));
        link->cv.notify_all();
        // A failed open leaves `stream` null, so the thread answers and ends without waiting. If
        // the recorder gave up earlier, `stop` is already set and the wait returns at once.
        if (stream) {
            link->cv.wait(lock, [&] { return link->stop; });
        }
    } catch (...) {
        // Ends the thread without an answer (when none was given yet).
    }
    // The stream is released before `thread_ended` is set and with the link's mutex free, so
    // joining this thread also waits for the device to be closed.
    if (stream) {
        stream.reset();
        std::printf("[quorvel] Audio recording stopped\n");
        std::fflush(stdout);
    }
    {
        std::lock_guard<std::mutex> lock(link->mutex);
        link->thread_ended = true;
    }
    link->cv.notify_all();
}

// Whole seconds are written as such: 5000 ms gives "5 seconds", 1000 ms "1 second" and 1500 ms
// "1500 ms".
std::string describe_duration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) {
        const auto s = d.count() / 1000;
        return std::to_string(s) + (s == 1 ? " second" : " seconds");
    }
    return std::to_string(d.count()) + " ms";
}

}  // namespace

nlohmann::ordered_json to_json_value(const MicDevice& device) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["name"] = device.name;
    o["is_default"] = device.is_default;
    return o;
}

nlohmann::ordered_json to_json_value(const std::vector<MicDevice>& devices) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& d : devices) {
        a.push_back(to_json_value(d));
    }
    return a;
}

std::vector<MicDevice> list_microphones(platform::AudioInput& input) {
    auto devices = input.list_devices();
    std::string default_name;
    if (devices.ok()) {
        for (const auto& d : devices.value()) {
            if (d.is_default) {
                default_name = d.name;
                break;
            }
        }
    }
    if (default_name.empty()) {
        std::fprintf(stderr, "[quorvel] No default input device reported by host\n");
    }
    std::vector<MicDevice> out;
    if (!devices.ok()) {
        return out;
    }
    for (const auto& d : devices.value()) {
        // The default is matched by name, so devices sharing the default's name are all marked.
        out.push_back(MicDevice{d.name, !default_name.empty() && d.name == default_name});
    }
    return out;
}

AudioRecorder::AudioRecorder(std::shared_ptr<platform::AudioInput> input, std::chrono::milliseconds open_timeout)
    : input_(std::move(input)), open_timeout_(open_timeout), shared_(std::make_shared<CaptureShared>()) {}

AudioRecorder::~AudioRecorder() {
    // A moved-from recorder has a null `shared_`, no link and no joinable thread, so its
    // destruction does nothing.
    if (shared_) {
        shared_->is_recording.store(false);
    }
    stop_capture_thread();
}

bool AudioRecorder::is_recording() const { return shared_->is_recording.load(); }

bool AudioRecorder::stream_failed() const { return link_ && link_->failed.load(); }

Status AudioRecorder::prewarm(const std::string& mic_name) {
    // A healthy stream for the same name is kept, even during a session. Comes before the
    // recording check so that such a call succeeds.
    if (mic_name_ && *mic_name_ == mic_name && !stream_failed()) {
        return ok_status();
    }
    if (shared_->is_recording.load()) {
        return make_error("Cannot rewarm while a recording session is active");
    }
    if (mic_name_) {
        if (stream_failed()) {
            std::printf("[quorvel] Reopening microphone '%s' after a stream error\n", mic_name_->c_str());
        }
        // The old stream is closed before the new one is opened. If the new open then fails, the
        // recorder stays closed.
        tear_down();
    }

    auto link = std::make_shared<CaptureLink>();
    std::thread thread;
    try {
        thread = std::thread(run_capture_thread, input_, mic_name, shared_, link);
    } catch (const std::system_error& e) {
        return make_error(std::string("Failed to start the audio capture thread: ") + e.what());
    }

    std::unique_lock<std::mutex> lock(link->mutex);
    // Waiting for `thread_ended` as well ends the wait early when the thread stops on an exception
    // and never answers.
    const bool settled =
        link->cv.wait_for(lock, open_timeout_, [&] { return link->answer.has_value() || link->thread_ended; });
    if (!settled) {
        // Let the thread finish on its own: it releases whatever it opens.
        link->stop = true;
        // The late thread may still open its stream, and it shares the buffer with whatever stream
        // is opened next. This flag keeps its blocks out of that session. Joining instead of
        // detaching could block the caller far past the time-out.
        link->abandoned.store(true);
        lock.unlock();
        link->cv.notify_all();
        thread.detach();
        return make_error("Microphone '" + mic_name + "' did not open within " + describe_duration(open_timeout_));
    }
    if (!link->answer) {
        lock.unlock();
        thread.join();
        return make_error("Audio capture thread exited before signaling ready");
    }
    Result<platform::AudioStreamConfig> answer = std::move(*link->answer);
    if (!answer.ok()) {
        link->stop = true;
        // The thread needs this mutex to set `thread_ended`, so joining while holding it would
        // deadlock.
        lock.unlock();
        thread.join();
        return answer.error();
    }
    lock.unlock();

    // The recorder's own fields change only after a successful open, so `mic_name_` being set
    // means a stream was opened and not yet torn down.
    sample_rate_ = answer->sample_rate;
    channels_ = answer->channels;
    link_ = std::move(link);
    capture_thread_ = std::move(thread);
    mic_name_ = mic_name;
    std::printf("[quorvel] Audio prewarmed (%u Hz, %u ch, mic='%s')\n", static_cast<unsigned>(sample_rate_),
                static_cast<unsigned>(channels_), mic_name.c_str());
    std::fflush(stdout);
    return ok_status();
}

Status AudioRecorder::start_session(const std::string& mic_name) {
    // A stream that failed during a session is not reopened here, since that would discard its
    // samples; the call ends in "Already recording". Asking for another microphone during a
    // session fails inside `prewarm`.
    const bool reopen = !mic_name_ || *mic_name_ != mic_name || (stream_failed() && !shared_->is_recording.load());
    if (reopen) {
        Status st = prewarm(mic_name);
        if (!st.ok()) {
            return st;
        }
    }
    if (shared_->is_recording.load()) {
        return make_error("Already recording");
    }
    {
        auto held = shared_->buffer.lock();
        if (!held.ok()) {
            return held.error();
        }
        *held.value() = std::vector<float>();
    }
    // The flag that admits samples is set last, after the buffer is emptied and `cap_hit` cleared,
    // so nothing from an earlier session carries over.
    shared_->cap_hit.store(false);
    shared_->is_recording.store(true);
    return ok_status();
}

Result<CapturedAudio> AudioRecorder::stop_session() {
    if (!shared_->is_recording.load()) {
        return make_error("Not currently recording");
    }
    // Cleared before the lock is taken, so new deliveries are turned away while the samples are
    // moved out. A callback already holding the lock finishes its block first, and that block is
    // included.
    shared_->is_recording.store(false);
    std::vector<float> samples;
    {
        auto held = shared_->buffer.lock();
        if (!held.ok()) {
            return held.error();
        }
        samples = std::exchange(*held.value(), std::vector<float>());
    }
    if (samples.empty()) {
        return make_error("No audio captured");
    }
    const bool cap_hit = shared_->cap_hit.exchange(false);
    if (cap_hit) {
        std::fprintf(stderr, "[quorvel] WARNING: recording hit the %us cap; later audio was dropped\n",
                     static_cast<unsigned>(kRecordingCapSeconds));
    }
    std::printf("[quorvel] Captured %zu raw samples\n", samples.size());
    std::fflush(stdout);
    return CapturedAudio{std::move(samples), sample_rate_, channels_, cap_hit};
}

// Does not test the recording flag: after a stop the buffer has been emptied, so the size check
// below normally gives no result. The session goes on unchanged.
std::optional<CapturedAudio> AudioRecorder::peek_samples() {
    std::optional<CapturedAudio> copy;
    std::exception_ptr failure;
    {
        auto held = shared_->buffer.lock();
        if (!held.ok()) {
            return std::nullopt;
        }
        const std::vector<float>& buffer = *held.value();
        // Half a second across all channels: 48,000 Hz stereo needs 24,000 * 2 = 48,000 samples.
        const std::size_t half_second = std::size_t{sample_rate_ / 2} * channels_;
        if (buffer.size() < half_second) {
            return std::nullopt;
        }
        // A copy that fails (out of memory) leaves the buffer as it was, so it
        // must not leave the lock unusable either: the failure is passed on
        // only once the lock is released.
        try {
            copy.emplace(CapturedAudio{buffer, sample_rate_, channels_, shared_->cap_hit.load()});
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    return copy;
}

// The sample rate and channel count keep the last stream's values. Samples of an unfinished
// session stay in the buffer until the next start empties it.
void AudioRecorder::tear_down() {
    shared_->is_recording.store(false);
    stop_capture_thread();
    mic_name_.reset();
    std::printf("[quorvel] Audio stream torn down\n");
    std::fflush(stdout);
}

void AudioRecorder::stop_capture_thread() {
    if (link_) {
        {
            std::lock_guard<std::mutex> lock(link_->mutex);
            // Must come before the join, because the thread sleeps until `stop` is set. Setting it
            // under the mutex keeps the wake-up from being missed.
            link_->stop = true;
        }
        link_->cv.notify_all();
        // The thread holds its own reference, so the link outlives this reset. A second call finds
        // no link and no joinable thread and does nothing.
        link_.reset();
    }
    if (capture_thread_.joinable()) {
        capture_thread_.join();
    }
}

}  // namespace quorvel
