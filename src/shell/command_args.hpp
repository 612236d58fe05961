// Reading one command's arguments from its JSON argument object, with the
// shell's own error texts for an absent key and a value of the wrong kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "settings.hpp"
#include "util/json_strict.hpp"
#include "util/result.hpp"

namespace quorvel::shell {

class CommandArgs {
public:
    // `args_json` is parsed on the first read: a command without arguments
    // never looks at it. An empty text reads as an empty object.
    CommandArgs(std::string command, std::string args_json);

    // Each read fails with "command {name} missing required key {key}" when
    // the key is absent, or "invalid args `{key}` for command `{name}`:
    // {reason}" when its value is of the wrong kind. Of a key written twice
    // the last value counts.
    Result<std::int64_t> integer(std::string_view key);
    Result<bool> boolean(std::string_view key);
    Result<std::string> text(std::string_view key);
    // Absent and null both read as no value.
    Result<std::optional<std::string>> optional_text(std::string_view key);
    Result<Settings> settings(std::string_view key);
    Result<AppProfileRow> profile(std::string_view key);
    Result<SnippetRow> snippet(std::string_view key);

private:
    // The value of `key`, or nothing when the key is absent.
    Result<const json::Node*> find(std::string_view key);
    Result<const json::Node*> require(std::string_view key);
    Error wrong_kind(std::string_view key, const std::string& reason) const;

    std::string command_;
    std::string args_json_;
    std::optional<json::Node> parsed_;
};

}  // namespace quorvel::shell
