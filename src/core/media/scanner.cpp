#include "core/media/scanner.h"

#include "core/base/constants.h"
#include "platform/platform.h"

#include <QDir>
#include <QImageReader>
#include <QSet>

#include <algorithm>
#include <numeric>
#include <vector>

namespace bw {

namespace {

// Orders by Unicode code point (UTF-16 code-unit order differs only where
// surrogate pairs meet characters from U+E000 up).
bool code_point_less(const QString &a, const QString &b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        char16_t x = a[i].unicode();
        char16_t y = b[i].unicode();
        if (x == y)
            continue;
        if (x >= 0xD800 && y >= 0xD800) {
            x = char16_t(x >= 0xE000 ? x - 0x800 : x + 0x2000);
            y = char16_t(y >= 0xE000 ? y - 0x800 : y + 0x2000);
        }
        return x < y;
    }
    return a.size() < b.size();
}

QString file_name_of(const QString &path)
{
    const qsizetype sep = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QDir::separator()));
    return path.mid(sep + 1);
}

class Scan {
public:
    void consider_file(const QString &path)
    {
        const QString key = platform::path_key(path);
        if (m_seen.contains(key))
            return;
        const MediaKind kind = media_kind(path);
        if (kind == MediaKind::None) {
            if (!file_name_of(path).startsWith(QLatin1Char('.'))) {
                m_seen.insert(key);
                m_result.skipped.append(path);
            }
            return;
        }
        const bool clip = kind == MediaKind::Clip;
        const auto st = platform::file_status(path);
        if (!st) {
            m_result.unreadable.append(PhotoFailure{path, platform::last_error_text()});
            return;
        }
        m_seen.insert(key);
        if (clip)
            ++m_result.video_count;
        m_result.total_bytes += st->size;
        m_result.photos.append({path, st->size, st->mtime, std::nullopt, std::nullopt, {}});
    }

    // Depth-first, each folder's files before its subfolders. Links to folders
    // are never entered, so link loops cannot trap the walk.
    void walk(const QString &top)
    {
        QStringList pending = {top};
        while (!pending.isEmpty()) {
            const QString dir = pending.takeLast();
            QStringList subdirs;
            QString error;
            const QList<platform::DirEntry> entries = platform::list_dir(dir, &error);
            if (!error.isEmpty())
                m_result.unreadable.append(PhotoFailure{dir, error});
            for (const platform::DirEntry &e : entries) {
                const QString path = join_path(dir, e.name);
                if (e.is_dir) {
                    // Our own archive below a source would be archived into itself again.
                    if (e.name != QLatin1String("Brushwicked"))
                        subdirs.append(path);
                } else if (!e.is_symlink || !platform::PathInfo(path).is_dir()) {
                    consider_file(path);
                }
            }
            std::reverse(subdirs.begin(), subdirs.end());
            pending += subdirs;
        }
    }

    ScanResult finish()
    {
        // Sorted by index: GCC 12 warns falsely about the optionals inside a
        // record that std::sort moves through a temporary (its bug 80635).
        std::vector<int> order(size_t(m_result.photos.size()));
        std::iota(order.begin(), order.end(), 0);
        const QList<PhotoRecord> &found = m_result.photos;
        std::sort(order.begin(), order.end(),
                  [&found](int a, int b) { return code_point_less(found[a].path, found[b].path); });
        QList<PhotoRecord> sorted;
        sorted.reserve(found.size());
        for (int i : order)
            sorted.append(found[i]);
        m_result.photos = std::move(sorted);
        std::sort(m_result.skipped.begin(), m_result.skipped.end(), code_point_less);
        return std::move(m_result);
    }

private:
    QSet<QString> m_seen;
    ScanResult m_result;
};

// Photo types of Qt's image plugins, by the format name the plugin gives.
// Formats that are no photos (icons, vector drawings) are never taken.
struct PluginPhotoType {
    const char *format;
    const char *ext;
};
const PluginPhotoType PLUGIN_PHOTO_TYPES[] = {
    {"webp", ".webp"}, {"heic", ".heic"}, {"heif", ".heif"}, {"avif", ".avif"}, {"jxl", ".jxl"},
    {"jp2", ".jp2"},
};

}  // namespace

NameParts split_name(const QString &name)
{
    qsizetype lead = 0;
    while (lead < name.size() && name[lead] == QLatin1Char('.'))
        ++lead;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < lead)
        return {name, QString()};
    return {name.left(dot), name.mid(dot)};
}

const QStringList &photo_extensions()
{
    // Asked once: the plugins found at start stay for the process.
    static const QStringList exts = [] {
        QStringList out = IMG_EXT;
        const QList<QByteArray> formats = QImageReader::supportedImageFormats();
        for (const PluginPhotoType &t : PLUGIN_PHOTO_TYPES)
            if (formats.contains(QByteArray(t.format)))
                out << QString::fromLatin1(t.ext);
        return out;
    }();
    return exts;
}

MediaKind media_kind(const QString &path)
{
    const QString ext = split_name(file_name_of(path)).ext.toLower();
    if (photo_extensions().contains(ext))
        return MediaKind::Photo;
    if (VIDEO_EXT.contains(ext))
        return MediaKind::Clip;
    return MediaKind::None;
}

ScanResult scan_paths(const QStringList &paths)
{
    Scan scan;
    for (const QString &given : paths) {
        const QString path = platform::normalize_path(given);
        if (path.isEmpty())
            continue;
        const platform::PathInfo info(path);
        if (info.is_file())
            scan.consider_file(path);
        else if (info.is_dir())
            scan.walk(path);
    }
    return scan.finish();
}

QList<RemovableDrive> list_removable_drives()
{
    return platform::removable_drives();
}

}  // namespace bw
