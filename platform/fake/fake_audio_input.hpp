// An audio system for tests: devices are declared by the test, which then
// plays the audio thread by pushing samples into the open streams and by
// making them fail.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_input.hpp"

namespace quorvel::platform {

class FakeAudioInput final : public AudioInput, public std::enable_shared_from_this<FakeAudioInput> {
public:
    struct Device {
        std::string name;
        AudioStreamConfig config{48000, 1};
        bool is_default = false;
        // When set, default_config() fails with this description.
        std::optional<std::string> config_error;
        // When set, open() fails with this description.
        std::optional<std::string> open_error;
    };

    // Create it through std::make_shared: open streams refer back to it.
    FakeAudioInput() = default;

    Result<std::vector<AudioInputDevice>> list_devices() override;
    Result<AudioStreamConfig> default_config(std::string_view device) override;
    Result<std::unique_ptr<AudioInputStream>> open(std::string_view device, AudioStreamConfig config,
                                                   AudioDataCallback on_data, AudioErrorCallback on_error) override;

    // Replaces the device list. Streams already open stay open.
    void set_devices(std::vector<Device> devices);
    // While set, list_devices() fails with this description.
    void set_list_error(std::optional<std::string> description);
    // While set, open() throws this text as a std::runtime_error.
    void set_open_throws(std::optional<std::string> what);

    // While held, open() does not return; it carries on once released.
    void hold_opens();
    void release_opens();
    // Number of open() calls that are waiting in hold_opens().
    std::size_t held_open_calls();

    // Delivers the samples to every open, working stream (as one block each)
    // and answers how many streams received them.
    std::size_t push(std::span<const float> samples);
    // Delivers `count` samples of value `value` in blocks of at most `block`.
    std::size_t push_constant(std::size_t count, float value, std::size_t block = 4096);
    // Makes every open stream fail: each reports the description through its
    // error callback once and delivers nothing more.
    void fail_streams(std::string_view description);

    // Streams opened and not yet released.
    std::size_t open_streams();
    // Successful open() calls so far.
    std::size_t opens();
    // The device of the most recent successful open().
    std::string last_opened_device();

private:
    struct StreamState {
        std::string device;
        AudioStreamConfig config;
        AudioDataCallback on_data;
        AudioErrorCallback on_error;
        bool failed = false;
    };
    class Stream;
    void release(std::size_t id);

    std::mutex mutex_;  // held while callbacks run, so a release waits for them
    std::condition_variable cv_;
    std::vector<Device> devices_;
    std::optional<std::string> list_error_;
    std::optional<std::string> open_throws_;
    bool holding_ = false;
    std::size_t held_calls_ = 0;
    std::map<std::size_t, StreamState> streams_;
    std::size_t next_id_ = 1;
    std::size_t opens_ = 0;
    std::string last_opened_;
};

}  // namespace quorvel::platform
