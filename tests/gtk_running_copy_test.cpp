// The bus identifier of the running copy: one per X display of the user, in
// whatever spelling the display is named, always a valid application
// identifier; a copy that steps aside leaves its display to the next start;
// the data folder's lock, held by one copy at a time and naming that copy's
// display to the others; and the start-up steps over the data folder with
// that lock, which leave the folder the user's alone.
#include "platform/linux/gtk/gio_running_copy.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib-unix.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/memory_credential_store.hpp"
#include "settings.hpp"
#include "shell/startup.hpp"
#include "support/desktop_process.hpp"
#include "support/file_modes.hpp"
#include "support/output_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::platform::gtk {
namespace {

TEST(RunningCopyId, NamesTheDisplayInOneSpelling) {
    struct Case {
        std::string display;
        std::string id;
    };
    const std::vector<Case> cases = {
        {":0", "com.quorvel.app.display_0"},
        {":0.0", "com.quorvel.app.display_0"},
        {"unix:0", "com.quorvel.app.display_0"},
        {"unix:0.0", "com.quorvel.app.display_0"},
        {"localhost:0", "com.quorvel.app.display_0"},
        {"workstation:0.0", "com.quorvel.app.display_0"},
        {":1", "com.quorvel.app.display_1"},
        {":10.1", "com.quorvel.app.display_10"},
        {"localhost:10.0", "com.quorvel.app.display_10"},
        {"unix/:3", "com.quorvel.app.display_3"},
        {"host.example.org:2", "com.quorvel.app.displayhost_example_org_2"},
        {"Host.Example.org:2.0", "com.quorvel.app.displayhost_example_org_2"},
        {"[fe80::1]:0", "com.quorvel.app.displayfe80__1_0"},
        {"/tmp/.X11-unix/X0", "com.quorvel.app.display_tmp__X11_unix_X0"},
        {"", "com.quorvel.app"},
    };
    for (const Case& c : cases) {
        const std::string id = running_copy_id("com.quorvel.app", c.display, "workstation");
        EXPECT_EQ(id, c.id) << c.display;
        EXPECT_TRUE(g_application_id_is_valid(id.c_str())) << id;
    }
}

constexpr const char* kCopyChildDisplay = "QUORVEL_RUNNING_COPY_CHILD_DISPLAY";

// The child's side: claims its display, says what it got, and runs its main
// loop (which answers later starts) until its input ends, stepping aside
// when told; skipped unless the test below started it.
TEST(RunningCopyChild, ClaimsAndStepsAside) {
    const char* display = std::getenv(kCopyChildDisplay);
    if (display == nullptr) {
        GTEST_SKIP() << "started only as the child of the tests below";
    }
    GioRunningCopy copy("com.quorvel.app", display);
    auto claimed = copy.claim();
    ASSERT_TRUE(claimed.ok()) << claimed.message();
    std::printf("claimed %s\n", claimed.value() ? "true" : "false");
    std::fflush(stdout);
    struct Child {
        GioRunningCopy* copy;
        GMainLoop* loop;
        std::string input;
    } child{&copy, g_main_loop_new(nullptr, FALSE), {}};
    g_unix_fd_add(
        STDIN_FILENO, G_IO_IN,
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<Child*>(data);
            char buffer[256];
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                g_main_loop_quit(self->loop);
                return G_SOURCE_REMOVE;
            }
            self->input.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end = self->input.find('\n'); end != std::string::npos;
                 end = self->input.find('\n')) {
                if (self->input.substr(0, end) == "step aside") {
                    self->copy->step_aside();
                    std::printf("stepped aside\n");
                    std::fflush(stdout);
                }
                self->input.erase(0, end + 1);
            }
            return G_SOURCE_CONTINUE;
        },
        &child);
    g_main_loop_run(child.loop);
    g_main_loop_unref(child.loop);
}

// A copy that will not run after all (its data folder is in use) steps
// aside while it still runs (showing why): a later start on its display is
// then the running copy itself, and no longer hands over to it.
TEST(RunningCopy, ACopyThatStepsAsideLeavesItsDisplayToTheNextStart) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        GTEST_SKIP() << "needs a session bus (scripts/test.sh)";
    }
    // A display number of this test alone.
    const std::string display = ":" + std::to_string(20000 + getpid() % 40000);
    const std::string asan = test::env_or("ASAN_OPTIONS", "");
    test::ChildProcess child({std::filesystem::read_symlink("/proc/self/exe").string(),
                              "--gtest_filter=RunningCopyChild.*"},
                             {{kCopyChildDisplay, display},
                              {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "detect_leaks=0"}},
                             test::ChildProcess::Output::LinesWithStderr, true);
    ASSERT_TRUE(child.wait_line([](const std::string& l) { return l == "claimed true"; }));
    {
        GioRunningCopy later("com.quorvel.app", display);
        auto claimed = later.claim();
        ASSERT_TRUE(claimed.ok()) << claimed.message();
        EXPECT_FALSE(claimed.value()) << "a later start did not find the running copy";
    }
    ASSERT_TRUE(child.write_input("step aside\n"));
    ASSERT_TRUE(child.wait_line([](const std::string& l) { return l == "stepped aside"; }));
    {
        GioRunningCopy later("com.quorvel.app", display);
        auto claimed = later.claim();
        ASSERT_TRUE(claimed.ok()) << claimed.message();
        EXPECT_TRUE(claimed.value()) << "the copy that stepped aside still answers for its display";
    }
    EXPECT_EQ(kill(child.pid(), 0), 0) << "the child ended before the checks";
}

// Two copies on two displays with one data folder: the first takes it and
// records its display; the second is told that display and takes nothing;
// once the first is gone, however it ended, the folder is free again.
TEST(DataFolderLock, OneCopyHoldsTheFolderAndNamesItsDisplay) {
    test::TempDir root;
    const std::filesystem::path lock = root.path() / "data" / "com.quorvel.app" / "quorvel.lock";
    {
        GioRunningCopy first("com.quorvel.app", "unix:7.0");
        GioRunningCopy second("com.quorvel.app", ":8");
        auto taken = first.claim_data_folder(lock);
        ASSERT_TRUE(taken.ok()) << taken.message();
        EXPECT_FALSE(taken.value().has_value());
        EXPECT_TRUE(std::filesystem::exists(lock));
        auto refused = second.claim_data_folder(lock);
        ASSERT_TRUE(refused.ok()) << refused.message();
        EXPECT_EQ(refused.value(), std::optional<std::string>(":7"));
        EXPECT_FALSE(first.claim_data_folder(lock).ok()) << "claimed twice";
    }
    {
        // The last holder's line is replaced, not added to.
        GioRunningCopy again("com.quorvel.app", ":8");
        auto taken = again.claim_data_folder(lock);
        ASSERT_TRUE(taken.ok()) << taken.message();
        EXPECT_FALSE(taken.value().has_value());
        std::ifstream in(lock);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, ":8\n");
    }
    // A holder that is killed lets go too, and a program it started (here
    // one that outlives it) does not keep the lock.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        GioRunningCopy copy("com.quorvel.app", ":9");
        auto taken = copy.claim_data_folder(lock);
        if (!taken.ok() || taken.value().has_value()) {
            _exit(3);
        }
        // The started program has replaced the copy's code once the pipe,
        // closed on exec, reads its end.
        int exec_done[2];
        if (pipe2(exec_done, O_CLOEXEC) != 0) {
            _exit(3);
        }
        const pid_t started = fork();
        if (started == 0) {
            execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(4);
        }
        close(exec_done[1]);
        char none = 0;
        (void)read(exec_done[0], &none, 1);
        (void)write(ready[1], &started, sizeof started);
        pause();
        _exit(0);
    }
    close(ready[1]);
    pid_t started = 0;
    ASSERT_EQ(read(ready[0], &started, sizeof started), static_cast<ssize_t>(sizeof started))
        << "the holder did not take the folder";
    close(ready[0]);
    {
        GioRunningCopy later("com.quorvel.app", ":0");
        auto refused = later.claim_data_folder(lock);
        ASSERT_TRUE(refused.ok()) << refused.message();
        EXPECT_EQ(refused.value(), std::optional<std::string>(":9"));
    }
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    GioRunningCopy later("com.quorvel.app", ":0");
    auto taken = later.claim_data_folder(lock);
    ASSERT_TRUE(taken.ok()) << taken.message();
    EXPECT_FALSE(taken.value().has_value()) << "the folder is still held after its copy was killed";
    kill(started, SIGKILL);
}

// A data folder that cannot be made is a failure with the reason, not a
// refusal.
TEST(DataFolderLock, AFolderThatCannotBeMadeIsAFailure) {
    test::TempDir root;
    std::ofstream(root.path() / "file") << "x";
    GioRunningCopy copy("com.quorvel.app", ":0");
    auto claimed = copy.claim_data_folder(root.path() / "file" / "com.quorvel.app" / "quorvel.lock");
    ASSERT_FALSE(claimed.ok());
    EXPECT_NE(claimed.message().find("cannot create"), std::string::npos) << claimed.message();
}


// The start-up steps over the data folder (the lock claim, the settings, the
// store) as a start makes them: a first start under the usual umask (022),
// a strict one (077), a start under automation (nothing claimed), and a
// start over a folder left open to others (0755, its files 0644, the store's
// log and shared-memory file left by a copy that did not close it). Each leaves the folder the user's alone (0700), and the lock, the
// store's files and the settings 0600; the folder left open is closed with
// one line on standard error.
TEST(DataFolderStart, LeavesTheFolderAndItsFilesTheUsersAlone) {
    struct Case {
        const char* name;
        mode_t umask;
        bool automation;
        bool left_open;
    };
    const std::vector<Case> cases = {
        {"a first start, umask 022", 022, false, false},
        {"a first start, umask 077", 077, false, false},
        {"a first start under automation, umask 022", 022, true, false},
        {"a start over a folder left open, umask 022", 022, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root;
        const std::filesystem::path share = root.path() / "share";
        const std::filesystem::path data_dir = share / "com.quorvel.app";
        const std::filesystem::path db_file = data_dir / "quorvel.sqlite";
        test::UmaskScope mask(c.umask);
        platform::MemoryCredentialStore credentials;

        std::shared_ptr<Db> earlier;
        if (c.left_open) {
            // A copy of a build that left the folder open, still holding
            // its store (the log and shared-memory file are there).
            std::filesystem::create_directories(data_dir);
            auto opened = Db::open_at(db_file.string());
            ASSERT_TRUE(opened) << opened.message();
            earlier = opened.value();
            ASSERT_TRUE(Settings::defaults().save(data_dir, credentials));
            std::ofstream(data_dir / "quorvel.lock") << ":5\n";
            for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
                ASSERT_EQ(::chmod(entry.path().c_str(), 0644), 0) << entry.path();
            }
            ASSERT_EQ(::chmod(data_dir.c_str(), 0755), 0);
        }

        GioRunningCopy copy("com.quorvel.app", ":0");
        Result<shell::DataFolderStart> started = make_error("not run");
        const test::Output output = test::capture(
            [&] { started = shell::open_data_folder(copy, data_dir, credentials, c.automation); });
        ASSERT_TRUE(started) << started.message();
        ASSERT_FALSE(started->exit_status);
        ASSERT_TRUE(started->store);
        // The first save of the settings, as the setup step makes it.
        ASSERT_TRUE(started->settings.save(data_dir, credentials));

        EXPECT_EQ(test::mode_of(share), 0777 & ~static_cast<int>(c.umask)) << "the parent";
        EXPECT_EQ(test::mode_of(data_dir), 0700);
        std::vector<std::string> files = {"quorvel.sqlite", "quorvel.sqlite-wal", "quorvel.sqlite-shm",
                                          "config.json"};
        if (!c.automation) {
            files.push_back("quorvel.lock");
        }
        for (const std::string& file : files) {
            EXPECT_EQ(test::mode_of(data_dir / file), 0600) << file;
        }
        const std::vector<std::string> said =
            c.left_open ? std::vector<std::string>{"[quorvel] The folder \"" + data_dir.string() +
                                                   "\" was open to other users (mode 0755); it is private now "
                                                   "(mode 0700)"}
                        : std::vector<std::string>{};
        EXPECT_EQ(output.err, said);
    }
}

}  // namespace
}  // namespace quorvel::platform::gtk
