#include "core/media/image_decode.h"

#include "core/base/fault_points.h"
#include "core/base/i18n.h"
#include "core/media/image_decode_jpeg.h"
#include "platform/platform.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <exception>

namespace bw {

namespace {

// The same turns and mirrors as every viewer that honours EXIF.
void apply_orientation(cv::Mat &img, int orientation)
{
    switch (orientation) {
    case 2: cv::flip(img, img, 1); break;
    case 3: cv::flip(img, img, -1); break;
    case 4: cv::flip(img, img, 0); break;
    case 5: cv::transpose(img, img); break;
    case 6: cv::transpose(img, img); cv::flip(img, img, 1); break;
    case 7: cv::transpose(img, img); cv::flip(img, img, -1); break;
    case 8: cv::transpose(img, img); cv::flip(img, img, 0); break;
    default: break;
    }
}

bool quarter_turn(int orientation)
{
    return orientation >= 5;
}

// Longer side exactly max_side (a letterbox of that side then needs no second
// resize), the other truncated.
cv::Size fit_within(cv::Size s, int max_side)
{
    const int longer = std::max(s.width, s.height);
    if (max_side <= 0 || longer <= max_side)
        return s;
    const double r = double(max_side) / longer;
    if (s.width >= s.height)
        return {max_side, std::max(1, int(s.height * r))};
    return {std::max(1, int(s.width * r)), max_side};
}

// A strip that would lose its narrow side entirely stays as it is; the
// detector refuses it the same way at any size.
bool reducible(cv::Size from, cv::Size to)
{
    return to != from && std::min(from.width, from.height) * double(std::max(to.width, to.height)) /
                                 std::max(from.width, from.height) >= 1.0;
}

void reduce(cv::Mat &img, int max_side)
{
    const cv::Size target = fit_within(img.size(), max_side);
    if (reducible(img.size(), target))
        cv::resize(img, img, target, 0, 0, cv::INTER_AREA);
}

// What a caller asks of a decode. `area_reduce` finishes the reduction to
// max_side with INTER_AREA, which the detector's input is made with; without
// it only libjpeg's cheap DCT scaling is done and the caller finishes.
struct Want {
    int max_side = 0;
    DamagedJpeg damaged = DamagedJpeg::Refuse;
    bool area_reduce = true;
    const std::function<bool()> *cancelled = nullptr;
};

DecodedImage decode_jpeg(QIODevice &file, const Want &want, DecodeMemoryShare &memory)
{
    DecodedImage out;
    JpegPixels px = decode_jpeg_file(file, JpegRequest{want.max_side, want.damaged, want.cancelled}, memory);
    const bool turned = quarter_turn(px.orientation);
    out.full = turned ? cv::Size(px.stored_full.height, px.stored_full.width) : px.stored_full;
    out.failure = px.failure;
    out.damaged = px.damaged;
    out.read_share = px.read_share;
    if (px.failure != DecodeFailure::None)
        return out;
    if (px.stored.empty()) {
        out.failure = DecodeFailure::NotAnImage;
        return out;
    }
    out.image = std::move(px.stored);
    apply_orientation(out.image, px.orientation);
    if (want.area_reduce)
        reduce(out.image, want.max_side);
    return out;
}

// Bytes per pixel a Qt read holds: the image in its own format (at most 4),
// its B,G,R conversion and the reduced or copied result.
constexpr qint64 QT_DECODE_BYTES_PER_PIXEL = 10;
// Qt's own allocation limit bounds an image whose size the header does not give.
constexpr qint64 QT_UNKNOWN_SIZE_BYTES = 2 * 128LL * 1024 * 1024;

DecodedImage decode_other(QIODevice &file, const Want &want, DecodeMemoryShare &memory)
{
    DecodedImage out;
    QImageReader reader(&file);
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    qint64 needed = QT_UNKNOWN_SIZE_BYTES;
    if (stored.isValid()) {
        const bool turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
        out.full = turned ? cv::Size(stored.height(), stored.width()) : cv::Size(stored.width(), stored.height());
        const qint64 pixels = qint64(stored.width()) * qint64(stored.height());
        if (pixels > MAX_PHOTO_PIXELS) {
            out.failure = DecodeFailure::TooManyPixels;
            return out;
        }
        needed = pixels * QT_DECODE_BYTES_PER_PIXEL;
    }
    if (needed > decode_memory_budget()) {
        out.failure = DecodeFailure::TooMuchMemory;
        return out;
    }
    if (!memory.take(needed, want.cancelled)) {
        out.failure = DecodeFailure::Cancelled;
        return out;
    }
    // Qt's own allocation limit bounds what a compressed bomb can claim.
    QImage image;
    if (!reader.read(&image) || image.isNull()) {
        out.failure = DecodeFailure::NotAnImage;
        return out;
    }
    out.full = cv::Size(image.width(), image.height());
    image.convertTo(QImage::Format_BGR888);
    const cv::Mat view(image.height(), image.width(), CV_8UC3, const_cast<uchar *>(image.constBits()),
                       size_t(image.bytesPerLine()));
    const cv::Size target = fit_within(view.size(), want.area_reduce ? want.max_side : 0);
    if (reducible(view.size(), target))
        cv::resize(view, out.image, target, 0, 0, cv::INTER_AREA);
    else
        out.image = view.clone();
    return out;
}

bool looks_like_jpeg(const QByteArray &head)
{
    return head.size() >= 3 && uchar(head[0]) == 0xFF && uchar(head[1]) == 0xD8 && uchar(head[2]) == 0xFF;
}

// The file is read through read calls, never mapped: a file that shrinks
// while it is decoded (a card pulled out, a sync tool rewriting it) ends as a
// damaged photo instead of a bus error in the decoder.
DecodedImage decode_file(const QString &path, const Want &want)
{
    DecodedImage out;
    DecodeMemoryShare memory;
    try {
        QFile file;
        if (!platform::open_file(file, path, QIODevice::ReadOnly)) {
            out.failure = DecodeFailure::CannotOpen;
            return out;
        }
        const qint64 size = file.size();
        if (size > MAX_PHOTO_FILE_BYTES) {
            out.failure = DecodeFailure::FileTooLarge;
            return out;
        }
        if (size <= 0) {
            out.failure = DecodeFailure::NotAnImage;
            return out;
        }
        fault_point("photo-opened");
        if (looks_like_jpeg(file.peek(3)))
            return decode_jpeg(file, want, memory);
        return decode_other(file, want, memory);
    } catch (const std::exception &) {
        out.image.release();
        if (out.failure == DecodeFailure::None)
            out.failure = DecodeFailure::NotAnImage;
        return out;
    }
}

}  // namespace

DecodedImage decode_photo(const QString &path, int max_side, DamagedJpeg damaged,
                          const std::function<bool()> &cancelled)
{
    return decode_file(path, Want{max_side, damaged, true, cancelled ? &cancelled : nullptr});
}

std::optional<cv::Mat> decode_image(const QString &path)
{
    DecodedImage d = decode_photo(path, 0);
    if (d.image.empty())
        return std::nullopt;
    return d.image;
}

ScreenImage decode_for_screen(const QString &path, int max_side)
{
    ScreenImage out;
    const DecodedImage d = decode_file(path, Want{max_side, DamagedJpeg::Keep, false, nullptr});
    out.full = QSize(d.full.width, d.full.height);
    try {
        // After a JPEG's DCT scaling less than 2x is left, where bilinear looks
        // the same on screen as INTER_AREA at a fraction of its cost (a 1600
        // preview in 0.7 of the time Qt's reader took). Other formats arrive
        // at full size and need the area filter.
        cv::Mat shown = d.image;
        const cv::Size target = fit_within(shown.size(), max_side);
        if (!shown.empty() && reducible(shown.size(), target)) {
            const bool near = std::max(shown.cols, shown.rows) < 2 * std::max(target.width, target.height);
            cv::resize(shown, shown, target, 0, 0, near ? cv::INTER_LINEAR : cv::INTER_AREA);
        }
        out.image = to_qimage(shown);
    } catch (const std::bad_alloc &) {
        out.image = QImage();
    }
    if (out.image.isNull())
        out.error = decode_failure_text(d.failure == DecodeFailure::None ? DecodeFailure::NotAnImage : d.failure);
    return out;
}

QString decode_failure_text(DecodeFailure failure)
{
    switch (failure) {
    case DecodeFailure::None: return {};
    case DecodeFailure::CannotOpen: return bw::tr(QStringLiteral("decode_cannot_open"));
    case DecodeFailure::FileTooLarge:
        return bw::tr(QStringLiteral("decode_file_too_large"), int(MAX_PHOTO_FILE_BYTES / (1024 * 1024)));
    case DecodeFailure::TooManyPixels:
        return bw::tr(QStringLiteral("decode_too_many_pixels"), int(MAX_PHOTO_PIXELS / 1000000));
    case DecodeFailure::Damaged: return bw::tr(QStringLiteral("decode_damaged"));
    case DecodeFailure::NotAnImage: return bw::tr(QStringLiteral("decode_not_an_image"));
    case DecodeFailure::TooManyScans: return bw::tr(QStringLiteral("decode_too_many_scans"), MAX_JPEG_SCANS);
    case DecodeFailure::TooMuchMemory:
        return bw::tr(QStringLiteral("decode_too_much_memory"), int(decode_memory_budget() / (1024 * 1024)));
    case DecodeFailure::Cancelled: return {};
    }
    return {};
}

QImage to_qimage(const cv::Mat &bgr)
{
    if (bgr.empty() || bgr.type() != CV_8UC3)
        return {};
    return QImage(bgr.data, bgr.cols, bgr.rows, int(bgr.step), QImage::Format_BGR888).copy();
}

QByteArray thumbnail_jpeg(const QImage &image)
{
    if (image.isNull())
        return {};
    try {
        QImage small = image;
        if (std::max(image.width(), image.height()) > THUMB_STORE_MAX)
            small = image.scaled(THUMB_STORE_MAX, THUMB_STORE_MAX, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!small.save(&buffer, "JPEG", THUMB_JPEG_QUALITY))
            return {};
        return bytes;
    } catch (const std::exception &) {
        return {};
    }
}

QByteArray thumbnail_jpeg(const cv::Mat &image)
{
    if (image.empty() || image.type() != CV_8UC3)
        return {};
    try {
        cv::Mat small;
        const cv::Size target = fit_within(image.size(), THUMB_STORE_MAX);
        if (target != image.size())
            cv::resize(image, small, target, 0, 0, cv::INTER_AREA);
        else
            small = image;
        return thumbnail_jpeg(QImage(small.data, small.cols, small.rows, int(small.step), QImage::Format_BGR888));
    } catch (const std::exception &) {
        return {};
    }
}

}  // namespace bw
