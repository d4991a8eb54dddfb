#pragma once

// Turning clip files into sampled frames. The video libraries live in a small
// module loaded on the first clip; nothing else knows how frames are read.

#include "core/verdict/detection.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <vector>

namespace bw {

inline constexpr double CLIP_SAMPLE_INTERVAL_DEFAULT = 1.0;  // seconds between sampled frames
inline constexpr int CLIP_MAX_FRAMES = 60;
// Larger frames are never decoded, not even to open the clip: beyond what
// trail cameras record (4K at most).
inline constexpr int CLIP_FRAME_LIMIT_WIDTH = 4096;
inline constexpr int CLIP_FRAME_LIMIT_HEIGHT = 2304;
inline constexpr qint64 MAX_CLIP_FRAME_PIXELS = qint64(CLIP_FRAME_LIMIT_WIDTH) * CLIP_FRAME_LIMIT_HEIGHT;

enum class ClipFailure {
    None,
    CannotOpen,     // missing, a folder, no permission
    EmptyFile,      // zero bytes
    NotAVideo,      // no video stream the decoder accepts (audio only, damaged header)
    NoFrames,       // opened, but no frame decodes
    NoDecoder,      // the decoding module is not installed
    TooManyPixels,  // frames above MAX_CLIP_FRAME_PIXELS; nothing was decoded
    TooMuchMemory,  // its decoder would need more than DECODE_MEMORY_BUDGET
};

struct ClipOptions {
    double interval = CLIP_SAMPLE_INTERVAL_DEFAULT;
    int max_frames = CLIP_MAX_FRAMES;  // the first and the last are always among them
    int max_side = 0;                  // longer side of each frame; <= 0 full size
    // When not empty: exactly these times (seconds) instead of the sampling above.
    std::vector<double> times;
    // Checked before each frame; true stops the decoding with the frames so far.
    std::function<bool()> cancelled;
};

struct ClipFrame {
    double time = 0.0;  // seconds from the clip's start
    cv::Mat image;      // 8-bit B,G,R, reduced to max_side
};

struct DecodedClip {
    std::vector<ClipFrame> frames;  // in time order; empty on failure
    cv::Size full;                  // a frame's size at full resolution
    double duration = 0.0;          // seconds; 0 when unknown
    bool truncated = false;         // the data ended before the clip's stated end
    ClipFailure failure = ClipFailure::None;
    QString detail;                 // the decoder's words on a failure
};

// True for the file extensions the scanner takes as clips.
bool is_clip(const QString &path);

// Samples the clip: one frame per interval, at most max_frames, always the
// first and the last. A clip that stops mid-way keeps the frames read
// (truncated). The frame size is checked before any frame is decoded, and
// the decode takes its share of DECODE_MEMORY_BUDGET like a photo's. Never
// throws.
DecodedClip decode_clip(const QString &path, const ClipOptions &options = {});

// What a clip's container says of it, read from its headers without decoding
// a frame. Texts are as the file holds them, empty when absent.
struct ClipTags {
    bool ok = false;     // the container was read and has a video stream
    cv::Size size;       // as the header states it (frames may differ); empty when unknown
    double duration = 0.0;
    QString time_key;    // the tag the time came from, e.g. "creation_time"
    QString time;
    QString make;
    QString model;
};

// Reads the tags, bounded in time like a clip's opening. Never throws.
ClipTags read_clip_tags(const QString &path);

// Where the module was loaded from; empty before the first clip or when missing.
QString clip_module_path();

// The frame a clip is shown by: the time of its strongest detection of the
// category's label (of any label when none has it); nullopt without detections.
std::optional<double> representative_time(const Detections &detections, const QString &category);

// The sampled frame nearest to `time` (the first for nullopt); -1 for none.
int frame_at(const std::vector<ClipFrame> &frames, std::optional<double> time);

// The clip's thumbnail: the frame reduced to the stored thumbnail size with a
// film strip along its left edge and the length ("0:27") in a corner.
cv::Mat clip_thumbnail_image(const cv::Mat &frame, double duration);

// "0:27", "1:04:09".
QString clip_length_text(double seconds);

}  // namespace bw
