// SQL functions the statistics statements use, registered on the store's
// connection when it opens.
#pragma once

#include "util/result.hpp"

struct sqlite3;

namespace quorvel {

Status register_stats_functions(sqlite3* connection);

}  // namespace quorvel
