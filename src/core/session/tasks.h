#pragma once

// The worker threads of the business layer, thin QThreads around the plain
// functions of the core: sorting (cached results reused or re-sorted, new
// photos decoded, detected and classified, each reported the moment it is
// done), archiving and undo. They report only through signals, which reach the
// GUI thread queued and in the order of emission.
//
// Sorting overlaps decoding and inference: decoding threads hand reduced
// images to several inference sessions through a short queue.

#include "core/archive/archive.h"
#include "core/media/clip_decode.h"
#include "core/detect/detector.h"
#include "core/base/errors.h"
#include "core/media/scanner.h"
#include "core/session/run.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>
#include <optional>

namespace bw {

class Detector;
class ThumbCache;

// Why a run stopped before its end; a cancel is not a stop.
enum class SortStop {
    None,
    MissingModel,   // no model file or no runtime; `error` names what was looked for
    ModelRejected,  // the model was found but cannot be used; `error` says why
    Cache,          // the result cache failed
    Decoder,        // the image library failed
    OutOfMemory,
    Failure,        // anything else
};

struct SortSummary {
    SortStop stop = SortStop::None;
    QString error;               // what the user is told when the run stopped; empty otherwise
    int total = 0;
    QHash<QString, int> counts;  // category id -> photos; absent means 0
    int processed = 0;           // decoded and stored in this run, unreadable included
    int cached = 0;              // served from the cache
    PhotoFailures errors;        // photos whose detection failed
    double elapsed = 0.0;        // seconds
    bool cancelled = false;
    QString backend;             // "DirectML"/"CPU" when a detector was created, else empty
};

// How the cores are shared during a run.
struct PipelinePlan {
    int decoders = 1;          // threads that read and decode
    int workers = 1;           // inference sessions, each on its own thread
    int intra_op_threads = 1;  // threads inside each session
};

// The plan for a model of this file size on this many cores. Low priority
// keeps one photo in flight on one core.
PipelinePlan plan_pipeline(qint64 model_bytes, int cores, bool low_priority);

// Registers SortSummary for queued connections; the SortWorker constructor
// calls it, so callers rarely need to.
void register_sort_worker_types();

class SortWorker : public Run {
    Q_OBJECT
public:
    // Copies path, size and mtime of each record at once. The worker holds a
    // share of the cache, so the cache lives as long as the run needs it.
    SortWorker(const QList<PhotoRecord> &records, std::shared_ptr<ThumbCache> cache, double t_empty, double t_sure,
               bool low_priority = false, QObject *parent = nullptr);
    ~SortWorker() override;

    // Replaces the plan chosen from the model and the machine; before start().
    void set_plan(const PipelinePlan &plan);
    // The model and mode of the run; before start(). Default: the default
    // model, plain look.
    void set_detector_options(const DetectorOptions &options);
    // Seconds between the frames sampled from a clip; before start().
    void set_clip_interval(double seconds);

signals:
    // The identity of the model the run's results come from (see
    // model_identity); before the first result.
    void sig_model(const QString &identity);
    // `reason`: why the photo has its category (none for an unreadable file).
    void sig_result(const QString &path, const QString &category, double conf, const bw::Reason &reason);
    void sig_backend(const QString &name);
    void sig_finished(const bw::SortSummary &summary);

protected:
    void work() override;
    void fail(const QString &why) override;
    void report() override;
    // Ends inference and model inspection at once; photos in flight are
    // neither stored nor counted.
    void on_cancel() override;

private:
    struct Item {
        QString path;
        qint64 size = 0;
        double mtime = 0.0;
    };

    friend class SortRun;

    // Fills `summary` as photos finish; a failure that stops the run is thrown.
    void sort_all(SortSummary &summary);

    QList<Item> m_items;
    std::shared_ptr<ThumbCache> m_cache;
    double m_t_empty;
    double m_t_sure;
    bool m_low_priority;
    std::optional<PipelinePlan> m_plan;
    DetectorOptions m_detector_options;
    double m_clip_interval = CLIP_SAMPLE_INTERVAL_DEFAULT;
    QHash<QString, double> m_floors;  // the model's per-label floors for classify
    QString m_model_id;               // the identity the run's results are cached under
    SortSummary m_summary;
    // Reaches every detector of the run, and those still being made.
    const std::shared_ptr<RunStopper> m_stopper = std::make_shared<RunStopper>();
};

}  // namespace bw

Q_DECLARE_METATYPE(bw::SortSummary)
