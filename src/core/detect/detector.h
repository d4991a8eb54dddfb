#pragma once

#include "core/verdict/detection.h"
#include "core/base/errors.h"
#include "core/media/image_decode.h"
#include "core/detect/output_decoder.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Ort {
struct RunOptions;
}

namespace bw {

inline const QString MODEL_FILE = QStringLiteral("coco-yolox-s.onnx");
// Revision of the detector's results; part of the cache's model identifier.
inline const QString ENGINE_REV = QStringLiteral("v1.4");
inline constexpr int MAX_INFER_SIDE = 1600;
inline constexpr double PRE_NMS_CONF = 0.05;
inline constexpr double NMS_IOU = 0.45;
inline constexpr double BOAT_MIN_CONF = 0.6;
inline constexpr std::array<int, 3> STRIDES = {8, 16, 32};
inline constexpr int DEFAULT_INPUT_SIZE = 640;
// Largest model input side accepted, declared or from "imgsz". The largest
// camera-trap detectors run at 1280 (MegaDetector v5), a few at 1536 or 1920;
// photos are reduced to MAX_INFER_SIDE before the letterbox, so a larger input
// would only enlarge them. At 2048 the input tensor is 48 MiB.
inline constexpr int MAX_INPUT_SIDE = 2048;
inline constexpr int LETTERBOX_GREY = 114;

struct OnnxFileFacts;
// The input side a model declares in its file (its input's dimensions, else
// its "imgsz" metadata; DEFAULT_INPUT_SIZE when it declares neither). Throws
// DetectorError for a file that is no model or declares what is not accepted.
int declared_input_side(const OnnxFileFacts &facts, const QString &file_name);
inline constexpr float SIZE_TERM_BOUND = 8.0f;
inline constexpr int COCO_BOAT = 8;
// Side of each closer-look tile as a share of the image's side.
inline constexpr double TILE_FRACTION = 0.6;

// COCO class index -> detection label; classes not listed give no detection.
extern const QHash<int, QString> COCO_TO_CAT;

// The folder of the model: BRUSHWICK_MODELS_DIR when set and not empty,
// otherwise "models" in the resource directory.
QString models_dir();
// Paths the engine looks for (one: models_dir() joined with MODEL_FILE).
QStringList expected_model_paths();
// The default model: MODEL_FILE in models_dir() when present, else the first
// .onnx file there by name.
std::optional<QString> available_model();

// Size of the work image: the image reduced so that its longer side is at most
// MAX_INFER_SIDE (each side truncated), or unchanged. A side may become 0.
cv::Size reduced_size(cv::Size image);

LetterboxGeometry letterbox_geometry(cv::Size work, int s);

// Resizes `work` (8-bit B,G,R) into an s x s grey-bordered square and writes it
// as three float planes to `tensor`, which holds 3*s*s floats: R, G, B with
// values 0..255 unless `format` says otherwise. Throws when the resized image
// would have a side of 0.
LetterboxGeometry letterbox(const cv::Mat &work, int s, float *tensor, InputFormat format = {});

// Boxes found on a view `offset` pixels into an image, scaled by fx, fy into
// another image of size `bound` and kept inside it: a reduced image's boxes in
// the full image's pixels, a tile's in the whole image's.
void scale_boxes(Detections &detections, double fx, double fy, cv::Size bound, cv::Point2d offset = {});

// The closer look's views besides the whole image: four tiles of
// TILE_FRACTION per side at the corners.
std::vector<cv::Rect> tile_rects(cv::Size image);

// Merges the detections of several views of one image (boxes already in image
// pixels; `areas[i]` is where view i lies) per label with NMS. A box touching
// a view edge inside the image is a cut-off part of something: it yields to
// any other box of its label that it overlaps.
Detections merge_views(const std::vector<Detections> &views, const std::vector<cv::Rect> &areas, cv::Size image);

// Milliseconds spent in each stage of one detect() call.
struct DetectTimings {
    double prepare_ms = 0;  // reduction and letterbox
    double infer_ms = 0;
    double post_ms = 0;     // decoding, suppression, mapping
};

// Ends the inference of the detectors given it, at once and from any thread:
// a model may run for ever (an endless loop), so a cancel cannot wait for it.
// Once stopped, every current and later run of those detectors fails with
// RunStopped.
class RunStopper {
public:
    void stop();
    bool stopped() const;

private:
    friend struct RunSlot;
    void attach(Ort::RunOptions *options);
    void detach(Ort::RunOptions *options);

    mutable std::mutex m_mutex;
    std::vector<Ort::RunOptions *> m_options;
    bool m_stopped = false;
};

// Inference ended by a RunStopper.
class RunStopped : public DetectorError {
public:
    using DetectorError::DetectorError;
};

// The model's output is no answer: a score that is not a number, infinite or
// outside 0..1, or a box with such a coordinate.
class ModelFault : public DetectorError {
public:
    using DetectorError::DetectorError;
};

struct DetectorOptions {
    QString model_path;        // empty: the default model from the models folder
    bool closer = false;       // full image plus overlapping tiles
    int intra_op_threads = 0;  // <= 0: the machine's cores
    std::shared_ptr<RunStopper> stopper = nullptr;  // none: runs cannot be ended early
};

// A model loaded into ONNX Runtime once, shared by every detector of a run:
// one copy of the weights, since the runtime runs one session from several
// threads at once. Throws DetectorError for a missing model and for one whose
// layout or classes cannot be used; `stopper` ends the trial run of a model
// whose output shows its shape only when run.
class DetectorModel {
public:
    DetectorModel(const QString &path, int intra_op_threads, std::shared_ptr<RunStopper> stopper = nullptr);
    ~DetectorModel();
    DetectorModel(const DetectorModel &) = delete;
    DetectorModel &operator=(const DetectorModel &) = delete;

    QString backend() const;
    int input_size() const;
    QString model_path() const;
    const OutputLayout &layout() const;
    const ClassMapping &mapping() const;

private:
    friend class Detector;
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Longest image side a detector of this input size makes use of.
int work_side_for(int input_size, bool closer);

// Detector on ONNX Runtime for the model families of output_decoder.h. Loading
// the runtime and the model is the costly part; create one per run and call
// detect() from the creating thread. Construction throws DetectorError for a
// missing model and for one whose layout or classes cannot be used.
class Detector {
public:
    // The default model, intra-op threads = the machine's cores.
    Detector();
    // intra_op_threads <= 0 means the machine's cores.
    explicit Detector(int intra_op_threads);
    explicit Detector(const DetectorOptions &options);
    // One thread's detector over a model shared with others; `stopper` ends its runs.
    Detector(std::shared_ptr<const DetectorModel> model, bool closer, std::shared_ptr<RunStopper> stopper = nullptr);
    ~Detector();
    Detector(const Detector &) = delete;
    Detector &operator=(const Detector &) = delete;

    // `image`: 8-bit B,G,R as decode_image gives it. Boxes are in its pixels,
    // sorted by conf, highest first. Throws ModelFault for an output that is
    // no answer, RunStopped when stopped; other runtime failures and images too
    // narrow to resize throw as well.
    Detections detect(const cv::Mat &image, DetectTimings *timings = nullptr);

    // "DirectML" or "CPU".
    QString backend() const;
    int input_size() const;
    // Longest image side the detector makes use of (so a decoder may read at
    // reduced scale down to it): the model input for a plain look, larger for
    // the closer look.
    int work_side() const;
    QString model_path() const;
    Family family() const;
    const OutputLayout &layout() const;
    const ClassMapping &mapping() const;
    QString input_name() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace bw
