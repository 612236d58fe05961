/*
 * Runs an AudioRecorder against a FakeAudioInput and checks its returned messages, its log text
 * and the samples it hands back. A recorder test builds a fake device list, gives it to the
 * recorder by shared pointer and keeps its own copy, so it can push audio or break streams while
 * the recorder is in use. Opening a stream and running a session are separate states: prewarm
 * opens, start_session opens if needed and begins collecting, stop_session ends collecting but
 * keeps the stream, and tear_down ends both. The counters opens() and open_streams() show whether
 * a stream was reused, replaced or released. The global operator new is replaced as well, so the
 * last test can make a large copy fail.
 */
#include "audio/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_audio_input.hpp"

namespace quorvel::test {
// While not 0, every allocation of at least this many bytes fails.
std::atomic<std::size_t> fail_allocations_from{0};
}  // namespace quorvel::test

// Serves the whole test program, so a limit left set would hit unrelated code on any thread. The
// comparison is inclusive: with a limit of 64000, a request for 64000 bytes fails and one for
// 63999 goes through.
void* operator new(std::size_t size) {
    const std::size_t limit = quorvel::test::fail_allocations_from.load();
    if (limit != 0 && size >= limit) {
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory here, while operator new
    // has to return a non-null pointer even for size 0. Hence the request for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// The pair above and below replaces the global one, so malloc and free match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// free needs no size, so the sized form ignores it and releases the block just like the plain one.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quorvel {
namespace {

using platform::FakeAudioInput;
using namespace std::chrono_literals;

// The error fields keep their defaults, so the device opens normally unless a test sets
// config_error or open_error on the result.
FakeAudioInput::Device device(std::string name, std::uint32_t rate, std::uint16_t channels, bool is_default = false) {
    FakeAudioInput::Device d;
    d.name = std::move(name);
    d.config = {rate, channels};
    d.is_default = is_default;
    return d;
}

std::shared_ptr<FakeAudioInput> make_input(std::vector<FakeAudioInput::Device> devices) {
    auto input = std::make_shared<FakeAudioInput>();
    input->set_devices(std::move(devices));
    return input;
}

// The default device comes second and differs from the first in both rate and channel count. A
// recorder that simply took the first entry, or kept its initial format, would therefore show up
// in the checks.
std::shared_ptr<FakeAudioInput> two_mics() {
    return make_input({device("USB Mic", 48000, 1), device("Built-in", 44100, 2, true)});
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Polls for a result that another thread produces. The predicate is tested before the deadline, so
// it runs at least once and a condition that already holds returns without sleeping. After about 5
// seconds without success the result is false, which turns a hang into a failed assertion.
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(AudioRecorder, StartsOnTheDefaultDeviceAndRefusesASecondStart) {
    auto input = two_mics();
    AudioRecorder rec(input);
    EXPECT_FALSE(rec.is_open());
    // Before anything is opened the recorder reports 48000 Hz mono. The default device has 44100
    // Hz and 2 channels, so the later checks prove that the values really follow the opened
    // device.
    EXPECT_EQ(rec.sample_rate(), 48000u);
    EXPECT_EQ(rec.channels(), 1u);

    testing::internal::CaptureStdout();
    ASSERT_TRUE(rec.start_session("default").ok());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(log, "[quorvel] Audio prewarmed (44100 Hz, 2 ch, mic='default')\n")) << log;
    EXPECT_EQ(input->last_opened_device(), "Built-in");
    // The recorder keeps the name it was asked for, not the device that name resolved to:
    // "default" here, although "Built-in" was opened.
    EXPECT_EQ(rec.mic_name(), "default");
    EXPECT_EQ(rec.sample_rate(), 44100u);
    EXPECT_EQ(rec.channels(), 2u);

    const std::vector<float> block{0.1f, -0.1f, 0.2f, -0.2f};
    EXPECT_EQ(input->push(block), 1u);
    // The refused start must not disturb the running session. The block pushed afterwards joins
    // the same buffer, giving 4 + 4 = 8 samples below. Samples count single channel values, so
    // these 8 are 4 stereo frames.
    EXPECT_EQ(rec.start_session("default").message(), "Already recording");
    EXPECT_EQ(input->push(block), 1u);

    testing::internal::CaptureStdout();
    auto captured = rec.stop_session();
    const std::string stop_log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(captured.ok()) << captured.message();
    EXPECT_EQ(captured->samples, (std::vector<float>{0.1f, -0.1f, 0.2f, -0.2f, 0.1f, -0.1f, 0.2f, -0.2f}));
    EXPECT_EQ(captured->sample_rate, 44100u);
    EXPECT_EQ(captured->channels, 2u);
    EXPECT_FALSE(captured->cap_hit);
    EXPECT_TRUE(contains(stop_log, "[quorvel] Captured 8 raw samples\n")) << stop_log;
    // Prewarming inside start_session opened the device once; neither the refused start nor the
    // stop opened it again.
    EXPECT_EQ(input->opens(), 1u);
}

// Puts a recorder through one failure per row and expects the exact message, a closed recorder and
// no stream left behind.
TEST(AudioRecorder, FailuresToOpenLeaveItClosed) {
    struct Case {
        const char* what;
        std::string mic;
        // Changes the fake before the recorder is built, so the fault is already in place at the
        // first attempt to open.
        std::function<void(FakeAudioInput&)> arrange;
        std::string want;
    };
    // A missing device list reads differently by request: for "default" it becomes the plain
    // no-default message, while for a named microphone the text of the list error is passed on
    // unchanged.
    const Case cases[] = {
        {"unknown name", "Headset", [](FakeAudioInput&) {}, "Microphone 'Headset' not found"},
        {"name differs in case", "usb mic", [](FakeAudioInput&) {}, "Microphone 'usb mic' not found"},
        {"no default device", "default",
         [](FakeAudioInput& in) { in.set_devices({device("USB Mic", 48000, 1)}); }, "No default input device found"},
        {"default without a device list", "default",
         [](FakeAudioInput& in) { in.set_list_error("Connection refused"); }, "No default input device found"},
        {"named without a device list", "USB Mic",
         [](FakeAudioInput& in) { in.set_list_error("Cannot connect to the audio server: Connection refused"); },
         "Cannot connect to the audio server: Connection refused"},
        {"configuration unreadable", "USB Mic",
         [](FakeAudioInput& in) {
             auto d = device("USB Mic", 48000, 1);
             d.config_error = "No such entity";
             in.set_devices({d});
         },
         "Failed to get default input config: No such entity"},
        {"stream refused", "USB Mic",
         [](FakeAudioInput& in) {
             auto d = device("USB Mic", 48000, 1);
             d.open_error = "Cannot record from 'USB Mic': Access denied";
             in.set_devices({d});
         },
         "Cannot record from 'USB Mic': Access denied"},
        {"capture thread dies", "USB Mic", [](FakeAudioInput& in) { in.set_open_throws("boom"); },
         "Audio capture thread exited before signaling ready"},
    };
    // A fresh input and recorder per row keep one arranged fault from leaking into the next.
    for (const Case& c : cases) {
        auto input = two_mics();
        c.arrange(*input);
        AudioRecorder rec(input);
        EXPECT_EQ(rec.start_session(c.mic).message(), c.want) << c.what;
        // Runs on the recorder that has just failed to start. Getting the same text again shows
        // that the first failure left no half-open state that would change the second answer.
        EXPECT_EQ(rec.prewarm(c.mic).message(), c.want) << c.what;
        EXPECT_FALSE(rec.is_open()) << c.what;
        EXPECT_FALSE(rec.is_recording()) << c.what;
        // A count of 0 is expected even where the device was found but its stream was refused, so
        // failed attempts do not add to opens().
        EXPECT_EQ(input->opens(), 0u) << c.what << ": no other device may be opened instead";
        EXPECT_EQ(input->open_streams(), 0u) << c.what;
    }
}

TEST(AudioRecorder, PrewarmKeepsAnOpenStreamAndSwitchesToAnotherMicrophone) {
    auto input = two_mics();
    AudioRecorder rec(input);
    ASSERT_TRUE(rec.prewarm("USB Mic").ok());

    // Asking for the microphone that is already open has no effect: nothing is logged and the
    // count of opens stays at 1.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rec.prewarm("USB Mic").ok());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(input->opens(), 1u);

    // An open stream delivers into nothing until a session starts.
    EXPECT_EQ(input->push(std::vector<float>(100, 0.5f)), 1u);
    ASSERT_TRUE(rec.start_session("USB Mic").ok());
    EXPECT_EQ(input->opens(), 1u);
    input->push(std::vector<float>{0.25f});
    auto captured = rec.stop_session();
    ASSERT_TRUE(captured.ok());
    // The 100 samples pushed before the session are absent, so collecting begins at start_session
    // and not when the stream opens.
    EXPECT_EQ(captured->samples, std::vector<float>{0.25f});

    testing::internal::CaptureStdout();
    ASSERT_TRUE(rec.prewarm("Built-in").ok());
    const std::string log = testing::internal::GetCapturedStdout();
    // Both lines sit in one string to pin their order and that nothing is printed between them.
    // The old stream is stopped first and then released.
    EXPECT_TRUE(contains(log, "[quorvel] Audio recording stopped\n[quorvel] Audio stream torn down\n")) << log;
    EXPECT_TRUE(contains(log, "[quorvel] Audio prewarmed (44100 Hz, 2 ch, mic='Built-in')\n")) << log;
    // One open stream after the switch means the USB Mic stream was closed, not left running
    // beside the new one.
    EXPECT_EQ(input->open_streams(), 1u);
    EXPECT_EQ(input->last_opened_device(), "Built-in");

    // A failed switch leaves it closed; the next start tries again.
    EXPECT_EQ(rec.prewarm("Headset").message(), "Microphone 'Headset' not found");
    EXPECT_FALSE(rec.is_open());
    EXPECT_EQ(input->open_streams(), 0u);
    ASSERT_TRUE(rec.start_session("Built-in").ok());
    EXPECT_TRUE(rec.is_recording());
}

// A session is bound to its microphone. Both ways of asking for another one are refused, and the
// samples from before and after the refusals end up in one recording.
TEST(AudioRecorder, AnotherMicrophoneIsRefusedDuringASession) {
    auto input = two_mics();
    AudioRecorder rec(input);
    ASSERT_TRUE(rec.start_session("USB Mic").ok());
    input->push(std::vector<float>{0.1f, 0.2f});
    EXPECT_EQ(rec.prewarm("Built-in").message(), "Cannot rewarm while a recording session is active");
    // The different microphone is noticed before the running session is: this message appears, not
    // the "Already recording" that the same name would get.
    EXPECT_EQ(rec.start_session("Built-in").message(), "Cannot rewarm while a recording session is active");
    input->push(std::vector<float>{0.3f});
    auto captured = rec.stop_session();
    ASSERT_TRUE(captured.ok());
    EXPECT_EQ(captured->samples, (std::vector<float>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(rec.mic_name(), "USB Mic");
    EXPECT_EQ(input->opens(), 1u);
}

TEST(AudioRecorder, StopsWithoutASessionOrWithoutAudio) {
    auto input = two_mics();
    AudioRecorder rec(input);
    EXPECT_EQ(rec.stop_session().message(), "Not currently recording");

    ASSERT_TRUE(rec.start_session("USB Mic").ok());
    // A session without samples is an error for the caller, yet it still ends. The stream stays
    // open, and a further stop finds no session.
    EXPECT_EQ(rec.stop_session().message(), "No audio captured");
    EXPECT_FALSE(rec.is_recording());
    EXPECT_TRUE(rec.is_open());
    EXPECT_EQ(rec.stop_session().message(), "Not currently recording");

    // Open again: the next session needs no new stream.
    ASSERT_TRUE(rec.start_session("USB Mic").ok());
    input->push(std::vector<float>{0.5f});
    EXPECT_TRUE(rec.stop_session().ok());
    EXPECT_EQ(input->opens(), 1u);
}

TEST(AudioRecorder, KeepsTheFirstSixHundredSecondsOfALongSession) {
    // 400 Hz stereo keeps the cap small: 2 × 400 × 600 samples.
    auto input = make_input({device("Slow", 400, 2, true)});
    AudioRecorder rec(input);
    // Comes to 480000 samples, counted over both channels together.
    constexpr std::size_t cap = 2 * 400 * 600;
    ASSERT_TRUE(rec.start_session("Slow").ok());
    // Fills 479000 samples and leaves room for exactly 1000, so the next block straddles the cap
    // and has to be cut rather than taken or refused whole.
    input->push_constant(cap - 1000, 0.25f, 7777);
    input->push(std::vector<float>(3000, 0.5f));  // 1000 fit, 2000 are dropped
    input->push(std::vector<float>(50, 0.75f));   // all dropped

    testing::internal::CaptureStderr();
    auto captured = rec.stop_session();
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(captured.ok());
    ASSERT_EQ(captured->samples.size(), cap);
    // Index 478999 holds the last sample of the first fill and index 479000 the first of the block
    // that was cut. The final sample being 0.5 shows that nothing of the 0.75 block got in.
    EXPECT_EQ(captured->samples[cap - 1001], 0.25f);
    EXPECT_EQ(captured->samples[cap - 1000], 0.5f);
    EXPECT_EQ(captured->samples.back(), 0.5f);
    EXPECT_TRUE(captured->cap_hit);
    EXPECT_EQ(warnings, "[quorvel] WARNING: recording hit the 600s cap; later audio was dropped\n");

    // The cap mark and the buffer belong to one session: the next one starts with full room,
    // prints no warning and reports no cap.
    ASSERT_TRUE(rec.start_session("Slow").ok());
    input->push(std::vector<float>(10, 0.1f));
    testing::internal::CaptureStderr();
    auto next = rec.stop_session();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->samples.size(), 10u);
    EXPECT_FALSE(next->cap_hit);
}

// Half a second at 44100 Hz mono is 22050 samples. With 22049 there is no result yet, and one more
// sample brings it, so the threshold itself counts as enough.
TEST(AudioRecorder, PeekCopiesOnceHalfASecondIsThere) {
    auto input = make_input({device("Mic", 44100, 1, true)});
    AudioRecorder rec(input);
    // Without a session a peek gives an empty optional instead of an error.
    EXPECT_FALSE(rec.peek_samples().has_value());
    ASSERT_TRUE(rec.start_session("default").ok());
    input->push_constant(22049, 0.1f);
    EXPECT_FALSE(rec.peek_samples().has_value());
    input->push(std::vector<float>{0.9f});
    auto peeked = rec.peek_samples();
    ASSERT_TRUE(peeked.has_value());
    EXPECT_EQ(peeked->samples.size(), 22050u);
    EXPECT_EQ(peeked->samples.back(), 0.9f);
    EXPECT_EQ(peeked->sample_rate, 44100u);
    EXPECT_EQ(peeked->channels, 1u);
    EXPECT_FALSE(peeked->cap_hit);

    input->push(std::vector<float>{0.8f});
    auto captured = rec.stop_session();
    ASSERT_TRUE(captured.ok());
    // Peeking takes nothing out of the session: the 22050 samples already seen are returned again,
    // together with the one pushed later.
    EXPECT_EQ(captured->samples.size(), 22051u);
}

TEST(AudioRecorder, TearDownClosesTheStreamAndEndsTheSession) {
    auto input = two_mics();
    AudioRecorder rec(input);

    testing::internal::CaptureStdout();
    // Allowed on a recorder that was never opened. The tear-down line is printed all the same, but
    // no line about stopped recording precedes it.
    rec.tear_down();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[quorvel] Audio stream torn down\n");

    ASSERT_TRUE(rec.start_session("USB Mic").ok());
    input->push(std::vector<float>{0.1f, 0.2f});
    // Unlike stop_session, this discards what was recorded: the two samples are gone and the
    // following stop finds no session.
    rec.tear_down();
    EXPECT_FALSE(rec.is_open());
    EXPECT_EQ(input->open_streams(), 0u);
    EXPECT_EQ(rec.stop_session().message(), "Not currently recording");

    // The next session opens the device again and starts from an empty buffer.
    ASSERT_TRUE(rec.start_session("USB Mic").ok());
    EXPECT_EQ(input->opens(), 2u);
    input->push(std::vector<float>{0.3f});
    auto captured = rec.stop_session();
    ASSERT_TRUE(captured.ok());
    EXPECT_EQ(captured->samples, std::vector<float>{0.3f});
}

TEST(AudioRecorder, AFailedStreamIsReopenedByTheNextStart) {
    auto input = two_mics();
    AudioRecorder rec(input);
    ASSERT_TRUE(rec.start_session("USB Mic").ok());
    input->push(std::vector<float>{0.1f, 0.2f});

    testing::internal::CaptureStderr();
    // The error text has to be on stderr by the time this call returns, because it is read back
    // straight afterwards.
    input->fail_streams("Recording from 'USB Mic' stopped: Entity killed");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[quorvel] Audio stream error: Recording from 'USB Mic' stopped: Entity killed\n");
    EXPECT_TRUE(rec.stream_failed());
    // No stream accepts the block any more, so push returns 0 where a running stream gave 1, and
    // 0.9 does not reach the session.
    EXPECT_EQ(input->push(std::vector<float>{0.9f}), 0u);

    // The session keeps what came before the failure.
    auto captured = rec.stop_session();
    ASSERT_TRUE(captured.ok());
    EXPECT_EQ(captured->samples, (std::vector<float>{0.1f, 0.2f}));

    testing::internal::CaptureStdout();
    // The name is unchanged, but a failed stream is not reused. Two opens with one open stream
    // show that the broken one was released, and the failure mark is cleared again.
    ASSERT_TRUE(rec.start_session("USB Mic").ok());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(log, "[quorvel] Reopening microphone 'USB Mic' after a stream error\n")) << log;
    EXPECT_EQ(input->opens(), 2u);
    EXPECT_EQ(input->open_streams(), 1u);
    EXPECT_FALSE(rec.stream_failed());
    input->push(std::vector<float>{0.4f});
    captured = rec.stop_session();
    ASSERT_TRUE(captured.ok());
    EXPECT_EQ(captured->samples, std::vector<float>{0.4f});

    // A device that went away for good: the reopening fails with a clear text
    // and leaves the recorder closed.
    input->fail_streams("Recording from 'USB Mic' stopped: Entity killed");
    // Swapping the list after the failure removes the device the recorder still has a stream for.
    // Prewarming the same name then has to look it up again instead of returning early as it does
    // for a healthy stream.
    input->set_devices({device("Built-in", 44100, 2, true)});
    EXPECT_EQ(rec.prewarm("USB Mic").message(), "Microphone 'USB Mic' not found");
    EXPECT_FALSE(rec.is_open());
    EXPECT_EQ(input->open_streams(), 0u);
}

TEST(AudioRecorder, GivesUpOnAStreamThatDoesNotOpenInTime) {
    auto input = two_mics();
    // The second argument limits the wait for a stream to open, and the same 100 ms appear in the
    // error text.
    AudioRecorder rec(input, 100ms);
    input->hold_opens();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rec.start_session("USB Mic").message(), "Microphone 'USB Mic' did not open within 100 ms");
    // The bound is far above 100 ms to tolerate a slow machine, yet it still proves that the start
    // did not wait for the held open, which is released further down.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(rec.is_open());
    EXPECT_FALSE(rec.is_recording());
    // The call into the device is still blocked although the recorder has already given up on it.
    ASSERT_EQ(input->held_open_calls(), 1u);

    // The late stream is released as soon as it arrives.
    input->release_opens();
    // Both conditions are needed: open_streams() is already 0 while the open is held, so on its
    // own it would pass before the late stream arrived.
    ASSERT_TRUE(eventually([&] { return input->opens() == 1 && input->open_streams() == 0; }));

    ASSERT_TRUE(rec.start_session("USB Mic").ok());
    EXPECT_EQ(input->push(std::vector<float>{0.5f}), 1u);
    auto captured = rec.stop_session();
    ASSERT_TRUE(captured.ok());
    EXPECT_EQ(captured->samples, std::vector<float>{0.5f});
}

// Covers a list with a default, one without, and a list that cannot be read. None of them is an
// error for the caller.
TEST(ListMicrophones, MarksTheDefaultAndNeverFails) {
    {
        // Two devices share the name "A". Both stay in the result, in the order given, and neither
        // takes the default mark from "B".
        auto input = make_input({device("A", 48000, 1), device("B", 48000, 1, true), device("A", 16000, 1)});
        auto mics = list_microphones(*input);
        ASSERT_EQ(mics.size(), 3u);
        EXPECT_EQ(to_json_value(mics).dump(), R"([{"name":"A","is_default":false},{"name":"B","is_default":true},{"name":"A","is_default":false}])");
    }
    {
        auto input = make_input({device("A", 48000, 1), device("B", 48000, 1)});
        testing::internal::CaptureStderr();
        auto mics = list_microphones(*input);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quorvel] No default input device reported by host\n");
        ASSERT_EQ(mics.size(), 2u);
        EXPECT_FALSE(mics[0].is_default);
        EXPECT_FALSE(mics[1].is_default);
    }
    {
        // An unreadable list gives an empty result and the same warning as a missing default; the
        // text of the list error is not printed.
        auto input = two_mics();
        input->set_list_error("Connection refused");
        testing::internal::CaptureStderr();
        EXPECT_TRUE(list_microphones(*input).empty());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quorvel] No default input device reported by host\n");
    }
}

// The live-caption task copies the whole session every look; a copy that
// fails for want of memory must leave the session and later ones working.
TEST(AudioRecorder, AFailedPeekLeavesTheSessionIntact) {
    auto input = make_input({device("Built-in", 16000, 1, true)});
    AudioRecorder rec(input);
    ASSERT_TRUE(rec.start_session("default").ok());
    // One second of audio, well past the half second a peek waits for, so the peek really tries to
    // copy.
    ASSERT_EQ(input->push(std::vector<float>(16000, 0.25f)), 1u);

    // Set to the exact size of the sample data, so the copy fails while smaller allocations still
    // succeed.
    test::fail_allocations_from = 16000 * sizeof(float);
    EXPECT_THROW((void)rec.peek_samples(), std::bad_alloc);
    // EXPECT_THROW does not leave the test when it fails, so this reset is reached either way. It
    // must come before further work, since the limit applies to the whole process.
    test::fail_allocations_from = 0;

    auto captured = rec.stop_session();
    ASSERT_TRUE(captured.ok()) << captured.message();
    EXPECT_EQ(captured->samples.size(), 16000u);
    ASSERT_TRUE(rec.start_session("default").ok());
    // 8000 samples at 16000 Hz are exactly half a second, the least that a peek returns.
    ASSERT_EQ(input->push(std::vector<float>(8000, 0.5f)), 1u);
    auto next = rec.peek_samples();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->samples.size(), 8000u);
}

}  // namespace
}  // namespace quorvel
