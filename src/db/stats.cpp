// Usage statistics over the dictation history: totals over a window, a
// ranking of applications and a series of local calendar days.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "db/stats_functions.hpp"

namespace quorvel {
namespace {

// ---- the two measures of a history row, shared by every statistic ----

// Words of one history row: the blanks inside the blank-trimmed cleaned text
// plus one, and 0 for a text of blanks only. Only U+0020 separates words.
// Its value is exactly that of
//   (CASE WHEN TRIM(cleaned_text) = '' THEN 0 ELSE
//    (LENGTH(TRIM(cleaned_text)) - LENGTH(REPLACE(TRIM(cleaned_text), ' ', '')) + 1) END)
// computed by word_count_function below in one pass instead of five string
// functions per row.
constexpr const char* kWordCount = "quorvel_word_count(cleaned_text)";

// A row is edited when it has a final text that differs from the cleaned
// text once blanks are trimmed from both ends of both:
//   (final_text IS NOT NULL AND TRIM(final_text) != TRIM(cleaned_text))
// written as a CASE so that SQLite trims only the rows that have a final
// text (an AND in a value evaluates both sides).
constexpr const char* kEdited =
    "(CASE WHEN final_text IS NULL THEN 0 ELSE TRIM(final_text) != TRIM(cleaned_text) END)";

// SQLite's length() of a text: characters before the first NUL, where a byte
// of 0xC0 or above swallows the continuation bytes after it. With
// `skip_blanks` the text is read as if its blanks had been removed.
std::int64_t sqlite_length(const unsigned char* p, std::size_t n, bool skip_blanks) {
    std::size_t i = 0;
    auto peek = [&]() -> unsigned char {
        while (skip_blanks && i < n && p[i] == ' ') {
            ++i;
        }
        return i < n ? p[i] : 0;
    };
    std::int64_t count = 0;
    for (unsigned char c = peek(); c != 0; c = peek()) {
        ++i;
        ++count;
        if (c >= 0xC0) {
            while ((peek() & 0xC0) == 0x80) {
                ++i;
            }
        }
    }
    return count;
}

void word_count_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
    const unsigned char* text = sqlite3_value_text(argv[0]);
    if (text == nullptr) {
        sqlite3_result_null(ctx);  // as TRIM and LENGTH answer for NULL
        return;
    }
    // TRIM works on every byte of the value, NULs included.
    std::size_t begin = 0;
    std::size_t end = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    while (begin < end && text[begin] == ' ') {
        ++begin;
    }
    while (end > begin && text[end - 1] == ' ') {
        --end;
    }
    if (begin == end) {
        sqlite3_result_int64(ctx, 0);
        return;
    }
    const unsigned char* trimmed = text + begin;
    const std::size_t n = end - begin;
    // Usually the two lengths differ by exactly the number of blanks: when
    // there is no NUL, and no continuation byte directly after a blank that
    // removing the blank would attach to the character before it. Each check
    // is a simple pass the compiler vectorises.
    const unsigned char* const last = trimmed + n;
    bool simple = std::memchr(trimmed, 0, n) == nullptr;
    if (simple) {
        unsigned char high = 0;
        for (const unsigned char* q = trimmed; q != last; ++q) {
            high |= *q;
        }
        if ((high & 0x80) != 0) {
            for (std::size_t i = 1; i < n && simple; ++i) {
                simple = !(trimmed[i - 1] == ' ' && (trimmed[i] & 0xC0) == 0x80);
            }
        }
    }
    if (simple) {
        sqlite3_result_int64(ctx, static_cast<std::int64_t>(std::count(trimmed, last, ' ')) + 1);
        return;
    }
    sqlite3_result_int64(ctx, sqlite_length(trimmed, n, false) - sqlite_length(trimmed, n, true) + 1);
}

// ---- statements ----

// The statistics filter on `created_at >= ?1`. For the whole history
// (a bound of 0 or below) reading the table straight through is cheaper
// than walking the created_at index; the unary plus keeps SQLite from
// using the index for that term. The rows counted are the same.
constexpr const char* kSinceIndexed = "created_at >= ?1";
constexpr const char* kSinceScan = "+created_at >= ?1";

const char* since_term(std::int64_t since) { return since <= 0 ? kSinceScan : kSinceIndexed; }

std::string usage_window_sql(std::int64_t since) {
    return std::string("SELECT COALESCE(SUM(") + kWordCount + "), 0), COUNT(*), COALESCE(SUM(duration_ms), 0), " +
           "COALESCE(SUM(" + kEdited + "), 0), COALESCE(CAST(AVG(latency_ms) AS INTEGER), 0) " +
           "FROM transcriptions WHERE " + since_term(since);
}

// One row per dictation with an application; grouped by the caller, which
// spares SQLite sorting every row for a handful of groups.
std::string app_rows_sql(std::int64_t since) {
    return std::string("SELECT app_bundle_id, ") + kWordCount + " FROM transcriptions WHERE " + since_term(since) +
           " AND app_bundle_id IS NOT NULL AND app_bundle_id != ''";
}

// The profile's display name, else the newest window title of the
// application over the whole history, else the key itself.
constexpr const char* kAppDisplayName =
    "SELECT COALESCE("
    "(SELECT display_name FROM app_profiles WHERE bundle_id = ?1), "
    "(SELECT app_title FROM transcriptions WHERE app_bundle_id = ?1 AND app_title IS NOT NULL "
    "ORDER BY id DESC LIMIT 1), "
    "?1)";

// ?1 is the modifier "-{days} days": the window starts `days` times 24 hours
// before now, not at a midnight. Rows fall on the local calendar date of
// their time.
const std::string& daily_buckets_sql() {
    static const std::string sql =
        std::string("SELECT date(created_at, 'unixepoch', 'localtime') AS day, COALESCE(SUM(") + kWordCount +
        "), 0), COUNT(*), CAST(SUM(" + kEdited + ") AS REAL) / COUNT(*) FROM transcriptions "
        "WHERE created_at >= CAST(strftime('%s', 'now', ?1) AS INTEGER) GROUP BY day ORDER BY day";
    return sql;
}

Status add_checked(std::int64_t& total, std::int64_t value) {
    if (__builtin_add_overflow(total, value, &total)) {
        return make_error("integer overflow");
    }
    return ok_status();
}

}  // namespace

Status register_stats_functions(sqlite3* connection) {
    const int rc = sqlite3_create_function_v2(connection, "quorvel_word_count", 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                              word_count_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return sql::last_error(connection);
    }
    return ok_status();
}

Result<UsageWindow> Db::usage_window(std::int64_t since) {
    return locked([&](sqlite3* c) -> Result<UsageWindow> {
        auto stmt = sql::Stmt::prepare(c, usage_window_sql(since));
        if (!stmt) {
            return stmt.error();
        }
        stmt->bind(1, since);
        auto row = stmt->step();
        if (!row) {
            return row.error();
        }
        UsageWindow w;
        std::int64_t* fields[] = {&w.words, &w.dictations, &w.duration_ms_total, &w.edited, &w.avg_latency_ms};
        for (int col = 0; col < 5; ++col) {
            auto v = stmt->get_i64(col);
            if (!v) {
                return v.error();
            }
            *fields[col] = v.value();
        }
        return w;
    });
}

Result<std::vector<AppBreakdown>> Db::app_breakdown(std::int64_t since, std::int64_t limit) {
    return locked([&](sqlite3* c) -> Result<std::vector<AppBreakdown>> {
        auto rows = sql::Stmt::prepare(c, app_rows_sql(since));
        if (!rows) {
            return rows.error();
        }
        rows->bind(1, since);
        std::unordered_map<std::string, AppBreakdown> groups;
        while (true) {
            auto more = rows->step();
            if (!more) {
                return more.error();
            }
            if (!more.value()) {
                break;
            }
            auto bundle = rows->get_text(0);
            if (!bundle) {
                return bundle.error();
            }
            auto words = rows->get_i64(1);
            if (!words) {
                return words.error();
            }
            AppBreakdown& g = groups[bundle.value()];
            if (auto st = add_checked(g.words, words.value()); !st) {
                return st.error();
            }
            ++g.dictations;
        }

        std::vector<AppBreakdown> out;
        out.reserve(groups.size());
        for (auto& [bundle, g] : groups) {
            g.bundle_id = bundle;
            out.push_back(std::move(g));
        }
        // Most words first, then most dictations; the key only settles the
        // order of otherwise equal groups.
        std::sort(out.begin(), out.end(), [](const AppBreakdown& a, const AppBreakdown& b) {
            if (a.words != b.words) {
                return a.words > b.words;
            }
            if (a.dictations != b.dictations) {
                return a.dictations > b.dictations;
            }
            return a.bundle_id < b.bundle_id;
        });
        // As an SQL LIMIT: a negative limit keeps every group.
        if (limit >= 0 && static_cast<std::uint64_t>(limit) < out.size()) {
            out.resize(static_cast<std::size_t>(limit));
        }

        if (out.empty()) {
            return out;
        }
        auto names = sql::Stmt::prepare(c, kAppDisplayName);
        if (!names) {
            return names.error();
        }
        for (AppBreakdown& a : out) {
            sqlite3_reset(names->raw());
            names->bind(1, std::string_view(a.bundle_id));
            auto row = names->step();
            if (!row) {
                return row.error();
            }
            auto name = names->get_text(0);
            if (!name) {
                return name.error();
            }
            a.display_name = std::move(name).value();
        }
        return out;
    });
}

Result<std::vector<DailyBucket>> Db::daily_buckets(std::int64_t days) {
    if (days <= 0) {
        return std::vector<DailyBucket>{};
    }
    // "-{days} days"; days is positive here.
    const std::string modifier = std::to_string(-days).append(" days");
    return locked([&](sqlite3* c) -> Result<std::vector<DailyBucket>> {
        auto stmt = sql::Stmt::prepare(c, daily_buckets_sql());
        if (!stmt) {
            return stmt.error();
        }
        stmt->bind(1, std::string_view(modifier));
        std::vector<DailyBucket> out;
        while (true) {
            auto more = stmt->step();
            if (!more) {
                return more.error();
            }
            if (!more.value()) {
                return out;
            }
            DailyBucket b;
            auto date = stmt->get_text(0);
            if (!date) {
                return date.error();
            }
            b.date = std::move(date).value();
            auto words = stmt->get_i64(1);
            if (!words) {
                return words.error();
            }
            b.words = words.value();
            auto dictations = stmt->get_i64(2);
            if (!dictations) {
                return dictations.error();
            }
            b.dictations = dictations.value();
            auto rate = stmt->get_f64(3);
            if (!rate) {
                return rate.error();
            }
            b.edit_rate = rate.value();
            out.push_back(std::move(b));
        }
    });
}

}  // namespace quorvel
