#pragma once

// The per-photo work of a sort as a chain of stages (decode, detect, and what
// comes after: counts, a classifier on the boxes) over one generic runner
// that owns the queue, the threads, cancel and the order of results. A stage
// says where it runs, which pixels it needs and under which identity its
// results are cached; the runner serves a photo from the cache when every
// cached stage has its result, and otherwise decodes it once for the stages
// still to run.

#include "core/media/clip_decode.h"
#include "core/store/cache_db.h"
#include "core/verdict/detection.h"
#include "core/verdict/verdict.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <opencv2/core.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace bw {

class RunStopper;
class ThumbCache;

// One photo (or clip) on its way through the stages.
struct PhotoWork {
    int index = 0;  // in the run's list
    PhotoKey key;
    bool clip = false;

    // Pixels, from the decode stage: upright, reduced to what the stages need.
    cv::Mat image;
    cv::Size full;                  // the photo's (a clip frame's) full upright size
    std::vector<ClipFrame> frames;  // a clip's sampled frames
    double duration = 0.0;
    bool truncated = false;         // a clip that ended before its stated end
    int decode_side = -1;           // what the decode stage is asked for: 0 full resolution
    bool partial = false;           // a damaged JPEG of which only the first rows were read

    // The detector's boxes (in full-photo pixels) and the category they give.
    Detections detections;
    QString category;
    double conf = 0.0;
    Reason reason;
    // Why the photo is Unreadable (an unreadable_reason id); empty otherwise.
    QString unreadable;

    // Later stages' results, by stage id, as each stage writes them.
    QHash<QString, QByteArray> results;

    // A photo that is not filed: its detection failed (`failure` says why),
    // or its file was out of reach, which is no verdict on it either way.
    enum class Fate { Filed, Failed, OutOfReach };
    Fate fate = Fate::Filed;
    QString failure;
    QString log;          // a line for the run's log
    bool cached = false;  // every stage answered from the cache

    bool decided() const { return !category.isEmpty() || fate != Fate::Filed; }
};

// What a stage keeps per thread of its lane (an inference session).
class StageContext {
public:
    virtual ~StageContext() = default;
};

// What every stage of a run may use.
struct StageRun {
    std::shared_ptr<ThumbCache> cache;          // null: nothing is read or stored
    std::shared_ptr<RunStopper> stopper;        // ends model runs at once
    std::function<bool()> halted;               // the run is to stop
    std::function<void(const QString &)> log;   // a line for the run's log
    int intra_op_threads = 1;
};

class Stage {
public:
    enum class Lane {
        Decode,  // on the decoding threads: reads files, makes pixels
        Infer,   // on the inference threads, one context each (a model session)
        Finish,  // cheap, wherever the photo ends
    };

    virtual ~Stage() = default;

    // Short and stable: "decode", "detect", "count".
    virtual QString id() const = 0;
    virtual Lane lane() const = 0;
    // The identity its results are cached under (its model's, and those of
    // the stages it builds on); empty: nothing cached, it runs every time.
    virtual QString identity() const { return {}; }
    // The longest side of the decoded photo it reads: 0 full resolution, -1 none.
    virtual int pixels_side() const { return -1; }
    // Once per run, on the first thread of its lane that needs it, before any
    // photo (a model loads here); the other threads of the lane wait. Throws
    // to stop the run.
    virtual void prepare(const StageRun &) {}
    // After prepare, on each thread of its lane.
    virtual std::unique_ptr<StageContext> make_context(const StageRun &) const { return nullptr; }
    // The photo through the stage. A failure of this photo only is put in
    // `work` (fate, failure); anything thrown stops the run.
    virtual void process(StageContext *context, PhotoWork &work, const StageRun &run) const = 0;

    // Its cached result into `work`; false when there is none, and the stage
    // runs. The default reads the stage results table under identity().
    virtual bool load(ThumbCache &cache, PhotoWork &work) const;
    // Keeps its result of a photo that ran through it, filed or Unreadable.
    virtual void store(ThumbCache &cache, const PhotoWork &work) const;

protected:
    // The result's bytes for the stage results table, and back.
    virtual QByteArray save(const PhotoWork &) const { return {}; }
    virtual bool restore(PhotoWork &, const QByteArray &) const { return false; }
};

using Stages = QList<std::shared_ptr<Stage>>;

// How the cores are shared during a run.
struct PipelinePlan {
    int decoders = 1;          // threads that read and decode
    int workers = 1;           // inference threads
    int intra_op_threads = 1;  // threads inside each model run
    int pause_ms = 0;          // between two photos, to leave the machine to others
};

// Runs photos through stages. `done` is called once per photo, in the order
// photos end, under one lock (results and progress go out in that order);
// photos in flight when the run stops are dropped unreported.
class Pipeline {
public:
    using Done = std::function<void(PhotoWork &work)>;

    Pipeline(Stages stages, PipelinePlan plan, StageRun run, Done done);
    ~Pipeline();

    // Works through the photos; the first failure that stops the run is
    // rethrown here, on the caller's thread, once every thread has ended.
    void run(const QList<PhotoWork> &photos);
    // Whether some stage failed to prepare or process and stopped the run.
    bool stopped() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace bw
