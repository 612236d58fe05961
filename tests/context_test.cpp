/*
 * Checks how a frontmost window turns into an AppContext. A table drives context::from_window
 * directly, and a second test puts windows into a fake platform source and reads them through
 * context::current, which has to ask again on each call.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "context.hpp"
#include "platform/fake/fake_desktop.hpp"

namespace quorvel {

// GoogleTest finds this overload by argument-dependent lookup, so it stays outside the unnamed
// namespace below. A missing title prints without quotes, which tells it apart from an empty one.
void PrintTo(const AppContext& c, std::ostream* os) {
    *os << "{key \"" << c.key << "\", name \"" << c.name << "\", title "
        << (c.title ? "\"" + *c.title + "\"" : std::string("absent")) << "}";
}

namespace {

using platform::WindowInfo;

WindowInfo window(std::string path, std::string name, std::string title) {
    WindowInfo w;
    w.id = 0x1400007;
    w.app_path = std::move(path);
    w.app_name = std::move(name);
    w.app_instance = "instance";
    w.title = std::move(title);
    w.pid = 4242;
    return w;
}

struct ContextCase {
    const char* what;
    std::optional<WindowInfo> window;
    std::optional<AppContext> expected;
};

TEST(AppContextFromWindow, KeyNameAndTitleRules) {
    // The key is the name as written when a path exists and the lower-cased name otherwise; with
    // neither path nor name there is no context.
    const ContextCase cases[] = {
        {"path and name keep the name's case", window("/usr/bin/firefox", "Firefox", "Start Page"),
         AppContext{"Firefox", "Firefox", "Start Page"}},
        {"no path lower-cases the key only", window("", "Firefox", "Start Page"),
         AppContext{"firefox", "Firefox", "Start Page"}},
        {"no path, lower-casing beyond ASCII", window("", "ÉDITEUR Straße", "t"),
         AppContext{"éditeur straße", "ÉDITEUR Straße", "t"}},
        {"path but no name", window("/usr/bin/thing", "", "Title"), AppContext{"unknown", "unknown", "Title"}},
        {"no path and no name", window("", "", "Title"), std::nullopt},
        {"empty title with a path", window("/usr/bin/firefox", "Firefox", ""),
         AppContext{"Firefox", "Firefox", std::nullopt}},
        {"empty title without a path", window("", "Firefox", ""), AppContext{"firefox", "Firefox", std::nullopt}},
        {"title kept as it is", window("", "XTerm", "  ~/src  "), AppContext{"xterm", "XTerm", "  ~/src  "}},
        {"no frontmost window", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(context::from_window(c.window), c.expected) << c.what;
    }
}

TEST(AppContextCurrent, AsksThePlatformEachTime) {
    platform::FakeFrontmostWindow windows;
    EXPECT_EQ(context::current(windows), std::nullopt);

    windows.set(window("/usr/lib/gedit/gedit", "Gedit", "notes.txt"));
    // The extra parentheses stop the macro from splitting the braced list at its commas.
    EXPECT_EQ(context::current(windows), (AppContext{"Gedit", "Gedit", "notes.txt"}));

    // With the path gone the key has to change to gedit, which a cached context would miss.
    windows.set(window("", "Gedit", "other.txt"));
    EXPECT_EQ(context::current(windows), (AppContext{"gedit", "Gedit", "other.txt"}));
}

}  // namespace
}  // namespace quorvel
