#pragma once

#include "core/base/errors.h"
#include "core/verdict/verdict.h"
#include "platform/platform.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace bw {

// The photo types read everywhere; photo_extensions() adds those Qt's image
// plugins read on this machine.
inline const QStringList IMG_EXT = {QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".png"),
                                    QStringLiteral(".bmp"), QStringLiteral(".tif"), QStringLiteral(".tiff")};
inline const QStringList VIDEO_EXT = {QStringLiteral(".avi"), QStringLiteral(".mp4"), QStringLiteral(".mov"),
                                      QStringLiteral(".mts"), QStringLiteral(".m2ts")};
inline constexpr int WARN_IMPORT = 20000;

struct PhotoRecord {
    QString path;       // absolute, normal form; the photo's identity everywhere
    qint64 size = 0;    // bytes at scan time
    double mtime = 0.0; // seconds since 1970-01-01 UTC
    std::optional<QString> category;
    std::optional<double> max_conf;
    Reason reason;      // why it has its category; none until sorted
};

struct ScanResult {
    QList<PhotoRecord> photos;  // sorted by path; clips are among them
    int video_count = 0;        // how many of them are clips
    qint64 total_bytes = 0;
    // Folders that could not be listed and photos whose status could not be
    // read (a path longer than the system allows, no permission), with the
    // system's reason: they are not among the photos, and nothing they hold
    // can be sorted, archived or counted.
    PhotoFailures unreadable;
    // Files found that are neither photos nor clips this program reads (a
    // .webp without its image plugin, a .txt): not sorted, and said so.
    // Hidden files (a leading dot) are left out.
    QStringList skipped;
};

// A file name split before its extension's dot. Leading dots belong to the
// stem, so ".jpg" and ".hidden" have no extension.
struct NameParts {
    QString stem;
    QString ext;  // with its dot, as written
};
NameParts split_name(const QString &name);

// What a file is to a scan, by its extension (leading dots belong to the
// name, so ".jpg" alone is nothing). The one rule for the scanner, the clip
// decoder and the folder picker.
enum class MediaKind { None, Photo, Clip };
MediaKind media_kind(const QString &path);
// Every photo extension sorted here, lower case with the dot: IMG_EXT and the
// photo types (WebP, HEIC, AVIF...) whose image plugin Qt finds at run time.
const QStringList &photo_extensions();

ScanResult scan_paths(const QStringList &paths);
QList<RemovableDrive> list_removable_drives();

}  // namespace bw
