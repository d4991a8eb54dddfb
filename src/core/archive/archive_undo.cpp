// Undo of an archive run: what a log lets it revert, and what it refuses.

#include "core/archive/archive.h"

#include "core/archive/archive_paths.h"
#include "core/verdict/categories.h"
#include "core/base/constants.h"
#include "core/base/file_placement.h"
#include "core/base/i18n.h"
#include "core/media/scanner.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace bw {

using namespace archive_paths;

namespace {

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
    const QString dir = QFileInfo(path).absolutePath();
    // A folder an earlier undo took back holds nothing to delete or move, and
    // an entry in it is settled without touching a file.
    if (!platform::PathInfo(dir).exists() && !platform::PathInfo(dir).is_symlink())
        return true;
    const QString real_root = platform::canonical_path(root);
    const QString real_dir = platform::canonical_path(dir);
    if (real_root.isEmpty() || real_dir.isEmpty())
        return false;
    return real_dir.compare(real_root, PATH_CASE) == 0
           || real_dir.startsWith(real_root + QLatin1Char('/'), PATH_CASE);
}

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

// An entry that a safety rule keeps: it stays in the log, with the reason.
class Refusal : public SorterError {
public:
    using SorterError::SorterError;
};

bool has_dot_components(const QString &path)
{
    const QStringList comps = split_path(path);
    return std::any_of(comps.begin(), comps.end(),
                       [](const QString &c) { return c == QLatin1String(".") || c == QLatin1String(".."); });
}

bool same_path(const QString &a, const QString &b)
{
    const QStringList ca = split_path(a);
    const QStringList cb = split_path(b);
    if (ca.size() != cb.size())
        return false;
    for (int i = 0; i < ca.size(); ++i) {
        if (!comps_equal(ca[i], cb[i]))
            return false;
    }
    return true;
}

// Undo writes only into the run's own source folders and never takes an
// archived file for its own original: an edited entry that leaves the source
// root or names its destination as its source is refused.
void check_source(const ArchiveLogEntry &e, const QString &source_root)
{
    if (e.src.isEmpty() || !QDir::isAbsolutePath(e.src) || has_dot_components(e.src))
        throw Refusal(bw::tr(QStringLiteral("undo_refused_source_path")));
    if (!source_root.isEmpty() && (has_dot_components(source_root) || !relative_below(e.src, source_root)))
        throw Refusal(bw::tr(QStringLiteral("undo_refused_outside_source")));
    if (same_path(e.src, e.dst) || platform::same_file(e.src, e.dst))
        throw Refusal(bw::tr(QStringLiteral("undo_refused_source_is_copy")));
}

// The original path holds a regular file of its own (not a link, not another
// name of the archived file) whose content is the archived file's, which is
// `sha256`. Throws Refusal saying which part does not hold.
void check_same_at_source(const ArchiveLogEntry &e, const QByteArray &sha256)
{
    const platform::PathInfo src(e.src);
    if (src.is_symlink())
        throw Refusal(bw::tr(QStringLiteral("undo_kept_link")));
    if (!src.is_file())
        throw Refusal(bw::tr(QStringLiteral("undo_kept_original_gone")));
    QByteArray dst_sha;
    if (!file_fingerprint(e.dst, nullptr, nullptr, &dst_sha) || dst_sha != sha256)
        throw Refusal(bw::tr(QStringLiteral("undo_kept_changed")));
    QByteArray src_sha;
    if (src.size() != platform::PathInfo(e.dst).size() || !file_fingerprint(e.src, nullptr, nullptr, &src_sha)
        || src_sha != sha256)
        throw Refusal(bw::tr(QStringLiteral("undo_kept_other_file")));
}

// A copy goes only when the photo is still at its original path with the very
// content copied, by the hash taken at archive time: cameras reuse names after
// a card is formatted, and tools replace duplicates with links to the copy.
void check_copy_deletable(const ArchiveLogEntry &e)
{
    if (e.sha256.isEmpty())
        throw Refusal(bw::tr(QStringLiteral("undo_kept_no_hash")));
    check_same_at_source(e, e.sha256);
}

// A moved photo whose archived file is gone counts as back when its original
// path holds it again: by content where the log has the hash, else by size and
// time (to the 2 s of FAT).
bool move_already_back(const ArchiveLogEntry &e)
{
    const platform::PathInfo src(e.src);
    if (src.is_symlink() || !src.is_file())
        return false;
    if (!e.sha256.isEmpty()) {
        QByteArray sha;
        return file_fingerprint(e.src, nullptr, nullptr, &sha) && sha == e.sha256;
    }
    return e.size >= 0 && src.size() == e.size && std::llabs(src.mtime_ms() - e.mtime_ms) <= 2000;
}

// An undo cut off after placing a photo back, before deleting its archived
// file, left the same content in both places.
bool duplicate_at_source(const ArchiveLogEntry &e)
{
    const platform::PathInfo src(e.src);
    if (!src.is_file() || src.size() != platform::PathInfo(e.dst).size())
        return false;
    QByteArray sha = e.sha256;
    if (sha.isEmpty() && !file_fingerprint(e.dst, nullptr, nullptr, &sha))
        return false;
    try {
        check_same_at_source(e, sha);
        return true;
    } catch (const Refusal &) {
        return false;
    }
}

// Reverts one entry of a log; throws Error when it fails and Refusal when a
// safety rule keeps it. True when a move had already come back (an undo that
// was cut off).
bool undo_entry(const ArchiveLogEntry &e, const ArchiveLog &log, UndoSummary &summary)
{
    if (!inside_archive(e.dst, log.target_root))
        throw Refusal(bw::tr(QStringLiteral("undo_refused_outside_archive")));
    check_source(e, log.source_root);
    if (e.action == ACTION_MOVE) {
        if (!tail_matches(e, log.target_root))
            throw Refusal(bw::tr(QStringLiteral("undo_refused_tail")));
        if (!platform::PathInfo(e.dst).is_file()) {
            if (!move_already_back(e))
                throw SorterError(bw::tr(QStringLiteral("undo_archived_gone")));
            summary.restored << e.src;
            ++summary.reverted;
            return true;
        }
        if (duplicate_at_source(e)) {
            QString err;
            if (!platform::remove_file(e.dst, &err))
                throw SorterError(err);
            summary.restored << e.src;
            ++summary.reverted;
            return false;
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

// A move that found the photo already archived deleted its source. The
// archived file belongs to an earlier run and stays; a copy of it goes back.
void undo_already(const ArchiveLogEntry &e, const ArchiveLog &log, UndoSummary &summary)
{
    if (!inside_archive(e.dst, log.target_root))
        throw Refusal(bw::tr(QStringLiteral("undo_refused_outside_archive")));
    check_source(e, log.source_root);
    if (!tail_matches(e, log.target_root))
        throw Refusal(bw::tr(QStringLiteral("undo_refused_tail")));
    if (e.sha256.isEmpty())
        throw Refusal(bw::tr(QStringLiteral("undo_kept_no_hash")));
    const platform::PathInfo src(e.src);
    QByteArray sha;
    if (src.is_file() && !src.is_symlink() && file_fingerprint(e.src, nullptr, nullptr, &sha) && sha == e.sha256) {
        // Never deleted (the run was cut off), or back already.
        summary.restored << e.src;
        ++summary.reverted;
        return;
    }
    if (!platform::PathInfo(e.dst).is_file())
        throw SorterError(bw::tr(QStringLiteral("undo_archived_gone")));
    if (!file_fingerprint(e.dst, nullptr, nullptr, &sha) || sha != e.sha256)
        throw Refusal(bw::tr(QStringLiteral("undo_kept_changed")));
    make_dirs(parent_dir(e.src));
    // A new photo under the original name stays; ours comes back beside it.
    const PlacedFile back = copy_exclusive(e.dst, e.src, true);
    if (back.sha256 != e.sha256) {
        platform::remove_file(back.path);
        throw Refusal(bw::tr(QStringLiteral("undo_kept_changed")));
    }
    summary.restored << back.path;
    ++summary.reverted;
}

// A move is brought back through a temporary beside its original; an undo
// killed across volumes leaves that temporary in the source folder.
void remove_source_temporaries(const ArchiveLog &log)
{
    QSet<QString> folders;
    for (const ArchiveLogEntry &e : log.entries) {
        if (e.action != ACTION_MOVE)
            continue;
        try {
            check_source(e, log.source_root);
        } catch (const Refusal &) {
            continue;
        }
        folders.insert(parent_dir(e.src));
    }
    for (const QString &folder : std::as_const(folders))
        remove_leftover_temporaries(QDir::toNativeSeparators(folder), false);
}

// What could not be undone stays on record for the next attempt; the log is
// rewritten whole or left as it was.
void keep_remaining(const QString &log_path, const ArchiveLog &remaining, UndoSummary &summary)
{
    const QString stem = log_stem(log_path);
    summary.remaining = undoable_count(remaining);
    if (summary.remaining == 0) {
        QFile::remove(stem + QLatin1String(".json"));
        QFile::remove(stem + QLatin1String(".csv"));
        QFile::remove(stem + JOURNAL_EXT);
        return;
    }
    try {
        write_logs(stem, remaining, true);
        rewrite_journal(stem, remaining);
    } catch (const SorterError &e) {
        summary.failed << PhotoFailure::of_log(e.text());
    }
}

}  // namespace

UndoSummary undo_latest(const QString &log_folder, const ProgressFn &progress, const CancelFn &cancel)
{
    UndoSummary summary;
    const QString logs = resolved_dir(log_folder);
    std::optional<RunLocks> locks(std::in_place);
    locks->acquire(logs);
    remove_leftover_temporaries(logs, false);
    summary.set_aside = set_aside_damaged_journals(logs);
    const QString log_path = newest_run(logs);
    if (log_path.isEmpty()) {
        summary.no_log = true;
        summary.failed << PhotoFailure::of_run(QStringLiteral("no-log"));
        return summary;
    }
    const ArchiveLog log = read_run(log_path);
    const QString archive_root = join_path(log.target_root, ARCHIVE_ROOT_NAME);
    if (QDir::isAbsolutePath(log.target_root) && platform::PathInfo(archive_root).is_dir()) {
        locks->acquire(archive_root);
        remove_leftover_temporaries(archive_root);
    }
    remove_source_temporaries(log);

    ArchiveLog remaining = log;
    remaining.entries.clear();
    remaining.already.clear();
    QList<ArchiveLogEntry> sources_back;
    for (const ArchiveLogEntry &e : log.already) {
        if (e.action == ACTION_MOVE)
            sources_back << e;
        else
            remaining.already << e;  // a record only: nothing of it to undo
    }
    const int placed = int(log.entries.size());
    const int total = placed + int(sources_back.size());
    for (int i = 0; i < placed; ++i) {
        if (cancel && cancel()) {
            remaining.entries << log.entries.mid(i);
            remaining.already << sources_back;
            sources_back.clear();
            break;
        }
        const ArchiveLogEntry &e = log.entries[i];
        bool already_back = false;
        try {
            already_back = undo_entry(e, log, summary);
        } catch (const Error &err) {
            if (dynamic_cast<const Refusal *>(&err))
                ++summary.refused;
            summary.failed << PhotoFailure{e.dst, err.text()};
            remaining.entries << e;
        }
        if (progress)
            progress(i + 1, total, file_name_of(e.dst));
        if (already_back)
            continue;
        fault_point("undo-entry");
    }
    for (int i = 0; i < sources_back.size(); ++i) {
        if (cancel && cancel()) {
            remaining.already << sources_back.mid(i);
            break;
        }
        const ArchiveLogEntry &e = sources_back[i];
        try {
            undo_already(e, log, summary);
        } catch (const Error &err) {
            if (dynamic_cast<const Refusal *>(&err))
                ++summary.refused;
            summary.failed << PhotoFailure{e.dst, err.text()};
            remaining.already << e;
        }
        if (progress)
            progress(placed + i + 1, total, file_name_of(e.src));
    }
    keep_remaining(log_path, remaining, summary);
    // After the locks: their files live in the archive folder itself.
    locks.reset();
    remove_empty_created(log.created_dirs, log.target_root);
    return summary;
}

}  // namespace bw
