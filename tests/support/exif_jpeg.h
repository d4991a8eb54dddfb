#pragma once

#include <QList>
#include <QPair>
#include <QSize>
#include <QString>

namespace bw::test {

// EXIF key ("Exif.Photo.DateTimeOriginal", or "0x9011" for tags newer than
// the library's table) and its text value.
using ExifTags = QList<QPair<QString, QString>>;

// Writes a small plain JPEG whose EXIF is written by Exiv2, as a camera would
// have; no EXIF block when `tags` is empty. Returns `path`.
QString write_exif_jpeg(const QString &path, const ExifTags &tags, QSize size = QSize(64, 48));

}  // namespace bw::test
