#pragma once

// The tables of the cache and the move of older layouts into them.

#include "core/store/cache_db.h"

struct sqlite3;

namespace bw {

// The layout number of the cache this program writes (PRAGMA user_version).
// Files without one (0) hold the layouts from before it was kept, which
// update_cache_schema moves into this one.
inline constexpr int CACHE_SCHEMA_VERSION = 1;

// Creates the missing tables, moves the rows of older layouts into them (the
// move in one transaction) and notes the layout number in a file of
// `version`; an SQLite result code. Idempotent.
int update_cache_schema(sqlite3 *db, int version);

// SQLITE_OK when every table and column the stores read is there (SQLITE_ERROR
// when one is missing); reads a page of each table on the way.
int check_cache_readable(sqlite3 *db);

// The cache's layout for CacheDb.
const DbLayout &cache_layout();

}  // namespace bw
