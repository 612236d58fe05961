/*
 * Decides whether a window is a terminal emulator by looking its two class names and the file name
 * of its executable up in a fixed table. One match is enough, so a window that lacks some of the
 * three is still recognised by the others.
 */
#include "clipboard/terminals.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

namespace quorvel {
namespace {

// WM_CLASS parts and executable names of terminal emulators, lower-case.
constexpr std::string_view kTerminals[] = {
    "alacritty", "aterm", "blackbox", "com.mitchellh.ghostty", "com.raggesilver.blackbox",
    "contour", "cool-retro-term", "deepin-terminal", "eterm", "foot", "footclient",
    "ghostty", "gnome-terminal", "gnome-terminal-server", "guake", "hyper", "kgx",
    "kitty", "konsole", "lxterminal", "mate-terminal", "mlterm", "org.codeberg.dnkl.foot",
    "org.gnome.console", "org.gnome.ptyxis", "org.gnome.terminal", "org.kde.konsole",
    "org.kde.yakuake", "org.wezfurlong.wezterm", "pantheon-terminal", "ptyxis", "qterminal",
    "roxterm", "rxvt", "rxvt-unicode", "sakura", "st", "st-256color", "stterm",
    "stterm-256color", "tabby", "terminator", "terminology", "termite", "terminal",
    "tilda", "tilix", "com.gexperts.tilix", "urxvt", "urxvtc", "urxvtd", "uxterm", "warp",
    "wezterm", "wezterm-gui", "x-terminal-emulator", "xfce4-terminal", "xterm", "yakuake",
    "zutty", "io.elementary.terminal", "kterm",
};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

// Compares whole names, not parts: "XTerm" matches "xterm", while "steam" does not match "st".
// Table entries must be lower-case, since only the looked-up name is folded.
bool known(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    const std::string lower = ascii_lower(name);
    return std::find(std::begin(kTerminals), std::end(kTerminals), lower) != std::end(kTerminals);
}

}  // namespace

bool is_terminal(const platform::WindowInfo& window) {
    std::string_view exe = window.app_path;
    // "/usr/bin/kitty" has its last slash at 8, so 9 characters go and "kitty" is left. A path
    // without a slash is looked up whole.
    if (auto slash = exe.rfind('/'); slash != std::string_view::npos) {
        exe.remove_prefix(slash + 1);
    }
    return known(window.app_name) || known(window.app_instance) || known(exe);
}

}  // namespace quorvel
