// Opens an address in the user's default browser or mail program.
#pragma once

#include <string_view>

#include "util/result.hpp"

namespace quorvel::platform {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Hands the address, unchanged, to the desktop; fails with its text.
    virtual Status open(std::string_view url) = 0;
};

}  // namespace quorvel::platform
