// The focused-field readers for real: the reader process reads a GTK form
// in another process (tests/tools/form_target) through the accessibility
// bus, as the program does for form-aware formatting and the automatic
// learning watcher.
//
// Needs DISPLAY (Xvfb with openbox) and the accessibility bus, which
// scripts/test.sh starts (it then sets QUORVEL_REQUIRE_ACCESSIBILITY).
// Without them the test is skipped. One test, step after step: the steps
// share the display's keyboard focus.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forms/classify.hpp"
#include "platform/linux/atspi_field_reader.hpp"
#include "platform/linux/x11_frontmost_window.hpp"
#include "recorder/focused_field.hpp"
#include "support/desktop_process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::hex;
using test::kEventLimit;
using test::wait_until;

// An application's accessible objects are made on the first questions after
// its window shows, and a reader started anew connects to the accessibility
// bus first: on a machine whose cores are all busy either has taken longer
// than the event limit, and an application that answers past the reader's
// limit meanwhile is asked again only after a rest (seen taking over 60 s
// with every core busy).
constexpr auto kFirstReadLimit = 4 * kEventLimit;

const std::string kForm = std::string(QUORVEL_TEST_TOOLS_DIR) + "/form_target";

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

// A form window with `focus` focused, accessible (no NO_AT_BRIDGE).
class Form {
public:
    explicit Form(const std::string& focus)
        : child_({kForm, "--focus", focus, "--title", "form " + focus},
                 {{"NO_AT_BRIDGE", "0"}, {"GDK_BACKEND", "x11"}, {"ASAN_OPTIONS", "detect_leaks=0"}},
                 ChildProcess::Output::Lines) {
        ready_ = child_.wait_line([](const std::string& l) { return l.starts_with("ready "); }).has_value() &&
                 child_.wait_line([&](const std::string& l) { return l == "focus " + focus; }).has_value();
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return child_.pid(); }
    bool shows(const std::string& field, const std::string& hex_text) {
        return child_.wait_line([&](const std::string& l) { return l == "text " + field + " " + hex_text; })
            .has_value();
    }

private:
    ChildProcess child_;
    bool ready_ = false;
};

// Types `text` (no single quotes in it) into the focused window, as the
// user does, and waits until xdotool is done.
void type_text(const std::string& text) {
    ASSERT_EQ(std::system(("xdotool type --delay 5 '" + text + "'").c_str()), 0);
}

// Waits until a window of the process `pid` is frontmost, asking the window
// manager to activate it meanwhile: a new window is not always given the
// focus (the window manager may keep it where the user seemed busy last).
bool bring_to_front(platform::X11FrontmostWindow& windows, pid_t pid, std::chrono::milliseconds limit) {
    const std::string activate =
        "xdotool search --onlyvisible --pid " + std::to_string(pid) + " windowactivate >/dev/null 2>&1";
    return wait_until(
        [&] {
            const auto w = windows.query();
            if (w && w->pid == pid) {
                return true;
            }
            (void)std::system(activate.c_str());
            return false;
        },
        limit);
}

// The frontmost window, for a failure message.
std::string describe_frontmost(platform::X11FrontmostWindow& windows) {
    const auto w = windows.query();
    if (!w) {
        return "no window is frontmost";
    }
    return "frontmost: pid " + std::to_string(w->pid) + ", class \"" + w->app_name + "\", title \"" + w->title + "\"";
}

TEST(FieldReader, ReadsTheFocusedFieldOfAnotherApplication) {
    const std::string display = env_or("DISPLAY", "");
    const bool required = !env_or("QUORVEL_REQUIRE_ACCESSIBILITY", "").empty();
    if (display.empty() || !required) {
        GTEST_SKIP() << "needs a display and the accessibility bus (scripts/test.sh starts both)";
    }

    auto windows = std::make_shared<platform::X11FrontmostWindow>(display);
    auto reader = std::make_shared<platform::AtspiFieldReader>(
        platform::AtspiFieldReader::Options{.program = QUORVEL_FIELD_READER, .rest = 1s});
    ASSERT_TRUE(reader->start().ok());
    const FieldHintReader read_hint = field_hint_reader(windows, reader);
    const FocusedTextReader read_text = focused_text_reader(windows, reader);
    const auto frontmost_is = [&](pid_t pid) { return bring_to_front(*windows, pid, kEventLimit); };
    // The focused field's text once a read gives it. Each read is bound by
    // the reader's limits, which a busy machine can make an application miss
    // now and then (it then rests a moment): it is asked again, as the
    // program asks again at its next look.
    std::string last_error;
    const auto text_read = [&]() -> std::optional<FocusedText> {
        std::optional<FocusedText> text;
        wait_until(
            [&] {
                auto read = read_text();
                if (!read.ok()) {
                    last_error = read.message();
                } else if (read.value()) {
                    text = read.value();
                }
                return text.has_value();
            },
            kFirstReadLimit);
        return text;
    };

    // A labelled e-mail entry: its hint makes an e-mail field, and its text
    // is read as typed.
    {
        Form form("email");
        ASSERT_TRUE(form.ready());
        ASSERT_TRUE(frontmost_is(form.pid())) << describe_frontmost(*windows);
        std::optional<forms::FieldHint> hint;
        // An application can be read a moment after its window shows (its
        // accessible objects are made on the first questions).
        ASSERT_TRUE(wait_until([&] { return (hint = read_hint()).has_value(); }, kFirstReadLimit));
        EXPECT_EQ(hint->text_1, "E-mail address");
        EXPECT_EQ(hint->text_2, "name@example.com");
        EXPECT_EQ(hint->text_4, "text");
        EXPECT_FALSE(hint->is_password);
        EXPECT_EQ(forms::classify(*hint), forms::FieldKind::Email);

        type_text("ada@example.com");
        ASSERT_TRUE(form.shows("email", hex("ada@example.com")));
        const auto text = text_read();
        ASSERT_TRUE(text) << last_error;
        EXPECT_EQ(text->text, "ada@example.com");
    }

    // A password entry answers by its role alone: no text, no kind.
    {
        Form form("password");
        ASSERT_TRUE(form.ready());
        ASSERT_TRUE(frontmost_is(form.pid())) << describe_frontmost(*windows);
        std::optional<platform::FocusedElement> element;
        ASSERT_TRUE(wait_until(
            [&] {
                auto read = reader->read_focused(form.pid(), true);
                if (read.ok() && read.value()) element = read.value();
                return element.has_value();
            },
            kFirstReadLimit));
        EXPECT_TRUE(element->is_password);
        EXPECT_EQ(element->role, "password text");
        EXPECT_EQ(element->label, "");
        EXPECT_FALSE(element->text);
        std::optional<forms::FieldHint> hint;
        ASSERT_TRUE(wait_until([&] { return (hint = read_hint()).has_value(); }, kEventLimit));
        EXPECT_EQ(forms::classify(*hint), forms::FieldKind::None);
        std::optional<Result<std::optional<FocusedText>>> text;
        ASSERT_TRUE(wait_until(
            [&] {
                text = read_text();
                return text->ok();
            },
            kEventLimit))
            << text->message();
        EXPECT_FALSE(text->value());
    }

    // A text view's text over several lines; then the application stops
    // answering (SIGSTOP): the read fails at the reader's own limit on each
    // call, well within the program's limit on the answer, so the reader
    // process stays; the application rests, and once it runs again it is
    // read again.
    {
        Form form("notes");
        ASSERT_TRUE(form.ready());
        ASSERT_TRUE(frontmost_is(form.pid())) << describe_frontmost(*windows);
        ASSERT_TRUE(wait_until([&] { return read_hint().has_value(); }, kFirstReadLimit));
        type_text("first line");
        ASSERT_TRUE(form.shows("notes", hex("first line")));
        auto text = text_read();
        ASSERT_TRUE(text) << last_error;
        EXPECT_EQ(text->text, "first line");

        // On a busy machine the reader itself may now and then answer past
        // the program's limit all the same, and is then ended: the round is
        // run again, with the application read once more first. A reader
        // without a limit of its own never answers in time.
        bool answered_in_time = false;
        for (int round = 0; round < 5 && !answered_in_time; ++round) {
            SCOPED_TRACE("round " + std::to_string(round + 1));
            if (round > 0) {
                text = text_read();
                ASSERT_TRUE(text) << last_error;
            }
            const pid_t before = reader->reader_pid();
            ASSERT_GT(before, 0);
            ASSERT_EQ(kill(form.pid(), SIGSTOP), 0);
            const auto t0 = std::chrono::steady_clock::now();
            const auto stopped = read_text();
            const auto took = std::chrono::steady_clock::now() - t0;
            kill(form.pid(), SIGCONT);
            ASSERT_FALSE(stopped.ok());
            const auto hint_while_resting = read_hint();
            if (reader->reader_pid() != before) {
                std::printf("round %d: the reader answered past the limit, after %lld ms (%s)\n", round + 1,
                            static_cast<long long>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                            stopped.message().c_str());
                continue;
            }
            answered_in_time = true;
            EXPECT_FALSE(hint_while_resting) << "a resting application is not asked";
        }
        EXPECT_TRUE(answered_in_time) << "the reader waited past its limit: it was ended every time";
        // The reader itself is still there for every other application.
        EXPECT_GT(reader->reader_pid(), 0);
        const auto again = text_read();
        ASSERT_TRUE(again) << last_error;
        EXPECT_EQ(again->text, "first line");

        // A reader process that dies is started again.
        const pid_t first = reader->reader_pid();
        ASSERT_GT(first, 0);
        kill(first, SIGKILL);
        const auto after = text_read();
        ASSERT_TRUE(after) << last_error;
        EXPECT_EQ(after->text, "first line");
        EXPECT_NE(reader->reader_pid(), first);
    }
}

// A web page's form in Chromium: the label arrives as the field's name and
// the input type as an attribute.
TEST(FieldReader, ReadsAWebPageFieldInChromium) {
    const std::string display = env_or("DISPLAY", "");
    if (display.empty() || env_or("QUORVEL_REQUIRE_ACCESSIBILITY", "").empty()) {
        GTEST_SKIP() << "needs a display and the accessibility bus (scripts/test.sh starts both)";
    }
    ASSERT_EQ(std::system("command -v chromium >/dev/null"), 0) << "chromium is not installed";
    test::TempDir dir;
    const std::filesystem::path page = dir.path() / "form.html";
    std::ofstream(page) << "<!doctype html><title>web form</title>"
                           "<label for=e>Work address</label> "
                           "<input id=e type=email placeholder='you@work' autofocus> "
                           "<input id=p type=password aria-label='Secret'>";

    auto windows = std::make_shared<platform::X11FrontmostWindow>(display);
    auto reader = std::make_shared<platform::AtspiFieldReader>(
        platform::AtspiFieldReader::Options{.program = QUORVEL_FIELD_READER});
    const FieldHintReader read_hint = field_hint_reader(windows, reader);
    const FocusedTextReader read_text = focused_text_reader(windows, reader);

    // A browser exposes its pages only when asked to.
    ChildProcess browser({"chromium", "--no-sandbox", "--force-renderer-accessibility", "--no-first-run",
                          "--password-store=basic", "--disable-gpu", "--user-data-dir=" + (dir.path() / "profile").string(),
                          "--app=file://" + page.string()},
                         {}, ChildProcess::Output::Discard);
    // A browser's first start with a fresh profile is slow, and slower still
    // on a busy machine.
    ASSERT_TRUE(bring_to_front(*windows, browser.pid(), 4 * kEventLimit))
        << "the browser's window did not come up; " << describe_frontmost(*windows);
    // The page's accessible tree is built on the first question after the
    // page loaded: on a machine whose cores are all busy that has taken
    // over a minute.
    std::optional<forms::FieldHint> hint;
    ASSERT_TRUE(wait_until(
        [&] {
            hint = read_hint();
            return hint && hint->text_3 == "email";
        },
        4 * kEventLimit))
        << "no e-mail field read from the page; " << describe_frontmost(*windows) << "; last hint: "
        << (hint ? "\"" + hint->text_1 + "\", \"" + hint->text_2 + "\", \"" + hint->text_3 + "\"" : "none");
    EXPECT_EQ(hint->text_1, "Work address");
    EXPECT_EQ(hint->text_2, "you@work");
    EXPECT_EQ(forms::classify(*hint), forms::FieldKind::Email);

    // Letters typed into the page come back through the field's text. The
    // keys go to the window that has the keyboard focus: should the field
    // still be empty after a while (the browser's window lost the focus in
    // between, or took the keys before it was ready), it is brought to the
    // front and the letters are typed once more.
    type_text("bob");
    std::string last_read = "no read yet";
    bool typed_again = false;
    const auto typed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(
        [&] {
            auto read = read_text();
            if (!read.ok()) {
                last_read = "error: " + read.message();
                return false;
            }
            if (!read.value()) {
                last_read = "no editable element focused";
                return false;
            }
            const std::string& value = read.value()->text;
            last_read = "\"" + value + "\"";
            if (value == "bob" || (typed_again && value == "bobbob")) return true;
            if (value.empty() && !typed_again && std::chrono::steady_clock::now() - typed_at > kEventLimit / 2) {
                typed_again = true;
                (void)bring_to_front(*windows, browser.pid(), kEventLimit);
                type_text("bob");
            }
            return false;
        },
        2 * kEventLimit))
        << "the typed letters were not read back; last read: " << last_read << (typed_again ? " (typed twice)" : "")
        << "; " << describe_frontmost(*windows);

    ASSERT_EQ(std::system("xdotool key Tab"), 0);
    ASSERT_TRUE(wait_until(
        [&] {
            hint = read_hint();
            return hint && hint->is_password;
        },
        kEventLimit))
        << "the password field was not recognised";
    std::optional<Result<std::optional<FocusedText>>> password;
    ASSERT_TRUE(wait_until(
        [&] {
            password = read_text();
            return password->ok();
        },
        kEventLimit))
        << password->message();
    EXPECT_FALSE(password->value());
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Figures for scripts/measure-field-reader.sh; skipped in the test run.
TEST(FieldReader, MeasureReadTimes) {
    const int rounds = std::atoi(env_or("QUORVEL_MEASURE_ROUNDS", "0").c_str());
    const std::string display = env_or("DISPLAY", "");
    if (rounds <= 0 || display.empty()) {
        GTEST_SKIP() << "set QUORVEL_MEASURE_ROUNDS (and run under scripts/measure-field-reader.sh) to measure";
    }
    platform::AtspiFieldReader reader({.program = env_or("QUORVEL_FIELD_READER_PROGRAM", QUORVEL_FIELD_READER),
                                       .rest = 1ms});
    ASSERT_TRUE(reader.start().ok());
    Form form("notes");
    ASSERT_TRUE(form.ready());
    type_text("a few words to read back");
    ASSERT_TRUE(form.shows("notes", hex("a few words to read back")));
    const auto read_once = [&] {
        auto read = reader.read_focused(form.pid(), true);
        return read.ok() && read.value() && read.value()->text == "a few words to read back";
    };
    ASSERT_TRUE(wait_until(read_once, kEventLimit));

    std::vector<double> warm;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(read_once());
        warm.push_back(ms_since(t0));
    }
    ASSERT_EQ(kill(form.pid(), SIGSTOP), 0);
    std::vector<double> stopped;
    for (int i = 0; i < std::min(rounds, 5); ++i) {
        std::this_thread::sleep_for(5ms);  // past the 1 ms rest
        const auto t0 = std::chrono::steady_clock::now();
        const bool failed = !reader.read_focused(form.pid(), true).ok();
        stopped.push_back(ms_since(t0));
        EXPECT_TRUE(failed);
    }
    kill(form.pid(), SIGCONT);

    const auto print = [](const char* what, const std::vector<double>& values) {
        std::printf("   %s median %.1f, max %.1f, runs %zu\n", what, median(values),
                    *std::max_element(values.begin(), values.end()), values.size());
    };
    print("warm read of the focused field (ms):       ", warm);
    print("read with the application stopped (ms):    ", stopped);
}

}  // namespace
}  // namespace quorvel
