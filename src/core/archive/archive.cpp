#include "core/archive/archive.h"

#include "core/archive/archive_paths.h"
#include "core/verdict/categories.h"
#include "core/base/constants.h"
#include "core/base/file_placement.h"
#include "core/base/i18n.h"
#include "core/media/scanner.h"
#include "platform/platform.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QCryptographicHash>
#include <QFileInfo>

#include <algorithm>
#include <optional>

namespace bw {

using namespace archive_paths;

QString log_dir()
{
    return join_path(user_data_dir(), QStringLiteral("logs"));
}

QString common_root(const QStringList &paths)
{
    if (paths.isEmpty())
        return QString();
    QStringList prefix = split_path(paths.first());
    prefix.removeLast();
    for (int i = 1; i < paths.size() && !prefix.isEmpty(); ++i) {
        QStringList comps = split_path(paths[i]);
        comps.removeLast();
        int n = 0;
        while (n < prefix.size() && n < comps.size() && comps_equal(prefix[n], comps[n]))
            ++n;
        prefix = prefix.mid(0, n);
    }
    return platform::folder_of_parts(prefix);
}

QString build_dest(const QString &target, const QString &category, const QString &src, const QString &root)
{
    const auto folder = CAT_FOLDERS.constFind(category);
    if (folder == CAT_FOLDERS.constEnd())
        throw SorterError(QStringLiteral("Unknown category: %1").arg(category));
    QString rel;
    if (!root.isEmpty())
        rel = relative_below(src, root).value_or(QString());
    if (rel.isEmpty())
        rel = file_name_of(src);
    // Such a name means something else to Windows (a device, or the name
    // without its trailing dot): the photo stays where it is.
    for (const QString &c : rel.split(sep(), Qt::SkipEmptyParts)) {
        if (!platform::name_usable(c))
            throw SorterError(QStringLiteral("%1 cannot be used as a name on this system").arg(c));
    }
    return join_path(join_path(join_path(target, ARCHIVE_ROOT_NAME), *folder), rel);
}

namespace {

// The records an archive takes: those with a category, empty ones on request.
QList<PhotoRecord> archivable(const QList<PhotoRecord> &records, bool include_empty)
{
    QList<PhotoRecord> taken;
    for (const PhotoRecord &r : records) {
        if (!r.category || !ALL_CATS.contains(*r.category))
            continue;
        if (*r.category == CAT_EMPTY && !include_empty)
            continue;
        taken << r;
    }
    return taken;
}

struct PlaceTarget {
    QString target;
    QString root;  // common root of the photos, kept below each category folder
    QString action;
};

constexpr qint64 COMPARE_CHUNK = 1 << 20;

// The sha256 (hex) of src when `archived` is a regular file of its own with
// the very same bytes; nothing otherwise.
std::optional<QByteArray> same_content(const QString &src, const QString &archived)
{
    const platform::PathInfo a(archived);
    const platform::PathInfo s(src);
    if (!a.is_file() || a.is_symlink() || !s.is_file() || a.size() != s.size() || platform::same_file(src, archived))
        return std::nullopt;
    QFile fs;
    QFile fa;
    if (!platform::open_file(fs, src, QIODevice::ReadOnly) || !platform::open_file(fa, archived, QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    while (true) {
        const QByteArray x = fs.read(COMPARE_CHUNK);
        const QByteArray y = fa.read(COMPARE_CHUNK);
        if (x != y || fs.error() != QFileDevice::NoError || fa.error() != QFileDevice::NoError)
            return std::nullopt;
        if (x.isEmpty())
            break;
        hash.addData(x);
    }
    return hash.result().toHex();
}

// A name the card's file system refused: the system only says "Operation not
// permitted" or "Invalid argument", the user needs to know what to rename.
QString with_card_hint(const QString &reason, const QString &wanted, const QString &target)
{
    const QString rel = archive_paths::relative_below(wanted, target).value_or(file_name_of(wanted));
    for (const QString &c : rel.split(sep(), Qt::SkipEmptyParts)) {
        if (!platform::fits_memory_card(c))
            return reason + QStringLiteral(" (") + bw::tr(QStringLiteral("arch_card_name"), c) + QLatin1Char(')');
    }
    return reason;
}

// Places one photo and records it. A failure of the photo goes to the summary
// and the run goes on; false when the journal failed, which must stop the run.
bool archive_one(const PhotoRecord &r, const PlaceTarget &to, ArchiveJournal &journal, ArchiveLog &log,
                 ArchiveSummary &summary)
{
    bool journal_failed = false;
    QString wanted;
    try {
        wanted = build_dest(to.target, *r.category, r.path, to.root);
        if (const std::optional<QByteArray> sha = same_content(r.path, wanted)) {
            ArchiveLogEntry entry(r.path, wanted, *r.category, to.action);
            entry.sha256 = *sha;
            entry.size = platform::PathInfo(wanted).size();
            // On record before the source goes, so undo can bring it back.
            journal_failed = true;
            journal.already(entry);
            journal_failed = false;
            fault_point("already-recorded");
            if (to.action == ACTION_MOVE) {
                QString err;
                if (!platform::remove_file(r.path, &err))
                    throw PlacementError(err);
            }
            log.already << entry;
            ++summary.already;
            return true;
        }
        const QStringList made = missing_dirs(parent_dir(wanted));
        if (!made.isEmpty()) {
            // On record before they exist, so an undo after a kill finds them too.
            journal_failed = true;
            journal.created(made);
            journal_failed = false;
            log.created_dirs << made;
        }
        make_dirs(parent_dir(wanted));
        const BeforePlaceFn intent = [&](const QString &dst, const QByteArray &sha256) {
            try {
                journal.pending(r.path, dst, *r.category, sha256);
            } catch (const SorterError &) {
                journal_failed = true;
                throw;
            }
        };
        const PlacedFile placed = to.action == ACTION_MOVE ? move_exclusive(r.path, wanted, true, intent)
                                                           : copy_exclusive(r.path, wanted, true, intent);
        ArchiveLogEntry entry(r.path, placed.path, *r.category, to.action);
        entry.size = placed.size;
        entry.mtime_ms = placed.mtime_ms;
        entry.sha256 = placed.sha256;
        log.entries << entry;
        ++summary.ok;
        journal_failed = true;
        journal.done(entry);
        journal_failed = false;
        fault_point("journal-done");
    } catch (const Error &e) {
        if (journal_failed) {
            summary.fail << PhotoFailure::of_log(e.text());
            return false;
        }
        ArchiveLogEntry failed(r.path, wanted, *r.category, to.action);
        failed.reason = dynamic_cast<const PlacementError *>(&e) && !wanted.isEmpty()
                            ? with_card_hint(e.text(), wanted, to.target)
                            : e.text();
        summary.fail << PhotoFailure{r.path, failed.reason};
        log.failed << failed;
        try {
            journal.failed(failed);
        } catch (const SorterError &) {
            // Not needed to undo anything; the next action's record stops the run.
        }
    }
    return !journal_failed;
}

// The JSON and CSV logs of a run that archived something.
void write_run_logs(const ArchiveJournal &journal, const ArchiveLog &log, ArchiveSummary &summary)
{
    try {
        write_logs(journal.stem(), log, false);
        summary.log_json = journal.stem() + QLatin1String(".json");
        summary.log_csv = journal.stem() + QLatin1String(".csv");
        rewrite_journal(journal.stem(), log);
    } catch (const SorterError &e) {
        // The journal stays: undo and the next start can still act on it.
        summary.fail << PhotoFailure::of_log(e.text());
        if (!QFileInfo::exists(journal.stem() + QLatin1String(".csv")))
            QFile::remove(journal.stem() + QLatin1String(".json"));
    }
}

}  // namespace

ArchiveSummary archive(const QList<PhotoRecord> &records, const QString &given_target, const QString &action,
                       bool include_empty, const ProgressFn &progress, const CancelFn &cancel,
                       const QString &log_folder)
{
    if (action != ACTION_COPY && action != ACTION_MOVE)
        throw SorterError(QStringLiteral("Invalid action: %1").arg(action));
    // A relative target (typed on a command line) would leave paths in the log
    // that name other places once the current folder changes, and undo could
    // neither find nor accept them. An absolute one is kept as given.
    const QString target = QDir::isAbsolutePath(given_target) ? given_target : platform::normalize_path(given_target);

    const QList<PhotoRecord> taken = archivable(records, include_empty);
    const int total = int(taken.size());
    QStringList paths;
    for (const PhotoRecord &r : taken)
        paths << r.path;
    const QString root = common_root(paths);

    const QString logs = resolved_dir(log_folder);
    const QString archive_root = join_path(target, ARCHIVE_ROOT_NAME);
    const bool target_existed = platform::PathInfo(target).is_dir();
    const bool root_existed = platform::PathInfo(archive_root).is_dir();
    std::optional<RunLocks> locks(std::in_place);
    locks->acquire(logs);
    locks->acquire(archive_root);
    remove_leftover_temporaries(archive_root);
    ArchiveLog log;
    // Folders made for a run that archives nothing are not left behind empty.
    const auto remove_new_folders = [&] {
        locks.reset();
        remove_empty_created(log.created_dirs, target);
        if (!root_existed)
            platform::remove_dir(archive_root);
        if (!target_existed)
            platform::remove_dir(target);
    };

    ArchiveSummary summary;
    // Logs are written through temporaries too; a killed run may have left one.
    remove_leftover_temporaries(logs, false);
    summary.set_aside = set_aside_damaged_journals(logs);
    log.action = action;
    log.target_root = target;
    log.source_root = root;
    log.include_empty = include_empty;
    log.time = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    ArchiveJournal journal;
    QStringList made_here;
    if (!target_existed)
        made_here << QDir::toNativeSeparators(target);
    if (!root_existed)
        made_here << QDir::toNativeSeparators(archive_root);
    try {
        journal.create(logs, log);
    } catch (const SorterError &) {
        remove_new_folders();
        throw;
    }
    try {
        if (!made_here.isEmpty())
            journal.created(made_here);
    } catch (const SorterError &) {
        // Nothing was placed yet: a journal that cannot take a line is no record.
        journal.close();
        QFile::remove(journal.path());
        remove_new_folders();
        throw;
    }
    log.created_dirs = made_here;
    fault_point("journal-created");

    for (int i = 0; i < total; ++i) {
        if (cancel && cancel())
            break;
        const PhotoRecord &r = taken[i];
        const int ok_before = summary.ok;
        const bool journal_failed = !archive_one(r, PlaceTarget{target, root, action}, journal, log, summary);
        if (progress)
            progress(i + 1, total, file_name_of(r.path));
        // Without a record of the next action it could not be undone.
        if (journal_failed) {
            summary.not_attempted = total - i - (summary.ok > ok_before ? 1 : 0);
            break;
        }
    }
    summary.moved = int(log.entries.size());
    journal.close();

    if (log.entries.isEmpty() && log.already.isEmpty() && log.failed.isEmpty()) {
        // Nothing to undo: a log would only take the undo slot.
        QFile::remove(journal.path());
        remove_new_folders();
        return summary;
    }
    write_run_logs(journal, log, summary);
    // A category folder made for photos that all failed stays out of the
    // target; after the locks, whose files live in the archive folder.
    locks.reset();
    remove_empty_created(log.created_dirs, target);
    return summary;
}

QList<UnfinishedRun> find_unfinished_runs(const QString &log_folder)
{
    QList<UnfinishedRun> out;
    const QDir dir(resolved_dir(log_folder));
    // While a run holds the folder its journal is live, not abandoned.
    QLockFile probe(join_path(dir.path(), LOCK_NAME));
    probe.setStaleLockTime(0);
    if (dir.exists() && !probe.tryLock(0))
        return out;
    const QFileInfoList entries =
        dir.entryInfoList({QStringLiteral("archive_*") + JOURNAL_EXT}, QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo &fi : entries) {
        if (!is_unfinished_journal(fi.filePath()))
            continue;
        const JournalRead j = read_journal(fi.filePath());
        out << UnfinishedRun{QDir::toNativeSeparators(fi.filePath()), j.log.action, j.log.target_root,
                             int(j.log.entries.size())};
    }
    return out;
}

QString finish_run(const QString &journal_path)
{
    const QString logs = QFileInfo(journal_path).absolutePath();
    RunLocks locks;
    locks.acquire(logs);
    // Its own run may have finished it while we waited for the lock.
    if (!QFileInfo::exists(journal_path) || !is_unfinished_journal(journal_path))
        return QString();
    const JournalRead j = read_journal(journal_path);
    if (!j.valid)
        throw SorterError(QStringLiteral("%1 :: not a journal").arg(journal_path));
    const QString stem = log_stem(journal_path);
    if (j.log.entries.isEmpty() && j.log.already.isEmpty() && j.log.failed.isEmpty()) {
        QFile::remove(journal_path);
        return QString();
    }
    write_logs(stem, j.log, false);
    rewrite_journal(stem, j.log);
    return stem + QLatin1String(".json");
}

std::optional<QString> find_latest_log(const QString &log_folder)
{
    const QString path = newest_run(resolved_dir(log_folder));
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

}  // namespace bw
