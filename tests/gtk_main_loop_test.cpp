// A termination request ends the process in order whether or not the main
// loop is free to take it: the test starts this same binary as a child
// that opens a store, takes the outside requests as the program does, and
// then either runs its main loop or blocks its main thread in a main-loop
// task that never returns (as a save behind a keyring prompt does). Sent
// SIGTERM, the child says why it ends, closes the store and ends with 0:
// from the main loop when it is free, from another thread when it is not;
// also when its orderly end never returns after the close (as a put back
// on an X server that stopped answering did), and at once at a further
// signal. A signal the child was started with ignored stays ignored.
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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
constexpr const char* kChildEndHeldUp = "QUORVEL_MAIN_LOOP_CHILD_END_HELD_UP";

// The child's side; skipped unless the test below started it.
TEST(MainLoopChild, TakesOutsideRequests) {
    const char* dir = std::getenv(kChildDir);
    if (dir == nullptr) {
        GTEST_SKIP() << "started only as the child of the tests below";
    }
    const bool blocks = std::getenv(kChildBlocks) != nullptr;
    const bool held_up = std::getenv(kChildEndHeldUp) != nullptr;
    auto opened = Db::open(dir);
    ASSERT_TRUE(opened) << opened.message();
    std::shared_ptr<Db> db = opened.value();
    ASSERT_TRUE(db->upsert_vocabulary("Quorvel", 1.0, "manual", std::nullopt, 1'700'000'000));

    const std::thread::id main_thread = std::this_thread::get_id();
    auto first = std::make_shared<std::atomic<bool>>(true);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    // As the program's orderly end: the first caller closes the store, later
    // ones return once it is closed.
    end_on_outside_requests([db, first, closed, main_thread, held_up](std::string_view reason) {
        if (!first->exchange(false)) {
            closed->wait(false);
            return false;
        }
        std::printf("Quitting: %.*s, %s\n", static_cast<int>(reason.size()), reason.data(),
                    std::this_thread::get_id() == main_thread ? "on the main thread" : "off the main thread");
        if (Status done = db->close(); !done) {
            std::printf("not closed: %s\n", done.message().c_str());
        }
        closed->store(true);
        closed->notify_all();
        if (held_up) {
            std::printf("store closed, end held up\n");
            std::fflush(stdout);
            for (;;) {
                pause();
            }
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

// The child as the cases below want it.
struct ChildCase {
    const char* name;
    // Its main thread blocked in a main-loop task.
    bool blocks = false;
    // Its orderly end never returns once the store is closed.
    bool end_held_up = false;
    // Ignored when it starts (0: none).
    int ignored = 0;
};

std::unique_ptr<test::ChildProcess> start_child(const ChildCase& c, const test::TempDir& dir) {
    std::map<std::string, std::string> env = {{kChildDir, dir.path().string()}};
    if (c.blocks) {
        env[kChildBlocks] = "1";
    }
    if (c.end_held_up) {
        env[kChildEndHeldUp] = "1";
    }
    const std::string asan = test::env_or("ASAN_OPTIONS", "");
    env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "detect_leaks=0";
    // An ignored signal stays ignored across the start of a program.
    struct sigaction ignoring{};
    struct sigaction before{};
    ignoring.sa_handler = SIG_IGN;
    sigemptyset(&ignoring.sa_mask);
    if (c.ignored != 0) {
        sigaction(c.ignored, &ignoring, &before);
    }
    auto child = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{std::filesystem::read_symlink("/proc/self/exe").string(),
                                 "--gtest_filter=MainLoopChild.*"},
        env, test::ChildProcess::Output::LinesWithStderr);
    if (c.ignored != 0) {
        sigaction(c.ignored, &before, nullptr);
    }
    return child;
}

// Whether the child has ended (waits for it up to the limit; it is left to
// be reaped by stop()).
bool ends(test::ChildProcess& child) {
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
    return ended;
}

std::string transcript_of(test::ChildProcess& child) {
    std::string transcript;
    for (const std::string& line : child.lines()) {
        transcript += line + "\n";
    }
    return transcript;
}

// Ended with 0, said `quitting` (a prefix) once and nothing else about
// quitting, and left the store closed with its row.
void expect_ended_in_order(test::ChildProcess& child, const test::TempDir& dir, const std::string& quitting) {
    const int status = child.stop();
    const std::string transcript = transcript_of(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << transcript;
    const auto lines = child.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Quitting: "); }),
              1)
        << transcript;
    EXPECT_NE(std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(quitting); }),
              lines.end())
        << transcript;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "quorvel.sqlite-wal"));
    const auto copy = dir.path() / "backup.sqlite";
    std::filesystem::copy_file(dir.path() / "quorvel.sqlite", copy);
    test::SqlitePeer peer(copy);
    EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM vocabulary"), 1);
}

TEST(OutsideRequests, SigtermClosesTheStoreAndEndsWithZeroAlsoWhileTheMainThreadIsBlocked) {
    struct Case {
        ChildCase child;
        std::string ready;
        std::string quitting;
    };
    const std::vector<Case> cases = {
        // Taken up by the main loop, as a rule; by the fallback on a machine
        // too busy to run the loop within its limit.
        {{.name = "main loop free"}, "main loop running", "Quitting: SIGTERM received, "},
        {{.name = "main thread blocked", .blocks = true},
         "main thread blocked",
         "Quitting: SIGTERM received, off the main thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child.name);
        test::TempDir dir;
        auto child = start_child(c.child, dir);
        ASSERT_TRUE(child->wait_line([&](const std::string& l) { return l == c.ready; }, test::kEventLimit));
        ASSERT_TRUE(std::filesystem::exists(dir.path() / "quorvel.sqlite-wal"));

        ASSERT_EQ(kill(child->pid(), SIGTERM), 0);
        ASSERT_TRUE(ends(*child)) << "SIGTERM did not end the child\n" << transcript_of(*child);
        expect_ended_in_order(*child, dir, c.quitting);
    }
}

// The orderly end closes the store and then never returns (on the main
// loop, or off it with the main thread blocked): the process still ends,
// with the store closed, on its own a few seconds after the signal or at
// once at a further signal.
TEST(OutsideRequests, AnOrderlyEndHeldUpAfterTheStoreIsClosedStillEnds) {
    struct Case {
        ChildCase child;
        int further;  // sent once the store is closed (0: none)
    };
    const std::vector<Case> cases = {
        {{.name = "on the main loop, no further signal", .end_held_up = true}, 0},
        {{.name = "on the main loop, a further SIGINT", .end_held_up = true}, SIGINT},
        {{.name = "on the main loop, a further SIGTERM", .end_held_up = true}, SIGTERM},
        {{.name = "main thread blocked, no further signal", .blocks = true, .end_held_up = true}, 0},
        {{.name = "main thread blocked, a further SIGHUP", .blocks = true, .end_held_up = true}, SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child.name);
        test::TempDir dir;
        auto child = start_child(c.child, dir);
        ASSERT_TRUE(child->wait_line(
            [&](const std::string& l) { return l == "main loop running" || l == "main thread blocked"; },
            test::kEventLimit));

        ASSERT_EQ(kill(child->pid(), SIGTERM), 0);
        ASSERT_TRUE(child->wait_line([](const std::string& l) { return l == "store closed, end held up"; },
                                     test::kEventLimit))
            << transcript_of(*child);
        if (c.further != 0) {
            ASSERT_EQ(kill(child->pid(), c.further), 0);
        }
        ASSERT_TRUE(ends(*child)) << "the child did not end\n" << transcript_of(*child);
        expect_ended_in_order(*child, dir, "Quitting: SIGTERM received, ");
    }
}

// Whether `signal` waits to be delivered to process `pid`.
bool pending(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("ShdPnd:")) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask & (1ULL << (signal - 1))) != 0;
        }
    }
    return false;
}

// Started with a signal ignored (nohup ignores SIGHUP, a shell's background
// job SIGINT): that signal does not end the program, SIGTERM still does.
TEST(OutsideRequests, ASignalIgnoredAtTheStartStaysIgnored) {
    for (const int ignored : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(ignored));
        test::TempDir dir;
        auto child = start_child({.name = "ignoring", .ignored = ignored}, dir);
        ASSERT_TRUE(child->wait_line([](const std::string& l) { return l == "main loop running"; }, test::kEventLimit));
        // Sent first and taken (no longer pending) before SIGTERM is sent:
        // taken up, it would be the reason given.
        ASSERT_EQ(kill(child->pid(), ignored), 0);
        ASSERT_TRUE(test::wait_until([&] { return !pending(child->pid(), ignored); }, test::kEventLimit));
        ASSERT_EQ(kill(child->pid(), SIGTERM), 0);
        ASSERT_TRUE(ends(*child)) << "SIGTERM did not end the child\n" << transcript_of(*child);
        expect_ended_in_order(*child, dir, "Quitting: SIGTERM received, ");
    }
}

}  // namespace
}  // namespace quorvel::platform::gtk
