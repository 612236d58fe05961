// Opens addresses with the desktop's default handler through GIO, never
// through a shell.
#pragma once

#include <string_view>

#include "platform/url_opener.hpp"

namespace quorvel::platform::gtk {

class GioUrlOpener final : public UrlOpener {
public:
    Status open(std::string_view url) override;
};

}  // namespace quorvel::platform::gtk
