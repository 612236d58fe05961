// System-wide keyboard shortcuts: a combination registered here reaches its
// handler whichever application has the focus. Every call is made on the
// main thread, and handlers are called there.
#pragma once

#include <functional>
#include <string_view>

#include "util/result.hpp"

namespace quorvel::platform {

enum class ShortcutState { Pressed, Released };

using ShortcutHandler = std::function<void(ShortcutState)>;

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;

    // Parses `accelerator` (modifiers, then one key, joined by "+") and
    // registers it. A held key reports one press, then one release. Fails
    // with a sentence: a text that does not parse, a combination already
    // registered here, or one the system refuses (held by another program).
    virtual Status register_shortcut(std::string_view accelerator, ShortcutHandler handler) = 0;

    // Releases a registered combination; fails when it is not registered.
    virtual Status unregister_shortcut(std::string_view accelerator) = 0;
};

}  // namespace quorvel::platform
