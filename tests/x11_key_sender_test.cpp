// The key sender's spare key codes and their put back when the X server
// stops answering, on an X server of the test's own: a paste chord typed
// through a spare (the Russian group active, where no key types "v") into
// a window that does not answer (stopped). With the server stopped,
// put_back_spares() (the program's orderly end) still returns, and so does
// a paste whose wait for the window the end cuts short; a paste sent after
// the end stopped the waits puts its spare back itself. With the
// server killed, the thread that puts the spare back loses its connection
// in the middle of its work, and the program's X I/O error handler, which
// starts the orderly end on that thread, calls put_back_spares() there:
// that call returns at once instead of waiting for the lock its own thread
// holds. That sender runs in a child (this same binary) whose I/O error
// handler says on which thread the connection was lost and whether the
// call returned. Needs Xvfb and setxkbmap.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/xtest_key_sender.hpp"
#include "support/desktop_process.hpp"

// Last: Xlib's macros would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildDisplay = "QUORVEL_KEY_SENDER_CHILD_DISPLAY";

platform::XTestKeySender* g_keys = nullptr;
std::thread::id g_main_thread;

int on_connection_lost(Display*) {
    std::printf("connection lost %s\n",
                std::this_thread::get_id() == g_main_thread ? "on the main thread" : "off the main thread");
    std::fflush(stdout);
    g_keys->put_back_spares();
    std::printf("put back returned\n");
    std::fflush(stdout);
    _exit(0);
}

// The child's side; skipped unless the test below started it.
TEST(KeySenderChild, SendsAPasteThroughASpareAndLosesTheServer) {
    const char* display = std::getenv(kChildDisplay);
    if (display == nullptr) {
        GTEST_SKIP() << "started only as the child of the test below";
    }
    g_main_thread = std::this_thread::get_id();
    XSetIOErrorHandler(on_connection_lost);
    // The spare is put back by its thread some 20 s after the chord (the
    // window never answers): the parent stops the server before that, even
    // on a busy machine. A held key would be waited for long.
    g_keys = new platform::XTestKeySender(display, std::chrono::minutes(10), std::chrono::seconds(20));
    auto sent = g_keys->send(platform::KeyChord{true, false, 'v'});
    ASSERT_TRUE(sent.ok()) << sent.message();
    std::printf("sent\n");
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}

// The key codes that type "v" anywhere in the server's key map.
int keys_typing_v(Display* own) {
    XkbDescPtr map = XkbGetMap(own, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (map == nullptr) {
        return -1;
    }
    int n = 0;
    for (int code = map->min_key_code; code <= map->max_key_code; ++code) {
        const auto k = static_cast<KeyCode>(code);
        const KeySym* syms = XkbKeySymsPtr(map, k);
        bool v = false;
        for (int i = 0; i < XkbKeyNumSyms(map, k); ++i) {
            v = v || syms[i] == XK_v;
        }
        n += v ? 1 : 0;
    }
    XkbFreeKeyboard(map, 0, True);
    return n;
}

// An X server of the test's own with the US and Russian layouts, the
// Russian group active, and a window with the focus that reads nothing
// (stopped): a paste chord goes through a spare key code that stays mapped.
class SpareKeyCode : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "setxkbmap"}) {
            if (!test::have_tool(tool)) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        server_ = std::make_unique<test::XServer>();
        ASSERT_FALSE(server_->name().empty());
        own_ = XOpenDisplay(server_->name().c_str());
        ASSERT_NE(own_, nullptr);
        ASSERT_EQ(std::system(("setxkbmap -display " + server_->name() +
                               " -layout us,ru -variant , -option grp:alt_shift_toggle")
                                  .c_str()),
                  0);
        XkbLockGroup(own_, XkbUseCoreKbd, 1);
        XSync(own_, False);
        target_ = std::make_unique<test::PasteTarget>(server_->name(), std::vector<std::string>{});
        ASSERT_NE(target_->window(), 0u);
        XSetInputFocus(own_, target_->window(), RevertToParent, CurrentTime);
        XSync(own_, False);
        ASSERT_TRUE(target_->focused());
        not_answering_ = std::make_unique<test::Stopped>(target_->pid());
    }

    void TearDown() override {
        not_answering_.reset();
        if (own_ != nullptr) {
            XCloseDisplay(own_);
        }
    }

    std::unique_ptr<test::XServer> server_;
    Display* own_ = nullptr;
    std::unique_ptr<test::PasteTarget> target_;
    std::unique_ptr<test::Stopped> not_answering_;
};

// The orderly end's put back with the X server stopped (SIGSTOP) right
// after the paste: put_back_spares() returns all the same, and the spare is
// put back once the server goes on.
TEST_F(SpareKeyCode, PutBackSparesReturnsWhileTheServerIsStopped) {
    // Only put_back_spares() puts the spare back.
    auto keys = std::make_shared<platform::XTestKeySender>(server_->name(), platform::XTestKeySender::kHeldKeyLimit,
                                                           std::chrono::minutes(10));
    auto sent = keys->send(platform::KeyChord{true, false, 'v'});
    ASSERT_TRUE(sent.ok()) << sent.message();
    ASSERT_EQ(keys_typing_v(own_), 2) << "the paste went through a spare key code, still mapped";
    {
        test::Stopped frozen(server_->pid());
        // On a thread of its own, so that a call that never returns fails the
        // test instead of hanging it.
        auto returned = std::make_shared<std::promise<void>>();
        std::future<void> done = returned->get_future();
        std::thread([keys, returned] {
            keys->put_back_spares();
            returned->set_value();
        }).detach();
        ASSERT_EQ(done.wait_for(test::kEventLimit), std::future_status::ready)
            << "put_back_spares() waits for the stopped server";
    }
    EXPECT_TRUE(test::wait_until([&] { return keys_typing_v(own_) == 1; }, test::kEventLimit))
        << "the spare is still mapped after the server went on";
}

// A paste sent once the program's end has stopped the waits (a dictation
// that pastes while the end waits for the keyring), maybe after the end's
// put-back of the spares: the window that never answers is given a short
// while, and the spare has its empty map back by the time the send returns,
// as no later put-back may come.
TEST_F(SpareKeyCode, APasteAfterTheEndStoppedTheWaitsPutsItsSpareBackItself) {
    // The put-back thread would put the spare back only after ten minutes.
    platform::XTestKeySender keys(server_->name(), platform::XTestKeySender::kHeldKeyLimit, std::chrono::minutes(10));
    keys.put_back_spares();
    keys.stop_waiting();
    auto sent = keys.send(platform::KeyChord{true, false, 'v'});
    ASSERT_TRUE(sent.ok()) << sent.message();
    EXPECT_EQ(sent.value(), platform::ChordSent::typed);
    EXPECT_EQ(keys_typing_v(own_), 1) << "the paste's spare key code is still mapped";
}

// Whether a client listens for the root window's children (as the sender
// does while it waits for the window's answer; this server has no window
// manager).
bool root_children_watched(Display* own) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(own, DefaultRootWindow(own), &attributes) != 0 &&
           (attributes.all_event_masks & SubstructureNotifyMask) != 0;
}

// The X server stopped (SIGSTOP) while a paste waits for the window's
// answer, and the program's end stops the waits: the send returns while the
// server is still stopped, so that the dictation can write its history row
// before the store closes. The wait is seen begun when the sender listens
// on the root window; it began after the last look that did not see that,
// so it is still under way when the stop comes sooner than kReplyLimit
// after that look. An attempt where the stop came later (a busy machine)
// does not count, and another one is made.
TEST_F(SpareKeyCode, AWaitTheEndCutsShortReturnsWhileTheServerIsStopped) {
    using Clock = std::chrono::steady_clock;
    ASSERT_FALSE(root_children_watched(own_));
    bool shown = false;
    for (int attempt = 1; attempt <= 5 && !shown; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        auto keys = std::make_shared<platform::XTestKeySender>(
            server_->name(), platform::XTestKeySender::kHeldKeyLimit, std::chrono::minutes(10));
        auto returned = std::make_shared<std::promise<void>>();
        std::future<void> done = returned->get_future();
        std::thread([keys, returned] {
            (void)keys->send(platform::KeyChord{true, false, 'v'});
            returned->set_value();
        }).detach();
        Clock::time_point not_yet = Clock::now();
        bool mapped = false;
        for (const auto give_up = Clock::now() + test::kEventLimit; !mapped && Clock::now() < give_up;) {
            const auto look = Clock::now();
            mapped = root_children_watched(own_);
            if (!mapped) {
                not_yet = look;
                std::this_thread::sleep_for(2ms);
            }
        }
        ASSERT_TRUE(mapped) << "the paste never began to wait for the window's answer";
        EXPECT_EQ(keys_typing_v(own_), 2) << "the paste went through a spare key code";
        {
            test::Stopped frozen(server_->pid());
            keys->stop_waiting();
            if (Clock::now() - not_yet < platform::XTestKeySender::kReplyLimit) {
                shown = true;
                ASSERT_EQ(done.wait_for(test::kEventLimit), std::future_status::ready)
                    << "the send waited for the stopped server";
            }
        }
        ASSERT_EQ(done.wait_for(test::kEventLimit), std::future_status::ready);
        keys->put_back_spares();
        ASSERT_TRUE(test::wait_until([&] { return keys_typing_v(own_) == 1; }, test::kEventLimit));
    }
    EXPECT_TRUE(shown) << "no attempt stopped the waits while the paste was waiting";
}

TEST_F(SpareKeyCode, ThePutBackThreadLosingTheServerMidWayEndsWithoutWaitingForItself) {
    const std::string asan = test::env_or("ASAN_OPTIONS", "");
    test::ChildProcess child(
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=KeySenderChild.*"},
        {{kChildDisplay, server_->name()}, {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "detect_leaks=0"}},
        test::ChildProcess::Output::LinesWithStderr);
    ASSERT_TRUE(child.wait_line([](const std::string& l) { return l == "sent"; }));
    EXPECT_EQ(keys_typing_v(own_), 2) << "the paste went through a spare key code, still mapped";
    XCloseDisplay(own_);
    own_ = nullptr;
    // Before the spare is due to be put back.
    ASSERT_EQ(kill(server_->pid(), SIGKILL), 0);

    std::string transcript;
    const bool returned =
        child.wait_line([](const std::string& l) { return l == "put back returned"; }, 2 * test::kEventLimit)
            .has_value();
    for (const std::string& line : child.lines()) {
        transcript += line + "\n";
    }
    ASSERT_TRUE(returned) << "put_back_spares() waited for its own thread\n" << transcript;
    EXPECT_NE(transcript.find("connection lost off the main thread\n"), std::string::npos) << transcript;
    const int status = child.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << transcript;
}

}  // namespace
}  // namespace quorvel
