#pragma once

// Turning photo files into pixels within fixed limits: JPEG through libjpeg
// (scaled in the DCT when the photo will be reduced anyway), everything else
// through Qt's readers. Nothing here trusts a file's header or size.

#include <QByteArray>
#include <QString>

#include <opencv2/core.hpp>

#include <optional>

namespace bw {

// A file above this size is not read at all.
inline constexpr qint64 MAX_PHOTO_FILE_BYTES = 200LL * 1024 * 1024;
// Checked against the header before any pixel is decoded.
inline constexpr qint64 MAX_PHOTO_PIXELS = 100'000'000;

// Longest side of a stored thumbnail: twice the grid's picture so it stays sharp on HiDPI.
inline constexpr int THUMB_STORE_MAX = 320;
inline constexpr int THUMB_JPEG_QUALITY = 80;

enum class DecodeFailure {
    None,
    CannotOpen,     // missing, a folder, no permission
    FileTooLarge,   // above MAX_PHOTO_FILE_BYTES
    TooManyPixels,  // the header claims more than MAX_PHOTO_PIXELS
    Damaged,        // a JPEG whose data is truncated or corrupt
    NotAnImage,     // empty, unknown format, or the decoder gave up
};

struct DecodedImage {
    cv::Mat image;          // 8-bit B,G,R, EXIF orientation applied; empty on failure
    cv::Size full;          // the upright photo's size at full resolution
    DecodeFailure failure = DecodeFailure::None;
};

// Decodes the photo so that its longer side is at most max_side (never
// enlarged; max_side <= 0 keeps the full size). A JPEG that will be reduced by
// 2x or more is decoded at 1/2, 1/4 or 1/8 scale by libjpeg, never below
// max_side, and the rest is done with INTER_AREA. A strip whose narrow side
// would shrink below one pixel is not reduced. Never throws.
DecodedImage decode_photo(const QString &path, int max_side);

// Full-size decode (decode_photo without reduction): 8-bit B,G,R with the EXIF
// orientation applied. No image (std::nullopt) for a missing, unreadable,
// empty, damaged, oversized or undecodable file; a returned Mat is never empty.
std::optional<cv::Mat> decode_image(const QString &path);

// JPEG bytes of the image (B,G,R) reduced to at most THUMB_STORE_MAX on its
// longer side, as the grid stores thumbnails; empty when it cannot be encoded.
QByteArray thumbnail_jpeg(const cv::Mat &image);

}  // namespace bw
