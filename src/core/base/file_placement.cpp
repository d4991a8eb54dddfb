#include "core/base/file_placement.h"

#include "core/base/constants.h"
#include "core/media/scanner.h"
#include "platform/platform.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace bw {

namespace {

constexpr qint64 COPY_CHUNK = 1 << 20;
// Bounds the retries when another process keeps taking the names we pick.
constexpr int PLACE_ATTEMPTS = 1000;

QString file_name_of(const QString &path)
{
    return platform::split_path(path).constLast();
}

QString parent_dir(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

// Removes a file even when it carries the read-only attribute.
void force_remove(const QString &path)
{
    if (platform::remove_file(path))
        return;
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::WriteOwner | QFileDevice::WriteUser);
    platform::remove_file(path);
}

// Places `from` under `wanted` or its first free variant. The name is chosen
// afresh whenever another process took it in between.
QString place(const QString &from, const QString &wanted, bool pick_free, const BeforePlaceFn &before_place,
              const QByteArray &sha256, bool *cross_device)
{
    QString target = pick_free ? unique_path(wanted) : wanted;
    for (int i = 0; i < PLACE_ATTEMPTS; ++i) {
        if (before_place)
            before_place(target, sha256);
        const platform::PlaceResult r = platform::rename_noreplace(from, target);
        if (r.outcome == platform::PlaceOutcome::Placed)
            return target;
        if (r.outcome == platform::PlaceOutcome::Failed) {
            if (cross_device && r.cross_device) {
                *cross_device = true;
                return QString();
            }
            throw PlacementError(r.error);
        }
        if (!pick_free)
            throw PlacementError(QStringLiteral("File exists: %1").arg(QDir::toNativeSeparators(target)));
        target = unique_path(wanted);
    }
    throw PlacementError(QStringLiteral("No free name for %1").arg(QDir::toNativeSeparators(wanted)));
}

struct TempFile {
    QFile file;
    QString path;
    bool keep = false;
    ~TempFile()
    {
        if (keep)
            return;
        // Windows refuses to delete a file that is still open.
        file.close();
        if (!path.isEmpty())
            force_remove(path);
    }
};

void open_temporary(TempFile &tmp, const QString &dir)
{
    QString err;
    for (int i = 0; i < 20; ++i) {
        // Short on purpose: a long photo name must not make the temporary too long.
        const QString name = TEMP_PREFIX
                             + QStringLiteral("%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'))
                             + TEMP_SUFFIX;
        const QString path = join_path(QDir::toNativeSeparators(dir), name);
        if (platform::open_file(tmp.file, path, QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered,
                                &err)) {
            tmp.path = path;
            return;
        }
        if (!path_taken(path))
            break;
    }
    throw PlacementError(err);
}

}  // namespace

QString write_error_text(const QFile &file)
{
    // Qt reports a short write (a disk that filled up part-way) without the
    // system's reason; errno still holds it right after the call.
    const QString text = file.errorString();
    if (text.isEmpty() || text == QLatin1String("Unknown error"))
        return platform::last_error_text();
    return text;
}

// Also counts a dangling symbolic link, which an exclusive create would trip over.
bool path_taken(const QString &path)
{
    const platform::PathInfo fi(path);
    return fi.exists() || fi.is_symlink();
}

QString unique_path(const QString &path)
{
    if (!path_taken(path))
        return path;
    const QString name = file_name_of(path);
    const QString head = path.left(path.size() - name.size());
    const auto [stem, ext] = split_name(name);
    for (qint64 n = 1;; ++n) {
        // Built by concatenation: chained arg() would expand "%1" inside a file name.
        QString numbered = stem + QLatin1Char('_') + QString::number(n).rightJustified(3, QLatin1Char('0')) + ext;
        // Windows drops a trailing dot or space ("a_001." is created as "a_001"):
        // the name on record must be the one the file gets.
        while (!platform::name_usable(numbered) && (numbered.endsWith(QLatin1Char('.')) || numbered.endsWith(QLatin1Char(' '))))
            numbered.chop(1);
        const QString candidate = head + numbered;
        if (!path_taken(candidate))
            return candidate;
    }
}

PlacedFile copy_exclusive(const QString &src, const QString &wanted, bool pick_free, const BeforePlaceFn &before_place)
{
    QFile in;
    QString open_error;
    if (!platform::open_file(in, src, QIODevice::ReadOnly, &open_error))
        throw PlacementError(open_error);
    const platform::PathInfo src_info(src);
    const qint64 expected = in.size();

    TempFile tmp;
    open_temporary(tmp, parent_dir(wanted));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 copied = 0;
    QByteArray buf;
    while (true) {
        buf = in.read(COPY_CHUNK);
        if (buf.isEmpty()) {
            if (in.error() != QFileDevice::NoError)
                throw PlacementError(in.errorString());
            break;
        }
        if (tmp.file.write(buf) != buf.size())
            throw PlacementError(write_error_text(tmp.file));
        hash.addData(buf);
        copied += buf.size();
    }
    QString sync_error;
    if (!platform::sync_file(tmp.file.handle(), &sync_error))
        throw PlacementError(sync_error);
    // Times are set after the last write, which would otherwise reset them.
    // File systems that cannot keep them (or the permissions) still get the content.
    tmp.file.setFileTime(QDateTime::fromMSecsSinceEpoch(src_info.mtime_ms()), QFileDevice::FileModificationTime);
    tmp.file.setFileTime(QDateTime::fromMSecsSinceEpoch(src_info.atime_ms()), QFileDevice::FileAccessTime);
    tmp.file.setPermissions(in.permissions());
    tmp.file.close();
    if (tmp.file.error() != QFileDevice::NoError)
        throw PlacementError(write_error_text(tmp.file));
    in.close();
    const platform::PathInfo tmp_info(tmp.path);
    if (copied != expected || tmp_info.size() != expected)
        throw PlacementError(QStringLiteral("Copy incomplete: %1 of %2 bytes").arg(copied).arg(expected));
    fault_point("temp-written");

    PlacedFile placed;
    placed.sha256 = hash.result().toHex();
    placed.path = place(tmp.path, wanted, pick_free, before_place, placed.sha256, nullptr);
    tmp.keep = true;
    platform::sync_dir(parent_dir(placed.path));
    fault_point("placed");
    placed.size = expected;
    placed.mtime_ms = platform::PathInfo(placed.path).mtime_ms();
    return placed;
}

PlacedFile move_exclusive(const QString &src, const QString &wanted, bool pick_free, const BeforePlaceFn &before_place)
{
    const platform::PathInfo src_info(src);
    if (!src_info.exists() && !src_info.is_symlink())
        throw PlacementError(QStringLiteral("No such file or directory"));

    bool cross_device = false;
    PlacedFile placed;
    placed.path = place(src, wanted, pick_free, before_place, QByteArray(), &cross_device);
    if (!cross_device) {
        platform::sync_dir(parent_dir(placed.path));
        fault_point("placed");
        const platform::PathInfo info(placed.path);
        placed.size = info.size();
        placed.mtime_ms = info.mtime_ms();
        return placed;
    }

    placed = copy_exclusive(src, wanted, pick_free, before_place);
    QString err;
    if (!platform::remove_file(src, &err)) {
        // The photo stays where it was; the copy is ours and would be a duplicate.
        force_remove(placed.path);
        throw PlacementError(err);
    }
    fault_point("source-removed");
    return placed;
}

void write_file_atomic(const QString &path, const QByteArray &bytes, bool replace)
{
    // As before with QSaveFile, a link under the name is written through, so
    // a linked settings file stays a link.
    QString final_path = path;
    const platform::PathInfo existing(path);
    // Renaming over anything but a regular file would put a file in place of
    // a device node, a FIFO, a folder or a dangling link (as root, in place
    // of /dev/null itself).
    if (replace && (existing.exists() ? !existing.is_file() : existing.is_symlink()))
        throw PlacementError(QStringLiteral("%1 is not a regular file").arg(QDir::toNativeSeparators(path)));
    if (replace && existing.is_symlink())
        final_path = platform::canonical_path(path);

    TempFile tmp;
    open_temporary(tmp, parent_dir(final_path));
    // Qt 6.4's QSaveFile::commit() reports success when its last flush failed
    // on a full disk and leaves an empty file: every step is checked here.
    if (tmp.file.write(bytes) != bytes.size())
        throw PlacementError(write_error_text(tmp.file));
    QString error;
    if (!platform::sync_file(tmp.file.handle(), &error))
        throw PlacementError(error);
    if (replace && existing.is_file())
        tmp.file.setPermissions(QFileInfo(final_path).permissions());
    tmp.file.close();
    if (tmp.file.error() != QFileDevice::NoError)
        throw PlacementError(write_error_text(tmp.file));
    fault_point("file-written");
    if (!replace)
        place(tmp.path, final_path, false, {}, QByteArray(), nullptr);
    else if (!platform::rename_replace(tmp.path, final_path, &error))
        throw PlacementError(error);
    tmp.keep = true;
    platform::sync_dir(parent_dir(final_path));
}

void write_new_file(const QString &path, const QByteArray &bytes)
{
    write_file_atomic(path, bytes, false);
}

int remove_leftover_temporaries(const QString &folder, bool below)
{
    int removed = 0;
    QStringList pending = {folder};
    while (!pending.isEmpty()) {
        const QString dir = pending.takeLast();
        for (const platform::DirEntry &e : platform::list_dir(dir)) {
            const QString path = join_path(dir, e.name);
            if (e.is_dir) {
                if (below)
                    pending.append(path);
            } else if (!e.is_symlink && e.name.startsWith(TEMP_PREFIX) && e.name.endsWith(TEMP_SUFFIX)
                       && platform::remove_file(path)) {
                ++removed;
            }
        }
    }
    return removed;
}

bool file_fingerprint(const QString &path, qint64 *size, qint64 *mtime_ms, QByteArray *sha256)
{
    QFile f;
    if (!platform::open_file(f, path, QIODevice::ReadOnly))
        return false;
    const platform::PathInfo info(path);
    if (size)
        *size = info.size();
    if (mtime_ms)
        *mtime_ms = info.mtime_ms();
    if (sha256) {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (!hash.addData(&f))
            return false;
        *sha256 = hash.result().toHex();
    }
    return true;
}

}  // namespace bw
