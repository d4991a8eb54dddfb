#pragma once

// A sort as a run: the model resolved once, the photos through the pipeline
// of stages (decode, detect and those the session adds), each photo reported
// the moment it is done, with a hand mark winning over any result.

#include "core/detect/model_ref.h"
#include "core/media/clip_decode.h"
#include "core/base/errors.h"
#include "core/media/scanner.h"
#include "core/session/pipeline.h"
#include "core/session/run.h"
#include "core/verdict/verdict.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace bw {

class RunStopper;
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

// The plan for a model of this file size on this many cores. Low priority
// keeps one photo in flight on one core.
PipelinePlan plan_pipeline(qint64 model_bytes, int cores, bool low_priority);

// Registers SortSummary and Reason for queued connections; the SortRun
// constructor calls it, so callers rarely need to.
void register_sort_run_types();

// The category set by hand for a photo, which wins over any result; nothing
// when there is none or it cannot be read. Called from the run's threads.
using MarkLookup = std::function<std::optional<QString>(const PhotoKey &photo)>;

// Stages made for each run from its model: the later stages of the field
// (counts, a classifier on the boxes), after detection.
using StageFactory = std::function<std::shared_ptr<Stage>(const ModelRef &model)>;

class SortRun : public Run {
    Q_OBJECT
public:
    // Copies path, size and mtime of each record at once. The run holds a
    // share of the cache, so the cache lives as long as the run needs it.
    SortRun(const QList<PhotoRecord> &records, std::shared_ptr<ThumbCache> cache, double t_empty, double t_sure,
            bool low_priority = false, QObject *parent = nullptr);
    ~SortRun() override;

    // Replaces the plan chosen from the model and the machine; before start().
    void set_plan(const PipelinePlan &plan);
    // The model (a name or path; empty: the default) and the look; before start().
    void set_model(const QString &name, bool closer);
    // Seconds between the frames sampled from a clip; before start().
    void set_clip_interval(double seconds);
    // Where hand marks are read; default: the cache's label store.
    void set_marks(MarkLookup marks);
    // Stages after detection, in order; before start().
    void add_stages(const QList<StageFactory> &factories);

signals:
    // The identity of the model the run's results come from (see
    // resolve_model_ref); before the first result.
    void sig_model(const QString &identity);
    // `reason`: why the photo has its category (none for an unreadable file).
    void sig_result(const QString &path, const QString &category, double conf, const bw::Reason &reason);
    // Everything the stages found for the photo, right after sig_result.
    void sig_work(const bw::PhotoWork &work);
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
    // Fills `summary` as photos finish; a failure that stops the run is thrown.
    void sort_all(SortSummary &summary);
    // The one place a hand mark meets a result.
    void file(PhotoWork &work) const;
    void done(PhotoWork &work, SortSummary &summary, int &finished);

    QList<PhotoKey> m_items;
    std::shared_ptr<ThumbCache> m_cache;
    double m_t_empty;
    double m_t_sure;
    bool m_low_priority;
    std::optional<PipelinePlan> m_plan;
    QString m_model_name;
    bool m_closer = false;
    double m_clip_interval = CLIP_SAMPLE_INTERVAL_DEFAULT;
    MarkLookup m_marks;
    QList<StageFactory> m_factories;
    SortSummary m_summary;
    // Reaches every detector of the run, and those still being made.
    const std::shared_ptr<RunStopper> m_stopper;
};

}  // namespace bw

Q_DECLARE_METATYPE(bw::SortSummary)
Q_DECLARE_METATYPE(bw::PhotoWork)
