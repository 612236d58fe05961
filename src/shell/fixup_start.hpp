// A fix-up started from the desktop: the frontmost application and the text
// selected in it, matched against the recent dictations.
#pragma once

#include "learning/fixup.hpp"
#include "util/result.hpp"

namespace quorvel {
struct AppState;
}

namespace quorvel::shell {

Result<FixupStart> start_fixup_on_desktop(AppState& state);

}  // namespace quorvel::shell
