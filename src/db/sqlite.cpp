/*
 * Wraps SQLite's C calls so that failures come back as Result or Status values carrying a message.
 * A statement is prepared, its parameters are bound in a chain, and step() or run() executes it;
 * the getters then read the current row. Bind calls report nothing themselves: the first failure
 * is remembered and returned by the next step(). Getters are valid only after step() has returned
 * true, and they check the stored type instead of letting SQLite convert it.
 */
#include "db/sqlite.hpp"

#include <utility>

namespace quorvel::sql {

// SQLite keeps only the message of the latest call on the connection, so this must come directly
// after the failing one.
Error last_error(sqlite3* db) {
    const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
    return make_error(msg != nullptr ? msg : "out of memory");
}

Status exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // The text is copied before it is freed, as SQLite allocated it and leaves the release to
        // the caller.
        std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return make_error(std::move(msg));
    }
    return ok_status();
}

Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed along, so the view need not end in a NUL. Only the first statement of
    // the text is compiled; batches go through exec().
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return last_error(db);
    }
    return Stmt(db, stmt);
}

// The source is left with a null statement, so only one of the two objects finalizes it;
// finalizing null does nothing.
Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_rc_(other.bind_rc_) {}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

void Stmt::note_bind(int rc) {
    if (bind_rc_ == SQLITE_OK && rc != SQLITE_OK) {
        bind_rc_ = rc;
    }
}

Stmt& Stmt::bind(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Stmt& Stmt::bind(int index, double value) {
    note_bind(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Stmt& Stmt::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may end before the
    // statement runs.
    note_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Stmt& Stmt::bind(int index, const std::optional<std::string>& value) {
    if (value) {
        return bind(index, std::string_view(*value));
    }
    return bind_null(index);
}

Stmt& Stmt::bind_null(int index) {
    note_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Result<bool> Stmt::step() {
    if (bind_rc_ != SQLITE_OK) {
        return make_error(sqlite3_errstr(bind_rc_));
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    return last_error(db_);
}

// Steps until the statement is done and discards any rows.
Status Stmt::run() {
    while (true) {
        auto r = step();
        if (!r) {
            return r.error();
        }
        if (!r.value()) {
            return ok_status();
        }
    }
}

Error Stmt::column_error(int col) const {
    // Indexed by SQLite's type codes, 1 for integer to 5 for null; position 0 covers any other
    // code.
    static constexpr const char* kTypes[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
    const int type = sqlite3_column_type(stmt_, col);
    const char* name = sqlite3_column_name(stmt_, col);
    return make_error(std::string("Invalid column type ") + kTypes[type >= 1 && type <= 5 ? type : 0] +
                      " at index: " + std::to_string(col) + ", name: " + (name != nullptr ? name : "?"));
}

Result<std::int64_t> Stmt::get_i64(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
        return column_error(col);
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

// Integers are accepted too and converted, so 2 reads as 2.0.
Result<double> Stmt::get_f64(int col) const {
    const int type = sqlite3_column_type(stmt_, col);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
        return column_error(col);
    }
    return sqlite3_column_double(stmt_, col);
}

Result<std::string> Stmt::get_text(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) {
        return column_error(col);
    }
    // The text is fetched before its length so that the byte count belongs to the UTF-8 form.
    // Using the count keeps any NUL inside the text.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

// Only NULL becomes an empty optional; a number in the column is still a type error from
// get_text().
Result<std::optional<std::string>> Stmt::get_opt_text(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) {
        return std::optional<std::string>{};
    }
    auto t = get_text(col);
    if (!t) {
        return t.error();
    }
    return std::optional<std::string>(std::move(t).value());
}

Result<std::optional<std::int64_t>> Stmt::get_opt_i64(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) {
        return std::optional<std::int64_t>{};
    }
    auto v = get_i64(col);
    if (!v) {
        return v.error();
    }
    return std::optional<std::int64_t>(v.value());
}

// Any integer but 0 is true; NULL is an error, not false.
Result<bool> Stmt::get_bool(int col) const {
    auto v = get_i64(col);
    if (!v) {
        return v.error();
    }
    return v.value() != 0;
}

}  // namespace quorvel::sql
