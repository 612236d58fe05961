// The focused element of another application through the desktop's
// accessibility interface (AT-SPI), read by a small process of our own
// (quorvel-field-reader, installed beside the program) over a socket pair.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/focused_element.hpp"

namespace quorvel::platform {

// The reader process starts on first use (or with start()) and again after
// it died. A question it does not answer in time ends it; the application
// that let it hang, and one the reader reports as hung, are then given a
// rest: questions about it are answered with an error at once until the
// rest is over. The program's own windows are never read. Questions run one
// at a time; any thread may ask.
class AtspiFieldReader final : public FocusedElementReader {
public:
    struct Options {
        // The reader process; empty: quorvel-field-reader beside the
        // running executable.
        std::filesystem::path program;
        // How long one question may take before the reader is ended.
        std::chrono::milliseconds answer_limit{1500};
        // How long a hung application is left alone.
        std::chrono::milliseconds rest{3000};
        // How long to wait before trying again to start a reader that
        // could not start.
        std::chrono::milliseconds restart_pause{5000};
    };

    AtspiFieldReader();
    explicit AtspiFieldReader(Options options);
    ~AtspiFieldReader() override;
    AtspiFieldReader(const AtspiFieldReader&) = delete;
    AtspiFieldReader& operator=(const AtspiFieldReader&) = delete;

    // Starts the reader process now, so that the first read finds it warm.
    // Never blocks for the process; an error names why it cannot start.
    Status start();

    Result<std::optional<FocusedElement>> read_focused(std::int64_t pid, bool with_text) override;

    // The reader process's id; 0 when none runs. For tests.
    pid_t reader_pid();

private:
    Status start_locked();
    void stop_locked();
    // The reader's answer line; nothing when it stopped or, with
    // `timed_out` set, did not answer within the limit.
    struct Reply {
        std::optional<std::string> line;
        bool timed_out = false;
    };
    Reply ask_locked(const std::string& question);

    Options options_;
    std::mutex mutex_;
    pid_t child_ = 0;
    int socket_ = -1;
    std::string pending_;
    std::chrono::steady_clock::time_point next_start_{};
    std::map<std::int64_t, std::chrono::steady_clock::time_point> resting_;
};

}  // namespace quorvel::platform
