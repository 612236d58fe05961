// The recorder's two latencies the user feels:
//
// StopToPaste: from the stop call of a 10 s recording to the moment the
// text is handed to the paste (the paste keystroke), through the real audio
// recorder, the 16 kHz conversion, the cloud client against a service on
// 127.0.0.1 that answers at once, the store and the clean-up chain. The
// microphone is 48 kHz, mono or stereo (the argument).
//
// StartToFirstBlock: from the start call, with the microphone pre-warmed,
// until a block the audio system delivers right after lands in the session:
// the start returns once the session collects, the fake audio system hands
// the block over synchronously, and a peek at the session confirms it.
//
// Both time each iteration by hand (the recording before the stop, and the
// stop after the start, are not counted).
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "db/db.hpp"
#include "platform/fake/fake_audio_input.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "recorder/recorder.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/fake_transcriber.hpp"
#include "transcribe/cloud.hpp"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kMicRate = 48000;
constexpr std::size_t kRecordingSeconds = 10;

// Speech-like material: a drifting tone over some noise, interleaved.
[[maybe_unused]] std::vector<float> recording(std::uint16_t channels) {
    const std::size_t frames = kRecordingSeconds * kMicRate;
    std::vector<float> x(frames * channels);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kMicRate;
        const double f = 180.0 + 40.0 * std::sin(2.0 * 3.141592653589793 * 0.7 * t);
        const float v = static_cast<float>(0.3 * std::sin(2.0 * 3.141592653589793 * f * t)) + noise(rng);
        for (std::uint16_t c = 0; c < channels; ++c) {
            x[i * channels + c] = v;
        }
    }
    return x;
}

struct ScratchDir {
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-bench-dictation-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary directory");
        }
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::filesystem::path path;
};

// The engine on the desktop fakes; the paste keystroke notes its time.
struct Engine {
    Engine(std::shared_ptr<Transcriber> transcriber, std::uint16_t channels) {
        input->set_devices({platform::FakeAudioInput::Device{"Built-in", {kMicRate, channels}, true, {}, {}}});
        platform::WindowInfo w;
        w.title = "notes.txt - Editor";
        w.app_path = "/usr/bin/editor";
        w.app_name = "Editor";
        windows->set(w);
        keys->on_send([this](const platform::KeyChord& chord) {
            if (chord.key == 'v') {
                pasted_at.store(Clock::now().time_since_epoch().count());
                (void)clipboard->fetch();
            }
        });
        auto opened = Db::open(dir.path);
        if (!opened) {
            throw std::runtime_error(opened.message());
        }
        DictationDesktop desktop = DictationDesktop::over(input, clipboard, keys, windows);
        // Watchers are not part of the latency; none is run.
        desktop.auto_learn.spawn = [](std::string, std::function<void()>) { return ok_status(); };
        settings.microphone = "default";
        settings.prewarm_microphone = true;
        state = std::make_unique<AppState>(std::move(transcriber), opened.value(), std::move(desktop), settings,
                                           dir.path);
    }

    ScratchDir dir;
    std::shared_ptr<platform::FakeAudioInput> input = std::make_shared<platform::FakeAudioInput>();
    std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
    std::shared_ptr<platform::FakeKeySender> keys = std::make_shared<platform::FakeKeySender>();
    std::shared_ptr<platform::FakeFrontmostWindow> windows = std::make_shared<platform::FakeFrontmostWindow>();
    std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>();
    std::atomic<Clock::rep> pasted_at{0};
    Settings settings;
    std::unique_ptr<AppState> state;
};

// Answers every upload at once.
class InstantService {
public:
    InstantService() {
        // Header and body of the reply go out at once, not held back for an
        // acknowledgement (which loopback delays by up to 40 ms).
        server_.set_tcp_nodelay(true);
        server_.Post("/transcribe", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"transcript":"please send the quarterly report to jon new line thanks"})",
                            "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~InstantService() {
        server_.stop();
        thread_.join();
    }
    InstantService(const InstantService&) = delete;
    InstantService& operator=(const InstantService&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/transcribe"; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
};

void BM_StopToPaste(benchmark::State& state) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        unsetenv(name);
    }
    const auto channels = static_cast<std::uint16_t>(state.range(0));
    InstantService service;
    auto cloud = std::make_shared<CloudTranscriber>(CloudConfig{service.url(), AuthMode::relay(), 10s});
    Engine engine(cloud, channels);
    Recorder& recorder = engine.state->recorder;
    const std::vector<float> audio = recording(channels);
    const std::size_t block = kMicRate / 10 * channels;  // 100 ms
    const std::filesystem::path model_dir = engine.dir.path;
    if (Status warm = recorder.prewarm_audio("default"); !warm) {
        state.SkipWithError(warm.message().c_str());
        return;
    }

    for (auto _ : state) {
        if (Status s = recorder.start_recording(engine.app, engine.settings, model_dir); !s) {
            state.SkipWithError(s.message().c_str());
            return;
        }
        for (std::size_t at = 0; at < audio.size(); at += block) {
            engine.input->push(std::span<const float>(audio.data() + at, std::min(block, audio.size() - at)));
        }
        engine.pasted_at.store(0);
        const auto t0 = Clock::now();
        auto text = recorder.stop_and_transcribe(engine.app, engine.settings, engine.dir.path, model_dir);
        if (!text || engine.pasted_at.load() == 0) {
            state.SkipWithError(text ? "nothing was pasted" : text.message().c_str());
            return;
        }
        const Clock::time_point pasted{Clock::duration(engine.pasted_at.load())};
        state.SetIterationTime(std::chrono::duration<double>(pasted - t0).count());
        engine.app->clear();
    }
}
BENCHMARK(BM_StopToPaste)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StartToFirstBlock(benchmark::State& state) {
    auto transcriber = std::make_shared<test::FakeTranscriber>();
    transcriber->answer("");  // nothing to paste: the stop after each start stays short
    Engine engine(transcriber, 1);
    Recorder& recorder = engine.state->recorder;
    const std::vector<float> block(kMicRate / 2, 0.1f);  // half a second: what a peek needs to see
    const std::filesystem::path model_dir = engine.dir.path;
    if (Status warm = recorder.prewarm_audio("default"); !warm) {
        state.SkipWithError(warm.message().c_str());
        return;
    }

    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (Status s = recorder.start_recording(engine.app, engine.settings, model_dir); !s) {
            state.SkipWithError(s.message().c_str());
            return;
        }
        engine.input->push(block);
        bool landed = false;
        {
            auto audio = recorder.audio()->lock();
            landed = audio && (*audio)->peek_samples().has_value();
        }
        const auto t1 = Clock::now();
        if (!landed) {
            state.SkipWithError("the block did not reach the session");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        (void)recorder.stop_and_transcribe(engine.app, engine.settings, engine.dir.path, model_dir);
        engine.app->clear();
    }
}
BENCHMARK(BM_StartToFirstBlock)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
