/*
 * Decides whether a page in a given window may call a shell operation. The table maps each
 * operation to a list of grants, and a call passes when one grant fits both the page's origin and
 * one of its labels; an operation without an entry is refused. Labels are compared by a small glob
 * matcher that walks pattern and text together and calls itself only to try the lengths a "*" may
 * cover.
 */
#include "shell/permissions.hpp"

#include <algorithm>

namespace quorvel::shell {
namespace {

// "[...]" at pattern[p] (p points at '['): whether c is in the set; `end` is
// set past the closing ']'. An unclosed '[' is an ordinary character.
bool class_match(std::string_view pattern, std::size_t p, char c, std::size_t& end, bool& closed) {
    // Scans to the closing ']' even after a hit, because the caller needs `end` to go on behind
    // the set.
    std::size_t i = p + 1;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
    }
    bool matched = false;
    bool first = true;
    // A ']' in first place, also right after the negation sign, is a member and not the end:
    // "[]a]" matches ']' or 'a'.
    while (i < pattern.size() && (first || pattern[i] != ']')) {
        first = false;
        const char lo = pattern[i];
        // A '-' just before the closing ']' is no range, so "[a-]" matches 'a' or '-'. A range
        // whose ends are reversed, such as "z-a", matches nothing.
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            const char hi = pattern[i + 2];
            if (lo <= c && c <= hi) {
                matched = true;
            }
            i += 3;
        } else {
            if (lo == c) {
                matched = true;
            }
            ++i;
        }
    }
    // `end` stays unset here; the caller must look at `closed` before it uses either the answer or
    // `end`.
    if (i >= pattern.size()) {
        closed = false;
        return false;
    }
    closed = true;
    end = i + 1;
    // For "[!a-c]" and 'd', `matched` is false and `negate` true, so the answer is true; for 'b'
    // both are true and the answer is false.
    return matched != negate;
}

// Matches the pattern from `p` against the text from `t`, both to their ends. Everything but "*"
// takes exactly one character of the text, so the loop can handle it without recursion.
bool glob_from(std::string_view pattern, std::size_t p, std::string_view text, std::size_t t) {
    while (p < pattern.size()) {
        const char pc = pattern[p];
        if (pc == '*') {
            while (p < pattern.size() && pattern[p] == '*') {
                ++p;
            }
            if (p == pattern.size()) {
                return true;
            }
            // Tries each place where the rest of the pattern could begin, including the end of the
            // text, since "*" may cover nothing or everything. With "*up" and "fixup" the tries at
            // 0, 1 and 2 fail and the one at 3 matches.
            for (std::size_t k = t; k <= text.size(); ++k) {
                if (glob_from(pattern, p, text, k)) {
                    return true;
                }
            }
            return false;
        }
        // Each remaining kind of pattern character needs a character to match, and text[t] is read
        // below without another check.
        if (t >= text.size()) {
            return false;
        }
        if (pc == '?') {
            ++p;
            ++t;
            continue;
        }
        if (pc == '[') {
            std::size_t end = 0;
            bool closed = false;
            const bool in_set = class_match(pattern, p, text[t], end, closed);
            if (closed) {
                if (!in_set) {
                    return false;
                }
                p = end;
                ++t;
                continue;
            }
        }
        // An unclosed '[' also arrives here and is compared as itself, so "a[b" matches the text
        // "a[b".
        if (pc != text[t]) {
            return false;
        }
        ++p;
        ++t;
    }
    // The pattern is used up, so the text must be too: "main" does not match "main2".
    return t == text.size();
}

// Leaves `webviews` empty, so grants made here are decided by the window label and the origin
// alone.
Grant grant_for(std::vector<std::string> windows) {
    Grant g;
    g.windows = std::move(windows);
    g.app_origin_only = true;
    return g;
}

}  // namespace

const std::vector<std::string_view>& shared_page_operations() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid; the views point at string literals, which live as long.
    static const std::vector<std::string_view> ops = {
        // application (7)
        "app:name", "app:version", "app:identifier", "app:bundle_type", "app:shell_version",
        "app:register_listener", "app:remove_listener",
        // dialogs (3)
        "dialog:message", "dialog:open", "dialog:save",
        // events (4)
        "event:listen", "event:unlisten", "event:emit", "event:emit_to",
        // images (5)
        "image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size",
        // menus (22)
        "menu:new", "menu:create_default", "menu:items", "menu:get", "menu:text", "menu:is_checked",
        "menu:is_enabled", "menu:append", "menu:prepend", "menu:insert", "menu:remove", "menu:remove_at",
        "menu:set_text", "menu:set_accelerator", "menu:set_checked", "menu:set_enabled", "menu:set_icon",
        "menu:popup", "menu:set_as_app_menu", "menu:set_as_window_menu", "menu:set_as_help_menu",
        "menu:set_as_windows_menu",
        // paths (8)
        "path:basename", "path:dirname", "path:extname", "path:is_absolute", "path:join", "path:normalize",
        "path:resolve", "path:resolve_directory",
        // resources (1)
        "resources:close",
        // tray (11)
        "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_icon_as_template",
        "tray:set_menu", "tray:set_show_menu_on_left_click", "tray:set_temp_dir_path", "tray:set_title",
        "tray:set_tooltip", "tray:set_visible",
        // web views (4)
        "webview:list", "webview:position", "webview:size", "webview:toggle_devtools",
        // windows (27)
        "window:list", "window:available_monitors", "window:current_monitor", "window:primary_monitor",
        "window:monitor_from_point", "window:cursor_position", "window:inner_position", "window:outer_position",
        "window:inner_size", "window:outer_size", "window:scale_factor", "window:theme", "window:title",
        "window:is_always_on_top", "window:is_closable", "window:is_decorated", "window:is_enabled",
        "window:is_focused", "window:is_fullscreen", "window:is_maximizable", "window:is_maximized",
        "window:is_minimizable", "window:is_minimized", "window:is_resizable", "window:is_visible",
        "window:start_dragging", "window:toggle_maximize",
    };
    return ops;
}

bool glob_match(std::string_view pattern, std::string_view text) { return glob_from(pattern, 0, text, 0); }

PermissionTable PermissionTable::standard() {
    PermissionTable table;
    for (std::string_view op : shared_page_operations()) {
        // Grants are appended, never replaced, because operations recur in the loops below:
        // "event:listen" ends up with three, for the main and overlay windows, for "fixup" and for
        // "captions". "window:hide" is not in the shared list, so "main" does not get it.
        table.granted_[std::string(op)].push_back(grant_for({"main", "overlay"}));
    }
    // What the keys of the user's layout type, for the shortcut labels.
    table.granted_["keyboard:key_labels"].push_back(grant_for({"main"}));
    for (std::string_view op : {"event:listen", "event:unlisten", "window:hide"}) {
        table.granted_[std::string(op)].push_back(grant_for({"fixup"}));
    }
    for (std::string_view op : {"event:listen", "event:unlisten", "window:show", "window:hide"}) {
        table.granted_[std::string(op)].push_back(grant_for({"captions"}));
    }
    return table;
}

bool PermissionTable::allowed(std::string_view operation, std::string_view window_label,
                              std::string_view webview_label, bool app_origin) const {
    // Comes before the grants, so a denied operation stays refused whatever has been granted for
    // it.
    if (std::find(denied_.begin(), denied_.end(), operation) != denied_.end()) {
        return false;
    }
    // The map's std::less<> lets a string_view be looked up without building a std::string.
    const auto it = granted_.find(operation);
    if (it == granted_.end()) {
        return false;
    }
    for (const Grant& g : it->second) {
        // Skips this grant alone; a later one for the same operation may still admit a page of
        // another origin.
        if (g.app_origin_only && !app_origin) {
            continue;
        }
        for (const std::string& pattern : g.windows) {
            if (glob_match(pattern, window_label)) {
                return true;
            }
        }
        // One match in either list is enough, and a grant with both lists empty admits nobody. In
        // the standard table "window:hide" passes for "fixup" with `app_origin` true and fails
        // with it false.
        for (const std::string& pattern : g.webviews) {
            if (glob_match(pattern, webview_label)) {
                return true;
            }
        }
    }
    return false;
}

Status PermissionTable::check(std::string_view operation, std::string_view window_label,
                              std::string_view webview_label, bool app_origin) const {
    if (allowed(operation, window_label, webview_label, app_origin)) {
        return ok_status();
    }
    // The message names the window even when the webview label was tried as well, and does not
    // tell a denied operation from one that was never granted.
    return make_error(std::string(operation) + " not allowed for the window \"" + std::string(window_label) + "\"");
}

}  // namespace quorvel::shell
