#pragma once

// Pieces the format writers share: how numbers are rounded, boxes
// normalised and bytes put out. Not for use outside the exporters.

#include "core/export/exporters.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <array>
#include <functional>
#include <optional>

namespace bw {

inline const QByteArray CSV_BOM = QByteArrayLiteral("\xEF\xBB\xBF");

// Throws ExportError with the device's description when it takes less than all.
void write_all(QIODevice &out, const QByteArray &bytes);

// Writes a file whole under a temporary name and renames it into place.
// Throws ExportError; the old file stays as it was.
void save_file(const QString &path, const std::function<void(QIODevice &)> &write);

double rounded(double v, int decimals);
QString number_text(double v, int decimals);

// [x, y, width, height] in 0..1 of the shown image; nothing without a size.
std::optional<std::array<double, 4>> normalised_box(const Detection &d, const PhotoMetadata &md);

// The most confident detection of `label` (any label when empty) at or above min_conf.
const Detection *top_detection(const Detections &detections, const QString &label, double min_conf);

// Seconds into a clip of the detection that decided it; empty for photos.
QString frame_time_text(const ExportPhoto &p);

// The first `chars` hex digits of the SHA-1 of the text's UTF-8.
QString short_hash(const QString &text, int chars);

}  // namespace bw
