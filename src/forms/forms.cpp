/*
 * Tells browsers from other applications by looking the key up in a fixed list.
 */
#include "forms/forms.hpp"

#include <algorithm>
#include <array>

namespace quorvel::forms {
namespace {

// Short names and reverse-domain names are separate entries, as neither is derived from the other.
// A new entry must be spelled exactly as callers pass the key.
constexpr std::array<std::string_view, 15> kBrowsers = {
    "arc",
    "edge",
    "brave",
    "opera",
    "chrome",
    "msedge",
    "firefox",
    "vivaldi",
    "com.google.chrome",
    "com.brave.browser",
    "org.mozilla.firefox",
    "com.vivaldi.vivaldi",
    "com.microsoft.edgemac",
    "com.operasoftware.opera",
    "company.thebrowser.browser",
};

}  // namespace

bool is_browser(std::string_view app_key) {
    return std::find(kBrowsers.begin(), kBrowsers.end(), app_key) != kBrowsers.end();
}

}  // namespace quorvel::forms
