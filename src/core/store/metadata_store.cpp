/*
 * Stores photo metadata and small named values as rows of the cache, each class working through
 * the CacheDb it was given. A metadata row is returned only while the photo's size and mtime match
 * those stored with it; otherwise the caller gets nothing, and the next put for that path replaces
 * the row. Fields that are unknown are kept as NULL, so they come back as unset and not as zero.
 */
#include "core/store/metadata_store.h"

#include <sqlite3.h>

namespace bw {

namespace {

const char *const SQL_GET_PHOTO_META =
    "SELECT size, mtime, taken, utc_offset, time_source, make, model, width, height, latitude, longitude "
    "FROM photo_meta WHERE path=?";
const char *const SQL_PUT_PHOTO_META =
    "INSERT OR REPLACE INTO photo_meta "
    "(path,size,mtime,taken,utc_offset,time_source,make,model,width,height,latitude,longitude) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?)";
const char *const SQL_GET_VALUE = "SELECT value FROM meta WHERE key=?";
const char *const SQL_SET_VALUE = "INSERT OR REPLACE INTO meta (key,value) VALUES (?,?)";

// The reader cuts this text at fixed places: in 2024-05-06T07:08:09.123 the date is the first 10
// characters and the time starts at index 11. Both sides have to change together.
const QString TAKEN_FORMAT = QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz");

// Relies on the column order of SQL_GET_PHOTO_META, where size and mtime come first and the
// metadata starts at column 2.
PhotoMetadata metadata_of_row(sqlite3_stmt *s)
{
    PhotoMetadata md;
    const QString taken = sql::column_text(s, 2);
    if (!taken.isEmpty()) {
        // Date and time apart: a wall-clock time in the local DST gap must come back unchanged.
        const QDate date = QDate::fromString(taken.left(10), Qt::ISODate);
        const QTime time = QTime::fromString(taken.mid(11), QStringLiteral("HH:mm:ss.zzz"));
        if (date.isValid() && time.isValid())
            md.taken = QDateTime(date, time, Qt::UTC);
    }
    if (sqlite3_column_type(s, 3) != SQLITE_NULL)
        md.utc_offset = int(sqlite3_column_int64(s, 3));
    // Without a usable capture time its source means nothing, so it is dropped too.
    md.time_source = md.taken.isValid() ? sql::column_text(s, 4) : QString();
    md.make = sql::column_text(s, 5);
    md.model = sql::column_text(s, 6);
    md.width = int(sqlite3_column_int64(s, 7));
    md.height = int(sqlite3_column_int64(s, 8));
    // A place needs both coordinates; one alone is ignored here and not stored by put.
    if (sqlite3_column_type(s, 9) != SQLITE_NULL && sqlite3_column_type(s, 10) != SQLITE_NULL) {
        md.latitude = sqlite3_column_double(s, 9);
        md.longitude = sqlite3_column_double(s, 10);
    }
    return md;
}

}  // namespace

std::optional<PhotoMetadata> MetadataStore::get(const PhotoKey &photo)
{
    return m_db.read([&]() -> std::optional<PhotoMetadata> {
        sql::Use s(m_db.prepare(SQL_GET_PHOTO_META));
        sql::bind_path(s.get(), 1, photo.path);
        if (!m_db.row(s.get(), "get_metadata"))
            return std::nullopt;
        if (!sql::same_file(s.get(), 0, photo))
            return std::nullopt;
        return metadata_of_row(s.get());
    });
}

void MetadataStore::put(const PhotoKey &photo, const PhotoMetadata &md)
{
    m_db.write([&] {
        sql::Use s(m_db.prepare(SQL_PUT_PHOTO_META));
        sql::bind_path(s.get(), 1, photo.path);
        sqlite3_bind_int64(s.get(), 2, photo.size);
        sqlite3_bind_double(s.get(), 3, photo.mtime);
        // Parameters skipped here and below stay unbound, which SQLite stores as NULL; this needs
        // a statement that carries no earlier bindings.
        if (md.taken.isValid())
            sql::bind_text(s.get(), 4, md.taken.toString(TAKEN_FORMAT));
        // Tests whether an offset is present, not its value, so an offset of 0 is stored.
        if (md.utc_offset)
            sqlite3_bind_int64(s.get(), 5, *md.utc_offset);
        sql::bind_text(s.get(), 6, md.time_source);
        sql::bind_text(s.get(), 7, md.make);
        sql::bind_text(s.get(), 8, md.model);
        sqlite3_bind_int64(s.get(), 9, md.width);
        sqlite3_bind_int64(s.get(), 10, md.height);
        if (md.latitude && md.longitude) {
            sqlite3_bind_double(s.get(), 11, *md.latitude);
            sqlite3_bind_double(s.get(), 12, *md.longitude);
        }
        m_db.run(s.get(), "put_metadata");
    });
}

std::optional<QString> ValueStore::get(const QString &key)
{
    return m_db.read([&]() -> std::optional<QString> {
        sql::Use s(m_db.prepare(SQL_GET_VALUE));
        sql::bind_text(s.get(), 1, key);
        // A missing key gives nullopt, which callers can tell from a key stored with an empty
        // value.
        if (!m_db.row(s.get(), "get_meta"))
            return std::nullopt;
        return sql::column_text(s.get(), 0);
    });
}

void ValueStore::set(const QString &key, const QString &value)
{
    m_db.write([&] {
        sql::Use s(m_db.prepare(SQL_SET_VALUE));
        sql::bind_text(s.get(), 1, key);
        sql::bind_text(s.get(), 2, value);
        m_db.run(s.get(), "set_meta");
    });
}

}  // namespace bw
