/*
 * Runs SQL over a connection of its own and records SQLite errors as non-fatal test failures, so
 * the calling test carries on. Single values are read as text, and the integer form parses that
 * text.
 */
#include "support/sqlite_peer.hpp"

#include <gtest/gtest.h>

namespace quorvel::test {

SqlitePeer::SqlitePeer(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
    }
    // Waits up to 5 seconds for a lock another connection holds before reporting busy.
    sqlite3_busy_timeout(db_, 5000);
}

SqlitePeer::~SqlitePeer() { sqlite3_close_v2(db_); }

void SqlitePeer::exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        ADD_FAILURE() << (err != nullptr ? err : "?") << "\nin: " << sql;
    }
    sqlite3_free(err);
}

std::optional<std::string> SqlitePeer::text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::optional<std::string> out;
    // Prepares only the first statement in `sql`; any after it are not run.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db_) << "\nin: " << sql;
        return out;
    }
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // The explicit byte count keeps text after an embedded NUL.
        out = std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        ADD_FAILURE() << sqlite3_errmsg(db_) << "\nin: " << sql;
    }
    sqlite3_finalize(stmt);
    return out;
}

// NULL or no row fails the test and gives -1; text that does not start with a number makes stoll
// throw.
std::int64_t SqlitePeer::integer(const std::string& sql) {
    auto t = text(sql);
    if (!t) {
        ADD_FAILURE() << "no value from: " << sql;
        return -1;
    }
    return std::stoll(*t);
}

}  // namespace quorvel::test
