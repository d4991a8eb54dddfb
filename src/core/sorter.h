#pragma once

// Archiving sorted photos into category folders, undoing the latest archive run
// from its log, and the results CSV. Plain functions over records; the worker
// threads live in file_workers.h.

#include "core/scanner.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>

class QIODevice;

namespace bw {

inline const QString ARCHIVE_ROOT_NAME = QStringLiteral("Brushwicked");
inline const QString ACTION_COPY = QStringLiteral("copy");
inline const QString ACTION_MOVE = QStringLiteral("move");

// The folder "logs" in the per-user data directory (LOG_DIR). A function, not a
// constant, because the data directory follows APPDATA at the time of the call.
QString log_dir();

// A failure that ends a whole operation; what() / text() is meant for the user.
class SorterError : public std::runtime_error {
public:
    explicit SorterError(const QString &text);
    QString text() const { return m_text; }

private:
    QString m_text;
};

struct ArchiveLogEntry {
    QString src;
    QString dst;
    QString category;
    QString action;
};

struct ArchiveLog {
    QString time;         // "%Y%m%d_%H%M%S", local time
    QString action;       // "copy" or "move"
    QString target_root;  // the target folder as given
    bool include_empty = false;
    QList<ArchiveLogEntry> entries;
};

struct ArchiveSummary {
    int ok = 0;
    QStringList fail;  // "{0} :: {1}" per failure, "log :: {0}" for log failures
    int moved = 0;     // number of log entries (== ok)
    QString log_json;  // empty when the run failed as a whole
    QString log_csv;
};

struct UndoSummary {
    int reverted = 0;
    QStringList failed;  // "{0} :: {1}" per failure; just "no-log" without a log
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

// The path itself when free, else the first free "{stem}_{NNN}{ext}".
QString unique_path(const QString &path);

// Copies or moves the categorised records into target. Per-photo failures are
// listed in the summary; an invalid action or an unusable log folder throws
// SorterError. A relative target is taken against the current folder, so that
// the log names absolute places. log_folder defaults to log_dir().
ArchiveSummary archive(const QList<PhotoRecord> &records, const QString &target,
                       const QString &action = ACTION_COPY, bool include_empty = false,
                       const ProgressFn &progress = {}, const CancelFn &cancel = {},
                       const QString &log_folder = QString());

// Newest "archive_*.json" by modification time; nothing when there is none.
std::optional<QString> find_latest_log(const QString &log_folder = QString());

// Number of entries of a JSON log; 0 when it cannot be read.
int count_log_entries(const QString &log_path);

// Reverts the newest log's file actions and deletes the log pair. A log that
// cannot be read or parsed throws SorterError and stays in place.
UndoSummary undo_latest(const QString &log_folder = QString(), const ProgressFn &progress = {});

// Writes the results CSV (created or replaced atomically) and returns out_path.
// Throws SorterError with the system's description on failure.
QString export_csv(const QList<PhotoRecord> &records, const QString &out_path);

// Exact byte writers, shared by the file functions above. They throw SorterError
// when the device refuses a write.
void write_log_json(QIODevice &out, const ArchiveLog &log);
void write_log_csv(QIODevice &out, const ArchiveLog &log);
void write_results_csv(QIODevice &out, const QList<PhotoRecord> &records);

}  // namespace bw
