// The setup step over fake windows, tray and hotkeys: its order and log
// lines, the failures it survives and the one it does not; the window
// geometry; the close, tray and arming handlers; the internal listeners;
// and the stand-in hotkeys' auto-stop task.
#include "shell/setup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analytics.hpp"
#include "app_state.hpp"
#include "platform/fake/fake_audio_input.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_hotkeys.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/memory_credential_store.hpp"
#include "support/dictation_rig.hpp"
#include "support/fake_app_handle.hpp"
#include "support/output_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::shell {
namespace {

using namespace std::chrono_literals;
using platform::Display;
using platform::TrayIconEvent;
using platform::WindowShape;
using platform::WindowSpec;
using test::FakeAppHandle;
using test::TempDir;

using test::capture;
using test::eventually;
using test::Lines;
using test::Output;

// ---- fakes ----

// An engine for the model pre-warm; loading can be made to fail.
class LoadProbe final : public Transcriber {
public:
    // The pre-warm calls this from a thread of its own while the test may be reading, hence the
    // lock. The path is kept as text because a test compares its trailing separator.
    Status ensure_loaded(const std::filesystem::path& model_path) override {
        std::lock_guard<std::mutex> g(mu_);
        paths_.push_back(model_path.string());
        return ok_status();
    }
    // The setup step only loads the engine. An error here makes an unexpected transcription show
    // up as a failure instead of an empty text.
    Result<TranscribeResult> transcribe_blocking(std::vector<float>, TranscribeOptions) override {
        return make_error("not a transcriber");
    }
    // The any holds a plain LoadProbe pointer, so a cast has to name exactly that type, and the
    // pointer does not keep the engine alive.
    std::any as_any() override { return this; }
    // Returns a copy made under the lock, so the caller can go through it while the pre-warm
    // thread adds to the original.
    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> g(mu_);
        return paths_;
    }

private:
    std::mutex mu_;
    std::vector<std::string> paths_;
};

// A shared journal of what the hotkeys and the listener registration saw.
class Journal {
public:
    // One lock around one list gives entries from different sources a single order, which is what
    // lets a test say that a listener was registered before the hook started.
    void add(std::string entry) {
        std::lock_guard<std::mutex> g(mu_);
        entries_.push_back(std::move(entry));
    }
    Lines entries() {
        std::lock_guard<std::mutex> g(mu_);
        return entries_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        entries_.clear();
    }

private:
    std::mutex mu_;
    Lines entries_;
};

// Notes calls in the journal and starts no task or hook, so a test sees what was asked for and in
// which order. unavailable_shortcuts() leaves no entry: it is a query, and the journal is compared
// as a whole.
class RecordingHotkeys final : public HotkeyControl {
public:
    explicit RecordingHotkeys(Journal& journal) : journal_(journal) {}

    Status register_hotkeys(const AppHandlePtr&, AppState&) override {
        journal_.add("register_hotkeys");
        // The entry above is written before this check, so a registration that fails still shows
        // in the journal.
        if (register_error) {
            return make_error(*register_error);
        }
        return ok_status();
    }
    std::vector<RefusedShortcut> register_each(const AppHandlePtr&, AppState&, const Settings&) override {
        journal_.add("register_each");
        return refused;
    }
    std::vector<RefusedShortcut> unavailable_shortcuts(AppState&) override { return refused; }
    void start_capslock_hook(const AppHandlePtr&) override { journal_.add("start_capslock_hook"); }
    void stop_capslock_hook() override { journal_.add("stop_capslock_hook"); }
    void set_capture_active(const AppHandlePtr&, bool active) override {
        // The two directions get different entries, so turning the capture on and off again cannot
        // be mistaken for two calls the same way.
        journal_.add(active ? "capture_on" : "capture_off");
    }
    void start_auto_stop_task(const AppHandlePtr&) override { journal_.add("auto_stop_task"); }
    void start_capslock_press_task(const AppHandlePtr&) override { journal_.add("capslock_press_task"); }
    void start_capslock_release_task(const AppHandlePtr&) override { journal_.add("capslock_release_task"); }

    // Both fields are set by a test before the setup step runs. Left alone they mean success: no
    // error, and an empty list of refused shortcuts.
    std::optional<std::string> register_error;
    std::vector<RefusedShortcut> refused;

private:
    Journal& journal_;
};

// An application state over fakes, and the shell services around it.
class SetupRig {
public:
    SetupRig() {
        // The rate and channel count given here come back in the expected log line, "Audio
        // prewarmed (16000 Hz, 1 ch, mic='default')".
        input->set_devices({platform::FakeAudioInput::Device{"Built-in", {16000, 1}, true, {}, {}}});
        testing::internal::CaptureStdout();  // the store's migration lines
        auto opened = Db::open(dir.path());
        // The capture ends before the result is looked at. Were it still open when the constructor
        // throws, the next capture would abort the run, since googletest allows one standard
        // output capture at a time.
        testing::internal::GetCapturedStdout();
        if (!opened) {
            // ASSERT macros return from the function, which a constructor cannot do with them, so
            // a store that does not open is reported by throwing and fails the test that builds
            // the rig.
            throw std::runtime_error(opened.message());
        }
        DictationDesktop desktop = DictationDesktop::over(input, std::make_shared<platform::FakeClipboard>(),
                                                          std::make_shared<platform::FakeKeySender>(),
                                                          std::make_shared<platform::FakeFrontmostWindow>());
        Settings settings;
        settings.microphone = "default";
        state = std::make_unique<AppState>(engine, opened.value(), std::move(desktop), settings, dir.path());
        // The services refer to the state, windows and tray of this rig instead of owning them,
        // and the listener function keeps the rig's address. The closing values are the icon flag,
        // a generous limit for opening the microphone, and no tell_user and no key_labels; tests
        // that need those fill them in before run().
        services = std::make_unique<ShellServices>(ShellServices{
            *state, app, windows, tray, hotkeys,
            [this](std::string event, std::function<void()> handler) {
                // Registration goes into the same journal as the hotkey calls. The name is read
                // here first because it is moved into the list two lines further down.
                journal.add("listen " + event);
                std::lock_guard<std::mutex> g(mu_);
                listeners_.emplace_back(std::move(event), std::move(handler));
            },
            true, 10000ms, {}, {}});
        // The shell creates the configured main window before the setup step.
        WindowSpec main;
        // This is why the window calls expected by the tests below start with "create main", even
        // where the setup step stops at once.
        main.label = "main";
        main.page = "index.html";
        (void)windows.create_window(main);
    }
    // A copy would hold services that still point into the first rig, so copying is ruled out.
    SetupRig(const SetupRig&) = delete;
    SetupRig& operator=(const SetupRig&) = delete;

    // Changes the settings in place under their lock. Call it before run(), which reads them; the
    // lock is given back on return. When the lock is poisoned, the ASSERT leaves this helper only,
    // so the test goes on with the old settings but is marked as failed.
    void update(const std::function<void(Settings&)>& change) {
        auto held = state->settings.lock();
        ASSERT_TRUE(held);
        change(**held);
    }

    // Runs the setup step and waits until the model pre-warm thread ended
    // (it lets go of the engine), so that its line is in the output.
    Status run(bool startup_flag, Output* output = nullptr) {
        Status result;
        Output o = capture([&] {
            result = run_setup(*services, startup_flag);
            // The rig holds one reference to the engine and the state was given another. A count
            // above 2 therefore means that the pre-warm thread still has its own, and its line
            // could come after the capture has closed.
            EXPECT_TRUE(eventually([&] { return engine.use_count() <= 2; })) << "the model pre-warm never ended";
        });
        if (output != nullptr) {
            *output = std::move(o);
        }
        return result;
    }

    // Plays the part of the event source: runs the handlers registered under exactly this name, in
    // the order of their registration. An unknown name runs nothing.
    void fire(const std::string& event) {
        std::vector<std::function<void()>> handlers;
        {
            // The handlers are copied under the lock and called after it is released, so a handler
            // that registers another listener does not wait for a lock its own caller holds.
            std::lock_guard<std::mutex> g(mu_);
            for (const auto& [name, handler] : listeners_) {
                if (name == event) {
                    handlers.push_back(handler);
                }
            }
        }
        for (const auto& h : handlers) {
            h();
        }
    }

    // Joins label and script into one text, so that a comparison checks the order, the target view
    // and the exact script together.
    Lines script_lines() {
        Lines out;
        for (const auto& s : app->scripts()) {
            out.push_back(s.label + ": " + s.script);
        }
        return out;
    }

    // The order of these members matters. They are destroyed from the last to the first, so the
    // services go before what they refer to, and the temporary directory goes last, after the
    // state whose database lies in it.
    TempDir dir;
    std::shared_ptr<platform::FakeAudioInput> input = std::make_shared<platform::FakeAudioInput>();
    std::shared_ptr<LoadProbe> engine = std::make_shared<LoadProbe>();
    std::unique_ptr<AppState> state;
    std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
    platform::FakeWindowSystem windows;
    platform::FakeTray tray;
    Journal journal;
    // Keeps a reference to the journal, which therefore has to be declared above it.
    std::shared_ptr<RecordingHotkeys> hotkeys = std::make_shared<RecordingHotkeys>(journal);
    std::unique_ptr<ShellServices> services;

private:
    // Guards listeners_ alone; the journal has its own lock.
    std::mutex mu_;
    std::vector<std::pair<std::string, std::function<void()>>> listeners_;
};

// Position, size and scale, in that order. Position and size are divided by the scale before a
// window is placed: kRetina starts at 1440 / 2 = 720 and measures 1440 by 900 in the units of the
// overlay positions.
const Display kLaptop{0, 0, 1440, 900, 1};
const Display kRetina{1440, 0, 2880, 1800, 2};

// Compared character for character with what the overlay views are given. The script looks for the
// element first, so a page without a microphone button runs it without an error.
const std::string kArmOn = "var m=document.getElementById('mic');if(m)m.classList.add('is-arming');";
const std::string kArmOff = "var m=document.getElementById('mic');if(m)m.classList.remove('is-arming');";

// ---- window geometry and properties ----

TEST(WindowGeometry, OneOverlayPerDisplayCentredAtTheBottom) {
    // The third display has a negative origin and a fractional scale. Its left edge is -1920 / 1.5
    // = -1280 and its width 1920 / 1.5 = 1280, so the overlay starts at -1280 + 616 = -664. Its
    // vertical place is -133.33 + 720 - 112, about 474.67. Labels count from 2 after the first
    // plain "overlay".
    const auto placed = overlay_placements({kLaptop, kRetina, Display{-1920, -200, 1920, 1080, 1.5}});
    ASSERT_EQ(placed.size(), 3u);
    EXPECT_EQ(placed[0].label, "overlay");
    EXPECT_DOUBLE_EQ(placed[0].x, 696);  // (1440 - 48) / 2
    EXPECT_DOUBLE_EQ(placed[0].y, 788);  // 900 - 112
    EXPECT_EQ(placed[1].label, "overlay-2");
    EXPECT_DOUBLE_EQ(placed[1].x, 1416);  // 1440/2 + (2880/2 - 48) / 2
    EXPECT_DOUBLE_EQ(placed[1].y, 788);   // 1800/2 - 112
    EXPECT_EQ(placed[2].label, "overlay-3");
    EXPECT_DOUBLE_EQ(placed[2].x, -1280 + (1280 - 48) * 0.5);
    EXPECT_DOUBLE_EQ(placed[2].y, -200 / 1.5 + 720 - 112);
    // No displays give no placements. The fallback overlay comes from the setup step, not from
    // this function.
    EXPECT_TRUE(overlay_placements({}).empty());
}

// The expected values follow from x = (width / scale - 720) / 2 and y = height / scale - 220. A
// display of 2560 by 1600 at scale 2 gives (1280 - 720) / 2 = 280 and 800 - 220 = 580. Converting
// a double outside the range of an integer is undefined in C++, so the not-a-number, infinite and
// huge cases pin the results the function has to produce itself: 0, or the nearer limit.
TEST(WindowGeometry, CaptionsSitOnThePrimaryDisplayCutTowardZeroAndClamped) {
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string what;
        std::optional<Display> primary;
        std::pair<std::int32_t, std::int32_t> expected;
    };
    // Cutting toward zero differs from rounding down on the negative side: width 717 gives -1.5,
    // which becomes -1 and not -2, and width 719 gives -0.5, which becomes 0. In the last case
    // both values pass the limit 2147483647 by little: (4294968100 - 720) / 2 = 2147483690, and
    // 2147483900 - 220 = 2147483680.
    const std::vector<Case> cases = {
        {"no primary display", std::nullopt, {300, 700}},
        {"2560x1600 at scale 2", Display{0, 0, 2560, 1600, 2}, {280, 580}},
        {"the display's position is not added", Display{5000, 300, 2560, 1600, 2}, {280, 580}},
        {"fractions cut toward zero", Display{0, 0, 1441, 1000.9, 1}, {360, 780}},
        {"negative fractions cut toward zero", Display{0, 0, 719, 219.5, 1}, {0, 0}},
        {"small display goes negative", Display{0, 0, 717, 100, 1}, {-1, -120}},
        {"scale 0 and size 0: not a number", Display{0, 0, 0, 0, 0}, {0, 0}},
        {"scale 0: infinite", Display{0, 0, 1000, -1000, 0}, {kMax, kMin}},
        {"NaN size", Display{0, 0, kNaN, kNaN, 1}, {0, 0}},
        {"infinite size", Display{0, 0, kInf, -kInf, 1}, {kMax, kMin}},
        {"huge size", Display{0, 0, 1e300, -1e300, 1}, {kMax, kMin}},
        {"just beyond the range", Display{0, 0, 4294968100.0, 2147483900.0, 1}, {kMax, kMax}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(captions_position(c.primary), c.expected) << c.what;
    }
}

// Whole specs are compared, so a property not set here is checked as well: it has to keep the
// default of WindowSpec. Setting one more property in the shell fails this test until the expected
// spec says so too.
TEST(WindowSpecs, OverlayFixupAndCaptionsProperties) {
    WindowSpec overlay;
    overlay.label = "overlay-2";
    overlay.page = "src/overlay.html";
    overlay.width = 48;
    overlay.height = 48;
    overlay.x = 1416;
    overlay.y = 788;
    overlay.resizable = false;
    overlay.decorations = false;
    overlay.transparent = true;
    overlay.shape = WindowShape::disc;
    overlay.always_on_top = true;
    overlay.focused = false;
    overlay.focusable = false;
    overlay.shadow = false;
    EXPECT_EQ(overlay_window_spec("overlay-2", 1416, 788), overlay);

    WindowSpec fixup;
    fixup.label = "fixup";
    fixup.page = "src/fixup.html";
    fixup.title = "Teach quorvel a correction";
    fixup.width = 640;
    fixup.height = 480;
    // The fix-up and captions windows are created hidden, while the overlay keeps the default
    // visibility. The log lines of the setup step mark the same two as hidden.
    fixup.visible = false;
    fixup.always_on_top = true;
    EXPECT_EQ(fixup_window_spec(), fixup);

    WindowSpec captions;
    captions.label = "captions";
    captions.page = "src/captions.html";
    captions.width = 720;
    captions.height = 110;
    captions.x = 280;
    captions.y = 580;
    captions.resizable = false;
    captions.visible = false;
    captions.decorations = false;
    captions.transparent = true;
    // The captions and the overlay are both transparent but differ in shape: painted here, a disc
    // for the overlay.
    captions.shape = WindowShape::painted;
    captions.always_on_top = true;
    captions.focused = false;
    captions.shadow = false;
    EXPECT_EQ(captions_window_spec(280, 580), captions);
}

// ---- the setup step ----

TEST(Setup, RunsEveryStepInOrderWithItsLines) {
    SetupRig rig;
    rig.windows.set_displays(std::vector<Display>{kLaptop, kRetina});
    // The primary display is deliberately not one of the two listed above. The captions at (280,
    // 580) can then come only from the primary query, and the overlay places only from the list.
    rig.windows.set_primary(std::optional<Display>(Display{0, 0, 2560, 1600, 2}));

    Output o;
    ASSERT_TRUE(rig.run(false, &o));
    // The whole output is compared, so the order of the lines is part of the test. The engine's
    // line can stand last because run() waits for the pre-warm thread before the capture ends.
    EXPECT_EQ(o.out, (Lines{
                         "[quorvel] Tray icon created",
                         "[quorvel] Overlay window created: overlay",
                         "[quorvel] Overlay window created: overlay-2",
                         "[quorvel] Fix-up window created (hidden)",
                         "[quorvel] Captions window created (hidden)",
                         "[quorvel] Global shortcuts registered successfully",
                         "[quorvel] Audio prewarmed (16000 Hz, 1 ch, mic='default')",
                         "[quorvel] Pro: cloud-only transcription, no local engine",
                         "[quorvel] Whisper model pre-warmed",
                     }));
    EXPECT_EQ(o.err, Lines{});

    EXPECT_EQ(rig.windows.calls(),
              (Lines{"create main", "maximize main", "displays", "create overlay", "create overlay-2", "create fixup",
                     "primary_display", "create captions", "ignore_cursor captions"}));
    // These are the places worked out in the geometry test above for the same two displays.
    EXPECT_EQ(rig.windows.window("overlay")->spec, overlay_window_spec("overlay", 696, 788));
    EXPECT_EQ(rig.windows.window("overlay-2")->spec, overlay_window_spec("overlay-2", 1416, 788));
    EXPECT_EQ(rig.windows.window("fixup")->spec, fixup_window_spec());
    EXPECT_EQ(rig.windows.window("captions")->spec, captions_window_spec(280, 580));
    // Set by a separate call after the creation, which is why "ignore_cursor captions" follows
    // "create captions" in the list of calls.
    EXPECT_TRUE(rig.windows.window("captions")->ignores_cursor);
    EXPECT_FALSE(rig.windows.window("fixup")->visible);
    EXPECT_TRUE(rig.windows.window("main")->visible);
    EXPECT_TRUE(rig.windows.window("main")->maximized);

    ASSERT_EQ(rig.tray.menu.size(), 2u);
    EXPECT_EQ(rig.tray.menu[0].id, "show");
    EXPECT_EQ(rig.tray.menu[0].text, "Show quorvel");
    EXPECT_EQ(rig.tray.menu[1].id, "quit");
    EXPECT_EQ(rig.tray.menu[1].text, "Quit quorvel");
    ASSERT_TRUE(rig.tray.icon);
    EXPECT_EQ(rig.tray.icon->id, "quorvel-tray");
    // The three escaped bytes are the UTF-8 form of a long dash, written out so that the
    // comparison does not depend on the encoding of the source file.
    EXPECT_EQ(rig.tray.icon->tooltip, "quorvel \xE2\x80\x94 Don't whisper. SHOUT.");
    EXPECT_TRUE(rig.tray.icon->with_icon);
    EXPECT_FALSE(rig.tray.icon->menu_on_left_click);

    // Hotkeys, then the five listeners in order, then the hook that emits
    // their events (the default push-to-talk key is Caps Lock).
    EXPECT_EQ(rig.journal.entries(),
              (Lines{"register_each", "listen recording://auto-stop", "listen capslock://arming",
                     "listen capslock://disarm", "listen capslock://press", "listen capslock://release",
                     "start_capslock_hook"}));

    // The microphone is open, and the engine was loaded from the data
    // directory named with a trailing separator.
    EXPECT_EQ(rig.input->opens(), 1u);
    // A comparison of path objects could treat the separator loosely, so the recorded text is
    // compared instead.
    EXPECT_EQ(rig.engine->paths(), Lines{rig.dir.path().string() + "/"});

    // The tray's handlers are the shell's.
    (void)rig.windows.hide("main");
    // The window was hidden just before, so being visible again proves that the click reached the
    // shell's handler.
    rig.tray.on_icon(TrayIconEvent::LeftClickReleased);
    EXPECT_TRUE(rig.windows.window("main")->visible);
    Output quit = capture([&] { rig.tray.on_menu("quit"); });
    EXPECT_EQ(quit.out,
              (Lines{"[quorvel] Quit requested from tray", "[quorvel] Quitting: quit chosen in the tray menu"}));
    EXPECT_EQ(rig.windows.exit_code(), 0);
}

TEST(Setup, AFailingTrayMenuEndsTheStepAndNothingAfterItRuns) {
    SetupRig rig;
    rig.windows.set_displays(std::vector<Display>{kLaptop});
    // The menu is the one part of the tray that setup cannot do without; a failing icon, tested
    // next, is merely logged.
    rig.tray.fail_menu("cannot create menu item \"show\"");
    Output o;
    Status st = rig.run(false, &o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.message(), "cannot create menu item \"show\"");
    EXPECT_EQ(o.out, Lines{});
    EXPECT_EQ(o.err, Lines{});
    EXPECT_FALSE(rig.tray.icon);
    // The main window is dealt with before the tray, so it is already maximized when the step
    // ends. No displays were asked for and no other window was created.
    EXPECT_EQ(rig.windows.calls(), (Lines{"create main", "maximize main"}));
    EXPECT_EQ(rig.journal.entries(), Lines{});
    EXPECT_EQ(rig.input->opens(), 0u);
    EXPECT_TRUE(rig.engine->paths().empty());
}

// Makes the optional steps fail in a single run, so it also shows that one failure does not keep a
// later step from running. Each step's error has a fixed place in the output, and the steps that
// still succeed log to standard output as usual.
TEST(Setup, FailuresOfTheOtherStepsAreLoggedAndSetupGoesOn) {
    SetupRig rig;
    rig.windows.set_displays(std::vector<Display>{kLaptop, kRetina});
    rig.tray.fail_icon("no status area");
    // The failure is tied to the label, so the second display still gets its overlay.
    rig.windows.fail("create", "overlay", "no visual");
    rig.windows.fail("create", "fixup", "out of memory");
    rig.windows.fail("create", "captions", "no compositor");
    rig.windows.fail("maximize", "main", "not allowed");  // ignored, not logged
    rig.hotkeys->refused = {{"toggle", "CmdOrCtrl+Alt+KeyJ", "CmdOrCtrl+Alt+KeyJ is already taken by another application"}};
    rig.input->set_devices({platform::FakeAudioInput::Device{"Built-in", {16000, 1}, true, {}, "device busy"}});
    rig.update([](Settings& s) {
        s.login_startup = true;
        // The folder does not exist, which takes the engine step down its "not downloaded yet"
        // path instead of loading.
        s.model_dir = "  /nonexistent/models \t";
    });

    Output o;
    ASSERT_TRUE(rig.run(false, &o));
    // Two lines of an ordinary run are absent: the tray icon's, and the one about registered
    // shortcuts, which is withheld as soon as a single shortcut is refused.
    EXPECT_EQ(o.out, (Lines{
                         "[quorvel] Overlay window created: overlay-2",
                         "[quorvel] Pro: cloud-only transcription, no local engine",
                         "[quorvel] Skipping pre-warm: model not downloaded yet",
                     }));
    // Has to be an ASSERT: the checks below index into the list and would read past its end if a
    // line were lacking.
    ASSERT_EQ(o.err.size(), 7u) << testing::PrintToString(o.err);
    EXPECT_EQ(o.err[0], "[quorvel] Failed to create tray icon: no status area");
    EXPECT_EQ(o.err[1], "[quorvel] Failed to create overlay: no visual");
    EXPECT_EQ(o.err[2], "[quorvel] Failed to create fix-up window: out of memory");
    EXPECT_EQ(o.err[3], "[quorvel] Failed to create captions window: no compositor");
    EXPECT_EQ(o.err[4],
              "[quorvel] Failed to enable login startup: Login startup is only supported on Windows right now");
    EXPECT_EQ(o.err[5],
              "[quorvel] ERROR: Toggle shortcut Ctrl+Alt+J is already taken by another application. The other "
              "shortcuts work; choose another one for this action in the Recording section.");
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // What follows is worded by the audio code, and only the device's own message is looked for in
    // it.
    EXPECT_EQ(o.err[6].rfind("[quorvel] Audio prewarm failed (will fall back to lazy open): ", 0), 0u) << o.err[6];
    EXPECT_NE(o.err[6].find("device busy"), std::string::npos) << o.err[6];

    // No window for a failed creation, and the captions window is not asked
    // to ignore the cursor.
    EXPECT_FALSE(rig.windows.has_window("overlay"));
    EXPECT_FALSE(rig.windows.has_window("captions"));
    const Lines calls = rig.windows.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ignore_cursor captions"), 0);
    // The hook is the last hotkey step, so finding it at the end shows that setup got all the way
    // there.
    EXPECT_EQ(rig.journal.entries().back(), "start_capslock_hook");
}

// An empty answer and a failed query have to lead to the same result: one overlay at (680, 830),
// the captions at (300, 700), and no error line, since a machine without a known display is not
// treated as a failure.
TEST(Setup, WithoutDisplaysOneOverlayAndTheCaptionsAtTheirFallbackPlaces) {
    struct Case {
        std::string what;
        // Held as results, not plain lists, so that one table can carry both an answer and an
        // error.
        Result<std::vector<Display>> displays;
        Result<std::optional<Display>> primary;
    };
    const std::vector<Case> cases = {
        {"empty lists", std::vector<Display>{}, std::optional<Display>{}},
        {"queries fail", make_error("no screen"), make_error("no screen")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetupRig rig;
        rig.windows.set_displays(c.displays);
        rig.windows.set_primary(c.primary);
        Output o;
        ASSERT_TRUE(rig.run(false, &o));
        ASSERT_GE(o.out.size(), 2u);
        // Index 0 is the tray icon's line. The fallback overlay is announced without a label,
        // unlike the overlays made for a display.
        EXPECT_EQ(o.out[1], "[quorvel] Overlay window created");
        EXPECT_EQ(rig.windows.labels(), (Lines{"main", "overlay", "fixup", "captions"}));
        EXPECT_EQ(rig.windows.window("overlay")->spec, overlay_window_spec("overlay", 680, 830));
        EXPECT_EQ(rig.windows.window("captions")->spec, captions_window_spec(300, 700));
        EXPECT_EQ(o.err, Lines{});
    }

    SetupRig failing;
    failing.windows.fail("create", "overlay", "no visual");
    Output o;
    ASSERT_TRUE(failing.run(false, &o));
    EXPECT_EQ(o.err, Lines{"[quorvel] Failed to create overlay: no visual"});
}

// The window stays hidden only when both conditions hold: the program was started at login, and
// the user asked for that. Either one alone leaves it visible, and the four cases cover each
// combination.
TEST(Setup, TheMainWindowIsHiddenOnlyAfterALoginStartThatAsksForIt) {
    struct Case {
        bool startup_flag;
        bool start_hidden;
        bool hidden;
    };
    const std::vector<Case> cases = {
        {true, true, true},
        {true, false, false},
        {false, true, false},
        {false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "startup " << c.startup_flag << ", startHiddenOnLogin " << c.start_hidden);
        SetupRig rig;
        rig.update([&](Settings& s) { s.start_hidden_on_login = c.start_hidden; });
        ASSERT_TRUE(rig.run(c.startup_flag));
        auto main = rig.windows.window("main");
        EXPECT_EQ(main->visible, !c.hidden);
        // A window that stays hidden is not maximized either, so both properties follow the same
        // condition.
        EXPECT_EQ(main->maximized, !c.hidden);
    }

    // A failing hide is logged; without a main window the step is skipped.
    SetupRig failing;
    failing.windows.fail("hide", "main", "window is busy");
    Output o;
    ASSERT_TRUE(failing.run(true, &o));
    EXPECT_EQ(o.err, Lines{"[quorvel] Failed to hide startup main window: window is busy"});

    SetupRig headless;
    // A second window system in which no main window was created. The rig cannot be used as it is,
    // because its constructor always makes one.
    platform::FakeWindowSystem empty;
    // Built by hand to bring in that empty window system. The listeners are thrown away, and the
    // icon flag is false, which shows up below as a tray icon without an image.
    ShellServices services{*headless.state, headless.app, empty, headless.tray, headless.hotkeys,
                           [](std::string, std::function<void()>) {}, false, 10000ms, {}, {}};
    Output h = capture([&] {
        EXPECT_TRUE(run_setup(services, true));
        // run() would have waited for the pre-warm thread, but it uses the rig's own services, so
        // the wait is repeated here. It also keeps the thread from outliving these local objects.
        EXPECT_TRUE(eventually([&] { return headless.engine.use_count() <= 2; }));
    });
    const Lines calls = empty.calls();
    // The first call is the query for displays: with no main window, neither hiding nor maximizing
    // was tried, although the start-up flag was set.
    EXPECT_EQ(calls.front(), "displays");
    ASSERT_TRUE(headless.tray.icon);
    EXPECT_FALSE(headless.tray.icon->with_icon);
}

// Notices are messages collected before there was anyone to show them to. The first part checks
// their place and number, the second what happens when the notification service answers that it
// showed nothing, and the third that they stay put when there is no one to tell.
TEST(Setup, NoticesKeptSinceStartUpAreToldOnceBeforeAnyOtherStep) {
    struct Case {
        const char* name;
        bool startup_flag;
        bool start_hidden;
        bool menu_fails;
    };
    const std::vector<Case> cases = {
        {"main window shown", false, false, false},
        {"main window hidden at a login start", true, true, false},
        {"start-up ended by the tray menu", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupRig rig;
        rig.update([&](Settings& s) { s.start_hidden_on_login = c.start_hidden; });
        if (c.menu_fails) {
            rig.tray.fail_menu("cannot create menu item \"show\"");
        }
        add_pending_notice(*rig.state, "Your settings could not be read and were reset.");
        add_pending_notice(*rig.state, "second");
        // The answer callback is ignored here, as with a service that never reports back; this
        // part looks only at when the messages are handed over.
        rig.services->tell_user = [&rig](const std::string& message, platform::DesktopNotifications::Answer) {
            rig.journal.add("tell " + message);
        };
        (void)rig.run(c.startup_flag);
        const Lines entries = rig.journal.entries();
        // Keeps the range of two entries below inside the list.
        ASSERT_GE(entries.size(), 2u);
        // They come before every hotkey and listener entry, and also when the tray menu ends the
        // step, so a start that fails still tells the user what was found.
        EXPECT_EQ(Lines(entries.begin(), entries.begin() + 2),
                  (Lines{"tell Your settings could not be read and were reset.", "tell second"}));
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const std::string& e) { return e.starts_with("tell "); }),
                  2);
        EXPECT_TRUE(take_pending_notices(*rig.state).empty()) << "each notice is shown once";
    }

    // Without a notification service, the main page shows what none
    // showed: each notice is left for it once, and a page already
    // listening hears that notices wait.
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "a service showed them" : "no service showed them");
        SetupRig rig;
        add_pending_notice(*rig.state, "Your settings could not be read and were reset.");
        add_pending_notice(*rig.state, "Your history and learning could not be opened.");
        rig.services->tell_user = [shown](const std::string&, platform::DesktopNotifications::Answer answered) {
            // Answers at once, before tell_user returns. True means the service showed the notice,
            // false that the page has to do it.
            answered(shown);
        };
        ASSERT_TRUE(rig.run(false));
        const Lines events = rig.app->event_names();
        const auto pending = std::count(events.begin(), events.end(), std::string("notices://pending"));
        if (shown) {
            EXPECT_EQ(take_page_notices(*rig.state), Lines{});
            EXPECT_EQ(pending, 0);
        } else {
            EXPECT_EQ(take_page_notices(*rig.state), (Lines{"Your settings could not be read and were reset.",
                                                            "Your history and learning could not be opened."}));
            // One event goes out for each notice not shown, so two notices make two events; the
            // texts themselves travel through take_page_notices().
            EXPECT_EQ(pending, 2);
            EXPECT_EQ(take_page_notices(*rig.state), Lines{}) << "each is taken once";
        }
    }

    // Nobody to tell: the notices wait.
    SetupRig rig;
    // The constructor left tell_user empty, so this notice has no taker and must still be there
    // afterwards.
    add_pending_notice(*rig.state, "kept");
    ASSERT_TRUE(rig.run(false));
    EXPECT_EQ(take_pending_notices(*rig.state), Lines{"kept"});
}

// Each shortcut another program holds is named to the user, as the keys of
// their layout show it; the others start nothing.
TEST(Setup, EachRefusedShortcutIsToldToTheUserByWhatItsKeyShows) {
    SetupRig rig;
    // The two reasons are worded differently. One starts with the shortcut in its internal form,
    // the other is a sentence of its own, and the expected messages below show how each is turned
    // into text for the user.
    rig.hotkeys->refused = {
        {"toggle", "CmdOrCtrl+Alt+KeyJ", "CmdOrCtrl+Alt+KeyJ is already taken by another application"},
        {"fix-up", "CmdOrCtrl+Shift+Semicolon", "The key of the shortcut is not on the current keyboard layout."},
    };
    rig.services->tell_user = [&rig](const std::string& message, platform::DesktopNotifications::Answer) {
        rig.journal.add("tell " + message);
    };
    // The escaped bytes are the UTF-8 form of an O with two dots. The key called Semicolon carries
    // that letter on the layout described here, so "CmdOrCtrl+Shift+Semicolon" is told as
    // Ctrl+Shift with that letter.
    rig.services->key_labels = [] { return KeyLabels{{"Semicolon", "\xC3\x96"}, {"KeyJ", "J"}}; };
    Output o;
    ASSERT_TRUE(rig.run(false, &o));
    const std::string toggle =
        "Toggle shortcut Ctrl+Alt+J is already taken by another application. The other shortcuts work; choose "
        "another one for this action in the Recording section.";
    const std::string fixup =
        "Fix-up shortcut Ctrl+Shift+\xC3\x96 is not available: the key of the shortcut is not on the current "
        "keyboard layout. The other shortcuts work; choose another one for this action in the Recording section.";
    const Lines entries = rig.journal.entries();
    ASSERT_GE(entries.size(), 3u);
    // The user is told right after the registration and in the order of the refusals, before the
    // first listener is added.
    EXPECT_EQ(Lines(entries.begin(), entries.begin() + 3), (Lines{"register_each", "tell " + toggle, "tell " + fixup}));
    // Each message is also logged, exactly once and in the same words the user gets.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), "[quorvel] ERROR: " + toggle), 1);
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), "[quorvel] ERROR: " + fixup), 1);
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), "[quorvel] Global shortcuts registered successfully"), 0);
}

// The name is compared as it stands: other letter case, blanks around it or a blank inside do not
// count as Caps Lock. An ordinary shortcut does not start the hook either.
TEST(Setup, TheCapsLockHookStartsOnlyForExactlyCapsLock) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"CapsLock", true},       {"capslock", false}, {"CAPSLOCK", false},
        {"CapsLock ", false},     {" CapsLock", false}, {"Caps Lock", false},
        {"CmdOrCtrl+Space", false},
    };
    for (const auto& [key, starts] : cases) {
        SetupRig rig;
        // The key is copied into the lambda under a new name because not every compiler lets a
        // lambda capture a structured binding directly.
        rig.update([&, k = key](Settings& s) { s.push_to_talk_hotkey = k; });
        ASSERT_TRUE(rig.run(false));
        const Lines entries = rig.journal.entries();
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "start_capslock_hook"), starts ? 1 : 0)
            << "\"" << key << "\"";
    }
}

TEST(Setup, TheLaunchEventIsSentOnceAndOnlyWhenSignedIn) {
    struct Sent {
        std::string event;
        std::string id;
        std::string properties;
    };
    std::mutex mu;
    std::vector<Sent> sent;
    // The sender can be called from another thread than the test's, hence the mutex, which the
    // wait below takes as well.
    analytics::set_sender([&](const std::string& event, const std::string& id, const nlohmann::ordered_json& props) {
        std::lock_guard<std::mutex> g(mu);
        sent.push_back(Sent{event, id, props.dump()});
    });

    // The signed-out start runs first, so an event wrongly sent for it would join the list and
    // break the count of one.
    SetupRig signed_out;
    ASSERT_TRUE(signed_out.run(false));
    SetupRig signed_in;
    signed_in.update([](Settings& s) { s.google_sub = "108234567890"; });
    ASSERT_TRUE(signed_in.run(false));

    // The event may arrive after run() has returned, so the test waits for it instead of reading
    // the list straight away.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(mu);
        return !sent.empty();
    }));
    // The sender refers to the local mutex and list, so it has to be removed before they go out of
    // scope. That happens before the lock is taken again for the final checks.
    analytics::set_sender({});
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, "app_launched");
    EXPECT_EQ(sent[0].id, "108234567890");
    // The properties are compared as serialized text, so an additional property would fail the
    // test as well.
    EXPECT_EQ(sent[0].properties, R"({"signed_in":true})");
}

TEST(Setup, TheMicrophonePrewarmFollowsTheSettingAndDoesNotWaitForever) {
    // Off: the microphone stays closed.
    SetupRig off;
    off.update([](Settings& s) { s.prewarm_microphone = false; });
    Output o;
    ASSERT_TRUE(off.run(false, &o));
    EXPECT_EQ(off.input->opens(), 0u);
    EXPECT_EQ(o.err, Lines{});

    // A microphone that does not answer: the step gives up, start-up goes
    // on, and the opening finishes by itself later.
    SetupRig stuck;
    // Far below the ten seconds the rig starts with, so giving up takes 20 ms; the same number
    // appears in the expected message.
    stuck.services->prewarm_limit = 20ms;
    stuck.input->hold_opens();
    Output s;
    ASSERT_TRUE(stuck.run(false, &s));
    EXPECT_EQ(s.err, Lines{"[quorvel] Audio prewarm failed (will fall back to lazy open): the microphone did not "
                           "open within 20 ms"});
    // The last step of setup still ran, so the stuck microphone cost no more than its own
    // pre-warm.
    EXPECT_EQ(s.out.back(), "[quorvel] Whisper model pre-warmed");
    // The opening goes on in the background and may print once it is let go. Capturing here keeps
    // that out of the test's own output.
    testing::internal::CaptureStdout();
    // Has to come before the lock below, which does not come free while the opening is held back.
    stuck.input->release_opens();
    {
        auto audio = stuck.state->recorder.audio()->lock();  // waits for the opening thread
        ASSERT_TRUE(audio);
        EXPECT_TRUE((*audio)->is_open());
    }
    testing::internal::GetCapturedStdout();
}

TEST(Setup, ALeftoverGrammarCorrectorFileOrFolderIsMentioned) {
    // The folder case has content inside it, so a clean-up that removed the folder would be
    // noticed by the check at the end. The plain file covers the same name without being a
    // directory.
    for (const std::string kind : {"none", "folder", "file"}) {
        SCOPED_TRACE(kind);
        SetupRig rig;
        const auto leftover = rig.dir.path() / "grammar-corrector";
        if (kind == "folder") {
            std::filesystem::create_directories(leftover / "weights");
        } else if (kind == "file") {
            std::ofstream(leftover) << "x";
        }
        Output o;
        ASSERT_TRUE(rig.run(false, &o));
        const std::string note = "[quorvel] grammar-corrector model files at " + leftover.string() +
                                 " are no longer used and can be deleted";
        EXPECT_EQ(std::count(o.out.begin(), o.out.end(), note), kind == "none" ? 0 : 1);
        // Also covers "none": setup must not create the path either.
        EXPECT_EQ(kind != "none", std::filesystem::exists(leftover)) << "nothing is deleted";
    }
}

TEST(Setup, APoisonedSettingsLockStopsTheStepWithItsError) {
    SetupRig rig;
    try {
        // The guard needs a name so that it is still held when the exception is thrown. Its
        // destruction during the unwinding is what marks the lock as poisoned; a temporary would
        // have been released by then.
        auto held = rig.state->settings.lock();
        throw std::runtime_error("failed while holding the settings");
    } catch (const std::runtime_error&) {
    }
    Output o;
    Status st = rig.run(true, &o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.message(), kPoisonedLockMessage);
    // The settings are read before the main window is hidden or maximized, so the rig's own
    // creation stays the only call, even with the start-up flag set.
    EXPECT_EQ(rig.windows.calls(), Lines{"create main"});
}

// ---- handlers ----

TEST(CloseHandler, MainAndFixupAreHiddenOtherWindowsClose) {
    // The field prevented is the handler's return value: true tells the caller not to let the
    // window close. It is true for "main" and "fixup" even when hiding fails, so a failed hide
    // leaves the window open instead of destroying it. Labels are compared exactly, so "Main"
    // closes like any other.
    struct Case {
        std::string label;
        bool hide_fails;
        bool prevented;
        Lines out;
        Lines err;
    };
    const std::vector<Case> cases = {
        {"main", false, true, {"[quorvel] main window hidden"}, {}},
        {"fixup", false, true, {"[quorvel] fixup window hidden"}, {}},
        {"main", true, true, {}, {"[quorvel] Failed to hide main window: hide refused"}},
        {"fixup", true, true, {}, {"[quorvel] Failed to hide fixup window: hide refused"}},
        {"overlay", false, false, {}, {}},
        {"overlay-2", false, false, {}, {}},
        {"captions", false, false, {}, {}},
        {"Main", false, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label + (c.hide_fails ? " (hide fails)" : ""));
        platform::FakeWindowSystem windows;
        WindowSpec spec;
        spec.label = c.label;
        ASSERT_TRUE(windows.create_window(spec));
        if (c.hide_fails) {
            windows.fail("hide", c.label, "hide refused");
        }
        bool prevented = false;
        Output o = capture([&] { prevented = handle_close_request(windows, c.label); });
        EXPECT_EQ(prevented, c.prevented);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        // A window whose hide failed stays visible, and so does one that is not prevented from
        // closing, because the handler only answers and leaves the closing to its caller. "main"
        // hidden with success gives false || !true, so not visible.
        EXPECT_EQ(windows.window(c.label)->visible, c.hide_fails || !c.prevented);
    }
}

TEST(TrayHandlers, ShowQuitAndClicks) {
    SetupRig rig;
    auto& services = *rig.services;
    // Puts the window back to hidden before each action, so that a visible window afterwards is
    // due to that action and not to an earlier one.
    auto hidden = [&] {
        (void)rig.windows.hide("main");
        return !rig.windows.window("main")->visible;
    };

    ASSERT_TRUE(hidden());
    handle_tray_menu(services, "show");
    EXPECT_TRUE(rig.windows.window("main")->visible);
    EXPECT_TRUE(rig.windows.window("main")->focused);

    // Identifiers are matched exactly, so "Show" and "QUIT" do as little as an unknown or empty
    // one. The exit code checked after the loop confirms that none of them ended the program.
    for (const std::string id : {"settings", "", "Show", "QUIT"}) {
        ASSERT_TRUE(hidden());
        Output o = capture([&] { handle_tray_menu(services, id); });
        EXPECT_FALSE(rig.windows.window("main")->visible) << id;
        EXPECT_EQ(o.out, Lines{}) << id;
    }
    EXPECT_FALSE(rig.windows.exit_code());

    // Both events of a double click show the window, so it makes no difference whether the system
    // reports the release, the double click or both.
    for (auto [event, shows] : std::vector<std::pair<TrayIconEvent, bool>>{
             {TrayIconEvent::LeftClickReleased, true},
             {TrayIconEvent::LeftDoubleClick, true},
             {TrayIconEvent::Other, false}}) {
        ASSERT_TRUE(hidden());
        handle_tray_icon(services, event);
        EXPECT_EQ(rig.windows.window("main")->visible, shows);
    }

    Output quit = capture([&] { handle_tray_menu(services, "quit"); });
    EXPECT_EQ(quit.out,
              (Lines{"[quorvel] Quit requested from tray", "[quorvel] Quitting: quit chosen in the tray menu"}));
    EXPECT_EQ(rig.windows.exit_code(), 0);
    EXPECT_EQ(rig.state->db->health().message(), Db::kClosedMessage) << "the store is closed before the exit";
    // SQLite removes its write-ahead log when the last connection closes in good order, so the
    // absent file is a second sign, independent of the store's own message.
    EXPECT_FALSE(std::filesystem::exists(rig.dir.path() / "quorvel.sqlite-wal"));
}

// Every way out (the tray, a signal, the display going away) goes through
// the same first half: the reason on standard output, the store closed,
// then the steps that put back what the program changed on the desktop.
// Only the first one runs it.
TEST(Quit, SaysWhyClosesTheStoreOnceAndExitsWithZero) {
    SetupRig rig;
    // Writes a row first, so that the store has been used and the close has a log to deal with.
    ASSERT_TRUE(rig.state->db->upsert_vocabulary("Quorvel", 1.0, "manual", std::nullopt, 1'700'000'000));
    // For each run of the step: whether the store was closed by then.
    auto step_runs = std::make_shared<std::vector<bool>>();
    // The step is registered without naming any state, so it may be kept beyond this test. It
    // therefore owns its vector and holds the store weakly: nothing local is referred to, and the
    // store is not kept alive by it.
    at_orderly_end([step_runs, weak = std::weak_ptr<Db>(rig.state->db)] {
        auto db = weak.lock();
        step_runs->push_back(db && db->health().message() == Db::kClosedMessage);
    });
    Output first = capture([&] { quit_application(*rig.state, rig.windows, "SIGTERM received"); });
    EXPECT_EQ(first.out, Lines{"[quorvel] Quitting: SIGTERM received"});
    EXPECT_EQ(first.err, Lines{});
    EXPECT_EQ(rig.windows.exit_code(), 0);
    EXPECT_FALSE(std::filesystem::exists(rig.dir.path() / "quorvel.sqlite-wal"));
    EXPECT_EQ(rig.state->db->top_vocab_global(5).message(), Db::kClosedMessage);
    // One element says the step ran once, and its value true says the store was already closed at
    // that moment.
    EXPECT_EQ(*step_runs, std::vector<bool>{true});

    // A second end found meanwhile (a signal during the tray's quit) adds nothing.
    bool again = true;
    // prepare_to_quit() is the first half without the exit. It answers true to the caller that did
    // the work and false to later ones, and the empty output shows that the second reason is not
    // printed.
    Output second = capture([&] { again = prepare_to_quit(*rig.state, "SIGINT received"); });
    EXPECT_FALSE(again);
    EXPECT_EQ(second.out, Lines{});
    EXPECT_EQ(second.err, Lines{});
    EXPECT_EQ(step_runs->size(), 1u);
}

// A sign-out hands the keyring the removal of its tokens on a task of its
// own. An end right after it gives that task a moment, so that the tokens
// do not outlive the sign-out; a keyring that does not answer (an unlock
// dialog left open) does not hold the end up.
TEST(Quit, GivesTokensOnTheirWayToTheKeyringAMoment) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the keyring answers" : "the keyring does not answer");
        SetupRig rig;
        auto store = std::make_shared<platform::MemoryCredentialStore>();
        store->put(std::string(kCredentialService), "refreshToken", "refresh-token");
        // Replaced before the task is started, so that the task works on this store and can be
        // held inside a call.
        rig.state->credentials = store;
        std::atomic<bool> in_call{false};
        std::atomic<bool> open{false};
        // Each call to the store reports that it has begun and then stays inside until open is
        // set, which stands for a keyring waiting on its user.
        store->run_during_calls([&] {
            in_call = true;
            while (!open) {
                std::this_thread::sleep_for(5ms);
            }
        });
        // The held record is signed out: the task removes the tokens.
        ASSERT_TRUE(rig.state->tokens.start_storing_held());
        // The end must find the removal already under way. Without this wait it could run before
        // the task has reached the keyring, and the delay would not be tested.
        ASSERT_TRUE(eventually([&] { return in_call.load(); }));
        std::thread keyring;
        if (answers) {
            // Lets the keyring answer 50 ms later from another thread, because the test's own
            // thread is then inside quit_application().
            keyring = std::thread([&] {
                std::this_thread::sleep_for(50ms);
                open = true;
            });
        }
        Output out = capture([&] { quit_application(*rig.state, rig.windows, "SIGTERM received"); });
        EXPECT_EQ(rig.windows.exit_code(), 0);
        if (answers) {
            keyring.join();
            // The removal finished within the time given to it, so the token put in at the start
            // is gone.
            EXPECT_TRUE(store->items().empty());
            EXPECT_EQ(out.err, Lines{});
        } else {
            // The keyring is still blocked, yet the call above has returned: the wait has a limit,
            // and running into it is logged, not fatal.
            EXPECT_FALSE(open);
            EXPECT_EQ(out.err, Lines{"[quorvel] The sign-in tokens were still on their way to the keyring"});
            // Lets the held task finish and waits for it here, since it reads the two local flags
            // and must be done before this round of the loop ends.
            open = true;
            rig.state->tokens.wait_for_tasks();
        }
        // The function set above refers to those same local flags, so it is taken out of the store
        // before they disappear.
        store->run_during_calls(nullptr);
    }
}

// A paste into an application that does not answer whether it has read
// the keystroke (a busy program) waits for that answer before the
// dictation writes its history row. An end during that wait cuts it short,
// and the row is written before the store closes.
TEST(Quit, AnEndWhileAPasteWaitsForTheApplicationKeepsTheDictationsRow) {
    test::DictationRig rig;
    rig.keys->set_window_busy(true);
    // The dictation needs a thread of its own: with a busy window it blocks in the paste, and the
    // end has to be started meanwhile.
    std::future<Result<std::string>> dictation =
        std::async(std::launch::async, [&] { return rig.dictate("hello there"); });
    ASSERT_TRUE(eventually([&] { return rig.pasted().size() == 1; })) << "the paste's keystroke never went out";
    // A wait of zero asks without waiting. A timeout means the dictation is still running, so the
    // end below really meets it in the middle of the paste.
    ASSERT_EQ(dictation.wait_for(0ms), std::future_status::timeout) << "the paste did not wait";

    bool first = false;
    Output out = capture([&] { first = prepare_to_quit(*rig.state, "SIGTERM received"); });
    EXPECT_TRUE(first);
    // Gets its result even though the wait was cut short: the text was already sent, so the
    // dictation counts as a success.
    Result<std::string> text = dictation.get();
    EXPECT_TRUE(text) << text.message();
    EXPECT_EQ(rig.state->db->health().message(), Db::kClosedMessage);
    EXPECT_EQ(rig.history_rows(), 1);
    // Two different losses are ruled out: a write that was tried and failed, for example on a
    // closed store, and a row the end stopped waiting for.
    for (const std::string& line : out.err) {
        EXPECT_EQ(line.find("Failed to log transcription"), std::string::npos) << line;
        EXPECT_EQ(line.find("still on its way to the history"), std::string::npos) << line;
    }
}

// The X connection lost in the middle of a paste (the keystroke sent, the
// application's answer awaited): Xlib starts the end on the dictation's own
// thread, as the first way out, or as a later one while the first, on
// another thread, waits for the dictations' rows. That dictation waits for
// the end, so the end goes on without waiting for it: no row is reported
// lost for it (the wait for the rows would have run out), one "Quitting"
// line, and only the first caller answers true.
TEST(Quit, AnEndFoundOnADictationsOwnThreadDoesNotWaitForThatDictation) {
    for (const bool first_on_the_dictation : {true, false}) {
        SCOPED_TRACE(first_on_the_dictation ? "the first way out on the dictation's thread"
                                            : "a later way out on the dictation's thread");
        test::DictationRig rig;
        std::thread signal_thread;
        // Starts at -1, meaning that prepare_to_quit() was not called there. 0 and 1 stand for its
        // answers false and true, so "not asked" and "asked and refused" stay apart.
        int answered_there = -1;
        int answered_elsewhere = -1;
        rig.keys->on_send([&](const platform::KeyChord& chord) {
            // Reacts only to the paste's keystroke; other keys sent during a dictation pass
            // without starting an end.
            if (chord.key != 'v') {
                return;
            }
            if (!first_on_the_dictation) {
                signal_thread = std::thread(
                    [&] { answered_elsewhere = prepare_to_quit(*rig.state, "SIGTERM received") ? 1 : 0; });
                // Holds the dictation's thread until the other thread has begun its end. Otherwise
                // it would be a matter of chance which of the two comes first.
                while (!rig.state->quitting.load()) {
                    std::this_thread::yield();
                }
            }
            // Runs inside the dictation's own call to send a key. An end that waited here for this
            // dictation's row would be waiting for its own caller.
            answered_there = prepare_to_quit(*rig.state, "the connection to the X display was lost") ? 1 : 0;
        });
        Output out = capture([&] {
            (void)rig.dictate("hello there");
            // Joined inside the capture, so that what the other thread prints is part of the
            // output examined below. In the first case no thread was started and there is nothing
            // to join.
            if (signal_thread.joinable()) {
                signal_thread.join();
            }
        });
        EXPECT_EQ(answered_there, first_on_the_dictation ? 1 : 0);
        EXPECT_EQ(answered_elsewhere, first_on_the_dictation ? -1 : 1);
        Lines quitting;
        // The dictation writes lines of its own, so the quitting lines are picked out before they
        // are counted.
        std::copy_if(out.out.begin(), out.out.end(), std::back_inserter(quitting),
                     [](const std::string& line) { return line.starts_with("[quorvel] Quitting: "); });
        EXPECT_EQ(quitting, Lines{first_on_the_dictation ? "[quorvel] Quitting: the connection to the X display was lost"
                                                         : "[quorvel] Quitting: SIGTERM received"});
        EXPECT_EQ(rig.state->db->health().message(), Db::kClosedMessage);
        for (const std::string& line : out.err) {
            EXPECT_EQ(line.find("still on its way to the history"), std::string::npos) << line;
        }
    }
}

// Ways out found on several threads at once (the display's I/O error on
// each thread with an X connection, a signal at the same moment): only the
// first closes the store, and every other one returns only after that close
// has finished, so that none of them can end the process in the middle of
// it. The log holds enough for the close's write-back to take a while.
TEST(Quit, LaterCallersOnOtherThreadsReturnOnlyOnceTheStoreIsClosed) {
    SetupRig rig;
    for (int i = 0; i < 2000; ++i) {
        NewTranscription row;
        row.created_at = 1'700'000'000 + i;
        row.raw_text = row.cleaned_text = "a dictation long enough to make the log grow " + std::to_string(i);
        row.model = "small";
        row.source = "hotkey";
        ASSERT_TRUE(rig.state->db->insert_transcription(row));
    }
    const auto wal = rig.dir.path() / "quorvel.sqlite-wal";
    // Makes sure the log is there to begin with. Without it, finding no log afterwards would prove
    // nothing about the close.
    ASSERT_TRUE(std::filesystem::exists(wal));

    constexpr int kLater = 4;
    // Each thread writes its own element, which needs no lock with int. With std::vector<bool> the
    // elements share their storage, and such writes would interfere with each other.
    std::vector<int> answered(kLater + 1, -1);
    std::vector<int> log_left(kLater + 1, -1);
    Output out = capture([&] {
        std::vector<std::thread> threads;
        for (int i = 1; i <= kLater; ++i) {
            threads.emplace_back([&, i] {
                // Start as soon as the first way out is under way.
                while (!rig.state->quitting.load()) {
                    std::this_thread::yield();
                }
                answered[i] = prepare_to_quit(*rig.state, "the connection to the X display was lost") ? 1 : 0;
                // Looked at immediately after the return: a log still present would mean that this
                // caller came back before the close had finished.
                log_left[i] = std::filesystem::exists(wal) ? 1 : 0;
            });
        }
        // The test's own thread is the first way out and takes index 0. The others wait for the
        // quitting flag, so the reason printed is this one.
        answered[0] = prepare_to_quit(*rig.state, "SIGTERM received") ? 1 : 0;
        log_left[0] = std::filesystem::exists(wal) ? 1 : 0;
        for (std::thread& t : threads) {
            t.join();
        }
    });
    EXPECT_EQ(out.out, Lines{"[quorvel] Quitting: SIGTERM received"});
    // One true and four false, whatever order the later threads came in.
    EXPECT_EQ(answered, (std::vector<int>{1, 0, 0, 0, 0}));
    EXPECT_EQ(log_left, (std::vector<int>{0, 0, 0, 0, 0})) << "a later caller returned during the close";
    const auto copy = rig.dir.path().parent_path() / (rig.dir.path().filename().string() + "-copy.sqlite");
    // Copies the database file alone, without a log. Finding all 2000 rows in the copy shows that
    // the close had written the log back into the file.
    std::filesystem::copy_file(rig.dir.path() / "quorvel.sqlite", copy);
    auto reopened = Db::open_at(copy.string());
    ASSERT_TRUE(reopened) << reopened.message();
    auto health = reopened.value()->health();
    ASSERT_TRUE(health) << health.message();
    EXPECT_EQ(health.value().transcriptions, 2000);
    // The copy lies beside the rig's temporary directory, not in it, so it is removed here by
    // hand.
    std::filesystem::remove(copy);
}

TEST(ShowMainWindow, FocusesEvenWhenShowingFailsAndLogsBoth) {
    platform::FakeWindowSystem windows;
    // Without a main window the function makes no call and logs nothing; having no window to show
    // is not an error.
    Output none = capture([&] { show_main_window(windows); });
    EXPECT_TRUE(windows.calls().empty());
    EXPECT_EQ(none.err, Lines{});

    WindowSpec main;
    main.label = "main";
    main.visible = false;
    ASSERT_TRUE(windows.create_window(main));
    windows.fail("show", "main", "not mapped");
    windows.fail("focus", "main", "focus stolen");
    Output o = capture([&] { show_main_window(windows); });
    EXPECT_EQ(o.err, (Lines{"[quorvel] Failed to show main window: not mapped",
                            "[quorvel] Failed to focus main window: focus stolen"}));
    // The attempt to focus follows although showing has just failed, so each of the two failures
    // gets its own line.
    EXPECT_EQ(windows.calls(), (Lines{"create main", "show main", "focus main"}));
}

TEST(OverlayArming, ReachesEveryViewWhoseLabelStartsWithOverlay) {
    // The label is tested for its beginning and with regard to case: "overlayX" counts, while
    // "overla" is too short and "Overlay" starts with the wrong letter.
    FakeAppHandle app({"overlay", "main", "overlay-2", "overla", "overlayX", "Overlay", "captions", "fixup"});
    app.fail_scripts_in("overlay");  // a failure does not stop the others
    set_overlay_arming(app, true);
    set_overlay_arming(app, false);
    Lines got;
    for (const auto& s : app.scripts()) {
        got.push_back(s.label + ": " + s.script);
    }
    // The order is that of the labels given above, first for switching on and then for switching
    // off. The failing "overlay" is listed too, because its script was handed over before the
    // failure came back.
    EXPECT_EQ(got, (Lines{"overlay: " + kArmOn, "overlay-2: " + kArmOn, "overlayX: " + kArmOn,
                          "overlay: " + kArmOff, "overlay-2: " + kArmOff, "overlayX: " + kArmOff}));

    FakeAppHandle no_overlay({"main", "fixup"});
    set_overlay_arming(no_overlay, true);
    EXPECT_TRUE(no_overlay.scripts().empty());
}

TEST(Listeners, EachEventStartsItsActionAndIgnoresThePayload) {
    SetupRig rig;
    register_listeners(*rig.services);
    // Drops the entries made by the registration itself, so that only what the events cause is
    // compared.
    rig.journal.clear();

    struct Case {
        std::string event;
        Lines scripts;
        Lines tasks;
    };
    // A press does two things: it takes the arming mark off the overlays and starts the press
    // task. The release touches no view, and an unknown event under the same prefix does nothing.
    const std::vector<Case> cases = {
        {"recording://auto-stop", {}, {"auto_stop_task"}},
        {"capslock://arming", {"overlay: " + kArmOn, "overlay-2: " + kArmOn}, {}},
        {"capslock://disarm", {"overlay: " + kArmOff, "overlay-2: " + kArmOff}, {}},
        {"capslock://press", {"overlay: " + kArmOff, "overlay-2: " + kArmOff}, {"capslock_press_task"}},
        {"capslock://release", {}, {"capslock_release_task"}},
        {"capslock://other", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        // Both records are emptied for each case, since an earlier event's scripts or tasks would
        // otherwise be counted again.
        rig.app->clear();
        rig.journal.clear();
        rig.fire(c.event);
        EXPECT_EQ(rig.script_lines(), c.scripts);
        EXPECT_EQ(rig.journal.entries(), c.tasks);
    }
}

TEST(Listeners, DoNotKeepTheApplicationHandleAlive) {
    SetupRig rig;
    register_listeners(*rig.services);
    std::weak_ptr<FakeAppHandle> weak = rig.app;
    // The rig and its services each hold the handle. Once both have let go, an expired weak
    // pointer proves that no listener kept a strong reference.
    rig.services->app.reset();
    rig.app.reset();
    EXPECT_TRUE(weak.expired());
    rig.journal.clear();
    // The handlers are still registered and do run, but find no application any more, so no task
    // is started and nothing is journalled.
    rig.fire("capslock://press");
    rig.fire("recording://auto-stop");
    EXPECT_EQ(rig.journal.entries(), Lines{});
}

// ---- the stand-in hotkeys ----

// Forwards to the rig's recording handle; its own count tells when the
// tasks holding it have ended.
class ForwardingApp final : public AppHandle {
public:
    // A separate object around the shared handle is needed because the rig itself keeps the inner
    // one alive, whose count would never tell when a task is over.
    explicit ForwardingApp(std::shared_ptr<AppHandle> inner) : inner_(std::move(inner)) {}
    Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        return inner_->emit(event, payload);
    }
    std::vector<std::string> webview_labels() override { return inner_->webview_labels(); }
    Status eval_script(std::string_view label, std::string_view script) override {
        return inner_->eval_script(label, script);
    }

private:
    std::shared_ptr<AppHandle> inner_;
};

// Runs the auto-stop task and waits until it has let go of its handle.
Output run_auto_stop_task(HotkeyControl& hotkeys, const std::shared_ptr<AppHandle>& inner) {
    auto app = std::make_shared<ForwardingApp>(inner);
    std::weak_ptr<ForwardingApp> probe = app;
    return capture([&] {
        hotkeys.start_auto_stop_task(app);
        // Gives up the test's own reference, so that the task holds the last one and the weak
        // pointer expires when the task ends. The wait stays inside the capture so that no line of
        // the task is lost.
        app.reset();
        EXPECT_TRUE(eventually([&] { return probe.expired(); })) << "the task never ended";
    });
}

TEST(HotkeyTasks, TheAutoStopTaskStopsOnlyItsOwnRecording) {
    test::DictationRig rig;
    HotkeyServices services;
    services.shortcuts = std::make_shared<platform::FakeGlobalShortcuts>();
    // A factory and not a finished object: the hotkeys make their tap themselves when they need
    // one.
    services.make_caps_lock_tap = [] { return std::make_shared<platform::FakeCapsLockTap>(); };
    auto hotkeys = make_hotkeys(*rig.state, std::move(services));

    // Ready: nothing happens.
    Output ready = run_auto_stop_task(*hotkeys, rig.app);
    EXPECT_EQ(ready.out, Lines{});
    EXPECT_EQ(ready.err, Lines{});
    EXPECT_EQ(*rig.recorder().get_state(), RecordingState::Ready);

    // A recording without a caption task did not ask for the stop.
    Settings s = rig.settings;
    // A silence limit of 0 gives this recording no caption task, and so nothing that could have
    // asked for the stop.
    s.vad_silence_ms = 0;
    rig.use_settings(s);
    ASSERT_TRUE(rig.start());
    Output other = run_auto_stop_task(*hotkeys, rig.app);
    EXPECT_EQ(other.err, Lines{"[quorvel] VAD auto-stop error: Auto-stop came from an earlier recording"});
    // The refused stop left the recording running, so a late request cannot cut off a recording
    // the user started afterwards.
    EXPECT_EQ(*rig.recorder().get_state(), RecordingState::Recording);
    rig.speak();
    ASSERT_TRUE(rig.stop());

    // Speech then silence: the caption task asks, and the task stops it.
    s.vad_silence_ms = 300;
    rig.use_settings(s);
    rig.transcriber->answer("stopped by silence");
    ASSERT_TRUE(rig.start());
    // Sound first and then silence: 11200 samples at 0.1, followed by 8000 at zero. The second
    // part is what has to outlast the limit of 300 ms set above.
    rig.speak(11200, 0.1f);
    rig.speak(8000, 0.0f);
    // The request comes from the caption task at a time of its own choosing, so the test waits for
    // the event before it runs the stopping task by hand.
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : rig.app->events()) {
            if (e.name == "recording://auto-stop") {
                return true;
            }
        }
        return false;
    }));
    Output stopped = run_auto_stop_task(*hotkeys, rig.app);
    EXPECT_EQ(stopped.err, Lines{});
    EXPECT_EQ(std::count(stopped.out.begin(), stopped.out.end(), "[quorvel] VAD auto-stop: Stopped by silence."), 1)
        << testing::PrintToString(stopped.out);
    // Back to ready without a call to stop() from the test, so it was the task that ended the
    // recording.
    EXPECT_EQ(*rig.recorder().get_state(), RecordingState::Ready);
}

}  // namespace
}  // namespace quorvel::shell
