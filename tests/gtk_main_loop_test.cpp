// A termination request ends the process in order whether or not the main
// loop is free to take it: the test starts this same binary as a child
// that opens a store, takes the outside requests as the program does, and
// then either runs its main loop or blocks its main thread in a main-loop
// task that never returns (as a save behind a keyring prompt does). Sent
// SIGTERM, the child says why it ends, closes the store and ends with 0:
// from the main loop when it is free, from the signal's own thread when it
// is not.
#include "platform/linux/gtk/main_loop.hpp"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "support/desktop_process.hpp"
#include "support/sqlite_peer.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::platform::gtk {
namespace {

constexpr const char* kChildDir = "QUORVEL_MAIN_LOOP_CHILD_DIR";
constexpr const char* kChildBlocks = "QUORVEL_MAIN_LOOP_CHILD_BLOCKS";

// The child's side; skipped unless the test below started it.
TEST(MainLoopChild, TakesOutsideRequests) {
    const char* dir = std::getenv(kChildDir);
    if (dir == nullptr) {
        GTEST_SKIP() << "started only as the child of the tests below";
    }
    const bool blocks = std::getenv(kChildBlocks) != nullptr;
    auto opened = Db::open(dir);
    ASSERT_TRUE(opened) << opened.message();
    std::shared_ptr<Db> db = opened.value();
    ASSERT_TRUE(db->upsert_vocabulary("Quorvel", 1.0, "manual", std::nullopt, 1'700'000'000));

    const std::thread::id main_thread = std::this_thread::get_id();
    auto first = std::make_shared<std::atomic<bool>>(true);
    end_on_outside_requests([db, first, main_thread](std::string_view reason) {
        if (!first->exchange(false)) {
            return false;
        }
        std::printf("Quitting: %.*s, %s\n", static_cast<int>(reason.size()), reason.data(),
                    std::this_thread::get_id() == main_thread ? "on the main thread" : "off the main thread");
        if (Status closed = db->close(); !closed) {
            std::printf("not closed: %s\n", closed.message().c_str());
        }
        return true;
    });
    post_to_main([blocks] {
        std::printf(blocks ? "main thread blocked\n" : "main loop running\n");
        std::fflush(stdout);
        while (blocks) {
            pause();
        }
    });
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
}

TEST(OutsideRequests, SigtermClosesTheStoreAndEndsWithZeroAlsoWhileTheMainThreadIsBlocked) {
    struct Case {
        const char* name;
        bool blocks;
        std::string ready;
        std::string quitting;
    };
    const std::vector<Case> cases = {
        // The main loop takes it up: its limit (seconds) is far beyond the
        // time an idle main loop needs to wake, even on a busy machine.
        {"main loop free", false, "main loop running", "Quitting: SIGTERM received, on the main thread"},
        {"main thread blocked", true, "main thread blocked", "Quitting: SIGTERM received, off the main thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::map<std::string, std::string> env = {{kChildDir, dir.path().string()}};
        if (c.blocks) {
            env[kChildBlocks] = "1";
        }
        const std::string asan = test::env_or("ASAN_OPTIONS", "");
        env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "detect_leaks=0";
        test::ChildProcess child(
            {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=MainLoopChild.*"}, env,
            test::ChildProcess::Output::LinesWithStderr);
        ASSERT_TRUE(child.wait_line([&](const std::string& l) { return l == c.ready; }, test::kEventLimit));
        ASSERT_TRUE(std::filesystem::exists(dir.path() / "quorvel.sqlite-wal"));

        ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
        const bool ended = test::wait_until(
            [&] {
                siginfo_t info{};
                return waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == child.pid();
            },
            test::kEventLimit);
        if (!ended) {
            kill(child.pid(), SIGKILL);  // it would not end on the stop's SIGTERM either
        }
        ASSERT_TRUE(ended) << "SIGTERM did not end the child";
        const int status = child.stop();
        std::string transcript;
        for (const std::string& line : child.lines()) {
            transcript += line + "\n";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << transcript;
        const auto lines = child.lines();
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l == c.quitting; }),
                  lines.end())
            << transcript;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "quorvel.sqlite-wal"));
        const auto copy = dir.path() / "backup.sqlite";
        std::filesystem::copy_file(dir.path() / "quorvel.sqlite", copy);
        test::SqlitePeer peer(copy);
        EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM vocabulary"), 1);
    }
}

}  // namespace
}  // namespace quorvel::platform::gtk
