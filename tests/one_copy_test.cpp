// One copy per X display and per data folder: the display's name in one
// spelling, and a start whose data folder another copy uses.
#include "shell/one_copy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fake/fake_running_copy.hpp"
#include "support/output_capture.hpp"

namespace quorvel::shell {
namespace {

using test::lines_of;

TEST(NormalDisplayName, EverySpellingOfADisplayIsOne) {
    struct Case {
        std::string display;
        std::string normal;
    };
    const std::vector<Case> cases = {
        // This machine's X server: the local socket, or TCP to a loopback
        // address or to the machine's own name.
        {":0", ":0"},
        {":0.0", ":0"},
        {":0.1", ":0"},
        {"unix:0", ":0"},
        {"unix:0.0", ":0"},
        {"unix/:0", ":0"},
        {"unix/somehost:0", ":0"},
        {"localhost:0", ":0"},
        {"localhost:0.0", ":0"},
        {"LocalHost:0", ":0"},
        {"tcp/localhost:0", ":0"},
        {"127.0.0.1:0", ":0"},
        {"127.1.2.3:0.0", ":0"},
        {"::1:0", ":0"},
        {"[::1]:0", ":0"},
        {"inet6/[::1]:0", ":0"},
        {"workstation:0", ":0"},
        {"WorkStation:0.0", ":0"},
        {":010", ":10"},
        {"localhost:10.0", ":10"},
        // Other machines keep their name, in lower case, without the
        // protocol or the screen.
        {"Host.Example.org:2", "host.example.org:2"},
        {"tcp/host.example.org:2.1", "host.example.org:2"},
        {"10.0.0.7:1", "10.0.0.7:1"},
        {"127.0.0.256:0", "127.0.0.256:0"},
        {"[fe80::1]:0", "fe80::1:0"},
        {"workstation2:0", "workstation2:0"},
        // Other forms stay as they are.
        {"", ""},
        {"garbage", "garbage"},
        {":", ":"},
        {":x", ":x"},
        {":0.", ":0."},
        {":0.0.0", ":0.0.0"},
        {"host::0", "host::0"},
        {"/tmp/.X11-unix/X0", "/tmp/.X11-unix/X0"},
        {"/private/tmp/com.example.launchd.abc/org.example:0", "/private/tmp/com.example.launchd.abc/org.example:0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normal_display_name(c.display, "workstation"), c.normal) << '"' << c.display << '"';
    }
    // Without a known machine name only the loopback names are this machine.
    EXPECT_EQ(normal_display_name("workstation:0", ""), "workstation:0");
    EXPECT_EQ(normal_display_name(":0", ""), ":0");
}

// Whether a start may use its data folder, and what it says when another
// copy does: it steps aside as its display's running copy before the
// message shows, so that later starts there never reach this one.
TEST(OneCopyPerDataFolder, AStartWhoseDataFolderIsInUseSaysWhyAndEnds) {
    struct Case {
        const char* name;
        bool automation;
        std::optional<std::string> holder;
        std::string failure;
        std::optional<int> exit_status;
        std::vector<std::string> steps;
        std::vector<std::pair<std::string, std::string>> told;
        std::vector<std::string> err;
    };
    const std::string detail =
        "Only one copy at a time can use your settings and history. To use quorvel on this display, quit it there "
        "first.";
    const std::vector<Case> cases = {
        {"the folder is free", false, std::nullopt, "", std::nullopt, {"claim_data_folder"}, {}, {}},
        {"a copy on another display holds it", false, ":0", "", 1, {"claim_data_folder", "step_aside", "tell_user"},
         {{"quorvel is already running on display :0", detail}},
         {"[quorvel] Not starting: quorvel is already running on display :0. " + detail +
          " (data folder \"/home/u/.local/share/com.quorvel.app\")"}},
        {"the holder has not said where it runs", false, "", "", 1, {"claim_data_folder", "step_aside", "tell_user"},
         {{"quorvel is already running on another display", detail}},
         {"[quorvel] Not starting: quorvel is already running on another display. " + detail +
          " (data folder \"/home/u/.local/share/com.quorvel.app\")"}},
        {"automation runs beside any other copy", true, ":0", "", std::nullopt, {}, {}, {}},
        {"a lock that cannot be taken runs", false, std::nullopt, "cannot open the file: Permission denied",
         std::nullopt, {"claim_data_folder"}, {},
         {"[quorvel] Cannot tell whether quorvel runs already with this data folder (cannot open the file: "
          "Permission denied); starting anyway"}},
    };
    const std::filesystem::path data_dir = "/home/u/.local/share/com.quorvel.app";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FakeRunningCopy copy;
        copy.data_folder_holder = c.holder;
        copy.data_folder_failure = c.failure;
        testing::internal::CaptureStderr();
        const std::optional<int> status = keep_one_copy_per_data_folder(copy, data_dir, c.automation);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.exit_status);
        EXPECT_EQ(copy.steps, c.steps);
        for (const auto& file : copy.lock_files) {
            EXPECT_EQ(file, data_dir / "quorvel.lock");
        }
        EXPECT_EQ(copy.told, c.told);
        EXPECT_EQ(lines_of(err), c.err);
    }
}

}  // namespace
}  // namespace quorvel::shell
