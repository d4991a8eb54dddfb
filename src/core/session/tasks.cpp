#include "core/session/tasks.h"

#include "core/verdict/categories.h"
#include "core/media/clip_decode.h"
#include "core/media/decode_memory.h"
#include "core/detect/detector.h"
#include "core/base/i18n.h"
#include "core/media/image_decode.h"
#include "core/media/metadata.h"
#include "core/detect/model_catalog.h"
#include "core/store/thumbcache.h"
#include "core/media/unreadable_reason.h"
#include "platform/platform.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <tuple>
#include <vector>

namespace bw {

namespace {

QString file_name(const QString &path)
{
    return QFileInfo(path).fileName();
}

// "{kind}: {message}", as stop summaries name failures that are not ours.
QString describe(const std::exception &e, const QString &kind)
{
    return QStringLiteral("%1: %2").arg(kind, QString::fromUtf8(e.what()));
}

SortStop stop_of(const DetectorError &e)
{
    return e.kind() == ErrorKind::Failure ? SortStop::ModelRejected : SortStop::MissingModel;
}

// A stopping summary carries only what was counted before the stop.
void make_stop_summary(SortSummary &s, SortStop stop, const QString &error)
{
    s.stop = stop;
    s.error = error;
    s.processed = 0;
    s.cached = 0;
    s.errors.clear();
    s.cancelled = false;
    s.backend.clear();
}

// Capture time and camera are read here, off the GUI thread, while the file is
// being decoded anyway; photos served from the cache are filled where needed.
void remember_metadata(ThumbCache *cache, const QString &path, qint64 size, double mtime)
{
    cached_metadata(cache, path, size, mtime);
}

}  // namespace

void register_sort_worker_types()
{
    static const int id = qRegisterMetaType<bw::SortSummary>("bw::SortSummary");
    static const int reason_id = qRegisterMetaType<bw::Reason>("bw::Reason");
    Q_UNUSED(id);
    Q_UNUSED(reason_id);
}

SortWorker::SortWorker(const QList<PhotoRecord> &records, std::shared_ptr<ThumbCache> cache, double t_empty,
                       double t_sure, bool low_priority, QObject *parent)
    : Run(RunKind::Sort, parent), m_cache(std::move(cache)), m_t_empty(t_empty), m_t_sure(t_sure), m_low_priority(low_priority),
      m_floors(coco_floors())
{
    register_sort_worker_types();
    m_items.reserve(records.size());
    for (const PhotoRecord &r : records)
        m_items.append(Item{r.path, r.size, r.mtime});
}

SortWorker::~SortWorker()
{
    // A parent going away mid-run must not pull the cache from under the thread.
    end_thread();
}

void SortWorker::on_cancel()
{
    m_stopper->stop();
}

void SortWorker::set_detector_options(const DetectorOptions &options)
{
    m_detector_options = options;
}

void SortWorker::work()
{
    SortSummary &summary = m_summary;
    summary = SortSummary{};
    QElapsedTimer clock;
    clock.start();
    // Whatever fails, the GUI leaves its running state only on sig_finished,
    // so every way out of the loop ends in exactly one summary.
    try {
        sort_all(summary);
    } catch (const CacheError &e) {
        make_stop_summary(summary, SortStop::Cache, QStringLiteral("CacheError: %1").arg(e.text()));
    } catch (const DetectorError &e) {
        make_stop_summary(summary, stop_of(e), e.text());
    } catch (const cv::Exception &e) {
        make_stop_summary(summary, SortStop::Decoder, describe(e, QStringLiteral("OpenCVError")));
    } catch (const std::bad_alloc &e) {
        make_stop_summary(summary, SortStop::OutOfMemory, describe(e, QStringLiteral("MemoryError")));
    } catch (const std::exception &e) {
        make_stop_summary(summary, SortStop::Failure, describe(e, QStringLiteral("RuntimeError")));
    } catch (...) {
        // The thread's boundary: nothing may leave run(), and the window waits
        // for sig_finished whatever was thrown.
        make_stop_summary(summary, SortStop::Failure, QStringLiteral("UnknownError: unexpected failure"));
    }
    summary.elapsed = clock.nsecsElapsed() / 1e9;
}

void SortWorker::fail(const QString &why)
{
    make_stop_summary(m_summary, SortStop::Failure, why);
}

void SortWorker::report()
{
    emit sig_finished(m_summary);
}


namespace {

// A decoded photo or clip on its way to an inference session.
struct Job {
    int index = 0;
    cv::Mat image;
    cv::Size full;
    bool clip = false;
    std::vector<ClipFrame> frames;  // a clip's sampled frames, reduced like photos
    double duration = 0.0;
    bool partial = false;  // a damaged JPEG of which only the first rows were read
};

// The hand-over between the stages. Bounded, so that decoding never runs more
// than a few photos ahead of inference, whatever the number of photos.
class JobQueue {
public:
    explicit JobQueue(size_t capacity) : m_capacity(std::max<size_t>(1, capacity)) {}

    // False when the queue was closed meanwhile; the job is then dropped.
    bool push(Job &&job)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_not_full.wait(lock, [&] { return m_closed || m_jobs.size() < m_capacity; });
        if (m_closed)
            return false;
        m_jobs.push_back(std::move(job));
        m_not_empty.notify_one();
        return true;
    }

    // Nothing once closed and empty.
    std::optional<Job> pop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_not_empty.wait(lock, [&] { return m_closed || !m_jobs.empty(); });
        if (m_jobs.empty())
            return std::nullopt;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_not_full.notify_one();
        return job;
    }

    void close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_not_full.notify_all();
        m_not_empty.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_not_full;
    std::condition_variable m_not_empty;
    std::deque<Job> m_jobs;
    size_t m_capacity;
    bool m_closed = false;
};

// The one place detectors are made, so that their options change in one spot.
std::unique_ptr<Detector> make_detector(DetectorOptions options, int intra_op_threads,
                                        std::shared_ptr<RunStopper> stopper)
{
    options.intra_op_threads = intra_op_threads;
    options.stopper = std::move(stopper);
    return std::make_unique<Detector>(options);
}

// Longest image side the detector works from; decoding stops there.
int decode_side(const Detector &detector)
{
    return detector.work_side();
}

qint64 model_bytes(const DetectorOptions &options)
{
    const std::optional<QString> model = resolve_model(options.model_path);
    return model ? QFileInfo(*model).size() : 0;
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
std::optional<QString> not_a_verdict(const QString &path, bool open_failed)
{
    std::optional<QString> why = out_of_reach(path);
    if (!why && open_failed)
        why = decode_failure_text(DecodeFailure::CannotOpen);
    return why;
}

QString clip_unreadable_text(ClipFailure failure, const QString &name)
{
    // As for photos, a clip that cannot be opened has always been logged without a reason.
    if (failure == ClipFailure::None || failure == ClipFailure::CannotOpen)
        return bw::tr(QStringLiteral("log_unreadable"), name);
    return bw::tr(QStringLiteral("log_unreadable_why"), name, unreadable_reason_text(unreadable_reason_id(failure)));
}

}  // namespace

PipelinePlan plan_pipeline(qint64 model_bytes, int cores, bool low_priority)
{
    PipelinePlan plan;
    cores = std::max(1, cores);
    if (low_priority)
        return plan;
    // A second intra-op thread speeds a session up 1.1x (416 nano) to 1.7x
    // (640 YOLOX-s) and spins on the core a decode could use, while a second
    // session nearly doubles the rate: sessions first. Each session holds its
    // own weights and buffers, so large models get fewer, wider ones.
    const bool large = model_bytes > 16LL * 1024 * 1024;
    const int max_sessions = large ? 4 : 8;
    plan.workers = std::min(cores, max_sessions);
    plan.intra_op_threads = std::max(1, cores / plan.workers);
    // Decoding a photo costs about half a small model's inference and a tenth
    // of a large one's. With a small model one decoder leaves the cores partly
    // idle (thumbnails and cache writes ride on the decoding thread), so each
    // core gets one; the queue still bounds what is held.
    plan.decoders = std::max(1, large ? cores / 8 : cores);
    return plan;
}

void SortWorker::set_clip_interval(double seconds)
{
    if (std::isfinite(seconds) && seconds > 0)
        m_clip_interval = seconds;
}

void SortWorker::set_plan(const PipelinePlan &plan)
{
    m_plan = plan;
}

// One run of the pipeline: decoding threads (the worker's own thread first)
// take photos in list order, answer cached ones at once and queue the others;
// inference threads, each with its own detector, finish them. Every photo ends
// in one finish_* call, which counts and signals under one lock, so results
// and progress go out in order of completion.
class SortRun {
public:
    SortRun(SortWorker &w, SortSummary &s) : m_w(w), m_s(s) {}

    void run()
    {
        m_s.total = int(m_w.m_items.size());
        m_plan = m_w.m_plan ? *m_w.m_plan : plan_pipeline(model_bytes(m_w.m_detector_options), QThread::idealThreadCount(), m_w.m_low_priority);
        m_plan.decoders = std::max(1, m_plan.decoders);
        m_plan.workers = std::max(1, m_plan.workers);
        m_queue = std::make_unique<JobQueue>(size_t(m_plan.workers));

        std::vector<std::thread> decoders;
        for (int i = 1; i < m_plan.decoders; ++i)
            decoders.emplace_back([this] { guarded([this] { decode_loop(); }); });
        guarded([this] { decode_loop(); });
        for (std::thread &t : decoders)
            t.join();
        m_queue->close();
        for (std::thread &t : m_workers)
            t.join();

        if (m_failure)
            std::rethrow_exception(m_failure);
        m_s.cancelled = m_w.cancel_requested() && m_done < m_s.total;
    }

private:
    // Anything escaping a stage stops the whole run; the first failure is
    // rethrown on the worker's thread, which turns it into the summary.
    template <typename F>
    void guarded(F &&f)
    {
        try {
            f();
        } catch (...) {
            stop_with(std::current_exception());
        }
    }

    void stop_with(std::exception_ptr e)
    {
        {
            std::lock_guard<std::mutex> lock(m_emit);
            if (!m_failure)
                m_failure = e;
            m_stopped = true;
        }
        m_queue->close();
    }

    bool halted() const { return m_w.cancel_requested() || m_stopped.load(); }

    void decode_loop()
    {
        const int n = int(m_w.m_items.size());
        for (;;) {
            if (halted())
                return;
            const int i = m_next.fetch_add(1);
            if (i >= n)
                return;
            const SortWorker::Item &item = m_w.m_items.at(i);

            std::optional<CachedResult> hit;
            std::optional<QString> label;
            try {
                hit = m_w.m_cache->results().get(key_of(item), m_w.m_model_id, label);
            } catch (const CacheError &) {
                hit.reset();  // an unreadable cache only costs a detection
            }
            // Earlier versions filed a file they could not open as Unreadable,
            // which says nothing about the photo: it is looked at again. So is
            // a damaged JPEG, which earlier versions refused at the first fault.
            if (hit && hit->category == CAT_UNREADABLE
                && (hit->reason == unreadable_reason_id(DecodeFailure::CannotOpen)
                    || hit->reason == unreadable_reason_id(DecodeFailure::Damaged)))
                hit.reset();
            if (hit) {
                finish_cached(i, *hit, label);
                continue;
            }

            if (!start_workers())
                return;
            if (m_w.m_low_priority)
                QThread::msleep(10);

            if (is_clip(item.path)) {
                if (!decode_clip_item(i, item))
                    return;
                continue;
            }

            DecodedImage decoded = decode_photo(item.path, m_side, DamagedJpeg::Partial, m_halted);
            // A decode stopped by a cancel says nothing about the photo.
            if (halted())
                return;
            if (decoded.image.empty()) {
                if (const std::optional<QString> why =
                        not_a_verdict(item.path, decoded.failure == DecodeFailure::CannotOpen)) {
                    finish_out_of_reach(i, *why);
                    continue;
                }
                store(item, CAT_UNREADABLE, 0.0, {}, unreadable_reason_id(decoded.failure));
                finish(i, CAT_UNREADABLE, 0.0, unreadable_text(decoded.failure, file_name(item.path)));
                continue;
            }
            per_photo_extras(item, decoded);
            if (!m_queue->push(Job{i, std::move(decoded.image), decoded.full, false, {}, 0.0, decoded.damaged}))
                return;
        }
    }

    // False when the run must stop. Frames are reduced to the detector's side
    // as they are read, so a long clip holds no more than its frame limit.
    bool decode_clip_item(int i, const SortWorker::Item &item)
    {
        ClipOptions options;
        options.interval = m_w.m_clip_interval;
        options.max_side = m_side;
        options.cancelled = m_halted;
        DecodedClip clip = decode_clip(item.path, options);
        if (halted())
            return false;
        // A clip cut short by its card leaving holds only the frames read before.
        if (clip.frames.empty() || clip.truncated) {
            const bool open_failed = clip.frames.empty() && clip.failure == ClipFailure::CannotOpen;
            if (const std::optional<QString> why = not_a_verdict(item.path, open_failed)) {
                finish_out_of_reach(i, *why);
                return true;
            }
        }
        if (clip.frames.empty()) {
            store(item, CAT_UNREADABLE, 0.0, {}, unreadable_reason_id(clip.failure));
            finish(i, CAT_UNREADABLE, 0.0, clip_unreadable_text(clip.failure, file_name(item.path)));
            return true;
        }
        if (clip.truncated) {
            std::lock_guard<std::mutex> lock(m_emit);
            if (!m_stopped)
                emit m_w.sig_log(bw::tr(QStringLiteral("log_clip_truncated"), file_name(item.path),
                                        int(clip.frames.size())));
        }
        remember_metadata(m_w.m_cache.get(), item.path, item.size, item.mtime);
        Job job;
        job.index = i;
        job.full = clip.full;
        job.clip = true;
        job.frames = std::move(clip.frames);
        job.duration = clip.duration;
        return m_queue->push(std::move(job));
    }

    // Every sampled frame through the detector; the clip's detections are
    // their union, each with its frame's time.
    Detections detect_clip(Detector &detector, const Job &job)
    {
        Detections all;
        for (const ClipFrame &frame : job.frames) {
            if (halted())
                break;
            Detections found = detector.detect(frame.image);
            to_full_frame(found, frame.image.size(), job.full);
            for (Detection &d : found) {
                d.frame_time = frame.time;
                all.append(std::move(d));
            }
        }
        return all;
    }

    // The clip's thumbnail is its representative frame, known only once detected.
    void store_clip_thumb(const SortWorker::Item &item, const Job &job, const Detections &detections,
                          const QString &category)
    {
        const int k = frame_at(job.frames, representative_time(detections, category));
        if (k < 0)
            return;
        const QByteArray jpeg = thumbnail_jpeg(clip_thumbnail_image(job.frames[size_t(k)].image, job.duration));
        if (jpeg.isEmpty())
            return;
        try {
            m_w.m_cache->thumbs().put(item.path, item.mtime, jpeg);
        } catch (const std::exception &) {
        }
    }

    // Extra work for each decoded photo, on the decoding thread while its
    // image is at hand.
    void per_photo_extras(const SortWorker::Item &item, const DecodedImage &decoded)
    {
        remember_metadata(m_w.m_cache.get(), item.path, item.size, item.mtime);
        // The grid's loader finds this instead of decoding the photo again.
        const QByteArray jpeg = thumbnail_jpeg(decoded.image);
        if (jpeg.isEmpty())
            return;
        try {
            m_w.m_cache->thumbs().put(item.path, item.mtime, jpeg);
        } catch (const std::exception &) {
        }
        note_cache_state();
    }

    // Starts the inference threads at the first photo that needs them and
    // waits until each has its detector. False when the run must stop.
    bool start_workers()
    {
        std::unique_lock<std::mutex> lock(m_start_mutex);
        if (!m_workers_started) {
            m_workers_started = true;
            for (int k = 0; k < m_plan.workers; ++k)
                m_workers.emplace_back([this] { guarded([this] { inference_loop(); }); });
        }
        // Other decoders wait here too: the decode size comes from a detector.
        m_started.wait(lock, [&] { return m_ready + m_start_failed == m_plan.workers; });
        return m_start_failed == 0 && !halted();
    }

    void inference_loop()
    {
        const std::unique_ptr<Detector> detector = ready_detector();
        if (!detector)
            return;
        while (std::optional<Job> job = m_queue->pop()) {
            // Photos still queued when the run stops are dropped unseen.
            if (halted())
                continue;
            infer(*detector, *job);
        }
    }

    // This thread's detector, counted in for the start; null when it cannot be made.
    std::unique_ptr<Detector> ready_detector()
    {
        std::unique_ptr<Detector> detector;
        try {
            detector = make_detector(m_w.m_detector_options, m_plan.intra_op_threads, m_w.m_stopper);
        } catch (...) {
            // Carried over to the worker's thread, which tells them apart; a
            // detector stopped while being made is no failure of the run.
            if (!m_w.cancel_requested())
                stop_with(std::current_exception());
            std::lock_guard<std::mutex> lock(m_start_mutex);
            ++m_start_failed;
            m_started.notify_all();
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(m_start_mutex);
        if (m_ready++ == 0) {
            m_backend = detector->backend();
            m_side = decode_side(*detector);
        }
        // Announced before any decoder goes on, so before the first result.
        if (m_ready == m_plan.workers) {
            std::lock_guard<std::mutex> emit_lock(m_emit);
            if (!m_stopped) {
                m_s.backend = m_backend;
                emit m_w.sig_backend(m_backend);
            }
        }
        m_started.notify_all();
        return detector;
    }

    // A job's category and why, or why it has none.
    struct Outcome {
        QString category;
        double conf = 0.0;
        Reason reason;
        Detections detections;
        QString failure;
        bool model_fault = false;  // `failure` says what the model gave
    };

    Outcome detect_job(Detector &detector, const Job &job)
    {
        Outcome o;
        try {
            if (job.clip) {
                o.detections = detect_clip(detector, job);
            } else {
                o.detections = detector.detect(job.image);
                to_full_frame(o.detections, job.image.size(), job.full);
            }
            const Verdict v = classify(o.detections, m_w.m_t_empty, m_w.m_t_sure, m_w.m_floors);
            o.category = v.category;
            o.conf = v.conf;
            o.reason = v.reason;
        } catch (const ModelFault &e) {
            o.failure = e.text();
            o.model_fault = true;
        } catch (const Error &e) {
            o.failure = e.text();
        } catch (const std::exception &e) {
            o.failure = QString::fromUtf8(e.what());
        } catch (...) {
            // An inference thread's boundary: one photo's failure, whatever
            // the runtime threw, must not end the process.
            o.failure = QStringLiteral("unexpected failure");
        }
        return o;
    }

    void infer(Detector &detector, Job &job)
    {
        const SortWorker::Item &item = m_w.m_items.at(job.index);
        const Outcome o = detect_job(detector, job);
        job.image.release();
        // A stop may have cut the inference short, and a clip's frames.
        if (halted())
            return;
        if (o.model_fault) {
            // The model gave no answer for it: never filed as Empty.
            store(item, CAT_UNREADABLE, 0.0, {}, MODEL_FAULT_REASON);
            finish(job.index, CAT_UNREADABLE, 0.0,
                   bw::tr(QStringLiteral("log_unreadable_why"), file_name(item.path),
                          unreadable_reason_text(MODEL_FAULT_REASON) + QStringLiteral(": ") + o.failure));
            return;
        }
        if (o.category.isEmpty()) {
            finish_failed(job.index, o.failure);
            return;
        }
        if (job.clip)
            store_clip_thumb(item, job, o.detections, o.category);
        job.frames.clear();
        if (job.partial) {
            QString category = o.category;
            Reason reason = o.reason;
            partly_read(category, reason);
            store(item, category, o.conf, o.detections, DAMAGED_PARTIAL_REASON);
            finish(job.index, category, o.conf, bw::tr(QStringLiteral("log_partly_read"), file_name(item.path)), reason);
            return;
        }
        store(item, o.category, o.conf, o.detections);
        finish(job.index, o.category, o.conf, QString(), o.reason);
    }

    // What was found on the rows read stands; finding nothing there says
    // nothing of the rows lost, so such a photo goes to Review, never Empty.
    static void partly_read(QString &category, Reason &reason)
    {
        if (category == CAT_EMPTY) {
            category = CAT_REVIEW;
            reason = Reason{};
        }
    }

    static PhotoKey key_of(const SortWorker::Item &item) { return PhotoKey{item.path, item.size, item.mtime}; }

    void store(const SortWorker::Item &item, const QString &category, double conf, const Detections &detections,
               const QString &reason = QString())
    {
        try {
            m_w.m_cache->results().put(key_of(item), m_w.m_model_id, CachedResult{category, conf, detections, false, reason});
        } catch (const std::exception &) {
            // Costs only a repeated detection next run.
        }
        note_cache_state();
    }

    // Said once per run: the user should know why the next run starts over.
    void note_cache_state()
    {
        if (!(m_w.m_cache->writes_paused() || m_w.m_cache->read_only()) || m_said_not_caching.exchange(true))
            return;
        std::lock_guard<std::mutex> lock(m_emit);
        if (!m_stopped)
            emit m_w.sig_log(bw::tr(QStringLiteral("cache_not_caching")));
    }

    // The category set by hand, which wins over any model's; none when the cache cannot say.
    std::optional<QString> label_of(const SortWorker::Item &item)
    {
        try {
            return m_w.m_cache->labels().get(key_of(item));
        } catch (const CacheError &) {
            return std::nullopt;
        }
    }

    void finish_cached(int index, const CachedResult &hit, const std::optional<QString> &label)
    {
        const SortWorker::Item &item = m_w.m_items.at(index);
        QString category;
        double conf = 0.0;
        Reason reason;
        if (hit.category == CAT_UNREADABLE) {
            category = CAT_UNREADABLE;
        } else {
            Detections kept;
            kept.reserve(hit.detections.size());
            for (const Detection &d : hit.detections) {
                if (d.conf >= PRE_NMS_CONF)
                    kept.append(d);
            }
            const Verdict v = classify(kept, m_w.m_t_empty, m_w.m_t_sure, m_w.m_floors);
            category = v.category;
            conf = v.conf;
            reason = v.reason;
            if (hit.reason == DAMAGED_PARTIAL_REASON)
                partly_read(category, reason);
            if (category != hit.category || conf != hit.max_conf || kept.size() < hit.detections.size())
                store(item, category, conf, kept, hit.reason);
        }
        if (label) {
            category = *label;
            reason = Reason{Why::manual, std::nullopt, 0.0};
        }
        std::lock_guard<std::mutex> lock(m_emit);
        if (m_stopped)
            return;
        ++m_s.cached;
        m_s.counts[category] += 1;
        emit m_w.sig_result(item.path, category, conf, reason);
        emit m_w.sig_progress(++m_done, m_s.total, file_name(item.path));
    }

    void finish(int index, const QString &verdict, double conf, const QString &log, const Reason &verdict_reason = {})
    {
        const QString &path = m_w.m_items.at(index).path;
        const std::optional<QString> label = label_of(m_w.m_items.at(index));
        const QString category = label.value_or(verdict);
        const Reason reason = label ? Reason{Why::manual, std::nullopt, 0.0} : verdict_reason;
        std::lock_guard<std::mutex> lock(m_emit);
        if (m_stopped)
            return;
        ++m_s.processed;
        m_s.counts[category] += 1;
        if (!log.isEmpty())
            emit m_w.sig_log(log);
        emit m_w.sig_result(path, category, conf, reason);
        emit m_w.sig_progress(++m_done, m_s.total, file_name(path));
    }

    // Neither counted nor stored, so the next run tries the photo again.
    void finish_failed(int index, const QString &failure, const QString &log = QString())
    {
        const QString &path = m_w.m_items.at(index).path;
        const QString name = file_name(path);
        std::lock_guard<std::mutex> lock(m_emit);
        if (m_stopped)
            return;
        m_s.errors.append(PhotoFailure{path, failure});
        emit m_w.sig_log(log.isEmpty() ? bw::tr(QStringLiteral("log_fail"), name) : log);
        emit m_w.sig_progress(++m_done, m_s.total, name);
    }

    void finish_out_of_reach(int index, const QString &why)
    {
        const QString name = file_name(m_w.m_items.at(index).path);
        finish_failed(index, why, bw::tr(QStringLiteral("log_out_of_reach"), name, why));
    }

    SortWorker &m_w;
    SortSummary &m_s;
    PipelinePlan m_plan;
    std::unique_ptr<JobQueue> m_queue;
    std::atomic<int> m_next{0};

    std::mutex m_start_mutex;
    std::condition_variable m_started;
    bool m_workers_started = false;
    int m_ready = 0;
    int m_start_failed = 0;
    QString m_backend;
    int m_side = 0;
    std::vector<std::thread> m_workers;

    std::mutex m_emit;  // guards m_s, m_done, m_failure and the order of signals
    int m_done = 0;
    std::atomic<bool> m_stopped{false};
    std::exception_ptr m_failure;
    std::atomic<bool> m_said_not_caching{false};
    // Asked inside long decodes too, so that one file cannot hold up a cancel.
    const std::function<bool()> m_halted = [this] { return halted(); };
};

void SortWorker::sort_all(SortSummary &s)
{
    const QString model = resolve_model(m_detector_options.model_path).value_or(QString());
    if (!model.isEmpty()) {
        // Cached results are classified before any detector exists, so the
        // model's floors are needed first. The inspection may take long
        // (a model that never answers); a cancel ends it.
        const ModelInfo info = inspect_model(model, [this] { return cancel_requested(); });
        if (cancel_requested()) {
            s.total = int(m_items.size());
            s.cancelled = true;
            return;
        }
        if (info.usable())
            m_floors = info.mapping.floors;
        else if (info.error_kind == ErrorKind::Failure)
            throw DetectorError(info.error);
    }
    // Results are read and stored under this run's model, beside other models' results.
    m_model_id = use_model_results(*m_cache, model, m_detector_options.closer);
    emit sig_model(m_model_id);
    // Results of a run are committed together every so often, not one by one.
    ThumbCache::Batch batch(*m_cache);
    SortRun(*this, s).run();
    try {
        batch.commit();
    } catch (const CacheError &e) {
        // The results stand; only the next run detects them again.
        emit sig_log(bw::tr(QStringLiteral("cache_results_not_saved"), m_cache->write_failure_text(e)));
    }
}

}  // namespace bw
