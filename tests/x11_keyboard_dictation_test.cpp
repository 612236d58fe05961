// Whole dictations from the keyboard in the real program: Xvfb with a window
// manager, the virtual microphone, a transcription service on 127.0.0.1 and
// a window of the test's own holding the focus. Push-to-talk, Caps Lock and
// the toggle shortcut each record speech played into the microphone, and
// the text lands in the window; the user's clipboard comes back and the
// dictation is in the history.
//
// With the desktop's accessibility bus up (scripts/test.sh starts it and
// sets QUORVEL_REQUIRE_ACCESSIBILITY), the program reads the focused field
// of a form (tests/tools/form_target): a dictation into an e-mail field is
// written as an address, and an edit the user makes in the field after a
// dictation is learned as a correction.
//
// With QUORVEL_MEASURE_ROUNDS=N the push-to-talk dictation runs N times and
// the latencies are printed (scripts/measure-hotkeys.sh); QUORVEL_BINARY
// picks the program (default: the one built next to this test).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_frontmost_window.hpp"
#include "platform/linux/xtest_key_sender.hpp"
#include "support/desktop_process.hpp"
#include "support/sqlite_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/transcription_service.hpp"
#include "util/text.hpp"

// Last: Xlib's macros would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::kEventLimit;

constexpr const char* kSpoken = "hello from the keyboard period";
constexpr const char* kWant = "Hello from the keyboard.";
constexpr const char* kUserClipboard = "what the user had copied";
constexpr const char* kPushToTalk = "CmdOrCtrl+Alt+KeyP";
// What the transcription service answers for the form tests, as the program
// writes it outside an address field.
constexpr const char* kWordsOfAnAddress = "Ada at example dot com.";
constexpr const char* kSentence = "We use slak for chat every day.";
constexpr const char* kSentenceFixed = "We use Slack for chat every day.";
// What the notes held before a dictation into them.
constexpr const char* kTyped = "typed: ";

using test::env_or;
using test::have_tool;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Key presses through XTest, on the test's own connection; whatever it
// pressed is let go when it goes away.
class Keys {
public:
    explicit Keys(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~Keys() {
        if (display_ == nullptr) {
            return;
        }
        for (KeyCode code : down_) {
            XTestFakeKeyEvent(display_, code, False, CurrentTime);
        }
        XSync(display_, False);
        XCloseDisplay(display_);
    }
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;

    bool ok() const { return display_ != nullptr; }

    void down(KeySym sym) { send(sym, true); }
    void up(KeySym sym) { send(sym, false); }

    bool caps_locked() {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        return (state.locked_mods & LockMask) != 0;
    }

private:
    void send(KeySym sym, bool press) {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime);
        XSync(display_, False);
        if (press) {
            down_.push_back(code);
        } else {
            down_.erase(std::remove(down_.begin(), down_.end(), code), down_.end());
        }
    }

    Display* display_;
    std::vector<KeyCode> down_;
};

// One start of the program with its own data directory and settings.
class Program {
public:
    // The settings file's text; none: a first start's settings.
    struct SettingsFile {
        std::optional<std::string> text;
    };

    // `more_settings`: further members of the settings file, each with a
    // leading comma.
    Program(const std::string& display, const std::string& relay, const std::string& push_to_talk,
            const std::string& more_settings = "")
        : Program(display, relay,
                  SettingsFile{std::string(R"({"microphone": "fakemic", "toggleHotkey": "CmdOrCtrl+Shift+Space", )") +
                               R"("pushToTalkHotkey": ")" + push_to_talk +
                               R"(", "fixupHotkey": "CmdOrCtrl+Shift+Semicolon")" + more_settings + "}"}) {}

    Program(const std::string& display, const std::string& relay, const SettingsFile& settings) {
        data_dir_ = home_.path() / "data" / "com.quorvel.app";
        std::filesystem::create_directories(data_dir_);
        if (settings.text) {
            std::ofstream(data_dir_ / "config.json") << *settings.text;
        }
        std::string asan = env_or("ASAN_OPTIONS", "");
        asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
        process_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{env_or("QUORVEL_BINARY", std::string(QUORVEL_BINARY_DIR) + "/quorvel")},
            std::map<std::string, std::string>{{"DISPLAY", display},
                                               {"HOME", home_.path().string()},
                                               {"XDG_DATA_HOME", (home_.path() / "data").string()},
                                               {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                               {"QUORVEL_RELAY_URL", relay},
                                               {"ASAN_OPTIONS", asan},
                                               {"NO_AT_BRIDGE", "1"}},
            test::ChildProcess::Output::LinesWithStderr);
    }

    test::ChildProcess& out() { return *process_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }

    // Waits for a line that begins with `prefix` and was not there before
    // `after` lines; answers when it was read.
    // Whether a line after the first `after` holds `text`, within `limit`.
    bool line_holding(std::size_t after, const std::string& text, std::chrono::milliseconds limit) {
        return test::wait_until(
            [&] {
                const auto lines = process_->lines();
                return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(after, lines.size())),
                                   lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
            },
            limit);
    }

    std::optional<Clock::time_point> line_after(std::size_t after, const std::string& prefix,
                                                std::chrono::milliseconds limit = kEventLimit) {
        std::optional<Clock::time_point> at;
        test::wait_until(
            [&] {
                const auto lines = process_->timed_lines();
                for (std::size_t i = after; i < lines.size(); ++i) {
                    if (lines[i].second.rfind(prefix, 0) == 0) {
                        at = lines[i].first;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return at;
    }
    std::size_t line_count() { return process_->lines().size(); }

    std::string transcript() {
        std::string all;
        for (const auto& l : process_->lines()) {
            all += l + "\n";
        }
        return all;
    }

private:
    test::TempDir home_;
    std::filesystem::path data_dir_;
    std::unique_ptr<test::ChildProcess> process_;
};

// Whether the desktop's accessibility bus is there to be asked.
bool accessibility_bus_up() {
    return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr && have_tool("dbus-send") &&
           std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                       "org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null "
                       "| grep -q 'boolean true'") == 0;
}

// tests/tools/form_target, readable through the accessibility bus, with
// `field` focused; waits (up to kEventLimit) for its window.
class FormTarget {
public:
    FormTarget(const std::string& display, const std::string& field)
        : child_({std::string(QUORVEL_TEST_TOOLS_DIR) + "/form_target", "--focus", field},
                 {{"DISPLAY", display},
                  {"ASAN_OPTIONS", env_or("ASAN_OPTIONS", "detect_leaks=0") + ":detect_leaks=0"},
                  {"NO_AT_BRIDGE", "0"},
                  {"GDK_BACKEND", "x11"}},
                 test::ChildProcess::Output::Lines, true) {
        const auto ready = child_.wait_line([](const std::string& l) { return l.rfind("ready ", 0) == 0; });
        if (ready) {
            window_ = std::stoul(ready->substr(6), nullptr, 16);
        }
    }

    unsigned long window() const { return window_; }
    test::ChildProcess& output() { return child_; }

    std::size_t focus_lines(const std::string& field) {
        const auto lines = child_.lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "focus " + field));
    }
    // The field's text as last reported.
    std::string text(const std::string& field) {
        const std::string prefix = "text " + field + " ";
        std::string last;
        for (const auto& l : child_.lines()) {
            if (l.rfind(prefix, 0) == 0) {
                last = test::unhex(l.substr(prefix.size()));
            }
        }
        return last;
    }
    bool shows(const std::string& field, const std::string& expected, std::chrono::milliseconds limit) {
        return test::wait_until([&] { return text(field) == expected; }, limit);
    }
    // Replaces the field's whole text, as the user's edit in place does.
    bool set(const std::string& field, const std::string& value) {
        return child_.write_input("set " + field + " " + test::hex(value) + "\n");
    }

private:
    test::ChildProcess child_;
    unsigned long window_ = 0;
};

// One dictation, an edit of it in the field, and the next dictation: what
// the watch learned from the edit and what it makes of the next text.
struct EdgeEdit {
    const char* name;
    const char* said;          // the first dictation, as the service answers it
    const char* pasted;        // as the program writes it into the notes
    const char* shown;         // as the field shows the paste (an editor's typography), or nullptr
    const char* edited;        // what the user leaves in the field
    bool sent;                 // the user then sends it: the field empties
    const char* next_said;     // the next dictation
};

struct EdgeEditResult {
    // "wrong -> right" of each row learned, "; " between them.
    std::string learned;
    std::optional<std::string> final_text;
    std::string next_text;
};

const EdgeEdit kLastWordRewritten{"the last word rewritten", "please call me back at nine",
                                  "Please call me back at nine.", nullptr, "Please call me back at ten", false,
                                  "call me back at nine"};
const EdgeEdit kEndInFewerWords{"the end rewritten in fewer words",
                                "thanks for the update on the report I will see you on the weekend",
                                "Thanks for the update on the report I will see you on the weekend.", nullptr,
                                "Thanks for the update on the report I will see you soon", false,
                                "thanks I'll be on call this weekend"};
const EdgeEdit kTypographicField{"a fix in a field with typographic apostrophes, then sent",
                                 "let's meet jon at the station", "Let's meet jon at the station.",
                                 "Let\u2019s meet jon at the station.", "Let\u2019s meet John at the station.", true,
                                 "ask jon to meet at the station"};

class KeyboardDictation : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        const bool required = std::getenv("QUORVEL_REQUIRE_DISPLAY") != nullptr;
        if (display == nullptr || *display == '\0' || std::getenv("PULSE_SERVER") == nullptr) {
            if (required) {
                FAIL() << "DISPLAY and PULSE_SERVER must be set (scripts/test.sh sets them)";
            }
            GTEST_SKIP() << "needs an X display and the virtual microphone (scripts/test.sh)";
        }
        for (const char* tool : {"espeak-ng", "paplay", "xdotool"}) {
            if (!have_tool(tool)) {
                if (required) {
                    FAIL() << tool << " is not installed";
                }
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        display_ = display;
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
        speech_ = (dir_.path() / "speech.wav").string();
        ASSERT_EQ(std::system(("espeak-ng -w '" + speech_ + "' '" + kSpoken + "'").c_str()), 0);
        keys_ = std::make_unique<Keys>(display_);
        ASSERT_TRUE(keys_->ok());
    }

    // Starts the program, then gives the focus back to a fresh target window
    // with the user's text on the clipboard.
    void start(const std::string& push_to_talk) {
        target_ = std::make_unique<test::PasteTarget>(display_, std::vector<std::string>{"--keys"});
        ASSERT_NE(target_->window(), 0u);
        ASSERT_NO_FATAL_FAILURE(start_program(push_to_talk, kSpoken));
        ASSERT_NO_FATAL_FAILURE(activate(target_->window()));
        ASSERT_TRUE(test::wait_until(
            [&] {
                const auto lines = target_->output().lines();
                return std::count(lines.begin(), lines.end(), "focus") >= 2;
            },
            kEventLimit));
        ASSERT_TRUE(clipboard_.write_text(kUserClipboard));
    }

    // As start(), with a form whose `field` has the focus in place of the
    // target window; the transcription service answers `transcript`. Skips
    // without the accessibility bus unless it is required.
    void start_with_form(const std::string& field, const std::string& transcript, const std::string& more_settings) {
        if (!accessibility_bus_up()) {
            if (std::getenv("QUORVEL_REQUIRE_ACCESSIBILITY") != nullptr) {
                FAIL() << "the accessibility bus (org.a11y.Bus) is not on the session bus";
            }
            GTEST_SKIP() << "needs the desktop's accessibility bus (scripts/test.sh starts it)";
        }
        form_ = std::make_unique<FormTarget>(display_, field);
        ASSERT_NE(form_->window(), 0u);
        ASSERT_NO_FATAL_FAILURE(start_program(kPushToTalk, transcript, more_settings));
        ASSERT_NO_FATAL_FAILURE(activate(form_->window()));
        ASSERT_TRUE(test::wait_until([&] { return form_->focus_lines(field) >= 2; }, kEventLimit))
            << "the form did not get the focus back";
        ASSERT_TRUE(clipboard_.write_text(kUserClipboard));
    }

    void start_program(const std::string& push_to_talk, const std::string& transcript,
                       const std::string& more_settings = "") {
        service_ = std::make_unique<test::TranscriptionService>(transcript);
        program_ = std::make_unique<Program>(display_, service_->url(), push_to_talk, more_settings);
        ASSERT_TRUE(program_->line_after(0, "[quorvel] Global shortcuts registered successfully"))
            << program_->transcript();
        ASSERT_TRUE(program_->line_after(0, "[quorvel] Audio prewarmed")) << program_->transcript();
        if (push_to_talk == "CapsLock") {
            ASSERT_TRUE(program_->line_after(0, "[quorvel] CapsLock push-to-talk hook installed"));
        }
    }

    // The program's main window took the focus: hand it back.
    void activate(unsigned long window) {
        char id[32];
        std::snprintf(id, sizeof id, "%lu", window);
        ASSERT_EQ(std::system((std::string("xdotool windowactivate --sync ") + id + " >/dev/null 2>&1").c_str()), 0);
    }

    // Holds push-to-talk while the speech plays, then waits until the
    // dictation is over: its text pasted and in the history, the program
    // ready for the next one (a shortcut pressed before is refused as "still
    // transcribing").
    void hold_push_to_talk() {
        const std::size_t seen = program_->line_count();
        ASSERT_NO_FATAL_FAILURE(speak_holding_push_to_talk());
        ASSERT_TRUE(program_->line_after(seen, "[quorvel] Transcription: ")) << program_->transcript();
    }

    // Holds push-to-talk while the speech plays; returns once it is let go.
    void speak_holding_push_to_talk() {
        const std::size_t seen = program_->line_count();
        keys_->down(XK_Control_L);
        keys_->down(XK_Alt_L);
        keys_->down(XK_p);
        ASSERT_TRUE(program_->line_after(seen, "[quorvel] Recording started")) << program_->transcript();
        speak();
        keys_->up(XK_p);
        keys_->up(XK_Alt_L);
        keys_->up(XK_Control_L);
    }

    // Holds Caps Lock (push-to-talk) while the speech plays; returns once
    // the program logged the transcription.
    void hold_caps_lock() {
        const std::size_t seen = program_->line_count();
        keys_->down(XK_Caps_Lock);
        ASSERT_TRUE(program_->line_after(seen, "[quorvel] CapsLock press listener fired (recorder state: Ready)"))
            << program_->transcript();
        speak();
        keys_->up(XK_Caps_Lock);
        ASSERT_TRUE(program_->line_after(seen, std::string("[quorvel] CapsLock transcription: ") + kWant))
            << program_->transcript();
    }

    // Whether the user's clipboard is back (the paste is over) within `limit`.
    bool user_clipboard_back(std::chrono::milliseconds limit) {
        return test::wait_until(
            [&] {
                auto text = clipboard_.read_text();
                return text && *text && **text == kUserClipboard;
            },
            limit);
    }

    // The user dictates kSentence into the empty notes; returns once it is
    // there and the paste is over (the user's clipboard back).
    void dictate_into_empty_notes() {
        ASSERT_NO_FATAL_FAILURE(hold_push_to_talk());
        ASSERT_TRUE(form_->shows("notes", kSentence, kEventLimit))
            << "the notes show \"" << form_->text("notes") << "\"\n"
            << program_->transcript();
        ASSERT_TRUE(user_clipboard_back(kEventLimit));
    }

    // The user dictates into the empty notes, which then show `shown`, and
    // sends it: the application empties the field.
    // Sent once the program has read the field with the dictation in it,
    // or at once when not `after_read`.
    void dictate_and_send(const std::string& shown, bool after_read = true) {
        const std::size_t seen = program_->line_count();
        ASSERT_NO_FATAL_FAILURE(hold_push_to_talk());
        ASSERT_TRUE(form_->shows("notes", shown, kEventLimit))
            << "the notes show \"" << form_->text("notes") << "\"\n"
            << program_->transcript();
        ASSERT_TRUE(user_clipboard_back(kEventLimit));
        const std::string read = ": captured " + std::to_string(shown.size()) + " chars";
        auto field_read = [&] {
            const auto lines = program_->out().lines();
            return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size())), lines.end(),
                               [&](const std::string& l) { return l.ends_with(read); });
        };
        ASSERT_TRUE(!after_read || test::wait_until(field_read, 30s))
            << "the field was not read with the dictation in it\n"
            << program_->transcript();
        ASSERT_TRUE(form_->set("notes", ""));
        ASSERT_TRUE(form_->shows("notes", "", kEventLimit));
    }

    // Types `line` into the focused field key by key, as a quick typist does
    // (about 15 keys a second).
    void type_line(const std::string& line) {
        ASSERT_EQ(std::system(("xdotool type --delay 60 '" + line + "'").c_str()), 0);
        ASSERT_TRUE(form_->shows("notes", line, kEventLimit)) << "the notes show \"" << form_->text("notes") << "\"";
    }

    // The notes hold kTyped, the caret after it, when the user dictates
    // kSentence there; returns once the dictation is in the field and the
    // program has read the field with it.
    void dictate_after_typed_text() {
        ASSERT_TRUE(form_->set("notes", kTyped));
        ASSERT_TRUE(form_->shows("notes", kTyped, 30s)) << "the notes show \"" << form_->text("notes") << "\"";
        keys_->down(XK_Control_L);
        keys_->down(XK_End);
        keys_->up(XK_End);
        keys_->up(XK_Control_L);
        ASSERT_NO_FATAL_FAILURE(hold_push_to_talk());
        const std::string in_field = std::string(kTyped) + kSentence;
        ASSERT_TRUE(form_->shows("notes", in_field, 30s))
            << "the notes show \"" << form_->text("notes") << "\"\n"
            << program_->transcript();
        ASSERT_TRUE(user_clipboard_back(30s));
        const std::string read = ": captured " + std::to_string(in_field.size()) + " chars\n";
        ASSERT_TRUE(test::wait_until([&] { return program_->transcript().find(read) != std::string::npos; }, 30s))
            << "the field was not read with the dictation in it\n"
            << program_->transcript();
    }

    // Plays the speech into the virtual microphone, in real time.
    void speak() { ASSERT_EQ(std::system(("paplay -d vsink '" + speech_ + "'").c_str()), 0); }

    // The field's watcher has ended (its "idle threshold reached" line is
    // there) on a field no different from what it expected, and nothing was
    // learned: no line says so and the store holds no correction.
    void expect_nothing_learned() {
        const std::string log = program_->transcript();
        EXPECT_NE(log.find("idle threshold reached (differs=false)"), std::string::npos) << log;
        EXPECT_EQ(log.find("[quorvel] Auto-learned"), std::string::npos) << log;
        test::SqlitePeer peer(program_->data_dir() / "quorvel.sqlite");
        EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM corrections"), 0);
    }

    void expect_dictated(int times) {
        std::string want;
        for (int i = 0; i < times; ++i) {
            want += kWant;
        }
        EXPECT_TRUE(target_->shows(want, kEventLimit)) << "the window shows \"" << target_->text() << "\"\n"
                                                        << program_->transcript();
        // The user's clipboard comes back once the window has its text.
        EXPECT_TRUE(user_clipboard_back(kEventLimit));
        // The history row is written after the paste.
        test::SqlitePeer peer(program_->data_dir() / "quorvel.sqlite");
        EXPECT_TRUE(
            test::wait_until([&] { return peer.integer("SELECT COUNT(*) FROM transcriptions") == times; }, kEventLimit))
            << "dictations in the history: " << peer.integer("SELECT COUNT(*) FROM transcriptions");
        EXPECT_EQ(peer.text("SELECT raw_text FROM transcriptions ORDER BY id DESC LIMIT 1"), kSpoken);
        EXPECT_EQ(peer.text("SELECT cleaned_text FROM transcriptions ORDER BY id DESC LIMIT 1"), kWant);
    }

    // One push-to-talk dictation; the press-to-recording and
    // release-to-text times.
    std::pair<double, double> push_to_talk_once() {
        // The round's text goes after what the window holds already.
        const std::string want = target_->text() + kWant;
        std::size_t seen = program_->line_count();
        keys_->down(XK_Control_L);
        keys_->down(XK_Alt_L);
        const auto pressed = Clock::now();
        keys_->down(XK_p);
        auto recording = program_->line_after(seen, "[quorvel] Recording started");
        EXPECT_TRUE(recording) << program_->transcript();
        speak();
        keys_->up(XK_Alt_L);  // a modifier let go first still ends the hold
        keys_->up(XK_Control_L);
        const auto released = Clock::now();
        keys_->up(XK_p);
        std::optional<Clock::time_point> pasted;
        test::wait_until(
            [&] {
                for (const auto& [at, line] : target_->output().timed_lines()) {
                    if (line.rfind("text ", 0) == 0 && test::unhex(line.substr(5)) == want) {
                        pasted = at;
                        return true;
                    }
                }
                return false;
            },
            kEventLimit);
        EXPECT_TRUE(pasted) << "the window shows \"" << target_->text() << "\"\n" << program_->transcript();
        // The dictation is over (in the history, the program ready for the
        // next shortcut) only after the paste.
        EXPECT_TRUE(program_->line_after(seen, "[quorvel] Transcription: ")) << program_->transcript();
        if (!recording || !pasted) {
            return {-1, -1};
        }
        return {ms_between(pressed, *recording), ms_between(released, *pasted)};
    }


    // The user dictates `e.said` into the empty notes, leaves `e.edited` in
    // place of it (sending it when `e.sent`), and once the watch is over
    // dictates `e.next_said` into the emptied notes.
    EdgeEditResult edge_edit(const EdgeEdit& e) {
        EdgeEditResult result;
        test::SqlitePeer peer(program_->data_dir() / "quorvel.sqlite");
        const std::size_t seen = program_->line_count();
        auto said_after = [&](const std::string& what) {
            const auto lines = program_->out().lines();
            return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size())), lines.end(),
                               [&](const std::string& l) { return l.find(what) != std::string::npos; });
        };
        service_->answer(e.said);
        hold_push_to_talk();
        EXPECT_TRUE(form_->shows("notes", e.pasted, kEventLimit))
            << "the notes show \"" << form_->text("notes") << "\"\n"
            << program_->transcript();
        EXPECT_TRUE(user_clipboard_back(kEventLimit));
        if (e.shown != nullptr) {
            // The editor's own typography, as soon as the text is in.
            EXPECT_TRUE(form_->set("notes", e.shown));
            EXPECT_TRUE(form_->shows("notes", e.shown, kEventLimit));
        }
        // The user edits once the program has read the field.
        const std::string read = ": captured " + std::to_string(text::char_count(e.shown ? e.shown : e.pasted)) + " chars";
        EXPECT_TRUE(test::wait_until([&] { return said_after(read); }, 30s))
            << "the field was not read with the dictation in it\n"
            << program_->transcript();
        const std::size_t before_edit = program_->line_count();
        EXPECT_TRUE(form_->set("notes", e.edited));
        EXPECT_TRUE(form_->shows("notes", e.edited, kEventLimit));
        if (e.sent) {
            // Read the same twice, then sent.
            EXPECT_TRUE(program_->line_holding(before_edit, ": idle tick 1/2", 30s)) << program_->transcript();
            EXPECT_TRUE(form_->set("notes", ""));
            EXPECT_TRUE(form_->shows("notes", "", kEventLimit));
        }
        // Once the watch ends, its learning is written: the line after a
        // correction is stored, or one that says why none was. (A field
        // sent after the edit was read twice always ends in one of them.)
        EXPECT_TRUE(test::wait_until(
            [&] {
                return said_after("[quorvel] Auto-learned") || said_after("skipping") || said_after("returned None") ||
                       said_after("idle threshold reached (differs=false)") || said_after("giving up") ||
                       said_after("pair count out of range") || said_after("guard rejected (pair");
            },
            90s))
            << program_->transcript();
        const std::string id = std::to_string(peer.integer("SELECT MAX(id) FROM transcriptions"));
        result.learned = peer.text(R"(SELECT group_concat(wrong || ' -> ' || "right", '; ') FROM corrections )"
                                   "WHERE transcription_id = " +
                                   id)
                             .value_or("");
        result.final_text = peer.text("SELECT final_text FROM transcriptions WHERE id = " + id);

        EXPECT_TRUE(form_->set("notes", ""));
        EXPECT_TRUE(form_->shows("notes", "", kEventLimit));
        service_->answer(e.next_said);
        hold_push_to_talk();
        EXPECT_TRUE(test::wait_until([&] { return !form_->text("notes").empty(); }, kEventLimit));
        EXPECT_TRUE(user_clipboard_back(kEventLimit));
        result.next_text = form_->text("notes");
        EXPECT_TRUE(form_->set("notes", ""));
        return result;
    }

    test::TempDir dir_;
    std::string display_;
    std::string speech_;
    std::unique_ptr<test::TranscriptionService> service_;
    platform::X11Clipboard clipboard_;
    std::unique_ptr<Keys> keys_;
    std::unique_ptr<test::PasteTarget> target_;
    std::unique_ptr<FormTarget> form_;
    std::unique_ptr<Program> program_;
};

TEST_F(KeyboardDictation, PushToTalkThenTheToggleShortcut) {
    start(kPushToTalk);
    auto [to_recording, to_text] = push_to_talk_once();
    std::printf("push-to-talk: press to recording %.1f ms, release to text %.1f ms\n", to_recording, to_text);
    expect_dictated(1);

    // The toggle: press and let go to start, again to stop.
    std::size_t seen = program_->line_count();
    for (int i = 0; i < 2; ++i) {
        keys_->down(XK_Control_L);
        keys_->down(XK_Shift_L);
        keys_->down(XK_space);
        keys_->up(XK_space);
        keys_->up(XK_Shift_L);
        keys_->up(XK_Control_L);
        if (i == 0) {
            ASSERT_TRUE(program_->line_after(seen, "[quorvel] Toggle result: recording")) << program_->transcript();
            speak();
        }
    }
    ASSERT_TRUE(program_->line_after(seen, std::string("[quorvel] Toggle result: ") + kWant))
        << program_->transcript();
    expect_dictated(2);
}

// The key codes that type "v" and the ones that type nothing, anywhere in
// the server's key map: a spare key code given the paste's letter shows in
// both.
std::pair<int, int> paste_keys_and_spares(Display* own) {
    XkbDescPtr map = XkbGetMap(own, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (map == nullptr) {
        return {-1, -1};
    }
    int typing_v = 0;
    int empty = 0;
    for (int code = map->min_key_code; code <= map->max_key_code; ++code) {
        const auto k = static_cast<KeyCode>(code);
        const KeySym* syms = XkbKeySymsPtr(map, k);
        bool v = false;
        bool used = false;
        for (int i = 0; i < XkbKeyNumSyms(map, k); ++i) {
            v = v || syms[i] == XK_v;
            used = used || syms[i] != NoSymbol;
        }
        typing_v += v ? 1 : 0;
        empty += used ? 0 : 1;
    }
    XkbFreeKeyboard(map, 0, True);
    return {typing_v, empty};
}

// A connection of the test's own to the display, which puts the US layout
// and its first group back when it goes.
struct UsLayoutAtTheEnd {
    Display* own;
    explicit UsLayoutAtTheEnd(const std::string& display) : own(XOpenDisplay(display.c_str())) {}
    ~UsLayoutAtTheEnd() {
        if (std::system("setxkbmap -layout us -variant '' -option ''") != 0) {
            ADD_FAILURE() << "could not put the US layout back";
        }
        if (own != nullptr) {
            XkbLockGroup(own, XkbUseCoreKbd, 0);
            XCloseDisplay(own);
        }
    }
    UsLayoutAtTheEnd(const UsLayoutAtTheEnd&) = delete;
    UsLayoutAtTheEnd& operator=(const UsLayoutAtTheEnd&) = delete;
};

// The US and Russian layouts, the Russian group active (no key types "v"):
// the paste goes through a spare key code, which has its empty map again
// once the window has read the paste, and after the program ends (SIGTERM)
// right after a paste into a window that had not read it yet.
TEST_F(KeyboardDictation, ARussianGroupLeavesNoSpareKeyAfterThePasteOrTheEnd) {
    if (!have_tool("setxkbmap")) {
        GTEST_SKIP() << "setxkbmap is not installed";
    }
    UsLayoutAtTheEnd layout(display_);
    ASSERT_NE(layout.own, nullptr);
    ASSERT_EQ(std::system("setxkbmap -layout us,ru -variant , -option grp:alt_shift_toggle"), 0);
    XkbLockGroup(layout.own, XkbUseCoreKbd, 1);
    XSync(layout.own, False);
    const std::pair<int, int> before = paste_keys_and_spares(layout.own);
    ASSERT_EQ(before.first, 1) << "v is typed by the US group's key alone";

    ASSERT_NO_FATAL_FAILURE(start(kPushToTalk));
    ASSERT_NO_FATAL_FAILURE(hold_push_to_talk());
    EXPECT_TRUE(target_->shows(kWant, kEventLimit)) << "the window shows \"" << target_->text() << "\"\n"
                                                    << program_->transcript();
    EXPECT_TRUE(test::wait_until([&] { return paste_keys_and_spares(layout.own) == before; }, kEventLimit))
        << "after the paste: " << paste_keys_and_spares(layout.own).first << " keys type v";

    // The window reads nothing until the program has ended.
    ASSERT_EQ(kill(target_->pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{target_->pid()};
    ASSERT_NO_FATAL_FAILURE(hold_push_to_talk());
    const bool mapped_at_end = paste_keys_and_spares(layout.own).first == 2;
    const int status = program_->out().stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_NE(program_->transcript().find("[quorvel] Quitting: SIGTERM received"), std::string::npos)
        << program_->transcript();
    std::printf("the paste's spare key code was %s when the program was asked to end\n",
                mapped_at_end ? "still mapped" : "already put back");
    EXPECT_EQ(paste_keys_and_spares(layout.own), before) << "after the end: "
                                                         << paste_keys_and_spares(layout.own).first
                                                         << " keys type v";
}

// How much slower than an idle machine this one may be now: the load per
// core, at least 1.
double load_scale() {
    double load = 0;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (getloadavg(&load, 1) != 1 || cores <= 0) {
        return 1;
    }
    return std::max(1.0, load / static_cast<double>(cores));
}

// Whether `pid` has ended (it is left to be waited for), within `limit`.
bool ended(pid_t pid, std::chrono::milliseconds limit) {
    return test::wait_until(
        [&] {
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == pid;
        },
        limit);
}

// Whether `window` lists the window manager's ping (_NET_WM_PING) among its
// protocols.
bool lists_ping(Display* own, unsigned long window) {
    const Atom ping = XInternAtom(own, "_NET_WM_PING", False);
    Atom* atoms = nullptr;
    int count = 0;
    bool listed = false;
    if (XGetWMProtocols(own, window, &atoms, &count) != 0) {
        listed = std::find(atoms, atoms + count, ping) != atoms + count;
        XFree(atoms);
    }
    return listed;
}

// A paste into a busy application: the window lists the window manager's
// ping but does not answer it (its process stopped), so the program waits
// up to XTestKeySender::kReplyLimit for the ping after the paste's keystroke
// before it writes the history row; the US and Russian layouts, the Russian
// group active, so that the paste goes through a spare key code. The program
// is asked to end (SIGTERM) as soon as the spare is mapped: it ends in
// order, the dictation's row is kept, and the spare key code has its empty
// map again (the X server answers all along), in every round. A round's end
// came during the wait when the program said it was quitting before it said
// the dictation was through; the wait was cut short when the dictation was
// through sooner after the spare was mapped than the wait lasts (the window
// never answers, and a busy machine only makes things later). Rounds go on
// until one shows both, at most kMostRounds; with QUORVEL_END_ROUNDS=N at
// least N run. Each round's times are printed.
TEST_F(KeyboardDictation, AnEndWhileThePasteWaitsForABusyWindowKeepsTheRowAndPutsTheSpareBack) {
    if (!have_tool("setxkbmap")) {
        GTEST_SKIP() << "setxkbmap is not installed";
    }
    UsLayoutAtTheEnd layout(display_);
    ASSERT_NE(layout.own, nullptr);
    // Loaded afresh for each round: a spare key code left mapped by a round
    // would type the paste's letter in the next one.
    const auto load_layout = [&] {
        ASSERT_EQ(std::system("setxkbmap -layout us,ru -variant , -option grp:alt_shift_toggle"), 0);
        XkbLockGroup(layout.own, XkbUseCoreKbd, 1);
        XSync(layout.own, False);
    };
    ASSERT_NO_FATAL_FAILURE(load_layout());
    const std::pair<int, int> before = paste_keys_and_spares(layout.own);
    ASSERT_EQ(before.first, 1) << "v is typed by the US group's key alone";

    constexpr int kMostRounds = 8;
    constexpr auto kWait = platform::XTestKeySender::kReplyLimit;
    const int rounds = std::max(1, std::atoi(env_or("QUORVEL_END_ROUNDS", "1").c_str()));
    int run = 0;
    int during_the_wait = 0;
    int cut_short = 0;
    int rows_kept = 0;
    int spares_back = 0;
    for (int round = 1; round <= std::max(rounds, kMostRounds) && (round <= rounds || cut_short == 0); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ++run;
        ASSERT_NO_FATAL_FAILURE(load_layout());
        ASSERT_EQ(paste_keys_and_spares(layout.own), before);
        ASSERT_NO_FATAL_FAILURE(start(kPushToTalk));
        ASSERT_TRUE(lists_ping(layout.own, target_->window()));
        std::optional<test::Stopped> busy;
        busy.emplace(target_->pid());

        const std::size_t seen = program_->line_count();
        ASSERT_NO_FATAL_FAILURE(speak_holding_push_to_talk());
        // The spare is mapped for the paste's keystroke, which the wait for
        // the window's answer follows. That wait begins after the last look
        // that did not find the spare mapped, and could not run out before
        // kWait after it.
        Clock::time_point not_yet = Clock::now();
        bool mapped = false;
        for (const auto give_up = Clock::now() + kEventLimit; !mapped && Clock::now() < give_up;) {
            const auto look = Clock::now();
            mapped = paste_keys_and_spares(layout.own).first == before.first + 1;
            if (!mapped) {
                not_yet = look;
                std::this_thread::sleep_for(5ms);
            }
        }
        ASSERT_TRUE(mapped) << program_->transcript();
        const auto signalled = Clock::now();
        ASSERT_EQ(kill(program_->out().pid(), SIGTERM), 0);
        ASSERT_TRUE(ended(program_->out().pid(), kEventLimit)) << program_->transcript();
        const double signal_to_end_ms = ms_between(signalled, Clock::now());
        const int keys_typing_v = paste_keys_and_spares(layout.own).first;
        busy.reset();
        const int status = program_->out().stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

        // Everything the program wrote, now that it has ended.
        const auto lines = program_->out().timed_lines();
        std::optional<std::size_t> quitting;
        std::optional<std::size_t> through;
        for (std::size_t i = seen; i < lines.size(); ++i) {
            if (!quitting && lines[i].second == "[quorvel] Quitting: SIGTERM received") {
                quitting = i;
            }
            if (!through && lines[i].second.rfind("[quorvel] Transcription: ", 0) == 0) {
                through = i;
            }
        }
        const std::string log = program_->transcript();
        ASSERT_TRUE(quitting.has_value()) << log;
        const bool in_the_wait = !through || *quitting < *through;
        const std::optional<double> through_ms =
            through ? std::optional<double>(ms_between(not_yet, lines[*through].first)) : std::nullopt;
        const bool cut = in_the_wait && through_ms && *through_ms < static_cast<double>(kWait.count());
        during_the_wait += in_the_wait ? 1 : 0;
        cut_short += cut ? 1 : 0;

        EXPECT_EQ(log.find("Failed to log transcription"), std::string::npos) << log;
        EXPECT_EQ(log.find("A dictation was still on its way to the history when the store closed"), std::string::npos)
            << log;
        test::SqlitePeer peer(program_->data_dir() / "quorvel.sqlite");
        const auto rows = peer.integer("SELECT COUNT(*) FROM transcriptions");
        rows_kept += rows == 1 ? 1 : 0;
        spares_back += keys_typing_v == before.first ? 1 : 0;
        EXPECT_EQ(rows, 1) << log;
        EXPECT_EQ(keys_typing_v, before.first) << "after the end, keys typing v: " << keys_typing_v;
        EXPECT_EQ(paste_keys_and_spares(layout.own), before);
        std::printf("round %d: %s; the dictation through %s after the spare was mapped%s; ended %.0f ms after "
                    "SIGTERM; rows kept %lld, keys typing v after the end %d (before %d); load per core %.1f\n",
                    round, in_the_wait ? "SIGTERM during the wait" : "SIGTERM after the dictation",
                    through_ms ? (std::to_string(static_cast<long long>(*through_ms)) + " ms").c_str() : "(no line)",
                    cut ? ", the wait cut short" : "", signal_to_end_ms, static_cast<long long>(rows), keys_typing_v,
                    before.first, load_scale());
    }
    std::printf("ends during the wait: %d of %d, the wait shown cut short in %d; rows kept: %d of %d; spare put "
                "back: %d of %d\n",
                during_the_wait, run, cut_short, rows_kept, run, spares_back, run);
    EXPECT_GT(cut_short, 0) << "in " << run << " rounds, no end was seen to cut the paste's wait short";
}

// The program with the settings of a first start (Caps Lock is the
// push-to-talk key) on an X server of the test's own, the US and Russian
// layouts loaded and the Russian group active, and a window with the focus
// that stops reading (its process stopped): a dictation's paste goes
// through a spare key code, which stays mapped as the window never answers.
// Right after the paste the X server stops (SIGSTOP) and the program is sent
// SIGTERM: it ends in order within a few seconds all the same (status 0,
// one "Quitting" line, the store closed with the dictation in it, no
// write-ahead log left). In every other round a second signal (SIGINT)
// follows once the first was taken up; the program still ends. With
// QUORVEL_END_ROUNDS=N the check runs N rounds and prints each end's time.
TEST_F(KeyboardDictation, SigtermEndsTheProgramInOrderWhileItsXServerIsStoppedRightAfterAPaste) {
    for (const char* tool : {"Xvfb", "setxkbmap"}) {
        if (!have_tool(tool)) {
            GTEST_SKIP() << tool << " is not installed";
        }
    }
    constexpr auto kEndBound = 5s;
    const int rounds = std::max(2, std::atoi(env_or("QUORVEL_END_ROUNDS", "2").c_str()));
    int in_time = 0;
    for (int round = 1; round <= rounds; ++round) {
        const bool second_signal = round % 2 == 0;
        SCOPED_TRACE("round " + std::to_string(round) + (second_signal ? ", then SIGINT" : ""));
        test::XServer server;
        ASSERT_FALSE(server.name().empty());
        Display* own = XOpenDisplay(server.name().c_str());
        ASSERT_NE(own, nullptr);
        struct Close {
            Display* d;
            ~Close() { XCloseDisplay(d); }
        } close_own{own};
        ASSERT_EQ(std::system(("setxkbmap -display " + server.name() +
                               " -layout us,ru -variant , -option grp:alt_shift_toggle")
                                  .c_str()),
                  0);
        XkbLockGroup(own, XkbUseCoreKbd, 1);
        XSync(own, False);
        const std::pair<int, int> before = paste_keys_and_spares(own);

        test::PasteTarget target(server.name(), {});
        ASSERT_NE(target.window(), 0u);
        service_ = std::make_unique<test::TranscriptionService>(kSpoken);
        auto program = std::make_unique<Program>(server.name(), service_->url(), Program::SettingsFile{});
        ASSERT_TRUE(program->line_after(0, "[quorvel] CapsLock push-to-talk hook installed"))
            << program->transcript();
        ASSERT_TRUE(program->line_after(0, "[quorvel] Audio prewarmed")) << program->transcript();
        // No window manager: the focus is given as a pager would.
        XSetInputFocus(own, target.window(), RevertToParent, CurrentTime);
        XSync(own, False);
        ASSERT_TRUE(target.focused());
        test::Stopped not_answering(target.pid());

        Keys keys(server.name());
        ASSERT_TRUE(keys.ok());
        const std::size_t seen = program->line_count();
        // The hook's line comes before its thread takes the key: on a busy
        // machine a first press may come too early.
        bool down = false;
        for (int attempt = 0; attempt < 5 && !down; ++attempt) {
            keys.down(XK_Caps_Lock);
            down = program->line_after(seen, "[quorvel] CapsLock down", 5s).has_value();
            if (!down) {
                keys.up(XK_Caps_Lock);
            }
        }
        ASSERT_TRUE(down) << program->transcript();
        ASSERT_TRUE(program->line_after(seen, "[quorvel] CapsLock press listener fired")) << program->transcript();
        speak();
        keys.up(XK_Caps_Lock);
        ASSERT_TRUE(program->line_after(seen, std::string("[quorvel] CapsLock transcription: ") + kWant))
            << program->transcript();
        ASSERT_EQ(paste_keys_and_spares(own).first, before.first + 1) << "the paste's spare key code is mapped";

        std::optional<test::Stopped> frozen;
        frozen.emplace(server.pid());
        const auto asked = Clock::now();
        ASSERT_EQ(kill(program->out().pid(), SIGTERM), 0);
        if (second_signal) {
            ASSERT_TRUE(program->line_after(seen, "[quorvel] Quitting: SIGTERM received")) << program->transcript();
            ASSERT_EQ(kill(program->out().pid(), SIGINT), 0);
        }
        const bool gone = ended(program->out().pid(), kEventLimit);
        const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
        frozen.reset();
        ASSERT_TRUE(gone) << "the program did not end while its X server was stopped\n" << program->transcript();
        std::printf("round %d: ended %.2f s after SIGTERM%s (load per core %.1f)\n", round, seconds,
                    second_signal ? " and SIGINT" : "", load_scale());
        in_time += seconds <= std::chrono::duration<double>(kEndBound).count() ? 1 : 0;
        EXPECT_LE(seconds, std::chrono::duration<double>(kEndBound).count() * load_scale()) << program->transcript();

        const int status = program->out().stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << program->transcript();
        const std::string log = program->transcript();
        EXPECT_EQ(log.find("[quorvel] Quitting: "), log.find("[quorvel] Quitting: SIGTERM received")) << log;
        EXPECT_EQ(log.find("[quorvel] Quitting: ", log.find("[quorvel] Quitting: ") + 1), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(program->data_dir() / "quorvel.sqlite-wal")) << log;
        const auto copy = program->data_dir().parent_path() / "backup.sqlite";
        std::filesystem::copy_file(program->data_dir() / "quorvel.sqlite", copy);
        test::SqlitePeer peer(copy);
        EXPECT_EQ(peer.text("SELECT cleaned_text FROM transcriptions"), kWant);
        if (HasFailure()) {
            break;
        }
    }
    std::printf("ended within %lld s: %d of %d\n", static_cast<long long>(kEndBound.count()), in_time, rounds);
}

TEST_F(KeyboardDictation, CapsLockHeldRecordsAndLeavesTheLockAsItWas) {
    start("CapsLock");
    const bool locked_before = keys_->caps_locked();
    ASSERT_NO_FATAL_FAILURE(hold_caps_lock());
    expect_dictated(1);
    EXPECT_EQ(keys_->caps_locked(), locked_before);
    EXPECT_FALSE(target_->saw_prefix("key press Caps_Lock"));
    EXPECT_FALSE(target_->saw_prefix("key release Caps_Lock"));
}

// Scroll Lock bound to Mod3 (as people do to light a keyboard backlight)
// and on, with the key pressed as a person does: the toggle, Caps Lock
// push-to-talk and the fix-up shortcut all still work. The binding and the
// lock are undone however the test ends: the display is shared.
class ScrollLockOnAsMod3 {
public:
    explicit ScrollLockOnAsMod3(const std::string& display) : own_(XOpenDisplay(display.c_str())) {
        bound_ = own_ != nullptr && std::system("xmodmap -e 'add mod3 = Scroll_Lock'") == 0;
        if (bound_) {
            XkbLockModifiers(own_, XkbUseCoreKbd, Mod3Mask, Mod3Mask);
            XSync(own_, False);
        }
    }
    ~ScrollLockOnAsMod3() {
        if (own_ == nullptr) {
            return;
        }
        XkbLockModifiers(own_, XkbUseCoreKbd, Mod3Mask, 0);
        XSync(own_, False);
        XCloseDisplay(own_);
        if (std::system("xmodmap -e 'remove mod3 = Scroll_Lock'") != 0) {
            ADD_FAILURE() << "could not unbind Scroll Lock from Mod3";
        }
    }
    ScrollLockOnAsMod3(const ScrollLockOnAsMod3&) = delete;
    ScrollLockOnAsMod3& operator=(const ScrollLockOnAsMod3&) = delete;

    bool on() {
        XkbStateRec state{};
        XkbGetState(own_, XkbUseCoreKbd, &state);
        return bound_ && (state.locked_mods & Mod3Mask) != 0;
    }

private:
    Display* own_;
    bool bound_ = false;
};

TEST_F(KeyboardDictation, ShortcutsAndCapsLockWorkWithScrollLockOnAsAModifier) {
    if (!have_tool("xmodmap")) {
        GTEST_SKIP() << "xmodmap is not installed";
    }
    ScrollLockOnAsMod3 scroll(display_);
    ASSERT_TRUE(scroll.on());
    start("CapsLock");
    const auto held = [&](std::vector<KeySym> keys, std::chrono::milliseconds hold) {
        for (KeySym k : keys) {
            keys_->down(k);
            std::this_thread::sleep_for(k == keys.back() ? hold : 30ms);
        }
        for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
            keys_->up(*k);
            std::this_thread::sleep_for(30ms);
        }
    };

    const std::size_t seen = program_->line_count();
    held({XK_Control_L, XK_Shift_L, XK_space}, 120ms);
    ASSERT_TRUE(program_->line_after(seen, "[quorvel] Toggle result: recording")) << program_->transcript();
    speak();
    held({XK_Control_L, XK_Shift_L, XK_space}, 120ms);
    ASSERT_TRUE(program_->line_after(seen, std::string("[quorvel] Toggle result: ") + kWant))
        << program_->transcript();
    expect_dictated(1);

    ASSERT_NO_FATAL_FAILURE(hold_caps_lock());
    expect_dictated(2);
    EXPECT_FALSE(target_->saw_prefix("key press Caps_Lock"));

    // The fix-up shortcut brings up the fix-up window.
    held({XK_Control_L, XK_Shift_L, XK_semicolon}, 120ms);
    platform::X11FrontmostWindow windows(display_);
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto w = windows.query();
            return w && w->title == "Teach quorvel a correction";
        },
        kEventLimit))
        << program_->transcript();
}

TEST_F(KeyboardDictation, DictationIntoAnEmailFieldIsWrittenAsAnAddress) {
    ASSERT_NO_FATAL_FAILURE(start_with_form("email", "ada at example dot com", R"(, "formAwareDictation": true)"));
    if (IsSkipped()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(hold_push_to_talk());
    EXPECT_TRUE(form_->shows("email", "ada@example.com", kEventLimit))
        << "the e-mail field shows \"" << form_->text("email") << "\"\n"
        << program_->transcript();
    test::SqlitePeer peer(program_->data_dir() / "quorvel.sqlite");
    EXPECT_TRUE(
        test::wait_until([&] { return peer.integer("SELECT COUNT(*) FROM transcriptions") == 1; }, kEventLimit));
    EXPECT_EQ(peer.text("SELECT cleaned_text FROM transcriptions ORDER BY id DESC LIMIT 1"), "ada@example.com");

    // The same words in the notes of the same form stay words.
    ASSERT_TRUE(user_clipboard_back(kEventLimit));
    const std::size_t focused = form_->focus_lines("notes");
    ASSERT_TRUE(form_->output().write_input("focus notes\n"));
    ASSERT_TRUE(test::wait_until([&] { return form_->focus_lines("notes") > focused; }, kEventLimit));
    ASSERT_NO_FATAL_FAILURE(hold_push_to_talk());
    EXPECT_TRUE(form_->shows("notes", kWordsOfAnAddress, kEventLimit))
        << "the notes show \"" << form_->text("notes") << "\"\n"
        << program_->transcript();
    EXPECT_EQ(form_->text("email"), "ada@example.com");
}

TEST_F(KeyboardDictation, AnEditInTheFieldAfterADictationIsLearnedAndUsedNextTime) {
    ASSERT_NO_FATAL_FAILURE(start_with_form("notes", "we use slak for chat every day", ""));
    if (IsSkipped()) {
        return;
    }
    // Once the dictation is in and the paste over, the user fixes one word
    // in place and leaves the field alone.
    ASSERT_NO_FATAL_FAILURE(dictate_into_empty_notes());
    ASSERT_TRUE(form_->set("notes", kSentenceFixed));
    ASSERT_TRUE(form_->shows("notes", kSentenceFixed, kEventLimit));

    test::SqlitePeer peer(program_->data_dir() / "quorvel.sqlite");
    const std::string learned = "SELECT COUNT(*) FROM corrections WHERE source = 'auto'";
    ASSERT_TRUE(test::wait_until([&] { return peer.integer(learned) > 0; }, 2 * kEventLimit))
        << "nothing learned from the edit\n"
        << program_->transcript();
    EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM corrections"), 1);
    EXPECT_EQ(peer.text("SELECT wrong FROM corrections"), "slak");
    EXPECT_EQ(peer.text(R"(SELECT "right" FROM corrections)"), "Slack");
    EXPECT_EQ(peer.integer("SELECT transcription_id FROM corrections"),
              peer.integer("SELECT id FROM transcriptions"));
    EXPECT_EQ(peer.text("SELECT app_bundle_id FROM corrections"),
              peer.text("SELECT app_bundle_id FROM transcriptions"));
    EXPECT_TRUE(program_->line_after(0, "[quorvel] Auto-learned 1 correction(s) from edit in ", kEventLimit))
        << program_->transcript();

    // The next dictation in the same application comes out right.
    ASSERT_NO_FATAL_FAILURE(hold_push_to_talk());
    EXPECT_TRUE(
        test::wait_until([&] { return peer.integer("SELECT COUNT(*) FROM transcriptions") == 2; }, kEventLimit));
    EXPECT_EQ(peer.text("SELECT cleaned_text FROM transcriptions ORDER BY id DESC LIMIT 1"), kSentenceFixed);
    EXPECT_TRUE(test::wait_until(
        [&] {
            const std::string notes = form_->text("notes");
            return notes.size() == 2 * std::string(kSentenceFixed).size() &&
                   notes.find("slak") == std::string::npos;
        },
        kEventLimit))
        << "the notes show \"" << form_->text("notes") << "\"\n"
        << program_->transcript();
}

// Text the field held before a dictation is not the user's edit of it:
// left alone after the dictation, nothing is learned and the history keeps
// the dictation as it was.
TEST_F(KeyboardDictation, TextTheFieldHeldBeforeADictationIsNotLearned) {
    ASSERT_NO_FATAL_FAILURE(start_with_form("notes", "we use slak for chat every day", ""));
    if (IsSkipped()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(dictate_after_typed_text());

    // The watcher ends once the field has stayed the same for a while.
    const std::string settled = "idle threshold reached (differs=";
    ASSERT_TRUE(test::wait_until([&] { return program_->transcript().find(settled) != std::string::npos; }, 90s))
        << program_->transcript();
    expect_nothing_learned();
    EXPECT_EQ(program_->transcript().find("[autolearn] finalize"), std::string::npos) << program_->transcript();

    test::SqlitePeer peer(program_->data_dir() / "quorvel.sqlite");
    EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM transcriptions"), 1);
    EXPECT_EQ(peer.text("SELECT cleaned_text FROM transcriptions"), kSentence);
    EXPECT_EQ(peer.text("SELECT final_text FROM transcriptions"), std::nullopt);
    EXPECT_EQ(form_->text("notes"), std::string(kTyped) + kSentence);
}

// The user fixes a word of the dictation and leaves the text before it as
// it was: the fix is learned, and the history row's final text is the
// fixed dictation alone.
TEST_F(KeyboardDictation, AnEditOfADictationAfterTextTheFieldHeldIsLearnedWithoutThatText) {
    ASSERT_NO_FATAL_FAILURE(start_with_form("notes", "we use slak for chat every day", ""));
    if (IsSkipped()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(dictate_after_typed_text());
    const std::string fixed = std::string(kTyped) + kSentenceFixed;
    ASSERT_TRUE(form_->set("notes", fixed));
    ASSERT_TRUE(form_->shows("notes", fixed, 30s));

    test::SqlitePeer peer(program_->data_dir() / "quorvel.sqlite");
    ASSERT_TRUE(program_->line_after(0, "[quorvel] Auto-learned ", 90s)) << "nothing learned from the edit\n"
                                                                          << program_->transcript();
    EXPECT_TRUE(program_->line_after(0, "[quorvel] Auto-learned 1 correction(s) from edit in ", 1s))
        << program_->transcript();
    EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM corrections"), 1);
    EXPECT_EQ(peer.text("SELECT wrong FROM corrections"), "slak");
    EXPECT_EQ(peer.text(R"(SELECT "right" FROM corrections)"), "Slack");
    EXPECT_EQ(peer.text("SELECT cleaned_text FROM transcriptions"), kSentence);
    EXPECT_EQ(peer.text("SELECT final_text FROM transcriptions"), kSentenceFixed);
    EXPECT_EQ(form_->text("notes"), fixed);
}

// Letters typed straight after a dictation, with no space, are the user's
// next words, not an edit of it: nothing is learned, and the history keeps
// the dictation as it was.
TEST_F(KeyboardDictation, LettersTypedStraightAfterADictationAreNotLearned) {
    ASSERT_NO_FATAL_FAILURE(start_with_form("notes", "we use slak for chat every day", ""));
    if (IsSkipped()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(dictate_into_empty_notes());
    // Once the program has read the field with the dictation in it, the user
    // types on at the caret, a key held for a moment at a time.
    const std::string read = ": captured " + std::to_string(std::string(kSentence).size()) + " chars\n";
    ASSERT_TRUE(test::wait_until([&] { return program_->transcript().find(read) != std::string::npos; }, 30s))
        << "the field was not read with the dictation in it\n"
        << program_->transcript();
    keys_->down(XK_Control_L);
    keys_->down(XK_End);
    keys_->up(XK_End);
    keys_->up(XK_Control_L);
    for (const KeySym letter : {XK_a, XK_b, XK_c}) {
        keys_->down(letter);
        std::this_thread::sleep_for(60ms);
        keys_->up(letter);
        std::this_thread::sleep_for(40ms);
    }
    const std::string typed_on = std::string(kSentence) + "abc";
    ASSERT_TRUE(form_->shows("notes", typed_on, kEventLimit)) << "the notes show \"" << form_->text("notes") << "\"";

    const std::string settled = "idle threshold reached (differs=";
    ASSERT_TRUE(test::wait_until([&] { return program_->transcript().find(settled) != std::string::npos; }, 90s))
        << program_->transcript();
    expect_nothing_learned();
    test::SqlitePeer peer(program_->data_dir() / "quorvel.sqlite");
    EXPECT_EQ(peer.text("SELECT final_text FROM transcriptions"), std::nullopt);
}

// A field that empties itself after use (a chat box sent with Enter), and
// the user dictating into it again while the first dictation's watcher
// still reads it: the next dictation is quorvel's own text, not an edit of
// the first one, and nothing is learned.
TEST_F(KeyboardDictation, TheNextDictationInAFieldThatEmptiedItselfIsNotLearned) {
    ASSERT_NO_FATAL_FAILURE(start_with_form("notes", "call me back at 5 tomorrow", ""));
    if (IsSkipped()) {
        return;
    }
    const std::string first = "Call me back at 5 tomorrow.";
    const std::string next = "Call me back at 8 tomorrow.";
    ASSERT_NO_FATAL_FAILURE(hold_push_to_talk());
    ASSERT_TRUE(form_->shows("notes", first, kEventLimit)) << "the notes show \"" << form_->text("notes") << "\"\n"
                                                           << program_->transcript();
    ASSERT_TRUE(user_clipboard_back(kEventLimit));
    const std::string read = ": captured " + std::to_string(first.size()) + " chars\n";
    ASSERT_TRUE(test::wait_until([&] { return program_->transcript().find(read) != std::string::npos; }, 30s))
        << "the field was not read with the dictation in it\n"
        << program_->transcript();

    // The next dictation; the field empties itself as it starts. (Emptied
    // any later, the first watcher could see its text settle and end before
    // the next paste; emptied long before, it gives up on a field that no
    // longer holds its paste.)
    service_->answer("call me back at 8 tomorrow");
    const std::size_t seen = program_->line_count();
    keys_->down(XK_Control_L);
    keys_->down(XK_Alt_L);
    keys_->down(XK_p);
    ASSERT_TRUE(program_->line_after(seen, "[quorvel] Recording started")) << program_->transcript();
    ASSERT_TRUE(form_->set("notes", ""));
    ASSERT_TRUE(form_->shows("notes", "", kEventLimit)) << "the notes show \"" << form_->text("notes") << "\"";
    speak();
    keys_->up(XK_p);
    keys_->up(XK_Alt_L);
    keys_->up(XK_Control_L);
    ASSERT_TRUE(program_->line_after(seen, "[quorvel] Transcription: ")) << program_->transcript();
    ASSERT_TRUE(form_->shows("notes", next, kEventLimit)) << "the notes show \"" << form_->text("notes") << "\"\n"
                                                          << program_->transcript();

    // The first watcher stops at the blank field or at the later paste,
    // whichever it reads first; the second once the field has settled.
    const std::string emptied = "the field was emptied; what it holds from now on is new text";
    const std::string stopped = "again; learning only from what was read before that paste";
    const std::string settled = "idle threshold reached (differs=";
    ASSERT_TRUE(test::wait_until(
        [&] {
            const std::string log = program_->transcript();
            return (log.find(emptied) != std::string::npos || log.find(stopped) != std::string::npos) &&
                   log.find(settled) != std::string::npos;
        },
        90s))
        << program_->transcript();
    expect_nothing_learned();
    test::SqlitePeer peer(program_->data_dir() / "quorvel.sqlite");
    EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM transcriptions"), 2);
    EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM transcriptions WHERE final_text IS NOT NULL"), 0);
}

// The user deletes the end of a dictation with Backspace to say it anew,
// leaves it so for a few reads of the field, and dictates again: what the
// deletion left is no correction. Nothing is learned and the history row
// keeps the dictation's text.
TEST_F(KeyboardDictation, WhatDeletingToDictateAgainLeavesIsNotLearned) {
    ASSERT_NO_FATAL_FAILURE(start_with_form("notes", "call me back at 5 tomorrow", ""));
    if (IsSkipped()) {
        return;
    }
    const std::string first = "Call me back at 5 tomorrow.";
    const std::string cut = "Call me back at 5 tom";
    ASSERT_NO_FATAL_FAILURE(hold_push_to_talk());
    ASSERT_TRUE(form_->shows("notes", first, kEventLimit)) << "the notes show \"" << form_->text("notes") << "\"\n"
                                                           << program_->transcript();
    ASSERT_TRUE(user_clipboard_back(kEventLimit));
    const std::string read = ": captured " + std::to_string(first.size()) + " chars\n";
    ASSERT_TRUE(test::wait_until([&] { return program_->transcript().find(read) != std::string::npos; }, 30s))
        << "the field was not read with the dictation in it\n"
        << program_->transcript();

    const std::size_t before_cut = program_->line_count();
    for (std::size_t i = cut.size(); i < first.size(); ++i) {
        keys_->down(XK_BackSpace);
        std::this_thread::sleep_for(60ms);
        keys_->up(XK_BackSpace);
        std::this_thread::sleep_for(40ms);
    }
    ASSERT_TRUE(form_->shows("notes", cut, kEventLimit)) << "the notes show \"" << form_->text("notes") << "\"";
    // Read the same twice: the deletion stood still.
    ASSERT_TRUE(program_->line_holding(before_cut, ": idle tick 1/2", 30s)) << program_->transcript();

    service_->answer("call me back at 8 tomorrow");
    ASSERT_NO_FATAL_FAILURE(hold_push_to_talk());
    const std::string both = cut + "Call me back at 8 tomorrow.";
    ASSERT_TRUE(form_->shows("notes", both, kEventLimit)) << "the notes show \"" << form_->text("notes") << "\"\n"
                                                          << program_->transcript();
    // The first watch ends at the later paste, or at its own settling when
    // the reads were slow; the second once the field has settled.
    const std::string skipped = "only the paste's end was cut off, nothing corrected; skipping";
    ASSERT_TRUE(test::wait_until(
        [&] {
            const std::string log = program_->transcript();
            return log.find(skipped) != std::string::npos && log.find("idle threshold reached (differs=false)") !=
                                                                 std::string::npos;
        },
        90s))
        << program_->transcript();
    expect_nothing_learned();
    test::SqlitePeer peer(program_->data_dir() / "quorvel.sqlite");
    EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM transcriptions"), 2);
    EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM transcriptions WHERE final_text IS NOT NULL"), 0);
}

// A chat box: the user dictates a line, sends it with Enter (the field
// empties) and types the next line by hand, close to the first. What the
// field holds after it emptied is new text, not an edit of the dictation:
// nothing is learned, and the next dictation keeps its words.
TEST_F(KeyboardDictation, ALineTypedAfterTheFieldEmptiedIsNotLearned) {
    ASSERT_NO_FATAL_FAILURE(start_with_form("notes", "meeting moved to room 5 today", ""));
    if (IsSkipped()) {
        return;
    }
    const std::string first = "Meeting moved to room 5 today.";
    const std::string typed = "Meeting moved to room 6 today.";
    ASSERT_NO_FATAL_FAILURE(dictate_and_send(first));
    ASSERT_TRUE(program_->line_after(0, "[autolearn] tick ", 30s));
    const std::string emptied = "the field was emptied; what it holds from now on is new text";
    ASSERT_TRUE(test::wait_until([&] { return program_->transcript().find(emptied) != std::string::npos; }, 30s))
        << program_->transcript();
    ASSERT_NO_FATAL_FAILURE(type_line(typed));

    test::SqlitePeer peer(program_->data_dir() / "quorvel.sqlite");
    EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM corrections"), 0);
    EXPECT_EQ(peer.text("SELECT final_text FROM transcriptions"), std::nullopt);

    // Sent too; the next dictation comes out as said.
    ASSERT_TRUE(form_->set("notes", ""));
    ASSERT_TRUE(form_->shows("notes", "", kEventLimit));
    service_->answer("the meeting is in room 5 at noon");
    ASSERT_NO_FATAL_FAILURE(hold_push_to_talk());
    EXPECT_TRUE(form_->shows("notes", "The meeting is in room 5 at noon.", kEventLimit))
        << "the notes show \"" << form_->text("notes") << "\"\n"
        << program_->transcript();
    EXPECT_EQ(program_->transcript().find("[quorvel] Auto-learned"), std::string::npos) << program_->transcript();
}

// Edits at the edge of a dictation, and a fix in a field that shows the
// dictation with typographic apostrophes: what is learned is the user's own
// edit in whole words, and the next dictation reads as the user would
// have it.
TEST_F(KeyboardDictation, EditsAtTheEdgeOfADictationAreLearnedInWholeWordsAsTyped) {
    ASSERT_NO_FATAL_FAILURE(start_with_form("notes", "nothing yet", ""));
    if (IsSkipped()) {
        return;
    }
    struct Want {
        const EdgeEdit& edit;
        std::string learned;
        std::string final_text;
        std::string next_text;
    };
    const std::vector<Want> wants = {
        {kLastWordRewritten, "nine -> ten", "Please call me back at ten", "Call me back at ten."},
        {kEndInFewerWords, "on the weekend -> soon", "Thanks for the update on the report I will see you soon",
         "Thanks I'll be on call this weekend."},
        {kTypographicField, "jon -> John", "Let's meet John at the station.", "Ask John to meet at the station."},
    };
    for (const Want& want : wants) {
        const EdgeEditResult got = edge_edit(want.edit);
        EXPECT_EQ(got.learned, want.learned) << want.edit.name << "\n" << program_->transcript();
        EXPECT_EQ(got.final_text, want.final_text) << want.edit.name;
        EXPECT_EQ(got.next_text, want.next_text) << want.edit.name;
    }
    EXPECT_EQ(program_->transcript().find("Auto-learn can't read text"), std::string::npos) << program_->transcript();
}

// With QUORVEL_MEASURE_EDGE_EDITS=N: N tries of each of those edits, each
// with a fresh program and store; prints what was learned, the history's
// final text and the next dictation's text.
TEST_F(KeyboardDictation, MeasureEditsAtTheEdgeOfADictation) {
    const int tries = std::atoi(env_or("QUORVEL_MEASURE_EDGE_EDITS", "0").c_str());
    if (tries <= 0) {
        GTEST_SKIP() << "set QUORVEL_MEASURE_EDGE_EDITS to measure";
    }
    for (const EdgeEdit* edit : {&kLastWordRewritten, &kEndInFewerWords, &kTypographicField}) {
        for (int i = 0; i < tries; ++i) {
            program_.reset();
            form_.reset();
            ASSERT_NO_FATAL_FAILURE(start_with_form("notes", "nothing yet", ""));
            if (IsSkipped()) {
                return;
            }
            const EdgeEditResult got = edge_edit(*edit);
            std::printf("   %s, try %d: learned [%s], final text \"%s\", next dictation \"%s\"\n", edit->name, i + 1,
                        got.learned.c_str(), got.final_text.value_or("(none)").c_str(), got.next_text.c_str());
            std::fflush(stdout);
        }
    }
}

// With QUORVEL_MEASURE_TYPED_AFTER_EMPTY=N: N tries each of a line typed
// 1 s, 3 s and 10 s after the field emptied, the dictation sent once the
// program read it and sent at once; prints how many were learned.
TEST_F(KeyboardDictation, MeasureLinesTypedAfterTheFieldEmptied) {
    const int tries = std::atoi(env_or("QUORVEL_MEASURE_TYPED_AFTER_EMPTY", "0").c_str());
    if (tries <= 0) {
        GTEST_SKIP() << "set QUORVEL_MEASURE_TYPED_AFTER_EMPTY to measure";
    }
    ASSERT_NO_FATAL_FAILURE(start_with_form("notes", "meeting moved to room 1 today", ""));
    if (IsSkipped()) {
        return;
    }
    test::SqlitePeer peer(program_->data_dir() / "quorvel.sqlite");
    int room = 10;
    const std::vector<std::pair<bool, std::chrono::seconds>> orders = {{true, 1s},  {true, 3s},  {true, 10s},
                                                                        {false, 1s}, {false, 3s}, {false, 10s}};
    for (const auto& [after_read, pause] : orders) {
        int learned = 0;
        int emptied_seen = 0;
        for (int i = 0; i < tries; ++i, room += 2) {
            const std::string said = "meeting moved to room " + std::to_string(room) + " today";
            const std::string first = "Meeting moved to room " + std::to_string(room) + " today.";
            const std::string typed = "Meeting moved to room " + std::to_string(room + 1) + " today.";
            service_->answer(said);
            const std::size_t seen = program_->line_count();
            const auto before = peer.integer("SELECT COUNT(*) FROM corrections");
            ASSERT_NO_FATAL_FAILURE(dictate_and_send(first, after_read));
            std::this_thread::sleep_for(pause);
            ASSERT_NO_FATAL_FAILURE(type_line(typed));
            // The watcher ends one way or another within its minute.
            auto said_after = [&](const std::string& what) {
                const auto lines = program_->out().lines();
                return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size())),
                                   lines.end(),
                                   [&](const std::string& l) { return l.find(what) != std::string::npos; });
            };
            // Once it ends, its learning is written: the line after a
            // correction is stored, or one that says why none was.
            test::wait_until(
                [&] {
                    return said_after("the field was emptied") || said_after("giving up") ||
                           said_after("idle threshold reached (differs=false)") ||
                           said_after("[quorvel] Auto-learned") || said_after("skipping") ||
                           said_after("returned None") || said_after("guard rejected (pair") ||
                           said_after("correction write failed");
                },
                90s);
            emptied_seen += said_after("the field was emptied") ? 1 : 0;
            learned += peer.integer("SELECT COUNT(*) FROM corrections") > before ? 1 : 0;
            // What the watch read and how it ended.
            const auto lines = program_->out().lines();
            std::string reads;
            for (auto l = lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size())); l != lines.end();
                 ++l) {
                if (l->starts_with("[autolearn] tick ")) {
                    reads += "\n      " + l->substr(std::string_view("[autolearn] ").size());
                }
            }
            std::printf("   typed %lld s after, try %d:%s\n", static_cast<long long>(pause.count()), i + 1,
                        reads.c_str());
            std::fflush(stdout);
            ASSERT_TRUE(form_->set("notes", ""));
            ASSERT_TRUE(form_->shows("notes", "", kEventLimit));
        }
        std::printf("   sent %s, typed %lld s after the field emptied: learned %d of %d (the blank field read in %d)\n",
                    after_read ? "after the read" : "at once", static_cast<long long>(pause.count()), learned, tries,
                    emptied_seen);
        std::fflush(stdout);
    }
}

TEST_F(KeyboardDictation, MeasurePushToTalkLatency) {
    const int rounds = std::atoi(env_or("QUORVEL_MEASURE_ROUNDS", "0").c_str());
    if (rounds <= 0) {
        GTEST_SKIP() << "set QUORVEL_MEASURE_ROUNDS to measure";
    }
    start(kPushToTalk);
    std::vector<double> to_recording;
    std::vector<double> to_text;
    int failed = 0;
    for (int i = 1; i <= rounds; ++i) {
        auto [a, b] = push_to_talk_once();
        if (a < 0) {
            ++failed;  // reported below; the figures count the rounds that ran
            continue;
        }
        to_recording.push_back(a);
        to_text.push_back(b);
    }
    std::printf("   press to Recording (ms):  median %.1f, runs", median(to_recording));
    for (double v : to_recording) {
        std::printf(" %.1f", v);
    }
    std::printf("\n   release to pasted (ms):   median %.1f, runs", median(to_text));
    for (double v : to_text) {
        std::printf(" %.1f", v);
    }
    std::printf("\n");
    if (failed > 0) {
        std::printf("   rounds without a dictation: %d of %d\n", failed, rounds);
    }
}

}  // namespace
}  // namespace quorvel
