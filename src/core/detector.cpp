#include "detector.h"

#include "classifier.h"
#include "constants.h"
#include "ort_runtime.h"

#include <onnxruntime_cxx_api.h>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

namespace bw {

namespace {

// Label index per COCO class: 0 person, 1 vehicle, 2 animal, -1 none.
constexpr int NO_LABEL = -1;
constexpr int N_COCO = 80;

constexpr std::array<int, N_COCO> make_label_table()
{
    std::array<int, N_COCO> t{};
    for (int &v : t)
        v = NO_LABEL;
    t[0] = 0;
    for (int c = 1; c <= 8; ++c)
        t[c] = 1;
    for (int c = 14; c <= 23; ++c)
        t[c] = 2;
    return t;
}
constexpr std::array<int, N_COCO> LABEL_OF_CLASS = make_label_table();

const QString &label_text(int label)
{
    static const QString texts[] = {CAT_PERSON, CAT_VEHICLE, CAT_ANIMAL};
    return texts[label];
}

int label_of_class(int cls)
{
    return cls >= 0 && cls < N_COCO ? LABEL_OF_CLASS[size_t(cls)] : NO_LABEL;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

QString size_text(cv::Size s)
{
    return QStringLiteral("%1 x %2").arg(s.width).arg(s.height);
}

}  // namespace

const QHash<int, QString> COCO_TO_CAT = [] {
    QHash<int, QString> map;
    for (int c = 0; c < N_COCO; ++c) {
        if (LABEL_OF_CLASS[size_t(c)] != NO_LABEL)
            map.insert(c, label_text(LABEL_OF_CLASS[size_t(c)]));
    }
    return map;
}();

QString models_dir()
{
    const QString env = qEnvironmentVariable("BRUSHWICK_MODELS_DIR");
    if (!env.isEmpty())
        return env;
    return join_path(resource_dir(), QStringLiteral("models"));
}

QStringList expected_model_paths()
{
    return {join_path(models_dir(), MODEL_FILE)};
}

std::optional<QString> available_model()
{
    for (const QString &path : expected_model_paths()) {
        if (QFileInfo::exists(path))
            return path;
    }
    return std::nullopt;
}

DetectorError::DetectorError(const QString &message)
    : std::runtime_error(message.toStdString()), m_message(message)
{
}

std::vector<GridCell> build_grid(int s)
{
    std::vector<GridCell> grid;
    size_t total = 0;
    for (int stride : STRIDES)
        total += size_t(s / stride) * size_t(s / stride);
    grid.reserve(total);
    for (int stride : STRIDES) {
        const int n = s / stride;
        for (int gy = 0; gy < n; ++gy) {
            for (int gx = 0; gx < n; ++gx)
                grid.push_back({float(gx), float(gy), float(stride)});
        }
    }
    return grid;
}

cv::Size reduced_size(cv::Size image)
{
    const int longer = std::max(image.width, image.height);
    if (longer <= MAX_INFER_SIDE)
        return image;
    const double r = double(MAX_INFER_SIDE) / longer;
    return {int(image.width * r), int(image.height * r)};
}

LetterboxGeometry letterbox_geometry(cv::Size work, int s)
{
    LetterboxGeometry g;
    g.scale = std::min(double(s) / work.width, double(s) / work.height);
    // Default rounding mode: halves go to the even neighbour (426.5 -> 426).
    g.nw = std::min(s, int(std::nearbyint(work.width * g.scale)));
    g.nh = std::min(s, int(std::nearbyint(work.height * g.scale)));
    g.left = (s - g.nw) / 2;
    g.top = (s - g.nh) / 2;
    return g;
}

LetterboxGeometry letterbox(const cv::Mat &work, int s, float *tensor)
{
    CV_Assert(work.type() == CV_8UC3);
    const LetterboxGeometry g = letterbox_geometry(work.size(), s);
    if (g.nw <= 0 || g.nh <= 0) {
        throw std::runtime_error(QStringLiteral("image %1 is too narrow to scale to the detector input")
                                     .arg(size_text(work.size()))
                                     .toStdString());
    }
    cv::Mat resized = work;
    if (g.nw != work.cols || g.nh != work.rows)
        cv::resize(work, resized, cv::Size(g.nw, g.nh), 0, 0, cv::INTER_LINEAR);

    const size_t plane = size_t(s) * size_t(s);
    float *r_plane = tensor;
    float *g_plane = tensor + plane;
    float *b_plane = tensor + 2 * plane;
    std::fill(tensor, tensor + 3 * plane, float(LETTERBOX_GREY));
    for (int y = 0; y < g.nh; ++y) {
        const uchar *src = resized.ptr<uchar>(y);
        const size_t base = size_t(g.top + y) * size_t(s) + size_t(g.left);
        for (int x = 0; x < g.nw; ++x) {
            b_plane[base + size_t(x)] = float(src[3 * x]);
            g_plane[base + size_t(x)] = float(src[3 * x + 1]);
            r_plane[base + size_t(x)] = float(src[3 * x + 2]);
        }
    }
    return g;
}

struct Detector::Impl {
    Ort::Env env{ORT_LOGGING_LEVEL_ERROR, "brushwick"};
    Ort::Session session{nullptr};
    std::string input_name;
    std::string output_name;
    int s = DEFAULT_INPUT_SIZE;
    std::vector<GridCell> grid;
    QString backend = QStringLiteral("CPU");
    std::vector<float> input;  // reused for every photo
    Ort::Value input_tensor{nullptr};

    Detections decode(const Ort::Value &output, const LetterboxGeometry &geo, cv::Size work,
                      cv::Size full) const;
};

namespace {

// Appends DirectML to `opts`. The DirectML build exports a dedicated entry point;
// the generic registration by name is the fallback.
bool append_directml(Ort::SessionOptions &opts)
{
    using AppendDml = OrtStatus *(ORT_API_CALL *)(OrtSessionOptions *, int);
    if (auto fn = reinterpret_cast<AppendDml>(ort_runtime::symbol("OrtSessionOptionsAppendExecutionProvider_DML"))) {
        OrtStatus *status = fn(opts, 0);
        if (!status)
            return true;
        Ort::GetApi().ReleaseStatus(status);
    }
    try {
        opts.AppendExecutionProvider("DML", {});
        return true;
    } catch (const Ort::Exception &) {
        return false;
    }
}

}  // namespace

Detector::Detector()
    : Detector(0)
{
}

Detector::Detector(int intra_op_threads)
    : d(nullptr)
{
    const std::optional<QString> model = available_model();
    if (!model)
        throw DetectorError(expected_model_paths().join(QLatin1Char('\n')));

    ort_runtime::ensure_loaded();
    d = std::make_unique<Impl>();

    const std::vector<std::string> available = Ort::GetAvailableProviders();
    const bool offers_dml =
        std::find(available.begin(), available.end(), "DmlExecutionProvider") != available.end();

    Ort::SessionOptions opts;
    opts.SetIntraOpNumThreads(intra_op_threads > 0 ? intra_op_threads : std::max(1, QThread::idealThreadCount()));
    // The CPU provider is always registered last by the runtime itself.
    const bool dml_requested = offers_dml && append_directml(opts);

    try {
#ifdef _WIN32
        const std::wstring path = model->toStdWString();
#else
        const std::string path = QFile::encodeName(*model).toStdString();
#endif
        d->session = Ort::Session(d->env, path.c_str(), opts);
    } catch (const Ort::Exception &e) {
        throw DetectorError(QString::fromUtf8(e.what()));
    }

    if (d->session.GetInputCount() == 0)
        throw std::runtime_error("the detector model has no input");
    if (d->session.GetOutputCount() == 0)
        throw std::runtime_error("the detector model has no output");
    Ort::AllocatorWithDefaultOptions allocator;
    d->input_name = d->session.GetInputNameAllocated(0, allocator).get();
    d->output_name = d->session.GetOutputNameAllocated(0, allocator).get();
    try {
        const std::vector<int64_t> shape =
            d->session.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        if (shape.size() >= 3 && shape[2] > 0)
            d->s = int(shape[2]);
    } catch (const Ort::Exception &) {
        d->s = DEFAULT_INPUT_SIZE;
    }

    // Session creation fails outright when a requested provider cannot start,
    // so a created session with DirectML requested runs on DirectML.
    d->backend = dml_requested ? QStringLiteral("DirectML") : QStringLiteral("CPU");

    d->grid = build_grid(d->s);
    d->input.assign(size_t(3) * size_t(d->s) * size_t(d->s), float(LETTERBOX_GREY));
    const std::array<int64_t, 4> dims{1, 3, d->s, d->s};
    const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    d->input_tensor = Ort::Value::CreateTensor<float>(mem, d->input.data(), d->input.size(), dims.data(),
                                                      dims.size());
}

Detector::~Detector() = default;

QString Detector::backend() const
{
    return d->backend;
}

int Detector::input_size() const
{
    return d->s;
}

QString Detector::input_name() const
{
    return QString::fromStdString(d->input_name);
}

const std::vector<GridCell> &Detector::grid() const
{
    return d->grid;
}

Detections Detector::detect(const cv::Mat &image, DetectTimings *timings)
{
    if (image.empty() || image.type() != CV_8UC3)
        throw std::invalid_argument("detect() needs a non-empty 8-bit three-channel image");

    auto t0 = Clock::now();
    const cv::Size full = image.size();
    const cv::Size work_size = reduced_size(full);
    cv::Mat work = image;
    if (work_size != full) {
        if (work_size.width <= 0 || work_size.height <= 0) {
            throw std::runtime_error(
                QStringLiteral("image %1 is too narrow to reduce").arg(size_text(full)).toStdString());
        }
        cv::resize(image, work, work_size, 0, 0, cv::INTER_AREA);
    }
    const LetterboxGeometry geo = letterbox(work, d->s, d->input.data());
    if (timings)
        timings->prepare_ms = ms_since(t0);

    t0 = Clock::now();
    const char *in_name = d->input_name.c_str();
    const char *out_name = d->output_name.c_str();
    std::vector<Ort::Value> outputs =
        d->session.Run(Ort::RunOptions{nullptr}, &in_name, &d->input_tensor, 1, &out_name, 1);
    if (timings)
        timings->infer_ms = ms_since(t0);

    t0 = Clock::now();
    Detections result;
    if (!outputs.empty())
        result = d->decode(outputs.front(), geo, work.size(), full);
    if (timings)
        timings->post_ms = ms_since(t0);
    return result;
}

Detections Detector::Impl::decode(const Ort::Value &output, const LetterboxGeometry &geo, cv::Size work,
                                  cv::Size full) const
{
    if (!output.IsTensor())
        return {};
    const Ort::TensorTypeAndShapeInfo info = output.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return {};
    std::vector<int64_t> shape = info.GetShape();
    shape.erase(std::remove(shape.begin(), shape.end(), int64_t(1)), shape.end());
    if (shape.size() != 2 || shape[1] < 6 || shape[0] != int64_t(grid.size()))
        return {};
    const size_t rows = size_t(shape[0]);
    const size_t cols = size_t(shape[1]);
    const size_t n_classes = cols - 5;
    const float *data = output.GetTensorData<float>();

    struct Candidate {
        float score;
        float x1, y1, x2, y2;
    };
    const float pre_conf = float(PRE_NMS_CONF);
    const float boat_min = float(BOAT_MIN_CONF);
    const float left = float(geo.left);
    const float top = float(geo.top);
    const float scale = float(geo.scale);

    // Candidates grouped by label, labels in order of first occurrence.
    std::array<std::vector<Candidate>, 3> by_label;
    std::vector<int> label_order;
    for (size_t r = 0; r < rows; ++r) {
        const float *p = data + r * cols;
        const float obj = p[4];
        int best_cls = 0;
        float best = obj * p[5];
        for (size_t c = 1; c < n_classes; ++c) {
            const float v = obj * p[5 + c];
            if (v > best) {
                best = v;
                best_cls = int(c);
            }
        }
        if (!(best >= pre_conf))
            continue;
        const int label = label_of_class(best_cls);
        if (label == NO_LABEL)
            continue;
        if (best_cls == COCO_BOAT && best < boat_min)
            continue;

        const GridCell &cell = grid[r];
        const float tw = std::clamp(p[2], -SIZE_TERM_BOUND, SIZE_TERM_BOUND);
        const float th = std::clamp(p[3], -SIZE_TERM_BOUND, SIZE_TERM_BOUND);
        const float cx = (p[0] + cell.gx) * cell.stride;
        const float cy = (p[1] + cell.gy) * cell.stride;
        const float bw = std::exp(tw) * cell.stride;
        const float bh = std::exp(th) * cell.stride;
        Candidate cand{best, (cx - bw / 2.0f - left) / scale, (cy - bh / 2.0f - top) / scale,
                       (cx + bw / 2.0f - left) / scale, (cy + bh / 2.0f - top) / scale};
        if (by_label[size_t(label)].empty())
            label_order.push_back(label);
        by_label[size_t(label)].push_back(cand);
    }

    const float w = float(work.width);
    const float h = float(work.height);
    const double work_area = double(work.width) * double(work.height);
    const bool reduced = work != full;
    const double fx = double(full.width) / work.width;
    const double fy = double(full.height) / work.height;

    Detections result;
    for (int label : label_order) {
        const std::vector<Candidate> &cands = by_label[size_t(label)];
        std::vector<cv::Rect2d> boxes;
        std::vector<float> scores;
        boxes.reserve(cands.size());
        scores.reserve(cands.size());
        for (const Candidate &c : cands) {
            boxes.emplace_back(double(c.x1), double(c.y1), double(c.x2 - c.x1), double(c.y2 - c.y1));
            scores.push_back(c.score);
        }
        std::vector<int> keep;
        cv::dnn::NMSBoxes(boxes, scores, pre_conf, float(NMS_IOU), keep);
        for (int idx : keep) {
            const Candidate &c = cands[size_t(idx)];
            double x1 = double(std::clamp(c.x1, 0.0f, w));
            double x2 = double(std::clamp(c.x2, 0.0f, w));
            double y1 = double(std::clamp(c.y1, 0.0f, h));
            double y2 = double(std::clamp(c.y2, 0.0f, h));
            Detection det;
            det.label = label_text(label);
            det.conf = double(c.score);
            det.area_ratio = std::max(0.0, (x2 - x1) * (y2 - y1) / work_area);
            if (reduced) {
                x1 = std::clamp(x1 * fx, 0.0, double(full.width));
                x2 = std::clamp(x2 * fx, 0.0, double(full.width));
                y1 = std::clamp(y1 * fy, 0.0, double(full.height));
                y2 = std::clamp(y2 * fy, 0.0, double(full.height));
            }
            det.box = {x1, y1, x2, y2};
            result.append(det);
        }
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const Detection &a, const Detection &b) { return a.conf > b.conf; });
    return result;
}

}  // namespace bw
