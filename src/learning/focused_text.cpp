/*
 * Succeeds with an empty optional, so callers see no error.
 */
#include "learning/focused_text.hpp"

namespace quorvel {

Result<std::optional<FocusedText>> capture_focused_text() {
    return std::optional<FocusedText>{};
}

}  // namespace quorvel
