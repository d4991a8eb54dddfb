#include "core/sort_worker.h"

#include "core/classifier.h"
#include "core/detector.h"
#include "core/i18n.h"
#include "core/image_decode.h"
#include "core/metadata.h"
#include "core/model_catalog.h"
#include "core/thumbcache.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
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

// What goes in front of the message in "{kind}: {message}" stop summaries.
QString describe(const std::exception &e, const QString &kind)
{
    return QStringLiteral("%1: %2").arg(kind, QString::fromUtf8(e.what()));
}

QString error_message(const std::exception &e)
{
    if (const auto *d = dynamic_cast<const DetectorError *>(&e))
        return d->message();
    return QString::fromUtf8(e.what());
}

// A stopping summary carries only what was counted before the stop.
void make_stop_summary(SortSummary &s, const QString &error)
{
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
    Q_UNUSED(id);
}

SortWorker::SortWorker(const QList<PhotoRecord> &records, std::shared_ptr<ThumbCache> cache, double t_empty,
                       double t_sure, bool low_priority, QObject *parent)
    : QThread(parent), m_cache(std::move(cache)), m_t_empty(t_empty), m_t_sure(t_sure), m_low_priority(low_priority),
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
    cancel();
    wait();
}

void SortWorker::cancel()
{
    m_cancel.store(true);
}

void SortWorker::set_detector_options(const DetectorOptions &options)
{
    m_detector_options = options;
    // Cached results are classified before any detector exists, so the
    // model's floors are looked up here.
    const std::optional<QString> path = resolve_model(options.model_path);
    if (!path)
        return;
    const ModelInfo info = inspect_model(*path);
    m_floors = info.usable() ? info.mapping.floors : coco_floors();
}

void SortWorker::run()
{
    SortSummary summary;
    QElapsedTimer clock;
    clock.start();
    // Whatever fails, the GUI leaves its running state only on sig_finished,
    // so every way out of the loop ends in exactly one summary.
    try {
        sort_all(summary);
    } catch (const CacheError &e) {
        make_stop_summary(summary, describe(e, QStringLiteral("CacheError")));
    } catch (const DetectorError &e) {
        make_stop_summary(summary, e.message());
    } catch (const cv::Exception &e) {
        make_stop_summary(summary, describe(e, QStringLiteral("OpenCVError")));
    } catch (const std::bad_alloc &e) {
        make_stop_summary(summary, describe(e, QStringLiteral("MemoryError")));
    } catch (const std::exception &e) {
        make_stop_summary(summary, describe(e, QStringLiteral("RuntimeError")));
    } catch (...) {
        make_stop_summary(summary, QStringLiteral("UnknownError: unexpected failure"));
    }
    summary.elapsed = clock.nsecsElapsed() / 1e9;
    emit sig_finished(summary);
}


namespace {

// A decoded photo on its way to an inference session.
struct Job {
    int index = 0;
    cv::Mat image;
    cv::Size full;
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
std::unique_ptr<Detector> make_detector(DetectorOptions options, int intra_op_threads)
{
    options.intra_op_threads = intra_op_threads;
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
    const double fx = double(full.width) / work.width;
    const double fy = double(full.height) / work.height;
    for (Detection &d : detections) {
        d.box[0] = std::clamp(d.box[0] * fx, 0.0, double(full.width));
        d.box[2] = std::clamp(d.box[2] * fx, 0.0, double(full.width));
        d.box[1] = std::clamp(d.box[1] * fy, 0.0, double(full.height));
        d.box[3] = std::clamp(d.box[3] * fy, 0.0, double(full.height));
    }
}

QString unreadable_text(DecodeFailure failure, const QString &name)
{
    QString reason;
    switch (failure) {
    case DecodeFailure::Damaged: reason = bw::tr(QStringLiteral("decode_damaged")); break;
    case DecodeFailure::FileTooLarge:
        reason = bw::tr(QStringLiteral("decode_file_too_large"), int(MAX_PHOTO_FILE_BYTES / (1024 * 1024)));
        break;
    case DecodeFailure::TooManyPixels:
        reason = bw::tr(QStringLiteral("decode_too_many_pixels"), int(MAX_PHOTO_PIXELS / 1000000));
        break;
    default: return bw::tr(QStringLiteral("log_unreadable"), name);
    }
    return bw::tr(QStringLiteral("log_unreadable_why"), name, reason);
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
        m_s.cancelled = m_w.m_cancel.load() && m_done < m_s.total;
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

    bool halted() const { return m_w.m_cancel.load() || m_stopped.load(); }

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
            try {
                hit = m_w.m_cache->get_result(item.path, item.size, item.mtime);
            } catch (const CacheError &) {
                hit.reset();  // an unreadable cache only costs a detection
            }
            if (hit) {
                finish_cached(i, *hit);
                continue;
            }

            if (!start_workers())
                return;
            if (m_w.m_low_priority)
                QThread::msleep(10);

            DecodedImage decoded = decode_photo(item.path, m_side);
            if (decoded.image.empty()) {
                store(item, CAT_UNREADABLE, 0.0, {});
                finish(i, CAT_UNREADABLE, 0.0, unreadable_text(decoded.failure, file_name(item.path)));
                continue;
            }
            per_photo_extras(item, decoded);
            if (!m_queue->push(Job{i, std::move(decoded.image), decoded.full}))
                return;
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
            m_w.m_cache->put_thumb(item.path, item.mtime, jpeg);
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
        std::unique_ptr<Detector> detector;
        try {
            detector = make_detector(m_w.m_detector_options, m_plan.intra_op_threads);
        } catch (...) {
            stop_with(std::current_exception());
            std::lock_guard<std::mutex> lock(m_start_mutex);
            ++m_start_failed;
            m_started.notify_all();
            return;
        }
        {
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
        }

        while (std::optional<Job> job = m_queue->pop()) {
            // Photos still queued when the run stops are dropped unseen.
            if (halted())
                continue;
            const SortWorker::Item &item = m_w.m_items.at(job->index);
            QString category;
            double conf = 0.0;
            Detections detections;
            QString failure;
            try {
                detections = detector->detect(job->image);
                to_full_frame(detections, job->image.size(), job->full);
                std::tie(category, conf) = classify(detections, m_w.m_t_empty, m_w.m_t_sure, m_w.m_floors);
            } catch (const std::exception &e) {
                failure = error_message(e);
            } catch (...) {
                failure = QStringLiteral("unexpected failure");
            }
            job->image.release();
            if (category.isEmpty()) {
                finish_failed(job->index, failure);
                continue;
            }
            store(item, category, conf, detections);
            finish(job->index, category, conf, QString());
        }
    }

    void store(const SortWorker::Item &item, const QString &category, double conf, const Detections &detections)
    {
        try {
            m_w.m_cache->put_result(item.path, item.size, item.mtime, category, conf, detections);
        } catch (const std::exception &) {
            // Costs only a repeated detection next run.
        }
        note_cache_state();
    }

    // Said once per run: the user should know why the next run starts over.
    void note_cache_state()
    {
        if (!m_w.m_cache->writes_paused() || m_said_not_caching.exchange(true))
            return;
        std::lock_guard<std::mutex> lock(m_emit);
        if (!m_stopped)
            emit m_w.sig_log(bw::tr(QStringLiteral("cache_not_caching")));
    }

    void finish_cached(int index, const CachedResult &hit)
    {
        const SortWorker::Item &item = m_w.m_items.at(index);
        QString category;
        double conf = 0.0;
        if (hit.manual) {
            category = hit.category;
            // A damaged row must not hand the GUI a NaN as confidence.
            conf = std::isfinite(hit.max_conf) ? hit.max_conf : 0.0;
        } else if (hit.category == CAT_UNREADABLE) {
            category = CAT_UNREADABLE;
        } else {
            Detections kept;
            kept.reserve(hit.detections.size());
            for (const Detection &d : hit.detections) {
                if (d.conf >= PRE_NMS_CONF)
                    kept.append(d);
            }
            std::tie(category, conf) = classify(kept, m_w.m_t_empty, m_w.m_t_sure, m_w.m_floors);
            if (category != hit.category || conf != hit.max_conf || kept.size() < hit.detections.size()) {
                try {
                    m_w.m_cache->put_result(item.path, item.size, item.mtime, category, conf, kept);
                } catch (const std::exception &) {
                    // The next run re-sorts it again; nothing is lost.
                }
                note_cache_state();
            }
        }
        std::lock_guard<std::mutex> lock(m_emit);
        if (m_stopped)
            return;
        ++m_s.cached;
        m_s.counts[category] += 1;
        emit m_w.sig_result(item.path, category, conf);
        emit m_w.sig_progress(++m_done, m_s.total, file_name(item.path));
    }

    void finish(int index, const QString &category, double conf, const QString &log)
    {
        const QString &path = m_w.m_items.at(index).path;
        std::lock_guard<std::mutex> lock(m_emit);
        if (m_stopped)
            return;
        ++m_s.processed;
        m_s.counts[category] += 1;
        if (!log.isEmpty())
            emit m_w.sig_log(log);
        emit m_w.sig_result(path, category, conf);
        emit m_w.sig_progress(++m_done, m_s.total, file_name(path));
    }

    // Neither counted nor stored, so the next run tries the photo again.
    void finish_failed(int index, const QString &failure)
    {
        const QString &path = m_w.m_items.at(index).path;
        const QString name = file_name(path);
        std::lock_guard<std::mutex> lock(m_emit);
        if (m_stopped)
            return;
        m_s.errors.append(QStringLiteral("%1 :: %2").arg(path, failure));
        emit m_w.sig_log(bw::tr(QStringLiteral("log_fail"), name));
        emit m_w.sig_progress(++m_done, m_s.total, name);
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
};

void SortWorker::sort_all(SortSummary &s)
{
    // Results of a run are committed together every so often, not one by one.
    ThumbCache::Batch batch(*m_cache);
    SortRun(*this, s).run();
}

}  // namespace bw
