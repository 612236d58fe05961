/*
 * Reads typed values out of one command's JSON argument text. The typed reads look their key up
 * through a parse that is done on demand and then kept, and hand the node to a strict JSON reader.
 * A failure to parse or an absent required key passes through with its own text, while a reader's
 * refusal is wrapped with the key and the command name. The reads change the cached parse without
 * a lock, so one object belongs to one thread at a time.
 */
#include "shell/command_args.hpp"

#include <functional>
#include <utility>

#include "db/json.hpp"

namespace quorvel::shell {
namespace {

// An empty text counts as blank too, since the search then finds nothing and gives npos.
bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Reads the value of `key` with `read`, turning its refusal into the shell's
// wrong-kind text.
template <class T, class Read>
Result<T> read_with(Result<const json::Node*> node, Read read, const std::function<Error(const std::string&)>& wrap) {
    // A failed look-up is passed on unwrapped, as its text already names the command. A successful
    // one must carry a non-null pointer, because it is dereferenced below; callers ensure this
    // with require or a null check of their own.
    if (!node) {
        return node.error();
    }
    Result<T> value = read(*node.value());
    if (!value) {
        return wrap(value.message());
    }
    return value;
}

}  // namespace

CommandArgs::CommandArgs(std::string command, std::string args_json)
    : command_(std::move(command)), args_json_(std::move(args_json)) {}

Result<const json::Node*> CommandArgs::find(std::string_view key) {
    // Only a successful parse is kept. After a refused text parsed_ stays empty, so a later read
    // parses again and is refused again.
    if (!parsed_) {
        if (is_blank(args_json_)) {
            parsed_.emplace();
            parsed_->kind = json::Node::Kind::Object;
        } else {
            auto node = json::parse(args_json_);
            if (!node) {
                return make_error("invalid args for command `" + command_ + "`: " + node.message());
            }
            // Valid JSON is not enough: a text such as [1] parses but has no members to look up,
            // so it is refused here.
            if (node->kind != json::Node::Kind::Object) {
                return make_error("invalid args for command `" + command_ +
                                  "`: " + json::invalid_type(node.value(), "a map").message);
            }
            parsed_.emplace(std::move(node).value());
        }
    }
    const json::Node* found = nullptr;
    for (const auto& [name, value] : parsed_->members) {
        if (name == key) {
            found = &value;  // the last one counts
        }
    }
    // Points into parsed_, so it is valid only as long as this object; null means the key is
    // absent, which is not an error at this level.
    return found;
}

Result<const json::Node*> CommandArgs::require(std::string_view key) {
    auto node = find(key);
    if (!node) {
        return node.error();
    }
    // Only absence is refused here. A key written with the value null has a node and goes on to
    // the typed reader.
    if (node.value() == nullptr) {
        return make_error("command " + command_ + " missing required key " + std::string(key));
    }
    return node;
}

Error CommandArgs::wrong_kind(std::string_view key, const std::string& reason) const {
    return make_error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

Result<std::int64_t> CommandArgs::integer(std::string_view key) {
    return read_with<std::int64_t>(require(key), json::read_i64,
                                   [&](const std::string& reason) { return wrong_kind(key, reason); });
}

Result<bool> CommandArgs::boolean(std::string_view key) {
    return read_with<bool>(require(key), json::read_bool,
                           [&](const std::string& reason) { return wrong_kind(key, reason); });
}

Result<std::string> CommandArgs::text(std::string_view key) {
    return read_with<std::string>(require(key), json::read_string,
                                  [&](const std::string& reason) { return wrong_kind(key, reason); });
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) {
    auto node = find(key);
    if (!node) {
        return node.error();
    }
    // Absence has to be settled before read_with, which would dereference the null pointer. A
    // value that is present, null included, is left to json::read_opt_string.
    if (node.value() == nullptr) {
        return std::optional<std::string>{};
    }
    return read_with<std::optional<std::string>>(node, json::read_opt_string,
                                                 [&](const std::string& reason) { return wrong_kind(key, reason); });
}

Result<Settings> CommandArgs::settings(std::string_view key) {
    // The whole object is converted in one go, so a refusal inside it is reported under the outer
    // key, with the converter's message as the reason.
    return read_with<Settings>(
        require(key), [](const json::Node& n) { return settings_from_json(n); },
        [&](const std::string& reason) { return wrong_kind(key, reason); });
}

Result<AppProfileRow> CommandArgs::profile(std::string_view key) {
    return read_with<AppProfileRow>(
        require(key), [](const json::Node& n) { return app_profile_from_json(n); },
        [&](const std::string& reason) { return wrong_kind(key, reason); });
}

Result<SnippetRow> CommandArgs::snippet(std::string_view key) {
    return read_with<SnippetRow>(
        require(key), [](const json::Node& n) { return snippet_from_json(n); },
        [&](const std::string& reason) { return wrong_kind(key, reason); });
}

}  // namespace quorvel::shell
