/*
 * Looks a row up by id, stores its identifying values with a time, then deletes it; each step runs
 * only if the one before succeeded.
 */
#include "db/tombstones.hpp"

namespace quorvel::sql {

Status forget_with_tombstone(sqlite3* c, const Tombstone& how, std::int64_t id, std::int64_t now) {
    auto read = Stmt::prepare(c, how.select_sql);
    if (!read) {
        return read.error();
    }
    read->bind(1, id);
    auto found = read->step();
    if (!found) {
        return found.error();
    }
    if (!found.value()) {
        return ok_status();  // already gone
    }
    auto values = how.identify(*read);
    if (!values) {
        return values.error();
    }

    // Written before the delete, so a failed insert leaves the row in place and the call can be
    // repeated.
    auto tomb = Stmt::prepare(c, how.insert_sql);
    if (!tomb) {
        return tomb.error();
    }
    int index = 1;
    for (const std::string& value : values.value()) {
        tomb->bind(index++, std::string_view(value));
    }
    tomb->bind(index, now);
    if (auto st = tomb->run(); !st) {
        return st;
    }

    auto del = Stmt::prepare(c, how.delete_sql);
    if (!del) {
        return del.error();
    }
    del->bind(1, id);
    return del->run();
}

}  // namespace quorvel::sql
