// The page bridge: every message a page sends to the shell, answered once.
//
// A message is a JSON object, either {"cmd": name, "args": {...}} for an
// application command (open to every window) or {"op": operation, "args":
// {...}} for a shell operation (checked against the window's permissions).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_handle.hpp"
#include "platform/dialogs.hpp"
#include "platform/keyboard_layout.hpp"
#include "platform/windows.hpp"
#include "shell/commands.hpp"
#include "shell/events.hpp"
#include "shell/permissions.hpp"
#include "util/result.hpp"

namespace quorvel::shell {

struct PageCall {
    // The label of the window whose web view received the message (never
    // taken from the message).
    std::string label;
    // The document is one of the application's own pages.
    bool app_origin = false;
    std::string message;
};

class Bridge {
public:
    Bridge(CommandEnv& commands, const PermissionTable& permissions, std::shared_ptr<ShellAppHandle> app,
           platform::WindowSystem& windows, platform::Dialogs& dialogs);

    // Main thread. `reply` is called exactly once: before this returns, or
    // later (asynchronous commands from a task thread, dialogs from the main
    // loop). A document of another origin is refused and nothing runs.
    void handle(const PageCall& call, CommandReply reply);

    // The page of `label` starts loading a new document: its subscriptions
    // end, and for the main page a shortcut capture ends.
    void page_load_started(const std::string& label);

    // Ends a shortcut capture the main page can no longer end itself (its
    // document goes away, or its window is closed): the flag is cleared and
    // the shortcuts take their keys again. Main thread.
    void end_shortcut_capture();

    // The web process of the page of `label` ended (crashed, killed): for
    // the main page a shortcut capture ends, as no page is left to end it.
    void page_process_gone(const std::string& label);

    // The window of `label` lost the keyboard focus to another program's
    // keyboard grab: a combination that program holds was pressed
    // (`combination`: the keys then held, as an accelerator, when known).
    // While the main page captures a shortcut it is told so, with the event
    // "shortcut-capture://held-elsewhere" ({"accelerator": text or null}),
    // and this answers true: the window keeps its focus and the capture
    // goes on. Otherwise false: an ordinary focus loss. Main thread.
    bool focus_taken_by_grab(const std::string& label, const std::optional<std::string>& combination);

    // A key was pressed in the window of `label`; `modifier` names a held
    // modifier that shortcut texts cannot express ("Super", "Hyper",
    // "AltGr"), or gives an empty text. It is asked only while the main page
    // captures a shortcut (every other key costs no look-up). With such a
    // modifier the key is refused: the page is told with
    // "shortcut-capture://unexpressible-modifier" ({"modifier": name}),
    // never receives the key (which it would take without that modifier),
    // and this answers true. Otherwise false. Main thread.
    bool key_with_unexpressible_modifier(const std::string& label, const std::function<std::string()>& modifier);

    // Answers the shell operation "keyboard:key_labels" (what each key
    // position types in the user's layout). Unset: that operation fails.
    void set_keyboard_layout(std::shared_ptr<platform::KeyboardLayout> layout);

private:
    void shell_operation(const PageCall& call, const std::string& op, const std::string& args_json,
                         CommandReply reply);
    // Whether `label` is the main page and a shortcut capture runs there.
    bool capturing_on(const std::string& label);

    CommandEnv& commands_;
    const PermissionTable& permissions_;
    std::shared_ptr<ShellAppHandle> app_;
    platform::WindowSystem& windows_;
    platform::Dialogs& dialogs_;
    std::shared_ptr<platform::KeyboardLayout> layout_;
};

}  // namespace quorvel::shell
