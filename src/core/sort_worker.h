#pragma once

// The background sorting run: cached results reused or re-sorted, new photos
// decoded, detected and classified, each reported the moment it is done.

#include "core/detector.h"
#include "core/scanner.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <memory>

namespace bw {

class Detector;
class ThumbCache;

struct SortSummary {
    QString error;               // empty unless the run stopped on a failure
    int total = 0;
    QHash<QString, int> counts;  // category id -> photos; absent means 0
    int processed = 0;           // decoded and stored in this run, unreadable included
    int cached = 0;              // served from the cache
    QStringList errors;          // "{0} :: {1}" per photo whose detection failed
    double elapsed = 0.0;        // seconds
    bool cancelled = false;
    QString backend;             // "DirectML"/"CPU" when a detector was created, else empty
};

// Registers SortSummary for queued connections; the SortWorker constructor
// calls it, so callers rarely need to.
void register_sort_worker_types();

class SortWorker : public QThread {
    Q_OBJECT
public:
    // Copies path, size and mtime of each record at once; the cache is shared,
    // not owned, and must outlive the run.
    SortWorker(const QList<PhotoRecord> &records, ThumbCache *cache, double t_empty, double t_sure,
               bool low_priority = false, QObject *parent = nullptr);
    ~SortWorker() override;

    // Stops the run before its next photo; returns at once. Any thread.
    void cancel();

    // The model and mode of the run; before start(). Default: the default
    // model, plain look.
    void set_detector_options(const DetectorOptions &options);

signals:
    void sig_progress(int done, int total, const QString &name);
    void sig_result(const QString &path, const QString &category, double conf);
    void sig_log(const QString &text);
    void sig_backend(const QString &name);
    void sig_finished(const bw::SortSummary &summary);

protected:
    void run() override;

private:
    struct Item {
        QString path;
        qint64 size = 0;
        double mtime = 0.0;
    };

    // The loop; fills `summary` as it goes. Returns false when the run stopped
    // on a failure, whose text is then in summary.error.
    bool sort_all(SortSummary &summary);

    QList<Item> m_items;
    ThumbCache *m_cache;
    double m_t_empty;
    double m_t_sure;
    bool m_low_priority;
    DetectorOptions m_detector_options;
    QHash<QString, double> m_floors;  // the model's per-label floors for classify
    std::atomic<bool> m_cancel{false};
};

}  // namespace bw

Q_DECLARE_METATYPE(bw::SortSummary)
