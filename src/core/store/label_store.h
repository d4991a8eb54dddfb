#pragma once

// Categories set by hand: the user's own work, kept in a database file of
// their own beside the cache (marks.db), so that losing or setting aside the
// cache loses no mark. They win over every model's result, whatever model,
// look or engine revision.
//
// A mark belongs to the photo's content, not to its path: it is kept with a
// fingerprint of the file (see content_fingerprint), so the same photo met at
// another path (an archive's copy, a move by the program or outside it, an
// undo) carries it, while a file replaced under the same name loses it. The
// path, size and time of the file as marked find it without reading it.

#include "core/store/cache_db.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct sqlite3_stmt;

namespace bw {

// sha256 over the file's size, its first and its last 64 KiB, in hex: a
// photo's identity that survives copies, moves and renames, and is read in
// two short reads whatever the file's size. Empty when the file cannot be read.
QString content_fingerprint(const QString &path);

// The marks' file for a cache file: marks.db beside cache.db; beside another
// name, that name with ".marks" before its extension.
QString marks_path_for(const QString &cache_path);

// The marks' file layout for CacheDb.
const DbLayout &marks_layout();

class LabelStore {
public:
    explicit LabelStore(CacheDb &marks) : m_db(marks) {}

    // The categories a label may hold: those the window's keys set.
    static bool accepts(const QString &category);

    std::optional<QString> get(const PhotoKey &photo);
    // Sets or replaces the photos' labels, all or none, and those of every
    // copy of the same content: they are in the file when the call returns,
    // else CacheError says why. A category that accepts() refuses is ignored.
    void set(const QList<PhotoKey> &photos, const QString &category);
    void set(const PhotoKey &photo, const QString &category) { set(QList<PhotoKey>{photo}, category); }
    // Removes the labels of the paths, whatever file each was made for, and
    // of the copies of their content; how many of the paths had one.
    int clear(const QStringList &paths);
    bool clear(const QString &path) { return clear(QStringList{path}) > 0; }

    // Takes over the marks an older cache holds in its own file (its
    // manual_labels table), once per marks file; they are left in the cache
    // for an older version of the program. Marks of this file win.
    void take_over_from(CacheDb &cache);

private:
    // The fingerprint of a mark found by path but kept before fingerprints
    // were: filled in now, when it can be; never fails the read.
    void remember_fingerprint(const PhotoKey &photo);

    CacheDb &m_db;
};

}  // namespace bw
