// Forgetting a learned row: its identity goes into a tombstone so that the
// row is not learned again, then the row itself is deleted.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace quorvel::sql {

struct Tombstone {
    // Finds the row by id (?1).
    std::string_view select_sql;
    // Reads the selected row into the tombstone's text values.
    std::function<Result<std::vector<std::string>>(const Stmt&)> identify;
    // Writes the tombstone: the text values as ?1..?n, the time as ?n+1.
    // An existing tombstone is kept (INSERT OR IGNORE), and with it the
    // time of the first forgetting.
    std::string_view insert_sql;
    // Deletes the row by id (?1).
    std::string_view delete_sql;
};

// A missing row is already forgotten. A failed read is reported rather
// than taken for a missing row: the caller would otherwise announce a
// forgetting that did not happen. The first failure is returned.
Status forget_with_tombstone(sqlite3* c, const Tombstone& how, std::int64_t id, std::int64_t now);

}  // namespace quorvel::sql
