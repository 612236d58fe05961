// quorvel start-up: the application state over the Linux desktop, then the
// GTK shell whose main loop owns the main thread for the rest of the process.
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "app_state.hpp"
#include "audio/capture.hpp"
#include "auth/remembered_credentials.hpp"
#include "auth/signin.hpp"
#include "platform/linux/atspi_field_reader.hpp"
#include "platform/linux/gtk/gio_notifications.hpp"
#include "platform/linux/gtk/gio_running_copy.hpp"
#include "platform/linux/gtk/gio_url_opener.hpp"
#include "platform/linux/gtk/gtk_dialogs.hpp"
#include "platform/linux/gtk/gtk_hotkeys.hpp"
#include "platform/linux/gtk/gtk_keyboard.hpp"
#include "platform/linux/gtk/main_loop.hpp"
#include "platform/linux/gtk/gtk_shell.hpp"
#include "platform/linux/gtk/gtk_tray.hpp"
#include "platform/linux/pulse_audio_input.hpp"
#include "platform/linux/secret_credential_store.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_frontmost_window.hpp"
#include "platform/linux/xtest_key_sender.hpp"
#include "platform/paths.hpp"
#include "recorder/focused_field.hpp"
#include "settings.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/commands.hpp"
#include "shell/events.hpp"
#include "shell/hotkeys.hpp"
#include "shell/one_copy.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"
#include "shell/toast_relay.hpp"
#include "transcribe/cloud.hpp"
#include "util/clock.hpp"

namespace {

using namespace quorvel;

// The application state, once built: from then on a start that stops
// closes the store first, as every orderly end does, so that the file alone
// holds everything and no log is left beside it.
AppState* g_started_state = nullptr;

[[noreturn]] void fatal(const std::string& message, int status = 1) {
    if (g_started_state != nullptr) {
        (void)shell::prepare_to_quit(*g_started_state, "start-up failed");
    }
    std::fflush(stdout);
    std::fprintf(stderr, "[quorvel] fatal: %s\n", message.c_str());
    std::fflush(stderr);
    std::exit(status);
}

// ---- the application context, built on a thread with a large stack ----

struct ContextBuild {
    std::optional<shell::ApplicationContext> context;
    std::string failure;
};

void* build_context_thread(void* data) {
    auto* build = static_cast<ContextBuild*>(data);
    try {
        build->context.emplace(shell::build_app_context(shell::embedded_assets()));
    } catch (const std::exception& e) {
        build->failure = e.what();
    } catch (...) {
        build->failure = "unknown failure";
    }
    return nullptr;
}

shell::ApplicationContext build_context() {
    ContextBuild build;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{8} << 20);
    pthread_t thread{};
    const int started = pthread_create(&thread, &attr, build_context_thread, &build);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        fatal("cannot start the thread that builds the application context", 101);
    }
    pthread_join(thread, nullptr);
    if (!build.context) {
        fatal("building the application context failed: " + build.failure, 101);
    }
    return std::move(*build.context);
}

// ---- start-up time, for QUORVEL_TRACE_STARTUP ----

// Milliseconds since this process started, from the kernel's start time.
std::optional<long long> millis_since_process_start() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // After the command name: field 3 (state) onwards; start time is field 22.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long start_ticks = 0;
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22) {
            start_ticks = std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    timespec now{};
    if (start_ticks == 0 || ticks_per_second <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        return std::nullopt;
    }
    const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
    const long long start_ms = static_cast<long long>(start_ticks * 1000 / static_cast<unsigned long long>(ticks_per_second));
    return now_ms - start_ms;
}

// With QUORVEL_TRACE_STARTUP set: "[quorvel] startup: {what} after {N} ms".
void trace_startup(const char* what) {
    static const bool tracing = std::getenv("QUORVEL_TRACE_STARTUP") != nullptr;
    if (!tracing) {
        return;
    }
    if (auto ms = millis_since_process_start()) {
        std::fprintf(stderr, "[quorvel] startup: %s after %lld ms\n", what, *ms);
    }
}

struct SetupRun {
    shell::ShellServices* services = nullptr;
    bool startup_flag = false;
};

gboolean run_setup_once(gpointer data) {
    auto* run = static_cast<SetupRun*>(data);
    Status done = make_error("the setup step did not run");
    try {
        done = shell::run_setup(*run->services, run->startup_flag);
    } catch (const std::exception& e) {
        done = make_error(std::string("internal error: ") + e.what());
    }
    if (!done.ok()) {
        fatal("setup failed: " + done.message());
    }
    trace_startup("setup step done");
    return G_SOURCE_REMOVE;
}

// The sign-in flow of the build settings, opening the browser through the
// shell. Under automation (test builds only) the tests' own provider may
// stand in: QUORVEL_TEST_SIGNIN_AUTH_URL, QUORVEL_TEST_SIGNIN_TOKEN_URL and
// QUORVEL_TEST_SIGNIN_CLIENT_ID replace the endpoints and the client.
oauth::FlowConfig signin_flow_config(const std::shared_ptr<platform::gtk::GioUrlOpener>& opener,
                                     [[maybe_unused]] bool automation) {
    oauth::FlowConfig config =
        oauth::FlowConfig::defaults([opener](std::string_view url) { return opener->open(url); });
#ifdef QUORVEL_AUTOMATION
    if (automation) {
        const auto replace = [](std::string& value, const char* name) {
            if (const char* v = std::getenv(name); v != nullptr && v[0] != '\0') {
                value = v;
            }
        };
        replace(config.auth_url, "QUORVEL_TEST_SIGNIN_AUTH_URL");
        replace(config.token_url, "QUORVEL_TEST_SIGNIN_TOKEN_URL");
        replace(config.client_id, "QUORVEL_TEST_SIGNIN_CLIENT_ID");
    }
#endif
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    // The setup step's lines are read by whoever started the program; do
    // not keep them in a buffer.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    trace_startup("main entered");
    // HTTP must be set up before any thread starts.
    init_http();

    const std::vector<std::string> args(argv, argv + argc);
    const bool startup_flag = shell::startup_flag(args);
    bool automation = false;
#ifdef QUORVEL_AUTOMATION
    for (const std::string& arg : args) {
        automation = automation || arg == "--automation";
    }
#endif
    // The switches set here are ours alone: programs we open do not get them.
    std::vector<std::string> engine_switches = platform::gtk::prepare_web_engine(automation);

    // One running copy per desktop session (the user's X display): a later
    // start on the same display shows the running copy's main window and
    // ends here, before the settings, the store or
    // anything of the desktop is touched.
    const char* display = std::getenv("DISPLAY");
    auto running_copy = std::make_shared<platform::gtk::GioRunningCopy>(std::string(shell::kBundleIdentifier),
                                                                        display != nullptr ? display : "");
    if (const std::optional<int> handed_over = shell::hand_over_to_running_copy(*running_copy, automation)) {
        return *handed_over;
    }

    const std::filesystem::path data_dir = shell::data_dir_from(platform::user_data_dir());
    // Tokens that did not change are not written again: a keyring without a
    // default collection would ask for a new password on every save.
    auto credentials =
        std::make_shared<auth::RememberedCredentials>(std::make_shared<platform::SecretCredentialStore>());
    // One copy per data folder: copies on two displays of the user would
    // write over each other's settings, sign-in and store. A start on another
    // display whose data folder is in use says why it ends, on standard
    // error and in a dialog there, and ends. Then the settings and the store;
    // a settings file that could not be read and a store that cannot be
    // opened (replaced by one in memory for this session) are told to the
    // user once, through the pending notices.
    auto opened = shell::open_data_folder(*running_copy, data_dir, *credentials, automation);
    if (!opened.ok()) {
        fatal(opened.message());
    }
    if (opened->exit_status) {
        return *opened->exit_status;
    }
    std::shared_ptr<Db> store = opened->store;

    std::shared_ptr<Transcriber> transcriber = CloudTranscriber::from_env();
    auto audio_input = std::make_shared<platform::PulseAudioInput>();
    auto frontmost = std::make_shared<platform::X11FrontmostWindow>();
    auto key_sender = std::make_shared<platform::XTestKeySender>();
    // Spare key codes the sender mapped for a layout without Latin letters
    // are put back at every orderly end.
    shell::at_orderly_end([weak = std::weak_ptr<platform::XTestKeySender>(key_sender)] {
        if (auto sender = weak.lock()) {
            sender->put_back_spares();
        }
    });
    DictationDesktop desktop =
        DictationDesktop::over(audio_input, std::make_shared<platform::X11Clipboard>(), key_sender, frontmost);
    // The focused field of other applications, read through the desktop's
    // accessibility bus by a process of our own, started now so that the
    // first dictation finds it ready. Without the bus both readers report
    // nothing.
    auto field_reader = std::make_shared<platform::AtspiFieldReader>();
    if (Status started = field_reader->start(); !started.ok()) {
        std::fprintf(stderr, "[quorvel] focused-field reader: %s\n", started.message().c_str());
    }
    desktop.read_field_hint = field_hint_reader(frontmost, field_reader);
    desktop.auto_learn.read_focused_text = focused_text_reader(frontmost, field_reader);
    AppState state(transcriber, store, std::move(desktop), std::move(opened->settings), data_dir, credentials);
    for (std::string& notice : opened->notices) {
        add_pending_notice(state, std::move(notice));
    }
    g_started_state = &state;

    trace_startup("application state built");
    const shell::ApplicationContext context = build_context();

    // ---- the shell ----
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv)) {
        fatal("cannot open the X display (is DISPLAY set?)");
    }

    trace_startup("gtk initialised");
    auto opener = std::make_shared<platform::gtk::GioUrlOpener>(std::move(engine_switches));
    auto gtk_shell = std::make_shared<platform::gtk::GtkShell>(context, opener,
                                                               platform::gtk::GtkShellOptions{.automation = automation});
    auto router = std::make_shared<shell::EventRouter>();
    auto app = std::make_shared<shell::ShellAppHandle>(gtk_shell, router);
    // A toast while the main window is not in use (off screen, or behind the
    // application the user dictates into) also reaches the desktop's
    // notification service.
    auto toast_relay = std::make_shared<shell::ToastRelay>(std::make_shared<platform::gtk::GioNotifications>());
    app->listen_with_payload("toast", [toast_relay](const nlohmann::ordered_json& payload) {
        toast_relay->on_toast(payload);
    });
    platform::gtk::GtkDialogs dialogs;
    platform::gtk::AyatanaTray tray(context.icon_rgba, shell::kIconSize);

    shell::HotkeyServices hotkey_services;
    hotkey_services.shortcuts = platform::gtk::open_global_shortcuts();
    hotkey_services.make_caps_lock_tap = [] { return platform::gtk::make_caps_lock_tap(); };
    hotkey_services.run_on_main = [](std::function<void()> work) { platform::gtk::post_to_main(std::move(work)); };
    hotkey_services.windows = gtk_shell.get();
    shell::CommandEnv env{
        .state = state,
        .app = app,
        .hotkeys = shell::make_hotkeys(state, std::move(hotkey_services)),
        .opener = opener,
        .microphones = [audio_input] { return list_microphones(*audio_input); },
        .now = [] { return quorvel::now(); },
        // Empty in a build without a client identifier: the command then
        // says that sign-in is not configured.
        .run_signin = auth::signin_runner(signin_flow_config(opener, automation)),
        // Below, once the keyboard layout is at hand.
        .key_labels = {},
    };
    shell::Bridge bridge(env, context.permissions, app, *gtk_shell, dialogs);
    // Shortcuts are key positions; their labels show what each key types in
    // the user's layout, and follow a change of layout.
    auto keyboard_layout = std::make_shared<platform::gtk::GdkKeyboardLayout>();
    bridge.set_keyboard_layout(keyboard_layout);
    const std::vector<std::string> layout_keys(shell::layout_key_names().begin(), shell::layout_key_names().end());
    keyboard_layout->watch(layout_keys, [app] { app->emit_to("main", "keyboard://layout-changed", nullptr); });
    env.key_labels = [keyboard_layout, layout_keys] {
        auto labels = keyboard_layout->key_labels(layout_keys);
        return labels ? std::move(labels).value() : shell::KeyLabels{};
    };

    platform::gtk::ShellHooks hooks;
    hooks.on_message = [&bridge](const std::string& label, bool app_origin, std::string message,
                                 shell::CommandReply reply) {
        bridge.handle(shell::PageCall{label, app_origin, std::move(message)}, std::move(reply));
    };
    hooks.on_page_load_started = [&bridge](const std::string& label) { bridge.page_load_started(label); };
    hooks.on_focus = [app](const std::string& label, bool focused) {
        app->emit_to(label, focused ? "window://focus" : "window://blur", nullptr);
    };
    hooks.on_focus_grabbed = [&bridge](const std::string& label, const std::string& combination) {
        return bridge.focus_taken_by_grab(label, combination.empty() ? std::nullopt
                                                                     : std::optional<std::string>(combination));
    };
    hooks.on_key_with_unexpressible_modifier = [&bridge](const std::string& label,
                                                         const std::function<std::string()>& modifier) {
        return bridge.key_with_unexpressible_modifier(label, modifier);
    };
    hooks.on_web_process_gone = [&bridge](const std::string& label) { bridge.page_process_gone(label); };
    hooks.on_visibility = [toast_relay](const std::string& label, bool on_screen) {
        if (label == "main") {
            toast_relay->set_main_visible(on_screen);
        }
    };
    hooks.on_active = [toast_relay](const std::string& label, bool active) {
        if (label == "main") {
            toast_relay->set_main_active(active);
        }
    };
    hooks.on_close_request = [shell_windows = gtk_shell.get(), &bridge](const std::string& label) {
        if (label == "main") {
            bridge.end_shortcut_capture();
        }
        return shell::handle_close_request(*shell_windows, label);
    };
    if (std::getenv("QUORVEL_TRACE_STARTUP") != nullptr) {
        hooks.on_first_command_reply = [] {
            if (auto ms = millis_since_process_start()) {
                std::fprintf(stderr, "[quorvel] first command answered after %lld ms\n", *ms);
            }
        };
    }
    gtk_shell->set_hooks(std::move(hooks));
    // Every orderly end closes the store and says why on standard output.
    platform::gtk::end_on_outside_requests(
        [&state](std::string_view reason) { return shell::prepare_to_quit(state, reason); });
    // A later start asks for the main window, as the tray's "Show quorvel" does.
    running_copy->on_show_request([shell_windows = gtk_shell] { shell::show_main_window(*shell_windows); });

    shell::ShellServices services{
        .state = state,
        .app = app,
        .windows = *gtk_shell,
        .tray = tray,
        .hotkeys = env.hotkeys,
        .listen = [app](std::string event, std::function<void()> handler) {
            app->listen(std::move(event), std::move(handler));
        },
        .has_window_icon = !context.icon_rgba.empty(),
        .tell_user = [toast_relay](const std::string& message, platform::DesktopNotifications::Answer answered) {
            toast_relay->tell(message, std::move(answered));
        },
        .key_labels = env.key_labels,
    };

    for (const platform::WindowSpec& spec : context.config.windows) {
        if (Status created = gtk_shell->create_window(spec); !created.ok()) {
            fatal("cannot create the window \"" + spec.label + "\": " + created.message());
        }
    }

    trace_startup("main window created");
    SetupRun setup{&services, startup_flag};
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_setup_once, &setup, nullptr);

    gtk_main();
    // The loop ends only when the shell asks it to; end as the tray's quit does.
    shell::quit_application(state, *gtk_shell, "the main loop ended");
}
