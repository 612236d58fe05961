/*
 * Writes store rows as JSON objects and reads application profiles and snippets back from JSON.
 * The writers set their keys one by one, and since ordered_json keeps insertion order, the order
 * of the assignments is the order in the output. Reading goes from text to a parsed node and then
 * to read_record, which is driven by a table of fields and starts from a row already holding the
 * defaults. The first error ends a read and is returned in place of a row.
 */
#include "db/json.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace quorvel {
namespace {

using ojson = nlohmann::ordered_json;

// An absent value is written as null, so its key still appears in the object.
ojson optional_value(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

ojson optional_value(const std::optional<std::int64_t>& v) { return v ? ojson(*v) : ojson(nullptr); }

// nlohmann writes a double in its shortest round-trip form; a value that is
// not finite has no JSON form and becomes null.
ojson finite_or_null(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }

template <class Row>
ojson array_of(const std::vector<Row>& rows) {
    // Made an array up front so that no rows give []; a default-constructed value would come out
    // as null.
    ojson out = ojson::array();
    for (const Row& row : rows) {
        out.push_back(to_json_value(row));
    }
    return out;
}

// ---- reading records ----

template <class Row>
struct FieldReader {
    std::string_view name;
    // A plain function pointer: the lambdas in the tables capture nothing and so convert to it.
    Status (*read)(const json::Node&, Row&);
    // The array form does not look at this flag; there min_elements decides what may be left off.
    bool required;  // in an object: absent → "missing field"
};

// Stores a value that was read, or passes its error on and leaves `out` untouched. T is deduced
// from both arguments, so the reader's result type must be exactly the field's type: an optional
// string field needs read_opt_string, not read_string.
template <class T>
Status assign(T& out, Result<T> value) {
    if (!value) {
        return value.error();
    }
    out = std::move(value).value();
    return ok_status();
}

// Reads one record the way a derived serde reader does: members in text
// order, a known key seen twice refused as soon as it comes up, required keys
// checked once the whole object was read (in field order). The array form
// reads by position; at least `min_elements` values, at most all fields.
template <class Row, std::size_t N>
Result<Row> read_record(const json::Node& node, const std::array<FieldReader<Row>, N>& fields, Row row,
                        std::string_view struct_name, std::size_t min_elements) {
    if (node.kind == json::Node::Kind::Object) {
        // Runs parallel to `fields`: seen[i] is set once the key of fields[i] has been read.
        std::array<bool, N> seen{};
        for (const auto& [key, value] : node.members) {
            std::size_t index = 0;
            while (index < N && fields[index].name != key) {
                ++index;
            }
            if (index == N) {
                continue;  // unknown keys are ignored
            }
            // Tested before the value is read, so a second "id" reports the duplicate even if its
            // value is also of the wrong type. Unknown keys never get here and may repeat.
            if (seen[index]) {
                return make_error("duplicate field `" + key + "`");
            }
            if (auto status = fields[index].read(value, row); !status) {
                return status.error();
            }
            seen[index] = true;
        }
        // An optional key that was absent needs no work here, as `row` came in with its default.
        for (std::size_t index = 0; index < N; ++index) {
            if (fields[index].required && !seen[index]) {
                return make_error("missing field `" + std::string(fields[index].name) + "`");
            }
        }
        return row;
    }
    if (node.kind == json::Node::Kind::Array) {
        const std::size_t length = node.items.size();
        // Walks the fields, not the items, so running out of items shows as index == length. For a
        // snippet (5 fields, at least 4 values), 3 items stop at index 3 with "invalid length 3",
        // while 4 items stop at index 4 and created_at keeps its default of 0.
        for (std::size_t index = 0; index < N; ++index) {
            if (index == length) {
                if (index < min_elements) {
                    return make_error("invalid length " + std::to_string(length) + ", expected " +
                                      std::string(struct_name) + " with " + std::to_string(N) + " elements");
                }
                break;  // trailing fields keep their defaults
            }
            if (auto status = fields[index].read(node.items[index], row); !status) {
                return status.error();
            }
        }
        // Checked only after the first N items were read, so a bad value among them is reported
        // before the excess length. A snippet array of 6 items ends here.
        if (length > N) {
            return make_error("invalid length " + std::to_string(length) + ", expected fewer elements in array");
        }
        return row;
    }
    // Anything but an object or an array cannot hold a record.
    return json::invalid_type(node, struct_name);
}

// The order is part of the format: it gives the positions of the array form and decides which
// missing key is reported first. Fields marked false keep the defaults set in
// app_profile_from_json when their key is absent.
const std::array<FieldReader<AppProfileRow>, 12> kAppProfileFields = {{
    {"bundle_id", [](const json::Node& n, AppProfileRow& r) { return assign(r.bundle_id, json::read_string(n)); },
     true},
    {"display_name",
     [](const json::Node& n, AppProfileRow& r) { return assign(r.display_name, json::read_string(n)); }, true},
    {"prompt_template",
     [](const json::Node& n, AppProfileRow& r) { return assign(r.prompt_template, json::read_opt_string(n)); },
     false},
    {"postprocess_mode",
     [](const json::Node& n, AppProfileRow& r) { return assign(r.postprocess_mode, json::read_string(n)); }, true},
    {"preferred_model",
     [](const json::Node& n, AppProfileRow& r) { return assign(r.preferred_model, json::read_opt_string(n)); },
     false},
    {"enabled", [](const json::Node& n, AppProfileRow& r) { return assign(r.enabled, json::read_bool(n)); }, true},
    {"auto_apply_replacements",
     [](const json::Node& n, AppProfileRow& r) { return assign(r.auto_apply_replacements, json::read_bool(n)); },
     false},
    {"phonetic_match",
     [](const json::Node& n, AppProfileRow& r) { return assign(r.phonetic_match, json::read_bool(n)); }, false},
    {"code_case", [](const json::Node& n, AppProfileRow& r) { return assign(r.code_case, json::read_string(n)); },
     false},
    {"last_used_at",
     [](const json::Node& n, AppProfileRow& r) { return assign(r.last_used_at, json::read_opt_i64(n)); }, false},
    {"use_count", [](const json::Node& n, AppProfileRow& r) { return assign(r.use_count, json::read_i64(n)); },
     true},
    {"is_persisted", [](const json::Node& n, AppProfileRow& r) { return assign(r.is_persisted, json::read_bool(n)); },
     true},
}};

// created_at has to stay last, since the array form can drop only trailing fields. The id may be
// missing from an object but not from an array, where it holds the first position. An object with
// just trigger, expansion and is_dynamic gives id 0 and created_at 0.
const std::array<FieldReader<SnippetRow>, 5> kSnippetFields = {{
    {"id", [](const json::Node& n, SnippetRow& r) { return assign(r.id, json::read_i64(n)); }, false},
    {"trigger", [](const json::Node& n, SnippetRow& r) { return assign(r.trigger, json::read_string(n)); }, true},
    {"expansion", [](const json::Node& n, SnippetRow& r) { return assign(r.expansion, json::read_string(n)); },
     true},
    {"is_dynamic", [](const json::Node& n, SnippetRow& r) { return assign(r.is_dynamic, json::read_bool(n)); }, true},
    {"created_at", [](const json::Node& n, SnippetRow& r) { return assign(r.created_at, json::read_i64(n)); },
     false},
}};

}  // namespace

// ---- writers ----

ojson to_json_value(const DbHealth& health) {
    ojson o = ojson::object();
    o["transcriptions"] = health.transcriptions;
    o["corrections"] = health.corrections;
    o["vocabulary"] = health.vocabulary;
    o["app_profiles"] = health.app_profiles;
    o["snippets"] = health.snippets;
    return o;
}

ojson to_json_value(const CorrectionRow& row) {
    ojson o = ojson::object();
    o["id"] = row.id;
    o["wrong"] = row.wrong;
    o["right"] = row.right;
    o["context"] = optional_value(row.context);
    o["app_bundle_id"] = optional_value(row.app_bundle_id);
    o["count"] = row.count;
    o["last_seen_at"] = row.last_seen_at;
    o["source"] = row.source;
    return o;
}

ojson to_json_value(const VocabularyRow& row) {
    ojson o = ojson::object();
    o["id"] = row.id;
    o["term"] = row.term;
    // The key stays even when the weight is infinite or not a number; its value is then null.
    o["weight"] = finite_or_null(row.weight);
    o["source"] = row.source;
    o["app_bundle_id"] = optional_value(row.app_bundle_id);
    o["created_at"] = row.created_at;
    return o;
}

// The keys must keep the names used in kAppProfileFields. The reader ignores unknown keys, so
// renaming an optional one only here would silently give its default on the way back, and renaming
// a required one would fail as missing.
ojson to_json_value(const AppProfileRow& row) {
    ojson o = ojson::object();
    o["bundle_id"] = row.bundle_id;
    o["display_name"] = row.display_name;
    o["prompt_template"] = optional_value(row.prompt_template);
    o["postprocess_mode"] = row.postprocess_mode;
    o["preferred_model"] = optional_value(row.preferred_model);
    o["enabled"] = row.enabled;
    o["auto_apply_replacements"] = row.auto_apply_replacements;
    o["phonetic_match"] = row.phonetic_match;
    o["code_case"] = row.code_case;
    o["last_used_at"] = optional_value(row.last_used_at);
    o["use_count"] = row.use_count;
    o["is_persisted"] = row.is_persisted;
    return o;
}

// Same names and order as kSnippetFields, for the same reason as with profiles.
ojson to_json_value(const SnippetRow& row) {
    ojson o = ojson::object();
    o["id"] = row.id;
    o["trigger"] = row.trigger;
    o["expansion"] = row.expansion;
    o["is_dynamic"] = row.is_dynamic;
    o["created_at"] = row.created_at;
    return o;
}

ojson to_json_value(const RecentTranscription& row) {
    ojson o = ojson::object();
    o["id"] = row.id;
    o["created_at"] = row.created_at;
    o["cleaned_text"] = row.cleaned_text;
    o["app_bundle_id"] = optional_value(row.app_bundle_id);
    return o;
}

ojson to_json_value(const UsageWindow& usage) {
    ojson o = ojson::object();
    o["words"] = usage.words;
    o["dictations"] = usage.dictations;
    o["duration_ms_total"] = usage.duration_ms_total;
    o["edited"] = usage.edited;
    o["avg_latency_ms"] = usage.avg_latency_ms;
    return o;
}

ojson to_json_value(const AppBreakdown& row) {
    ojson o = ojson::object();
    o["bundle_id"] = row.bundle_id;
    o["display_name"] = row.display_name;
    o["words"] = row.words;
    o["dictations"] = row.dictations;
    return o;
}

ojson to_json_value(const DailyBucket& bucket) {
    ojson o = ojson::object();
    o["date"] = bucket.date;
    o["words"] = bucket.words;
    o["dictations"] = bucket.dictations;
    // A rate that is not finite becomes null, while the counts beside it are still written.
    o["edit_rate"] = finite_or_null(bucket.edit_rate);
    return o;
}

// The list overloads keep the order of the rows, and an item has exactly the form its one-row
// writer gives it.
ojson to_json_value(const std::vector<DbHealth>& rows) { return array_of(rows); }
ojson to_json_value(const std::vector<CorrectionRow>& rows) { return array_of(rows); }
ojson to_json_value(const std::vector<VocabularyRow>& rows) { return array_of(rows); }
ojson to_json_value(const std::vector<AppProfileRow>& rows) { return array_of(rows); }
ojson to_json_value(const std::vector<SnippetRow>& rows) { return array_of(rows); }
ojson to_json_value(const std::vector<RecentTranscription>& rows) { return array_of(rows); }
ojson to_json_value(const std::vector<UsageWindow>& rows) { return array_of(rows); }
ojson to_json_value(const std::vector<AppBreakdown>& rows) { return array_of(rows); }
ojson to_json_value(const std::vector<DailyBucket>& rows) { return array_of(rows); }

std::string to_compact_json(const ojson& value) {
    return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// ---- readers ----

Result<AppProfileRow> app_profile_from_json(const json::Node& node) {
    // What an object may leave out is settled here, before reading. The code case comes from
    // default_code_case() and not from the row's own initializer.
    AppProfileRow defaults;
    defaults.prompt_template.reset();
    defaults.preferred_model.reset();
    defaults.auto_apply_replacements = true;
    defaults.phonetic_match = true;
    defaults.code_case = default_code_case();
    defaults.last_used_at.reset();
    // The minimum of 12 equals the number of fields, so the array form must give them all,
    // although an object may omit the optional ones.
    return read_record(node, kAppProfileFields, std::move(defaults), "struct AppProfileRow", 12);
}

Result<AppProfileRow> app_profile_from_json(std::string_view text) {
    // A syntax error is returned as it is; only text that parsed reaches the node overload, so
    // both entry points apply the same field rules.
    auto node = json::parse(text);
    if (!node) {
        return node.error();
    }
    return app_profile_from_json(node.value());
}

Result<SnippetRow> snippet_from_json(const json::Node& node) {
    // A zero id and creation time stand for keys the object left out.
    SnippetRow defaults;
    defaults.id = 0;
    defaults.created_at = 0;
    // The array form may leave off `created_at`.
    return read_record(node, kSnippetFields, std::move(defaults), "struct SnippetRow", 4);
}

Result<SnippetRow> snippet_from_json(std::string_view text) {
    // Works like the profile reader: parse first, then leave the record rules to the node
    // overload.
    auto node = json::parse(text);
    if (!node) {
        return node.error();
    }
    return snippet_from_json(node.value());
}

}  // namespace quorvel
