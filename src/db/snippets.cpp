// Snippets: list, save (new or changed), delete.
#include <sqlite3.h>

#include <utility>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "util/text.hpp"

namespace quorvel {
namespace {

// The chain follows the column order of the SELECT in list_snippets(); changing one means changing
// the other.
Result<SnippetRow> read_snippet(const sql::Stmt& s) {
    SnippetRow row;
    if (auto st = sql::Columns(s)(row.id)(row.trigger)(row.expansion)(row.is_dynamic)(row.created_at).status(); !st) {
        return st.error();
    }
    return row;
}

}  // namespace

// NOCASE ignores case for ASCII letters only; other letters sort by their bytes.
Result<std::vector<SnippetRow>> Db::list_snippets() {
    return locked([](sqlite3* c) -> Result<std::vector<SnippetRow>> {
        auto s = sql::Stmt::prepare(c, R"sql(
SELECT id, "trigger", expansion, is_dynamic, created_at FROM snippets ORDER BY "trigger" COLLATE NOCASE ASC)sql");
        if (!s) {
            return s.error();
        }
        return sql::read_rows<SnippetRow>(s.value(), read_snippet);
    });
}

// An id of 0 or below inserts and returns the new id; a positive id updates that row and returns
// the same id. A trigger of " Insert Date " becomes "insert date" before it is checked or stored,
// so it collides with a stored "insert date".
Result<std::int64_t> Db::upsert_snippet(const SnippetRow& row, std::int64_t now) {
    // Triggers are matched against spoken text, so they are kept trimmed and
    // in lower case.
    const std::string trigger = text::to_lower(text::trim(row.trigger));
    if (trigger.empty()) {
        return make_error("Snippet trigger cannot be empty");
    }
    // The expansion is not trimmed, so leading and trailing blanks are kept and one made only of
    // blanks is accepted.
    if (row.expansion.empty()) {
        return make_error("Snippet expansion cannot be empty");
    }
    const std::int64_t dynamic = row.is_dynamic ? 1 : 0;

    return locked([&](sqlite3* c) -> Result<std::int64_t> {
        if (row.id <= 0) {
            auto insert = sql::Stmt::prepare(c, R"sql(
INSERT INTO snippets ("trigger", expansion, is_dynamic, created_at) VALUES (?1, ?2, ?3, ?4))sql");
            if (!insert) {
                return insert.error();
            }
            insert->bind(1, std::string_view(trigger))
                .bind(2, std::string_view(row.expansion))
                .bind(3, dynamic)
                .bind(4, now);
            if (auto st = insert->run(); !st) {
                // SQLite words this failure as "UNIQUE constraint failed: ...". The insert gives
                // no id, so the trigger is the column that can clash. Other failures pass through
                // with their own text.
                if (st.message().find("UNIQUE") != std::string::npos) {
                    return make_error("A snippet with trigger '" + trigger + "' already exists");
                }
                return st.error();
            }
            // The connection remembers only its latest insert, so this is read before the lock is
            // released and another insert can replace it.
            return static_cast<std::int64_t>(sqlite3_last_insert_rowid(c));
        }

        // A changed snippet may not take another snippet's trigger. The
        // lookup and the update run under the same hold of the lock.
        auto other =
            sql::Stmt::prepare(c, R"sql(SELECT id FROM snippets WHERE "trigger" = ?1 AND id <> ?2 LIMIT 1)sql");
        if (!other) {
            return other.error();
        }
        // Leaving out the snippet's own id lets it be saved again with its trigger unchanged.
        other->bind(1, std::string_view(trigger)).bind(2, row.id);
        auto taken = other->step();
        if (!taken) {
            return taken.error();
        }
        // A row alone means the trigger is taken; its id is not needed.
        if (taken.value()) {
            return make_error("Another snippet already uses the trigger '" + trigger + "'");
        }

        // created_at keeps the time of the first save. An id that no longer
        // exists changes nothing.
        auto update = sql::Stmt::prepare(
            c, R"sql(UPDATE snippets SET "trigger" = ?1, expansion = ?2, is_dynamic = ?3 WHERE id = ?4)sql");
        if (!update) {
            return update.error();
        }
        update->bind(1, std::string_view(trigger))
            .bind(2, std::string_view(row.expansion))
            .bind(3, dynamic)
            .bind(4, row.id);
        if (auto st = update->run(); !st) {
            return st.error();
        }
        return row.id;
    });
}

// An id that matches no row is not an error: the statement runs and deletes nothing.
Status Db::delete_snippet(std::int64_t id) {
    return locked([&](sqlite3* c) -> Status {
        auto s = sql::Stmt::prepare(c, "DELETE FROM snippets WHERE id = ?1");
        if (!s) {
            return s.error();
        }
        s->bind(1, id);
        return s->run();
    });
}

}  // namespace quorvel
