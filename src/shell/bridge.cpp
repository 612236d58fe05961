/*
 * Answers the messages that pages post to the application and keeps the shortcut capture state in
 * step with the main page. handle checks a message's origin and shape, then either dispatches a
 * command or passes an operation to shell_operation, which asks the permission table before it
 * reads any argument through OpArgs. Every answer is JSON text or an error, sent through one reply
 * that fires at most once, possibly later from a dialog callback. The remaining methods react to
 * page loads, lost page processes and key or focus events. They share the capture flag in the
 * command state, which is read and written under its lock.
 */
#include "shell/bridge.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "shell/accelerator.hpp"
#include "shell/app_context.hpp"
#include "util/json_strict.hpp"

namespace quorvel::shell {
namespace {

using json::Node;
using ojson = nlohmann::ordered_json;

constexpr const char* kNoAccess = "this page has no access to the application";

// Gives a quoted and escaped JSON string. The replace handler turns invalid UTF-8 into U+FFFD,
// where the library's default would throw; file paths and other outside text can contain such
// bytes.
std::string json_text(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The JSON text of a parsed value, as it was written: member order, repeated
// keys and each number's kind and digits are kept.
void write_json(const Node& n, std::string& out) {
    switch (n.kind) {
        case Node::Kind::Null:
            out += "null";
            return;
        case Node::Kind::Bool:
            out += n.b ? "true" : "false";
            return;
        case Node::Kind::Int:
            out += std::to_string(n.i);
            return;
        case Node::Kind::UInt:
            out += std::to_string(n.u);
            return;
        case Node::Kind::Float:
            // Written from the kept source text rather than from the double, so no digits are lost
            // or reformatted on the way to a command.
            out += n.s;
            return;
        case Node::Kind::String:
            out += json_text(n.s);
            return;
        case Node::Kind::Array: {
            out += '[';
            for (std::size_t i = 0; i < n.items.size(); ++i) {
                if (i != 0) {
                    out += ',';
                }
                write_json(n.items[i], out);
            }
            out += ']';
            return;
        }
        case Node::Kind::Object: {
            out += '{';
            for (std::size_t i = 0; i < n.members.size(); ++i) {
                if (i != 0) {
                    out += ',';
                }
                out += json_text(n.members[i].first);
                out += ':';
                write_json(n.members[i].second, out);
            }
            out += '}';
            return;
        }
    }
}

// Builds a library value for event payloads. Unlike write_json it merges repeated keys:
// {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}, with the last value in the first one's place. Floats
// pass through a double here.
ojson to_ordered(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null:
            return nullptr;
        case Node::Kind::Bool:
            return n.b;
        case Node::Kind::Int:
            return n.i;
        case Node::Kind::UInt:
            return n.u;
        case Node::Kind::Float:
            return n.f;
        case Node::Kind::String:
            return n.s;
        case Node::Kind::Array: {
            ojson a = ojson::array();
            for (const Node& item : n.items) {
                a.push_back(to_ordered(item));
            }
            return a;
        }
        case Node::Kind::Object: {
            ojson o = ojson::object();
            for (const auto& [key, value] : n.members) {
                o[key] = to_ordered(value);
            }
            return o;
        }
    }
    // Reached only if kind holds none of the values listed above.
    return nullptr;
}

// The first member named `key`, or nothing.
const Node* member(const Node& object, std::string_view key) {
    for (const auto& [k, v] : object.members) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

// member stops at the first match and so cannot show a repeat; handle uses this count to refuse
// messages that name a top-level key twice.
std::size_t count_members(const Node& object, std::string_view key) {
    std::size_t n = 0;
    for (const auto& m : object.members) {
        if (m.first == key) {
            ++n;
        }
    }
    return n;
}

// Reads the arguments of one shell operation, with errors that name the
// operation and the key.
class OpArgs {
public:
    // Keeps a view and a reference, not copies, so the operation name and the parsed arguments
    // must outlive this object. Dialog callbacks, which may run later, therefore must not capture
    // it.
    OpArgs(std::string_view op, const Node& args) : op_(op), args_(args) {}

    Error missing(std::string_view key) const {
        return make_error("operation " + std::string(op_) + " missing required key " + std::string(key));
    }
    Error invalid(std::string_view key, const std::string& reason) const {
        return make_error("invalid args `" + std::string(key) + "` for operation `" + std::string(op_) + "`: " + reason);
    }

    // For required strings. An explicit null counts as present and fails as a wrong type, not as a
    // missing key.
    Result<std::string> text(std::string_view key) const {
        const Node* n = member(args_, key);
        if (n == nullptr) {
            return missing(key);
        }
        if (n->kind != Node::Kind::String) {
            return invalid(key, json::invalid_type(*n, "a string").message);
        }
        return n->s;
    }
    // Absent or null: nothing.
    Result<std::optional<std::string>> opt_text(std::string_view key) const {
        const Node* n = member(args_, key);
        if (n == nullptr || n->kind == Node::Kind::Null) {
            return std::optional<std::string>{};
        }
        if (n->kind != Node::Kind::String) {
            return invalid(key, json::invalid_type(*n, "a string").message);
        }
        return std::optional<std::string>(n->s);
    }
    // Absent or null: false.
    Result<bool> opt_bool(std::string_view key) const {
        const Node* n = member(args_, key);
        if (n == nullptr || n->kind == Node::Kind::Null) {
            return false;
        }
        if (n->kind != Node::Kind::Bool) {
            return invalid(key, json::invalid_type(*n, "a boolean").message);
        }
        return n->b;
    }
    // Accepts only numbers the parser classed as UInt; an Int, a Float or a string holding digits
    // is refused rather than converted.
    Result<std::uint64_t> id(std::string_view key) const {
        const Node* n = member(args_, key);
        if (n == nullptr) {
            return missing(key);
        }
        if (n->kind != Node::Kind::UInt) {
            return invalid(key, json::invalid_type(*n, "a listener id (a non-negative integer)").message);
        }
        return n->u;
    }
    // Absent: null.
    ojson payload(std::string_view key) const {
        const Node* n = member(args_, key);
        return n == nullptr ? ojson(nullptr) : to_ordered(*n);
    }
    // Absent or null gives an empty list. The first malformed filter or extension fails the whole
    // argument, so a caller never gets a partial list. An empty extensions list passes, and other
    // members of a filter are ignored.
    Result<std::vector<platform::FileFilter>> filters(std::string_view key) const {
        std::vector<platform::FileFilter> out;
        const Node* n = member(args_, key);
        if (n == nullptr || n->kind == Node::Kind::Null) {
            return out;
        }
        if (n->kind != Node::Kind::Array) {
            return invalid(key, json::invalid_type(*n, "a list of filters").message);
        }
        for (const Node& item : n->items) {
            if (item.kind != Node::Kind::Object) {
                return invalid(key, json::invalid_type(item, "a filter {name, extensions}").message);
            }
            platform::FileFilter filter;
            const Node* name = member(item, "name");
            if (name == nullptr || name->kind != Node::Kind::String) {
                return invalid(key, "a filter needs a `name` string");
            }
            filter.name = name->s;
            const Node* exts = member(item, "extensions");
            if (exts == nullptr || exts->kind != Node::Kind::Array) {
                return invalid(key, "a filter needs an `extensions` list of strings");
            }
            for (const Node& ext : exts->items) {
                if (ext.kind != Node::Kind::String) {
                    return invalid(key, json::invalid_type(ext, "an extension string").message);
                }
                filter.extensions.push_back(ext.s);
            }
            out.push_back(std::move(filter));
        }
        return out;
    }

private:
    std::string_view op_;
    const Node& args_;
};

// Makes sure a reply is delivered at most once, whatever path answers.
CommandReply reply_once(CommandReply reply) {
    // The flag is shared, so all copies of the returned reply, including those held by dialog
    // callbacks, count as one. exchange returns the old value, so even when two threads answer
    // together only one sees false; later answers are dropped silently.
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [done, reply = std::move(reply)](Result<std::string> r) {
        if (!done->exchange(true)) {
            reply(std::move(r));
        }
    };
}

// Turns a result without a value into a page answer: success is the JSON text null, failure keeps
// its error.
Result<std::string> status_reply(const Status& s) {
    if (!s) {
        return s.error();
    }
    return std::string("null");
}

// Reads the arguments shared by the open and save dialogs and stops at the first bad one. With
// with_choice false, as for saving, "directory" and "multiple" are not read at all, and those
// fields keep the defaults of FileDialog.
Result<platform::FileDialog> file_dialog(const OpArgs& args, bool with_choice) {
    platform::FileDialog d;
    auto title = args.opt_text("title");
    if (!title) {
        return title.error();
    }
    // An absent title and an empty one look the same to the dialog from here on; the default path
    // is treated likewise.
    d.title = title->value_or("");
    auto path = args.opt_text("defaultPath");
    if (!path) {
        return path.error();
    }
    d.default_path = path->value_or("");
    if (with_choice) {
        auto directory = args.opt_bool("directory");
        if (!directory) {
            return directory.error();
        }
        d.directory = *directory;
        auto multiple = args.opt_bool("multiple");
        if (!multiple) {
            return multiple.error();
        }
        d.multiple = *multiple;
    }
    auto filters = args.filters("filters");
    if (!filters) {
        return filters.error();
    }
    d.filters = std::move(*filters);
    return d;
}

// Only "message" is required. When "kind" or "buttons" is absent or null, the default of
// MessageDialog stands. The names are matched exactly, so "Info" or "ok" is an error that lists
// the accepted spellings.
Result<platform::MessageDialog> message_dialog(const OpArgs& args) {
    platform::MessageDialog d;
    auto text = args.text("message");
    if (!text) {
        return text.error();
    }
    d.text = std::move(*text);
    auto title = args.opt_text("title");
    if (!title) {
        return title.error();
    }
    d.title = title->value_or("");
    auto kind = args.opt_text("kind");
    if (!kind) {
        return kind.error();
    }
    if (kind->has_value()) {
        const std::string& k = **kind;
        if (k == "info") {
            d.kind = platform::MessageKind::Info;
        } else if (k == "warning") {
            d.kind = platform::MessageKind::Warning;
        } else if (k == "error") {
            d.kind = platform::MessageKind::Error;
        } else {
            return args.invalid("kind", "unknown kind " + json_text(k) + ", expected info, warning or error");
        }
    }
    auto buttons = args.opt_text("buttons");
    if (!buttons) {
        return buttons.error();
    }
    if (buttons->has_value()) {
        const std::string& b = **buttons;
        if (b == "Ok") {
            d.buttons = platform::MessageButtons::Ok;
        } else if (b == "OkCancel") {
            d.buttons = platform::MessageButtons::OkCancel;
        } else if (b == "YesNo") {
            d.buttons = platform::MessageButtons::YesNo;
        } else if (b == "YesNoCancel") {
            d.buttons = platform::MessageButtons::YesNoCancel;
        } else {
            return args.invalid("buttons",
                                "unknown buttons " + json_text(b) + ", expected Ok, OkCancel, YesNo or YesNoCancel");
        }
    }
    return d;
}

}  // namespace

Bridge::Bridge(CommandEnv& commands, const PermissionTable& permissions, std::shared_ptr<ShellAppHandle> app,
               platform::WindowSystem& windows, platform::Dialogs& dialogs)
    : commands_(commands), permissions_(permissions), app_(std::move(app)), windows_(windows), dialogs_(dialogs) {}

void Bridge::handle(const PageCall& call, CommandReply raw_reply) {
    // Wrapped before anything else, so that the catch blocks below can answer without knowing
    // whether a reply already went out. If one did, theirs is dropped.
    CommandReply reply = reply_once(std::move(raw_reply));
    try {
        // Tested before parsing, so a page outside the application's origin learns nothing about
        // its message beyond the refusal.
        if (!call.app_origin) {
            reply(make_error(kNoAccess));
            return;
        }
        auto parsed = json::parse(call.message);
        if (!parsed) {
            reply(make_error("the message is not valid JSON: " + parsed.message()));
            return;
        }
        const Node& message = *parsed;
        if (message.kind != Node::Kind::Object) {
            reply(make_error("the message must be a JSON object"));
            return;
        }
        // Without this, member would quietly take the first of two values. Keys inside "args" are
        // not checked here; a repeat there is passed on as written.
        for (std::string_view key : {"cmd", "op", "args"}) {
            if (count_members(message, key) > 1) {
                reply(make_error("the message names \"" + std::string(key) + "\" more than once"));
                return;
            }
        }
        const Node* cmd = member(message, "cmd");
        const Node* op = member(message, "op");
        const Node* args = member(message, "args");
        if (cmd != nullptr && op != nullptr) {
            reply(make_error("the message names both a command (\"cmd\") and an operation (\"op\")"));
            return;
        }
        if (cmd == nullptr && op == nullptr) {
            reply(make_error("the message names neither a command (\"cmd\") nor an operation (\"op\")"));
            return;
        }
        // Exactly one of the two is set at this point, so name cannot be null.
        const Node* name = cmd != nullptr ? cmd : op;
        if (name->kind != Node::Kind::String) {
            reply(make_error(std::string("the message's \"") + (cmd != nullptr ? "cmd" : "op") + "\" must be a string"));
            return;
        }
        // "args" may be left out, which counts as {}, but an explicit null is refused like any
        // other non-object.
        if (args != nullptr && args->kind != Node::Kind::Object) {
            reply(make_error("the message's \"args\" must be an object"));
            return;
        }
        std::string args_json = "{}";
        if (args != nullptr) {
            args_json.clear();
            write_json(*args, args_json);
        }

        if (cmd != nullptr) {
            // The name and the reply are copied in, because both are needed again below if
            // dispatch finds no such command. args_json can be moved, since this branch returns
            // without using it again.
            CommandCall command{name->s, std::move(args_json), reply};
            if (!dispatch(commands_, std::move(command))) {
                reply(make_error("command " + name->s + " not found"));
            }
            return;
        }
        shell_operation(call, name->s, args_json, reply);
    } catch (const std::exception& e) {
        reply(make_error(std::string("internal error: ") + e.what()));
    } catch (...) {
        reply(make_error("internal error"));
    }
}

void Bridge::shell_operation(const PageCall& call, const std::string& op, const std::string& args_json,
                             CommandReply reply) {
    // Comes before parsing and before the choice of operation, so a refused page gets the
    // permission error whatever its arguments are and whether or not the operation exists.
    if (Status allowed = permissions_.check(op, call.label, call.label, call.app_origin); !allowed) {
        reply(allowed.error());
        return;
    }
    auto parsed = json::parse(args_json);
    if (!parsed) {
        reply(parsed.error());
        return;
    }
    // Refers into op and parsed, which both live until this function returns.
    const OpArgs args(op, *parsed);
    const std::string& label = call.label;

    if (op == "event:listen") {
        auto event = args.text("event");
        if (!event) {
            reply(event.error());
            return;
        }
        // The listener id goes back as a bare JSON number; the page passes it as "id" to
        // event:unlisten.
        reply(std::to_string(app_->router()->listen(label, *event)));
    } else if (op == "event:unlisten") {
        // "event" is only checked for its type here; the listener is picked by the caller's label
        // and the id.
        if (auto event = args.opt_text("event"); !event) {
            reply(event.error());
            return;
        }
        auto id = args.id("id");
        if (!id) {
            reply(id.error());
            return;
        }
        app_->router()->unlisten(label, *id);
        reply(std::string("null"));
    } else if (op == "event:emit") {
        auto event = args.text("event");
        if (!event) {
            reply(event.error());
            return;
        }
        // Pages only: a page cannot reach the core's in-process listeners.
        app_->emit_to_pages(*event, args.payload("payload"));
        reply(std::string("null"));
    } else if (op == "event:emit_to") {
        auto target = args.text("target");
        if (!target) {
            reply(target.error());
            return;
        }
        auto event = args.text("event");
        if (!event) {
            reply(event.error());
            return;
        }
        // A payload the page left out is sent as null, here as in event:emit.
        app_->emit_to(*target, *event, args.payload("payload"));
        reply(std::string("null"));
    } else if (op == "window:start_dragging") {
        // This and the four window operations below act on the label of the calling page; no
        // argument can name another window.
        reply(status_reply(windows_.start_dragging(label)));
    } else if (op == "window:toggle_maximize") {
        reply(status_reply(windows_.toggle_maximize(label)));
    } else if (op == "window:show") {
        reply(status_reply(windows_.show(label)));
    } else if (op == "window:hide") {
        reply(status_reply(windows_.hide(label)));
    } else if (op == "window:set_focus") {
        reply(status_reply(windows_.focus(label)));
    } else if (op == "dialog:message") {
        auto dialog = message_dialog(args);
        if (!dialog) {
            reply(dialog.error());
            return;
        }
        // reply is captured by copy because the user may answer after this function has returned
        // and its locals are gone.
        dialogs_.message(*dialog, [reply](std::string button) { reply(json_text(button)); });
    } else if (op == "dialog:open") {
        auto dialog = file_dialog(args, true);
        if (!dialog) {
            reply(dialog.error());
            return;
        }
        // Copied out so that the callback does not depend on dialog, which is a local.
        const bool multiple = dialog->multiple;
        dialogs_.open(*dialog, [reply, multiple](std::optional<std::vector<std::string>> paths) {
            // A cancelled dialog and an empty choice both answer null. Otherwise the shape follows
            // the request, not the number of paths: one chosen "/a" gives ["/a"] with multiple set
            // and "/a" without it.
            if (!paths || paths->empty()) {
                reply(std::string("null"));
            } else if (multiple) {
                nlohmann::json list = nlohmann::json::array();
                for (const std::string& p : *paths) {
                    list.push_back(p);
                }
                reply(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            } else {
                reply(json_text(paths->front()));
            }
        });
    } else if (op == "dialog:save") {
        auto dialog = file_dialog(args, false);
        if (!dialog) {
            reply(dialog.error());
            return;
        }
        dialogs_.save(*dialog, [reply](std::optional<std::string> path) {
            reply(path ? json_text(*path) : std::string("null"));
        });
    } else if (op == "app:name") {
        // A default-constructed PackageInfo carries the build-time values, so no application
        // context is needed here. app:version and app:identifier work the same way.
        reply(json_text(PackageInfo{}.name));
    } else if (op == "app:version" || op == "app:shell_version") {
        // The web engine's version is not known to the core; the shell
        // answers with the application's own.
        reply(json_text(PackageInfo{}.version));
    } else if (op == "keyboard:key_labels") {
        // Stays unset until set_keyboard_layout supplies a layout, so this operation answers with
        // an error before then.
        if (!layout_) {
            reply(make_error("The keyboard layout is not known to this shell"));
            return;
        }
        std::vector<std::string> names;
        for (std::string_view name : layout_key_names()) {
            names.emplace_back(name);
        }
        auto labels = layout_->key_labels(names);
        if (!labels) {
            reply(labels.error());
            return;
        }
        // An ordered object keeps the positions in the order the layout returned them; a plain
        // json object would sort them by name.
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& [position, shown] : *labels) {
            out[position] = shown;
        }
        reply(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else if (op == "app:identifier") {
        reply(json_text(AppConfig{}.identifier));
    } else if (op == "app:bundle_type") {
        // Built and run from source: no installer bundle.
        reply(std::string("null"));
    } else {
        // Reached by operations that the permission table allows but no branch above handles.
        reply(make_error(op + " is not available in this shell"));
    }
}

// A new document starts without the listeners of the one before it. This has to run before that
// document registers its own, as clearing goes by label and would drop them too. For "main" it
// also ends a capture that the old page can no longer finish.
void Bridge::page_load_started(const std::string& label) {
    app_->router()->clear(label);
    if (label == "main") {
        end_shortcut_capture();
    }
}

void Bridge::end_shortcut_capture() {
    {
        // The inner block releases the lock before the hotkeys are called, so that call never runs
        // while the flag is held. If locking fails, the function returns early and leaves both the
        // flag and the hotkeys as they were.
        auto capture = commands_.state.hotkey_capture_active.lock();
        if (!capture) {
            std::fprintf(stderr, "[quorvel] could not clear the shortcut capture flag: %s\n",
                         capture.message().c_str());
            return;
        }
        **capture = false;
    }
    // hotkeys may be null; the flag is cleared all the same.
    if (commands_.hotkeys) {
        commands_.hotkeys->set_capture_active(commands_.app, false);
    }
}

// Only ends the capture; the page's listeners stay registered until page_load_started clears them
// for the next document.
void Bridge::page_process_gone(const std::string& label) {
    if (label == "main") {
        end_shortcut_capture();
    }
}

// Capture belongs to the main page, so any other label is false without taking the lock. A lock
// that fails also counts as not capturing. The lock is released on return, so the answer is a
// snapshot that may change before the caller acts on it.
bool Bridge::capturing_on(const std::string& label) {
    if (label != "main") {
        return false;
    }
    auto capture = commands_.state.hotkey_capture_active.lock();
    return capture && **capture;
}

// Returns true only when the main page was told. With "Ctrl+K" the payload is
// {"accelerator":"Ctrl+K"}; with no combination the member is still present, as null, so the page
// can tell that the keys are unknown.
bool Bridge::focus_taken_by_grab(const std::string& label, const std::optional<std::string>& combination) {
    if (!capturing_on(label)) {
        return false;
    }
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["accelerator"] = combination ? nlohmann::ordered_json(*combination) : nlohmann::ordered_json(nullptr);
    app_->emit_to("main", "shortcut-capture://held-elsewhere", payload);
    return true;
}

bool Bridge::key_with_unexpressible_modifier(const std::string& label,
                                             const std::function<std::string()>& lookup) {
    if (!capturing_on(label)) {
        return false;
    }
    // Called only once a capture is known to be running, so ordinary key presses never pay for the
    // lookup. An empty answer means there is no modifier to report, and the event is left unsent.
    const std::string modifier = lookup();
    if (modifier.empty()) {
        return false;
    }
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["modifier"] = modifier;
    app_->emit_to("main", "shortcut-capture://unexpressible-modifier", payload);
    return true;
}

// Replaces any earlier layout. Passing null puts keyboard:key_labels back to answering with an
// error.
void Bridge::set_keyboard_layout(std::shared_ptr<platform::KeyboardLayout> layout) { layout_ = std::move(layout); }

}  // namespace quorvel::shell
