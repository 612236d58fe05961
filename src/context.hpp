// The frontmost application, as the dictation engine keys its profiles,
// learned corrections, vocabulary and history by it.
#pragma once

#include <optional>
#include <string>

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

}  // namespace quorvel
