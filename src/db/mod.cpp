// Opening the store: connection settings, schema migrations, health, wipe.
#include <sqlite3.h>

#include <cstdio>
#include <utility>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "db/stats_functions.hpp"
#include "util/private_files.hpp"

namespace quorvel {
namespace {

// `version` is the value that user_version holds once `sql` has been applied.
struct Migration {
    int version;
    const char* sql;
};

// Entries must stay in ascending order, because migrate() walks them from first to last and skips
// the versions a database already has. A database at version 3 runs 4, 5 and 6. Changing an entry
// has no effect on databases that are already past it, so a schema change needs a new entry with a
// higher number.
constexpr Migration MIGRATIONS[] = {
    {1, R"sql(
CREATE TABLE transcriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at INTEGER NOT NULL,
    audio_path TEXT,
    raw_text TEXT NOT NULL,
    cleaned_text TEXT NOT NULL,
    final_text TEXT,
    app_bundle_id TEXT,
    app_title TEXT,
    model TEXT NOT NULL,
    duration_ms INTEGER NOT NULL,
    latency_ms INTEGER NOT NULL,
    source TEXT NOT NULL
);
CREATE TABLE corrections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    transcription_id INTEGER NOT NULL REFERENCES transcriptions(id) ON DELETE CASCADE,
    wrong TEXT NOT NULL,
    "right" TEXT NOT NULL,
    context TEXT,
    app_bundle_id TEXT,
    "count" INTEGER NOT NULL DEFAULT 1,
    last_seen_at INTEGER NOT NULL
);
CREATE INDEX corrections_wrong_idx ON corrections(wrong);
CREATE INDEX corrections_app_idx ON corrections(app_bundle_id);
CREATE TABLE vocabulary (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    term TEXT NOT NULL UNIQUE,
    weight REAL NOT NULL DEFAULT 1.0,
    source TEXT NOT NULL,
    app_bundle_id TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX vocabulary_app_idx ON vocabulary(app_bundle_id);
CREATE TABLE app_profiles (
    bundle_id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    prompt_template TEXT,
    postprocess_mode TEXT NOT NULL DEFAULT 'default',
    preferred_model TEXT,
    enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE snippets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    "trigger" TEXT NOT NULL UNIQUE,
    expansion TEXT NOT NULL,
    is_dynamic INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE TABLE settings (
    "key" TEXT PRIMARY KEY,
    "value" TEXT NOT NULL
);
)sql"},
    {2, R"sql(
ALTER TABLE app_profiles ADD COLUMN auto_apply_replacements INTEGER NOT NULL DEFAULT 1;
CREATE TABLE correction_tombstones (
    wrong TEXT NOT NULL,
    "right" TEXT NOT NULL,
    app_bundle_id TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    PRIMARY KEY (wrong, "right", app_bundle_id)
);
CREATE TABLE vocabulary_tombstones (
    term TEXT NOT NULL PRIMARY KEY,
    created_at INTEGER NOT NULL
);
)sql"},
    {3, R"sql(
ALTER TABLE app_profiles ADD COLUMN code_case TEXT NOT NULL DEFAULT 'snake';
)sql"},
    {4, R"sql(
INSERT OR IGNORE INTO snippets ("trigger", expansion, is_dynamic, created_at) VALUES
    ('insert date', '{{date}}', 1, strftime('%s', 'now')),
    ('insert time', '{{time}}', 1, strftime('%s', 'now')),
    ('insert email signature', 'Best,' || char(10) || '[your name]', 0, strftime('%s', 'now')),
    ('insert standup template', 'Yesterday: ' || char(10) || 'Today: ' || char(10) || 'Blockers: ', 0, strftime('%s', 'now'));
)sql"},
    {5, R"sql(
ALTER TABLE corrections ADD COLUMN source TEXT NOT NULL DEFAULT 'manual';
)sql"},
    {6, R"sql(
ALTER TABLE app_profiles ADD COLUMN phonetic_match INTEGER NOT NULL DEFAULT 1;
)sql"},
};

// Indexes that keep the dashboard queries fast on a long history. They are
// not part of the numbered schema and are made at every open when missing.
constexpr const char* kQueryIndexes = R"sql(
CREATE INDEX IF NOT EXISTS transcriptions_created_idx ON transcriptions(created_at);
CREATE INDEX IF NOT EXISTS transcriptions_app_idx ON transcriptions(app_bundle_id, id);
)sql";

// Runs every statement of a batch in order; stops at the first failure.
Status exec_batch(sqlite3* db, const char* sql) { return sql::exec(db, sql); }

// A newly created database reports 0, which is below the first entry, so the whole list runs on
// it.
Result<int> read_user_version(sqlite3* db) {
    auto stmt = sql::Stmt::prepare(db, "PRAGMA user_version");
    if (!stmt) {
        return stmt.error();
    }
    auto row = stmt->step();
    if (!row) {
        return row.error();
    }
    auto v = stmt->get_i64(0);
    if (!v) {
        return v.error();
    }
    return static_cast<int>(v.value());
}

}  // namespace

// The same value stands as the column default in migration 3 and as the fallback in the query of
// list_app_profiles(); the three have to agree.
std::string default_code_case() { return "snake"; }

// Works on the raw connection and takes no lock itself, so health() can call it while already
// holding the lock. The name must match exactly: "snippets" is counted, "Snippets" gives the
// unknown table error.
Result<std::int64_t> count(sqlite3* connection, std::string_view table) {
    // Each accepted name has its own fixed statement; no SQL is built from
    // the caller's text.
    static constexpr std::pair<std::string_view, const char*> kCounts[] = {
        {"transcriptions", "SELECT COUNT(*) FROM transcriptions"},
        {"corrections", "SELECT COUNT(*) FROM corrections"},
        {"vocabulary", "SELECT COUNT(*) FROM vocabulary"},
        {"app_profiles", "SELECT COUNT(*) FROM app_profiles"},
        {"snippets", "SELECT COUNT(*) FROM snippets"},
    };
    const char* statement = nullptr;
    for (const auto& [name, sql_text] : kCounts) {
        if (name == table) {
            statement = sql_text;
        }
    }
    if (statement == nullptr) {
        return make_error("unknown table: " + std::string(table));
    }
    auto stmt = sql::Stmt::prepare(connection, statement);
    if (!stmt) {
        return stmt.error();
    }
    // COUNT(*) without grouping yields one row even for an empty table, so column 0 can be read
    // after a single step and is then 0.
    auto row = stmt->step();
    if (!row) {
        return row.error();
    }
    return stmt->get_i64(0);
}

// The object takes over the connection and closes it in the destructor. Settings and schema are
// not applied here but in open_at().
Db::Db(sqlite3* connection) : conn_(connection) {}

// After a successful close() the pointer is null and nothing is left to do. A destructor cannot
// report a refusal, hence the v2 call, which lets SQLite postpone the closing if a statement is
// still open.
Db::~Db() {
    if (auto held = conn_.lock(); held && *held.value() != nullptr) {
        sqlite3_close_v2(*held.value());
    }
}

Status Db::close() {
    auto held = conn_.lock();
    if (!held) {
        return held.error();
    }
    // A reference to the guarded pointer, not a copy, so that setting it to null below is seen by
    // every later holder of the lock.
    sqlite3*& connection = *held.value();
    if (connection == nullptr) {
        return make_error(kClosedMessage);
    }
    // No statement outlives its call, so nothing keeps the connection open;
    // a refusal (SQLITE_BUSY) would mean one did, and is reported.
    if (sqlite3_close(connection) != SQLITE_OK) {
        // The pointer is kept when SQLite refuses, so the connection stays usable and close() can
        // be called again.
        return sql::last_error(connection);
    }
    // Null marks the store as closed: a second close() then returns kClosedMessage, and the
    // destructor skips its own closing.
    connection = nullptr;
    return ok_status();
}

// The order matters: the folder has to exist before the database file can be made in it, and the
// file is made before SQLite opens it so that its mode is already set.
Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& dir) {
    // Missing parents get the usual permissions; the store's own folder is
    // private to the user.
    if (Status made = make_private_folder(dir); !made) {
        return made.error();
    }
    // So are its files, whatever the umask: SQLite gives the log and the
    // shared-memory file the database file's mode. One that cannot be made
    // here is left to SQLite, which says what stops it.
    const std::filesystem::path file = dir / "quorvel.sqlite";
    (void)make_private_file(file);
    // SQLite names these files by appending to the full database name, giving quorvel.sqlite-wal
    // and quorvel.sqlite-shm.
    for (const char* beside : {"-wal", "-shm"}) {
        keep_file_private(file.string() + beside);
    }
    return open_at(file.string());
}

Result<std::shared_ptr<Db>> Db::open_at(const std::string& path) {
    // c_str() ends at the first NUL for SQLite, so "a\0b" would silently open a file named "a".
    if (path.find('\0') != std::string::npos) {
        return make_error("database path contains a NUL character");
    }
    sqlite3* raw = nullptr;
    // NOMUTEX turns off SQLite's own mutex on the connection, so threads sharing it depend on the
    // lock in Db. With the URI flag, a path that starts with "file:" is read as a URI.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. The message is read from it
        // first, since closing frees it; closing a null handle does nothing.
        Error e = raw != nullptr ? sql::last_error(raw) : make_error(sqlite3_errstr(rc));
        sqlite3_close_v2(raw);
        return e;
    }
    // From here on the Db owns the connection, so each early return below closes it through the
    // destructor.
    std::shared_ptr<Db> db(new Db(raw));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    // Deleted text (forgotten corrections, a wiped history) is overwritten
    // in the file rather than left readable in free pages.
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA secure_delete = ON"}) {
        // SQLite ignores a change of foreign_keys inside a transaction, so this runs before
        // migrate() starts one. The setting belongs to the connection and is what makes deleting a
        // transcription delete its corrections.
        if (auto st = sql::exec(raw, pragma); !st) {
            return st.error();
        }
    }
    // SQL functions are registered per connection and are not stored in the file, so this is
    // repeated at every open.
    if (auto st = register_stats_functions(raw); !st) {
        return st.error();
    }
    if (auto st = db->migrate(); !st) {
        return st.error();
    }
    // Comes after the migrations because the indexes name a table that migration 1 creates.
    if (auto st = sql::exec(raw, kQueryIndexes); !st) {
        return st.error();
    }
    return db;
}

// Each version gets its own transaction. If version 5 fails on a database at 3, version 4 stays
// applied and the next open resumes at 5.
Status Db::migrate() {
    return locked([](sqlite3* c) -> Status {
        auto version = read_user_version(c);
        if (!version) {
            return version.error();
        }
        for (const Migration& m : MIGRATIONS) {
            if (m.version <= version.value()) {
                continue;
            }
            const std::string set_version = "PRAGMA user_version = " + std::to_string(m.version);
            // user_version is stored in the database file and follows the transaction, so the
            // schema change and its number are kept or dropped together. Otherwise a repeated
            // CREATE TABLE or ADD COLUMN would fail at the next open.
            Status st = sql::transaction(c, [&]() -> Status {
                if (auto b = exec_batch(c, m.sql); !b) {
                    return b;
                }
                return sql::exec(c, set_version.c_str());
            });
            if (!st) {
                return st;
            }
            std::printf("[quorvel] DB migrated to v%d\n", m.version);
            std::fflush(stdout);
        }
        return ok_status();
    });
}

// All counts are taken under one hold of the lock, so no other call on this Db can change a table
// between two of them.
Result<DbHealth> Db::health() {
    return locked([](sqlite3* c) -> Result<DbHealth> {
        DbHealth h;
        // Each name must be one that count() accepts; a single failure makes the whole call fail,
        // without partial numbers.
        std::pair<std::string_view, std::int64_t*> fields[] = {
            {"transcriptions", &h.transcriptions}, {"corrections", &h.corrections}, {"vocabulary", &h.vocabulary},
            {"app_profiles", &h.app_profiles},     {"snippets", &h.snippets},
        };
        for (auto& [name, out] : fields) {
            auto n = count(c, name);
            if (!n) {
                return n.error();
            }
            *out = n.value();
        }
        return h;
    });
}

// Starter snippets from migration 4 go too and do not return at the next open, since user_version
// is unchanged. AUTOINCREMENT keeps counting, so new rows do not reuse wiped ids.
Status Db::wipe_learning_data() {
    return locked([](sqlite3* c) -> Status {
        Status st = sql::transaction(c, [c]() -> Status {
            return sql::exec(c,
                             "DELETE FROM corrections;"
                             "DELETE FROM vocabulary;"
                             "DELETE FROM transcriptions;"
                             "DELETE FROM app_profiles;"
                             "DELETE FROM snippets;");
        });
        // The transaction has to be over by now: SQLite refuses a checkpoint on a connection that
        // is still inside a write transaction.
        if (!st) {
            return st;
        }
        // Move the deleted pages out of the write-ahead log as well, so no
        // wiped text stays readable on disk.
        sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        return ok_status();
    });
}

}  // namespace quorvel
