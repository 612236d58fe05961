/*
 * Lists the PulseAudio sources that can be recorded from, reads a source's native format and
 * records float samples from one. list_devices, default_config and open each make a connection
 * with a loop thread of its own; the first two drop it on return, while open hands it to the
 * stream, which keeps it for its lifetime. The calling thread takes the loop's lock, sends a
 * request and waits; callbacks on the loop thread fill in the result and signal it. Samples and
 * failures reach the caller's callbacks on that loop thread.
 */
#include "platform/linux/pulse_audio_input.hpp"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

namespace quorvel::platform {

namespace {

// Holds the loop's lock for one scope. Callbacks already run with the lock held, so this is for
// threads other than the loop's own.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// Whole seconds are written as seconds, the rest as milliseconds: 5000 gives "5 s", 1500 gives
// "1500 ms".
std::string describe_timeout(std::chrono::milliseconds timeout) {
    if (timeout.count() % 1000 == 0) {
        return std::to_string(timeout.count() / 1000) + " s";
    }
    return std::to_string(timeout.count()) + " ms";
}

// A monitor source carries what a sink plays, not a microphone. The name's ending catches one that
// carries no sink index: "speakers.monitor" counts, plain "monitor" does not.
bool is_monitor(const pa_source_info& info) {
    if (info.monitor_of_sink != PA_INVALID_INDEX) {
        return true;
    }
    const std::string_view name = info.name != nullptr ? info.name : "";
    constexpr std::string_view suffix = ".monitor";
    // The sizes are compared first, since for a name shorter than the suffix the subtraction would
    // wrap and substr would throw.
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// One connection to the server with its event-loop thread.
class Client {
public:
    ~Client() {
        // connect can give up before the loop or the context exists, so both are tested here.
        if (loop_ == nullptr) {
            return;
        }
        if (ctx_ != nullptr) {
            LoopLock lock(loop_);
            // Disconnecting changes the context's state. With the callback still set, closing a
            // ready connection would be taken for losing it.
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        // The lock is released by now, as it must be: stop waits for the loop thread to end, and
        // that thread needs the lock to get there.
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    static Result<std::unique_ptr<Client>> connect(const std::string& name, std::chrono::milliseconds timeout) {
        std::unique_ptr<Client> c(new Client(timeout));
        c->loop_ = pa_threaded_mainloop_new();
        if (c->loop_ == nullptr) {
            return make_error("Cannot create the audio event loop");
        }
        pa_threaded_mainloop_set_name(c->loop_, "quorvel-pulse");
        c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), name.c_str());
        if (c->ctx_ == nullptr) {
            return make_error("Cannot create an audio server connection");
        }
        // The loop thread does not run yet, so no lock is needed. The client stays at one heap
        // address, which keeps this raw pointer good when its unique_ptr is moved.
        pa_context_set_state_callback(c->ctx_, &Client::context_state_cb, c.get());
        if (pa_threaded_mainloop_start(c->loop_) < 0) {
            return make_error("Cannot start the audio event loop");
        }
        std::optional<std::string> failure;
        {
            LoopLock lock(c->loop_);
            // The null server name means the default server. With NOAUTOSPAWN a server that is not
            // running gives an error instead of being started.
            if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                failure = "Cannot connect to the audio server: " + c->error_text();
            } else {
                const bool done = c->wait([&] {
                    const pa_context_state_t st = pa_context_get_state(c->ctx_);
                    return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
                });
                if (!done) {
                    failure = "The audio server did not answer within " + describe_timeout(timeout);
                } else if (pa_context_get_state(c->ctx_) != PA_CONTEXT_READY) {
                    failure = "Cannot connect to the audio server: " + c->error_text();
                } else {
                    // From here on a bad state counts as a lost connection; a failure before this
                    // point is returned by connect instead.
                    c->was_ready_ = true;
                }
            }
        }
        if (failure) {
            return make_error(*failure);
        }
        return c;
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return ctx_; }
    // Reads the context's last error, so call it with the loop locked or on the loop thread,
    // before another request can replace that error.
    std::string error_text() const { return pa_strerror(pa_context_errno(ctx_)); }

    // With the loop locked: waits until `done` holds or the time-out passes;
    // answers whether `done` holds. A broken connection wakes it too.
    template <class Done>
    bool wait(Done done) {
        if (done()) {
            return true;
        }
        struct Deadline {
            pa_threaded_mainloop* loop;
            bool expired = false;
        } deadline{loop_};
        auto expire = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
            auto* d = static_cast<Deadline*>(userdata);
            d->expired = true;
            pa_threaded_mainloop_signal(d->loop, 0);
        };
        const auto usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout_).count());
        pa_time_event* timer = pa_context_rttime_new(ctx_, pa_rtclock_now() + usec, expire, &deadline);
        while (!done() && !deadline.expired) {
            // Gives up the lock while asleep, which lets the callbacks run and change what `done`
            // reads. One signal serves all purposes, so each wake-up tests again.
            pa_threaded_mainloop_wait(loop_);
        }
        if (timer != nullptr) {
            // The timer holds a pointer to `deadline` on this stack, so it must be freed before
            // the function returns.
            pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        }
        // Asks `done` again instead of answering from `expired`: a result that came in together
        // with the deadline still counts.
        return done();
    }

    // Runs one introspection request (the loop locked) until `done` holds or
    // the connection breaks; a request that times out is cancelled, so its
    // callback never runs afterwards.
    template <class Done>
    std::optional<std::string> run(pa_operation* op, Done done, const char* what) {
        if (op == nullptr) {
            return std::string("Cannot ") + what + ": " + error_text();
        }
        // The wait also ends when the connection breaks, so `ok` only means that time did not run
        // out; done() below tells an answer from a broken connection.
        const bool ok = wait([&] { return done() || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)); });
        std::optional<std::string> failure;
        if (!ok) {
            // The callbacks write into a struct on the caller's stack, which may be gone soon
            // after this returns.
            pa_operation_cancel(op);
            failure = std::string("Cannot ") + what + ": the audio server did not answer within " +
                      describe_timeout(timeout_);
        } else if (!done()) {
            pa_operation_cancel(op);
            failure = std::string("Cannot ") + what + ": lost the connection to the audio server (" + error_text() + ")";
        }
        pa_operation_unref(op);
        return failure;
    }

    // Called on the loop thread, the loop locked, when a ready connection breaks.
    std::function<void()> on_connection_lost;

private:
    explicit Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    static void context_state_cb(pa_context* ctx, void* userdata) {
        auto* self = static_cast<Client*>(userdata);
        // Runs for every state change, also while connecting and for clients without a stream;
        // was_ready_ and the empty-function test keep those quiet.
        if (self->was_ready_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)) && self->on_connection_lost) {
            try {
                self->on_connection_lost();
            } catch (...) {
                // Nothing may unwind into the client library.
            }
        }
        // Signals on each change, good or bad, so that a thread in wait looks at the new state at
        // once instead of sleeping until its deadline.
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    // The limit for each single wait, not for a whole call: list_devices waits up to three times
    // (connection, defaults, sources), so 2 s here can add up to 6 s.
    std::chrono::milliseconds timeout_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool was_ready_ = false;
};

// A copy of what is needed from a pa_source_info, whose strings are valid only during the
// callback.
struct SourceSummary {
    std::string name;
    bool monitor = false;
};

// Filled by the loop thread under the lock. `done` ends the wait on success and on error alike;
// `failed` tells the two apart.
struct SourceListing {
    pa_threaded_mainloop* loop = nullptr;
    bool done = false;
    bool failed = false;
    std::vector<SourceSummary> sources;
};

struct ServerDefaults {
    pa_threaded_mainloop* loop = nullptr;
    bool done = false;
    std::string default_source;
};

struct SourceDetails {
    pa_threaded_mainloop* loop = nullptr;
    bool done = false;
    bool found = false;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

// Called once with the source's data, then once more with `eol` set. Only that last call sets
// `done`, so the details are complete when the waiting thread reads them.
void on_source_details(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* d = static_cast<SourceDetails*>(userdata);
    if (eol != 0 || info == nullptr) {
        d->done = true;
        pa_threaded_mainloop_signal(d->loop, 0);
        return;
    }
    d->found = true;
    d->spec = info->sample_spec;
    d->map = info->channel_map;
}

// The source's native format and channel layout.
Result<SourceDetails> query_source(Client& client, std::string_view device) {
    SourceDetails details;
    details.loop = client.loop();
    std::optional<std::string> failure;
    // The library wants a null-terminated name, which a string_view does not promise.
    const std::string name(device);
    {
        LoopLock lock(client.loop());
        failure = client.run(
            pa_context_get_source_info_by_name(client.context(), name.c_str(), on_source_details, &details),
            [&] { return details.done; }, "read the audio source's format");
        // For an unknown name the request itself still completes, with an error `eol` and no data,
        // so `found` decides.
        if (!failure && !details.found) {
            failure = "No audio source named '" + name + "': " + client.error_text();
        }
    }
    if (failure) {
        return make_error(*failure);
    }
    return details;
}

// Owns the connection and the one record stream on it. The callbacks hold a raw pointer to this
// object, so it must be destroyed on a thread other than the loop's, which rules out destroying it
// inside on_data or on_error.
class PulseStream final : public AudioInputStream {
public:
    PulseStream(std::unique_ptr<Client> client, std::string device, AudioDataCallback on_data,
                AudioErrorCallback on_error)
        : client_(std::move(client)),
          device_(std::move(device)),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}

    ~PulseStream() override {
        {
            // With the lock held no callback is in progress, and once they are detached below none
            // can start on this object.
            LoopLock lock(client_->loop());
            released_ = true;
            client_->on_connection_lost = nullptr;
            if (stream_ != nullptr) {
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
                    pa_stream_disconnect(stream_);
                }
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
        }
        // Outside the lock, because the client's destructor joins the loop thread. The stream had
        // to be released first, as it belongs to the client's context.
        client_.reset();
    }

    AudioStreamConfig config() const override { return config_; }

    // Connects the record stream; the loop is not locked by the caller.
    std::optional<std::string> start(AudioStreamConfig config, const pa_channel_map& source_map) {
        LoopLock lock(client_->loop());
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32NE;
        spec.rate = config.sample_rate;
        spec.channels = static_cast<std::uint8_t>(config.channels);
        // The range is tested on config.channels itself, because the cast to eight bits can wrap:
        // 257 would become 1 and pass as valid.
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
            return "Unsupported recording format: " + std::to_string(config.sample_rate) + " Hz, " +
                   std::to_string(config.channels) + " channels";
        }
        // The source's own channel layout, so that no channel is remixed.
        pa_channel_map map = source_map;
        // A count other than the source's gets a default layout, and the server then converts
        // between the two.
        if (map.channels != spec.channels || !pa_channel_map_valid(&map)) {
            pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        }
        stream_ = pa_stream_new(client_->context(), "Microphone", &spec, &map);
        if (stream_ == nullptr) {
            return "Cannot create a recording stream: " + client_->error_text();
        }
        pa_stream_set_state_callback(stream_, &PulseStream::state_cb, this);
        pa_stream_set_read_callback(stream_, &PulseStream::read_cb, this);
        client_->on_connection_lost = [this] {
            report("Lost the connection to the audio server while recording from '" + device_ +
                   "': " + client_->error_text());
        };

        // Deliveries of about 20 ms.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        // For 48000 Hz and two channels, 20 ms are 960 frames of 8 bytes, so 7680 bytes. The
        // fields set to -1 leave the choice to the server.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
        // DONT_MOVE keeps the stream on the named source instead of letting it be switched to
        // another. ADJUST_LATENCY has the source's own latency follow fragsize.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream_, device_.c_str(), &attr, flags) < 0) {
            return "Cannot record from '" + device_ + "': " + client_->error_text();
        }
        const bool settled = client_->wait([&] {
            const pa_stream_state_t st = pa_stream_get_state(stream_);
            return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        });
        if (!settled) {
            return "Cannot record from '" + device_ + "': the audio server did not answer in time";
        }
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return "Cannot record from '" + device_ + "': " + client_->error_text();
        }
        const pa_sample_spec* actual = pa_stream_get_sample_spec(stream_);
        // Takes what the stream really uses, not what was asked for. It is written once, before
        // open hands out the stream, so config() reads it without the lock.
        config_ = AudioStreamConfig{actual->rate, actual->channels};
        frame_bytes_ = pa_frame_size(actual);
        // Set with the lock still held since the state was read, so no failure slips in between;
        // later ones are reported by state_cb.
        ready_ = true;
        return std::nullopt;
    }

private:
    static void state_cb(pa_stream* s, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        // While start is still waiting, a failed stream is its return value, so nothing is
        // reported from here.
        if (self->ready_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
            try {
                self->report("Recording from '" + self->device_ + "' stopped: " + self->client_->error_text());
            } catch (...) {
                // Nothing may unwind into the client library.
            }
        }
        pa_threaded_mainloop_signal(self->client_->loop(), 0);
    }

    static void read_cb(pa_stream* s, std::size_t, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        // Empties the buffer in one go, since several fragments can be waiting at one callback.
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes mean an empty buffer, and there is then nothing to drop.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) {
                return;
            }
            if (data != nullptr) {  // otherwise a hole in the recording
                self->deliver(data, bytes);
            }
            // Holes are dropped too, or peek would return the same one forever. The data is
            // invalid after this, so on_data must copy any samples it wants to keep.
            pa_stream_drop(s);
        }
    }

    void deliver(const void* data, std::size_t bytes) {
        // Only whole frames are passed on, so a span always starts at the first channel: with
        // 8-byte frames, 20 bytes give 16, which is 4 samples. frame_bytes_ is still 0 if data
        // arrives before start has finished; that data is skipped.
        const std::size_t whole = frame_bytes_ == 0 ? 0 : bytes / frame_bytes_ * frame_bytes_;
        const std::size_t count = whole / sizeof(float);
        if (count == 0) {
            return;
        }
        const float* samples = static_cast<const float*>(data);
        // Reading floats from a misaligned address is undefined, so such data is copied first. The
        // buffer is kept between deliveries to save allocations.
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) != 0) {
            scratch_.resize(count);
            std::memcpy(scratch_.data(), data, count * sizeof(float));
            samples = scratch_.data();
        }
        try {
            on_data_(std::span<const float>(samples, count));
        } catch (...) {
            // Nothing may unwind into the client library.
        }
    }

    // Reports a failure once; nothing after the stream was released.
    void report(const std::string& description) {
        // A broken connection can show up both as a context failure and as a stream failure; the
        // first to arrive is the one passed on.
        if (reported_ || released_) {
            return;
        }
        reported_ = true;
        try {
            on_error_(description);
        } catch (...) {
            // Nothing may unwind into the client library.
        }
    }

    std::unique_ptr<Client> client_;
    std::string device_;
    AudioDataCallback on_data_;
    AudioErrorCallback on_error_;
    pa_stream* stream_ = nullptr;
    AudioStreamConfig config_{};
    std::size_t frame_bytes_ = 0;
    bool ready_ = false;
    bool reported_ = false;
    bool released_ = false;
    std::vector<float> scratch_;
};

}  // namespace

PulseAudioInput::PulseAudioInput(std::string client_name, std::chrono::milliseconds timeout)
    : client_name_(std::move(client_name)), timeout_(timeout) {}

Result<std::vector<AudioInputDevice>> PulseAudioInput::list_devices() {
    auto connected = Client::connect(client_name_, timeout_);
    if (!connected.ok()) {
        return connected.error();
    }
    Client& client = *connected.value();

    ServerDefaults defaults;
    defaults.loop = client.loop();
    SourceListing listing;
    listing.loop = client.loop();
    std::optional<std::string> failure;
    {
        LoopLock lock(client.loop());
        auto on_server = [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* d = static_cast<ServerDefaults*>(userdata);
            // Without a default name the field stays empty, which matches no listed device below.
            if (info != nullptr && info->default_source_name != nullptr) {
                d->default_source = info->default_source_name;
            }
            d->done = true;
            pa_threaded_mainloop_signal(d->loop, 0);
        };
        failure = client.run(pa_context_get_server_info(client.context(), on_server, &defaults),
                             [&] { return defaults.done; }, "read the audio server's defaults");
        if (!failure) {
            auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* l = static_cast<SourceListing*>(userdata);
                if (eol != 0 || info == nullptr) {
                    // A positive `eol` is the normal end of the list, a negative one an error.
                    l->failed = eol < 0;
                    l->done = true;
                    pa_threaded_mainloop_signal(l->loop, 0);
                    return;
                }
                l->sources.push_back(SourceSummary{info->name != nullptr ? info->name : "", is_monitor(*info)});
            };
            failure = client.run(pa_context_get_source_info_list(client.context(), on_source, &listing),
                                 [&] { return listing.done; }, "list the audio sources");
            if (!failure && listing.failed) {
                failure = "Cannot list the audio sources: " + client.error_text();
            }
        }
    }
    if (failure) {
        return make_error(*failure);
    }

    std::vector<AudioInputDevice> devices;
    bool have_default = false;
    for (const SourceSummary& s : listing.sources) {
        if (s.monitor || s.name.empty()) {
            continue;
        }
        // At most one device is marked, even if a name were listed twice.
        const bool is_default = !have_default && s.name == defaults.default_source;
        have_default = have_default || is_default;
        devices.push_back(AudioInputDevice{s.name, is_default});
    }
    // The server's default may be a monitor, which was left out above. With speakers.monitor as
    // default and mic_a and mic_b listed, mic_a is marked. An empty list stays empty and is no
    // error.
    if (!have_default && !devices.empty()) {
        devices.front().is_default = true;
    }
    return devices;
}

Result<AudioStreamConfig> PulseAudioInput::default_config(std::string_view device) {
    auto connected = Client::connect(client_name_, timeout_);
    if (!connected.ok()) {
        return connected.error();
    }
    auto details = query_source(*connected.value(), device);
    if (!details.ok()) {
        return details.error();
    }
    return AudioStreamConfig{details->spec.rate, details->spec.channels};
}

Result<std::unique_ptr<AudioInputStream>> PulseAudioInput::open(std::string_view device, AudioStreamConfig config,
                                                                AudioDataCallback on_data,
                                                                AudioErrorCallback on_error) {
    auto connected = Client::connect(client_name_, timeout_);
    if (!connected.ok()) {
        return connected.error();
    }
    auto details = query_source(*connected.value(), device);
    if (!details.ok()) {
        return details.error();
    }
    // The stream takes over the connection, so no second one is needed for recording.
    auto stream = std::make_unique<PulseStream>(std::move(connected.value()), std::string(device), std::move(on_data),
                                                std::move(on_error));
    // The lock is free again once start returns, so on_data and on_error can run before open has
    // returned. On failure the stream's destructor closes the connection.
    if (auto failure = stream->start(config, details->map)) {
        return make_error(*failure);
    }
    return std::unique_ptr<AudioInputStream>(std::move(stream));
}

}  // namespace quorvel::platform
