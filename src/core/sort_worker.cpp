#include "core/sort_worker.h"

#include "core/classifier.h"
#include "core/detector.h"
#include "core/i18n.h"
#include "core/model_catalog.h"
#include "core/thumbcache.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <opencv2/core.hpp>

#include <cmath>
#include <exception>
#include <new>
#include <tuple>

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

}  // namespace

void register_sort_worker_types()
{
    static const int id = qRegisterMetaType<bw::SortSummary>("bw::SortSummary");
    Q_UNUSED(id);
}

SortWorker::SortWorker(const QList<PhotoRecord> &records, ThumbCache *cache, double t_empty, double t_sure,
                       bool low_priority, QObject *parent)
    : QThread(parent), m_cache(cache), m_t_empty(t_empty), m_t_sure(t_sure), m_low_priority(low_priority),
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

bool SortWorker::sort_all(SortSummary &s)
{
    s.total = int(m_items.size());
    std::unique_ptr<Detector> detector;

    for (int i = 0; i < m_items.size(); ++i) {
        if (m_cancel.load()) {
            s.cancelled = true;
            break;
        }
        const Item &item = m_items.at(i);
        const int pos = i + 1;
        const QString name = file_name(item.path);

        if (std::optional<CachedResult> hit = m_cache->get_result(item.path, item.size, item.mtime)) {
            ++s.cached;
            QString category;
            double conf = 0.0;
            if (hit->manual) {
                category = hit->category;
                // A damaged row must not hand the GUI a NaN as confidence.
                conf = std::isfinite(hit->max_conf) ? hit->max_conf : 0.0;
            } else if (hit->category == CAT_UNREADABLE) {
                category = CAT_UNREADABLE;
            } else {
                Detections kept;
                kept.reserve(hit->detections.size());
                for (const Detection &d : hit->detections) {
                    if (d.conf >= PRE_NMS_CONF)
                        kept.append(d);
                }
                std::tie(category, conf) = classify(kept, m_t_empty, m_t_sure, m_floors);
                if (category != hit->category || conf != hit->max_conf || kept.size() < hit->detections.size()) {
                    try {
                        m_cache->put_result(item.path, item.size, item.mtime, category, conf, kept);
                    } catch (const std::exception &) {
                        // The next run re-sorts it again; nothing is lost.
                    }
                }
            }
            s.counts[category] += 1;
            emit sig_result(item.path, category, conf);
            emit sig_progress(pos, s.total, name);
            continue;
        }

        if (!detector) {
            try {
                detector = std::make_unique<Detector>(m_detector_options);
            } catch (const DetectorError &e) {
                make_stop_summary(s, e.message());
                return false;
            }
            emit sig_backend(detector->backend());
            s.backend = detector->backend();
        }

        if (m_low_priority)
            QThread::msleep(10);

        QString category;
        double conf = 0.0;
        Detections detections;
        {
            std::optional<cv::Mat> image = decode_image(item.path);
            if (!image) {
                category = CAT_UNREADABLE;
                emit sig_log(bw::tr(QStringLiteral("log_unreadable"), name));
            } else {
                QString failure;
                try {
                    detections = detector->detect(*image);
                    std::tie(category, conf) = classify(detections, m_t_empty, m_t_sure, m_floors);
                } catch (const std::exception &e) {
                    failure = error_message(e);
                } catch (...) {
                    failure = QStringLiteral("unexpected failure");
                }
                if (category.isEmpty()) {
                    // Neither counted nor stored, so the next run tries the photo again.
                    s.errors.append(QStringLiteral("%1 :: %2").arg(item.path, failure));
                    emit sig_log(bw::tr(QStringLiteral("log_fail"), name));
                    emit sig_progress(pos, s.total, name);
                    continue;
                }
            }
            // At most one full-size image is held at a time; drop it before the write.
        }

        ++s.processed;
        s.counts[category] += 1;
        try {
            m_cache->put_result(item.path, item.size, item.mtime, category, conf, detections);
        } catch (const std::exception &) {
            // Costs only a repeated detection next run.
        }
        emit sig_result(item.path, category, conf);
        emit sig_progress(pos, s.total, name);
    }
    return true;
}

}  // namespace bw
