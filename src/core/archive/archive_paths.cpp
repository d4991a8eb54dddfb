/*
 * Decides which paths belong to an archive, makes and removes its folders, locks folders for a run
 * and picks the run that undo starts from. Paths are compared component by component, and
 * relative_below is the containment test that remove_empty_created and undo's own checks rest on.
 * missing_dirs has to be asked before make_dirs, since afterwards nothing is missing. Undo locks
 * the log folder before newest_run reads it.
 */
#include "core/archive/archive_paths.h"

#include "core/archive/archive.h"
#include "core/archive/archive_log.h"
#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/i18n.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace bw::archive_paths {

QChar sep()
{
    return QDir::separator();
}

QStringList split_path(const QString &path)
{
    return platform::split_path(path);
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

// Climbs from dir to the first folder that exists, prepending each step: with /a present, /a/b/c
// gives /a/b, then /a/b/c.
QStringList missing_dirs(const QString &dir)
{
    QStringList missing;
    QString at = QDir::cleanPath(dir);
    while (!at.isEmpty() && !platform::PathInfo(at).exists()) {
        missing.prepend(QDir::toNativeSeparators(at));
        const QString up = QFileInfo(at).path();
        // A root is its own parent, so without this stop a missing drive would loop forever.
        if (up == at)
            break;
        at = up;
    }
    return missing;
}

void remove_empty_created(const QStringList &created, const QString &target_root)
{
    if (target_root.isEmpty() || !QDir::isAbsolutePath(target_root))
        return;
    QStringList ours;
    for (const QString &dir : created) {
        // The equality test is needed because relative_below returns nothing for the root itself.
        if (comps_equal(QDir::cleanPath(dir), QDir::cleanPath(target_root)) || relative_below(dir, target_root))
            ours << dir;
    }
    // Deeper first: a parent is empty only once its children are gone.
    std::sort(ours.begin(), ours.end(), [](const QString &a, const QString &b) {
        return split_path(a).size() > split_path(b).size();
    });
    // Emptiness is not tested here: remove_dir has to leave a folder with contents alone.
    for (const QString &dir : std::as_const(ours))
        platform::remove_dir(dir);
}

// Components after root, or nothing when path does not lie below root.
std::optional<QString> relative_below(const QString &path, const QString &root)
{
    QStringList root_c = split_path(root);
    // A trailing separator leaves an empty last component that would match nothing in path; one
    // component is kept so that the list never runs empty.
    while (root_c.size() > 1 && root_c.constLast().isEmpty())
        root_c.removeLast();
    const QStringList path_c = split_path(path);
    if (path_c.size() <= root_c.size())
        return std::nullopt;
    for (int i = 0; i < root_c.size(); ++i) {
        // Whole components are compared, so /a/bc does not count as below /a/b.
        if (!comps_equal(root_c[i], path_c[i]))
            return std::nullopt;
    }
    QStringList rel;
    for (int i = root_c.size(); i < path_c.size(); ++i) {
        const QString &c = path_c[i];
        if (c.isEmpty() || c == QLatin1String("."))
            continue;
        // Refused even where it would stay inside: /a/b/../c below /a gives nothing, while /a/./b
        // gives b.
        if (c == QLatin1String(".."))
            return std::nullopt;
        rel << c;
    }
    // Reached by a path such as the root with a trailing separator, which is longer but names
    // nothing below it.
    if (rel.isEmpty())
        return std::nullopt;
    return rel.join(sep());
}

QString resolved_dir(const QString &log_folder)
{
    return log_folder.isEmpty() ? log_dir() : log_folder;
}

const QString LOCK_NAME = QStringLiteral(".brushwick.lock");

// The folder must exist first, as the lock file lives in it. Each call adds a lock, and all are
// held until this object is destroyed.
void RunLocks::acquire(const QString &folder)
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
        // The holder can be named only when the lock is taken and its details are readable; other
        // failures, such as a denied write, get the general message.
        if (lock->error() == QLockFile::LockFailedError && lock->getLockInfo(&pid, &host, &app))
            throw SorterError(bw::tr(QStringLiteral("err_run_locked"), QDir::toNativeSeparators(folder), pid,
                                     host, app.isEmpty() ? APP_NAME : app));
        throw SorterError(bw::tr(QStringLiteral("err_run_lock_failed"), QDir::toNativeSeparators(folder)));
    }
    m_locks.push_back(std::move(lock));
}

QString newest_run(const QString &logs)
{
    const QDir dir(logs);
    if (!dir.exists())
        return QString();
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    QList<QFileInfo> runs;
    for (const QFileInfo &fi : entries) {
        const QString name = fi.fileName();
        if (!name.startsWith(QLatin1String("archive_"), Qt::CaseSensitive))
            continue;
        const bool log = name.endsWith(QLatin1String(".json"), Qt::CaseSensitive);
        // A finished run is represented by its JSON log, so its journal is skipped here.
        const bool journal = name.endsWith(JOURNAL_EXT, Qt::CaseSensitive) && is_unfinished_journal(fi.filePath());
        if (log || journal)
            runs << fi;
    }
    // Names carry the time, so on equal modification times the later name
    // is the later run.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const QFileInfo &a, const QFileInfo &b) { return a.lastModified() > b.lastModified(); });
    for (qsizetype i = 0; i < runs.size(); ++i) {
        // Among equal times the later name first.
        qsizetype j = i;
        // For times 9, 9, 5 under names a, b, c, i = 0 and j = 1: b is tried, then a, and the next
        // round starts at c.
        while (j + 1 < runs.size() && runs[j + 1].lastModified() == runs[i].lastModified())
            ++j;
        for (qsizetype k = j; k >= i; --k) {
            // A finished run that changed nothing (photos already archived
            // by copy, failures) is a record, not something to undo. A log
            // that cannot be read is undo's to report, and an unfinished
            // journal undo's to clear away.
            const QString path = runs[k].filePath();
            const std::optional<ArchiveLog> run =
                path.endsWith(JOURNAL_EXT) ? std::nullopt : read_archive_log(path);
            if (path.endsWith(JOURNAL_EXT) || !run || undoable_count(*run) > 0)
                return QDir::toNativeSeparators(path);
        }
        i = j;
    }
    return QString();
}

}  // namespace bw::archive_paths
