// The X11 CLIPBOARD selection, owned through a window of our own on a
// connection and a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clipboard.hpp"

namespace quorvel::platform {

// An X11 clipboard lives with its owner: a text written here is served to
// other applications by this object's thread, when they ask for it, for as
// long as the object lives and nobody else takes the clipboard. It serves
// UTF8_STRING, STRING (Latin-1), TEXT and text/plain, answers TARGETS and
// TIMESTAMP, and hands large texts over incrementally (INCR); a requestor
// that asks again into the property of a transfer under way (it gave that
// one up) gets the new answer in its place. Reading asks the current owner
// for UTF8_STRING, then STRING, and accepts incremental transfers; an owner
// that does not answer, or stops halfway, within `read_timeout` gives an
// error.
//
// The connection and the thread start on first use (again after a failed
// open). Every call may come from any thread.
class X11Clipboard final : public Clipboard {
public:
    struct Options {
        // Empty: $DISPLAY.
        std::string display;
        // How long a read waits for the owner's answer, and for each piece of
        // an incremental transfer.
        std::chrono::milliseconds read_timeout{1000};
        // Texts above this size are handed over incrementally.
        std::size_t chunk_size = 256 * 1024;
    };

    X11Clipboard();
    explicit X11Clipboard(Options options);
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    Result<std::optional<std::string>> read_text() override;
    Result<std::uint64_t> write_text(std::string_view text) override;
    Status clear() override;
    // True once another client received the text written under `serial`
    // (in full, for an incremental transfer).
    bool fetched(std::uint64_t serial) override;

private:
    class Owner;
    Result<Owner*> owner();

    Options options_;
    std::mutex mutex_;
    std::unique_ptr<Owner> owner_;
};

}  // namespace quorvel::platform
