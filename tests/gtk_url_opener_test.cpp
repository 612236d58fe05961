// Addresses opened with the desktop's default handler: the handler is a
// program of the test's own, registered for https under test XDG folders,
// that writes down the address and the environment it was started with. The
// program it starts gets the environment the user gave us, without the web
// engine's switches that this process set for itself; a switch the user set
// stays as they set it.
#include "platform/linux/gtk/gio_url_opener.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/gtk/gtk_shell.hpp"
#include "support/desktop_process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::platform::gtk {
namespace {

const std::vector<std::string> kSwitches = {"JSC_useJIT", "WEBKIT_DISABLE_DMABUF_RENDERER", "GDK_GL"};

// The desktop of the test: an https handler that records what it got. Set up
// before anything asks GLib for the XDG folders (it keeps them once read).
class RecordingHandler {
public:
    RecordingHandler() {
        const auto data = root_.path() / "data";
        const auto config = root_.path() / "config";
        std::filesystem::create_directories(data / "applications");
        std::filesystem::create_directories(config);
        std::filesystem::create_directories(root_.path() / "system");
        const auto script = root_.path() / "record.sh";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "out=\"$(dirname \"$0\")/launch\"\n"
                                 "{ printf 'url=%s\\n' \"$1\"; env; } > \"$out.part\"\n"
                                 "mv \"$out.part\" \"$out.$$\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::ofstream(data / "applications" / "quorvel-test-recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/https;\n";
        std::ofstream(config / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=quorvel-test-recorder.desktop\n";
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        // No handler of the machine's own answers in its place.
        setenv("XDG_DATA_DIRS", (root_.path() / "system").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root_.path() / "system").c_str(), 1);
    }

    // The lines one launch wrote: "url=…", then NAME=value lines.
    std::vector<std::vector<std::string>> launches() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& entry : std::filesystem::directory_iterator(root_.path())) {
            if (!entry.path().filename().string().starts_with("launch.") ||
                entry.path().extension() == ".part") {
                continue;
            }
            std::ifstream in(entry.path());
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
            out.push_back(lines);
            std::filesystem::remove(entry.path());
        }
        return out;
    }

private:
    test::TempDir root_;
};

std::optional<std::string> value_in(const std::vector<std::string>& lines, const std::string& name) {
    for (const std::string& line : lines) {
        if (line.starts_with(name + "=")) {
            return line.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

TEST(GioUrlOpener, TheOpenedProgramGetsTheUsersEnvironmentWithoutOurEngineSwitches) {
    RecordingHandler handler;
    struct Case {
        const char* name;
        bool automation;
        // What the user set before the program started.
        std::map<std::string, std::string> given;
        // What the opened program sees of the switches (absent: not there).
        std::map<std::string, std::string> seen;
    };
    const std::vector<Case> cases = {
        {"the user set none", false, {}, {}},
        {"the user's own values stay",
         false,
         {{"GDK_GL", "always"}, {"JSC_useJIT", "true"}},
         {{"GDK_GL", "always"}, {"JSC_useJIT", "true"}}},
        {"the user's value equal to ours stays", false, {{"JSC_useJIT", "false"}}, {{"JSC_useJIT", "false"}}},
        {"test automation sets only the JIT switch", true, {{"GDK_GL", "always"}}, {{"GDK_GL", "always"}}},
    };
    setenv("QUORVEL_TEST_MARK", "passed on", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : kSwitches) {
            unsetenv(name.c_str());
        }
        for (const auto& [name, value] : c.given) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        GioUrlOpener opener(prepare_web_engine(c.automation));
        // This process itself runs with the switches.
        EXPECT_STREQ(std::getenv("JSC_useJIT"), c.given.contains("JSC_useJIT") ? c.given.at("JSC_useJIT").c_str()
                                                                                : "false");

        ASSERT_TRUE(opener.open("https://example.org/privacy?from=quorvel&x=1").ok());
        std::vector<std::vector<std::string>> launches;
        ASSERT_TRUE(test::wait_until(
            [&] {
                for (auto& launch : handler.launches()) {
                    launches.push_back(std::move(launch));
                }
                return !launches.empty();
            },
            test::kEventLimit))
            << "the handler was not started";
        ASSERT_EQ(launches.size(), 1u);
        const std::vector<std::string>& seen = launches[0];
        EXPECT_EQ(value_in(seen, "url"), "https://example.org/privacy?from=quorvel&x=1");
        EXPECT_EQ(value_in(seen, "QUORVEL_TEST_MARK"), "passed on");
        for (const std::string& name : kSwitches) {
            const auto expected = c.seen.contains(name) ? std::optional<std::string>(c.seen.at(name)) : std::nullopt;
            EXPECT_EQ(value_in(seen, name), expected) << name;
        }
    }
}

}  // namespace
}  // namespace quorvel::platform::gtk
