// Processes the desktop tests start: any program, with its output read line
// by line, and the window of tests/tools/paste_target on an X display.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::test {

// How long a desktop test waits for something another process does (a
// window coming up and taking the focus, a line of output, a key or a paste
// arriving): room for a machine whose every core is busy. A wait ends as
// soon as the thing happens, so only a failing test waits this long.
inline constexpr std::chrono::seconds kEventLimit{30};

// The value of the environment variable `name`; `fallback` when it is unset
// or empty.
std::string env_or(const char* name, const std::string& fallback);

// Whether the command `name` is found on PATH.
bool have_tool(const std::string& name);

// Waits until `condition` holds (polling every 10 ms); answers its last value.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// "6869" -> "hi": two hex digits a byte.
std::string unhex(const std::string& hex);
// "hi" -> "6869": lower-case, as the test windows write their text.
std::string hex(const std::string& bytes);

// A process started by a test, stopped by its id (SIGTERM, then waited for)
// when this goes away.
class ChildProcess {
public:
    enum class Output { Discard, Lines, LinesWithStderr };

    // argv[0] is looked up in PATH. The environment is the test's own with
    // `env` applied (a value replaces the variable). Output::Lines collects
    // standard output line by line, LinesWithStderr collects both streams
    // into the same lines; otherwise they go to /dev/null. With `input` the
    // child reads its standard input from write_input(); otherwise it shares
    // the test's.
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env, Output output,
                 bool input = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // -1 when it could not start (a test failure was added).
    pid_t pid() const;

    std::vector<std::string> lines();
    // Each line with the steady_clock time at which it was read.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> timed_lines();

    // Writes `text` to the child's standard input (started with `input`);
    // false when it could not, also once the child has gone.
    bool write_input(const std::string& text);

    // Waits until a line satisfies `match` (lines already read count);
    // answers it. Gives up early once the output has ended.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds limit = kEventLimit);

    // Sends SIGTERM and waits for the exit; answers the exit status as
    // waitpid gives it (-1 when it never started). Idempotent. Once it has
    // answered, lines() holds everything the process wrote.
    int stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// tests/tools/paste_target on `display`, with `args`, started with ASAN
// leak detection off, NO_AT_BRIDGE=1 and GDK_BACKEND=x11; waits (up to
// kEventLimit) for its "ready 0x..." line.
class PasteTarget {
public:
    PasteTarget(const std::string& display, std::vector<std::string> args);

    pid_t pid() const;
    // The window's X id; 0 until ready.
    unsigned long window() const;
    ChildProcess& output();

    // Whether a "focus" line came.
    bool focused(std::chrono::milliseconds limit = kEventLimit);
    // The field's text as last reported ("text HEX" lines).
    std::string text();
    // Waits until text() is `expected`.
    bool shows(const std::string& expected, std::chrono::milliseconds limit = kEventLimit);
    // Whether it printed `line`, or a line that starts with `prefix`.
    bool saw(const std::string& line);
    bool saw_prefix(const std::string& prefix);

private:
    ChildProcess child_;
    unsigned long window_ = 0;
};

// An X server of the test's own (Xvfb on a free display number, no window
// manager), for a test that stops or kills it; ended when this goes away.
class XServer {
public:
    XServer();

    // ":N"; empty when the server did not come up (a test failure was added).
    const std::string& name() const { return name_; }
    pid_t pid() const;

private:
    ChildProcess server_;
    std::string name_;
};

// While alive, process `pid` is stopped (SIGSTOP); it continues when this
// goes away, so that a failed check leaves nothing frozen behind.
class Stopped {
public:
    explicit Stopped(pid_t pid);
    ~Stopped();
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

private:
    pid_t pid_;
};

}  // namespace quorvel::test
