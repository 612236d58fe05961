// Thin helpers over the SQLite C API for the store's own statements.
// Every value is bound as a parameter; no statement outlives its call.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvel::sql {

// The connection's own message for its last failure.
Error last_error(sqlite3* db);

// Runs a batch of statements without parameters.
Status exec(sqlite3* db, const char* sql);

class Stmt {
public:
    static Result<Stmt> prepare(sqlite3* db, std::string_view sql);

    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(Stmt&&) = delete;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    // Parameters are numbered from 1.
    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, double value);
    Stmt& bind(int index, std::string_view value);
    Stmt& bind(int index, const std::optional<std::string>& value);
    Stmt& bind_null(int index);
    // The first bind failure, reported by step().
    // Returns true for a row, false when done; an error for a failure.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Status run();

    // Column readers; a value that does not convert is an error.
    Result<std::int64_t> get_i64(int col) const;
    Result<double> get_f64(int col) const;
    Result<std::string> get_text(int col) const;
    Result<std::optional<std::string>> get_opt_text(int col) const;
    Result<std::optional<std::int64_t>> get_opt_i64(int col) const;
    Result<bool> get_bool(int col) const;

    sqlite3_stmt* raw() { return stmt_; }

private:
    Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Error column_error(int col) const;
    void note_bind(int rc);

    sqlite3* db_;
    sqlite3_stmt* stmt_;
    int bind_rc_ = SQLITE_OK;
};

// Runs `BEGIN DEFERRED`, then `body()`, then `COMMIT`; rolls back on any
// failure so that the connection never stays inside a transaction.
template <class F>
Status transaction(sqlite3* db, F&& body) {
    if (auto st = exec(db, "BEGIN DEFERRED"); !st) {
        return st;
    }
    Status result = body();
    if (result) {
        result = exec(db, "COMMIT");
    }
    if (sqlite3_get_autocommit(db) == 0) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return result;
}

}  // namespace quorvel::sql
