// The desktop's clipboard, as far as plain text goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvel::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The clipboard's text. Nothing when it holds no text or holds another
    // kind of content; an error when the clipboard cannot be reached, or when
    // its text did not arrive (the owner did not hand it over in time): that
    // text is unknown, not absent.
    virtual Result<std::optional<std::string>> read_text() = 0;

    // Puts a text on the clipboard and answers a serial number that names
    // this content (a new one for every write).
    virtual Result<std::uint64_t> write_text(std::string_view text) = 0;

    // Leaves the clipboard empty.
    virtual Status clear() = 0;

    // Whether another application has fetched the content written under
    // `serial` as text. Clipboards that hand their content over at once
    // (rather than on demand) answer true.
    virtual bool fetched(std::uint64_t serial) = 0;
};

}  // namespace quorvel::platform
