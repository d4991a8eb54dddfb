#pragma once

// Archiving sorted photos into category folders and undoing the latest
// archive run from its log. Plain functions over records; the worker threads
// live in tasks.h.

#include "core/archive/archive_log.h"
#include "core/base/file_placement.h"
#include "core/media/scanner.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace bw {

inline const QString ARCHIVE_ROOT_NAME = QStringLiteral("Brushwicked");

// The folder "logs" in the per-user data directory (LOG_DIR). A function, not a
// constant, because the data directory follows APPDATA at the time of the call.
QString log_dir();

struct ArchiveSummary {
    int ok = 0;
    PhotoFailures fail;     // per photo, then those of the log
    int already = 0;        // photos whose identical content was already in the archive, not placed again
    int moved = 0;          // number of log entries (== ok)
    int not_attempted = 0;  // photos left untouched because the journal failed
    QString log_json;       // empty when the run failed as a whole
    QString log_csv;
    QStringList set_aside;  // damaged journals renamed out of the way (set_aside_damaged_journals)
};

struct UndoSummary {
    int reverted = 0;
    PhotoFailures failed;   // per failed or refused entry (path: the archived file)
    int refused = 0;        // of `failed`, those kept by a safety rule rather than an error
    bool no_log = false;    // there was no run to undo; `failed` then says "no-log"
    QStringList restored;   // original paths back in place (a taken name gives a free one beside it)
    int remaining = 0;      // entries kept in the log for a later attempt
    QStringList set_aside;  // damaged journals renamed out of the way (set_aside_damaged_journals)
};

// An archive run that stopped (crash, kill, power cut) before writing its logs;
// its journal lists every file action it completed.
struct UnfinishedRun {
    QString journal;
    QString action;
    QString target_root;
    int entries = 0;
};

// (done, total, name): done is 1-based, name the file name of the item handled.
using ProgressFn = std::function<void(int done, int total, const QString &name)>;
// Returns true when the run is to stop before its next item.
using CancelFn = std::function<bool()>;

// Deepest folder holding every given photo; empty when there are none or they
// lie on different drives. Written as in the first path.
QString common_root(const QStringList &paths);

// target / ARCHIVE_ROOT_NAME / category folder / path relative to root (or the
// file name without a root). Throws SorterError for an unknown category.
QString build_dest(const QString &target, const QString &category, const QString &src, const QString &root);

// Copies or moves the categorised records into target. One run at a time per
// log folder and per target (a lock in each; a held lock throws SorterError
// naming its process). The run's journal is created before the first file
// action and records each one before and after it happens; the JSON and CSV
// logs are written from it at the end, and only when something was archived.
// A photo whose identical content (size, then every byte) already lies at
// the path it would get is not placed again; in a move its source is deleted
// then. Per-photo failures are listed in the summary and in the logs; a
// journal that cannot be written stops the run ("log :: ..."). An invalid action or an unusable log
// folder throws SorterError. A relative target is taken against the current
// folder, so that the log names absolute places. log_folder defaults to log_dir().
ArchiveSummary archive(const QList<PhotoRecord> &records, const QString &target,
                       const QString &action = ACTION_COPY, bool include_empty = false,
                       const ProgressFn &progress = {}, const CancelFn &cancel = {},
                       const QString &log_folder = QString());

// Newest run with something to undo, by modification time: a finished log
// "archive_*.json" or the journal of an unfinished run; nothing when there is none.
std::optional<QString> find_latest_log(const QString &log_folder = QString());

// Journals of runs that stopped before writing their logs, oldest first; none
// while a run holds the log folder (its journal is live).
QList<UnfinishedRun> find_unfinished_runs(const QString &log_folder = QString());
// Keeps what an unfinished run did: writes its logs from the journal, so undo
// can act on it later. Returns the JSON log written, empty when there was
// nothing to finish (no file action, or its own run finished it meanwhile).
QString finish_run(const QString &journal);

// Reverts the newest run's file actions; runs that changed nothing (only
// photos already archived by copy, or failures) are passed over. Each entry ends reverted, failed or
// refused. Only entries whose source lies below the run's source root (no "."
// or "..") and differs from its archived path are acted on. A move comes back
// (beside its original name when that is taken again) only when its archived
// path is the tail of its source; when the very same content is back at the
// original path already (an undo cut off), the archived duplicate goes. A copy
// is deleted only when the original path holds a regular file of its own, not
// a link, whose content hash equals the copy's and the one logged at archive
// time (cameras reuse names after a card is formatted). The log is deleted
// when nothing is left, otherwise rewritten with what remains; a rewrite that
// fails is listed as a failure of the log. Leftover temporaries of an undo cut
// off are removed from the source folders. A log that cannot be read throws
// SorterError and stays in place. A cancel stops it between two entries; those
// not reached stay in the log.
UndoSummary undo_latest(const QString &log_folder = QString(), const ProgressFn &progress = {},
                        const CancelFn &cancel = {});

}  // namespace bw
