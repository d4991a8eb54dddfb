#include "core/archive.h"

#include "core/classifier.h"
#include "core/constants.h"
#include "core/file_placement.h"
#include "core/i18n.h"
#include "core/scanner.h"
#include "platform/platform.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace bw {

namespace {

#ifdef _WIN32
constexpr Qt::CaseSensitivity PATH_CASE = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity PATH_CASE = Qt::CaseSensitive;
#endif

QChar sep()
{
    return QDir::separator();
}

QStringList split_path(const QString &path)
{
#ifdef _WIN32
    QString p = path;
    p.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return p.split(QLatin1Char('\\'));
#else
    return path.split(QLatin1Char('/'));
#endif
}

QString file_name_of(const QString &path)
{
    return split_path(path).constLast();
}

bool comps_equal(const QString &a, const QString &b)
{
    return a.compare(b, PATH_CASE) == 0;
}

QString parent_dir(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

void make_dirs(const QString &dir)
{
    if (!platform::make_path(dir))
        throw SorterError(QStringLiteral("Cannot create folder %1").arg(QDir::toNativeSeparators(dir)));
}

// Components after root, or nothing when path does not lie below root.
std::optional<QString> relative_below(const QString &path, const QString &root)
{
    QStringList root_c = split_path(root);
    while (root_c.size() > 1 && root_c.constLast().isEmpty())
        root_c.removeLast();
    const QStringList path_c = split_path(path);
    if (path_c.size() <= root_c.size())
        return std::nullopt;
    for (int i = 0; i < root_c.size(); ++i) {
        if (!comps_equal(root_c[i], path_c[i]))
            return std::nullopt;
    }
    QStringList rel;
    for (int i = root_c.size(); i < path_c.size(); ++i) {
        const QString &c = path_c[i];
        if (c.isEmpty() || c == QLatin1String("."))
            continue;
        if (c == QLatin1String(".."))
            return std::nullopt;
        rel << c;
    }
    if (rel.isEmpty())
        return std::nullopt;
    return rel.join(sep());
}

QString resolved_dir(const QString &log_folder)
{
    return log_folder.isEmpty() ? log_dir() : log_folder;
}

// Undo touches only files below the log's own archive folder; a damaged or
// edited log must not be able to delete or move anything else.
bool inside_archive(const QString &path, const QString &target_root)
{
    if (target_root.isEmpty() || path.isEmpty() || !QDir::isAbsolutePath(target_root) || !QDir::isAbsolutePath(path))
        return false;
    const QString root = join_path(target_root, ARCHIVE_ROOT_NAME);
    // Rejects ".." anywhere below the root as well as paths outside it.
    if (!relative_below(path, root))
        return false;
    // Resolve links in the folders: a linked folder inside the archive must not
    // lead the deletion elsewhere.
    const QString real_root = platform::canonical_path(root);
    const QString real_dir = platform::canonical_path(QFileInfo(path).absolutePath());
    if (real_root.isEmpty() || real_dir.isEmpty())
        return false;
    return real_dir.compare(real_root, PATH_CASE) == 0
           || real_dir.startsWith(real_root + QLatin1Char('/'), PATH_CASE);
}

}  // namespace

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
    if (prefix.isEmpty())
        return QString();
    bool all_empty = true;
    for (const QString &c : prefix)
        all_empty = all_empty && c.isEmpty();
    if (all_empty) {
#ifdef _WIN32
        return QString();  // different servers or drives
#else
        return QStringLiteral("/");
#endif
    }
    QString root = prefix.join(sep());
#ifdef _WIN32
    if (prefix.size() == 1 && root.endsWith(QLatin1Char(':')))
        root += sep();
#endif
    return root;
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

const QString LOCK_NAME = QStringLiteral(".brushwick.lock");

// One archive or undo at a time per data folder and per target: a second run
// would pick the same free names and undo could act on half-written state.
class RunLocks {
public:
    void acquire(const QString &folder)
    {
        make_dirs(folder);
        m_folders.push_back(std::make_unique<platform::HeldFolder>(folder));
        auto lock = std::make_unique<QLockFile>(join_path(m_folders.back()->path(), LOCK_NAME));
        // Only a lock whose process is gone is stale; a long run keeps its lock.
        lock->setStaleLockTime(0);
        if (!lock->tryLock(300)) {
            qint64 pid = 0;
            QString host;
            QString app;
            if (lock->error() == QLockFile::LockFailedError && lock->getLockInfo(&pid, &host, &app))
                throw SorterError(bw::tr(QStringLiteral("err_run_locked"), QDir::toNativeSeparators(folder), pid,
                                         host, app.isEmpty() ? APP_NAME : app));
            throw SorterError(bw::tr(QStringLiteral("err_run_lock_failed"), QDir::toNativeSeparators(folder)));
        }
        m_locks.push_back(std::move(lock));
    }

private:
    // Before the locks, which are released through these folders.
    std::vector<std::unique_ptr<platform::HeldFolder>> m_folders;
    std::vector<std::unique_ptr<QLockFile>> m_locks;
};

// The archive keeps each photo's path below the common root (or its name), so
// an entry is sound only when the archived path below its category folder is
// the tail of its source path, allowing the "_NNN" of a taken name.
bool tail_matches(const ArchiveLogEntry &e, const QString &target_root)
{
    const auto folder = CAT_FOLDERS.constFind(e.category);
    if (folder == CAT_FOLDERS.constEnd())
        return false;
    const QString cat_root = join_path(join_path(target_root, ARCHIVE_ROOT_NAME), *folder);
    const std::optional<QString> rel = relative_below(e.dst, cat_root);
    if (!rel)
        return false;
    const QStringList rel_c = split_path(*rel);
    const QStringList src_c = split_path(e.src);
    if (rel_c.size() >= src_c.size())
        return false;
    for (int i = 0; i + 1 < rel_c.size(); ++i) {
        if (!comps_equal(rel_c[i], src_c[src_c.size() - rel_c.size() + i]))
            return false;
    }
    const QString name = rel_c.constLast();
    const QString orig = src_c.constLast();
    if (comps_equal(name, orig))
        return true;
    // "{stem}_{NNN}{ext}" of the original name.
    const auto [stem, ext] = split_name(orig);
    if (name.size() < stem.size() + ext.size() + 4 || !name.startsWith(stem + QLatin1Char('_'), PATH_CASE)
        || !name.endsWith(ext, PATH_CASE))
        return false;
    const QString digits = name.mid(stem.size() + 1, name.size() - stem.size() - 1 - ext.size());
    return digits.size() >= 3 && std::all_of(digits.begin(), digits.end(), [](QChar c) { return c.isDigit(); });
}

// A copy may be deleted only while it is still what the run placed: size and
// time as recorded (and content, where the journal holds its hash), and the
// original is still there to keep.
void check_copy_deletable(const ArchiveLogEntry &e)
{
    const platform::PathInfo src(e.src);
    if (e.src.isEmpty() || !src.is_file())
        throw SorterError(QStringLiteral("kept: the original is gone"));
    const platform::PathInfo dst(e.dst);
    if (e.size >= 0) {
        if (dst.size() != e.size || dst.mtime_ms() != e.mtime_ms)
            throw SorterError(QStringLiteral("kept: changed since it was archived"));
        if (!e.sha256.isEmpty()) {
            QByteArray sha;
            if (!file_fingerprint(e.dst, nullptr, nullptr, &sha) || sha != e.sha256)
                throw SorterError(QStringLiteral("kept: changed since it was archived"));
        }
        return;
    }
    // Logs of earlier versions hold no record: the copy must still match its
    // original (copies keep the original's time; FAT keeps it to 2 s).
    if (src.size() != dst.size()
        || std::llabs(src.mtime_ms() - dst.mtime_ms()) > 2000)
        throw SorterError(QStringLiteral("kept: differs from the original"));
}

QString newest_run(const QString &logs)
{
    const QDir dir(logs);
    if (!dir.exists())
        return QString();
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    std::optional<QFileInfo> best;
    for (const QFileInfo &fi : entries) {
        const QString name = fi.fileName();
        if (!name.startsWith(QLatin1String("archive_"), Qt::CaseSensitive))
            continue;
        const bool log = name.endsWith(QLatin1String(".json"), Qt::CaseSensitive);
        const bool journal = name.endsWith(JOURNAL_EXT, Qt::CaseSensitive) && is_unfinished_journal(fi.filePath());
        if (!log && !journal)
            continue;
        // Names carry the time, so on equal modification times the later name
        // is the later run.
        if (!best || fi.lastModified() >= best->lastModified())
            best = fi;
    }
    return best ? QDir::toNativeSeparators(best->filePath()) : QString();
}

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

// Places one photo and records it. A failure of the photo goes to the summary
// and the run goes on; false when the journal failed, which must stop the run.
bool archive_one(const PhotoRecord &r, const PlaceTarget &to, ArchiveJournal &journal, ArchiveLog &log,
                 ArchiveSummary &summary)
{
    bool journal_failed = false;
    try {
        const QString wanted = build_dest(to.target, *r.category, r.path, to.root);
        make_dirs(parent_dir(wanted));
        const BeforePlaceFn intent = [&](const QString &dst) {
            try {
                journal.pending(r.path, dst, *r.category);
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
        summary.fail << (journal_failed ? PhotoFailure::of_log(e.text()) : PhotoFailure{r.path, e.text()});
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

    ArchiveSummary summary;
    ArchiveLog log;
    log.action = action;
    log.target_root = target;
    log.include_empty = include_empty;
    log.time = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    ArchiveJournal journal;
    journal.create(logs, log);
    fault_point("journal-created");

    for (int i = 0; i < total; ++i) {
        if (cancel && cancel())
            break;
        const PhotoRecord &r = taken[i];
        const bool journal_failed = !archive_one(r, PlaceTarget{target, root, action}, journal, log, summary);
        if (progress)
            progress(i + 1, total, file_name_of(r.path));
        // Without a record of the next action it could not be undone.
        if (journal_failed)
            break;
    }
    summary.moved = int(log.entries.size());
    journal.close();

    if (log.entries.isEmpty()) {
        // Nothing to undo: a log would only take the undo slot, and folders made
        // for the run would be left empty.
        QFile::remove(journal.path());
        locks.reset();
        if (!root_existed)
            platform::remove_dir(archive_root);
        if (!target_existed)
            platform::remove_dir(target);
        return summary;
    }
    write_run_logs(journal, log, summary);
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
    if (j.log.entries.isEmpty()) {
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

namespace {

// Reverts one entry of a log; throws Error when it is refused or fails. True
// when a move had already come back (an undo that was cut off).
bool undo_entry(const ArchiveLogEntry &e, const QString &target_root, UndoSummary &summary)
{
    if (!inside_archive(e.dst, target_root))
        throw SorterError(QStringLiteral("refused: not inside the archive folder of this log"));
    if (e.action == ACTION_MOVE) {
        if (!tail_matches(e, target_root) || e.src.isEmpty() || !QDir::isAbsolutePath(e.src))
            throw SorterError(QStringLiteral("refused: the archived path does not match its source"));
        if (!platform::PathInfo(e.dst).is_file()) {
            const platform::PathInfo src(e.src);
            if (e.size >= 0 && src.is_file() && src.size() == e.size && src.mtime_ms() == e.mtime_ms) {
                summary.restored << e.src;
                ++summary.reverted;
                return true;
            }
            throw SorterError(QStringLiteral("the archived file is gone"));
        }
        make_dirs(parent_dir(e.src));
        // A new photo under the original name stays; ours comes back beside it.
        const PlacedFile back = move_exclusive(e.dst, e.src, true);
        summary.restored << back.path;
        ++summary.reverted;
        return false;
    }
    if (path_taken(e.dst)) {
        check_copy_deletable(e);
        QString err;
        if (!platform::remove_file(e.dst, &err))
            throw SorterError(err);
    }
    ++summary.reverted;
    return false;
}

}  // namespace

UndoSummary undo_latest(const QString &log_folder, const ProgressFn &progress, const CancelFn &cancel)
{
    UndoSummary summary;
    const QString logs = resolved_dir(log_folder);
    RunLocks locks;
    locks.acquire(logs);
    const QString log_path = newest_run(logs);
    if (log_path.isEmpty()) {
        summary.no_log = true;
        summary.failed << PhotoFailure::of_run(QStringLiteral("no-log"));
        return summary;
    }
    const ArchiveLog log = read_run(log_path);
    const QString archive_root = join_path(log.target_root, ARCHIVE_ROOT_NAME);
    if (QDir::isAbsolutePath(log.target_root) && platform::PathInfo(archive_root).is_dir()) {
        locks.acquire(archive_root);
        remove_leftover_temporaries(archive_root);
    }

    ArchiveLog remaining = log;
    remaining.entries.clear();
    const int total = int(log.entries.size());
    for (int i = 0; i < total; ++i) {
        if (cancel && cancel()) {
            remaining.entries << log.entries.mid(i);
            break;
        }
        const ArchiveLogEntry &e = log.entries[i];
        bool already_back = false;
        try {
            already_back = undo_entry(e, log.target_root, summary);
        } catch (const Error &err) {
            summary.failed << PhotoFailure{e.dst, err.text()};
            remaining.entries << e;
        }
        if (progress)
            progress(i + 1, total, file_name_of(e.dst));
        if (already_back)
            continue;
        fault_point("undo-entry");
    }

    const QString stem = log_stem(log_path);
    if (remaining.entries.isEmpty()) {
        QFile::remove(stem + QLatin1String(".json"));
        QFile::remove(stem + QLatin1String(".csv"));
        QFile::remove(stem + JOURNAL_EXT);
    } else {
        // What could not be undone stays on record for the next attempt.
        write_logs(stem, remaining, true);
        rewrite_journal(stem, remaining);
    }
    summary.remaining = int(remaining.entries.size());
    return summary;
}

}  // namespace bw
