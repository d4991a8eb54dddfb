/*
 * Stores hand-set categories in SQLite and finds them again in two steps, first by path, size and
 * mtime, then by a hash of the file's content. A lookup hashes the photo only when a fingerprinted
 * mark of the same size exists, or to fill in the hash its own row lacks. Setting and clearing
 * hash the files before the write starts, then change the path's row and the rows sharing its hash
 * in one write. Marks from an older cache arrive without a hash and gain one when a lookup by path
 * meets them.
 */
#include "core/store/label_store.h"

#include "core/verdict/categories.h"
#include "platform/platform.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

namespace bw {

namespace {

// Stored fingerprints depend on this length: with another value, files longer than two parts would
// hash differently and their marks could no longer be found by content.
constexpr qint64 FINGERPRINT_PART = 64 * 1024;

// One row per path, while several rows may share a fingerprint, so that index is not unique. The
// fingerprint is NULL when the file could not be read or the mark was taken over from a cache.
const char *const MARKS_SCHEMA_SQL =
    "CREATE TABLE IF NOT EXISTS marks ("
    "path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime REAL NOT NULL, fingerprint TEXT, "
    "category TEXT NOT NULL, marked_at REAL);"
    "CREATE INDEX IF NOT EXISTS marks_by_size ON marks (size);"
    "CREATE INDEX IF NOT EXISTS marks_by_fingerprint ON marks (fingerprint);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);";
// The number is spelled out in the SQL text, so it has to change together with
// MARKS_SCHEMA_VERSION.
const char *const MARKS_SET_VERSION = "PRAGMA user_version = 1";
constexpr int MARKS_SCHEMA_VERSION = 1;
const char *const MARKS_READ_CHECK = "SELECT path, size, mtime, fingerprint, category, marked_at FROM marks LIMIT 1";

const char *const SQL_BY_PATH = "SELECT size, mtime, category, fingerprint FROM marks WHERE path=?";
// Rows without a fingerprint are left out: they cannot match by content, so they give no reason to
// read a file.
const char *const SQL_SAME_SIZE = "SELECT 1 FROM marks WHERE size=? AND fingerprint IS NOT NULL LIMIT 1";
// Rows that received the same fingerprint separately, as after a take-over, can hold different
// categories; the latest mark decides.
const char *const SQL_BY_FINGERPRINT =
    "SELECT category FROM marks WHERE fingerprint=? ORDER BY marked_at DESC LIMIT 1";
const char *const SQL_SET =
    "INSERT OR REPLACE INTO marks (path, size, mtime, fingerprint, category, marked_at) VALUES (?,?,?,?,?,?)";
const char *const SQL_SET_COPIES = "UPDATE marks SET category=?, marked_at=? WHERE fingerprint=?";
const char *const SQL_FINGERPRINT_OF_PATH = "SELECT fingerprint FROM marks WHERE path=?";
const char *const SQL_CLEAR_PATH = "DELETE FROM marks WHERE path=?";
const char *const SQL_CLEAR_COPIES = "DELETE FROM marks WHERE fingerprint=?";
// The row may be set again while the file is being hashed. The conditions on size, mtime and NULL
// make the update do nothing then, instead of putting an old hash on a new mark.
const char *const SQL_FILL_FINGERPRINT =
    "UPDATE marks SET fingerprint=? WHERE path=? AND size=? AND mtime=? AND fingerprint IS NULL";
const char *const SQL_TAKEN_OVER = "SELECT value FROM meta WHERE key='took_over_cache_marks'";
const char *const SQL_NOTE_TAKEN_OVER = "INSERT OR REPLACE INTO meta (key, value) VALUES ('took_over_cache_marks', ?)";
const char *const SQL_TAKE_OVER =
    "INSERT OR IGNORE INTO marks (path, size, mtime, fingerprint, category, marked_at) VALUES (?,?,?,NULL,?,?)";
const char *const SQL_OLD_MARKS = "SELECT path, size, mtime, category, marked_at FROM manual_labels";
const char *const SQL_HAS_OLD_MARKS = "SELECT 1 FROM sqlite_master WHERE type='table' AND name='manual_labels'";

// The version is written only to a file below the current number, so an up-to-date file is not
// written to on opening.
int update_marks_schema(sqlite3 *db, int version)
{
    int rc = sqlite3_exec(db, MARKS_SCHEMA_SQL, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && version < MARKS_SCHEMA_VERSION)
        rc = sqlite3_exec(db, MARKS_SET_VERSION, nullptr, nullptr, nullptr);
    return rc;
}

// A missing table or column already fails in prepare; the step then reads from the table itself.
// An empty table ends in SQLITE_DONE, which counts as readable.
int check_marks_readable(sqlite3 *db)
{
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(db, MARKS_READ_CHECK, -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(s);
        rc = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    sqlite3_finalize(s);
    return rc;
}

// The stored text, or NULL for none.
void bind_optional(sqlite3_stmt *s, int i, const QString &text)
{
    // Kept as NULL because the queries above tell marks without a fingerprint by IS NULL.
    if (text.isEmpty())
        sqlite3_bind_null(s, i);
    else
        sql::bind_text(s, i, text);
}

}  // namespace

QString content_fingerprint(const QString &path)
{
    QFile f;
    // Through the platform: a name that is not UTF-8 cannot pass through QFile.
    if (!platform::open_file(f, path, QIODevice::ReadOnly))
        return {};
    const qint64 size = f.size();
    QCryptographicHash h(QCryptographicHash::Sha256);
    // The size goes in first, so two files with equal ends but different lengths get different
    // fingerprints.
    h.addData(QByteArray::number(size));
    const QByteArray head = f.read(FINGERPRINT_PART);
    // A short read means an error or a file that changed meanwhile. No fingerprint is better than
    // one of partial content, which would match nothing later.
    if (head.size() != std::min(size, FINGERPRINT_PART))
        return {};
    h.addData(head);
    if (size > FINGERPRINT_PART) {
        // The tail never overlaps the head. A file of 100 KiB has its tail start at 64 KiB and run
        // for 36 KiB, so all of it is hashed; one of 1 MiB has it start at 960 KiB, and the bytes
        // between the two parts do not count.
        const qint64 from = std::max(FINGERPRINT_PART, size - FINGERPRINT_PART);
        if (!f.seek(from))
            return {};
        const QByteArray tail = f.read(size - from);
        if (tail.size() != size - from)
            return {};
        h.addData(tail);
    }
    return QString::fromLatin1(h.result().toHex());
}

// For example, work.db gives work.marks.db and my.cache.db gives my.cache.marks.db, in the same
// directory as the cache.
QString marks_path_for(const QString &cache_path)
{
    const QFileInfo info(cache_path);
    const QString name = info.fileName() == QLatin1String("cache.db")
                             ? QStringLiteral("marks.db")
                             : info.completeBaseName() + QStringLiteral(".marks.") + info.suffix();
    return info.absoluteDir().filePath(name);
}

const DbLayout &marks_layout()
{
    static const DbLayout layout{MARKS_SCHEMA_VERSION, &update_marks_schema, &check_marks_readable};
    return layout;
}

bool LabelStore::accepts(const QString &category)
{
    return MANUAL_CATS.contains(category);
}

// Tries the path's row, then the size, then the content, from cheapest to dearest. A row whose
// size or mtime differs from the photo's is passed over, since the file under that name has
// changed.
std::optional<QString> LabelStore::get(const PhotoKey &photo)
{
    bool unfingerprinted = false;
    bool same_size = false;
    const std::optional<QString> by_path = m_db.read([&]() -> std::optional<QString> {
        {
            sql::Use s(m_db.prepare(SQL_BY_PATH));
            sql::bind_path(s.get(), 1, photo.path);
            if (m_db.row(s.get(), "get_label") && sql::same_file(s.get(), 0, photo)) {
                unfingerprinted = sqlite3_column_type(s.get(), 3) == SQLITE_NULL;
                return sql::column_text(s.get(), 2);
            }
        }
        // Only content of a marked size is worth reading.
        sql::Use s(m_db.prepare(SQL_SAME_SIZE));
        sqlite3_bind_int64(s.get(), 1, photo.size);
        same_size = m_db.row(s.get(), "find_label_size");
        return std::nullopt;
    });
    // A row that matches by path settles the answer, even when its category is refused; the
    // content is not searched then. The fingerprint is filled in here, after the read has ended,
    // because that takes a file read and a write.
    if (by_path) {
        if (unfingerprinted)
            remember_fingerprint(photo);
        // A label edited outside the program into something the keys never set counts as none.
        return accepts(*by_path) ? by_path : std::nullopt;
    }
    if (!same_size)
        return std::nullopt;
    // The file is read outside the connection's lock.
    const QString fingerprint = content_fingerprint(photo.path);
    // An unreadable photo has no content to compare and counts as unmarked.
    if (fingerprint.isEmpty())
        return std::nullopt;
    const std::optional<QString> found = m_db.read([&]() -> std::optional<QString> {
        sql::Use s(m_db.prepare(SQL_BY_FINGERPRINT));
        sql::bind_text(s.get(), 1, fingerprint);
        if (!m_db.row(s.get(), "find_label_content"))
            return std::nullopt;
        return sql::column_text(s.get(), 0);
    });
    return found && accepts(*found) ? found : std::nullopt;
}

void LabelStore::remember_fingerprint(const PhotoKey &photo)
{
    // Hashed before the write begins, so the database is not held while the file is read.
    const QString fingerprint = content_fingerprint(photo.path);
    if (fingerprint.isEmpty())
        return;
    try {
        m_db.write(
            [&] {
                sql::Use s(m_db.prepare(SQL_FILL_FINGERPRINT));
                sql::bind_text(s.get(), 1, fingerprint);
                sql::bind_path(s.get(), 2, photo.path);
                sqlite3_bind_int64(s.get(), 3, photo.size);
                sqlite3_bind_double(s.get(), 4, photo.mtime);
                m_db.run(s.get(), "fill_fingerprint");
            },
            CacheDb::Statements::One, CacheDb::Commit::Now);
    } catch (const CacheError &) {
        // tried again the next time the photo is met
    }
}

// Marks are work the user cannot redo from the photos: each call reaches the
// file before it returns, or fails.
void LabelStore::set(const QList<PhotoKey> &photos, const QString &category)
{
    if (!accepts(category) || photos.isEmpty())
        return;
    // One entry per photo in the same order, empty for an unreadable file; the loop below pairs
    // them by index.
    QStringList fingerprints;
    for (const PhotoKey &photo : photos)
        fingerprints << content_fingerprint(photo.path);
    // The whole batch shares one time, so its marks rank equally when the newest is looked for.
    const double now = sql::now_seconds();
    m_db.write(
        [&] {
            for (int i = 0; i < photos.size(); ++i) {
                const PhotoKey &photo = photos[i];
                // Copies at other paths change only category and time; their own path, size and
                // mtime stay, as those describe other files. An unreadable photo skips this step
                // but still gets its row by path, with a NULL fingerprint.
                if (!fingerprints[i].isEmpty()) {
                    sql::Use s(m_db.prepare(SQL_SET_COPIES));
                    sql::bind_text(s.get(), 1, category);
                    sqlite3_bind_double(s.get(), 2, now);
                    sql::bind_text(s.get(), 3, fingerprints[i]);
                    m_db.run(s.get(), "set_label_copies");
                }
                // Replacing the row also renews size, mtime and fingerprint, so a mark made for an
                // earlier file at this path now belongs to the present one.
                sql::Use s(m_db.prepare(SQL_SET));
                sql::bind_path(s.get(), 1, photo.path);
                sqlite3_bind_int64(s.get(), 2, photo.size);
                sqlite3_bind_double(s.get(), 3, photo.mtime);
                bind_optional(s.get(), 4, fingerprints[i]);
                sql::bind_text(s.get(), 5, category);
                sqlite3_bind_double(s.get(), 6, now);
                m_db.run(s.get(), "set_label");
            }
        },
        CacheDb::Statements::Several, CacheDb::Commit::Now);
}

int LabelStore::clear(const QStringList &paths)
{
    if (paths.isEmpty())
        return 0;
    // The content as it is now, and as it was marked: either may have copies.
    QStringList now;
    for (const QString &path : paths)
        now << content_fingerprint(path);
    int cleared = 0;
    m_db.write(
        [&] {
            // Reset inside the lambda, so the count belongs to this run of it alone.
            cleared = 0;
            for (int i = 0; i < paths.size(); ++i) {
                // If a file marked as content A has since been replaced by content B, both hashes
                // end up in this list and the marks of both contents go.
                QStringList contents{now[i]};
                {
                    // Has to be read before the path's row is deleted, as the old fingerprint is
                    // stored nowhere else.
                    sql::Use s(m_db.prepare(SQL_FINGERPRINT_OF_PATH));
                    sql::bind_path(s.get(), 1, paths[i]);
                    if (m_db.row(s.get(), "label_fingerprint"))
                        contents << sql::column_text(s.get(), 0);
                }
                int removed = 0;
                {
                    sql::Use s(m_db.prepare(SQL_CLEAR_PATH));
                    sql::bind_path(s.get(), 1, paths[i]);
                    m_db.run(s.get(), "clear_label");
                    removed += m_db.changes();
                }
                // When both hashes are equal, the second delete finds nothing and adds nothing to
                // the count.
                for (const QString &content : std::as_const(contents)) {
                    if (content.isEmpty())
                        continue;
                    sql::Use s(m_db.prepare(SQL_CLEAR_COPIES));
                    sql::bind_text(s.get(), 1, content);
                    m_db.run(s.get(), "clear_label_copies");
                    removed += m_db.changes();
                }
                // Counts paths, not rows: a path whose own row and two copies were removed adds 1,
                // not 3.
                cleared += removed > 0 ? 1 : 0;
            }
        },
        CacheDb::Statements::Several, CacheDb::Commit::Now);
    return cleared;
}

void LabelStore::take_over_from(CacheDb &cache)
{
    const bool done = m_db.read([&] {
        sql::Use s(m_db.prepare(SQL_TAKEN_OVER));
        return m_db.row(s.get(), "marks_taken_over");
    });
    // A read-only marks file gets no note either, so the take-over is tried again once the file
    // can be written.
    if (done || m_db.read_only())
        return;
    struct Old {
        QByteArray path;  // as stored: text, or a blob of a name that is not UTF-8
        bool blob;
        qint64 size;
        double mtime;
        QString category;
        double marked_at;
    };
    // The rows are gathered in memory first, so the cache's read is over before the write to the
    // marks file starts.
    QList<Old> old;
    cache.read([&] {
        {
            // Without the old table the list stays empty, but the note below is still written.
            sql::Use s(cache.prepare(SQL_HAS_OLD_MARKS));
            if (!cache.row(s.get(), "has_old_marks"))
                return;
        }
        sql::Use s(cache.prepare(SQL_OLD_MARKS));
        while (cache.row(s.get(), "old_marks")) {
            const QString category = sql::column_text(s.get(), 3);
            if (accepts(category))
                old << Old{sql::column_bytes(s.get(), 0), sqlite3_column_type(s.get(), 0) == SQLITE_BLOB,
                           sqlite3_column_int64(s.get(), 1),
                           sqlite3_column_double(s.get(), 2), category, sqlite3_column_double(s.get(), 4)};
        }
    });
    // Rows and note share one write, as in set(), so the note cannot stand without the marks it
    // vouches for.
    m_db.write(
        [&] {
            for (const Old &o : std::as_const(old)) {
                sql::Use s(m_db.prepare(SQL_TAKE_OVER));
                // The storage class has to be kept: SQLite never treats a blob and a text as
                // equal, so a path stored as the other kind would not be found again.
                if (o.blob)
                    sqlite3_bind_blob(s.get(), 1, o.path.constData(), int(o.path.size()), SQLITE_TRANSIENT);
                else
                    sqlite3_bind_text(s.get(), 1, o.path.constData(), int(o.path.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(s.get(), 2, o.size);
                sqlite3_bind_double(s.get(), 3, o.mtime);
                sql::bind_text(s.get(), 4, o.category);
                sqlite3_bind_double(s.get(), 5, o.marked_at);
                m_db.run(s.get(), "take_over_mark");
            }
            // Only the presence of this row is tested; the time in it is informative.
            sql::Use s(m_db.prepare(SQL_NOTE_TAKEN_OVER));
            sqlite3_bind_double(s.get(), 1, sql::now_seconds());
            m_db.run(s.get(), "note_marks_taken_over");
        },
        CacheDb::Statements::Several, CacheDb::Commit::Now);
}

}  // namespace bw
