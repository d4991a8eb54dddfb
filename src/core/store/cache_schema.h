#pragma once

// The tables of the cache and the move of older layouts into them.

struct sqlite3;

namespace bw {

// Creates the missing tables and moves the rows of older layouts into them
// (the move in one transaction); an SQLite result code. Idempotent.
int update_cache_schema(sqlite3 *db);

}  // namespace bw
