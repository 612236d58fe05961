// Recording from a real PulseAudio server: the private one that
// scripts/test.sh starts, with a null sink "vsink" whose monitor is remapped
// as the source "fakemic". Speech made with espeak-ng is played into the sink
// with paplay while the recorder listens to the source.
#include "audio/capture.hpp"
#include "audio/convert.hpp"
#include "audio/wav.hpp"
#include "platform/linux/pulse_audio_input.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. It is handed to the child processes so that they
// see the same PULSE_SERVER as the test.
extern char** environ;

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using platform::PulseAudioInput;

// How long a wait for the audio server or the recorder may take: room for a
// machine whose every core is busy; a wait ends as soon as its event comes.
constexpr auto kDeliveryLimit = 30s;

// The steady clock is not moved by changes to the system time, so the result cannot jump or go
// negative.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- child processes, each stopped by its own process id ----

struct ProcessResult {
    // False means the pipe or the spawn failed, and the other fields then keep their defaults.
    bool started = false;
    bool timed_out = false;
    // Stays -1 if the program did not start or was ended by a signal, so a check for 0 covers
    // those cases as well.
    int exit_code = -1;
    std::string out;
};

// Runs a program found through PATH and collects its standard output until the output ends or the
// timeout passes, then waits for the process. Standard error is not redirected and goes wherever
// the test's own does.
ProcessResult run_process(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 20s) {
    ProcessResult result;
    int fds[2];
    // Close-on-exec keeps the two pipe ends out of the child. The copy made on its standard output
    // below does not inherit the flag, so that one stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the call. The cast is needed because the spawn
    // interface takes non-const strings, though it does not modify them.
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write end, or the read below would never see the end of the
    // output.
    close(fds[1]);
    // posix_spawnp returns its error code directly, with zero meaning success.
    if (rc != 0) {
        close(fds[0]);
        return result;
    }
    result.started = true;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        // Worked out anew each round, so the timeout limits the whole run and a child that keeps
        // printing cannot extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // Zero means the time ran out and a negative value that the wait failed, for instance
        // through a signal. Either way the loop goes back to look at the deadline.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) {
            break;  // end of output: the child is ending
        }
        result.out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // The child is collected on the timeout path too, so no zombie is left. A signal that
    // interrupts the wait just starts it again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit status has a meaning only after a normal exit, not after a kill.
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    return result;
}

// Command output ends in a newline, which would break comparisons and spoil an argument passed to
// the next command.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

// A module loaded into the server for one test, unloaded at the end.
class LoadedModule {
public:
    // pactl prints the index of the module it loaded, and that text is kept because unloading
    // needs it. A failure leaves the index empty, so tests check loaded() before they go on.
    explicit LoadedModule(const std::vector<std::string>& args) {
        std::vector<std::string> cmd{"pactl", "load-module"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        ProcessResult r = run_process(cmd);
        if (r.exit_code == 0) {
            index_ = trimmed(r.out);
        }
    }
    ~LoadedModule() { unload(); }
    // Two copies would hold the same index and both try to unload it.
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool loaded() const { return index_.has_value(); }
    // Clearing the index makes a second call do nothing, so the destructor may follow an explicit
    // unload.
    void unload() {
        if (index_) {
            run_process({"pactl", "unload-module", *index_});
            index_.reset();
        }
    }

private:
    // Empty if loading failed or the module has been unloaded already.
    std::optional<std::string> index_;
};

// ---- WAV files and signal measures ----

struct Pcm {
    std::uint32_t rate = 0;
    std::vector<float> mono;  // first channel only
};

// Reads four bytes with the lowest first: 80 3E 00 00 in hex is 0x3E80, or 16000. The top byte is
// widened to unsigned before the shift because a value of 0x80 or more would otherwise run into
// the sign bit of an int.
std::uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// 16-bit PCM WAV as espeak-ng writes it.
std::optional<Pcm> read_wav(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The size test comes first, so the comparisons cannot read past the end. A file that could
    // not be opened gives no bytes and is refused here.
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    Pcm pcm;
    unsigned channels = 0;
    unsigned bits = 0;
    std::size_t at = 12;
    // Each chunk starts with a four-byte name and a four-byte size, so fewer than 8 bytes left
    // means there is no further chunk.
    while (at + 8 <= b.size()) {
        const std::uint32_t size = le32(b.data() + at + 4);
        const unsigned char* body = b.data() + at + 8;
        // espeak-ng leaves the sizes at their maximum when it writes to a pipe.
        const std::size_t avail = std::min<std::size_t>(size, b.size() - at - 8);
        // The format chunk has the channel count at byte 2, the rate at byte 4 and the bits per
        // sample at byte 14, so at least 16 bytes must be present.
        if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && avail >= 16) {
            channels = body[2] | (body[3] << 8);
            pcm.rate = le32(body + 4);
            bits = body[14] | (body[15] << 8);
        } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
            // Bits and channels are still zero if no format chunk came before the data, so that
            // order is refused along with other sample sizes.
            if (bits != 16 || channels == 0) {
                return std::nullopt;
            }
            // One step is one frame. In stereo that is 4 bytes, of which the first two are read
            // and the second channel is skipped. An incomplete frame at the end is dropped.
            for (std::size_t i = 0; i + 2 * channels <= avail; i += 2 * channels) {
                // The cast restores the sign: bytes FF FF make 65535, which becomes -1. Dividing
                // by 32768 then puts the samples in the range from -1 up to just below 1.
                const auto v = static_cast<std::int16_t>(body[i] | (body[i + 1] << 8));
                pcm.mono.push_back(static_cast<float>(v) / 32768.0f);
            }
            return pcm;
        }
        // Chunks are padded to an even length, so one of 5 bytes takes up 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

// First and last sample louder than `threshold`, in seconds.
std::optional<std::pair<double, double>> loud_span(const std::vector<float>& x, std::uint32_t rate, float threshold) {
    auto loud = [&](float v) { return std::abs(v) > threshold; };
    auto first = std::find_if(x.begin(), x.end(), loud);
    if (first == x.end()) {
        return std::nullopt;
    }
    // Searching from the back cannot fail here, since at least one loud sample has been found.
    auto last = std::find_if(x.rbegin(), x.rend(), loud);
    const auto to_s = [&](std::ptrdiff_t i) { return static_cast<double>(i) / rate; };
    // Turns the reverse position back into a normal index. With 10 samples and the last loud one
    // at index 7, rend() - last is 8, and one less gives 7.
    return std::make_pair(to_s(first - x.begin()), to_s(x.rend() - last - 1));
}

// The root mean square, a measure of loudness. The sum is kept in double so that long recordings
// do not lose precision, and an empty input gives 0 instead of a division by zero.
double rms(const std::vector<float>& x) {
    double sum = 0;
    for (float v : x) {
        sum += static_cast<double>(v) * v;
    }
    return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// ---- the server ----

bool audio_required() {
    // Only the exact value "1" makes the audio server mandatory; with anything else the tests are
    // skipped when no server is set.
    const char* v = std::getenv("QUORVEL_REQUIRE_AUDIO");
    return v != nullptr && std::string(v) == "1";
}

// Gives each test its own connection, client name and temporary folder. A typical test makes a
// speech file, lets record_playback play and record it, and passes the result to
// expect_matches_playback, which relies on the session length stored by that last recording.
class PulseCapture : public testing::Test {
protected:
    void SetUp() override {
        const char* server = std::getenv("PULSE_SERVER");
        if (server == nullptr || *server == '\0') {
            // Where audio is required, a missing server must fail loudly, because a skipped test
            // would look like a passing run. FAIL and GTEST_SKIP both return from here, and the
            // test body does not run.
            if (audio_required()) {
                FAIL() << "QUORVEL_REQUIRE_AUDIO=1 but PULSE_SERVER is not set";
            }
            GTEST_SKIP() << "PULSE_SERVER is not set: these tests need the private PulseAudio server with the "
                            "\"vsink\" sink and the \"fakemic\" source that scripts/test.sh starts";
        }
        input_ = std::make_shared<PulseAudioInput>(client_name_);
        auto devices = input_->list_devices();
        ASSERT_TRUE(devices.ok()) << "the audio server at " << server << " does not answer: " << devices.message();
        // Checked up front so that a badly prepared server gives one clear message instead of odd
        // failures in the tests.
        const bool has_fakemic = std::any_of(devices->begin(), devices->end(),
                                             [](const auto& d) { return d.name == "fakemic"; });
        ASSERT_TRUE(has_fakemic) << "the audio server has no \"fakemic\" source (scripts/test-env.sh creates it)";
    }

    // Speech as a WAV file, with its samples.
    std::pair<std::filesystem::path, Pcm> make_speech(const std::string& text) {
        // The name is fixed, so a second call within one test overwrites the first file.
        const auto path = dir_.path() / "speech.wav";
        ProcessResult r = run_process({"espeak-ng", "-w", path.string(), text});
        EXPECT_EQ(r.exit_code, 0) << "espeak-ng failed to run";
        auto pcm = read_wav(path);
        EXPECT_TRUE(pcm.has_value()) << "espeak-ng wrote no readable WAV file";
        // On failure the samples are empty and the test carries on, having already been marked as
        // failed. Callers that divide by the rate should check for samples first.
        return {path, pcm.value_or(Pcm{})};
    }

    // Records `mic` while paplay plays the file into `sink`; answers the
    // capture converted to 16 kHz mono.
    std::optional<std::vector<float>> record_playback(AudioRecorder& rec, const std::string& mic,
                                                      const std::string& sink, const std::filesystem::path& file,
                                                      CapturedAudio* raw = nullptr) {
        // Recording starts before the playback so that the first word cannot be missed.
        Status started = rec.start_session(mic);
        EXPECT_TRUE(started.ok()) << started.message();
        if (!started.ok()) {
            return std::nullopt;
        }
        const auto started_at = std::chrono::steady_clock::now();
        // paplay returns when the file has been played, so this call blocks for at least about the
        // length of the speech.
        ProcessResult played = run_process({"paplay", "-d", sink, file.string()}, 60s);
        EXPECT_EQ(played.exit_code, 0) << "paplay failed" << (played.timed_out ? " (timed out)" : "");
        // The source records in real time: once the recording is as long as
        // the time until paplay was done, the last fragments have arrived.
        const double until_played_s = seconds_since(started_at);
        const auto deadline = std::chrono::steady_clock::now() + kDeliveryLimit;
        double peeked_s = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // The samples of all channels are interleaved, so the count is divided by the channels
            // and then by the rate: 96000 samples in stereo at 48000 Hz last one second. The
            // checks for zero protect both divisions.
            if (auto peek = rec.peek_samples(); peek && peek->channels > 0 && peek->sample_rate > 0) {
                peeked_s = static_cast<double>(peek->samples.size() / peek->channels) / peek->sample_rate;
                if (peeked_s >= until_played_s) {
                    break;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        // After a timeout this marks the test as failed but still goes on to stop the session.
        EXPECT_GE(peeked_s, until_played_s) << "the recording never reached the end of the playback";
        auto captured = rec.stop_session();
        // Taken after the stop, so it is an upper bound on what the session can have recorded.
        recorded_for_s_ = seconds_since(started_at);
        EXPECT_TRUE(captured.ok()) << captured.message();
        if (!captured.ok()) {
            return std::nullopt;
        }
        // Passes on the format without the samples. It has to happen before the conversion, which
        // takes over the captured data.
        if (raw != nullptr) {
            *raw = CapturedAudio{{}, captured->sample_rate, captured->channels, captured->cap_hit};
        }
        auto converted = to_whisper_format(std::move(captured.value()));
        EXPECT_TRUE(converted.ok()) << converted.message();
        if (!converted.ok()) {
            return std::nullopt;
        }
        return std::move(converted.value());
    }

    // The recording holds the played speech: at least as long as the file
    // and no longer than the session (plus one fragment captured just before
    // it began), the speech itself as long as in the file, clearly audible,
    // and a valid 16 kHz WAV once encoded. (How long the session lasts past
    // the file depends on how fast paplay starts, on a busy machine seconds.)
    void expect_matches_playback(const std::vector<float>& recorded, const Pcm& played) {
        // The rate must not be zero, so the speech file has to have been read successfully.
        const double played_s = static_cast<double>(played.mono.size()) / played.rate;
        const double recorded_s = static_cast<double>(recorded.size()) / 16000.0;
        EXPECT_GE(recorded_s, played_s - 0.05) << "played " << played_s << " s";
        EXPECT_LE(recorded_s, recorded_for_s_ + 0.5) << "the session lasted " << recorded_for_s_ << " s";

        // The threshold is 2 % of full scale, which ignores faint noise before and after the
        // speech.
        const auto want = loud_span(played.mono, played.rate, 0.02f);
        const auto got = loud_span(recorded, 16000, 0.02f);
        ASSERT_TRUE(want.has_value());
        ASSERT_TRUE(got.has_value()) << "the recording is silent";
        // Compares the lengths of the loud parts and not their positions, since the point where
        // speech begins in the recording depends on how quickly paplay started.
        EXPECT_NEAR(got->second - got->first, want->second - want->first, 0.1);

        // Both signals are cut down to their loud part first. The recording has more silence
        // around the speech, which would pull its average level down.
        std::vector<float> speech(recorded.begin() + static_cast<std::ptrdiff_t>(got->first * 16000),
                                  recorded.begin() + static_cast<std::ptrdiff_t>(got->second * 16000));
        std::vector<float> source(played.mono.begin() + static_cast<std::ptrdiff_t>(want->first * played.rate),
                                  played.mono.begin() + static_cast<std::ptrdiff_t>(want->second * played.rate));
        // A ratio of 1 means the same loudness. Half to double is accepted, which rules out a
        // nearly silent or strongly amplified recording.
        const double level = rms(speech) / rms(source);
        EXPECT_GT(level, 0.5);
        EXPECT_LT(level, 2.0);

        auto wav = encode_wav_16k_mono(recorded);
        ASSERT_TRUE(wav.ok()) << wav.message();
        // Each sample takes two bytes after the header, so one second adds 32000 bytes.
        EXPECT_EQ(wav->size(), kWavHeaderBytes + 2 * recorded.size());
    }

    // The sources that this test's client records from, by name (other tests
    // may record from the same server at the same time).
    std::vector<std::string> sources_we_record() {
        // Two listings are joined: the first ties our client name to source indexes, the second
        // turns those indexes into names. The result is in the second listing's order and names a
        // source once even if several of our streams use it.
        ProcessResult outputs = run_process({"pactl", "list", "source-outputs"});
        ProcessResult sources = run_process({"pactl", "list", "short", "sources"});
        std::vector<std::string> ours;  // source indexes
        std::istringstream lines(outputs.out);
        std::string line;
        std::string source;
        while (std::getline(lines, line)) {
            // Details are indented with tabs. On an empty line nothing is found, and the minimum
            // turns that into an empty text instead of an exception from substr.
            const auto text = line.substr(std::min(line.find_first_not_of('\t'), line.size()));
            // A new entry begins, and the source of the previous one must not be carried over to
            // it.
            if (text.rfind("Source Output #", 0) == 0) {
                source.clear();
            } else if (text.rfind("Source: ", 0) == 0) {
                source = text.substr(8);
            } else if (text == "application.name = \"" + client_name_ + "\"") {
                // Within an entry the source line comes before the properties, so the index is
                // already known when the client name turns up.
                ours.push_back(source);
            }
        }
        std::vector<std::string> names;
        std::istringstream src_lines(sources.out);
        while (std::getline(src_lines, line)) {
            std::istringstream fields(line);
            std::string index;
            std::string name;
            fields >> index >> name;
            if (std::find(ours.begin(), ours.end(), index) != ours.end()) {
                names.push_back(name);
            }
        }
        return names;
    }

    // How long the last record_playback's session lasted.
    double recorded_for_s_ = 0;
    // The process id keeps test programs running at the same time apart, which sources_we_record
    // depends on.
    const std::string client_name_ = "quorvel-test-" + std::to_string(getpid());
    std::shared_ptr<PulseAudioInput> input_;
    test::TempDir dir_;
};

TEST_F(PulseCapture, ListsSourcesWithoutMonitorsAndResolvesTheDefault) {
    auto devices = input_->list_devices();
    ASSERT_TRUE(devices.ok());
    // Counted instead of just looked for, so two sources marked as default fail as well as none.
    int defaults = 0;
    for (const auto& d : devices.value()) {
        EXPECT_EQ(d.name.find(".monitor"), std::string::npos) << d.name;
        defaults += d.is_default ? 1 : 0;
    }
    EXPECT_EQ(defaults, 1);

    auto config = input_->default_config("fakemic");
    ASSERT_TRUE(config.ok()) << config.message();
    EXPECT_EQ(config->sample_rate, 16000u);
    EXPECT_EQ(config->channels, 1u);
    // An unknown name must be an error and not quietly fall back to another source.
    EXPECT_FALSE(input_->default_config("vsink.nothing").ok());

    // Even when the server's default source is a monitor, "default" means a
    // source that records an input.
    const std::string previous = trimmed(run_process({"pactl", "get-default-source"}).out);
    ASSERT_EQ(run_process({"pactl", "set-default-source", "vsink.monitor"}).exit_code, 0);
    // The default source belongs to the whole server. A destructor puts it back even when an
    // ASSERT below leaves the test early.
    struct Restore {
        std::string name;
        ~Restore() { run_process({"pactl", "set-default-source", name}); }
    } restore{previous};
    // Makes sure the change took effect, as the checks below would prove nothing with the old
    // default.
    ASSERT_EQ(trimmed(run_process({"pactl", "get-default-source"}).out), "vsink.monitor");

    auto mics = list_microphones(*input_);
    auto fakemic = std::find_if(mics.begin(), mics.end(), [](const MicDevice& m) { return m.name == "fakemic"; });
    // Must be an ASSERT, because the next line reads through the iterator.
    ASSERT_NE(fakemic, mics.end());
    EXPECT_TRUE(fakemic->is_default);
    EXPECT_EQ(std::count_if(mics.begin(), mics.end(), [](const MicDevice& m) { return m.is_default; }), 1);

    AudioRecorder rec(input_);
    // Prewarming opens the stream without a session. The server itself is asked which source is in
    // use, and after tear_down it must list none for this client.
    ASSERT_TRUE(rec.prewarm("default").ok());
    EXPECT_EQ(sources_we_record(), std::vector<std::string>{"fakemic"});
    rec.tear_down();
    EXPECT_EQ(sources_we_record(), std::vector<std::string>{});
}

TEST_F(PulseCapture, RecordsWhatIsPlayed) {
    auto [file, speech] = make_speech("Testing the microphone: one, two, three.");
    ASSERT_FALSE(speech.mono.empty());

    AudioRecorder rec(input_);
    CapturedAudio raw;
    auto recorded = record_playback(rec, "fakemic", "vsink", file, &raw);
    ASSERT_TRUE(recorded.has_value());
    // The raw format is the source's own, before any conversion.
    EXPECT_EQ(raw.sample_rate, 16000u);
    EXPECT_EQ(raw.channels, 1u);
    expect_matches_playback(*recorded, speech);

    // The stream stays open between sessions; a second one works as well.
    auto again = record_playback(rec, "fakemic", "vsink", file);
    ASSERT_TRUE(again.has_value());
    expect_matches_playback(*again, speech);
}

TEST_F(PulseCapture, RecordsAFortyEightKilohertzStereoSourceThroughTheResampler) {
    // The sink has to be loaded first, since the source below takes its monitor as master.
    // Destruction runs in reverse, so the source is unloaded before the sink.
    LoadedModule sink({"module-null-sink", "sink_name=qv_hi", "rate=48000", "channels=2"});
    ASSERT_TRUE(sink.loaded());
    LoadedModule mic({"module-remap-source", "master=qv_hi.monitor", "source_name=qv_himic"});
    ASSERT_TRUE(mic.loaded());
    auto [file, speech] = make_speech("Forty eight thousand samples a second, in stereo.");

    AudioRecorder rec(input_);
    CapturedAudio raw;
    auto recorded = record_playback(rec, "qv_himic", "qv_hi", file, &raw);
    ASSERT_TRUE(recorded.has_value());
    // The capture must arrive as the source delivers it, at 48000 Hz in stereo. The conversion to
    // 16000 Hz mono comes later in record_playback, and the comparison with the speech checks its
    // result.
    EXPECT_EQ(raw.sample_rate, 48000u);
    EXPECT_EQ(raw.channels, 2u);
    expect_matches_playback(*recorded, speech);
    rec.tear_down();
}

TEST_F(PulseCapture, ASourceThatGoesAwayIsNoticedAndReopenedLater) {
    // Held by pointer so that the modules can be unloaded in the middle of the test while the
    // stream is open.
    auto sink = std::make_unique<LoadedModule>(
        std::vector<std::string>{"module-null-sink", "sink_name=qv_gone", "rate=16000", "channels=1"});
    auto mic = std::make_unique<LoadedModule>(
        std::vector<std::string>{"module-remap-source", "master=qv_gone.monitor", "source_name=qv_gonemic"});
    ASSERT_TRUE(sink->loaded() && mic->loaded());

    AudioRecorder rec(input_);
    ASSERT_TRUE(rec.start_session("qv_gonemic").ok());
    // Capturing starts before the source goes away, since the error may be printed at any moment
    // after that.
    testing::internal::CaptureStderr();
    mic.reset();
    sink.reset();
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryLimit;
    // The failure is reported some time after the unloading, so the test polls for it and gives up
    // after the delivery limit.
    while (!rec.stream_failed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // The capture ends before the ASSERT, which could otherwise leave the test with standard error
    // still redirected.
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rec.stream_failed()) << "the stream's failure was not reported";
    // Only the start of the message is compared; the reason after the colon is left open.
    EXPECT_NE(errors.find("[quorvel] Audio stream error: Recording from 'qv_gonemic' stopped: "), std::string::npos)
        << errors;
    (void)rec.stop_session();

    // With the source gone the start must fail by name, and the failed stream must not be kept as
    // if it were open.
    EXPECT_EQ(rec.start_session("qv_gonemic").message(), "Microphone 'qv_gonemic' not found");
    EXPECT_FALSE(rec.is_open());

    // Back again: the next start opens it anew and records.
    LoadedModule sink2({"module-null-sink", "sink_name=qv_gone", "rate=16000", "channels=1"});
    LoadedModule mic2({"module-remap-source", "master=qv_gone.monitor", "source_name=qv_gonemic"});
    ASSERT_TRUE(sink2.loaded() && mic2.loaded());
    auto [file, speech] = make_speech("Back again.");
    // The same recorder is used again, which shows that an earlier failure does not block a new
    // stream.
    auto recorded = record_playback(rec, "qv_gonemic", "qv_gone", file);
    ASSERT_TRUE(recorded.has_value());
    expect_matches_playback(*recorded, speech);
    rec.tear_down();
}

// Does not use the fixture, so it runs on machines without an audio server as well.
TEST(PulseCaptureWithoutServer, ReportsAClearError) {
    const char* saved = std::getenv("PULSE_SERVER");
    // The value is copied because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    test::TempDir dir;
    // The folder is new and empty, so no server can be listening at this path.
    const std::string missing = "unix:" + (dir.path() / "no-such-server" / "native").string();
    setenv("PULSE_SERVER", missing.c_str(), 1);
    // Other tests in the same process read this variable, so it is put back on every way out, and
    // removed again if it was not set before.
    struct Restore {
        std::optional<std::string> value;
        ~Restore() {
            if (value) {
                setenv("PULSE_SERVER", value->c_str(), 1);
            } else {
                unsetenv("PULSE_SERVER");
            }
        }
    } restore{previous};

    auto input = std::make_shared<PulseAudioInput>("quorvel-test");
    auto devices = input->list_devices();
    ASSERT_FALSE(devices.ok());
    // Searching backwards from position 0 can only match at the very start, so this checks the
    // prefix and leaves the server's reason open.
    EXPECT_EQ(devices.message().rfind("Cannot connect to the audio server: ", 0), 0u) << devices.message();

    AudioRecorder rec(input);
    const auto started = std::chrono::steady_clock::now();
    // "default" and a named source fail differently: the first says no device was found, the
    // second passes on the connection error.
    EXPECT_EQ(rec.start_session("default").message(), "No default input device found");
    EXPECT_EQ(rec.start_session("fakemic").message(), devices.message());
    // Covers both starts together, so an absent server must be noticed quickly and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(rec.is_open());

    testing::internal::CaptureStderr();
    EXPECT_TRUE(list_microphones(*input).empty());
    // The full text is compared: an empty list comes with exactly one line of explanation.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quorvel] No default input device reported by host\n");
}

}  // namespace
}  // namespace quorvel
