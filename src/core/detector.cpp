/*
 * Runs an ONNX object detector on a photo and returns labelled boxes in the photo's own pixels.
 * The constructor finds the model, loads the runtime, opens a session and settles input side,
 * output layout and class mapping, each step using results of earlier ones. detect() passes the
 * picture to detect_view(), which shrinks it, letterboxes it into the input tensor, runs the
 * session and decodes the output. In closer mode four corner tiles go the same way and
 * merge_views() joins the results. Views share one input buffer, so they must run one after
 * another.
 */
#include "detector.h"

#include "classifier.h"
#include "constants.h"
#include "nms.h"
#include "ort_runtime.h"

#include <onnxruntime_cxx_api.h>

#include <opencv2/imgproc.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

namespace bw {

namespace {

constexpr int N_COCO = 80;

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

// Derived from coco_label(), so the map holds just the classes that have a label and cannot
// disagree with that function.
const QHash<int, QString> COCO_TO_CAT = [] {
    QHash<int, QString> map;
    for (int c = 0; c < N_COCO; ++c) {
        if (coco_label(c) != NO_LABEL)
            map.insert(c, label_text(coco_label(c)));
    }
    return map;
}();

QString models_dir()
{
    // The variable replaces the resource directory altogether; an empty value counts as unset.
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
    // Without the expected file, the first readable .onnx file by name is taken; sorting keeps the
    // choice the same from run to run.
    const QStringList others =
        QDir(models_dir()).entryList({QStringLiteral("*.onnx")}, QDir::Files | QDir::Readable, QDir::Name);
    if (!others.isEmpty())
        return join_path(models_dir(), others.first());
    return std::nullopt;
}

std::vector<GridCell> build_grid(int s)
{
    std::vector<GridCell> grid;
    size_t total = 0;
    for (int stride : STRIDES)
        total += size_t(s / stride) * size_t(s / stride);
    grid.reserve(total);
    // The order must match the rows of the model output, since row r is decoded with grid[r]:
    // stride by stride, then line by line with x running fastest. A stride of 32 at side 640 gives
    // 20 x 20 cells, and cell 21 within that stride is gx 1, gy 1.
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
    // Truncation can bring the shorter side to 0: if the limit were 1000, an image of 4000 x 3
    // would become 1000 x 0. Callers have to check for that.
    const double r = double(MAX_INFER_SIDE) / longer;
    return {int(image.width * r), int(image.height * r)};
}

LetterboxGeometry letterbox_geometry(cv::Size work, int s)
{
    LetterboxGeometry g;
    // The smaller ratio makes both sides fit. A 1280 x 853 image at side 640 gets scale 0.5 and
    // becomes 640 x 426, with left 0 and top (640 - 426) / 2 = 107.
    g.scale = std::min(double(s) / work.width, double(s) / work.height);
    // Default rounding mode: halves go to the even neighbour (426.5 -> 426).
    g.nw = std::min(s, int(std::nearbyint(work.width * g.scale)));
    g.nh = std::min(s, int(std::nearbyint(work.height * g.scale)));
    g.left = (s - g.nw) / 2;
    // Integer division leaves the spare pixel of an odd remainder at the bottom, as it does at the
    // right for `left`.
    g.top = (s - g.nh) / 2;
    return g;
}

LetterboxGeometry letterbox(const cv::Mat &work, int s, float *tensor, InputFormat format)
{
    // The copy loop below reads three bytes per pixel, so another pixel type would be misread.
    CV_Assert(work.type() == CV_8UC3);
    const LetterboxGeometry g = letterbox_geometry(work.size(), s);
    // A very long, thin image can round to nothing: 2000 x 1 at side 640 has scale 0.32, and a
    // height of 0.32 rounds to 0.
    if (g.nw <= 0 || g.nh <= 0) {
        throw std::runtime_error(QStringLiteral("image %1 is too narrow to scale to the detector input")
                                     .arg(size_text(work.size()))
                                     .toStdString());
    }
    // This shares the pixels of `work`. The resize runs only when the size differs, which makes
    // OpenCV allocate a new buffer and leaves the caller's image untouched.
    cv::Mat resized = work;
    if (g.nw != work.cols || g.nh != work.rows)
        cv::resize(work, resized, cv::Size(g.nw, g.nh), 0, 0, cv::INTER_LINEAR);

    const size_t plane = size_t(s) * size_t(s);
    // Source byte k (B, G, R) goes to plane dst[k].
    const std::array<size_t, 3> dst = format.bgr ? std::array<size_t, 3>{0, 1, 2} : std::array<size_t, 3>{2, 1, 0};
    const float unit = format.unit_range ? 1.0f / 255.0f : 1.0f;
    float *p0 = tensor + dst[0] * plane;
    float *p1 = tensor + dst[1] * plane;
    float *p2 = tensor + dst[2] * plane;
    // The buffer still holds the previous view, whose borders may have been elsewhere, so all
    // three planes are refilled. The grey is scaled by `unit` like the pixels.
    std::fill(tensor, tensor + 3 * plane, float(LETTERBOX_GREY) * unit);
    for (int y = 0; y < g.nh; ++y) {
        const uchar *src = resized.ptr<uchar>(y);
        // Index of the row's first image pixel within a plane: with s = 640, top = 107 and left =
        // 0, row 0 starts at 107 * 640 = 68480.
        const size_t base = size_t(g.top + y) * size_t(s) + size_t(g.left);
        for (int x = 0; x < g.nw; ++x) {
            p0[base + size_t(x)] = float(src[3 * x]) * unit;
            p1[base + size_t(x)] = float(src[3 * x + 1]) * unit;
            p2[base + size_t(x)] = float(src[3 * x + 2]) * unit;
        }
    }
    return g;
}

std::vector<cv::Rect> tile_rects(cv::Size image)
{
    // At least one pixel, so that a tiny image still gives tiles that are not empty.
    const int w = std::max(1, int(std::lround(image.width * TILE_FRACTION)));
    const int h = std::max(1, int(std::lround(image.height * TILE_FRACTION)));
    // Measured back from the far edge, so right + w is exactly the image width whatever the
    // rounding did. Were the fraction 0.6, a width of 1000 would give tiles over 0 to 600 and 400
    // to 1000.
    const int right = image.width - w;
    const int bottom = image.height - h;
    return {{0, 0, w, h}, {right, 0, w, h}, {0, bottom, w, h}, {right, bottom, w, h}};
}

namespace {

double overlap_area(const Detection &a, const Detection &b)
{
    const double w = std::min(a.box[2], b.box[2]) - std::max(a.box[0], b.box[0]);
    const double h = std::min(a.box[3], b.box[3]) - std::max(a.box[1], b.box[1]);
    // Both extents are tested because boxes apart on both axes give two negative values, whose
    // product would look like a real overlap.
    return w > 0 && h > 0 ? w * h : 0.0;
}

double box_area(const Detection &d)
{
    return std::max(0.0, d.box[2] - d.box[0]) * std::max(0.0, d.box[3] - d.box[1]);
}

// Within this many pixels of an inner view edge a box counts as cut off there.
constexpr double CUT_MARGIN = 2.0;
// A cut-off box covered this much by another box of its label is a part of it.
constexpr double PART_COVERED = 0.5;

bool is_cut(const Detection &d, const cv::Rect &area, cv::Size image)
{
    const auto near = [](double v, int edge) { return std::abs(v - edge) <= CUT_MARGIN; };
    // Only edges inside the photo count, since a box that ends at the photo's border is not cut by
    // the tiling. For a tile starting at x = 400, a left side at 401.5 is cut and one at 403 is
    // not.
    return (area.x > 0 && near(d.box[0], area.x)) || (area.y > 0 && near(d.box[1], area.y))
           || (area.x + area.width < image.width && near(d.box[2], area.x + area.width))
           || (area.y + area.height < image.height && near(d.box[3], area.y + area.height));
}

}  // namespace

Detections merge_views(const std::vector<Detections> &views, const std::vector<cv::Rect> &areas, cv::Size image)
{
    struct Item {
        // Points into `views`, which stays unchanged while the items are in use.
        const Detection *det;
        bool cut;
    };
    std::vector<Item> items;
    for (size_t v = 0; v < views.size(); ++v) {
        // A view without a matching area is taken as uncut.
        for (const Detection &d : views[v])
            items.push_back({&d, v < areas.size() && is_cut(d, areas[v], image)});
    }
    // Whole boxes claim their object first, so a confident fragment cannot
    // push out the box of the entire animal.
    std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
        // Cut state decides before confidence, so an uncut box at 0.4 comes ahead of a cut one at
        // 0.9.
        if (a.cut != b.cut)
            return !a.cut;
        return a.det->conf > b.det->conf;
    });
    Detections kept;
    for (const Item &item : items) {
        const Detection &d = *item.det;
        const double area = box_area(d);
        bool suppressed = false;
        for (const Detection &k : kept) {
            if (k.label != d.label)
                continue;
            const double inter = overlap_area(d, k);
            const double uni = area + box_area(k) - inter;
            // The second test catches fragments that IoU misses: a cut box of 100 x 100 inside a
            // kept one of 400 x 400 has an IoU of only 0.0625 but is fully covered. It applies to
            // cut boxes alone, so a small whole animal in front of a larger one can stay.
            if ((uni > 0 && inter / uni > NMS_IOU) || (item.cut && area > 0 && inter / area >= PART_COVERED)) {
                suppressed = true;
                break;
            }
        }
        if (!suppressed)
            kept.append(d);
    }
    // The boxes were kept whole ones first, so the order by confidence has to be restored for the
    // caller.
    std::stable_sort(kept.begin(), kept.end(), [](const Detection &a, const Detection &b) { return a.conf > b.conf; });
    return kept;
}

// Member order matters, as destruction runs in reverse: the session goes before its environment,
// and the tensor before the buffer it points into.
struct Detector::Impl {
    Ort::Env env{ORT_LOGGING_LEVEL_ERROR, "brushwick"};
    Ort::Session session{nullptr};
    std::string input_name;
    std::string output_name;
    QString model_path;
    bool closer = false;
    int s = DEFAULT_INPUT_SIZE;
    OutputLayout layout;
    InputFormat format;
    ClassMapping mapping;
    std::vector<GridCell> grid;
    QString backend = QStringLiteral("CPU");
    // The input tensor wraps this storage, so it must not be resized or reallocated once
    // set_input_size() has run.
    std::vector<float> input;  // reused for every photo
    Ort::Value input_tensor{nullptr};

    void open_session(int intra_op_threads);
    void name_endpoints(const QString &file_name);
    void set_input_size(int hinted);
    std::vector<int64_t> output_shape(const QString &file_name);
    void settle_layout(const std::vector<int64_t> &out_shape, bool ultralytics_meta, const QString &file_name);
    std::vector<Ort::Value> run();
    Detections detect_view(const cv::Mat &image, DetectTimings *timings);
    Detections decode(const Ort::Value &output, const LetterboxGeometry &geo, cv::Size work, cv::Size full) const;
};

namespace {

// Appends DirectML to `opts`. The DirectML build exports a dedicated entry point;
// the generic registration by name is the fallback.
bool append_directml(Ort::SessionOptions &opts)
{
    using AppendDml = OrtStatus *(ORT_API_CALL *)(OrtSessionOptions *, int);
    // symbol() gives null when the library has no such export, and the generic registration is
    // tried instead.
    if (auto fn = reinterpret_cast<AppendDml>(ort_runtime::symbol("OrtSessionOptionsAppendExecutionProvider_DML"))) {
        OrtStatus *status = fn(opts, 0);
        if (!status)
            return true;
        // A non-null status reports failure and belongs to the caller, so it is released before
        // the fallback.
        Ort::GetApi().ReleaseStatus(status);
    }
    try {
        opts.AppendExecutionProvider("DML", {});
        return true;
    } catch (const Ort::Exception &) {
        return false;
    }
}

std::optional<QString> metadata_value(const Ort::ModelMetadata &meta, const char *key)
{
    Ort::AllocatorWithDefaultOptions allocator;
    try {
        // The returned pointer frees the text when it goes out of scope; fromUtf8() has copied it
        // by then. A key that is absent gives null and ends as nullopt.
        Ort::AllocatedStringPtr v = meta.LookupCustomMetadataMapAllocated(key, allocator);
        if (v)
            return QString::fromUtf8(v.get());
    } catch (const Ort::Exception &) {
    }
    return std::nullopt;
}

// "imgsz" is written as "[640, 640]" or "640".
int first_number(const QString &text)
{
    QString digits;
    for (const QChar c : text) {
        if (c.isDigit())
            digits += c;
        else if (!digits.isEmpty())
            break;
    }
    // Without digits, or with a number too large for int, this yields 0, which set_input_size()
    // does not accept as a hint.
    return digits.toInt();
}

QString resolve_model_path(const QString &given)
{
    // The search applies only when no path was given. A given path that is no file is an error and
    // is not replaced by another model.
    if (given.isEmpty()) {
        const std::optional<QString> model = available_model();
        if (!model)
            throw DetectorError(expected_model_paths().join(QLatin1Char('\n')), ErrorKind::MissingModel);
        return *model;
    }
    if (!QFileInfo(given).isFile())
        throw DetectorError(given, ErrorKind::MissingModel);
    return given;
}

// What a model's metadata tells of its family, input side and class names.
struct ModelHints {
    std::optional<QString> names_text;
    bool ultralytics = false;
    int input_size = 0;
};

ModelHints read_hints(const Ort::Session &session)
{
    ModelHints hints;
    // Metadata is optional: if reading it throws, the hints gathered so far are returned and the
    // rest keep their defaults.
    try {
        const Ort::ModelMetadata meta = session.GetModelMetadata();
        hints.names_text = metadata_value(meta, "names");
        const std::optional<QString> author = metadata_value(meta, "author");
        const std::optional<QString> imgsz = metadata_value(meta, "imgsz");
        // Either sign is enough, an author text naming Ultralytics or the mere presence of
        // "imgsz".
        hints.ultralytics = (author && author->contains(QLatin1String("Ultralytics"), Qt::CaseInsensitive)) || imgsz;
        if (imgsz)
            hints.input_size = first_number(*imgsz);
    } catch (const Ort::Exception &) {
    }
    return hints;
}

std::optional<QStringList> parsed_names(const std::optional<QString> &names_text, const QString &file_name)
{
    // Absent names are acceptable and give nullopt, while names that are present but unreadable
    // refuse the model.
    if (!names_text)
        return std::nullopt;
    std::optional<QStringList> names = parse_names(*names_text);
    // The quoted text is cut to 200 characters to keep the message short.
    if (!names)
        throw DetectorError(QStringLiteral("%1: the class names in the model cannot be read: %2")
                                .arg(file_name, names_text->left(200)));
    return names;
}

}  // namespace

Detector::Detector()
    : Detector(DetectorOptions{})
{
}

Detector::Detector(int intra_op_threads)
    : Detector(DetectorOptions{QString(), false, intra_op_threads})
{
}

Detector::Detector(const DetectorOptions &options)
    : d(nullptr)
{
    // Resolved before the runtime is loaded, so a missing model is reported even where the runtime
    // is missing too.
    const QString model_path = resolve_model_path(options.model_path);
    const QString file_name = QFileInfo(model_path).fileName();

    // Must come before Impl is created, because its Ort::Env member already calls through the API
    // table.
    ort_runtime::ensure_loaded();
    d = std::make_unique<Impl>();
    d->model_path = model_path;
    d->closer = options.closer;
    d->open_session(options.intra_op_threads);
    // The names and the input tensor must both be ready before output_shape(), which may have to
    // run the session.
    d->name_endpoints(file_name);
    const ModelHints hints = read_hints(d->session);
    d->set_input_size(hints.input_size);
    d->settle_layout(d->output_shape(file_name), hints.ultralytics, file_name);
    const std::optional<QStringList> meta_names = parsed_names(hints.names_text, file_name);
    // Comes last because the mapping needs the class count from the settled layout.
    d->mapping = class_mapping(d->layout.classes, meta_names, read_sidecar(sidecar_path(model_path)), file_name);
}

// DirectML first where the runtime offers it, the CPU always: the provider can
// fail to start, and so can a session with it where a GPU passes DirectML's
// set-up but not its graph set-up (Wine does both).
void Detector::Impl::open_session(int intra_op_threads)
{
    // A count of zero or less means one thread per core; idealThreadCount() may fail to detect the
    // cores, hence the lower bound of 1.
    const int threads = intra_op_threads > 0 ? intra_op_threads : std::max(1, QThread::idealThreadCount());
#ifdef _WIN32
    const std::wstring path = model_path.toStdWString();
#else
    const std::string path = QFile::encodeName(model_path).toStdString();
#endif
    // Each attempt gets new options, so the CPU session does not inherit a DirectML registration
    // that failed.
    const auto options = [threads] {
        Ort::SessionOptions opts;
        opts.SetIntraOpNumThreads(threads);
        return opts;
    };
    const std::vector<std::string> available = Ort::GetAvailableProviders();
    if (std::find(available.begin(), available.end(), "DmlExecutionProvider") != available.end()) {
        Ort::SessionOptions opts = options();
        try {
            if (append_directml(opts)) {
                // If this throws, `session` and `backend` are still unset and control goes on to
                // the CPU attempt below.
                session = Ort::Session(env, path.c_str(), opts);
                backend = QStringLiteral("DirectML");
                return;
            }
        } catch (const Ort::Exception &e) {
            qWarning("DirectML cannot run %s, using the CPU: %s", qPrintable(QFileInfo(model_path).fileName()), e.what());
        }
    }
    try {
        session = Ort::Session(env, path.c_str(), options());
    } catch (const Ort::Exception &e) {
        // Nothing is left to fall back on, so the runtime's message goes to the caller as a
        // DetectorError.
        throw DetectorError(QString::fromUtf8(e.what()));
    }
    backend = QStringLiteral("CPU");
}

void Detector::Impl::name_endpoints(const QString &file_name)
{
    if (session.GetInputCount() == 0)
        throw DetectorError(QStringLiteral("%1 has no input").arg(file_name));
    if (session.GetOutputCount() == 0)
        throw DetectorError(QStringLiteral("%1 has no output").arg(file_name));
    Ort::AllocatorWithDefaultOptions allocator;
    // Copied into a std::string, as the allocated name is freed at the end of the statement. Only
    // the first input and the first output are used.
    input_name = session.GetInputNameAllocated(0, allocator).get();
    output_name = session.GetOutputNameAllocated(0, allocator).get();
}

// The side the model states, else the one its metadata gives; the input
// tensor is made once and reused for every photo.
void Detector::Impl::set_input_size(int hinted)
{
    try {
        // Dimension 2 is the height in batch, channel, height, width order. A symbolic height is
        // reported as -1, so the metadata hint is considered next, and without a usable one the
        // default stays.
        const std::vector<int64_t> shape = session.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        if (shape.size() >= 3 && shape[2] > 0)
            s = int(shape[2]);
        else if (hinted >= 32)
            s = hinted;
    } catch (const Ort::Exception &) {
        s = DEFAULT_INPUT_SIZE;
    }
    // Needs the final `s`: side 640 takes 3 * 640 * 640 = 1228800 floats. The grey fill also
    // serves as the blank image for a trial run in output_shape().
    input.assign(size_t(3) * size_t(s) * size_t(s), float(LETTERBOX_GREY));
    const std::array<int64_t, 4> dims{1, 3, s, s};
    const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor refers to `input` without copying it, so whatever letterbox() writes there is
    // what the next run() sees.
    input_tensor = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), dims.data(), dims.size());
}

std::vector<int64_t> Detector::Impl::output_shape(const QString &file_name)
{
    std::vector<int64_t> shape;
    try {
        // An exception here leaves the shape empty, which leads to the trial run below just as a
        // symbolic size does.
        shape = session.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    } catch (const Ort::Exception &) {
    }
    // Exports with symbolic output sizes show their real layout only when run.
    if (std::any_of(shape.begin(), shape.end(), [](int64_t v) { return v <= 0; }) || shape.empty()) {
        try {
            const std::vector<Ort::Value> out = run();
            if (!out.empty() && out.front().IsTensor())
                shape = out.front().GetTensorTypeAndShapeInfo().GetShape();
        } catch (const Ort::Exception &e) {
            throw DetectorError(QStringLiteral("%1 fails on a blank image: %2").arg(file_name, QString::fromUtf8(e.what())));
        }
    }
    return shape;
}

void Detector::Impl::settle_layout(const std::vector<int64_t> &out_shape, bool ultralytics_meta,
                                   const QString &file_name)
{
    QString why;
    const std::optional<OutputLayout> found = match_layout(out_shape, s, ultralytics_meta, &why);
    if (!found)
        throw DetectorError(QStringLiteral("%1: %2").arg(file_name, why));
    layout = *found;
    // letterbox() uses this for each view, so channel order and value range follow the recognised
    // family.
    format = input_format(layout.family);
    if (layout.family == Family::yolox)
        grid = build_grid(s);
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

int Detector::work_side() const
{
    // Rounded up so that a tile is not smaller than the model input: were the fraction 0.6, side
    // 640 would give 1067, and a tile of that rounds to 640.
    return d->closer ? int(std::ceil(d->s / TILE_FRACTION)) : d->s;
}

QString Detector::model_path() const
{
    return d->model_path;
}

Family Detector::family() const
{
    return d->layout.family;
}

const ClassMapping &Detector::mapping() const
{
    return d->mapping;
}

QString Detector::input_name() const
{
    return QString::fromStdString(d->input_name);
}

const std::vector<GridCell> &Detector::grid() const
{
    return d->grid;
}

std::vector<Ort::Value> Detector::Impl::run()
{
    const char *in_name = input_name.c_str();
    const char *out_name = output_name.c_str();
    // Takes no image argument: the caller must have filled `input` first, since the tensor reads
    // straight from it.
    return session.Run(Ort::RunOptions{nullptr}, &in_name, &input_tensor, 1, &out_name, 1);
}

Detections Detector::detect(const cv::Mat &image, DetectTimings *timings)
{
    if (image.empty() || image.type() != CV_8UC3)
        throw std::invalid_argument("detect() needs a non-empty 8-bit three-channel image");
    if (!d->closer)
        return d->detect_view(image, timings);

    // Tiles are cut from the reduced image: each is scaled down to the model
    // input anyway, so full resolution would only cost time.
    auto t0 = Clock::now();
    const cv::Size full = image.size();
    const cv::Size work_size = reduced_size(full);
    cv::Mat work = image;
    // A reduction to zero width or height is skipped here; detect_view() then meets the same size
    // and throws.
    if (work_size != full && work_size.width > 0 && work_size.height > 0)
        cv::resize(image, work, work_size, 0, 0, cv::INTER_AREA);
    const double reduce_ms = ms_since(t0);
    // One factor per axis, because truncating each side in reduced_size() can change the
    // proportions slightly.
    const double fx = double(full.width) / work.cols;
    const double fy = double(full.height) / work.rows;

    std::vector<Detections> views;
    std::vector<cv::Rect> areas;
    // detect_view() assigns its timings, so the whole view writes directly to the caller's and the
    // tiles are added afterwards.
    views.push_back(d->detect_view(work, timings));
    // Only the boxes need scaling; area_ratio is already a share of the whole picture.
    for (Detection &det : views.back()) {
        det.box[0] = std::min(det.box[0] * fx, double(full.width));
        det.box[2] = std::min(det.box[2] * fx, double(full.width));
        det.box[1] = std::min(det.box[1] * fy, double(full.height));
        det.box[3] = std::min(det.box[3] * fy, double(full.height));
    }
    // Covers the full photo and so has no inner edge, which means that is_cut() is false for each
    // box of this view.
    areas.emplace_back(0, 0, full.width, full.height);
    const double image_area = double(full.width) * double(full.height);
    for (const cv::Rect &tile : tile_rects(work.size())) {
        DetectTimings t;
        Detections dets = d->detect_view(work(tile), timings ? &t : nullptr);
        for (Detection &det : dets) {
            // The tile offset is in work pixels, so it is added before scaling: with fx = 2 and
            // tile.x = 400, a box side at 50 lands at 900.
            det.box[0] = std::min((det.box[0] + tile.x) * fx, double(full.width));
            det.box[2] = std::min((det.box[2] + tile.x) * fx, double(full.width));
            det.box[1] = std::min((det.box[1] + tile.y) * fy, double(full.height));
            det.box[3] = std::min((det.box[3] + tile.y) * fy, double(full.height));
            // detect_view() measured the share of the tile, so it is worked out again against the
            // whole photo.
            det.area_ratio = (det.box[2] - det.box[0]) * (det.box[3] - det.box[1]) / image_area;
        }
        views.push_back(std::move(dets));
        // Entry i must describe view i. Rounding moves an edge by at most one pixel, which stays
        // within CUT_MARGIN.
        areas.emplace_back(int(std::lround(tile.x * fx)), int(std::lround(tile.y * fy)),
                           int(std::lround(tile.width * fx)), int(std::lround(tile.height * fy)));
        if (timings) {
            timings->prepare_ms += t.prepare_ms;
            timings->infer_ms += t.infer_ms;
            timings->post_ms += t.post_ms;
        }
    }
    if (timings)
        timings->prepare_ms += reduce_ms;
    t0 = Clock::now();
    Detections merged = merge_views(views, areas, full);
    if (timings)
        timings->post_ms += ms_since(t0);
    return merged;
}

Detections Detector::Impl::detect_view(const cv::Mat &image, DetectTimings *timings)
{
    auto t0 = Clock::now();
    const cv::Size full = image.size();
    const cv::Size work_size = reduced_size(full);
    cv::Mat work = image;
    if (work_size != full) {
        // Checked before the resize, which cannot produce an image without width or height.
        if (work_size.width <= 0 || work_size.height <= 0) {
            throw std::runtime_error(
                QStringLiteral("image %1 is too narrow to reduce").arg(size_text(full)).toStdString());
        }
        cv::resize(image, work, work_size, 0, 0, cv::INTER_AREA);
    }
    // Overwrites the shared input, so the run must follow before another view is prepared.
    const LetterboxGeometry geo = letterbox(work, s, input.data(), format);
    if (timings)
        timings->prepare_ms = ms_since(t0);

    t0 = Clock::now();
    std::vector<Ort::Value> outputs = run();
    if (timings)
        timings->infer_ms = ms_since(t0);

    t0 = Clock::now();
    Detections result;
    if (!outputs.empty())
        result = decode(outputs.front(), geo, work.size(), full);
    if (timings)
        timings->post_ms = ms_since(t0);
    return result;
}

namespace {

struct Candidate {
    float score;
    float x1, y1, x2, y2;
};

// Boxes above the floor in work-image pixels, grouped by label, labels in
// order of first occurrence.
class Candidates {
public:
    Candidates(const ClassMapping &mapping, const LetterboxGeometry &geo)
        : m_mapping(mapping)
        , m_left(float(geo.left))
        , m_top(float(geo.top))
        , m_scale(float(geo.scale))
    {
    }

    // A box by its centre and size in the model input.
    void add(int cls, float score, float cx, float cy, float bw, float bh)
    {
        // `cls` indexes the mapping directly and must be below the model's class count. Classes
        // without a label are dropped here.
        const int label = m_mapping.label_of_class[size_t(cls)];
        if (label == NO_LABEL)
            return;
        if (m_mapping.coco && cls == COCO_BOAT && score < float(BOAT_MIN_CONF))
            return;
        // Takes off the border, then the scale: with top 107 and scale 0.5, a box centred at y =
        // 320 and 100 high runs from (270 - 107) / 0.5 = 326 to (370 - 107) / 0.5 = 526.
        Candidate cand{score, (cx - bw / 2.0f - m_left) / m_scale, (cy - bh / 2.0f - m_top) / m_scale,
                       (cx + bw / 2.0f - m_left) / m_scale, (cy + bh / 2.0f - m_top) / m_scale};
        if (m_by_label[size_t(label)].empty())
            m_order.push_back(label);
        m_by_label[size_t(label)].push_back(cand);
    }

    const std::vector<int> &labels() const { return m_order; }
    const std::vector<Candidate> &of(int label) const { return m_by_label[size_t(label)]; }

private:
    const ClassMapping &m_mapping;
    const float m_left;
    const float m_top;
    const float m_scale;
    // Indexed by label, so labels other than NO_LABEL must lie in 0 to 2.
    std::array<std::vector<Candidate>, 3> m_by_label;
    std::vector<int> m_order;
};

// Attribute-major: one plane per box term and per class.
void collect_ultralytics(const float *data, size_t rows, size_t n_classes, Candidates &out)
{
    const float pre_conf = float(PRE_NMS_CONF);
    for (size_t r = 0; r < rows; ++r) {
        int best_cls = 0;
        // Values of one box lie `rows` apart: with 8400 rows, the class 0 score of box 10 is at 4
        // * 8400 + 10 = 33610.
        float best = data[4 * rows + r];
        for (size_t c = 1; c < n_classes; ++c) {
            const float v = data[(4 + c) * rows + r];
            if (v > best) {
                best = v;
                best_cls = int(c);
            }
        }
        // The negated form also drops a NaN score, which a plain "less than" test would let
        // through.
        if (!(best >= pre_conf))
            continue;
        out.add(best_cls, best, data[r], data[rows + r], data[2 * rows + r], data[3 * rows + r]);
    }
}

// Row-major with an objectness term; YOLOX rows are offsets within their grid cell.
void collect_objectness(const float *data, size_t rows, size_t n_classes, Family family,
                        const std::vector<GridCell> &grid, Candidates &out)
{
    const float pre_conf = float(PRE_NMS_CONF);
    // Four box terms and the objectness precede the classes, so 80 classes make rows of 85 values.
    const size_t attrs = n_classes + 5;
    for (size_t r = 0; r < rows; ++r) {
        const float *p = data + r * attrs;
        const float obj = p[4];
        if (!(obj >= pre_conf))
            continue;  // no class score can lift it above the floor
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
        if (family == Family::yolov5) {
            out.add(best_cls, best, p[0], p[1], p[2], p[3]);
            continue;
        }
        // Row r belongs to cell r, so the grid needs as many cells as there are rows, in the same
        // order.
        const GridCell &cell = grid[r];
        // The size terms are logarithms; bounding them keeps exp() from overflowing.
        const float tw = std::clamp(p[2], -SIZE_TERM_BOUND, SIZE_TERM_BOUND);
        const float th = std::clamp(p[3], -SIZE_TERM_BOUND, SIZE_TERM_BOUND);
        // In cell gx = 3 of stride 32, an offset of 0.5 puts the centre at (0.5 + 3) * 32 = 112,
        // and a size term of 0 means a width of exp(0) * 32 = 32.
        out.add(best_cls, best, (p[0] + cell.gx) * cell.stride, (p[1] + cell.gy) * cell.stride,
                std::exp(tw) * cell.stride, std::exp(th) * cell.stride);
    }
}

std::vector<int> nms_survivors(const std::vector<Candidate> &cands)
{
    std::vector<ScoredBox> boxes;
    boxes.reserve(cands.size());
    for (const Candidate &c : cands)
        boxes.push_back({c.x1, c.y1, c.x2, c.y2, c.score});
    // The result holds indices into `cands`, which suppressed() uses to pick the surviving boxes.
    return nms_keep(boxes, float(PRE_NMS_CONF), float(NMS_IOU));
}

// The candidate clamped to the work image; its box in full-image pixels.
Detection placed_detection(const Candidate &c, int label, cv::Size work, cv::Size full)
{
    const float w = float(work.width);
    const float h = float(work.height);
    // A box wholly outside the image collapses to zero width or height and gets an area ratio of
    // 0.
    double x1 = double(std::clamp(c.x1, 0.0f, w));
    double x2 = double(std::clamp(c.x2, 0.0f, w));
    double y1 = double(std::clamp(c.y1, 0.0f, h));
    double y2 = double(std::clamp(c.y2, 0.0f, h));
    Detection det;
    det.label = label_text(label);
    det.conf = double(c.score);
    // Taken in work pixels before the box is scaled, which leaves a share of the image unchanged.
    det.area_ratio = std::max(0.0, (x2 - x1) * (y2 - y1) / (double(work.width) * double(work.height)));
    if (work != full) {
        const double fx = double(full.width) / work.width;
        const double fy = double(full.height) / work.height;
        x1 = std::clamp(x1 * fx, 0.0, double(full.width));
        x2 = std::clamp(x2 * fx, 0.0, double(full.width));
        y1 = std::clamp(y1 * fy, 0.0, double(full.height));
        y2 = std::clamp(y2 * fy, 0.0, double(full.height));
    }
    det.box = {x1, y1, x2, y2};
    return det;
}

// Suppression within each label; the most confident detection first.
Detections suppressed(const Candidates &cands, cv::Size work, cv::Size full)
{
    Detections result;
    // Labels are handled apart, so overlapping boxes of different labels do not suppress each
    // other.
    for (int label : cands.labels()) {
        const std::vector<Candidate> &of_label = cands.of(label);
        for (int idx : nms_survivors(of_label))
            result.append(placed_detection(of_label[size_t(idx)], label, work, full));
    }
    // Being stable, the sort leaves equal confidences in the order in which their labels first
    // occurred.
    std::stable_sort(result.begin(), result.end(),
                     [](const Detection &a, const Detection &b) { return a.conf > b.conf; });
    return result;
}

}  // namespace

Detections Detector::Impl::decode(const Ort::Value &output, const LetterboxGeometry &geo, cv::Size work,
                                  cv::Size full) const
{
    if (!output.IsTensor())
        return {};
    const Ort::TensorTypeAndShapeInfo info = output.GetTensorTypeAndShapeInfo();
    // GetTensorData<float>() does not convert values, so the element type has to be checked before
    // reading.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return {};
    const std::vector<int64_t> shape = info.GetShape();
    const size_t rows = size_t(layout.rows);
    const size_t n_classes = size_t(layout.classes);
    const size_t attrs = n_classes + (layout.family == Family::ultralytics ? 4 : 5);
    // The collectors index by the settled layout without bounds checks, so the element count must
    // match it: 8400 rows of 84 values need 705600. A mismatch gives no detections.
    if (shape.size() != 3 || shape[0] != 1 || size_t(shape[1]) * size_t(shape[2]) != rows * attrs)
        return {};
    const float *data = output.GetTensorData<float>();

    Candidates cands(mapping, geo);
    if (layout.family == Family::ultralytics)
        collect_ultralytics(data, rows, n_classes, cands);
    else
        collect_objectness(data, rows, n_classes, layout.family, grid, cands);
    return suppressed(cands, work, full);
}

}  // namespace bw
