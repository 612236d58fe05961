/*
 * Wraps the recorder's desktop services in two callbacks and passes them with the database to the
 * fix-up logic, so that logic needs no knowledge of the desktop types.
 */
#include "shell/fixup_start.hpp"

#include <memory>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "context.hpp"

namespace quorvel::shell {

Result<FixupStart> start_fixup_on_desktop(AppState& state) {
    const DictationDesktop& desktop = state.recorder.desktop();
    // Shared copies, so each callback co-owns the service it calls.
    std::shared_ptr<platform::FrontmostWindow> windows = desktop.windows;
    std::shared_ptr<TextTransfer> transfer = desktop.text_transfer;
    const CurrentContextFn current_context = [windows]() -> std::optional<AppContext> {
        if (!windows) {
            return std::nullopt;
        }
        return context::current(*windows);
    };
    const CaptureSelectionFn capture_selection = [transfer]() -> Result<CapturedSelection> {
        // Without a transfer service the selection is empty, not an error.
        if (!transfer) {
            return CapturedSelection{};
        }
        return transfer->capture_selection();
    };
    return quorvel::start_fixup(*state.db, current_context, capture_selection);
}

}  // namespace quorvel::shell
