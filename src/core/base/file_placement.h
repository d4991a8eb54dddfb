#pragma once

// Putting files into place without ever replacing one: exclusive copies and
// moves, free names, new files written whole. Every name a file is given here
// is taken with the operating system's no-replace rename, so a file that
// another process creates meanwhile is skipped, never overwritten.

#include "core/base/errors.h"
#include "core/base/fault_points.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>

namespace bw {

// What a placed copy looked like when it was made, so that a later undo can
// tell whether it is still the same file.
struct PlacedFile {
    QString path;
    qint64 size = -1;
    qint64 mtime_ms = 0;  // modification time, milliseconds since 1970 UTC
    QByteArray sha256;    // hex; empty when the content was not read
};

// Prefix of the program's temporaries; leftovers are removed by
// remove_leftover_temporaries.
inline const QString TEMP_PREFIX = QStringLiteral(".bw-");
inline const QString TEMP_SUFFIX = QStringLiteral(".part");

// Whether a name is in use; a dangling symbolic link counts, since an
// exclusive create would trip over it.
bool path_taken(const QString &path);

// The path itself when free, else the first free "{stem}_{NNN}{ext}".
QString unique_path(const QString &path);

// Called with the exact name just before each placement attempt, so a caller can
// record its intent first, with the content's sha256 (hex) when the file was
// copied (empty for a rename); it may throw to stop before the file is placed.
using BeforePlaceFn = std::function<void(const QString &dst, const QByteArray &sha256)>;

// Copies src to a verified, flushed temporary beside `wanted` and places it under
// `wanted` or, with pick_free, under the first free variant (retrying when
// another process takes the name meanwhile). Times and permissions travel.
PlacedFile copy_exclusive(const QString &src, const QString &wanted, bool pick_free,
                          const BeforePlaceFn &before_place = {});

// A rename where both names share a volume, else a copy as above followed by
// deleting the source (only after the copy is on the disk). Returns the final path.
PlacedFile move_exclusive(const QString &src, const QString &wanted, bool pick_free,
                          const BeforePlaceFn &before_place = {});

// Writes bytes to `path` whole: a temporary in the same folder is written,
// synced and checked, then renamed into place, over an existing file (or the
// target of a link under that name) only with `replace`; anything else under
// the name (a device, a FIFO, a folder, a link to none of those) is refused.
// On any failure the file at `path` is as it was, the temporary is gone and
// PlacementError gives the reason. Every file written for users goes through here.
void write_file_atomic(const QString &path, const QByteArray &bytes, bool replace);

// write_file_atomic without replace: a new file, never one that exists.
void write_new_file(const QString &path, const QByteArray &bytes);

// Deletes the program's temporaries (".bw-*.part") in `folder`, and below it
// when `below`; returns how many. Call only while holding the folder's lock.
int remove_leftover_temporaries(const QString &folder, bool below = true);

// Why a write to `file` just failed: Qt's text, or the system's where Qt has
// none (a short write). Call right after the failed call.
QString write_error_text(const QFile &file);

// Modification time in milliseconds and the sha256 (hex) of a file; false when
// it cannot be read.
bool file_fingerprint(const QString &path, qint64 *size, qint64 *mtime_ms, QByteArray *sha256);

}  // namespace bw
