#include "app_state.hpp"

#include "util/text.hpp"

namespace quorvel {

std::filesystem::path model_storage_dir(const Settings& settings, const std::filesystem::path& data_dir) {
    const std::string_view trimmed = text::trim(settings.model_dir);
    if (!trimmed.empty()) {
        return std::filesystem::path(std::string(trimmed));
    }
    return data_dir;
}

}  // namespace quorvel
