// Stand-ins for the desktop shell's windows, tray, dialogs, URL opener and
// page delivery, for tests. They record every call; failures can be set.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialogs.hpp"
#include "platform/page_sink.hpp"
#include "platform/tray.hpp"
#include "platform/url_opener.hpp"
#include "platform/windows.hpp"

namespace quorvel::platform {

// Window records keyed by label. Every public method locks mu_, which is not recursive, so none of
// them may call another.
class FakeWindowSystem final : public WindowSystem {
public:
    // `spec` stays as it was given to create_window(); the flags beside it start from it and then
    // follow the operations. After hide(), `visible` is false even if spec.visible is true.
    struct Window {
        WindowSpec spec;
        bool visible = false;
        bool maximized = false;
        bool focused = false;
        bool ignores_cursor = false;
    };

    Status create_window(const WindowSpec& spec) override;
    // Neither logged in calls() nor affected by fail().
    bool has_window(std::string_view label) override;
    Status show(std::string_view label) override;
    Status hide(std::string_view label) override;
    Status maximize(std::string_view label) override;
    Status focus(std::string_view label) override;
    Status set_ignore_cursor_events(std::string_view label, bool ignore) override;
    Status start_dragging(std::string_view label) override;
    Status toggle_maximize(std::string_view label) override;
    Result<std::vector<Display>> displays() override;
    Result<std::optional<Display>> primary_display() override;
    void exit(int code) override;

    // What the platform reports; an error text makes the query fail.
    void set_displays(Result<std::vector<Display>> displays);
    // A success holding nullopt stands for having no primary display, which differs from an error.
    void set_primary(Result<std::optional<Display>> primary);
    // Makes `operation` ("create", "show", "hide", "maximize", "focus",
    // "ignore_cursor", "start_dragging", "toggle_maximize") fail for `label`
    // with `message`.
    void fail(std::string operation, std::string label, std::string message);

    // Nothing when no window has that label.
    std::optional<Window> window(std::string_view label);
    // Labels in creation order.
    std::vector<std::string> labels();
    // Every call as "operation label" ("create overlay", "hide main", ...).
    std::vector<std::string> calls();
    // Nothing until exit() is called, so a test can tell "not asked to exit" from exit code 0.
    std::optional<int> exit_code();

private:
    Status failure(std::string_view operation, std::string_view label);
    std::mutex mu_;
    // Kept beside the map because the map sorts by label: creating "main" and then "captions"
    // gives main, captions here, but captions, main in the map.
    std::vector<std::string> order_;
    // std::less<> lets find() take a string_view without building a std::string first.
    std::map<std::string, Window, std::less<>> windows_;
    std::vector<std::string> calls_;
    // From "operation label" to the error text, the same form as the entries in calls_.
    std::map<std::string, std::string> failures_;
    // Starts as a successful answer with an empty list, not as an error.
    Result<std::vector<Display>> displays_ = std::vector<Display>{};
    Result<std::optional<Display>> primary_ = std::optional<Display>{};
    std::optional<int> exit_code_;
};

// Keeps the last menu, icon and handlers in public fields; a test plays a click by calling on_menu
// or on_icon itself. There is no lock, so use it from one thread at a time.
class FakeTray final : public Tray {
public:
    Status build_menu(const std::vector<TrayMenuItem>& items) override;
    Status create_icon(const TraySpec& spec, std::function<void(std::string_view item_id)> on_menu,
                       std::function<void(TrayIconEvent)> on_icon) override;

    // Stays in force for the life of the object, since nothing resets the error; the menu and the
    // icon fail independently.
    void fail_menu(std::string message) { menu_error_ = std::move(message); }
    void fail_icon(std::string message) { icon_error_ = std::move(message); }

    std::vector<TrayMenuItem> menu;
    std::optional<TraySpec> icon;
    // Both handlers are empty until create_icon() succeeds; calling one before that throws
    // std::bad_function_call.
    std::function<void(std::string_view)> on_menu;
    std::function<void(TrayIconEvent)> on_icon;

private:
    std::optional<std::string> menu_error_;
    std::optional<std::string> icon_error_;
};

// Answers each dialog within the call itself, from the fields below, so these must be set before
// the code under test opens the dialog. They are not used up: the same answer serves until it is
// changed.
class FakeDialogs final : public Dialogs {
public:
    void message(const MessageDialog& dialog, std::function<void(std::string button)> done) override;
    void open(const FileDialog& dialog, std::function<void(std::optional<std::vector<std::string>>)> done) override;
    void save(const FileDialog& dialog, std::function<void(std::optional<std::string>)> done) override;

    // What the next dialogs answer.
    std::string button = "Ok";
    // nullopt by default, so unless a test sets a value, `done` is called with no paths.
    std::optional<std::vector<std::string>> open_paths;
    std::optional<std::string> save_path;

    std::vector<MessageDialog> messages;
    std::vector<FileDialog> opens;
    std::vector<FileDialog> saves;
};

class FakeUrlOpener final : public UrlOpener {
public:
    Status open(std::string_view url) override;
    void fail(std::string message);
    std::vector<std::string> opened();

private:
    std::mutex mu_;
    std::vector<std::string> opened_;
    // Once set by fail(), it makes every later open() fail.
    std::optional<std::string> error_;
};

// Records events and scripts in two separate lists, so the order within each is known, but not
// whether an event came before a script.
class FakePageSink final : public PageSink {
public:
    struct Delivery {
        std::string label;
        std::string event;
        std::string payload_json;
    };
    struct Script {
        std::string label;
        std::string script;
    };

    // The labels are only what labels() reports; deliveries to other labels are recorded as well.
    explicit FakePageSink(std::vector<std::string> labels = {"main", "overlay", "overlay-2", "fixup", "captions"});

    void deliver_event(const std::string& label, const std::string& event, const std::string& payload_json) override;
    void eval_script(const std::string& label, const std::string& script) override;
    std::vector<std::string> labels() override;

    void set_labels(std::vector<std::string> labels);
    std::vector<Delivery> deliveries();
    std::vector<Script> scripts();
    void clear();

private:
    std::mutex mu_;
    std::vector<std::string> labels_;
    std::vector<Delivery> deliveries_;
    std::vector<Script> scripts_;
};

}  // namespace quorvel::platform
