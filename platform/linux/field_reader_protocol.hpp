// The line protocol between the program and its focused-field reader
// process: one JSON object per line each way, one answer per question.
//
//   question  {"pid":1234,"text":true}
//   answers   {"element":null}                      nothing to read
//             {"element":{"role":…,"name":…,"label":…,"description":…,
//                         "placeholder":…,"input_type":…,"password":false,
//                         "text":…}}                "text" only when asked
//             {"error":"…","hung":true}             "hung": the application
//                                                    let a call time out
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/focused_element.hpp"
#include "util/result.hpp"

namespace quorvel::platform::field_reader {

struct Question {
    std::int64_t pid = 0;
    bool with_text = false;

    bool operator==(const Question&) const = default;
};

struct Answer {
    // Set on a failed read; `element` is then empty.
    std::optional<std::string> error;
    bool hung = false;
    std::optional<FocusedElement> element;

    bool operator==(const Answer&) const = default;
};

// One line each, without the line feed.
std::string write_question(const Question& question);
std::string write_answer(const Answer& answer);

// Errors: a sentence naming what is wrong with the line.
Result<Question> read_question(std::string_view line);
Result<Answer> read_answer(std::string_view line);

}  // namespace quorvel::platform::field_reader
