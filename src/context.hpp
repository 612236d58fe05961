// The frontmost application, as the dictation engine keys its profiles,
// learned corrections, vocabulary and history by it.
#pragma once

#include <optional>
#include <string>

#include "platform/frontmost_window.hpp"

namespace quorvel {

struct AppContext {
    // The application's key, stored as `app_bundle_id`; never empty.
    std::string key;
    // The application's name as shown to the user.
    std::string name;
    // The frontmost window's title; absent when the window has none.
    std::optional<std::string> title;

    bool operator==(const AppContext&) const = default;
};

namespace context {

// The application context of a reported window:
// - with an executable path, the key and the name are both the application
//   name as reported, or "unknown" when that name is empty;
// - without a path, an empty name gives nothing; otherwise the key is the
//   name lower-cased (Unicode full case mapping) and the name is kept as is;
// - the title is the window's title when it is not empty, whatever the path.
// Nothing reported gives nothing.
std::optional<AppContext> from_window(const std::optional<platform::WindowInfo>& window);

// The frontmost application right now; nothing when there is no frontmost
// window or the query fails. Never fails.
std::optional<AppContext> current(platform::FrontmostWindow& windows);

}  // namespace context

}  // namespace quorvel
