// The user's keyboard layout, as far as shortcuts need it: what each key
// position types now. Main thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace quorvel::platform {

class KeyboardLayout {
public:
    virtual ~KeyboardLayout() = default;

    // What each of the positions given types in the active layout group,
    // as a label (a letter in upper case: "KeyA" → "A", "Semicolon" → "Ö" on
    // a German layout). Positions that type nothing printable are left out.
    virtual Result<std::map<std::string, std::string>> key_labels(const std::vector<std::string>& positions) = 0;
};

}  // namespace quorvel::platform
