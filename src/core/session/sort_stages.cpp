#include "core/session/sort_stages.h"

#include "core/base/i18n.h"
#include "core/detect/detector.h"
#include "core/media/image_decode.h"
#include "core/media/metadata.h"
#include "core/media/unreadable_reason.h"
#include "core/store/thumbcache.h"
#include "core/verdict/categories.h"
#include "platform/platform.h"

#include <QFile>
#include <QFileInfo>

namespace bw {

namespace {

QString file_name(const QString &path)
{
    return QFileInfo(path).fileName();
}

// Boxes found on the reduced image, in the full upright photo's pixels.
void to_full_frame(Detections &detections, cv::Size work, cv::Size full)
{
    if (work == full || work.width <= 0 || work.height <= 0)
        return;
    scale_boxes(detections, double(full.width) / work.width, double(full.height) / work.height, full);
}

QString unreadable_text(DecodeFailure failure, const QString &name)
{
    // The log has always named a reason only for these; its lines stay as they were.
    switch (failure) {
    case DecodeFailure::Damaged:
    case DecodeFailure::FileTooLarge:
    case DecodeFailure::TooManyPixels:
    case DecodeFailure::TooManyScans:
    case DecodeFailure::TooMuchMemory:
        return bw::tr(QStringLiteral("log_unreadable_why"), name, decode_failure_text(failure));
    default: return bw::tr(QStringLiteral("log_unreadable"), name);
    }
}

QString clip_unreadable_text(ClipFailure failure, const QString &name)
{
    // As for photos, a clip that cannot be opened has always been logged without a reason.
    if (failure == ClipFailure::None || failure == ClipFailure::CannotOpen)
        return bw::tr(QStringLiteral("log_unreadable"), name);
    return bw::tr(QStringLiteral("log_unreadable_why"), name, unreadable_reason_text(unreadable_reason_id(failure)));
}

// Why a file whose decode failed cannot be judged now: it is gone or cannot
// be opened or read (a card pulled out, a drive unmounted, no permission).
// Nothing when it is there and reads, so that the failure says something
// about its content.
std::optional<QString> out_of_reach(const QString &path)
{
    if (!platform::PathInfo(path).exists())
        return bw::tr(QStringLiteral("sort_file_gone"));
    QFile file;
    QString error;
    if (!platform::open_file(file, path, QIODevice::ReadOnly, &error))
        return bw::tr(QStringLiteral("sort_file_unopenable"), error);
    char byte = 0;
    if (file.read(&byte, 1) < 0)
        return bw::tr(QStringLiteral("sort_file_unopenable"), file.errorString());
    return std::nullopt;
}

// A file that could not be opened, and one out of reach since, is no verdict
// on the photo: it is reported and tried again by the next sort.
bool not_a_verdict(PhotoWork &work, bool open_failed)
{
    std::optional<QString> why = out_of_reach(work.key.path);
    if (!why && open_failed)
        why = decode_failure_text(DecodeFailure::CannotOpen);
    if (!why)
        return false;
    work.fate = PhotoWork::Fate::OutOfReach;
    work.failure = *why;
    work.log = bw::tr(QStringLiteral("log_out_of_reach"), file_name(work.key.path), *why);
    return true;
}

void set_unreadable(PhotoWork &work, const QString &reason, const QString &log)
{
    work.category = CAT_UNREADABLE;
    work.conf = 0.0;
    work.reason = Reason{};
    work.detections.clear();
    work.unreadable = reason;
    work.log = log;
}

// What was found on the rows read of a damaged photo stands; finding nothing
// there says nothing of the rows lost, so it goes to Review, never Empty.
void partly_read(PhotoWork &work)
{
    if (work.category == CAT_EMPTY) {
        work.category = CAT_REVIEW;
        work.reason = Reason{};
    }
}

// Capture time and camera are read here, off the GUI thread, while the file is
// being decoded anyway; photos served from the cache are filled where needed.
void remember_metadata(const StageRun &run, const PhotoKey &key)
{
    cached_metadata(run.cache.get(), key.path, key.size, key.mtime);
}

void store_thumb(const StageRun &run, const PhotoKey &key, const QByteArray &jpeg)
{
    if (!run.cache || jpeg.isEmpty())
        return;
    try {
        run.cache->thumbs().put(key.path, key.mtime, jpeg);
    } catch (const std::exception &) {
        // the grid's loader makes it again
    }
}

// The thread's detector over the run's shared model.
struct DetectContext final : StageContext {
    std::unique_ptr<Detector> detector;
};

}  // namespace

void DecodeStage::process(StageContext *, PhotoWork &work, const StageRun &run) const
{
    if (work.clip)
        decode_clip_work(work, run);
    else
        decode_photo_work(work, run);
}

void DecodeStage::decode_photo_work(PhotoWork &work, const StageRun &run) const
{
    DecodedImage decoded = decode_photo(work.key.path, work.decode_side, DamagedJpeg::Partial, run.halted);
    if (run.halted && run.halted())
        return;
    if (decoded.image.empty()) {
        if (not_a_verdict(work, decoded.failure == DecodeFailure::CannotOpen))
            return;
        set_unreadable(work, unreadable_reason_id(decoded.failure),
                       unreadable_text(decoded.failure, file_name(work.key.path)));
        return;
    }
    remember_metadata(run, work.key);
    // The grid's loader finds this instead of decoding the photo again.
    store_thumb(run, work.key, thumbnail_jpeg(decoded.image));
    work.image = std::move(decoded.image);
    work.full = decoded.full;
    work.partial = decoded.damaged;
}

void DecodeStage::decode_clip_work(PhotoWork &work, const StageRun &run) const
{
    ClipOptions options;
    options.interval = m_clip_interval;
    options.max_side = work.decode_side;
    options.cancelled = run.halted;
    DecodedClip clip = decode_clip(work.key.path, options);
    if (run.halted && run.halted())
        return;
    // A clip cut short by its card leaving holds only the frames read before.
    if (clip.frames.empty() || clip.truncated) {
        const bool open_failed = clip.frames.empty() && clip.failure == ClipFailure::CannotOpen;
        if (not_a_verdict(work, open_failed))
            return;
    }
    if (clip.frames.empty()) {
        set_unreadable(work, unreadable_reason_id(clip.failure), clip_unreadable_text(clip.failure, file_name(work.key.path)));
        return;
    }
    if (clip.truncated && run.log)
        run.log(bw::tr(QStringLiteral("log_clip_truncated"), file_name(work.key.path), int(clip.frames.size())));
    remember_metadata(run, work.key);
    work.full = clip.full;
    work.frames = std::move(clip.frames);
    work.duration = clip.duration;
    work.truncated = clip.truncated;
}

DetectStage::DetectStage(ModelRef model, double t_empty, double t_sure, std::function<void(const QString &)> backend)
    : m_model(std::move(model)), m_t_empty(t_empty), m_t_sure(t_sure), m_floors(m_model.floors()),
      m_backend(std::move(backend))
{
}

DetectStage::~DetectStage() = default;

int DetectStage::pixels_side() const
{
    // Decoding stops at what the detector makes use of.
    const int input = m_model.info.input_size > 0 ? m_model.info.input_size : DEFAULT_INPUT_SIZE;
    return work_side_for(input, m_model.closer);
}

void DetectStage::prepare(const StageRun &run)
{
    if (!m_model.found())
        throw DetectorError(expected_model_paths().join(QLatin1Char('\n')), ErrorKind::MissingModel);
    // One copy of the weights for every inference thread.
    m_loaded = std::make_shared<const DetectorModel>(m_model.path, run.intra_op_threads, run.stopper);
    if (m_backend)
        m_backend(m_loaded->backend());
}

std::unique_ptr<StageContext> DetectStage::make_context(const StageRun &run) const
{
    auto context = std::make_unique<DetectContext>();
    context->detector = std::make_unique<Detector>(m_loaded, m_model.closer, run.stopper);
    return context;
}

void DetectStage::classify_work(PhotoWork &work) const
{
    const Verdict v = classify(work.detections, m_t_empty, m_t_sure, m_floors);
    work.category = v.category;
    work.conf = v.conf;
    work.reason = v.reason;
}

void DetectStage::process(StageContext *context, PhotoWork &work, const StageRun &run) const
{
    Detector &detector = *static_cast<DetectContext *>(context)->detector;
    try {
        if (work.clip) {
            // Every sampled frame; the clip's detections are their union, each with its frame's time.
            for (const ClipFrame &frame : work.frames) {
                if (run.halted && run.halted())
                    return;
                Detections found = detector.detect(frame.image);
                to_full_frame(found, frame.image.size(), work.full);
                for (Detection &d : found) {
                    d.frame_time = frame.time;
                    work.detections.append(std::move(d));
                }
            }
        } else {
            work.detections = detector.detect(work.image);
            to_full_frame(work.detections, work.image.size(), work.full);
        }
        classify_work(work);
    } catch (const RunStopped &) {
        return;  // the run is ending: the photo is dropped unreported
    } catch (const ModelFault &e) {
        // The model gave no answer for it: never filed as Empty.
        set_unreadable(work, MODEL_FAULT_REASON,
                       bw::tr(QStringLiteral("log_unreadable_why"), file_name(work.key.path),
                              unreadable_reason_text(MODEL_FAULT_REASON) + QStringLiteral(": ") + e.text()));
        return;
    } catch (const Error &e) {
        work.fate = PhotoWork::Fate::Failed;
        work.failure = e.text();
    } catch (const std::exception &e) {
        work.fate = PhotoWork::Fate::Failed;
        work.failure = QString::fromUtf8(e.what());
    } catch (...) {
        // An inference thread's boundary: one photo's failure, whatever the
        // runtime threw, must not end the process.
        work.fate = PhotoWork::Fate::Failed;
        work.failure = QStringLiteral("unexpected failure");
    }
    if (work.fate == PhotoWork::Fate::Failed) {
        work.log = bw::tr(QStringLiteral("log_fail"), file_name(work.key.path));
        return;
    }
    if (work.partial) {
        partly_read(work);
        work.log = bw::tr(QStringLiteral("log_partly_read"), file_name(work.key.path));
    }
    // The clip's thumbnail is its representative frame, known only once detected.
    if (work.clip) {
        const int k = frame_at(work.frames, representative_time(work.detections, work.category));
        if (k >= 0)
            store_thumb(run, work.key, thumbnail_jpeg(clip_thumbnail_image(work.frames[size_t(k)].image, work.duration)));
    }
}

bool DetectStage::load(ThumbCache &cache, PhotoWork &work) const
{
    std::optional<CachedResult> hit = cache.results().get(work.key, m_model.key);
    if (!hit)
        return false;
    // Earlier versions filed a file they could not open as Unreadable, which
    // says nothing about the photo: it is looked at again. So is a damaged
    // JPEG, which earlier versions refused at the first fault.
    if (hit->category == CAT_UNREADABLE) {
        if (hit->reason == unreadable_reason_id(DecodeFailure::CannotOpen)
            || hit->reason == unreadable_reason_id(DecodeFailure::Damaged))
            return false;
        set_unreadable(work, hit->reason, QString());
        return true;
    }
    // Filed again under the thresholds of the moment, from the boxes kept.
    Detections kept;
    kept.reserve(hit->detections.size());
    for (const Detection &d : std::as_const(hit->detections)) {
        if (d.conf >= PRE_NMS_CONF)
            kept.append(d);
    }
    work.detections = kept;
    classify_work(work);
    work.partial = hit->reason == DAMAGED_PARTIAL_REASON;
    if (work.partial)
        partly_read(work);
    if (work.category != hit->category || work.conf != hit->max_conf || kept.size() < hit->detections.size()) {
        try {
            store(cache, work);
        } catch (const CacheError &) {
            // filed again next time
        }
    }
    return true;
}

void DetectStage::store(ThumbCache &cache, const PhotoWork &work) const
{
    cache.results().put(work.key, m_model.key,
                        CachedResult{work.category, work.conf, work.detections, false,
                                     work.partial ? DAMAGED_PARTIAL_REASON : work.unreadable});
}

}  // namespace bw
