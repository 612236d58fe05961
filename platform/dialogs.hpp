// Native dialogs the pages ask for. Texts are shown as plain text, never as
// markup. Main thread only; each answers once, later, on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel };

struct MessageDialog {
    std::string title;
    std::string text;
    MessageKind kind = MessageKind::Info;
    MessageButtons buttons = MessageButtons::Ok;
    // Labels replacing the standard ones of the buttons, in button order.
    std::vector<std::string> custom_labels;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialog {
    std::string title;
    std::string default_path;
    bool directory = false;
    bool multiple = false;
    std::vector<FileFilter> filters;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;

    // Answers the button chosen: "Ok", "Cancel", "Yes" or "No" (or the custom
    // label of the button); closing the dialog answers "Cancel", or "No" for
    // a Yes/No question.
    virtual void message(const MessageDialog& dialog, std::function<void(std::string button)> done) = 0;
    // The chosen paths; nothing when the user cancelled.
    virtual void open(const FileDialog& dialog,
                      std::function<void(std::optional<std::vector<std::string>> paths)> done) = 0;
    virtual void save(const FileDialog& dialog, std::function<void(std::optional<std::string> path)> done) = 0;
};

}  // namespace quorvel::platform
