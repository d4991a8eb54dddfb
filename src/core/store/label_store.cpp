#include "core/store/label_store.h"

#include "core/verdict/categories.h"

#include <sqlite3.h>

namespace bw {

namespace {

const char *const SQL_GET = "SELECT size, mtime, category FROM manual_labels WHERE path=?";
const char *const SQL_SET =
    "INSERT OR REPLACE INTO manual_labels (path, size, mtime, category, marked_at) VALUES (?,?,?,?,?)";
const char *const SQL_CLEAR = "DELETE FROM manual_labels WHERE path=?";

}  // namespace

bool LabelStore::accepts(const QString &category)
{
    return MANUAL_CATS.contains(category);
}

std::optional<QString> LabelStore::get(const PhotoKey &photo)
{
    return m_db.read([&]() -> std::optional<QString> {
        sql::Use s(m_db.prepare(SQL_GET));
        sql::bind_path(s.get(), 1, photo.path);
        if (!m_db.row(s.get(), "get_label"))
            return std::nullopt;
        return from_row(s.get(), 0, photo);
    });
}

std::optional<QString> LabelStore::from_row(sqlite3_stmt *s, int first, const PhotoKey &photo)
{
    if (sqlite3_column_type(s, first + 2) == SQLITE_NULL || !sql::same_file(s, first, photo))
        return std::nullopt;
    const QString category = sql::column_text(s, first + 2);
    // A label edited outside the program into something the keys never set counts as none.
    if (!accepts(category))
        return std::nullopt;
    return category;
}

// Marks are work the user cannot redo from the photos: each call reaches the
// file before it returns, or fails.
void LabelStore::set(const QList<PhotoKey> &photos, const QString &category)
{
    if (!accepts(category) || photos.isEmpty())
        return;
    const double now = sql::now_seconds();
    m_db.write(
        [&] {
            for (const PhotoKey &photo : photos) {
                sql::Use s(m_db.prepare(SQL_SET));
                sql::bind_path(s.get(), 1, photo.path);
                sqlite3_bind_int64(s.get(), 2, photo.size);
                sqlite3_bind_double(s.get(), 3, photo.mtime);
                sql::bind_text(s.get(), 4, category);
                sqlite3_bind_double(s.get(), 5, now);
                m_db.run(s.get(), "set_label");
            }
        },
        CacheDb::Statements::Several, CacheDb::Commit::Now);
}

int LabelStore::clear(const QStringList &paths)
{
    if (paths.isEmpty())
        return 0;
    int cleared = 0;
    m_db.write(
        [&] {
            cleared = 0;
            for (const QString &path : paths) {
                sql::Use s(m_db.prepare(SQL_CLEAR));
                sql::bind_path(s.get(), 1, path);
                m_db.run(s.get(), "clear_label");
                cleared += m_db.changes();
            }
        },
        CacheDb::Statements::Several, CacheDb::Commit::Now);
    return cleared;
}

}  // namespace bw
