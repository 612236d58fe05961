// The two readers of the focused field in the frontmost application, over
// the platform's element reader: its description for form-aware
// formatting, and its text for the automatic-learning watcher.
#pragma once

#include <memory>

#include "learning/focused_text.hpp"
#include "platform/focused_element.hpp"
#include "platform/frontmost_window.hpp"
#include "recorder/pipeline.hpp"

namespace quorvel {

// The focused field's hint: nothing when there is no frontmost window, its
// process is unknown, or the element cannot be read (a read error counts
// as nothing: the text then stays as dictated).
FieldHintReader field_hint_reader(std::shared_ptr<platform::FrontmostWindow> windows,
                                  std::shared_ptr<platform::FocusedElementReader> elements);

// The focused field's text: the reader's error as an error; nothing when
// there is no frontmost window, its process is unknown, no editable element
// has the focus, or the element is a password field (never read).
FocusedTextReader focused_text_reader(std::shared_ptr<platform::FrontmostWindow> windows,
                                      std::shared_ptr<platform::FocusedElementReader> elements);

}  // namespace quorvel
