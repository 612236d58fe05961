/*
 * Turns the raw down and up of Caps Lock into push-to-talk phases. The hook runs a key tap on a
 * detached thread, whose callbacks drive a state machine; an accepted key-down arms a timer that
 * comes back after the threshold to see whether the key is down. Tap thread, timers and stop share
 * three flags under the machine's mutex, and events are emitted after it is unlocked. The threads
 * hold what they use through shared pointers, so they don't need the hook object itself to stay
 * alive.
 */
#include "shell/capslock.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvel::shell {
namespace {

// Linux keeps 15 bytes of a thread's name.
constexpr const char* kHookThreadName = "quorvel-capslk";

void say(const char* line) {
    std::printf("[quorvel] %s\n", line);
    // Without the flush, a stdout that goes to a pipe or a file would hold the line back in its
    // buffer.
    std::fflush(stdout);
}

[[noreturn]] void internal_error(const char* what) {
    std::fprintf(stderr, "[quorvel] internal error: %s\n", what);
    std::abort();
}

void emit(AppHandle& app, std::string_view event) {
    // A failed emit changes nothing here.
    (void)app.emit(event, nullptr);
}

}  // namespace

CapsLockTimer system_caps_lock_timer() {
    CapsLockTimer timer;
    timer.start = [](std::function<void()> work) {
        // The std::thread constructor throws system_error when no thread can be started; the
        // timer's contract wants that as false.
        try {
            std::thread(std::move(work)).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    };
    timer.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return timer;
}

CapsLockMachine::CapsLockMachine(AppHandlePtr app, CapsLockTimer timer)
    : app_(std::move(app)), timer_(std::move(timer)) {}

void CapsLockMachine::key_down() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (stopped_ || down_) {
            return;  // stopped, or the key's auto-repeat
        }
        down_ = true;
    }
    say("CapsLock down \xE2\x80\x94 arming threshold");
    emit(*app_, "capslock://arming");
    // The timer's work holds a shared reference, so the machine outlives its hook until the last
    // timer has woken. This needs a machine owned by a shared_ptr; otherwise shared_from_this
    // throws.
    auto self = shared_from_this();
    if (!timer_.start([self] {
            self->timer_.sleep(kCapsLockThreshold);
            self->threshold_reached();
        })) {
        internal_error("cannot start the Caps Lock timer thread");
    }
}

bool CapsLockMachine::key_up() {
    bool was_active = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (stopped_) {
            return false;
        }
        down_ = false;
        // Read and cleared in one step under the lock, so one reached threshold gives one release.
        // Let go after 300 ms, active_ is still false: disarm is emitted and the answer is false.
        // Let go after 800 ms, it is release and true.
        was_active = std::exchange(active_, false);
    }
    emit(*app_, was_active ? "capslock://release" : "capslock://disarm");
    return was_active;
}

void CapsLockMachine::threshold_reached() {
    bool held = false;
    {
        // Tested and set together with key_up's test, so a release that
        // races the timer never leaves push-to-talk on with the key up.
        std::lock_guard<std::mutex> g(mu_);
        // A sleeping timer is not cancelled by stop, so it may wake afterwards and has to find the
        // flag here.
        if (stopped_) {
            return;
        }
        held = down_;
        if (held) {
            active_ = true;
        }
    }
    if (held) {
        say("CapsLock threshold reached \xE2\x80\x94 emitting press");
        emit(*app_, "capslock://press");
    } else {
        say("CapsLock released before threshold \xE2\x80\x94 ignored");
    }
}

void CapsLockMachine::stop() {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
}

CapsLockHook::CapsLockHook(TapFactory make_tap, CapsLockTimer timer)
    : make_tap_(std::move(make_tap)), timer_(std::move(timer)) {}

CapsLockHook::~CapsLockHook() { stop(); }

void CapsLockHook::start(const AppHandlePtr& app) {
    std::lock_guard<std::mutex> g(mu_);
    if (running_) {
        return;
    }
    // Shared between the hook and its thread, so machine and tap stay valid while the tap still
    // runs after stop has dropped the hook's reference.
    auto running = std::make_shared<Running>();
    running->machine = std::make_shared<CapsLockMachine>(app, timer_);
    running->tap = make_tap_();
    try {
        std::thread([running] {
            pthread_setname_np(pthread_self(), kHookThreadName);
            platform::CapsLockTapCallbacks callbacks;
            callbacks.key_down = [machine = running->machine] { machine->key_down(); };
            callbacks.key_up = [machine = running->machine] { return machine->key_up(); };
            Status ran = running->tap->run(callbacks);
            if (!ran) {
                std::fprintf(stderr, "[quorvel] CapsLock hook exited: %s\n", ran.message().c_str());
            }
        }).detach();
    } catch (const std::system_error&) {
        internal_error("cannot start the Caps Lock hook thread");
    }
    running_ = std::move(running);
    std::printf("[quorvel] CapsLock push-to-talk hook installed (threshold: %lld ms)\n",
                static_cast<long long>(kCapsLockThreshold.count()));
    std::fflush(stdout);
}

void CapsLockHook::stop() {
    // Taken out under the lock but stopped outside it, as the tap's stop may wait. A second stop,
    // such as the destructor's after an explicit one, finds nothing and returns.
    std::shared_ptr<Running> running;
    {
        std::lock_guard<std::mutex> g(mu_);
        running = std::move(running_);
        running_.reset();
    }
    if (!running) {
        return;
    }
    // The machine goes first, so key events that still arrive while the tap lets go emit nothing.
    running->machine->stop();
    // Returns once the tap has given the key back (its thread then ends on
    // its own), so that a hook started right after this one can take it.
    running->tap->stop();
    say("CapsLock push-to-talk hook released");
}

}  // namespace quorvel::shell
