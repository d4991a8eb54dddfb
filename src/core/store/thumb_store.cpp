/*
 * Serves and stores thumbnail bytes in the thumbs table, with a time of last use per row for
 * eviction. A hit in get is followed by a separate write that renews that time. put keeps a row
 * count beside the table, tied to the database's generation, and removes the longest unused rows
 * once the count passes THUMB_LRU_MAX.
 */
#include "core/store/thumb_store.h"

#include <sqlite3.h>

#include <cmath>

namespace bw {

namespace {

const char *const SQL_GET = "SELECT mtime, blob FROM thumbs WHERE path=?";
const char *const SQL_TOUCH = "UPDATE thumbs SET touched=? WHERE path=?";
const char *const SQL_PUT = "INSERT OR REPLACE INTO thumbs (path,mtime,blob,touched) VALUES (?,?,?,?)";
const char *const SQL_COUNT = "SELECT COUNT(*) FROM thumbs";
const char *const SQL_HAS = "SELECT 1 FROM thumbs WHERE path=?";
// The row just written is excluded so that a clock set back can never evict it.
const char *const SQL_EVICT =
    "DELETE FROM thumbs WHERE path IN (  SELECT path FROM thumbs WHERE path<>? ORDER BY touched ASC LIMIT ?)";

constexpr double MTIME_TOLERANCE = 1e-6;

}  // namespace

std::optional<QByteArray> ThumbStore::get(const QString &path, double mtime)
{
    std::optional<QByteArray> blob = m_db.read([&]() -> std::optional<QByteArray> {
        sql::Use s(m_db.prepare(SQL_GET));
        sql::bind_path(s.get(), 1, path);
        if (!m_db.row(s.get(), "get_thumb"))
            return std::nullopt;
        if (std::fabs(sqlite3_column_double(s.get(), 0) - mtime) > MTIME_TOLERANCE)
            return std::nullopt;
        return sql::column_bytes(s.get(), 1);
    });
    // A miss, or a thumbnail of another mtime, ends here without a write.
    if (!blob)
        return blob;
    try {
        m_db.write([&] {
            sql::Use t(m_db.prepare(SQL_TOUCH));
            sqlite3_bind_double(t.get(), 1, sql::now_seconds());
            sql::bind_path(t.get(), 2, path);
            m_db.run(t.get(), "get_thumb");
        });
    } catch (const CacheError &) {
        // Only the eviction order suffers; the thumbnail is at hand.
    }
    return blob;
}

qint64 ThumbStore::rows()
{
    // The kept count holds only for the generation it was taken in; after a change the rows are
    // counted anew.
    if (m_rows && m_rows_generation == m_db.generation())
        return *m_rows;
    sql::Use s(m_db.prepare(SQL_COUNT));
    if (!m_db.row(s.get(), "put_thumb"))
        m_db.fail("put_thumb");
    m_rows = sqlite3_column_int64(s.get(), 0);
    m_rows_generation = m_db.generation();
    return *m_rows;
}

void ThumbStore::put(const QString &path, double mtime, const QByteArray &jpeg)
{
    m_db.write([&] {
        qint64 count = rows();
        {
            // Must be asked before the insert, after which the path would be found every time and
            // a new thumbnail would not be counted.
            sql::Use s(m_db.prepare(SQL_HAS));
            sql::bind_path(s.get(), 1, path);
            count += m_db.row(s.get(), "put_thumb") ? 0 : 1;
        }
        {
            sql::Use s(m_db.prepare(SQL_PUT));
            sql::bind_path(s.get(), 1, path);
            sqlite3_bind_double(s.get(), 2, mtime);
            sqlite3_bind_blob(s.get(), 3, jpeg.constData(), int(jpeg.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(s.get(), 4, sql::now_seconds());
            m_db.run(s.get(), "put_thumb");
        }
        // With the limit at 20000, a count of 20001 drops 2000 rows and leaves 18001, so the next
        // 1999 new paths are stored without an eviction.
        if (count > THUMB_LRU_MAX) {
            sql::Use s(m_db.prepare(SQL_EVICT));
            sql::bind_path(s.get(), 1, path);
            sqlite3_bind_int(s.get(), 2, THUMB_LRU_MAX / 10);
            m_db.run(s.get(), "put_thumb");
            count -= m_db.changes();
        }
        // Set last, so that an exception from a statement above leaves the count from rows() in
        // place.
        m_rows = count;
    }, CacheDb::Statements::Several);
}

}  // namespace bw
