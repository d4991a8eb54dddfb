#pragma once

// Path rules and run locks shared by archive and undo (archive.cpp,
// archive_undo.cpp); not for use outside them.

#include <QList>
#include <QLockFile>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

#include "platform/platform.h"

namespace bw::archive_paths {

inline const Qt::CaseSensitivity PATH_CASE = platform::path_case();

QChar sep();
QStringList split_path(const QString &path);
QString file_name_of(const QString &path);
bool comps_equal(const QString &a, const QString &b);
QString parent_dir(const QString &path);
// Throws SorterError when the folder cannot be made.
void make_dirs(const QString &dir);
// The folders make_dirs(dir) would make, parents first, in native form.
QStringList missing_dirs(const QString &dir);
// Removes the folders a run made that are empty now, deepest first; only
// the target folder and what lies below it, whatever a log says.
void remove_empty_created(const QStringList &created, const QString &target_root);
// Components after root, or nothing when path does not lie below root (".."
// below it included).
std::optional<QString> relative_below(const QString &path, const QString &root);
// The log folder given, or log_dir() for an empty one.
QString resolved_dir(const QString &log_folder);

extern const QString LOCK_NAME;

// One archive or undo at a time per data folder and per target: a second run
// would pick the same free names and undo could act on half-written state.
class RunLocks {
public:
    // Throws SorterError naming the process that holds the folder.
    void acquire(const QString &folder);

private:
    // Before the locks, which are released through these folders.
    std::vector<std::unique_ptr<platform::HeldFolder>> m_folders;
    std::vector<std::unique_ptr<QLockFile>> m_locks;
};

// The newest run in `logs`: a finished log or an unfinished journal; empty
// when there is none.
QString newest_run(const QString &logs);

}  // namespace bw::archive_paths
