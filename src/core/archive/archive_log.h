#pragma once

// The record of an archive run, written as it happens and read back by undo:
// the journal (one JSON object a line, on the disk before each next file
// action) and the JSON and CSV logs written from it at the end. One type,
// ArchiveLog, is what every one of them is written from and read into.

#include "core/base/errors.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class QIODevice;
class QJsonObject;

namespace bw {

inline const QString ACTION_COPY = QStringLiteral("copy");
inline const QString ACTION_MOVE = QStringLiteral("move");
inline const QString JOURNAL_EXT = QStringLiteral(".journal");

struct ArchiveLogEntry {
    ArchiveLogEntry() = default;
    ArchiveLogEntry(QString src_, QString dst_, QString category_, QString action_)
        : src(std::move(src_)), dst(std::move(dst_)), category(std::move(category_)), action(std::move(action_))
    {
    }

    QString src;
    QString dst;
    QString category;
    QString action;
    // What the placed file looked like: size -1 when unknown (kept in the
    // run's journal), and the content's sha256 in hex, taken while it was
    // copied (in the journal and the JSON log; empty for a rename).
    qint64 size = -1;
    qint64 mtime_ms = 0;
    QByteArray sha256;
    // Why the photo was not archived (failed entries only).
    QString reason;
};

struct ArchiveLog {
    QString time;         // "%Y%m%d_%H%M%S", local time
    QString action;       // "copy" or "move"
    QString target_root;  // the target folder as given
    QString source_root;  // deepest folder holding every photo of the run; empty when unknown
    bool include_empty = false;
    QList<ArchiveLogEntry> entries;
    // Photos whose identical content was already at their place in the
    // archive (dst), so nothing was placed; in a move the source was deleted
    // after a byte-for-byte check, and undo copies it back. Kept apart from
    // `entries`, which older versions' undo reads, so that they never act on
    // a file an earlier run placed.
    QList<ArchiveLogEntry> already;
    // Photos whose file action failed, with the reason; nothing to undo.
    QList<ArchiveLogEntry> failed;
    // Folders the run made, each before anything went into it; kept in the
    // journal only, so the JSON and CSV logs read as they always have. Undo
    // removes those it leaves empty.
    QStringList created_dirs;
};

// Append-only record of a running archive; each line is synced before the
// call returns. Every call throws SorterError when the disk refuses it.
class ArchiveJournal {
public:
    // Takes the first free "archive_{time}[_NNN]" name in `logs` (free as log
    // and as journal) and writes the run's head.
    void create(const QString &logs, const ArchiveLog &head);
    // The intent to place src at dst, before the file action, with the
    // content's sha256 when it was copied.
    void pending(const QString &src, const QString &dst, const QString &category, const QByteArray &sha256);
    // The action done, with what the placed file looked like.
    void done(const ArchiveLogEntry &e);
    // Folders about to be made (or just made) for the run, parents first.
    void created(const QStringList &dirs);
    // A photo found already archived, before its source is deleted (a move).
    void already(const ArchiveLogEntry &e);
    // A photo whose file action failed.
    void failed(const ArchiveLogEntry &e);
    void close() { m_file.close(); }
    // The run's path without extension; its logs take ".json" and ".csv".
    QString stem() const { return m_stem; }
    QString path() const { return m_file.fileName(); }

private:
    void append(const QJsonObject &o);

    QFile m_file;
    QString m_stem;
};

struct JournalRead {
    ArchiveLog log;
    bool valid = false;     // a journal head was found
    bool finished = false;  // its run wrote its logs
};

// Reads a journal; a torn last line (the crash itself) is ignored. Pending
// actions without their "done" line are settled by what is on the disk.
JournalRead read_journal(const QString &path);
// A journal with a head whose run neither wrote its JSON log nor marked
// itself finished.
bool is_unfinished_journal(const QString &journal);
// Renames each journal in `logs` without a complete head line (empty, torn
// or overwritten: a run that could not even start writing it) to
// "{name}.damaged-{time}", so that it never stands in the way of undo or the
// next run. Returns the new names. Call only while holding the folder's lock.
QStringList set_aside_damaged_journals(const QString &logs);
// The path without its extension.
QString log_stem(const QString &path);

// Writes (or, with replace, rewrites) the JSON and CSV logs of a run at
// stem + ".json" / ".csv", each whole or not at all. Throws SorterError.
void write_logs(const QString &stem, const ArchiveLog &log, bool replace);
// Rewrites the journal so that it holds exactly the entries of `log`, whole
// or not at all. Throws SorterError.
void rewrite_journal(const QString &stem, const ArchiveLog &log);
// Reads a finished log (its JSON, with what its journal adds; the journal
// alone when the JSON is cut short or damaged) or an unfinished journal.
// Throws SorterError for a log that cannot be read.
ArchiveLog read_run(const QString &path);

// What undo would act on: the placed files, and the sources a move deleted
// because their copy was already archived.
int undoable_count(const ArchiveLog &log);
// undoable_count of a log or journal; 0 when it cannot be read.
int count_log_entries(const QString &log_path);
// The run a log or journal records; nothing when it cannot be read.
std::optional<ArchiveLog> read_archive_log(const QString &log_path);

// Exact byte writers of the two logs. They throw SorterError when the device
// refuses a write.
void write_log_json(QIODevice &out, const ArchiveLog &log);
void write_log_csv(QIODevice &out, const ArchiveLog &log);

}  // namespace bw
