// Learned corrections: upsert with tombstones, forget, ranked lists.
#include <sqlite3.h>

#include <limits>
#include <utility>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "db/tombstones.hpp"

namespace quorvel {
namespace {

// The column order must match the chain in read_correction, which takes the values by position.
// The trailing space matters too: callers append their WHERE or ORDER BY clause directly. "right"
// and "count" are quoted so that SQL reads them as column names.
constexpr const char* kCorrectionColumns =
    R"sql(SELECT id, wrong, "right", context, app_bundle_id, "count", last_seen_at, source FROM corrections )sql";

Result<CorrectionRow> read_correction(const sql::Stmt& s) {
    CorrectionRow row;
    // The eight fields are chained in the order of kCorrectionColumns, and one status at the end
    // covers them all, so a partly filled row is not returned.
    if (auto st = sql::Columns(s)(row.id)(row.wrong)(row.right)(row.context)(row.app_bundle_id)(row.count)(
                      row.last_seen_at)(row.source)
                      .status();
        !st) {
        return st.error();
    }
    return row;
}

// Runs a prepared list query and reads every row; one bad value fails the list.
Result<std::vector<CorrectionRow>> read_corrections(sql::Stmt& s) {
    return sql::read_rows<CorrectionRow>(s, read_correction);
}

}  // namespace

// Returns the count the correction now has: 0 when it is tombstoned and nothing was stored, 1 for
// a new row, otherwise the old count plus one. The tombstone check, the lookup and the write run
// under one hold of the lock, so no other call on this Db can slip a row in between them.
Result<std::int64_t> Db::upsert_correction(std::int64_t transcription_id, const std::string& wrong,
                                           const std::string& right, const std::optional<std::string>& context,
                                           const std::optional<std::string>& app, std::int64_t now,
                                           const std::string& source) {
    return locked([&](sqlite3* c) -> Result<std::int64_t> {
        // A correction without an application and one with the empty
        // application are the same correction.
        const std::string app_key = app.value_or(std::string());

        auto tomb = sql::Stmt::prepare(c, R"sql(
SELECT COUNT(*) FROM correction_tombstones WHERE wrong = ?1 AND "right" = ?2 AND app_bundle_id = ?3)sql");
        if (!tomb) {
            return tomb.error();
        }
        tomb->bind(1, std::string_view(wrong)).bind(2, std::string_view(right)).bind(3, std::string_view(app_key));
        // COUNT(*) without GROUP BY yields exactly one row, even for no matches, so only a failed
        // step is checked here and not whether a row came back.
        auto tomb_row = tomb->step();
        if (!tomb_row) {
            return tomb_row.error();
        }
        auto tombstones = tomb->get_i64(0);
        if (!tombstones) {
            return tombstones.error();
        }
        // A forgotten correction must not be learned again, so this test comes before any lookup
        // or write.
        if (tombstones.value() > 0) {
            return std::int64_t{0};
        }

        // COALESCE folds a NULL application into the empty string, because a plain comparison with
        // NULL never matches. Should several rows match, the lowest id is the one that gets
        // counted.
        auto find = sql::Stmt::prepare(c, R"sql(
SELECT id, "count" FROM corrections
WHERE wrong = ?1 AND "right" = ?2 AND COALESCE(app_bundle_id, '') = ?3
ORDER BY id LIMIT 1)sql");
        if (!find) {
            return find.error();
        }
        // A failed lookup ends the call: inserting after it could store a
        // second row for the same correction.
        find->bind(1, std::string_view(wrong)).bind(2, std::string_view(right)).bind(3, std::string_view(app_key));
        auto found = find->step();
        if (!found) {
            return found.error();
        }
        if (found.value()) {
            auto id = find->get_i64(0);
            if (!id) {
                return id.error();
            }
            auto old_count = find->get_i64(1);
            if (!old_count) {
                return old_count.error();
            }
            // A count at the top of the range (only a damaged or hand-edited
            // file holds one) cannot rise any further.
            if (old_count.value() == std::numeric_limits<std::int64_t>::max()) {
                return make_error("correction count overflow");
            }
            const std::int64_t new_count = old_count.value() + 1;
            // Only the count and the time change; the context, source and transcription id of the
            // first sighting stay. A row with count 3 is stored with 4, and 4 is returned.
            auto update =
                sql::Stmt::prepare(c, R"sql(UPDATE corrections SET "count" = ?1, last_seen_at = ?2 WHERE id = ?3)sql");
            if (!update) {
                return update.error();
            }
            update->bind(1, new_count).bind(2, now).bind(3, id.value());
            if (auto st = update->run(); !st) {
                return st.error();
            }
            return new_count;
        }

        auto insert = sql::Stmt::prepare(c, R"sql(
INSERT INTO corrections (transcription_id, wrong, "right", context, app_bundle_id, "count", last_seen_at, source)
VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7))sql");
        if (!insert) {
            return insert.error();
        }
        // The application is bound as the caller gave it, not as app_key. The lookup above treats
        // NULL and empty alike, so a later call with either form finds this row.
        insert->bind(1, transcription_id)
            .bind(2, std::string_view(wrong))
            .bind(3, std::string_view(right))
            .bind(4, context)
            .bind(5, app)
            .bind(6, now)
            .bind(7, std::string_view(source));
        if (auto st = insert->run(); !st) {
            return st.error();
        }
        return std::int64_t{1};
    });
}

Status Db::forget_correction(std::int64_t id, std::int64_t now) {
    // The row is read for its key before it goes, since the tombstone needs the words themselves
    // and not the id. INSERT OR IGNORE skips a uniqueness conflict instead of failing on it.
    static const sql::Tombstone kCorrection{
        R"sql(SELECT wrong, "right", app_bundle_id FROM corrections WHERE id = ?1)sql",
        [](const sql::Stmt& row) -> Result<std::vector<std::string>> {
            std::string wrong;
            std::string right;
            std::optional<std::string> app;
            if (auto st = sql::Columns(row)(wrong)(right)(app).status(); !st) {
                return st.error();
            }
            // The strings follow the tombstone's column order. A missing application becomes the
            // empty string, the same key upsert_correction searches for; a NULL there would never
            // match its test.
            return std::vector<std::string>{std::move(wrong), std::move(right), app.value_or(std::string())};
        },
        R"sql(
INSERT OR IGNORE INTO correction_tombstones (wrong, "right", app_bundle_id, created_at) VALUES (?1, ?2, ?3, ?4))sql",
        "DELETE FROM corrections WHERE id = ?1",
    };
    return locked([&](sqlite3* c) { return sql::forget_with_tombstone(c, kCorrection, id, now); });
}

Result<std::vector<CorrectionRow>> Db::top_corrections_global(std::int64_t limit) {
    return locked([&](sqlite3* c) -> Result<std::vector<CorrectionRow>> {
        // No application filter, so the same pair may appear once for each application it was
        // learned in. Equal counts are ordered by the latest sighting. In SQLite a limit of 0
        // gives no rows and a negative one means no limit.
        auto s = sql::Stmt::prepare(c, std::string(kCorrectionColumns) +
                                           R"sql(ORDER BY "count" DESC, last_seen_at DESC LIMIT ?1)sql");
        if (!s) {
            return s.error();
        }
        s->bind(1, limit);
        return read_corrections(s.value());
    });
}

Result<std::vector<CorrectionRow>> Db::top_corrections_for_app(const std::string& app, std::int64_t limit) {
    return locked([&](sqlite3* c) -> Result<std::vector<CorrectionRow>> {
        // The equality test leaves out rows whose application is NULL, even when `app` is empty,
        // so corrections learned without an application do not show up through a NULL here.
        auto s = sql::Stmt::prepare(
            c, std::string(kCorrectionColumns) +
                   R"sql(WHERE app_bundle_id = ?1 ORDER BY "count" DESC, last_seen_at DESC LIMIT ?2)sql");
        if (!s) {
            return s.error();
        }
        s->bind(1, std::string_view(app)).bind(2, limit);
        return read_corrections(s.value());
    });
}

}  // namespace quorvel
