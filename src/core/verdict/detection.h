#pragma once

#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace bw {

// One detected object. Box corners are pixels of the decoded full-size image
// (EXIF orientation applied). Defaults are what a stored detection that lacks
// a field counts as.
struct Detection {
    QString label;                       // "animal", "person" or "vehicle"
    double conf = 0.0;                   // 0..1
    std::array<double, 4> box{};         // x1, y1, x2, y2
    double area_ratio = 1.0;             // box area / image area
    // Seconds from a clip's start of the frame it was found on; none for photos.
    std::optional<double> frame_time;
};

using Detections = QList<Detection>;

}  // namespace bw
