#pragma once

// Turning photo files into pixels within fixed limits: JPEG through libjpeg
// (scaled in the DCT when the photo will be reduced anyway), everything else
// through Qt's readers. Nothing here trusts a file's header or size: file
// size, pixels, progressive scans and memory are bounded before decoding.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <opencv2/core.hpp>

#include <functional>
#include <optional>

namespace bw {

// A file above this size is not read at all.
inline constexpr qint64 MAX_PHOTO_FILE_BYTES = 200LL * 1024 * 1024;
// Checked against the header before any pixel is decoded.
inline constexpr qint64 MAX_PHOTO_PIXELS = 100'000'000;
// A progressive JPEG is stopped at its next scan beyond this; cameras and
// encoders write about ten.
inline constexpr int MAX_JPEG_SCANS = 300;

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
    TooManyScans,   // a progressive JPEG of more than MAX_JPEG_SCANS scans
    TooMuchMemory,  // would need more than DECODE_MEMORY_BUDGET alone
    Cancelled,      // the caller's cancel said stop; not a verdict on the file
};

// A JPEG whose data is cut short or corrupt still decodes to a picture with
// grey where data was missing. Refuse stops at the first fault; Keep shows
// what there is (a viewer); Partial keeps the picture only when at least
// MIN_PARTIAL_SHARE of its rows came before the first fault (sorting detects
// on those and says the photo was partly read), else it is Damaged.
enum class DamagedJpeg { Refuse, Keep, Partial };

// Half the rows: a camera trap frames the ground its subjects walk on across
// the middle of the picture. With half of it read, an animal in view is mostly
// there; with less, the detector sees sky or canopy and its answer says little
// about the photo, which is left Unreadable for a person to look at.
inline constexpr double MIN_PARTIAL_SHARE = 0.5;

struct DecodedImage {
    cv::Mat image;          // 8-bit B,G,R, EXIF orientation applied; empty on failure
    cv::Size full;          // the upright photo's size at full resolution
    DecodeFailure failure = DecodeFailure::None;
    bool damaged = false;   // DamagedJpeg::Keep or Partial gave a picture with missing parts
    // The share of the rows decoded before the first fault (1 for an intact
    // photo); rows after it are grey or garbled.
    double read_share = 1.0;
};

// Decodes the photo so that its longer side is at most max_side (never
// enlarged; max_side <= 0 keeps the full size). A JPEG that will be reduced by
// 2x or more is decoded at 1/2, 1/4 or 1/8 scale by libjpeg, never below
// max_side, and the rest is done with INTER_AREA. A strip whose narrow side
// would shrink below one pixel is not reduced. Decodes in all threads together
// hold at most DECODE_MEMORY_BUDGET: one waits for its share before its first
// pixel. `cancelled`, asked between rows and scans and while waiting, stops
// the decode (DecodeFailure::Cancelled). Never throws.
DecodedImage decode_photo(const QString &path, int max_side, DamagedJpeg damaged = DamagedJpeg::Refuse,
                          const std::function<bool()> &cancelled = {});

// A photo decoded for the screen (grid thumbnails, review, folder previews):
// decode_photo keeping damaged JPEGs, as a QImage.
struct ScreenImage {
    QImage image;   // upright, longer side at most max_side; null when it cannot be shown
    QSize full;     // the upright photo's full size, the frame of detection boxes; 0 x 0 unknown
    QString error;  // why image is null, in the user's language
};
ScreenImage decode_for_screen(const QString &path, int max_side);

// The reason for a failure in the user's language; empty for None and Cancelled.
QString decode_failure_text(DecodeFailure failure);

// A copy of an 8-bit B,G,R image as a QImage; null for anything else.
QImage to_qimage(const cv::Mat &bgr);

// Full-size decode (decode_photo without reduction): 8-bit B,G,R with the EXIF
// orientation applied. No image (std::nullopt) for a missing, unreadable,
// empty, damaged, oversized or undecodable file; a returned Mat is never empty.
std::optional<cv::Mat> decode_image(const QString &path);

// JPEG bytes of the image (B,G,R) reduced to at most THUMB_STORE_MAX on its
// longer side, as the grid stores thumbnails; empty when it cannot be encoded.
QByteArray thumbnail_jpeg(const cv::Mat &image);
QByteArray thumbnail_jpeg(const QImage &image);

}  // namespace bw
