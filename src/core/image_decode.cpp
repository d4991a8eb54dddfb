#include "core/image_decode.h"

#include "core/i18n.h"
#include "platform/platform.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include <jpeglib.h>

namespace bw {

namespace {

// libjpeg keeps whole-image coefficient buffers for progressive files; past
// this it gives up instead of growing.
constexpr long JPEG_MEMORY_LIMIT = 512L * 1024 * 1024;

// EXIF orientation (1..8) from an APP1 segment; 1 when absent or unreadable.
int exif_orientation(const unsigned char *data, size_t size)
{
    if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0)
        return 1;
    const unsigned char *tiff = data + 6;
    const size_t n = size - 6;
    bool le;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        le = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M')
        le = false;
    else
        return 1;
    auto u16 = [&](size_t at) -> unsigned {
        return le ? unsigned(tiff[at]) | unsigned(tiff[at + 1]) << 8 : unsigned(tiff[at]) << 8 | unsigned(tiff[at + 1]);
    };
    auto u32 = [&](size_t at) -> size_t {
        return le ? size_t(u16(at)) | size_t(u16(at + 2)) << 16 : size_t(u16(at)) << 16 | size_t(u16(at + 2));
    };
    const size_t ifd = u32(4);
    if (ifd + 2 > n)
        return 1;
    const unsigned entries = u16(ifd);
    for (unsigned i = 0; i < entries; ++i) {
        const size_t e = ifd + 2 + size_t(i) * 12;
        if (e + 12 > n)
            break;
        if (u16(e) == 0x0112) {
            const unsigned v = u16(e + 8);
            return v >= 1 && v <= 8 ? int(v) : 1;
        }
    }
    return 1;
}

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
};

struct JpegErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<JpegErrors *>(cinfo->err)->jump, 1);
}

// Warnings are counted by libjpeg itself; they must not reach stderr.
void jpeg_silent(j_common_ptr) {}

// Everything a longjmp may leave half done lives here, on the heap, so that
// nothing in the jumping frame changes after setjmp.
struct JpegJob {
    jpeg_decompress_struct cinfo{};
    JpegErrors errors{};
    cv::Mat stored;
    int orientation = 1;
    bool cmyk = false;
    cv::Size stored_full;
    DecodeFailure failure = DecodeFailure::None;
    bool damaged = false;
};

// Reads the header and the EXIF orientation; false when the photo is too large to decode.
bool read_jpeg_header(JpegJob &job, const unsigned char *data, size_t size)
{
    jpeg_decompress_struct &cinfo = job.cinfo;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&cinfo, TRUE);

    job.stored_full = cv::Size(int(cinfo.image_width), int(cinfo.image_height));
    if (qint64(cinfo.image_width) * qint64(cinfo.image_height) > MAX_PHOTO_PIXELS) {
        job.failure = DecodeFailure::TooManyPixels;
        return false;
    }
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 + 1) {
            job.orientation = exif_orientation(m->data, m->data_length);
            break;
        }
    }
    return true;
}

// Decodes at a DCT scale chosen so that the longer side stays at least max_side.
void read_jpeg_pixels(JpegJob &job, int max_side)
{
    jpeg_decompress_struct &cinfo = job.cinfo;
    job.cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = job.cmyk ? JCS_CMYK : JCS_EXT_BGR;
    if (max_side > 0) {
        const unsigned longer = std::max(cinfo.image_width, cinfo.image_height);
        unsigned denom = 8;
        while (denom > 1 && (longer + denom - 1) / denom < unsigned(max_side))
            denom /= 2;
        cinfo.scale_num = 1;
        cinfo.scale_denom = denom;
    }
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);

    job.stored.create(int(cinfo.output_height), int(cinfo.output_width), job.cmyk ? CV_8UC4 : CV_8UC3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = job.stored.ptr<unsigned char>(int(cinfo.output_scanline));
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
}

// Adobe writes CMYK JPEGs inverted, which is what libjpeg hands over.
cv::Mat inverted_cmyk_to_bgr(const cv::Mat &cmyk)
{
    cv::Mat bgr(cmyk.rows, cmyk.cols, CV_8UC3);
    for (int y = 0; y < bgr.rows; ++y) {
        const unsigned char *s = cmyk.ptr<unsigned char>(y);
        unsigned char *d = bgr.ptr<unsigned char>(y);
        for (int x = 0; x < bgr.cols; ++x, s += 4, d += 3) {
            const unsigned k = s[3];
            d[0] = static_cast<unsigned char>(s[2] * k / 255);
            d[1] = static_cast<unsigned char>(s[1] * k / 255);
            d[2] = static_cast<unsigned char>(s[0] * k / 255);
        }
    }
    return bgr;
}

// Decodes into job.stored, as stored in the file (no EXIF turn yet).
void run_jpeg(JpegJob &job, const unsigned char *data, size_t size, int max_side, DamagedJpeg damaged)
{
    jpeg_decompress_struct &cinfo = job.cinfo;
    cinfo.err = jpeg_std_error(&job.errors.pub);
    job.errors.pub.error_exit = jpeg_fail;
    job.errors.pub.output_message = jpeg_silent;
    if (setjmp(job.errors.jump)) {
        if (job.failure == DecodeFailure::None)
            job.failure = DecodeFailure::Damaged;
        job.stored.release();
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = JPEG_MEMORY_LIMIT;
    if (read_jpeg_header(job, data, size))
        read_jpeg_pixels(job, max_side);
    // A truncated or corrupt file still yields a picture, filled with grey
    // where data was missing; only the warnings tell.
    if (job.failure == DecodeFailure::None && job.errors.pub.num_warnings > 0) {
        if (damaged == DamagedJpeg::Keep) {
            job.damaged = true;
        } else {
            job.failure = DecodeFailure::Damaged;
            job.stored.release();
        }
    }
    jpeg_destroy_decompress(&cinfo);
    if (job.cmyk && !job.stored.empty())
        job.stored = inverted_cmyk_to_bgr(job.stored);
}

DecodedImage decode_jpeg(const unsigned char *data, size_t size, const Want &want)
{
    DecodedImage out;
    auto job = std::make_unique<JpegJob>();
    run_jpeg(*job, data, size, want.max_side, want.damaged);
    const bool turned = quarter_turn(job->orientation);
    out.full = turned ? cv::Size(job->stored_full.height, job->stored_full.width) : job->stored_full;
    out.failure = job->failure;
    out.damaged = job->damaged;
    if (job->failure != DecodeFailure::None)
        return out;
    if (job->stored.empty()) {
        out.failure = DecodeFailure::NotAnImage;
        return out;
    }
    out.image = std::move(job->stored);
    apply_orientation(out.image, job->orientation);
    if (want.area_reduce)
        reduce(out.image, want.max_side);
    return out;
}

DecodedImage decode_other(const QByteArray &bytes, const Want &want)
{
    DecodedImage out;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    if (stored.isValid()) {
        const bool turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
        out.full = turned ? cv::Size(stored.height(), stored.width()) : cv::Size(stored.width(), stored.height());
        if (qint64(stored.width()) * qint64(stored.height()) > MAX_PHOTO_PIXELS) {
            out.failure = DecodeFailure::TooManyPixels;
            return out;
        }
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

bool looks_like_jpeg(const uchar *p, qint64 size)
{
    return size >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF;
}

DecodedImage decode_file(const QString &path, const Want &want)
{
    DecodedImage out;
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
        // Mapped rather than copied: the decoder touches each page once.
        if (const uchar *mapped = file.map(0, size)) {
            if (looks_like_jpeg(mapped, size))
                return decode_jpeg(mapped, size_t(size), want);
            return decode_other(QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), size), want);
        }
        const QByteArray bytes = file.readAll();
        if (bytes.size() != size) {
            out.failure = DecodeFailure::CannotOpen;
            return out;
        }
        const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
        if (looks_like_jpeg(p, size))
            return decode_jpeg(p, size_t(size), want);
        return decode_other(bytes, want);
    } catch (const std::exception &) {
        out.image.release();
        if (out.failure == DecodeFailure::None)
            out.failure = DecodeFailure::NotAnImage;
        return out;
    }
}

}  // namespace

DecodedImage decode_photo(const QString &path, int max_side, DamagedJpeg damaged)
{
    return decode_file(path, Want{max_side, damaged, true});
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
    const DecodedImage d = decode_file(path, Want{max_side, DamagedJpeg::Keep, false});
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
