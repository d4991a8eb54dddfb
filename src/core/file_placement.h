#pragma once

// Putting files into place without ever replacing one: exclusive copies and
// moves, free names, new files written whole. Every name a file is given here
// is taken with the operating system's no-replace rename, so a file that
// another process creates meanwhile is skipped, never overwritten.

#include "core/errors.h"

#include <QByteArray>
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
// record its intent first; it may throw to stop before the file is placed.
using BeforePlaceFn = std::function<void(const QString &dst)>;

// Copies src to a verified, flushed temporary beside `wanted` and places it under
// `wanted` or, with pick_free, under the first free variant (retrying when
// another process takes the name meanwhile). Times and permissions travel.
PlacedFile copy_exclusive(const QString &src, const QString &wanted, bool pick_free,
                          const BeforePlaceFn &before_place = {});

// A rename where both names share a volume, else a copy as above followed by
// deleting the source (only after the copy is on the disk). Returns the final path.
PlacedFile move_exclusive(const QString &src, const QString &wanted, bool pick_free,
                          const BeforePlaceFn &before_place = {});

// Writes bytes to a new file at path through a temporary in the same folder; the
// file never exists half-written and an existing one is never replaced.
void write_new_file(const QString &path, const QByteArray &bytes);

// Deletes the program's temporaries (".bw-*.part") below `folder`; returns how
// many. Call only while holding the folder's lock.
int remove_leftover_temporaries(const QString &folder);

// Modification time in milliseconds and the sha256 (hex) of a file; false when
// it cannot be read.
bool file_fingerprint(const QString &path, qint64 *size, qint64 *mtime_ms, QByteArray *sha256);

// Test seam: called with a name at each step of a file action where a crash
// would leave a distinct state ("temp-written", "placed", "source-removed").
using FaultHook = void (*)(const char *point);
void set_fault_hook(FaultHook hook);
void fault_point(const char *point);

}  // namespace bw
