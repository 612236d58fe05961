/*
 * Plays an audio system in memory on devices set by the caller. A successful open() files the
 * callbacks under a fresh id in a stream table and hands out a handle carrying that id; push() and
 * fail_streams() walk the table and run the callbacks on the caller's own thread. One mutex guards
 * the devices, the table and the counters and stays locked during those callbacks, so a callback
 * must not call back into this object or destroy its stream: that would lock the mutex twice.
 */
#include "platform/fake/fake_audio_input.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quorvel::platform {

// The handle open() gives out; the callbacks and the failure flag live in the owner's table.
// Sharing ownership keeps the fake alive until release() has run, as members are destroyed after
// the destructor's body.
class FakeAudioInput::Stream final : public AudioInputStream {
public:
    Stream(std::shared_ptr<FakeAudioInput> owner, std::size_t id, AudioStreamConfig config)
        : owner_(std::move(owner)), id_(id), config_(config) {}
    ~Stream() override { owner_->release(id_); }
    AudioStreamConfig config() const override { return config_; }

private:
    std::shared_ptr<FakeAudioInput> owner_;
    std::size_t id_;
    AudioStreamConfig config_;
};

Result<std::vector<AudioInputDevice>> FakeAudioInput::list_devices() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (list_error_) {
        return make_error(*list_error_);
    }
    std::vector<AudioInputDevice> out;
    for (const Device& d : devices_) {
        out.push_back(AudioInputDevice{d.name, d.is_default});
    }
    return out;
}

Result<AudioStreamConfig> FakeAudioInput::default_config(std::string_view device) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Device& d : devices_) {
        if (d.name == device) {
            if (d.config_error) {
                return make_error(*d.config_error);
            }
            return d.config;
        }
    }
    return make_error("no such device");
}

Result<std::unique_ptr<AudioInputStream>> FakeAudioInput::open(std::string_view device, AudioStreamConfig config,
                                                               AudioDataCallback on_data,
                                                               AudioErrorCallback on_error) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (holding_) {
        ++held_calls_;
        // Waiting gives up the mutex, so other calls can go on meanwhile, and the checks below see
        // devices and errors that were changed during the hold.
        cv_.wait(lock, [this] { return !holding_; });
        --held_calls_;
    }
    if (open_throws_) {
        throw std::runtime_error(*open_throws_);
    }
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.name == device; });
    if (it == devices_.end()) {
        return make_error("no such device");
    }
    if (it->open_error) {
        return make_error(*it->open_error);
    }
    // Ids only grow, so the ordered map serves the streams in the order they were opened.
    const std::size_t id = next_id_++;
    streams_.emplace(id, StreamState{std::string(device), config, std::move(on_data), std::move(on_error)});
    ++opens_;
    last_opened_ = std::string(device);
    return std::unique_ptr<AudioInputStream>(new Stream(shared_from_this(), id, config));
}

void FakeAudioInput::set_devices(std::vector<Device> devices) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_ = std::move(devices);
}

void FakeAudioInput::set_list_error(std::optional<std::string> description) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_error_ = std::move(description);
}

void FakeAudioInput::set_open_throws(std::optional<std::string> what) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_throws_ = std::move(what);
}

void FakeAudioInput::hold_opens() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
}

// A call let go here still counts as held until its thread wakes and has the mutex again.
void FakeAudioInput::release_opens() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
    }
    cv_.notify_all();
}

std::size_t FakeAudioInput::held_open_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_calls_;
}

std::size_t FakeAudioInput::push(std::span<const float> samples) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t delivered = 0;
    for (auto& [id, s] : streams_) {
        if (!s.failed) {
            s.on_data(samples);
            ++delivered;
        }
    }
    return delivered;
}

// Cuts the samples into blocks: 10000 with a block of 4096 go out as 4096, 4096 and 1808. The
// answer is the number of streams that got the last block, not a sum, and 0 when count is 0.
std::size_t FakeAudioInput::push_constant(std::size_t count, float value, std::size_t block) {
    const std::vector<float> chunk(std::min(count, block), value);
    std::size_t delivered = 0;
    while (count > 0) {
        const std::size_t n = std::min(count, chunk.size());
        delivered = push(std::span<const float>(chunk.data(), n));
        count -= n;
    }
    return delivered;
}

void FakeAudioInput::fail_streams(std::string_view description) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, s] : streams_) {
        if (!s.failed) {
            // The entry stays in the table, so open_streams() counts a failed stream until its
            // handle is destroyed.
            s.failed = true;
            s.on_error(description);
        }
    }
}

std::size_t FakeAudioInput::open_streams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.size();
}

std::size_t FakeAudioInput::opens() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

std::string FakeAudioInput::last_opened_device() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_opened_;
}

void FakeAudioInput::release(std::size_t id) {
    // Blocks while push() or fail_streams() runs callbacks on another thread; this is how a
    // stream's destructor makes sure that none follows it.
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(id);
}

}  // namespace quorvel::platform
