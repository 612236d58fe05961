/*
 * Finds the directory for a user's own data: an absolute XDG_DATA_HOME, else .local/share under a
 * non-empty HOME, else nothing; it creates no directory.
 */
#include "platform/paths.hpp"

#include <cstdlib>

namespace quorvel::platform {

std::optional<std::filesystem::path> user_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home) / ".local" / "share";
    }
    return std::nullopt;
}

}  // namespace quorvel::platform
