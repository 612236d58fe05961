// Dictation history: logging a dictation, its corrected text, and the search
// for the recent dictation a selected text came from.
#include <sqlite3.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "learning/similar.hpp"
#include "util/text.hpp"

namespace quorvel {
namespace {

constexpr const char* kInsertTranscription =
    "INSERT INTO transcriptions (created_at, audio_path, raw_text, cleaned_text, app_bundle_id, app_title, "
    "model, duration_ms, latency_ms, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

constexpr const char* kSetFinalText = "UPDATE transcriptions SET final_text = ?1 WHERE id = ?2";

constexpr const char* kRecentCandidates =
    "SELECT id, created_at, cleaned_text, app_bundle_id FROM transcriptions "
    "WHERE created_at >= ?1 ORDER BY id DESC LIMIT ?2";

constexpr const char* kRecentCandidatesForApp =
    "SELECT id, created_at, cleaned_text, app_bundle_id FROM transcriptions "
    "WHERE created_at >= ?1 AND app_bundle_id = ?3 ORDER BY id DESC LIMIT ?2";

Result<std::vector<RecentTranscription>> read_candidates(sqlite3* c, const std::optional<std::string>& app,
                                                         std::int64_t since, std::int64_t limit) {
    auto stmt = sql::Stmt::prepare(c, app ? kRecentCandidatesForApp : kRecentCandidates);
    if (!stmt) {
        return stmt.error();
    }
    stmt->bind(1, since).bind(2, limit);
    if (app) {
        stmt->bind(3, std::string_view(*app));
    }
    return sql::read_rows<RecentTranscription>(stmt.value(), [](const sql::Stmt& st) -> Result<RecentTranscription> {
        RecentTranscription row;
        if (auto ok = sql::Columns(st)(row.id)(row.created_at)(row.cleaned_text)(row.app_bundle_id).status(); !ok) {
            return ok.error();
        }
        return row;
    });
}

}  // namespace

Result<std::int64_t> Db::insert_transcription(const NewTranscription& row) {
    // A clip path that is not UTF-8 cannot be stored as text; the row is kept
    // without it.
    std::optional<std::string> audio_path;
    if (row.audio_path && text::is_valid_utf8(row.audio_path->native())) {
        audio_path = row.audio_path->native();
    }
    return locked([&](sqlite3* c) -> Result<std::int64_t> {
        auto stmt = sql::Stmt::prepare(c, kInsertTranscription);
        if (!stmt) {
            return stmt.error();
        }
        stmt->bind(1, row.created_at)
            .bind(2, audio_path)
            .bind(3, std::string_view(row.raw_text))
            .bind(4, std::string_view(row.cleaned_text))
            .bind(5, row.app_bundle_id)
            .bind(6, row.app_title)
            .bind(7, std::string_view(row.model))
            .bind(8, row.duration_ms)
            .bind(9, row.latency_ms)
            .bind(10, std::string_view(row.source));
        if (auto st = stmt->run(); !st) {
            return st.error();
        }
        return static_cast<std::int64_t>(sqlite3_last_insert_rowid(c));
    });
}

Status Db::set_final_text(std::int64_t id, const std::string& text) {
    return locked([&](sqlite3* c) -> Status {
        auto stmt = sql::Stmt::prepare(c, kSetFinalText);
        if (!stmt) {
            return stmt.error();
        }
        stmt->bind(1, std::string_view(text)).bind(2, id);
        return stmt->run();
    });
}

Result<std::optional<RecentTranscription>> Db::find_recent_match(const std::string& text,
                                                                 const std::optional<std::string>& app,
                                                                 double min_ratio, std::int64_t since,
                                                                 std::int64_t limit) {
    // The candidates are read under the database lock; scoring them needs no
    // lock and may take a while, so it runs after the lock is released.
    auto candidates = locked([&](sqlite3* c) { return read_candidates(c, app, since, limit); });
    if (!candidates) {
        return candidates.error();
    }

    const SimilarText selection(text);
    std::optional<std::size_t> best;
    double best_score = 0.0;
    auto& rows = candidates.value();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // No candidate scores above twice the shorter length over the total,
        // nor above the bound from its character counts; a candidate whose
        // bound misses the threshold, or cannot beat the best so far, is not
        // scored. Both bounds use the ratio's own arithmetic, so a skipped
        // candidate is one that could not have been chosen.
        const std::string& cleaned = rows[i].cleaned_text;
        const std::size_t chars = text::char_count(cleaned);
        const std::size_t n = selection.char_count();
        auto hopeless = [&](double bound) { return bound < min_ratio || (best && bound <= best_score); };
        if (hopeless(similar_ratio_from_counts(std::min(n, chars), n + chars)) ||
            hopeless(selection.ratio_bound(cleaned))) {
            continue;
        }
        const double score = selection.ratio(cleaned);
        if (score < min_ratio) {
            continue;
        }
        // Rows come newest first; among equal scores the newest is kept.
        if (!best || score > best_score) {
            best = i;
            best_score = score;
        }
    }
    if (!best) {
        return std::optional<RecentTranscription>{};
    }
    return std::optional<RecentTranscription>(std::move(rows[*best]));
}

}  // namespace quorvel
