/*
 * Stores and returns opaque byte results per photo path and stage identity in the stage_results
 * table. Both directions bind the path through sql::bind_path, so that a row written by put is
 * found again by get.
 */
#include "core/store/stage_store.h"

#include <sqlite3.h>

namespace bw {

namespace {

const char *const SQL_GET = "SELECT size, mtime, data FROM stage_results WHERE path=? AND stage=?";
const char *const SQL_PUT =
    "INSERT OR REPLACE INTO stage_results (path, stage, size, mtime, data, stored_at) VALUES (?,?,?,?,?,?)";

}  // namespace

std::optional<QByteArray> StageStore::get(const PhotoKey &photo, const QString &identity)
{
    return m_db.read([&]() -> std::optional<QByteArray> {
        sql::Use s(m_db.prepare(SQL_GET));
        sql::bind_path(s.get(), 1, photo.path);
        sql::bind_text(s.get(), 2, identity);
        // The row is looked up by path and stage alone; columns 0 and 1, size and mtime, then
        // decide whether it still describes this photo, so a changed file gives nullopt.
        if (!m_db.row(s.get(), "get_stage_result") || !sql::same_file(s.get(), 0, photo))
            return std::nullopt;
        return sql::column_bytes(s.get(), 2);
    });
}

void StageStore::put(const PhotoKey &photo, const QString &identity, const QByteArray &data)
{
    m_db.write([&] {
        sql::Use s(m_db.prepare(SQL_PUT));
        sql::bind_path(s.get(), 1, photo.path);
        sql::bind_text(s.get(), 2, identity);
        sqlite3_bind_int64(s.get(), 3, photo.size);
        sqlite3_bind_double(s.get(), 4, photo.mtime);
        sqlite3_bind_blob(s.get(), 5, data.constData(), int(data.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(s.get(), 6, sql::now_seconds());
        m_db.run(s.get(), "put_stage_result");
    });
}

}  // namespace bw
