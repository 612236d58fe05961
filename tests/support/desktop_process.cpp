/*
 * Runs helper programs for desktop tests and lets the test wait on what they print. A child is
 * spawned with its output on a pipe, and a reader thread splits that into timestamped lines, kept
 * under a mutex; waiting calls sleep on a condition variable until lines arrive or the output
 * ends. Stopping ends the child first, then wakes and joins the reader, so the stored lines are
 * complete afterwards. The paste target and the X server are built on this and take their window
 * id and display name from a line the child prints.
 */
#include "support/desktop_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

extern char** environ;

namespace quorvel::test {

using namespace std::chrono_literals;

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

bool have_tool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Polls about every 10 ms. The condition is tried once more after the deadline, so a change during
// the last sleep still counts and a zero limit still gets one check.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a negative char would index before the digit table. The byte 0xe9 gives 14
    // and 9, so "e9".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Reverses hex(): "6869" becomes "hi". An odd last digit is dropped, and a pair that does not
// start with a hex digit makes std::stoi throw.
std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// ---- ChildProcess ----

struct ChildProcess::State {
    pid_t pid = -1;
    bool stopped = false;
    // The raw waitpid status, not an exit code; it stays -1 until the child has been waited for.
    int status = -1;

    // The read end of the child's output, and a pipe that tells the reader
    // the child has been waited for (it then reads what is left and ends,
    // even when a process the child started still holds the output open).
    int output_fd = -1;
    // The test's end of the child's standard input, when it has one.
    int input_fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    std::thread reader;

    // Guards `lines` and `ended`, which the reader thread writes while the test reads them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines;
    // Starts true so that a child without a reader (output discarded, or never started) makes
    // wait_line return at once instead of sitting out its limit.
    bool ended = true;  // no more lines will come

    // The time is when the reader split off the line, which can be later than when the child wrote
    // it.
    void add(std::string line) {
        {
            std::lock_guard<std::mutex> g(mutex);
            lines.emplace_back(std::chrono::steady_clock::now(), std::move(line));
        }
        changed.notify_all();
    }

    // Body of the reader thread. It blocks in poll until there is output or the wake-up byte, and
    // cuts the bytes into lines: "ab\ncd" yields "ab" and keeps "cd" until its newline or the end
    // comes.
    void read_lines() {
        std::string pending;
        char buf[4096];
        bool draining = false;
        for (;;) {
            if (!draining) {
                pollfd fds[2] = {{output_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
                if (poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    break;
                }
                if (fds[1].revents != 0) {
                    draining = true;
                    // Non-blocking from here on: once the pipe is empty, read fails with EAGAIN
                    // and the loop ends, where a blocking read could wait forever on a grandchild.
                    fcntl(output_fd, F_SETFL, fcntl(output_fd, F_GETFL) | O_NONBLOCK);
                }
            }
            const ssize_t n = read(output_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // The end, or (draining) nothing left.
                break;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                add(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
        // A last line without a newline is still delivered, and before `ended` is set, so that no
        // waiter gives up without seeing it.
        if (!pending.empty()) {
            add(std::move(pending));
        }
        {
            std::lock_guard<std::mutex> g(mutex);
            ended = true;
        }
        changed.notify_all();
    }
};

namespace {

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env, Output output,
                           bool input)
    : state_(std::make_unique<State>()) {
    if (argv.empty()) {
        ADD_FAILURE() << "no program to start";
        return;
    }
    std::vector<std::string> env_strings;
    // Inherits the test's environment except the names that `env` sets, so no name is passed twice
    // with different values.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (env.count(entry.substr(0, entry.find('='))) == 0) {
            env_strings.push_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        env_strings.push_back(name + "=" + value);
    }
    // These arrays only borrow the strings' buffers, so `argv` and `env_strings` must not change
    // between here and the spawn.
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const bool collect = output != Output::Discard;
    int out[2] = {-1, -1};
    int wake[2] = {-1, -1};
    // Close-on-exec keeps the original descriptors out of the child; the copies made by dup2 below
    // lack the flag and are the ones it keeps.
    if (collect && (pipe2(out, O_CLOEXEC) != 0 || pipe2(wake, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe2 failed before starting " << argv[0];
        close_fd(out[0]);
        close_fd(out[1]);
        return;
    }
    // A socket rather than a pipe: writing to it after the child has gone
    // fails instead of raising SIGPIPE in the test.
    int in[2] = {-1, -1};
    if (input && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        ADD_FAILURE() << "socketpair failed before starting " << argv[0];
        close_fd(out[0]);
        close_fd(out[1]);
        close_fd(wake[0]);
        close_fd(wake[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
        posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
    }
    if (collect) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (output == Output::LinesWithStderr) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns the error number itself rather than setting errno.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or the reader would never see end of file.
    close_fd(out[1]);
    close_fd(in[1]);
    if (rc != 0) {
        ADD_FAILURE() << "could not start " << argv[0] << ": " << std::strerror(rc);
        close_fd(out[0]);
        close_fd(in[0]);
        close_fd(wake[0]);
        close_fd(wake[1]);
        return;
    }
    state_->pid = pid;
    state_->input_fd = in[0];
    if (collect) {
        state_->output_fd = out[0];
        state_->wake_read = wake[0];
        state_->wake_write = wake[1];
        // Set before the thread exists, so it cannot overwrite the `ended = true` of a reader that
        // finishes quickly.
        state_->ended = false;
        state_->reader = std::thread([state = state_.get()] { state->read_lines(); });
    }
}

ChildProcess::~ChildProcess() {
    stop();
    if (state_->reader.joinable()) {
        state_->reader.join();
    }
    // Closed only after the reader has been joined, since it polls and reads these descriptors.
    close_fd(state_->output_fd);
    close_fd(state_->input_fd);
    close_fd(state_->wake_read);
    close_fd(state_->wake_write);
}

pid_t ChildProcess::pid() const { return state_->pid; }

// Loops because send may take only part of the text. False means the child has no input socket or
// sending failed, possibly after part of the text went out.
bool ChildProcess::write_input(const std::string& text) {
    std::size_t sent = 0;
    while (state_->input_fd >= 0 && sent < text.size()) {
        const ssize_t n = send(state_->input_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return state_->input_fd >= 0;
}

// Returns the raw wait status: on Linux 15 for a child killed by SIGTERM, 256 for exit code 1.
// Later calls return the same value without signalling again, as the id may then belong to another
// process. The wait has no time limit.
int ChildProcess::stop() {
    State& s = *state_;
    if (s.stopped || s.pid <= 0) {
        return s.status;
    }
    s.stopped = true;
    // Not waited for yet, so the id is still this child's.
    kill(s.pid, SIGTERM);
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(s.pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited == s.pid) {
        s.status = status;
    } else {
        ADD_FAILURE() << "could not wait for process " << s.pid << ": " << std::strerror(errno);
    }
    if (s.reader.joinable()) {
        const char wake = 1;
        // Sent only after waitpid, when everything the child itself wrote is already in the pipe
        // for the reader to drain.
        if (write(s.wake_write, &wake, 1) != 1) {
            ADD_FAILURE() << "could not wake the output reader";
        }
        s.reader.join();
    }
    return s.status;
}

std::vector<std::string> ChildProcess::lines() {
    std::lock_guard<std::mutex> g(state_->mutex);
    std::vector<std::string> out;
    out.reserve(state_->lines.size());
    for (const auto& line : state_->lines) {
        out.push_back(line.second);
    }
    return out;
}

std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> ChildProcess::timed_lines() {
    std::lock_guard<std::mutex> g(state_->mutex);
    return state_->lines;
}

// Checks every line since the child started, not just new ones, so a line printed before the call
// is found. Gives nullopt at the deadline or as soon as the output has ended without a match.
std::optional<std::string> ChildProcess::wait_line(const std::function<bool(const std::string&)>& match,
                                                   std::chrono::milliseconds limit) {
    State& s = *state_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t checked = 0;
    for (;;) {
        // `match` runs without the lock: it may look at this process too.
        std::vector<std::string> fresh;
        bool ended = false;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.changed.wait_until(lock, deadline, [&] { return s.lines.size() > checked || s.ended; });
            for (; checked < s.lines.size(); ++checked) {
                fresh.push_back(s.lines[checked].second);
            }
            // Read under the same lock as the lines: if it is true, `fresh` holds the last of them
            // and nothing can follow.
            ended = s.ended;
        }
        for (const auto& line : fresh) {
            if (match(line)) {
                return line;
            }
        }
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
    }
}

// ---- PasteTarget ----

namespace {

std::vector<std::string> paste_target_argv(std::vector<std::string> args) {
    std::vector<std::string> argv{std::string(QUORVEL_TEST_TOOLS_DIR) + "/paste_target"};
    argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return argv;
}

std::map<std::string, std::string> paste_target_env(const std::string& display) {
    std::string asan = "detect_leaks=0";
    if (const char* a = std::getenv("ASAN_OPTIONS"); a != nullptr && *a != '\0') {
        // Appended last because the later of two settings wins: "abort_on_error=1" becomes
        // "abort_on_error=1:detect_leaks=0".
        asan = std::string(a) + ":detect_leaks=0";
    }
    return {{"DISPLAY", display}, {"ASAN_OPTIONS", asan}, {"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "x11"}};
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

PasteTarget::PasteTarget(const std::string& display, std::vector<std::string> args)
    : child_(paste_target_argv(std::move(args)), paste_target_env(display), ChildProcess::Output::Lines) {
    const auto ready = child_.wait_line([](const std::string& l) { return starts_with(l, "ready "); });
    if (ready) {
        // The id is printed in hex: "ready 1c00007" gives 29360135. Without a ready line `window_`
        // keeps its initial value.
        window_ = std::stoul(ready->substr(6), nullptr, 16);
    }
}

pid_t PasteTarget::pid() const { return child_.pid(); }

unsigned long PasteTarget::window() const { return window_; }

ChildProcess& PasteTarget::output() { return child_; }

// A "focus" line from any time since the start satisfies this, even if the focus has moved on.
bool PasteTarget::focused(std::chrono::milliseconds limit) {
    return child_.wait_line([](const std::string& l) { return l == "focus"; }, limit).has_value();
}

// Each "text " line replaces the one before, so the last holds the current content, hex-coded:
// "text 6869" is "hi". No such line yet and an empty text both give "".
std::string PasteTarget::text() {
    std::string last;
    for (const auto& l : child_.lines()) {
        if (starts_with(l, "text ")) {
            last = unhex(l.substr(5));
        }
    }
    return last;
}

// Expecting "" succeeds at once if no text has been reported yet.
bool PasteTarget::shows(const std::string& expected, std::chrono::milliseconds limit) {
    return wait_until([&] { return text() == expected; }, limit);
}

// Looks only at the lines received so far and does not wait.
bool PasteTarget::saw(const std::string& line) {
    for (const auto& l : child_.lines()) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

bool PasteTarget::saw_prefix(const std::string& prefix) {
    for (const auto& l : child_.lines()) {
        if (starts_with(l, prefix)) {
            return true;
        }
    }
    return false;
}

// ---- XServer and Stopped ----

XServer::XServer()
    : server_({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
              ChildProcess::Output::Lines) {
    // Xvfb writes the number it took once it accepts connections.
    if (auto number = server_.wait_line([](const std::string& line) { return !line.empty(); })) {
        // The number comes through the output pipe because -displayfd names descriptor 1; "99"
        // becomes ":99".
        name_ = ":" + *number;
    } else {
        ADD_FAILURE() << "Xvfb did not start";
    }
}

pid_t XServer::pid() const { return server_.pid(); }

Stopped::Stopped(pid_t pid) : pid_(pid) {
    if (kill(pid_, SIGSTOP) != 0) {
        ADD_FAILURE() << "could not stop process " << pid_ << ": " << std::strerror(errno);
    }
}

// A stopped process does not act on SIGTERM until it is continued, so this must run before
// ChildProcess::stop() on the same process, which would otherwise wait forever.
Stopped::~Stopped() { kill(pid_, SIGCONT); }

}  // namespace quorvel::test
