/*
 * Plays the desktop shell in memory: window operations change records in a map, tray and dialog
 * requests are stored, and opened URLs and page deliveries are appended to lists. Window
 * operations that return a Status first go through failure(), which logs the call and looks up a
 * planned error, and only then touch the map, so failed calls are logged too. The window system,
 * URL opener and page sink guard their state with a mutex and hand out copies; the tray and
 * dialogs take no lock.
 */
#include "platform/fake/fake_shell.hpp"

#include <utility>

namespace quorvel::platform {

// ---- FakeWindowSystem ----

Status FakeWindowSystem::failure(std::string_view operation, std::string_view label) {
    // The caller must hold mu_, as nothing is locked here. The log entry and the lookup key have
    // the same form: hiding "main" gives "hide main", which matches what fail("hide", "main", ...)
    // stored. The entry is not erased, so the failure repeats on later calls.
    calls_.push_back(std::string(operation) + " " + std::string(label));
    auto it = failures_.find(std::string(operation) + " " + std::string(label));
    if (it != failures_.end()) {
        return make_error(it->second);
    }
    return ok_status();
}

Status FakeWindowSystem::create_window(const WindowSpec& spec) {
    std::lock_guard<std::mutex> g(mu_);
    if (auto st = failure("create", spec.label); !st) {
        return st;
    }
    // A planned failure wins over this check. A duplicate label leaves the existing window and the
    // creation order untouched.
    if (windows_.count(spec.label) != 0) {
        return make_error("a window labelled \"" + spec.label + "\" already exists");
    }
    Window w;
    w.spec = spec;
    w.visible = spec.visible;
    w.maximized = spec.maximized;
    // A window created hidden never starts focused: focused = true with visible = false is stored
    // as false.
    w.focused = spec.focused && spec.visible;
    windows_.emplace(spec.label, w);
    order_.push_back(spec.label);
    return ok_status();
}

bool FakeWindowSystem::has_window(std::string_view label) {
    std::lock_guard<std::mutex> g(mu_);
    return windows_.find(label) != windows_.end();
}

// The shared frame of the operations that take just a label: lock, log, planned failure, lookup,
// then `body` with `w` bound to the window. An unknown label is an error, but the call is already
// logged by then. `body` may hold several statements parted by semicolons, as hide's does; a comma
// outside parentheses would split the macro argument.
#define QUORVEL_FAKE_WINDOW_OP(name, op_text, body)                    \
    Status FakeWindowSystem::name(std::string_view label) {            \
        std::lock_guard<std::mutex> g(mu_);                            \
        if (auto st = failure(op_text, label); !st) {                  \
            return st;                                                 \
        }                                                              \
        auto it = windows_.find(label);                                \
        if (it == windows_.end()) {                                    \
            return make_error("no window labelled \"" + std::string(label) + "\""); \
        }                                                              \
        Window& w = it->second;                                        \
        body;                                                          \
        return ok_status();                                            \
    }

// Each operation changes the named window alone: hide drops its focus and show does not bring it
// back, while focus leaves the flags of other windows as they were. start_dragging has no state to
// change; its (void)w merely uses the reference.
QUORVEL_FAKE_WINDOW_OP(show, "show", w.visible = true)
QUORVEL_FAKE_WINDOW_OP(hide, "hide", w.visible = false; w.focused = false)
QUORVEL_FAKE_WINDOW_OP(maximize, "maximize", w.maximized = true)
QUORVEL_FAKE_WINDOW_OP(focus, "focus", w.focused = true)
QUORVEL_FAKE_WINDOW_OP(start_dragging, "start_dragging", (void)w)
QUORVEL_FAKE_WINDOW_OP(toggle_maximize, "toggle_maximize", w.maximized = !w.maximized)

#undef QUORVEL_FAKE_WINDOW_OP

Status FakeWindowSystem::set_ignore_cursor_events(std::string_view label, bool ignore) {
    std::lock_guard<std::mutex> g(mu_);
    // Logged as "ignore_cursor", not under the method's name, so fail() has to be given that text.
    // The value of `ignore` is not part of the log entry.
    if (auto st = failure("ignore_cursor", label); !st) {
        return st;
    }
    auto it = windows_.find(label);
    if (it == windows_.end()) {
        return make_error("no window labelled \"" + std::string(label) + "\"");
    }
    it->second.ignores_cursor = ignore;
    return ok_status();
}

Result<std::vector<Display>> FakeWindowSystem::displays() {
    std::lock_guard<std::mutex> g(mu_);
    // Logged without a label and not looked up in failures_; an error comes from the Result given
    // to set_displays().
    calls_.push_back("displays");
    return displays_;
}

Result<std::optional<Display>> FakeWindowSystem::primary_display() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back("primary_display");
    return primary_;
}

void FakeWindowSystem::exit(int code) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back("exit " + std::to_string(code));
    // Records the code and returns, so the test process goes on; a second call overwrites the
    // first code.
    exit_code_ = code;
}

void FakeWindowSystem::set_displays(Result<std::vector<Display>> displays) {
    std::lock_guard<std::mutex> g(mu_);
    displays_ = std::move(displays);
}

void FakeWindowSystem::set_primary(Result<std::optional<Display>> primary) {
    std::lock_guard<std::mutex> g(mu_);
    primary_ = std::move(primary);
}

void FakeWindowSystem::fail(std::string operation, std::string label, std::string message) {
    std::lock_guard<std::mutex> g(mu_);
    // A second call for the same operation and label replaces the message.
    failures_[operation + " " + label] = std::move(message);
}

std::optional<FakeWindowSystem::Window> FakeWindowSystem::window(std::string_view label) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) {
        return std::nullopt;
    }
    // A copy, so later operations do not show in it; ask again after each step.
    return it->second;
}

std::vector<std::string> FakeWindowSystem::labels() {
    std::lock_guard<std::mutex> g(mu_);
    return order_;
}

std::vector<std::string> FakeWindowSystem::calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
}

std::optional<int> FakeWindowSystem::exit_code() {
    std::lock_guard<std::mutex> g(mu_);
    return exit_code_;
}

// ---- FakeTray ----

Status FakeTray::build_menu(const std::vector<TrayMenuItem>& items) {
    // A planned error returns before the assignment, so `menu` keeps what an earlier successful
    // call stored.
    if (menu_error_) {
        return make_error(*menu_error_);
    }
    menu = items;
    return ok_status();
}

Status FakeTray::create_icon(const TraySpec& spec, std::function<void(std::string_view)> menu_handler,
                             std::function<void(TrayIconEvent)> icon_handler) {
    if (icon_error_) {
        return make_error(*icon_error_);
    }
    // The spec and both handlers are stored together and only on success, so a set `icon` means
    // that the handlers came from the same call.
    icon = spec;
    on_menu = std::move(menu_handler);
    on_icon = std::move(icon_handler);
    return ok_status();
}

// ---- FakeDialogs ----

void FakeDialogs::message(const MessageDialog& dialog, std::function<void(std::string)> done) {
    // Recorded first, because `done` runs before message() returns and may already look at the
    // list or open another dialog. `done` must hold a callable: calling an empty std::function
    // throws std::bad_function_call.
    messages.push_back(dialog);
    done(button);
}

void FakeDialogs::open(const FileDialog& dialog, std::function<void(std::optional<std::vector<std::string>>)> done) {
    opens.push_back(dialog);
    done(open_paths);
}

void FakeDialogs::save(const FileDialog& dialog, std::function<void(std::optional<std::string>)> done) {
    saves.push_back(dialog);
    done(save_path);
}

// ---- FakeUrlOpener ----

Status FakeUrlOpener::open(std::string_view url) {
    std::lock_guard<std::mutex> g(mu_);
    // A refused URL is not added to opened_, unlike the window system's failed calls, which are
    // logged.
    if (error_) {
        return make_error(*error_);
    }
    opened_.emplace_back(url);
    return ok_status();
}

void FakeUrlOpener::fail(std::string message) {
    std::lock_guard<std::mutex> g(mu_);
    error_ = std::move(message);
}

std::vector<std::string> FakeUrlOpener::opened() {
    std::lock_guard<std::mutex> g(mu_);
    return opened_;
}

// ---- FakePageSink ----

FakePageSink::FakePageSink(std::vector<std::string> labels) : labels_(std::move(labels)) {}

void FakePageSink::deliver_event(const std::string& label, const std::string& event, const std::string& payload_json) {
    std::lock_guard<std::mutex> g(mu_);
    // Kept whether or not `label` is in labels_; the sink does not filter.
    deliveries_.push_back(Delivery{label, event, payload_json});
}

void FakePageSink::eval_script(const std::string& label, const std::string& script) {
    std::lock_guard<std::mutex> g(mu_);
    scripts_.push_back(Script{label, script});
}

std::vector<std::string> FakePageSink::labels() {
    std::lock_guard<std::mutex> g(mu_);
    return labels_;
}

void FakePageSink::set_labels(std::vector<std::string> labels) {
    std::lock_guard<std::mutex> g(mu_);
    labels_ = std::move(labels);
}

std::vector<FakePageSink::Delivery> FakePageSink::deliveries() {
    std::lock_guard<std::mutex> g(mu_);
    return deliveries_;
}

std::vector<FakePageSink::Script> FakePageSink::scripts() {
    std::lock_guard<std::mutex> g(mu_);
    return scripts_;
}

void FakePageSink::clear() {
    std::lock_guard<std::mutex> g(mu_);
    // Forgets what was recorded but keeps labels_, so the set of pages stays the same between the
    // phases of a test.
    deliveries_.clear();
    scripts_.clear();
}

}  // namespace quorvel::platform
