// Audio input devices: listing them and recording from one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quorvel::platform {

// One input device as the audio system lists it. Sources that only record
// what an output plays (monitors) are never listed.
struct AudioInputDevice {
    std::string name;
    // The system's default input. At most one device of a list has it set.
    bool is_default = false;
};

struct AudioStreamConfig {
    std::uint32_t sample_rate = 0;  // frames per second
    std::uint16_t channels = 0;     // samples per frame
};

// Receives each delivered block of interleaved 32-bit float samples (whole
// frames). Runs on the audio system's own thread; it must not block for long
// and must not throw.
using AudioDataCallback = std::function<void(std::span<const float> samples)>;

// Receives a description when the stream has failed for good (the device went
// away, the audio server died...). No samples are delivered afterwards; the
// stream has to be released and opened again. Runs on the audio system's own
// thread; it must not throw.
using AudioErrorCallback = std::function<void(std::string_view description)>;

// A running input stream. Releasing it (destroying the object) stops the
// capture; once the destructor has returned, neither callback runs again.
// Destroy it on a thread of the program's own, never inside a callback.
class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;

    // The format of the delivered samples.
    virtual AudioStreamConfig config() const = 0;
};

// The audio system. Every call is synchronous, may be made from any thread
// and fails with the audio system's own description of the failure.
class AudioInput {
public:
    virtual ~AudioInput() = default;

    // The input devices in the order the system lists them.
    virtual Result<std::vector<AudioInputDevice>> list_devices() = 0;

    // The device's own (native) sample rate and channel count.
    virtual Result<AudioStreamConfig> default_config(std::string_view device) = 0;

    // Opens and starts a stream of 32-bit float samples in the given format
    // from the named device. The device is the one named: should it go away,
    // the stream fails rather than moving to another device.
    virtual Result<std::unique_ptr<AudioInputStream>> open(std::string_view device, AudioStreamConfig config,
                                                           AudioDataCallback on_data,
                                                           AudioErrorCallback on_error) = 0;
};

}  // namespace quorvel::platform
