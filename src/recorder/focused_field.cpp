#include "recorder/focused_field.hpp"

#include <utility>

#include "forms/element_hint.hpp"

namespace quorvel {
namespace {

std::int64_t frontmost_pid(platform::FrontmostWindow& windows) {
    const std::optional<platform::WindowInfo> window = windows.query();
    return window ? window->pid : 0;
}

}  // namespace

FieldHintReader field_hint_reader(std::shared_ptr<platform::FrontmostWindow> windows,
                                  std::shared_ptr<platform::FocusedElementReader> elements) {
    return [windows = std::move(windows), elements = std::move(elements)]() -> std::optional<forms::FieldHint> {
        const std::int64_t pid = frontmost_pid(*windows);
        if (pid <= 0) {
            return std::nullopt;
        }
        auto read = elements->read_focused(pid, false);
        if (!read.ok() || !read.value()) {
            return std::nullopt;
        }
        return forms::hint_from_element(*read.value());
    };
}

FocusedTextReader focused_text_reader(std::shared_ptr<platform::FrontmostWindow> windows,
                                      std::shared_ptr<platform::FocusedElementReader> elements) {
    return [windows = std::move(windows),
            elements = std::move(elements)]() -> Result<std::optional<FocusedText>> {
        const std::int64_t pid = frontmost_pid(*windows);
        if (pid <= 0) {
            return std::optional<FocusedText>{};
        }
        auto read = elements->read_focused(pid, true);
        if (!read.ok()) {
            return read.error();
        }
        const std::optional<platform::FocusedElement>& element = read.value();
        if (!element || element->is_password || !element->text) {
            return std::optional<FocusedText>{};
        }
        return std::optional<FocusedText>{FocusedText{*element->text}};
    };
}

}  // namespace quorvel
