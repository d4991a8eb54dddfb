#pragma once

// Categories set by hand. They are kept apart from the models' results and
// win over every one of them, whatever model, look or engine revision.
// A label belongs to the photo as it was marked: a file replaced under the
// same name (another size or time) loses it, while the same files met again
// (a card put back in) keep it.

#include "core/store/cache_db.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace bw {

class LabelStore {
public:
    explicit LabelStore(CacheDb &db) : m_db(db) {}

    // The categories a label may hold: those the window's keys set.
    static bool accepts(const QString &category);

    std::optional<QString> get(const PhotoKey &photo);
    // Sets or replaces the photos' labels, all or none: they are in the file
    // when the call returns (a batch going on is committed with them), else
    // CacheError says why. A category that accepts() refuses is ignored.
    void set(const QList<PhotoKey> &photos, const QString &category);
    void set(const PhotoKey &photo, const QString &category) { set(QList<PhotoKey>{photo}, category); }
    // Removes the labels of the paths, whatever file each was made for, as
    // set() stores them; how many there were.
    int clear(const QStringList &paths);
    bool clear(const QString &path) { return clear(QStringList{path}) > 0; }

    // The label in columns size, mtime, category from `first` on, when it is the photo's.
    static std::optional<QString> from_row(sqlite3_stmt *s, int first, const PhotoKey &photo);

private:
    CacheDb &m_db;
};

}  // namespace bw
