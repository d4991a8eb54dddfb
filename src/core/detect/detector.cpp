/*
 * Loads an ONNX detection model, works out how its output is laid out, and turns images into
 * labelled boxes. DetectorModel does the loading in a fixed order and leaves the result in a
 * ModelCore, which detectors of that model share as const. Each Detector adds a RunSlot with its
 * own input buffer, so one Detector serves one thread at a time. detect() runs the image once, or
 * in closer mode once whole and once per tile, and then merges the views. A RunStopper lets
 * another thread end runs that are under way.
 */
#include "core/detect/detector.h"

#include "core/verdict/categories.h"
#include "core/base/constants.h"
#include "core/detect/nms.h"
#include "core/detect/ort_runtime.h"
#include "core/detect/onnx_file.h"

#include <onnxruntime_cxx_api.h>

#include <opencv2/imgproc.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace bw {

namespace {

constexpr int N_COCO = 80;

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort a duration.
double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

QString size_text(cv::Size s)
{
    return QStringLiteral("%1 x %2").arg(s.width).arg(s.height);
}

// Negative sizes are the ones a model leaves open: {1, 3, -1, -1} reads "1 x 3 x ? x ?".
QString dims_text(const std::vector<int64_t> &shape)
{
    QStringList parts;
    for (int64_t d : shape)
        parts << (d < 0 ? QStringLiteral("?") : QString::number(d));
    return parts.join(QStringLiteral(" x "));
}

// The ONNX name of an element type, as a user reading the model's card knows it.
QString element_type_name(ONNXTensorElementDataType type)
{
    switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return QStringLiteral("float");
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return QStringLiteral("uint8");
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return QStringLiteral("int8");
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return QStringLiteral("uint16");
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return QStringLiteral("int16");
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return QStringLiteral("int32");
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return QStringLiteral("int64");
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return QStringLiteral("string");
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return QStringLiteral("bool");
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return QStringLiteral("float16");
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return QStringLiteral("double");
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return QStringLiteral("uint32");
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return QStringLiteral("uint64");
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64: return QStringLiteral("complex64");
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128: return QStringLiteral("complex128");
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return QStringLiteral("bfloat16");
    default: return QStringLiteral("type %1").arg(int(type));
    }
}

// Has to agree with the switch in ModelCore::decode(): a type accepted here without a case there
// would load and then fail on its first photo.
bool convertible_to_float(ONNXTensorElementDataType type)
{
    return type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16
           || type == ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
}

}  // namespace

// The flag and the list change under one lock, so options being attached on another thread are
// either in the list for this loop or see the flag in attach(). The flag is not cleared again
// here, so one stopper serves one stop.
void RunStopper::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    for (Ort::RunOptions *options : m_options)
        options->SetTerminate();
}

bool RunStopper::stopped() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopped;
}

void RunStopper::attach(Ort::RunOptions *options)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options.push_back(options);
    // stop() reaches only options already in the list; a slot made later has to be terminated here
    // or its run would go on to the end.
    if (m_stopped)
        options->SetTerminate();
}

// Must happen before the options are destroyed, or stop() would call through a dangling pointer.
// Detaching options that are not in the list changes nothing.
void RunStopper::detach(Ort::RunOptions *options)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options.erase(std::remove(m_options.begin(), m_options.end(), options), m_options.end());
}

// Classes without a label get no entry, so a failed lookup means the class is not one the program
// files photos under.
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
    // A variable that is set but empty counts as not set.
    const QString env = qEnvironmentVariable("BRUSHWICK_MODELS_DIR");
    if (!env.isEmpty())
        return env;
    return join_path(resource_dir(), QStringLiteral("models"));
}

QStringList expected_model_paths()
{
    return {join_path(models_dir(), MODEL_FILE)};
}

// The expected file wins; failing that, the first readable .onnx file by name, so the choice does
// not depend on directory order. With b.onnx and a.onnx present, a.onnx is taken.
std::optional<QString> available_model()
{
    for (const QString &path : expected_model_paths()) {
        if (QFileInfo::exists(path))
            return path;
    }
    const QStringList others =
        QDir(models_dir()).entryList({QStringLiteral("*.onnx")}, QDir::Files | QDir::Readable, QDir::Name);
    if (!others.isEmpty())
        return join_path(models_dir(), others.first());
    return std::nullopt;
}

namespace {

// One environment for the process: ONNX Runtime keeps one logging manager, and
// an environment made while another is being torn down on a second thread
// fails with "Only one instance of LoggingManager". Never destroyed, so no
// exit-time teardown races a detector on a worker thread either.
Ort::Env &shared_env()
{
    static Ort::Env *env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "brushwick");
    return *env;
}

}  // namespace

// What every detector of one model shares: the loaded session (one copy of the
// weights; the runtime runs one session from several threads at once) and
// what was learnt of its input and output.
struct ModelCore {
    // Run() is not const in the C++ wrapper, while detectors hold this struct as const. Starts out
    // empty until open_session() fills it.
    mutable Ort::Session session{nullptr};
    std::string input_name;
    std::string output_name;
    QString model_path;
    // Side of the square input in pixels; it sizes every RunSlot buffer, so it has to be final
    // before the first slot is made.
    int s = DEFAULT_INPUT_SIZE;
    // Settled once at load. decode() compares each later output with its value count before
    // reading.
    OutputLayout layout;
    InputFormat format;
    ClassMapping mapping;
    QString backend = QStringLiteral("CPU");
    ONNXTensorElementDataType output_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;

    void open_session(int intra_op_threads);
    void name_endpoints(const QString &file_name);
    void check_output_type(const QString &file_name);
    std::vector<int64_t> output_shape(const QString &file_name, const std::shared_ptr<RunStopper> &stopper);
    void settle_layout(const ModelOutput &output, const QString &file_name);
    Detections decode(const Ort::Value &output, const LetterboxGeometry &geo, cv::Size work, cv::Size full) const;
};

// One thread's side of a detector: its input buffer and the run options a
// stopper can end.
struct RunSlot {
    // The tensor below points into this memory without a copy, so the vector must not be resized
    // once the constructor is done.
    std::vector<float> input;  // reused for every photo
    Ort::Value input_tensor{nullptr};
    Ort::RunOptions run_options;
    std::shared_ptr<RunStopper> stopper;

    RunSlot(int s, std::shared_ptr<RunStopper> stop) : stopper(std::move(stop))
    {
        // Three planes of s x s floats, 1228800 for a side of 640. The grey fill makes a new slot
        // a blank image as it stands, which output_shape() uses for its trial run.
        input.assign(size_t(3) * size_t(s) * size_t(s), float(LETTERBOX_GREY));
        const std::array<int64_t, 4> dims{1, 3, s, s};
        const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        input_tensor = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), dims.data(), dims.size());
        // A stopped run is no error to log; real failures reach the caller as exceptions.
        run_options.SetRunLogSeverityLevel(ORT_LOGGING_LEVEL_FATAL);
        // Attached as the last step: if anything earlier throws, the destructor does not run, and
        // the stopper would keep a pointer to options that are gone.
        if (stopper)
            stopper->attach(&run_options);
    }
    ~RunSlot()
    {
        if (stopper)
            stopper->detach(&run_options);
    }
    // A copy would hold a tensor over the other slot's buffer, and the stopper knows the run
    // options by their address, so a slot stays where it was made.
    RunSlot(const RunSlot &) = delete;
    RunSlot &operator=(const RunSlot &) = delete;

    std::vector<Ort::Value> run(const ModelCore &core)
    {
        const char *in_name = core.input_name.c_str();
        const char *out_name = core.output_name.c_str();
        try {
            return core.session.Run(run_options, &in_name, &input_tensor, 1, &out_name, 1);
        } catch (const Ort::Exception &) {
            // The runtime reports a terminated run as an ordinary exception; only the stopper's
            // flag tells it from a real failure, which is passed on unchanged.
            if (stopper && stopper->stopped())
                throw RunStopped(QStringLiteral("stopped"));
            throw;
        }
    }
};

struct DetectorModel::Impl {
    ModelCore core;
};

struct Detector::Impl {
    // Keeps the model alive for as long as `core` points into it.
    std::shared_ptr<const DetectorModel> model;
    const ModelCore *core = nullptr;
    bool closer = false;
    std::unique_ptr<RunSlot> slot;

    Detections detect_view(const cv::Mat &image, DetectTimings *timings);
};

namespace {

// Appends DirectML to `opts`. The DirectML build exports a dedicated entry point;
// the generic registration by name is the fallback.
bool append_directml(Ort::SessionOptions &opts)
{
    using AppendDml = OrtStatus *(ORT_API_CALL *)(OrtSessionOptions *, int);
    // A runtime without this entry point gives a null pointer and goes on to the registration by
    // name.
    if (auto fn = reinterpret_cast<AppendDml>(ort_runtime::symbol("OrtSessionOptionsAppendExecutionProvider_DML"))) {
        OrtStatus *status = fn(opts, 0);
        if (!status)
            return true;
        // A null status means success; any other is owned by the caller and has to be released
        // before the fallback is tried.
        Ort::GetApi().ReleaseStatus(status);
    }
    try {
        opts.AppendExecutionProvider("DML", {});
        return true;
    } catch (const Ort::Exception &) {
        return false;
    }
}

// The file's custom metadata; none when it cannot be read.
QHash<QString, QString> custom_metadata(const Ort::Session &session)
{
    QHash<QString, QString> out;
    try {
        Ort::AllocatorWithDefaultOptions allocator;
        const Ort::ModelMetadata meta = session.GetModelMetadata();
        for (const Ort::AllocatedStringPtr &key : meta.GetCustomMetadataMapKeysAllocated(allocator)) {
            Ort::AllocatedStringPtr value = meta.LookupCustomMetadataMapAllocated(key.get(), allocator);
            if (value)
                out.insert(QString::fromUtf8(key.get()), QString::fromUtf8(value.get()));
        }
    } catch (const Ort::Exception &) {
    }
    return out;
}

// "imgsz" is written as "[640, 640]" or "640". A number too long to hold
// counts as INT64_MAX, so that it is refused rather than read as another.
std::vector<int64_t> numbers_in(const QString &text)
{
    std::vector<int64_t> out;
    QString digits;
    // Ends the number being collected, if there is one. Everything that is not a digit separates,
    // signs and points included: "[640, 480]" gives 640 and 480, "640.5" gives 640 and 5. The call
    // after the loop takes a number that ends the text.
    const auto flush = [&] {
        if (digits.isEmpty())
            return;
        bool ok = false;
        const qint64 v = digits.toLongLong(&ok);
        out.push_back(ok ? int64_t(v) : std::numeric_limits<int64_t>::max());
        digits.clear();
    };
    for (const QChar c : text) {
        if (c.isDigit())
            digits += c;
        else
            flush();
    }
    flush();
    return out;
}

// An empty path asks for the default model, and the error then lists the expected paths one to a
// line. A path that is given has to be a file, with no fallback to another model.
QString resolve_model_path(const QString &given)
{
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

// A model without a "names" entry is fine and gives nullopt; an entry that cannot be parsed stops
// the load, since its classes could be taken for the wrong ones. The quoted text is cut to 200
// characters.
std::optional<QStringList> parsed_names(const QHash<QString, QString> &metadata, const QString &file_name)
{
    const auto text = metadata.constFind(QStringLiteral("names"));
    if (text == metadata.constEnd())
        return std::nullopt;
    std::optional<QStringList> names = parse_names(*text);
    if (!names)
        throw DetectorError(QStringLiteral("%1: the class names in the model cannot be read: %2")
                                .arg(file_name, text->left(200)));
    return names;
}

}  // namespace

Detector::Detector()
    : Detector(DetectorOptions{})
{
}

// The empty path selects the default model, and false leaves the tiled views off.
Detector::Detector(int intra_op_threads)
    : Detector(DetectorOptions{QString(), false, intra_op_threads})
{
}

// The runtime's wrappers release through its API table even when empty, so the
// table must exist before the first of them is built.
DetectorModel::DetectorModel(const QString &path, int intra_op_threads, std::shared_ptr<RunStopper> stopper)
    : d((ort_runtime::ensure_loaded(), std::make_unique<Impl>()))
{
    const QString model_path = resolve_model_path(path);
    const QString file_name = QFileInfo(model_path).fileName();
    ModelCore &c = d->core;
    c.model_path = model_path;
    // Has to come before output_shape(), which may run a blank image of this side.
    c.s = declared_input_side(read_onnx_file(model_path), file_name);
    c.open_session(intra_op_threads);
    c.name_endpoints(file_name);
    c.check_output_type(file_name);
    // The decoders need metadata, shape and side together to recognise a layout, so all three are
    // gathered before settle_layout().
    ModelOutput output;
    output.metadata = custom_metadata(c.session);
    output.shape = c.output_shape(file_name, stopper);
    output.input_side = c.s;
    c.settle_layout(output, file_name);
    // Follows settle_layout() because class_mapping() needs the class count found there.
    const std::optional<QStringList> meta_names = parsed_names(output.metadata, file_name);
    c.mapping = class_mapping(c.layout.classes, meta_names, read_sidecar(sidecar_path(model_path)), file_name);
}

DetectorModel::~DetectorModel() = default;

QString DetectorModel::backend() const
{
    return d->core.backend;
}

int DetectorModel::input_size() const
{
    return d->core.s;
}

QString DetectorModel::model_path() const
{
    return d->core.model_path;
}

const OutputLayout &DetectorModel::layout() const
{
    return d->core.layout;
}

const ClassMapping &DetectorModel::mapping() const
{
    return d->core.mapping;
}

// The stopper goes to both parts: the model uses it for a trial run while loading, the detector
// for its photos.
Detector::Detector(const DetectorOptions &options)
    : Detector(std::make_shared<const DetectorModel>(options.model_path, options.intra_op_threads, options.stopper),
               options.closer, options.stopper)
{
}

Detector::Detector(std::shared_ptr<const DetectorModel> model, bool closer, std::shared_ptr<RunStopper> stopper)
    : d(std::make_unique<Impl>())
{
    d->model = std::move(model);
    d->core = &d->model->d->core;
    d->closer = closer;
    // Needs `core` to be set already, since the buffer is sized from the model's input side.
    d->slot = std::make_unique<RunSlot>(d->core->s, std::move(stopper));
}

// DirectML first where the runtime offers it, the CPU always: the provider can
// fail to start, and so can a session with it where a GPU passes DirectML's
// set-up but not its graph set-up (Wine does both).
void ModelCore::open_session(int intra_op_threads)
{
    // A count of zero or less means as many threads as Qt finds ideal for the machine, with one as
    // the least.
    const int threads = intra_op_threads > 0 ? intra_op_threads : std::max(1, QThread::idealThreadCount());
#ifdef _WIN32
    // ONNX Runtime takes wide paths on Windows and byte paths elsewhere, where encodeName() gives
    // the encoding the file system uses.
    const std::wstring path = model_path.toStdWString();
#else
    const std::string path = QFile::encodeName(model_path).toStdString();
#endif
    // Made afresh for each attempt, so the CPU session does not inherit a DirectML provider from
    // an attempt that failed.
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
                // The backend is named only after the session exists; if its constructor throws,
                // control goes on to the CPU below.
                session = Ort::Session(shared_env(), path.c_str(), opts);
                backend = QStringLiteral("DirectML");
                return;
            }
        } catch (const Ort::Exception &e) {
            qWarning("DirectML cannot run %s, using the CPU: %s", qPrintable(QFileInfo(model_path).fileName()), e.what());
        }
    }
    try {
        session = Ort::Session(shared_env(), path.c_str(), options());
    } catch (const Ort::Exception &e) {
        // Nothing is left to try after the CPU, so the runtime's own message becomes the error.
        throw DetectorError(QString::fromUtf8(e.what()));
    }
    backend = QStringLiteral("CPU");
}

void ModelCore::name_endpoints(const QString &file_name)
{
    if (session.GetInputCount() == 0)
        throw DetectorError(QStringLiteral("%1 has no input").arg(file_name));
    if (session.GetOutputCount() == 0)
        throw DetectorError(QStringLiteral("%1 has no output").arg(file_name));
    Ort::AllocatorWithDefaultOptions allocator;
    // Only the first input and the first output are used. The names are copied into strings
    // because the allocated ones are freed at the end of each statement.
    input_name = session.GetInputNameAllocated(0, allocator).get();
    output_name = session.GetOutputNameAllocated(0, allocator).get();
}

// Element types other than float are converted when they carry no less than
// a score needs; the rest would be read as garbage.
void ModelCore::check_output_type(const QString &file_name)
{
    const Ort::TypeInfo info = session.GetOutputTypeInfo(0);
    if (info.GetONNXType() != ONNX_TYPE_TENSOR)
        throw DetectorError(QStringLiteral("%1: the output is not a tensor").arg(file_name));
    output_type = info.GetTensorTypeAndShapeInfo().GetElementType();
    // Refused while loading, so that the message can name the file and no photo is started with
    // such a model.
    if (!convertible_to_float(output_type))
        throw DetectorError(QStringLiteral("%1: the output holds %2 values; float, float16 or double is needed")
                                .arg(file_name, element_type_name(output_type)));
}

// The side the model states, else the one its metadata gives; refused from
// the declared sizes, read from the file, before anything of the model (its
// weights, a tensor of that size) is loaded or made.
int declared_input_side(const OnnxFileFacts &facts, const QString &file_name)
{
    if (!facts.ok())
        throw DetectorError(QStringLiteral("%1: %2").arg(file_name, facts.error));
    if (facts.inputs.isEmpty())
        throw DetectorError(QStringLiteral("%1: the model has no input").arg(file_name));
    const OnnxTensorInfo &input = facts.inputs.front();
    // Without a declared shape this stays empty: the shape checks are skipped and the side comes
    // from the metadata or the default.
    const std::vector<int64_t> shape = input.has_shape ? input.dims : std::vector<int64_t>{};
    // Throws every time, so the code after a call can count on the condition being met.
    const auto refuse = [&](const QString &why) {
        throw DetectorError(QStringLiteral("%1: input %2: %3").arg(file_name, dims_text(shape), why));
    };
    if (!shape.empty()) {
        // Negative sizes are open and pass, zero does not. 1 x 3 x 640 x 640 and ? x 3 x ? x ? are
        // accepted; 1 x 640 x 640 x 3 is refused because its second size is not 3.
        if (shape.size() != 4 || shape[0] > 1 || shape[0] == 0 || (shape[1] >= 0 && shape[1] != 3))
            refuse(QStringLiteral("one image of three colour planes (1 x 3 x side x side) is needed"));
        if (shape[2] > MAX_INPUT_SIDE || shape[3] > MAX_INPUT_SIDE)
            refuse(QStringLiteral("sides up to %1 are accepted").arg(MAX_INPUT_SIDE));
        if (shape[2] > 0 && shape[3] > 0 && shape[2] != shape[3])
            refuse(QStringLiteral("a square input is needed"));
    }
    int side = DEFAULT_INPUT_SIZE;
    // One known side stands for both, as the maximum passes over the negative one: ? and 640 give
    // 640. The limit above has already been applied, so the cast to int cannot overflow.
    const int64_t stated = shape.size() == 4 ? std::max(shape[2], shape[3]) : -1;
    if (stated > 0) {
        side = int(stated);
    } else {
        const QString imgsz = facts.metadata.value(QStringLiteral("imgsz"));
        const std::vector<int64_t> hinted = numbers_in(imgsz);
        if (!hinted.empty()) {
            // The limit applies to the largest number in the list, though only the first becomes
            // the side. A first number under 32 is passed over and leaves the default in place.
            const int64_t largest = *std::max_element(hinted.begin(), hinted.end());
            if (largest > MAX_INPUT_SIDE)
                throw DetectorError(QStringLiteral("%1: imgsz %2: sides up to %3 are accepted")
                                        .arg(file_name, imgsz.left(60))
                                        .arg(MAX_INPUT_SIDE));
            if (hinted.front() >= 32)
                side = int(hinted.front());
        }
    }
    if (side < 32)
        refuse(QStringLiteral("sides of at least 32 are needed"));
    return side;
}

std::vector<int64_t> ModelCore::output_shape(const QString &file_name, const std::shared_ptr<RunStopper> &stopper)
{
    std::vector<int64_t> shape;
    try {
        // A failure here leaves the shape empty, which leads to the trial run below.
        shape = session.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    } catch (const Ort::Exception &) {
    }
    // Exports with symbolic output sizes show their real layout only when run.
    if (std::any_of(shape.begin(), shape.end(), [](int64_t v) { return v <= 0; }) || shape.empty()) {
        try {
            // Runs the grey buffer just as the constructor left it. run() turns a stop into
            // RunStopped, so a stop is not reported as a model that fails.
            RunSlot trial(s, stopper);
            const std::vector<Ort::Value> out = trial.run(*this);
            if (!out.empty() && out.front().IsTensor())
                shape = out.front().GetTensorTypeAndShapeInfo().GetShape();
        } catch (const Ort::Exception &e) {
            throw DetectorError(QStringLiteral("%1 fails on a blank image: %2").arg(file_name, QString::fromUtf8(e.what())));
        }
    }
    return shape;
}

void ModelCore::settle_layout(const ModelOutput &output, const QString &file_name)
{
    QString why;
    const std::optional<OutputLayout> found = match_layout(output, &why);
    if (!found)
        throw DetectorError(QStringLiteral("%1: %2").arg(file_name, why));
    layout = *found;
    // The matched decoder also knows the colour order and value range its models expect;
    // letterbox() fills the input by this format.
    format = layout.family->input_format();
}

Detector::~Detector() = default;

QString Detector::backend() const
{
    return d->core->backend;
}

int Detector::input_size() const
{
    return d->core->s;
}

int Detector::work_side() const
{
    return work_side_for(d->core->s, d->closer);
}

int work_side_for(int input_size, bool closer)
{
    // Rounded up so that a tile of that fraction is not smaller than the model input. With a
    // fraction of 0.5, a side of 640 would need 1280.
    return closer ? int(std::ceil(input_size / TILE_FRACTION)) : input_size;
}

QString Detector::model_path() const
{
    return d->core->model_path;
}

Family Detector::family() const
{
    return d->core->layout.family;
}

const OutputLayout &Detector::layout() const
{
    return d->core->layout;
}

const ClassMapping &Detector::mapping() const
{
    return d->core->mapping;
}

QString Detector::input_name() const
{
    return QString::fromStdString(d->core->input_name);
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
    // Shares the caller's pixels at first. As the sizes differ, resize() gives `work` memory of
    // its own and the caller's image stays as it was.
    cv::Mat work = image;
    if (work_size != full && work_size.width > 0 && work_size.height > 0)
        cv::resize(image, work, work_size, 0, 0, cv::INTER_AREA);
    const double reduce_ms = ms_since(t0);
    // One factor for each axis, since rounding the reduced size can make them differ slightly.
    // 4000 x 3000 reduced to 2000 x 1500 gives 2.0 for both.
    const double fx = double(full.width) / work.cols;
    const double fy = double(full.height) / work.rows;

    std::vector<Detections> views;
    std::vector<cv::Rect> areas;
    // The whole image goes first because detect_view() overwrites the timings it is given; the
    // tiles' times are added to them afterwards.
    views.push_back(d->detect_view(work, timings));
    scale_boxes(views.back(), fx, fy, full);
    areas.emplace_back(0, 0, full.width, full.height);
    const double image_area = double(full.width) * double(full.height);
    for (const cv::Rect &tile : tile_rects(work.size())) {
        DetectTimings t;
        // work(tile) is a view into the reduced image, not a copy. The tile's times go to a struct
        // of their own so that the running sums survive.
        Detections dets = d->detect_view(work(tile), timings ? &t : nullptr);
        scale_boxes(dets, fx, fy, full, cv::Point2d(tile.x, tile.y));
        // detect_view() measured the area against the tile; here it is measured against the whole
        // photo, so that all views compare alike. A 400 x 300 box in a 4000 x 3000 photo gives
        // 0.01, where a 2000 x 1500 tile would have given 0.04.
        for (Detection &det : dets) {
            det.area_ratio = (det.box[2] - det.box[0]) * (det.box[3] - det.box[1]) / image_area;
        }
        views.push_back(std::move(dets));
        // Kept in full-image pixels and in the same order as `views`, since merge_views() takes
        // the two lists together.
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

// One pass through the model, with boxes returned in the pixels of `image`. It writes to the
// slot's single input buffer, so two threads must not be in it for the same Detector.
Detections Detector::Impl::detect_view(const cv::Mat &image, DetectTimings *timings)
{
    auto t0 = Clock::now();
    const cv::Size full = image.size();
    const cv::Size work_size = reduced_size(full);
    cv::Mat work = image;
    if (work_size != full) {
        // A very long, thin image can shrink to nothing on its short side, and resize() cannot
        // produce an empty image.
        if (work_size.width <= 0 || work_size.height <= 0) {
            throw std::runtime_error(
                QStringLiteral("image %1 is too narrow to reduce").arg(size_text(full)).toStdString());
        }
        cv::resize(image, work, work_size, 0, 0, cv::INTER_AREA);
    }
    // Writes straight into the memory the input tensor points at, so the run below needs no
    // further set-up. The geometry is kept to bring boxes back from the model input to `work`.
    const LetterboxGeometry geo = letterbox(work, core->s, slot->input.data(), core->format);
    if (timings)
        timings->prepare_ms = ms_since(t0);

    t0 = Clock::now();
    std::vector<Ort::Value> outputs = slot->run(*core);
    if (timings)
        timings->infer_ms = ms_since(t0);

    t0 = Clock::now();
    Detections result;
    if (!outputs.empty())
        result = core->decode(outputs.front(), geo, work.size(), full);
    if (timings)
        timings->post_ms = ms_since(t0);
    return result;
}

namespace {

using Candidate = Candidates::Box;

// Returns indices into `cands`, not boxes, so the caller must use them with the same list.
std::vector<int> nms_survivors(const std::vector<Candidate> &cands)
{
    std::vector<ScoredBox> boxes;
    boxes.reserve(cands.size());
    for (const Candidate &c : cands)
        boxes.push_back({c.x1, c.y1, c.x2, c.y2, c.score});
    return nms_keep(boxes, float(PRE_NMS_CONF), float(NMS_IOU));
}

// The candidate clamped to the work image.
Detection placed_detection(const Candidate &c, int label, cv::Size work)
{
    const float w = float(work.width);
    const float h = float(work.height);
    // Clamping cuts a box at the image edge: -5 to 40 becomes 0 to 40. One that lies wholly
    // outside shrinks to no width or height and gets an area of 0.
    const double x1 = double(std::clamp(c.x1, 0.0f, w));
    const double x2 = double(std::clamp(c.x2, 0.0f, w));
    const double y1 = double(std::clamp(c.y1, 0.0f, h));
    const double y2 = double(std::clamp(c.y2, 0.0f, h));
    Detection det;
    det.label = label_text(label);
    det.conf = double(c.score);
    // A share of the image and not a pixel count, so it needs no change when the box is scaled to
    // full size: 100 x 50 in 1000 x 500 is 0.01.
    det.area_ratio = std::max(0.0, (x2 - x1) * (y2 - y1) / (double(work.width) * double(work.height)));
    det.box = {x1, y1, x2, y2};
    return det;
}

// Suppression within each label; the most confident detection first.
Detections suppressed(const Candidates &cands, cv::Size work, cv::Size full)
{
    Detections result;
    // Labels are handled apart, so a person and a vehicle that overlap both stay.
    for (int label : cands.labels()) {
        const std::vector<Candidate> &of_label = cands.of(label);
        for (int idx : nms_survivors(of_label))
            result.append(placed_detection(of_label[size_t(idx)], label, work));
    }
    // Boxes are still in the pixels of the reduced image here; a photo that was not reduced needs
    // no scaling.
    if (work != full)
        scale_boxes(result, double(full.width) / work.width, double(full.height) / work.height, full);
    // The stable sort leaves equal confidences in the order they were added.
    std::stable_sort(result.begin(), result.end(),
                     [](const Detection &a, const Detection &b) { return a.conf > b.conf; });
    return result;
}

}  // namespace

Detections ModelCore::decode(const Ort::Value &output, const LetterboxGeometry &geo, cv::Size work,
                                  cv::Size full) const
{
    if (!output.IsTensor())
        throw ModelFault(QStringLiteral("the output is not a tensor"));
    const Ort::TensorTypeAndShapeInfo info = output.GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> shape = info.GetShape();
    // Checked on each run because the layout was settled at load, and the decoder reads as many
    // floats as the layout says. For 1 x 25200 x 85 that is 2142000 values.
    if (shape.size() != 3 || shape[0] != 1 || shape[1] * shape[2] != layout.values)
        throw ModelFault(QStringLiteral("output %1 where %2 values were found before").arg(dims_text(shape)).arg(layout.values));
    const int n = int(layout.values);
    const float *data = nullptr;
    // Declared outside the switch because `data` may point into it until the candidates are
    // collected.
    cv::Mat converted;
    switch (info.GetElementType()) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: data = output.GetTensorData<float>(); break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
        // The Mat wraps the runtime's buffer without copying. The const_cast only satisfies its
        // constructor, as convertTo() reads the source and writes to `converted`.
        cv::Mat(1, n, CV_16F, const_cast<uint16_t *>(output.GetTensorData<uint16_t>())).convertTo(converted, CV_32F);
        data = converted.ptr<float>();
        break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
        cv::Mat(1, n, CV_64F, const_cast<double *>(output.GetTensorData<double>())).convertTo(converted, CV_32F);
        data = converted.ptr<float>();
        break;
    default:
        throw ModelFault(QStringLiteral("the output holds %1 values").arg(element_type_name(info.GetElementType())));
    }
    // Comes before collect(), so one bad score rejects the whole output and no partial list of
    // boxes is returned.
    if (const std::optional<float> bad = layout.family->bad_score(data, layout)) {
        throw ModelFault(std::isnan(*bad) ? QStringLiteral("the model gave a score that is not a number")
                                          : QStringLiteral("the model gave the score %1; scores run from 0 to 1")
                                                .arg(double(*bad)));
    }
    // The decoder hands over raw class numbers and boxes in input pixels; the mapping and geometry
    // given here let the candidates come out by label and in the pixels of `work`, as suppressed()
    // expects.
    Candidates cands(mapping, geo);
    layout.family->collect(data, layout, cands);
    return suppressed(cands, work, full);
}

}  // namespace bw
