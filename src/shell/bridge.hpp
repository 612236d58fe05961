// The page bridge: every message a page sends to the shell, answered once.
//
// A message is a JSON object, either {"cmd": name, "args": {...}} for an
// application command (open to every window) or {"op": operation, "args":
// {...}} for a shell operation (checked against the window's permissions).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app_handle.hpp"
#include "platform/dialogs.hpp"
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

private:
    void shell_operation(const PageCall& call, const std::string& op, const std::string& args_json,
                         CommandReply reply);

    CommandEnv& commands_;
    const PermissionTable& permissions_;
    std::shared_ptr<ShellAppHandle> app_;
    platform::WindowSystem& windows_;
    platform::Dialogs& dialogs_;
};

}  // namespace quorvel::shell
