#include "platform/linux/atspi_field_reader.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/linux/field_reader_protocol.hpp"

extern char** environ;

namespace quorvel::platform {
namespace {

constexpr const char* kReaderName = "quorvel-field-reader";

std::filesystem::path default_program() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path(kReaderName) : self.parent_path() / kReaderName;
}

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

AtspiFieldReader::AtspiFieldReader() : AtspiFieldReader(Options{}) {}

AtspiFieldReader::AtspiFieldReader(Options options) : options_(std::move(options)) {
    if (options_.program.empty()) {
        options_.program = default_program();
    }
}

AtspiFieldReader::~AtspiFieldReader() {
    std::lock_guard lock(mutex_);
    stop_locked();
}

Status AtspiFieldReader::start() {
    std::lock_guard lock(mutex_);
    return start_locked();
}

pid_t AtspiFieldReader::reader_pid() {
    std::lock_guard lock(mutex_);
    return child_;
}

Status AtspiFieldReader::start_locked() {
    if (child_ > 0) {
        return ok_status();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next_start_) {
        return make_error("the field reader could not start a moment ago; it is tried again shortly");
    }
    next_start_ = now + options_.restart_pause;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(options_.program, ec)) {
        return make_error("the field reader " + options_.program.string() + " is not installed");
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return make_error("cannot connect to the field reader: " + errno_text(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the reader's own ends.
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
    // Nothing else of the program's (its display connections, sockets,
    // the store's file) reaches the reader.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const std::string program = options_.program.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    if (rc != 0) {
        close(pair[0]);
        return make_error("cannot start the field reader: " + errno_text(rc));
    }
    child_ = pid;
    socket_ = pair[0];
    pending_.clear();
    next_start_ = {};
    return ok_status();
}

void AtspiFieldReader::stop_locked() {
    if (socket_ >= 0) {
        close(socket_);
        socket_ = -1;
    }
    if (child_ > 0) {
        kill(child_, SIGKILL);
        while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
        }
        child_ = 0;
    }
    pending_.clear();
}

AtspiFieldReader::Reply AtspiFieldReader::ask_locked(const std::string& question) {
    const std::string line = question + '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            return {};
        }
        sent += static_cast<std::size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.answer_limit;
    for (;;) {
        if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string answer = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return {std::move(answer)};
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {std::nullopt, true};
        }
        pollfd fd{socket_, POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            return {};
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<std::optional<FocusedElement>> AtspiFieldReader::read_focused(std::int64_t pid, bool with_text) {
    if (pid <= 0 || pid == static_cast<std::int64_t>(getpid())) {
        return std::optional<FocusedElement>{};
    }
    std::lock_guard lock(mutex_);
    if (child_ > 0 && pid == static_cast<std::int64_t>(child_)) {
        return std::optional<FocusedElement>{};
    }
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(resting_, [&](const auto& entry) { return entry.second <= now; });
    if (resting_.contains(pid)) {
        return make_error("the application is not answering; it is asked again after a rest");
    }
    if (Status started = start_locked(); !started.ok()) {
        return started.error();
    }
    const Reply reply = ask_locked(field_reader::write_question({pid, with_text}));
    if (!reply.line) {
        // Whatever the reader was doing, it is not trusted to go on.
        stop_locked();
        if (reply.timed_out) {
            resting_[pid] = std::chrono::steady_clock::now() + options_.rest;
            return make_error("the application did not answer: no answer within " +
                              std::to_string(options_.answer_limit.count()) + " ms");
        }
        return make_error("the field reader stopped; it starts again on the next read");
    }
    Result<field_reader::Answer> answer = field_reader::read_answer(*reply.line);
    if (!answer.ok()) {
        stop_locked();
        return answer.error();
    }
    if (answer->error) {
        if (answer->hung) {
            resting_[pid] = std::chrono::steady_clock::now() + options_.rest;
        }
        return make_error(*answer->error);
    }
    return std::move(answer->element);
}

}  // namespace quorvel::platform
