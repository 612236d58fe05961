// Where the desktop keeps per-user application data.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::platform {

// $XDG_DATA_HOME when set to an absolute path, else $HOME/.local/share;
// absent when neither is known.
std::optional<std::filesystem::path> user_data_dir();

}  // namespace quorvel::platform
