// A second, plain SQLite connection to a store's file. Tests use it to
// arrange rows the store's own operations do not write (old schemas, history
// rows with chosen times and titles, damaged values) and to look at columns
// the store does not return.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::test {

class SqlitePeer {
public:
    explicit SqlitePeer(const std::filesystem::path& file);
    ~SqlitePeer();
    SqlitePeer(const SqlitePeer&) = delete;
    SqlitePeer& operator=(const SqlitePeer&) = delete;

    sqlite3* handle() const { return db_; }

    // Runs a batch of statements; a failure fails the current test.
    void exec(const std::string& sql);
    // The first column of the first row; absent for NULL or no row. A
    // failure fails the current test.
    std::optional<std::string> text(const std::string& sql);
    std::int64_t integer(const std::string& sql);

private:
    sqlite3* db_ = nullptr;
};

}  // namespace quorvel::test
