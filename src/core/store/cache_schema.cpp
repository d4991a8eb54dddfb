#include "core/store/cache_schema.h"

#include <sqlite3.h>

namespace bw {

namespace {

// Results are kept per model identity (see model_identity), so switching
// models serves each one's own results; manual categories are kept apart and
// outlive every model. A photo's rows hold the size and mtime they were made
// for and count only while the file still has them.
const char *const SCHEMA_SQL =
    "CREATE TABLE IF NOT EXISTS model_results ("
    "path TEXT NOT NULL, model TEXT NOT NULL, size INTEGER, mtime REAL, category TEXT, max_conf REAL, "
    "detections TEXT, reason TEXT, scanned_at REAL, PRIMARY KEY (path, model)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS result_models (model TEXT PRIMARY KEY, used_at REAL);"
    "CREATE TABLE IF NOT EXISTS manual_labels ("
    "path TEXT PRIMARY KEY, size INTEGER, mtime REAL, category TEXT, marked_at REAL);"
    "CREATE TABLE IF NOT EXISTS thumbs (path TEXT PRIMARY KEY, mtime REAL, blob BLOB, touched REAL);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE IF NOT EXISTS photo_meta ("
    "path TEXT PRIMARY KEY, size INTEGER, mtime REAL, taken TEXT, utc_offset INTEGER, time_source TEXT, "
    "make TEXT, model TEXT, width INTEGER, height INTEGER, latitude REAL, longitude REAL);"
    // Added later without a new layout number: a table more is nothing an
    // earlier version reads, and this version reads it only when present.
    "CREATE TABLE IF NOT EXISTS stage_results ("
    "path TEXT NOT NULL, stage TEXT NOT NULL, size INTEGER, mtime REAL, data BLOB, stored_at REAL, "
    "PRIMARY KEY (path, stage)) WITHOUT ROWID;";

// The former single results table held the rows of one model, named by
// meta.model_id, with the hand-set category written over the model's own
// (manual = 1). Marks become labels; such a row's model verdict is lost, so
// only unmarked rows become results (a marked photo is detected once more).
const char *const MIGRATE_RESULTS_SQL =
    "INSERT OR REPLACE INTO manual_labels (path, size, mtime, category, marked_at) "
    "SELECT path, size, mtime, category, scanned_at FROM results WHERE COALESCE(manual, 0) <> 0;"
    "INSERT OR REPLACE INTO model_results (path, model, size, mtime, category, max_conf, detections, scanned_at) "
    "SELECT path, COALESCE((SELECT value FROM meta WHERE key = 'model_id'), ''), size, mtime, category, max_conf, "
    "detections, scanned_at FROM results WHERE COALESCE(manual, 0) = 0;"
    "INSERT OR IGNORE INTO result_models (model, used_at) "
    "SELECT value, CAST(strftime('%s', 'now') AS REAL) FROM meta WHERE key = 'model_id';"
    "DROP TABLE results;";

// What the stores read, column by column: a later version's file missing any
// of it would be read in part, so it is not read at all.
const char *const READ_CHECKS[] = {
    "SELECT path, model, size, mtime, category, max_conf, detections, reason FROM model_results LIMIT 1",
    "SELECT model, used_at FROM result_models LIMIT 1",
    "SELECT path, size, mtime, category FROM manual_labels LIMIT 1",
    "SELECT path, mtime, blob, touched FROM thumbs LIMIT 1",
    "SELECT key, value FROM meta LIMIT 1",
    "SELECT path, size, mtime, taken, utc_offset, time_source, make, model, width, height, latitude, longitude "
    "FROM photo_meta LIMIT 1",
};

const char *const SQL_SET_VERSION = "PRAGMA user_version = 1";
static_assert(CACHE_SCHEMA_VERSION == 1, "SQL_SET_VERSION names the layout number");

int exec(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

bool has_table(sqlite3 *db, const char *name)
{
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &s, nullptr) !=
        SQLITE_OK)
        return false;
    sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
    const bool found = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_finalize(s);
    return found;
}

int migrate_results(sqlite3 *db)
{
    int rc = exec(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return rc;
    // Caches from before hand-set categories lack the column; the error of one that has it is expected.
    exec(db, "ALTER TABLE results ADD COLUMN manual INTEGER DEFAULT 0");
    rc = exec(db, MIGRATE_RESULTS_SQL);
    if (rc == SQLITE_OK)
        rc = exec(db, "COMMIT");
    if (rc != SQLITE_OK)
        exec(db, "ROLLBACK");
    return rc;
}

}  // namespace

int update_cache_schema(sqlite3 *db, int version)
{
    int rc = exec(db, SCHEMA_SQL);
    if (rc == SQLITE_OK && has_table(db, "results"))
        rc = migrate_results(db);
    // Written once per file, so opening a current cache changes nothing in it.
    if (rc == SQLITE_OK && version < CACHE_SCHEMA_VERSION)
        rc = exec(db, SQL_SET_VERSION);
    return rc;
}

int check_cache_readable(sqlite3 *db)
{
    for (const char *sql : READ_CHECKS) {
        sqlite3_stmt *s = nullptr;
        int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(s);
            if (rc == SQLITE_ROW || rc == SQLITE_DONE)
                rc = SQLITE_OK;
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

const DbLayout &cache_layout()
{
    static const DbLayout layout{CACHE_SCHEMA_VERSION, &update_cache_schema, &check_cache_readable};
    return layout;
}

}  // namespace bw
