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
    auto bundle_id = s.get_text(0);
    if (!bundle_id) {
        return bundle_id.error();
    }
    row.bundle_id = std::move(bundle_id).value();
    auto display_name = s.get_text(1);
    if (!display_name) {
        return display_name.error();
    }
    row.display_name = std::move(display_name).value();
    auto prompt = s.get_opt_text(2);
    if (!prompt) {
        return prompt.error();
    }
    row.prompt_template = std::move(prompt).value();
    auto mode = s.get_text(3);
    if (!mode) {
        return mode.error();
    }
    row.postprocess_mode = std::move(mode).value();
    auto model = s.get_opt_text(4);
    if (!model) {
        return model.error();
    }
    row.preferred_model = std::move(model).value();
    auto enabled = s.get_bool(5);
    if (!enabled) {
        return enabled.error();
    }
    row.enabled = enabled.value();
    auto replacements = s.get_bool(6);
    if (!replacements) {
        return replacements.error();
    }
    row.auto_apply_replacements = replacements.value();
    auto phonetic = s.get_bool(7);
    if (!phonetic) {
        return phonetic.error();
    }
    row.phonetic_match = phonetic.value();
    auto code_case = s.get_text(8);
    if (!code_case) {
        return code_case.error();
    }
    row.code_case = std::move(code_case).value();
    return row;
}

// ["a", "b", "c"]
template <std::size_t N>
std::string quoted_list(const std::array<std::string_view, N>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) {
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

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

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
        profile.is_persisted = true;
        return std::optional<AppProfileRow>(std::move(profile));
    });
}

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
        std::vector<AppProfileRow> rows;
        while (true) {
            auto more = s->step();
            if (!more) {
                return more.error();
            }
            if (!more.value()) {
                return rows;
            }
            auto row = read_profile(s.value());
            if (!row) {
                return row.error();
            }
            AppProfileRow profile = std::move(row).value();
            auto last_used = s->get_opt_i64(9);
            if (!last_used) {
                return last_used.error();
            }
            profile.last_used_at = last_used.value();
            auto use_count = s->get_i64(10);
            if (!use_count) {
                return use_count.error();
            }
            profile.use_count = use_count.value();
            auto persisted = s->get_bool(11);
            if (!persisted) {
                return persisted.error();
            }
            profile.is_persisted = persisted.value();
            rows.push_back(std::move(profile));
        }
    });
}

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
