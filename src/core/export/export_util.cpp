/*
 * Shared groundwork of the format writers: saving bytes, rounding numbers, converting boxes and
 * picking the detection to report. Failures to write or place a file leave here as ExportError,
 * the one type that callers of an export handle.
 */
#include "core/export/export_util.h"

#include "core/media/clip_decode.h"
#include "core/base/file_placement.h"

#include <QCryptographicHash>
#include <QBuffer>

#include <algorithm>
#include <cmath>

namespace bw {

void write_all(QIODevice &out, const QByteArray &bytes)
{
    // A device reports failure as -1 and may also take fewer bytes than offered; the one
    // comparison catches both.
    if (out.write(bytes) != bytes.size())
        throw ExportError(out.errorString());
}

// Qt 6.4's QSaveFile::commit loses a failed flush; our placement syncs and
// checks before the rename, so a full disk leaves the old file as it was.
void save_file(const QString &path, const std::function<void(QIODevice &)> &write)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    // The content is complete in memory before the target is touched, so an exception from the
    // writer leaves the old file alone.
    write(buffer);
    try {
        write_file_atomic(path, buffer.data(), true);
    } catch (const PlacementError &e) {
        throw ExportError(e.text());
    }
}

double rounded(double v, int decimals)
{
    const double f = std::pow(10.0, decimals);
    // Halves go away from zero. For 0.12345 and 3 decimals: 123.45, then 123, then 0.123.
    return std::round(v * f) / f;
}

QString number_text(double v, int decimals)
{
    // Fifteen significant digits hide binary noise, and the g format drops trailing zeros: 0.50
    // becomes "0.5".
    return QString::number(rounded(v, decimals), 'g', 15);
}

std::optional<std::array<double, 4>> normalised_box(const Detection &d, const PhotoMetadata &md)
{
    if (md.width <= 0 || md.height <= 0)
        return std::nullopt;
    const double w = md.width, h = md.height;
    // The box holds two corners in pixels; parts outside the image are cut off. In a 4000 pixel
    // wide image, 1000 to 3000 gives x 0.25 and width 0.5.
    const double x1 = std::clamp(d.box[0] / w, 0.0, 1.0);
    const double y1 = std::clamp(d.box[1] / h, 0.0, 1.0);
    const double x2 = std::clamp(d.box[2] / w, 0.0, 1.0);
    const double y2 = std::clamp(d.box[3] / h, 0.0, 1.0);
    // Phrased as a negation so that NaN coordinates fail it too. A box of zero width or height
    // passes.
    if (!(x2 >= x1 && y2 >= y1))
        return std::nullopt;
    return std::array<double, 4>{rounded(x1, 4), rounded(y1, 4), rounded(x2 - x1, 4), rounded(y2 - y1, 4)};
}

const Detection *top_detection(const Detections &detections, const QString &label, double min_conf)
{
    const Detection *best = nullptr;
    for (const Detection &d : detections) {
        // The strict comparison keeps the earlier of two equally confident detections. The result
        // points into the caller's list and lives only as long as that does.
        if ((label.isEmpty() || d.label == label) && d.conf >= min_conf && (!best || d.conf > best->conf))
            best = &d;
    }
    return best;
}

QString frame_time_text(const ExportPhoto &p)
{
    const std::optional<double> t = representative_time(p.detections, p.own_category);
    return t ? QString::number(*t, 'f', 2) : QString();
}

QString short_hash(const QString &text, int chars)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(chars));
}

}  // namespace bw
