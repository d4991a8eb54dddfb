#pragma once

// What a photo or clip file says about itself: when it was taken, by which
// camera, its size and where. Photos are read with Exiv2, clips from their
// container's tags through the clip module; a file without a time, or with a
// damaged block, still gets its time from the file system.

#include <QDateTime>
#include <QString>

#include <optional>

namespace bw {

class ThumbCache;

// Where a capture time came from (PhotoMetadata::time_source).
inline const QString TIME_ORIGINAL = QStringLiteral("DateTimeOriginal");
inline const QString TIME_CREATE = QStringLiteral("CreateDate");
inline const QString TIME_FILE = QStringLiteral("FileModifyDate");

struct PhotoMetadata {
    // The camera's wall clock. Carried as Qt::UTC only so that no local time
    // zone rule (a DST gap) can shift it; it is not UTC unless utc_offset says so.
    QDateTime taken;
    std::optional<int> utc_offset;  // seconds east of UTC, when known
    QString time_source;            // TIME_*; empty when no time is known
    QString make;
    QString model;
    int width = 0;                  // as shown, EXIF orientation applied; 0 unknown
    int height = 0;
    std::optional<double> latitude;  // decimal degrees, north and east positive
    std::optional<double> longitude;

    bool has_time() const { return taken.isValid(); }
    // True only for times the camera wrote; a file's modification time changes
    // when a card is copied and cannot tell frames apart.
    bool camera_time() const { return has_time() && time_source != TIME_FILE; }
    // A time taken from the file system because the file holds none.
    bool file_time() const { return has_time() && time_source == TIME_FILE; }
    // "Make Model", without the make twice when the model repeats it.
    QString camera() const;
    // ISO 8601, "2024-05-01T06:30:12" or with "+02:00" when the offset is known;
    // empty without a time.
    QString time_text() const;
    // The same split in two, so a column holds one form: the clock time
    // without offset, and the offset ("+02:00") or empty when unknown.
    QString clock_text() const;
    QString offset_text() const;
    bool operator==(const PhotoMetadata &o) const;
};

// Reads the file's metadata. Never throws and never fails: what cannot be
// read stays empty.
PhotoMetadata read_metadata(const QString &path);

// The cached metadata when it matches size and mtime, else read from the file
// and stored. cache may be null; cache failures only cost the storing.
PhotoMetadata cached_metadata(ThumbCache *cache, const QString &path, qint64 size, double mtime);

}  // namespace bw
