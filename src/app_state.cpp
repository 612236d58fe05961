#include "app_state.hpp"

#include <utility>

#include "util/text.hpp"

namespace quorvel {

AppState::AppState(std::shared_ptr<Transcriber> transcriber, std::shared_ptr<Db> store, DictationDesktop desktop,
                   Settings current, std::filesystem::path data)
    : recorder(std::move(transcriber), store, std::move(desktop)),
      settings(std::move(current)),
      data_dir(std::move(data)),
      db(std::move(store)) {}

std::filesystem::path model_storage_dir(const Settings& settings, const std::filesystem::path& data_dir) {
    const std::string_view trimmed = text::trim(settings.model_dir);
    if (!trimmed.empty()) {
        return std::filesystem::path(std::string(trimmed));
    }
    return data_dir;
}

std::filesystem::path model_storage_dir(const Settings& settings, const AppState& state) {
    return model_storage_dir(settings, state.data_dir);
}

}  // namespace quorvel
