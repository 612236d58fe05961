// Which shell operations each window's page may call. The application's own
// commands are open to every window and never checked here.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quorvel::shell {

struct Grant {
    // Glob patterns matched against the whole label.
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    // The grant holds for the application's own pages only.
    bool app_origin_only = true;
};

class PermissionTable {
public:
    // The application's table: the shared page grant ("main", "overlay"),
    // the fix-up grant ("fixup") and the captions grant ("captions").
    static PermissionTable standard();

    bool allowed(std::string_view operation, std::string_view window_label, std::string_view webview_label,
                 bool app_origin) const;
    // Success, or "{operation} not allowed for the window \"{label}\"".
    Status check(std::string_view operation, std::string_view window_label, std::string_view webview_label,
                 bool app_origin) const;

    const std::map<std::string, std::vector<Grant>, std::less<>>& granted() const { return granted_; }
    // Denied operations: none.
    const std::vector<std::string>& denied() const { return denied_; }
    // Whether the application's own commands are checked: no.
    bool checks_app_commands() const { return false; }

private:
    std::map<std::string, std::vector<Grant>, std::less<>> granted_;
    std::vector<std::string> denied_;
};

// The 92 operations of the shared page grant, by group.
const std::vector<std::string_view>& shared_page_operations();

// A glob ("*", "?", "[...]") matched against the whole text.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace quorvel::shell
