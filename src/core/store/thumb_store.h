#pragma once

// Grid thumbnails (JPEG bytes) per path and modification time, the least
// recently used dropped beyond THUMB_LRU_MAX.

#include "core/store/cache_db.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace bw {

inline constexpr int THUMB_LRU_MAX = 20000;

class ThumbStore {
public:
    explicit ThumbStore(CacheDb &db) : m_db(db) {}

    // The thumbnail made for this mtime (refreshes its LRU time).
    std::optional<QByteArray> get(const QString &path, double mtime);
    // Stores a thumbnail; evicts the THUMB_LRU_MAX / 10 least recently used
    // rows when the table grows beyond THUMB_LRU_MAX.
    void put(const QString &path, double mtime, const QByteArray &jpeg);

private:
    // Counted once, then kept by put(); counting on every write cost O(n).
    qint64 rows();

    CacheDb &m_db;
    std::optional<qint64> m_rows;
    quint64 m_rows_generation = 0;  // the database's generation the count belongs to
};

}  // namespace bw
