#include "core/session/sort_run.h"

#include "core/base/i18n.h"
#include "core/detect/detector.h"
#include "core/detect/model_catalog.h"
#include "core/media/clip_decode.h"
#include "core/session/sort_stages.h"
#include "core/store/thumbcache.h"
#include "core/verdict/categories.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <new>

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

}  // namespace

void register_sort_run_types()
{
    static const bool done = [] {
        qRegisterMetaType<bw::SortSummary>("bw::SortSummary");
        qRegisterMetaType<bw::Reason>("bw::Reason");
        qRegisterMetaType<bw::PhotoWork>("bw::PhotoWork");
        return true;
    }();
    Q_UNUSED(done);
}

PipelinePlan plan_pipeline(qint64 model_bytes, int cores, bool low_priority)
{
    PipelinePlan plan;
    cores = std::max(1, cores);
    if (low_priority) {
        plan.pause_ms = 10;
        return plan;
    }
    // A second intra-op thread speeds a session up 1.1x (416 nano) to 1.7x
    // (640 YOLOX-s) and spins on the core a decode could use, while a second
    // inference thread nearly doubles the rate: threads first. They share one
    // copy of the weights; the buffers are each thread's own, so large models
    // get fewer, wider ones.
    const bool large = model_bytes > 16LL * 1024 * 1024;
    const int max_threads = large ? 4 : 8;
    plan.workers = std::min(cores, max_threads);
    plan.intra_op_threads = std::max(1, cores / plan.workers);
    // Decoding a photo costs about half a small model's inference and a tenth
    // of a large one's. With a small model one decoder leaves the cores partly
    // idle (thumbnails and cache writes ride on the decoding thread), so each
    // core gets one; the queue still bounds what is held.
    plan.decoders = std::max(1, large ? cores / 8 : cores);
    return plan;
}

SortRun::SortRun(const QList<PhotoRecord> &records, std::shared_ptr<ThumbCache> cache, double t_empty, double t_sure,
                 bool low_priority, QObject *parent)
    : Run(RunKind::Sort, parent), m_cache(std::move(cache)), m_t_empty(t_empty), m_t_sure(t_sure),
      m_low_priority(low_priority), m_stopper(std::make_shared<RunStopper>())
{
    register_sort_run_types();
    m_items.reserve(records.size());
    for (const PhotoRecord &r : records)
        m_items.append(PhotoKey{r.path, r.size, r.mtime});
    m_marks = [cache = m_cache](const PhotoKey &photo) -> std::optional<QString> {
        if (!cache)
            return std::nullopt;
        try {
            return cache->labels().get(photo);
        } catch (const CacheError &) {
            return std::nullopt;
        }
    };
}

SortRun::~SortRun()
{
    // A parent going away mid-run must not pull the cache from under the thread.
    end_thread();
}

void SortRun::on_cancel()
{
    m_stopper->stop();
}

void SortRun::set_plan(const PipelinePlan &plan)
{
    m_plan = plan;
}

void SortRun::set_model(const QString &name, bool closer)
{
    m_model_name = name;
    m_closer = closer;
}

void SortRun::set_clip_interval(double seconds)
{
    if (std::isfinite(seconds) && seconds > 0)
        m_clip_interval = seconds;
}

void SortRun::set_marks(MarkLookup marks)
{
    m_marks = std::move(marks);
}

void SortRun::add_stages(const QList<StageFactory> &factories)
{
    m_factories += factories;
}

void SortRun::work()
{
    SortSummary &summary = m_summary;
    summary = SortSummary{};
    QElapsedTimer clock;
    clock.start();
    // Whatever fails, the front end leaves its running state only on
    // sig_finished, so every way out of the loop ends in exactly one summary.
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
    }
    summary.elapsed = clock.nsecsElapsed() / 1e9;
}

void SortRun::fail(const QString &why)
{
    make_stop_summary(m_summary, SortStop::Failure, QStringLiteral("UnknownError: %1").arg(why));
}

void SortRun::report()
{
    emit sig_finished(m_summary);
}

void SortRun::file(PhotoWork &work) const
{
    const std::optional<QString> mark = m_marks ? m_marks(work.key) : std::nullopt;
    if (!mark)
        return;
    work.category = *mark;
    work.reason = Reason{Why::manual, std::nullopt, 0.0};
}

void SortRun::done(PhotoWork &work, SortSummary &s, int &finished)
{
    const QString name = file_name(work.key.path);
    switch (work.fate) {
    case PhotoWork::Fate::Failed:
    case PhotoWork::Fate::OutOfReach:
        // Neither counted nor stored, so the next run tries the photo again.
        s.errors.append(PhotoFailure{work.key.path, work.failure});
        emit sig_log(work.log.isEmpty() ? bw::tr(QStringLiteral("log_fail"), name) : work.log);
        break;
    case PhotoWork::Fate::Filed:
        file(work);
        ++(work.cached ? s.cached : s.processed);
        s.counts[work.category] += 1;
        if (!work.log.isEmpty())
            emit sig_log(work.log);
        emit sig_result(work.key.path, work.category, work.conf, work.reason);
        emit sig_work(work);
        break;
    }
    emit sig_progress(++finished, s.total, name);
}

void SortRun::sort_all(SortSummary &s)
{
    s.total = int(m_items.size());
    // The model, once for the run. Its inspection may take long (a model that
    // never answers); a cancel ends it.
    const ModelRef model = resolve_model_ref(m_model_name, m_closer, [this] { return cancel_requested(); });
    if (cancel_requested()) {
        s.cancelled = true;
        return;
    }
    if (model.found() && !model.usable() && model.info.error_kind == ErrorKind::Failure)
        throw DetectorError(model.info.error);
    // Results are read and stored under this run's model, beside other models' results.
    if (m_cache)
        use_model_results(*m_cache, model);
    emit sig_model(model.key);

    Stages stages;
    stages << std::make_shared<DecodeStage>(m_clip_interval);
    stages << std::make_shared<DetectStage>(model, m_t_empty, m_t_sure, [this, &s](const QString &backend) {
        s.backend = backend;
        emit sig_backend(backend);
    });
    for (const StageFactory &make : std::as_const(m_factories))
        if (std::shared_ptr<Stage> stage = make(model))
            stages << stage;

    const qint64 model_bytes = model.found() ? QFileInfo(model.path).size() : 0;
    const PipelinePlan plan =
        m_plan ? *m_plan : plan_pipeline(model_bytes, QThread::idealThreadCount(), m_low_priority);
    bool said_not_caching = false;
    StageRun run;
    run.cache = m_cache;
    run.stopper = m_stopper;
    run.halted = [this] { return cancel_requested(); };
    run.log = [this](const QString &line) { emit sig_log(line); };
    run.intra_op_threads = plan.intra_op_threads;

    QList<PhotoWork> photos;
    photos.reserve(m_items.size());
    for (int i = 0; i < m_items.size(); ++i) {
        PhotoWork work;
        work.index = i;
        work.key = m_items[i];
        work.clip = is_clip(work.key.path);
        photos << work;
    }
    int finished = 0;
    // Results of a run are committed together every so often, not one by one.
    std::optional<ThumbCache::Batch> batch;
    if (m_cache)
        batch.emplace(*m_cache);
    Pipeline pipeline(stages, plan, run, [&](PhotoWork &work) {
        done(work, s, finished);
        // Said once per run: the user should know why the next run starts over.
        if (m_cache && !said_not_caching && (m_cache->writes_paused() || m_cache->read_only())) {
            said_not_caching = true;
            emit sig_log(bw::tr(QStringLiteral("cache_not_caching")));
        }
    });
    pipeline.run(photos);
    s.cancelled = cancel_requested() && finished < s.total;
    if (batch) {
        try {
            batch->commit();
        } catch (const CacheError &e) {
            // The results stand; only the next run detects them again.
            emit sig_log(bw::tr(QStringLiteral("cache_results_not_saved"), m_cache->write_failure_text(e)));
        }
    }
}

}  // namespace bw
