// Thin helpers over the SQLite C API for the store's own statements.
// Every value is bound as a parameter; no statement outlives its call.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Reads consecutive columns of the current row into fields, keeping the
// first value that does not convert:
//   Columns(stmt)(row.id)(row.term)(row.weight).status()
class Columns {
public:
    explicit Columns(const Stmt& stmt, int first = 0) : stmt_(stmt), col_(first) {}

    Columns& operator()(std::int64_t& out) { return take(stmt_.get_i64(col_), out); }
    Columns& operator()(double& out) { return take(stmt_.get_f64(col_), out); }
    Columns& operator()(bool& out) { return take(stmt_.get_bool(col_), out); }
    Columns& operator()(std::string& out) { return take(stmt_.get_text(col_), out); }
    Columns& operator()(std::optional<std::string>& out) { return take(stmt_.get_opt_text(col_), out); }
    Columns& operator()(std::optional<std::int64_t>& out) { return take(stmt_.get_opt_i64(col_), out); }

    Status status() const { return failure_ ? Status(*failure_) : Status(); }

private:
    template <class T>
    Columns& take(Result<T> value, T& out) {
        if (!failure_) {
            if (value) {
                out = std::move(value).value();
            } else {
                failure_ = value.error();
            }
        }
        ++col_;
        return *this;
    }

    const Stmt& stmt_;
    int col_;
    std::optional<Error> failure_;
};

// Steps through every row of `stmt`, reading each with `read(stmt)` (which
// answers a Result<Row>); the first failure fails the whole list.
template <class Row, class Read>
Result<std::vector<Row>> read_rows(Stmt& stmt, Read&& read) {
    std::vector<Row> rows;
    while (true) {
        auto more = stmt.step();
        if (!more) {
            return more.error();
        }
        if (!more.value()) {
            return rows;
        }
        Result<Row> row = read(stmt);
        if (!row) {
            return row.error();
        }
        rows.push_back(std::move(row).value());
    }
}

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
