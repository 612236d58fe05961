// Audio input through the PulseAudio client library (served by PulseAudio and
// by PipeWire's PulseAudio server).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_input.hpp"

namespace quorvel::platform {

// Devices are the server's sources, in the server's order, except monitor
// sources (which record what a sink plays). The default device is the
// server's default source; when that is a monitor (or unknown), the first
// other source stands in for it.
//
// Every call connects to the server afresh (never starting one), so a server
// that restarts is found again by the next call. A stream keeps a connection
// and an event-loop thread of its own; its callbacks run on that thread. A
// stream records the named source only: when the source goes away or the
// connection breaks, the error callback reports it once.
//
// Each wait for the server is bounded by `timeout`.
class PulseAudioInput final : public AudioInput {
public:
    explicit PulseAudioInput(std::string client_name = "quorvel",
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    Result<std::vector<AudioInputDevice>> list_devices() override;
    Result<AudioStreamConfig> default_config(std::string_view device) override;
    Result<std::unique_ptr<AudioInputStream>> open(std::string_view device, AudioStreamConfig config,
                                                   AudioDataCallback on_data, AudioErrorCallback on_error) override;

private:
    std::string client_name_;
    std::chrono::milliseconds timeout_;
};

}  // namespace quorvel::platform
