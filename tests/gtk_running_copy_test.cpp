// The bus identifier of the running copy: one per X display of the user,
// the screen number left out, always a valid application identifier.
#include "platform/linux/gtk/gio_running_copy.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <string>
#include <vector>

namespace quorvel::platform::gtk {
namespace {

TEST(RunningCopyId, NamesTheDisplayWithoutItsScreen) {
    struct Case {
        std::string display;
        std::string id;
    };
    const std::vector<Case> cases = {
        {":0", "com.quorvel.app.display_0"},
        {":0.0", "com.quorvel.app.display_0"},
        {":1", "com.quorvel.app.display_1"},
        {":10.1", "com.quorvel.app.display_10"},
        {"localhost:10.0", "com.quorvel.app.displaylocalhost_10"},
        {"host.example.org:2", "com.quorvel.app.displayhost_example_org_2"},
        {"unix/:3", "com.quorvel.app.displayunix__3"},
        {"", "com.quorvel.app"},
    };
    for (const Case& c : cases) {
        const std::string id = running_copy_id("com.quorvel.app", c.display);
        EXPECT_EQ(id, c.id) << c.display;
        EXPECT_TRUE(g_application_id_is_valid(id.c_str())) << id;
    }
}

}  // namespace
}  // namespace quorvel::platform::gtk
