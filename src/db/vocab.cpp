// Vocabulary terms: upsert with tombstones, forget, ranked lists.
#include <sqlite3.h>

#include <utility>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "db/tombstones.hpp"

namespace quorvel {
namespace {

// read_term reads these columns by position, so a change in their order or number must be made
// there too. The trailing blank separates this text from the clause that list_query appends.
constexpr const char* kVocabColumns = "SELECT id, term, weight, source, app_bundle_id, created_at FROM vocabulary ";
// Equal weights fall back to the byte order of the term (BINARY collation).
constexpr const char* kVocabOrder = "ORDER BY weight DESC, term ASC ";

Result<VocabularyRow> read_term(const sql::Stmt& s) {
    VocabularyRow row;
    if (auto st = sql::Columns(s)(row.id)(row.term)(row.weight)(row.source)(row.app_bundle_id)(row.created_at).status();
        !st) {
        return st.error();
    }
    return row;
}

// Runs a prepared list query and reads every row; one bad value fails the list.
Result<std::vector<VocabularyRow>> read_terms(sql::Stmt& s) { return sql::read_rows<VocabularyRow>(s, read_term); }

// The `where` text is either empty or a clause ending in a blank, because the pieces are joined as
// they stand. The limit is ?1 in each list, which leaves ?2 for a filter's own value.
std::string list_query(const char* where) {
    return std::string(kVocabColumns) + where + kVocabOrder + "LIMIT ?1";
}

}  // namespace

Status Db::upsert_vocabulary(const std::string& term, double weight, const std::string& source,
                             const std::optional<std::string>& app, std::int64_t now) {
    return locked([&](sqlite3* c) -> Status {
        auto tomb = sql::Stmt::prepare(c, "SELECT COUNT(*) FROM vocabulary_tombstones WHERE term = ?1");
        if (!tomb) {
            return tomb.error();
        }
        tomb->bind(1, std::string_view(term));
        // COUNT(*) without GROUP BY yields one row even when nothing matches, so only a failed
        // step is checked here, not whether a row came back.
        auto tomb_row = tomb->step();
        if (!tomb_row) {
            return tomb_row.error();
        }
        auto tombstones = tomb->get_i64(0);
        if (!tombstones) {
            return tombstones.error();
        }
        // A forgotten term is skipped for every application, as the tombstone is matched on the
        // term alone. The caller gets success and cannot tell this from a stored term.
        if (tombstones.value() > 0) {
            return ok_status();
        }

        // One row per term: a term keeps its first source and time, its
        // highest weight, and the first application it was given.
        auto upsert = sql::Stmt::prepare(c, R"sql(
INSERT INTO vocabulary (term, weight, source, app_bundle_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT(term) DO UPDATE SET
    weight = MAX(weight, excluded.weight),
    app_bundle_id = COALESCE(app_bundle_id, excluded.app_bundle_id))sql");
        if (!upsert) {
            return upsert.error();
        }
        // For a stored term of weight 2.0 without an application, a call with weight 1.5 and
        // application A keeps 2.0 and fills in A. A later call with weight 3.0 and application B
        // raises the weight to 3.0 but keeps A.
        upsert->bind(1, std::string_view(term))
            .bind(2, weight)
            .bind(3, std::string_view(source))
            .bind(4, app)
            .bind(5, now);
        return upsert->run();
    });
}

Status Db::forget_vocabulary(std::int64_t id, std::int64_t now) {
    // Built on the first call and reused. Its string views point at literals, which live as long
    // as the program, and the lambda captures nothing, so no call's data is held.
    static const sql::Tombstone kTerm{
        "SELECT term FROM vocabulary WHERE id = ?1",
        [](const sql::Stmt& row) -> Result<std::vector<std::string>> {
            auto term = row.get_text(0);
            if (!term) {
                return term.error();
            }
            return std::vector<std::string>{std::move(term).value()};
        },
        "INSERT OR IGNORE INTO vocabulary_tombstones (term, created_at) VALUES (?1, ?2)",
        "DELETE FROM vocabulary WHERE id = ?1",
    };
    return locked([&](sqlite3* c) { return sql::forget_with_tombstone(c, kTerm, id, now); });
}

// A term leaves this list once an upsert gives it an application.
Result<std::vector<VocabularyRow>> Db::top_vocab_global(std::int64_t limit) {
    return locked([&](sqlite3* c) -> Result<std::vector<VocabularyRow>> {
        auto s = sql::Stmt::prepare(c, list_query("WHERE app_bundle_id IS NULL "));
        if (!s) {
            return s.error();
        }
        s->bind(1, limit);
        return read_terms(s.value());
    });
}

Result<std::vector<VocabularyRow>> Db::top_vocab_for_app(const std::string& app, std::int64_t limit) {
    return locked([&](sqlite3* c) -> Result<std::vector<VocabularyRow>> {
        auto s = sql::Stmt::prepare(c, list_query("WHERE app_bundle_id = ?2 "));
        if (!s) {
            return s.error();
        }
        s->bind(1, limit).bind(2, std::string_view(app));
        return read_terms(s.value());
    });
}

// With no filter, global and application terms compete for the same limit; a term appears once,
// since the table holds one row for it.
Result<std::vector<VocabularyRow>> Db::top_vocab_combined(std::int64_t limit) {
    return locked([&](sqlite3* c) -> Result<std::vector<VocabularyRow>> {
        auto s = sql::Stmt::prepare(c, list_query(""));
        if (!s) {
            return s.error();
        }
        s->bind(1, limit);
        return read_terms(s.value());
    });
}

}  // namespace quorvel
