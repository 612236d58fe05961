#include "platform/linux/field_reader_protocol.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::platform::field_reader {
namespace {

using nlohmann::json;

// Text from the desktop may hold bytes that are not UTF-8: they are
// replaced rather than refused.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<json> parse(std::string_view line) {
    json value = json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return std::nullopt;
    }
    return value;
}

std::string text_of(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string write_question(const Question& question) {
    return dump(json{{"pid", question.pid}, {"text", question.with_text}});
}

std::string write_answer(const Answer& answer) {
    if (answer.error) {
        return dump(json{{"error", *answer.error}, {"hung", answer.hung}});
    }
    if (!answer.element) {
        return dump(json{{"element", nullptr}});
    }
    const FocusedElement& e = *answer.element;
    json element = {
        {"role", e.role},
        {"name", e.name},
        {"label", e.label},
        {"description", e.description},
        {"placeholder", e.placeholder},
        {"input_type", e.input_type},
        {"password", e.is_password},
    };
    if (e.text) {
        element["text"] = *e.text;
    }
    return dump(json{{"element", element}});
}

Result<Question> read_question(std::string_view line) {
    const std::optional<json> value = parse(line);
    if (!value) {
        return make_error("the question is not a JSON object");
    }
    const auto pid = value->find("pid");
    if (pid == value->end() || !pid->is_number_integer()) {
        return make_error("the question has no process id");
    }
    const auto text = value->find("text");
    return Question{pid->get<std::int64_t>(), text != value->end() && text->is_boolean() && text->get<bool>()};
}

Result<Answer> read_answer(std::string_view line) {
    const std::optional<json> value = parse(line);
    if (!value) {
        return make_error("the field reader's answer is not a JSON object");
    }
    Answer answer;
    if (const auto error = value->find("error"); error != value->end()) {
        answer.error = error->is_string() ? error->get<std::string>() : std::string("the read failed");
        const auto hung = value->find("hung");
        answer.hung = hung != value->end() && hung->is_boolean() && hung->get<bool>();
        return answer;
    }
    const auto element = value->find("element");
    if (element == value->end()) {
        return make_error("the field reader's answer has neither an element nor an error");
    }
    if (element->is_null()) {
        return answer;
    }
    if (!element->is_object()) {
        return make_error("the field reader's element is not an object");
    }
    FocusedElement e;
    e.role = text_of(*element, "role");
    e.name = text_of(*element, "name");
    e.label = text_of(*element, "label");
    e.description = text_of(*element, "description");
    e.placeholder = text_of(*element, "placeholder");
    e.input_type = text_of(*element, "input_type");
    const auto password = element->find("password");
    e.is_password = password != element->end() && password->is_boolean() && password->get<bool>();
    if (const auto text = element->find("text"); text != element->end() && text->is_string() && !e.is_password) {
        e.text = text->get<std::string>();
    }
    answer.element = std::move(e);
    return answer;
}

}  // namespace quorvel::platform::field_reader
