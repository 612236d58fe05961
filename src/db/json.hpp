// JSON forms of the store's records, as the command interface exchanges them
// with the front end. Objects carry the record's fields as keys, in field
// order; absent optional values are null.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "util/json_strict.hpp"
#include "util/result.hpp"

namespace quorvel {

nlohmann::ordered_json to_json_value(const DbHealth& health);
nlohmann::ordered_json to_json_value(const CorrectionRow& row);
// A weight that is not finite is written as null.
nlohmann::ordered_json to_json_value(const VocabularyRow& row);
nlohmann::ordered_json to_json_value(const AppProfileRow& row);
nlohmann::ordered_json to_json_value(const SnippetRow& row);
nlohmann::ordered_json to_json_value(const RecentTranscription& row);
nlohmann::ordered_json to_json_value(const UsageWindow& usage);
nlohmann::ordered_json to_json_value(const AppBreakdown& row);
// `edit_rate` is written in the shortest form that reads back as the same
// double ("0.5", "1.0", "0.3333333333333333").
nlohmann::ordered_json to_json_value(const DailyBucket& bucket);

// Lists: a JSON array of the records, in the given order.
nlohmann::ordered_json to_json_value(const std::vector<DbHealth>& rows);
nlohmann::ordered_json to_json_value(const std::vector<CorrectionRow>& rows);
nlohmann::ordered_json to_json_value(const std::vector<VocabularyRow>& rows);
nlohmann::ordered_json to_json_value(const std::vector<AppProfileRow>& rows);
nlohmann::ordered_json to_json_value(const std::vector<SnippetRow>& rows);
nlohmann::ordered_json to_json_value(const std::vector<RecentTranscription>& rows);
nlohmann::ordered_json to_json_value(const std::vector<UsageWindow>& rows);
nlohmann::ordered_json to_json_value(const std::vector<AppBreakdown>& rows);
nlohmann::ordered_json to_json_value(const std::vector<DailyBucket>& rows);

// Compact text (no blanks), non-ASCII written as UTF-8. Bytes that are not
// valid UTF-8 become U+FFFD instead of failing.
std::string to_compact_json(const nlohmann::ordered_json& value);

// Reading the records the front end saves. An object may hold its keys in
// any order and other keys besides; an array holds the values in field
// order. Refusals are texts in the JSON reader's wording ("missing field
// `enabled`", "duplicate field `trigger`", "invalid type: ...").
Result<AppProfileRow> app_profile_from_json(const json::Node& node);
Result<AppProfileRow> app_profile_from_json(std::string_view text);
Result<SnippetRow> snippet_from_json(const json::Node& node);
Result<SnippetRow> snippet_from_json(std::string_view text);

}  // namespace quorvel
