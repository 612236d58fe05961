// Paths the shell derives from the settings and the data directory.
#pragma once

#include <filesystem>

#include "settings.hpp"

namespace quorvel {

// The folder for models and kept clips: the `modelDir` setting, trimmed,
// when it is not empty, else the data directory. Creates nothing.
std::filesystem::path model_storage_dir(const Settings& settings, const std::filesystem::path& data_dir);

}  // namespace quorvel
