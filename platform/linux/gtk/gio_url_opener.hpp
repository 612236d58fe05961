// Opens addresses with the desktop's default handler through GIO, never
// through a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/url_opener.hpp"

namespace quorvel::platform::gtk {

class GioUrlOpener final : public UrlOpener {
public:
    // `own_variables`: environment variables this process set for itself
    // (the web engine's switches); the program that opens an address gets
    // the environment without them, as the user gave it to us.
    explicit GioUrlOpener(std::vector<std::string> own_variables = {});

    Status open(std::string_view url) override;

private:
    std::vector<std::string> own_variables_;
};

}  // namespace quorvel::platform::gtk
