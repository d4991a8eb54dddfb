/*
 * Decodes clips into sampled frames through a module loaded at run time, reads a clip's container
 * tags through the same module, and picks and draws the frame that stands for a clip. decode_clip
 * hands the module a request whose context is a Receiver on its own stack: accept_size takes the
 * memory share before the first frame, receive_frame then stores the samples, and the outcome is
 * turned into a DecodedClip. The module's function pointers are shared between threads behind
 * g_mutex. The functions after read_clip_tags keep no state and work on detections, frames and
 * times already at hand.
 */
#include "core/media/clip_decode.h"

#include "core/media/clip_abi.h"
#include "core/base/constants.h"
#include "core/media/decode_memory.h"
#include "core/media/image_decode.h"
#include "core/media/scanner.h"
#include "platform/platform.h"

#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QMutex>
#include <QMutexLocker>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bw {

namespace {

const QString MODULE_NAME = platform::module_file_name(QStringLiteral("brushwick_clip"));

// Guards the four variables below. load_module releases it on return, so its callers can lock it
// again to read a pointer.
QMutex g_mutex;
bool g_tried = false;
bw_clip_decode_fn g_decode = nullptr;
bw_clip_tags_fn g_tags = nullptr;
QString g_module_path;

// Loaded once and never unloaded: the FFmpeg libraries it pulls in keep
// threads and state of their own.
void load_module()
{
    QMutexLocker lock(&g_mutex);
    if (g_tried)
        return;
    // Set before the attempts, so a failed search is final: later calls return at once and
    // g_decode stays null. The lock is held throughout, which makes a second thread wait for the
    // first one's result.
    g_tried = true;
    QStringList candidates{join_path(resource_dir(), MODULE_NAME)};
#ifdef BRUSHWICK_CLIP_BUILD_LIB
    candidates << QString::fromUtf8(BRUSHWICK_CLIP_BUILD_LIB);
#endif
    for (const QString &path : candidates) {
        if (!QFileInfo::exists(path))
            continue;
        auto *lib = new QLibrary(path);  // kept for the life of the program
        if (!lib->load()) {
            delete lib;
            continue;
        }
        g_decode = reinterpret_cast<bw_clip_decode_fn>(lib->resolve(BW_CLIP_DECODE_SYMBOL));
        if (g_decode) {
            // May be null although g_decode is set; clips then still decode and read_clip_tags
            // returns with ok false.
            g_tags = reinterpret_cast<bw_clip_tags_fn>(lib->resolve(BW_CLIP_TAGS_SYMBOL));
            g_module_path = path;
            break;
        }
        // A library without the decode function is dropped and the next candidate is tried.
        lib->unload();
        delete lib;
    }
}

bw_clip_decode_fn module_function()
{
    load_module();
    QMutexLocker lock(&g_mutex);
    return g_decode;
}

bw_clip_tags_fn tags_function()
{
    load_module();
    QMutexLocker lock(&g_mutex);
    return g_tags;
}

// Path bytes as the decoder opens them: the file system's own on Linux (a
// name that is not UTF-8 included), UTF-8 on Windows, where FFmpeg turns UTF-8
// into wide names.
QByteArray clip_path_bytes(const QString &path)
{
    return platform::c_library_path(path);
}

// What the module holds per pixel of a frame while it samples a clip: the
// decoder's reference and threading frames (Y'CbCr), the B,G,R frame and the
// reduction. Measured on H.264 and MJPEG clips (bench clip sizes) when the
// module still decoded through OpenCV, which held more than FFmpeg alone.
constexpr qint64 CLIP_BYTES_PER_PIXEL = 24;
constexpr qint64 CLIP_FIXED_BYTES = 32LL << 20;

// What the callbacks reach through ctx. The pointers borrow from decode_clip's result and options.
// The memory share is given back when the Receiver is destroyed, so it covers the whole decode,
// and refused holds the reason when accept_size returns 0.
struct Receiver {
    std::vector<ClipFrame> *frames;
    const std::function<bool()> *cancelled;
    DecodeMemoryShare memory;
    ClipFailure refused = ClipFailure::None;
};

int accept_size(void *ctx, int width, int height)
{
    auto *r = static_cast<Receiver *>(ctx);
    // Widened to 64 bits before multiplying. A 1920x1080 frame needs 2,073,600 * 24 + 33,554,432 =
    // 83,320,832 bytes. A 4096x2304 one needs 260,046,848, so two of those exceed the default
    // budget of 469,762,048 and the second waits in take.
    const qint64 needed = qint64(width) * qint64(height) * CLIP_BYTES_PER_PIXEL + CLIP_FIXED_BYTES;
    // Has to be tested here, because take admits a decode of any size when no other share is held.
    if (needed > decode_memory_budget()) {
        r->refused = ClipFailure::TooMuchMemory;
        return 0;
    }
    const std::function<bool()> *cancelled = r->cancelled && *r->cancelled ? r->cancelled : nullptr;
    if (!r->memory.take(needed, cancelled)) {
        // take fails only on a cancel, which is reported as a clip without frames.
        r->refused = ClipFailure::NoFrames;
        return 0;
    }
    return 1;
}

// An exception, such as a failed allocation, ends here as 0 and stops the decoding instead of
// passing through the module's C interface.
int receive_frame(void *ctx, double time, int width, int height, size_t stride, const unsigned char *bgr)
{
    auto *r = static_cast<Receiver *>(ctx);
    try {
        const cv::Mat view(height, width, CV_8UC3, const_cast<unsigned char *>(bgr), stride);
        // The view only borrows the module's rows, hence the clone. The frame is stored before the
        // cancel check, so a cancel keeps it.
        r->frames->push_back(ClipFrame{time, view.clone()});
        return *r->cancelled && (*r->cancelled)() ? 0 : 1;
    } catch (...) {
        return 0;
    }
}

}  // namespace

bool is_clip(const QString &path)
{
    return media_kind(path) == MediaKind::Clip;
}

QString clip_module_path()
{
    QMutexLocker lock(&g_mutex);
    return g_module_path;
}

DecodedClip decode_clip(const QString &path, const ClipOptions &options)
{
    DecodedClip out;
    const platform::PathInfo info(path);
    if (!info.is_file()) {
        out.failure = ClipFailure::CannotOpen;
        return out;
    }
    if (info.size() == 0) {
        out.failure = ClipFailure::EmptyFile;
        return out;
    }
    const bw_clip_decode_fn decode = module_function();
    if (!decode) {
        out.failure = ClipFailure::NoDecoder;
        return out;
    }

    bw_clip_request req{};
    req.abi = BW_CLIP_ABI_VERSION;
    req.interval = options.interval;
    req.max_frames = std::clamp(options.max_frames, 1, CLIP_MAX_FRAMES);
    req.max_side = options.max_side;
    // Sorted in a copy, because the request promises ascending times. The copy has to live until
    // decode returns, since req.times points into it.
    std::vector<double> times = options.times;
    std::sort(times.begin(), times.end());
    req.times = times.empty() ? nullptr : times.data();
    req.n_times = int(times.size());
    Receiver receiver{&out.frames, &options.cancelled, {}, ClipFailure::None};
    req.max_pixels = MAX_CLIP_FRAME_PIXELS;
    req.ctx = &receiver;
    req.on_frame = &receive_frame;
    req.on_size = &accept_size;
    bw_clip_info result{};
    const QByteArray name = clip_path_bytes(path);
    try {
        decode(name.constData(), &req, &result);
    } catch (...) {
        result.status = BW_CLIP_FAILED;
    }
    result.detail[sizeof result.detail - 1] = '\0';
    out.full = cv::Size(std::max(0, result.width), std::max(0, result.height));
    out.duration = std::isfinite(result.duration) ? std::max(0.0, result.duration) : 0.0;
    out.truncated = result.truncated != 0;
    out.detail = QString::fromUtf8(result.detail);
    // One frame is enough for success: failure stays None whatever status the module gave.
    if (!out.frames.empty()) {
        if (out.full.empty())
            out.full = out.frames.front().image.size();
        // A stated length that ends before the last sample is raised to it: 0 with a last frame at
        // 12.0 gives 12.0.
        out.duration = std::max(out.duration, out.frames.back().time);
        return out;
    }
    // A refusal comes either from the pixel limit, recognised by the reported frame size, or from
    // accept_size, which left its reason in the receiver.
    if (result.status == BW_CLIP_REFUSED)
        out.failure = qint64(out.full.width) * qint64(out.full.height) > MAX_CLIP_FRAME_PIXELS ? ClipFailure::TooManyPixels
                                                                                         : receiver.refused;
    else
        out.failure = result.status == BW_CLIP_CANNOT_OPEN ? ClipFailure::NotAVideo : ClipFailure::NoFrames;
    return out;
}

ClipTags read_clip_tags(const QString &path)
{
    ClipTags out;
    const platform::PathInfo info(path);
    if (!info.is_file() || info.size() == 0)
        return out;
    const bw_clip_tags_fn read = tags_function();
    if (!read)
        return out;
    bw_clip_tags tags{};
    tags.abi = BW_CLIP_ABI_VERSION;
    const QByteArray name = clip_path_bytes(path);
    try {
        if (read(name.constData(), &tags) != BW_CLIP_OK)
            return out;
    } catch (...) {
        return out;
    }
    // Ends the field in place before reading it, so a text that fills all 64 bytes of time keeps
    // at most 63.
    auto text = [](char *field, size_t size) {
        field[size - 1] = '\0';
        return QString::fromUtf8(field).trimmed();
    };
    out.ok = true;
    if (tags.width > 0 && tags.height > 0)
        out.size = cv::Size(tags.width, tags.height);
    out.duration = std::isfinite(tags.duration) ? std::max(0.0, tags.duration) : 0.0;
    out.time_key = text(tags.time_key, sizeof tags.time_key);
    out.time = text(tags.time, sizeof tags.time);
    out.make = text(tags.make, sizeof tags.make);
    out.model = text(tags.model, sizeof tags.model);
    return out;
}

// Detections without a frame time are skipped. Both comparisons are strict, so the first of
// equally confident detections wins.
std::optional<double> representative_time(const Detections &detections, const QString &category)
{
    const Detection *best = nullptr;
    const Detection *best_any = nullptr;
    for (const Detection &d : detections) {
        if (!d.frame_time)
            continue;
        if (!best_any || d.conf > best_any->conf)
            best_any = &d;
        if (d.label == category && (!best || d.conf > best->conf))
            best = &d;
    }
    if (!best)
        best = best_any;
    return best ? best->frame_time : std::nullopt;
}

int frame_at(const std::vector<ClipFrame> &frames, std::optional<double> time)
{
    if (frames.empty())
        return -1;
    if (!time)
        return 0;
    int best = 0;
    for (int i = 1; i < int(frames.size()); ++i) {
        // Strictly nearer, so a tie keeps the earlier frame: with frames at 0, 1 and 2, a time of
        // 1.5 gives index 1.
        if (std::abs(frames[size_t(i)].time - *time) < std::abs(frames[size_t(best)].time - *time))
            best = i;
    }
    return best;
}

QString clip_length_text(double seconds)
{
    // Rounded before it is split, so 59.6 becomes 60 and reads "1:00", and 3849 reads "1:04:09".
    // Negative and non-finite lengths read "0:00".
    const qint64 s = std::isfinite(seconds) ? std::max<qint64>(0, qint64(std::llround(seconds))) : 0;
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

cv::Mat clip_thumbnail_image(const cv::Mat &frame, double duration)
{
    if (frame.empty() || frame.type() != CV_8UC3)
        return {};
    cv::Mat img;
    const int side = std::max(frame.cols, frame.rows);
    if (side > THUMB_STORE_MAX) {
        const double f = double(THUMB_STORE_MAX) / side;
        cv::resize(frame, img, cv::Size(std::max(1, int(frame.cols * f)), std::max(1, int(frame.rows * f))), 0, 0,
                   cv::INTER_AREA);
    } else {
        // Cloned because the drawing below would otherwise change the caller's frame.
        img = frame.clone();
    }
    // Drawn with OpenCV, not Qt: the command-line tool makes thumbnails too and has no fonts.
    const int strip = std::max(6, img.cols / 16);
    // Images too small for the strip stay undecorated. At 320x180 the strip is 20 wide, with
    // 10-pixel holes at y = 5, 25 and so on to 165, the last that fits whole.
    if (img.cols > 3 * strip && img.rows > 2 * strip) {
        cv::rectangle(img, cv::Rect(0, 0, strip, img.rows), cv::Scalar(20, 20, 20), cv::FILLED);
        const int hole = std::max(2, strip / 2);
        const int pitch = hole * 2;
        for (int y = hole / 2; y + hole <= img.rows; y += pitch)
            cv::rectangle(img, cv::Rect((strip - hole) / 2, y, hole, hole), cv::Scalar(235, 235, 235), cv::FILLED);

        const std::string text = clip_length_text(duration).toStdString();
        const double scale = std::max(0.35, img.rows / 360.0);
        const int thickness = scale > 0.7 ? 2 : 1;
        int baseline = 0;
        const cv::Size ts = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
        const int pad = std::max(2, ts.height / 3);
        // Leaves a gap of pad to the right and bottom edges, and pad around the text inside the
        // box.
        const cv::Rect box(img.cols - ts.width - 3 * pad, img.rows - ts.height - baseline - 3 * pad,
                           ts.width + 2 * pad, ts.height + baseline + 2 * pad);
        // Skips the length when the box would touch the strip or leave the image, where taking the
        // region would throw.
        if (box.x > strip && box.y > 0) {
            // Shares its pixels with img, so the blend darkens the image itself to 40 percent of
            // its brightness.
            cv::Mat roi = img(box);
            cv::Mat dark(roi.size(), roi.type(), cv::Scalar(0, 0, 0));
            cv::addWeighted(roi, 0.4, dark, 0.6, 0, roi);
            // putText takes the left end of the baseline, not the top corner, hence the added text
            // height.
            cv::putText(img, text, cv::Point(box.x + pad, box.y + pad + ts.height), cv::FONT_HERSHEY_SIMPLEX, scale,
                        cv::Scalar(255, 255, 255), thickness, cv::LINE_AA);
        }
    }
    return img;
}

}  // namespace bw
