// Native dialogs on GTK: message boxes and file choosers. Main thread only;
// each dialog answers once, from the main loop, when the user is done.
#pragma once

#include "platform/dialogs.hpp"

namespace quorvel::platform::gtk {

class GtkDialogs final : public Dialogs {
public:
    void message(const MessageDialog& dialog, std::function<void(std::string button)> done) override;
    void open(const FileDialog& dialog,
              std::function<void(std::optional<std::vector<std::string>> paths)> done) override;
    void save(const FileDialog& dialog, std::function<void(std::optional<std::string> path)> done) override;
};

}  // namespace quorvel::platform::gtk
