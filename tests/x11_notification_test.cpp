// What the user is told outside the program's windows, in the real program:
// Xvfb with a window manager, the virtual microphone, a stand-in for the
// desktop's notification service on the session bus (tests/tools/
// notification_service) and, where a dictation runs, a transcription service
// on 127.0.0.1. A message about a dictation reaches the user as a
// notification whenever the main window is not the active window: hidden by
// a login start, or open behind the window the user dictates into. A
// settings file that could not be read is told once at start-up, also when
// the main window comes on screen.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/linux/x11_clipboard.hpp"
#include "support/desktop_process.hpp"
#include "support/temp_dir.hpp"
#include "support/transcription_service.hpp"
#include "util/text.hpp"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPushToTalk = "CmdOrCtrl+Alt+KeyP";

using test::env_or;
using test::have_tool;

// Ctrl+Alt+P held through XTest on the test's own connection.
class PushToTalk {
public:
    explicit PushToTalk(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~PushToTalk() {
        if (display_ != nullptr) {
            release();
            XCloseDisplay(display_);
        }
    }
    PushToTalk(const PushToTalk&) = delete;
    PushToTalk& operator=(const PushToTalk&) = delete;

    bool ok() const { return display_ != nullptr; }
    void press() {
        for (KeySym sym : {XK_Control_L, XK_Alt_L, XK_p}) {
            send(sym, true);
        }
    }
    void release() {
        for (KeySym sym : {XK_p, XK_Alt_L, XK_Control_L}) {
            send(sym, false);
        }
    }

private:
    void send(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    Display* display_;
};

// A transcription service that fails every upload with an HTML error page.
class FailingService {
public:
    FailingService() {
        std::string page = "<!DOCTYPE html>\n<html>\n  <head>\n    <title>500 Internal Server Error</title>\n  </head>\n"
                           "  <body>\n    <h1>Internal Server Error</h1>\n";
        for (int i = 0; i < 40; ++i) {
            page += "    <p>The server met an unexpected condition and could not finish the request.</p>\n";
        }
        page += "  </body>\n</html>\n";
        server_.Post("/transcribe", [page](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content(page, "text/html");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~FailingService() {
        server_.stop();
        thread_.join();
    }
    FailingService(const FailingService&) = delete;
    FailingService& operator=(const FailingService&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/transcribe"; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        const bool required = std::getenv("QUORVEL_REQUIRE_DISPLAY") != nullptr;
        if (display == nullptr || *display == '\0' || std::getenv("PULSE_SERVER") == nullptr ||
            std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            if (required) {
                FAIL() << "DISPLAY, PULSE_SERVER and a session bus are needed (scripts/test.sh sets them)";
            }
            GTEST_SKIP() << "needs an X display, the virtual microphone and a session bus (scripts/test.sh)";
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
        service_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{std::string(QUORVEL_TEST_TOOLS_DIR) + "/notification_service"},
            std::map<std::string, std::string>{{"ASAN_OPTIONS", env_or("ASAN_OPTIONS", "") + ":detect_leaks=0"}},
            test::ChildProcess::Output::Lines);
        const auto ready =
            service_->wait_line([](const std::string& l) { return l == "ready" || l == "lost"; }, test::kEventLimit);
        ASSERT_TRUE(ready && *ready == "ready") << "the notification service did not take its name";
        use_data_home(home_.path() / "data");
    }

    // The user's data folder (XDG_DATA_HOME) for the next start.
    void use_data_home(const std::filesystem::path& data_home) {
        data_home_ = data_home;
        data_dir_ = data_home / "com.quorvel.app";
        std::filesystem::create_directories(data_dir_);
    }

    // Starts the program with `config` as its settings file (as a login start
    // when `login_start`) and waits until its hotkeys are registered.
    void start(const std::string& config, bool login_start, const std::string& relay = "http://127.0.0.1:9/transcribe") {
        std::ofstream(data_dir_ / "config.json") << config;
        std::string asan = env_or("ASAN_OPTIONS", "");
        asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
        const std::string binary = env_or("QUORVEL_BINARY", std::string(QUORVEL_BINARY_DIR) + "/quorvel");
        program_ = std::make_unique<test::ChildProcess>(
            login_start ? std::vector<std::string>{binary, "--startup"} : std::vector<std::string>{binary},
            std::map<std::string, std::string>{{"DISPLAY", display_},
                                               {"HOME", home_.path().string()},
                                               {"XDG_DATA_HOME", data_home_.string()},
                                               {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                               {"QUORVEL_RELAY_URL", relay},
                                               {"ASAN_OPTIONS", asan},
                                               {"NO_AT_BRIDGE", "1"}},
            test::ChildProcess::Output::LinesWithStderr);
        ASSERT_TRUE(program_->wait_line(
            [](const std::string& l) { return l.rfind("[quorvel] Global shortcuts registered", 0) == 0; },
            test::kEventLimit))
            << transcript();
    }

    // The bodies shown so far, decoded.
    std::vector<std::string> shown() {
        std::vector<std::string> bodies;
        for (const std::string& line : service_->lines()) {
            if (line.rfind("notify ", 0) != 0) {
                continue;
            }
            const std::size_t space = line.find(' ', 7);
            EXPECT_EQ(test::unhex(line.substr(7, space - 7)), "quorvel") << line;
            bodies.push_back(test::unhex(line.substr(space + 1)));
        }
        return bodies;
    }

    // When the `n`th notification (from 1) reached the service; nothing
    // before it has.
    std::optional<std::chrono::steady_clock::time_point> nth_shown_at(std::size_t n) {
        std::size_t seen = 0;
        for (const auto& [at, line] : service_->timed_lines()) {
            if (line.rfind("notify ", 0) == 0 && ++seen == n) {
                return at;
            }
        }
        return std::nullopt;
    }

    // Waits for the `n`th notification (from 1); answers its body.
    std::optional<std::string> nth_shown(std::size_t n) {
        std::optional<std::string> body;
        test::wait_until(
            [&] {
                const auto bodies = shown();
                if (bodies.size() >= n) {
                    body = bodies[n - 1];
                }
                return body.has_value();
            },
            test::kEventLimit);
        return body;
    }

    std::string transcript() {
        std::string all;
        for (const auto& l : program_->lines()) {
            all += l + "\n";
        }
        return all;
    }

    // How many of the program's lines start with `prefix`.
    std::size_t lines_starting(const std::string& prefix) {
        std::size_t n = 0;
        for (const std::string& line : program_->lines()) {
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    bool wait_for_lines(const std::string& prefix, std::size_t n) {
        return test::wait_until([&] { return lines_starting(prefix) >= n; }, test::kEventLimit);
    }

    // Makes `window` the active window, as a click on it would.
    void activate(unsigned long window) {
        const std::string id = std::to_string(window);
        ASSERT_EQ(std::system(("xdotool windowactivate --sync " + id + " >/dev/null 2>&1").c_str()), 0);
        std::unique_ptr<FILE, int (*)(FILE*)> out(popen("xdotool getactivewindow 2>/dev/null", "r"), pclose);
        unsigned long active = 0;
        ASSERT_TRUE(out != nullptr && std::fscanf(out.get(), "%lu", &active) == 1);
        ASSERT_EQ(active, window);
    }

    // The program's main window on screen (titled "quorvel"); 0 when there is
    // none.
    unsigned long main_window() {
        const std::string command = "xdotool search --all --onlyvisible --pid " + std::to_string(program_->pid()) +
                                    " --name '^quorvel$' 2>/dev/null";
        unsigned long found = 0;
        test::wait_until(
            [&] {
                std::unique_ptr<FILE, int (*)(FILE*)> out(popen(command.c_str(), "r"), pclose);
                return out != nullptr && std::fscanf(out.get(), "%lu", &found) == 1;
            },
            test::kEventLimit);
        return found;
    }

    // A toggle dictation (Ctrl+Shift+Space) of the speech in `wav` whose stop
    // is held three seconds, and on until the program has given up waiting
    // for the keys to go up (a busy machine may start the paste late), and a
    // second longer: the text is not typed (the keys would go to the
    // shortcut's grab) and stays on the clipboard. `letting_go`, when given,
    // is set to the moment the keys began to come up.
    void toggle_with_a_long_held_stop(const std::string& wav,
                                      std::chrono::steady_clock::time_point* letting_go = nullptr) {
        const std::size_t recordings = lines_starting("[quorvel] Toggle result: recording");
        const std::size_t given_up = lines_starting("[quorvel] Paste not typed");
        std::unique_ptr<Display, int (*)(Display*)> own(XOpenDisplay(display_.c_str()), XCloseDisplay);
        ASSERT_NE(own, nullptr);
        const auto key = [&](KeySym sym, bool down) {
            XTestFakeKeyEvent(own.get(), XKeysymToKeycode(own.get(), sym), down ? True : False, CurrentTime);
            XSync(own.get(), False);
            std::this_thread::sleep_for(30ms);
        };
        const KeySym toggle[] = {XK_Control_L, XK_Shift_L, XK_space};
        const auto press = [&] {
            for (KeySym k : toggle) {
                key(k, true);
            }
        };
        const auto release = [&] {
            for (KeySym k : {XK_space, XK_Shift_L, XK_Control_L}) {
                key(k, false);
            }
        };
        press();
        std::this_thread::sleep_for(100ms);
        release();
        ASSERT_TRUE(wait_for_lines("[quorvel] Toggle result: recording", recordings + 1)) << transcript();
        ASSERT_EQ(std::system(("paplay -d vsink '" + wav + "'").c_str()), 0);
        press();
        std::this_thread::sleep_for(3s);
        const bool gave_up = wait_for_lines("[quorvel] Paste not typed", given_up + 1);
        // Held on after the paste gave up, as a person holds keys for a while.
        std::this_thread::sleep_for(1s);
        if (letting_go != nullptr) {
            *letting_go = std::chrono::steady_clock::now();
        }
        release();
        ASSERT_TRUE(gave_up) << transcript();
    }

    // Whether `window` is mapped and viewable (not hidden, not minimised).
    bool viewable(unsigned long window) {
        std::unique_ptr<Display, int (*)(Display*)> own(XOpenDisplay(display_.c_str()), XCloseDisplay);
        XWindowAttributes attributes{};
        return own != nullptr && XGetWindowAttributes(own.get(), window, &attributes) != 0 &&
               attributes.map_state == IsViewable;
    }

    std::string display_;
    test::TempDir home_;
    std::filesystem::path data_home_;
    std::filesystem::path data_dir_;
    std::unique_ptr<test::ChildProcess> service_;
    std::unique_ptr<test::ChildProcess> program_;
};

std::string hidden_settings(const std::string& microphone) {
    return std::string(R"({"microphone": ")") + microphone + R"(", "pushToTalkHotkey": ")" + kPushToTalk +
           R"(", "startHiddenOnLogin": true, "prewarmMicrophone": false})";
}

TEST_F(Notifications, APushToTalkWithAMissingMicrophoneIsToldWhileTheMainWindowIsHidden) {
    ASSERT_NO_FATAL_FAILURE(start(hidden_settings("no-such-microphone"), true));
    PushToTalk keys(display_);
    ASSERT_TRUE(keys.ok());
    keys.press();
    const auto body = nth_shown(1);
    keys.release();
    ASSERT_TRUE(body) << transcript();
    EXPECT_EQ(*body, "Dictation did not start: Microphone 'no-such-microphone' not found");
}

TEST_F(Notifications, ATranscriptionServiceErrorPageIsToldCutShort) {
    FailingService failing;
    ASSERT_NO_FATAL_FAILURE(start(hidden_settings("fakemic"), true, failing.url()));
    const std::string speech = (home_.path() / "speech.wav").string();
    ASSERT_EQ(std::system(("espeak-ng -w '" + speech + "' 'this will not be written anywhere'").c_str()), 0);
    PushToTalk keys(display_);
    ASSERT_TRUE(keys.ok());
    keys.press();
    ASSERT_TRUE(program_->wait_line(
        [](const std::string& l) { return l.rfind("[quorvel] Recording started", 0) == 0; }, test::kEventLimit))
        << transcript();
    ASSERT_EQ(std::system(("paplay -d vsink '" + speech + "'").c_str()), 0);
    keys.release();
    const auto body = nth_shown(1);
    ASSERT_TRUE(body) << transcript();
    EXPECT_TRUE(body->starts_with("Cloud error 500 Internal Server Error: <!DOCTYPE html> <html>")) << *body;
    EXPECT_TRUE(body->find("Internal Server Error") != std::string::npos) << *body;
    EXPECT_LE(text::char_count(*body), 300u) << *body;
    EXPECT_TRUE(body->ends_with("\xE2\x80\xA6")) << *body;
    EXPECT_EQ(body->find('\n'), std::string::npos) << *body;
}

// The toggle's stop held for three seconds, longer than the program waits
// for the keys to go up before pasting: the text is not typed into the
// window (the keys would go to the shortcut's grab), it stays on the
// clipboard instead of the user's earlier text coming back, and the user
// is told so, here as a notification since the main window is hidden; not
// while the keys are still held (the notification could expire before the
// user looks), but once they let go.
TEST_F(Notifications, AToggleStopHeldLongLeavesTheTextOnTheClipboardAndSaysSo) {
    test::TranscriptionService transcription("held for three seconds");
    test::PasteTarget target(display_, {});
    ASSERT_NE(target.window(), 0u);
    ASSERT_NO_FATAL_FAILURE(start(hidden_settings("fakemic"), true, transcription.url()));
    ASSERT_NO_FATAL_FAILURE(activate(target.window()));
    platform::X11Clipboard clipboard(platform::X11Clipboard::Options{display_});
    ASSERT_TRUE(clipboard.write_text("what the user had copied").ok());
    const std::string speech = (home_.path() / "speech.wav").string();
    ASSERT_EQ(std::system(("espeak-ng -w '" + speech + "' 'held for three seconds'").c_str()), 0);

    std::chrono::steady_clock::time_point letting_go;
    ASSERT_NO_FATAL_FAILURE(toggle_with_a_long_held_stop(speech, &letting_go));

    const auto body = nth_shown(1);
    ASSERT_TRUE(body) << transcript();
    EXPECT_EQ(*body, "A key was still held down, so the text was not pasted. It is on the clipboard: paste it "
                     "with Ctrl+V.");
    EXPECT_GE(nth_shown_at(1), letting_go) << "shown while the keys were held";
    // Still there well after a paste's earlier text would have come back.
    std::this_thread::sleep_for(1500ms);
    auto held = clipboard.read_text();
    ASSERT_TRUE(held.ok()) << held.message();
    EXPECT_EQ(held.value(), std::optional<std::string>("Held for three seconds.")) << transcript();
    EXPECT_EQ(target.text(), "");
}

// The same with the default settings and the main window open. While the
// user dictates into another program's window, the main window behind it,
// the message reaches them as a notification once they let go of the keys.
// With the main window the active one it shows there only (the keys' grab
// took no focus from the window while they were held).
TEST_F(Notifications, AToggleStopHeldLongIsNotifiedUnlessTheMainWindowIsTheActiveOne) {
    test::TranscriptionService transcription("held for three seconds");
    ASSERT_NO_FATAL_FAILURE(start(R"({"microphone": "fakemic"})", false, transcription.url()));
    ASSERT_TRUE(wait_for_lines("[quorvel] CapsLock push-to-talk hook installed", 1)) << transcript();
    const unsigned long main = main_window();
    ASSERT_NE(main, 0u) << transcript();
    // A terminal: its paste keys (Ctrl+Shift+V) tell its message from the
    // one about a paste into the main window (Ctrl+V).
    test::PasteTarget terminal(display_, {"--class", "XTerm", "--terminal"});
    ASSERT_NE(terminal.window(), 0u);
    const std::string speech = (home_.path() / "speech.wav").string();
    ASSERT_EQ(std::system(("espeak-ng -w '" + speech + "' 'held for three seconds'").c_str()), 0);

    ASSERT_NO_FATAL_FAILURE(activate(main));
    ASSERT_NO_FATAL_FAILURE(toggle_with_a_long_held_stop(speech));

    ASSERT_NO_FATAL_FAILURE(activate(terminal.window()));
    ASSERT_TRUE(viewable(main)) << "the main window stays open behind the terminal";
    std::chrono::steady_clock::time_point letting_go;
    ASSERT_NO_FATAL_FAILURE(toggle_with_a_long_held_stop(speech, &letting_go));
    // Notifications go out in order: one about the first dictation would
    // come first.
    const auto first = nth_shown(1);
    ASSERT_TRUE(first) << transcript();
    EXPECT_EQ(*first, "A key was still held down, so the text was not pasted. It is on the clipboard: paste it "
                      "with Ctrl+Shift+V.");
    EXPECT_GE(nth_shown_at(1), letting_go) << "shown while the keys were held";
    EXPECT_EQ(shown().size(), 1u);
    EXPECT_EQ(lines_starting("[quorvel] Paste not typed"), 2u) << transcript();
}

// Caps Lock push-to-talk (the default) with a microphone that is gone, the
// main window open behind the window the user dictates into.
TEST_F(Notifications, ACapsLockStartThatFailsIsToldWhileTheMainWindowIsBehindAnotherWindow) {
    ASSERT_NO_FATAL_FAILURE(start(R"({"microphone": "no-such-microphone"})", false));
    ASSERT_TRUE(wait_for_lines("[quorvel] CapsLock push-to-talk hook installed", 1)) << transcript();
    const unsigned long main = main_window();
    ASSERT_NE(main, 0u) << transcript();
    test::PasteTarget target(display_, {});
    ASSERT_NE(target.window(), 0u);
    ASSERT_NO_FATAL_FAILURE(activate(target.window()));
    ASSERT_TRUE(viewable(main));

    std::unique_ptr<Display, int (*)(Display*)> own(XOpenDisplay(display_.c_str()), XCloseDisplay);
    ASSERT_NE(own, nullptr);
    const KeyCode caps_lock = XKeysymToKeycode(own.get(), XK_Caps_Lock);
    XTestFakeKeyEvent(own.get(), caps_lock, True, CurrentTime);
    XSync(own.get(), False);
    const auto body = nth_shown(1);
    XTestFakeKeyEvent(own.get(), caps_lock, False, CurrentTime);
    XSync(own.get(), False);
    ASSERT_TRUE(body) << transcript();
    EXPECT_EQ(*body, "Dictation did not start: Microphone 'no-such-microphone' not found");
}

TEST_F(Notifications, AnUnreadableSettingsFileIsToldOnceNamingTheKeptFile) {
    // Not a login start: the main window comes on screen, and no page
    // listens yet when the notice is told.
    ASSERT_NO_FATAL_FAILURE(start("{ this is not json", false));
    const auto body = nth_shown(1);
    ASSERT_TRUE(body) << transcript();
    const std::string kept = (data_dir_ / "config.json.bad").string();
    EXPECT_EQ(*body, "Your settings could not be read, so quorvel started with the default settings. The old "
                     "settings file is kept at " +
                         kept + ".");
    EXPECT_TRUE(std::filesystem::exists(kept));
    // Told once: nothing follows while the program runs on.
    ASSERT_TRUE(program_->wait_line(
        [](const std::string& l) { return l.rfind("[quorvel] Whisper model pre-warmed", 0) == 0 ||
                                          l.rfind("[quorvel] Pro:", 0) == 0; },
        test::kEventLimit))
        << transcript();
    EXPECT_EQ(shown().size(), 1u);
}

// A data folder whose name is in Latin-1 (not UTF-8) makes the notice's text
// no UTF-8: it still reaches the service, those bytes shown as U+FFFD, and
// the program writes no GLib critical about the call.
TEST_F(Notifications, ANoticeThatIsNotUtf8IsToldWithReplacementCharacters) {
    use_data_home(home_.path() / "donn\xE9" "es");
    // The web engine then keeps its own data in a folder relative to the
    // working directory: the test's home, not where the test was started.
    struct WorkingDirectory {
        std::filesystem::path before = std::filesystem::current_path();
        explicit WorkingDirectory(const std::filesystem::path& dir) { std::filesystem::current_path(dir); }
        ~WorkingDirectory() { std::filesystem::current_path(before); }
    };
    {
        WorkingDirectory in_home(home_.path());
        ASSERT_NO_FATAL_FAILURE(start("{ this is not json", false));
    }
    const auto body = nth_shown(1);
    ASSERT_TRUE(body) << transcript();
    EXPECT_TRUE(text::is_valid_utf8(*body)) << *body;
    const std::string kept = (home_.path() / "donn\xEF\xBF\xBD" "es" / "com.quorvel.app" / "config.json.bad").string();
    EXPECT_NE(body->find("The old settings file is kept at " + kept + "."), std::string::npos) << *body;
    EXPECT_TRUE(std::filesystem::exists(data_dir_ / "config.json.bad"));
    const std::string all = transcript();
    EXPECT_EQ(all.find("CRITICAL"), std::string::npos) << all;
}

// A store file that is no database (random bytes): the program runs on a
// store in memory, leaves the file as it was, and tells the user once where
// it is.
TEST_F(Notifications, AStoreThatCannotBeOpenedIsToldOnceNamingTheFile) {
    std::string noise;
    for (int i = 0; i < 8192; ++i) {
        noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
    }
    std::ofstream(data_dir_ / "quorvel.sqlite", std::ios::binary) << noise;
    ASSERT_NO_FATAL_FAILURE(start("{}", false));
    const auto body = nth_shown(1);
    ASSERT_TRUE(body) << transcript();
    EXPECT_EQ(*body, "Your history and learning could not be opened, so quorvel is not keeping them this session: "
                     "what you dictate now is gone when quorvel quits. The store file is left as it was at " +
                         (data_dir_ / "quorvel.sqlite").string() + ".");
    program_->stop();
    std::ifstream in(data_dir_ / "quorvel.sqlite", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), noise);
    EXPECT_EQ(shown().size(), 1u);
}

}  // namespace
}  // namespace quorvel
