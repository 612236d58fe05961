/*
 * Maps a reported window to an application context. current() asks the window source afresh on
 * each call and hands the answer straight to from_window, which holds the rules.
 */
#include "context.hpp"

#include "util/text.hpp"

namespace quorvel::context {

std::optional<AppContext> from_window(const std::optional<platform::WindowInfo>& window) {
    if (!window) {
        return std::nullopt;
    }
    AppContext ctx;
    if (!window->app_path.empty()) {
        ctx.key = window->app_name.empty() ? std::string("unknown") : window->app_name;
        ctx.name = ctx.key;
    } else {
        if (window->app_name.empty()) {
            return std::nullopt;
        }
        // "Notes" without a path gives key "notes"; with one, "Notes".
        ctx.key = text::to_lower(window->app_name);
        ctx.name = window->app_name;
    }
    if (!window->title.empty()) {
        ctx.title = window->title;
    }
    return ctx;
}

std::optional<AppContext> current(platform::FrontmostWindow& windows) {
    return from_window(windows.query());
}

}  // namespace quorvel::context
