// Per-application profiles: read one, list with history, save, delete.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "util/text.hpp"

namespace quorvel {
namespace {

// The nine stored columns, in this order, start every profile query.
Result<AppProfileRow> read_profile(const sql::Stmt& s) {
    AppProfileRow row;
    // Each call takes the next column, starting at 0, so the chain must follow the SELECT lists
    // exactly. Note that phonetic_match comes before code_case, unlike the order in which the
    // migrations added them. is_persisted is not among these columns and is left to the callers.
    if (auto st = sql::Columns(s)(row.bundle_id)(row.display_name)(row.prompt_template)(row.postprocess_mode)(
                      row.preferred_model)(row.enabled)(row.auto_apply_replacements)(row.phonetic_match)(row.code_case)
                      .status();
        !st) {
        return st.error();
    }
    return row;
}

// ["a", "b", "c"]
template <std::size_t N>
std::string quoted_list(const std::array<std::string_view, N>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) {
        // The separator goes before every value but the first, so one value gives ["a"] with no
        // trailing comma.
        if (i > 0) {
            out += ", ";
        }
        out += '"';
        out += values[i];
        out += '"';
    }
    out += ']';
    return out;
}

// The comparison is exact and case-sensitive: a value with other capitals or a trailing blank is
// refused.
template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

// An application without a stored profile gives an empty optional, not an error, and no defaults
// are filled in, even if the history knows it. list_app_profiles() is the one that supplies
// defaults.
Result<std::optional<AppProfileRow>> Db::get_app_profile(const std::string& bundle_id) {
    return locked([&](sqlite3* c) -> Result<std::optional<AppProfileRow>> {
        auto s = sql::Stmt::prepare(c, R"sql(
SELECT bundle_id, display_name, prompt_template, postprocess_mode, preferred_model,
       enabled, auto_apply_replacements, phonetic_match, code_case
FROM app_profiles WHERE bundle_id = ?1)sql");
        if (!s) {
            return s.error();
        }
        s->bind(1, std::string_view(bundle_id));
        // bundle_id is the primary key, so there is at most one row and one step is enough. A
        // failed bind also shows up here.
        auto found = s->step();
        if (!found) {
            return found.error();
        }
        if (!found.value()) {
            return std::optional<AppProfileRow>{};
        }
        auto row = read_profile(s.value());
        if (!row) {
            return row.error();
        }
        AppProfileRow profile = std::move(row).value();
        // The query does not select this flag; a row found in the table is stored by definition.
        profile.is_persisted = true;
        return std::optional<AppProfileRow>(std::move(profile));
    });
}

// With three transcriptions for "a" and a stored profile only for "b", the result is "a" with
// use_count 3 and is_persisted false, then "b" with no last_used_at, use_count 0 and is_persisted
// true. The first sort term is 0 for applications with history and 1 for the others, which puts
// the latter last; equal times are ordered by key. A stored display name is used as it is, even
// when empty, because the fallback depends on the profile's existence and not on the name.
Result<std::vector<AppProfileRow>> Db::list_app_profiles() {
    return locked([](sqlite3* c) -> Result<std::vector<AppProfileRow>> {
        // Every application seen in the history (by a non-empty key) or
        // given a profile. Without a stored profile the defaults apply and
        // the name falls back to the newest recorded window title, then to
        // the key. Applications with history come first, most recent first.
        auto s = sql::Stmt::prepare(c, R"sql(
WITH history AS (
    SELECT app_bundle_id AS app_key, MAX(created_at) AS last_used_at, COUNT(*) AS use_count
    FROM transcriptions
    WHERE app_bundle_id IS NOT NULL AND app_bundle_id <> ''
    GROUP BY app_bundle_id
),
apps AS (
    SELECT app_key FROM history
    UNION
    SELECT bundle_id FROM app_profiles
)
SELECT a.app_key,
       CASE WHEN p.bundle_id IS NOT NULL THEN p.display_name
            ELSE COALESCE((SELECT t.app_title FROM transcriptions AS t
                           WHERE t.app_bundle_id = a.app_key AND t.app_title IS NOT NULL
                           ORDER BY t.id DESC LIMIT 1),
                          a.app_key)
       END,
       p.prompt_template,
       COALESCE(p.postprocess_mode, 'default'),
       p.preferred_model,
       COALESCE(p.enabled, 1),
       COALESCE(p.auto_apply_replacements, 1),
       COALESCE(p.phonetic_match, 1),
       COALESCE(p.code_case, 'snake'),
       h.last_used_at,
       COALESCE(h.use_count, 0),
       p.bundle_id IS NOT NULL
FROM apps AS a
LEFT JOIN app_profiles AS p ON p.bundle_id = a.app_key
LEFT JOIN history AS h ON h.app_key = a.app_key
ORDER BY h.app_key IS NULL, h.last_used_at DESC, a.app_key ASC)sql");
        if (!s) {
            return s.error();
        }
        // The stored columns, then the three derived ones.
        return sql::read_rows<AppProfileRow>(s.value(), [](const sql::Stmt& stmt) -> Result<AppProfileRow> {
            auto row = read_profile(stmt);
            if (!row) {
                return row;
            }
            // read_profile() has used columns 0 to 8, so reading goes on at 9. Adding a stored
            // column moves this offset, and both SELECT lists have to change with it.
            if (auto st = sql::Columns(stmt, 9)(row->last_used_at)(row->use_count)(row->is_persisted).status(); !st) {
                return st.error();
            }
            return row;
        });
    });
}

// The checks run before the lock is taken, so a refused row never reaches the database. The
// derived fields last_used_at, use_count and is_persisted are ignored. An existing profile is
// replaced as a whole, not merged: callers must pass every field they want to keep.
Status Db::upsert_app_profile(const AppProfileRow& row) {
    if (!is_one_of(VALID_POSTPROCESS_MODES, row.postprocess_mode)) {
        return make_error("invalid postprocess_mode '" + row.postprocess_mode + "'; expected one of " +
                          quoted_list(VALID_POSTPROCESS_MODES));
    }
    if (!is_one_of(VALID_CODE_CASES, row.code_case)) {
        return make_error("invalid code_case '" + row.code_case + "'; expected one of " +
                          quoted_list(VALID_CODE_CASES));
    }
    // The key is stored as given; blanks around it only fail the emptiness test.
    if (text::trim(row.bundle_id).empty()) {
        return make_error("bundle_id is required");
    }
    return locked([&](sqlite3* c) -> Status {
        auto s = sql::Stmt::prepare(c, R"sql(
INSERT INTO app_profiles (bundle_id, display_name, prompt_template, postprocess_mode, preferred_model,
                          enabled, auto_apply_replacements, phonetic_match, code_case)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
ON CONFLICT(bundle_id) DO UPDATE SET
    display_name = excluded.display_name,
    prompt_template = excluded.prompt_template,
    postprocess_mode = excluded.postprocess_mode,
    preferred_model = excluded.preferred_model,
    enabled = excluded.enabled,
    auto_apply_replacements = excluded.auto_apply_replacements,
    phonetic_match = excluded.phonetic_match,
    code_case = excluded.code_case)sql");
        if (!s) {
            return s.error();
        }
        // The indexes match ?1 to ?9 in the statement. An absent prompt_template or
        // preferred_model is bound as NULL and so clears the value stored before. Flags are stored
        // as 1 or 0.
        s->bind(1, std::string_view(row.bundle_id))
            .bind(2, std::string_view(row.display_name))
            .bind(3, row.prompt_template)
            .bind(4, std::string_view(row.postprocess_mode))
            .bind(5, row.preferred_model)
            .bind(6, std::int64_t{row.enabled ? 1 : 0})
            .bind(7, std::int64_t{row.auto_apply_replacements ? 1 : 0})
            .bind(8, std::int64_t{row.phonetic_match ? 1 : 0})
            .bind(9, std::string_view(row.code_case));
        return s->run();
    });
}

// Deleting a key that has no profile succeeds and changes nothing. The history is not touched, so
// an application with transcriptions stays in list_app_profiles(), now with default values and
// is_persisted false.
Status Db::delete_app_profile(const std::string& bundle_id) {
    return locked([&](sqlite3* c) -> Status {
        auto s = sql::Stmt::prepare(c, "DELETE FROM app_profiles WHERE bundle_id = ?1");
        if (!s) {
            return s.error();
        }
        s->bind(1, std::string_view(bundle_id));
        return s->run();
    });
}

}  // namespace quorvel
