#include "core/session/pipeline.h"

#include "core/store/thumbcache.h"

#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace bw {

bool Stage::load(ThumbCache &cache, PhotoWork &work) const
{
    const std::optional<QByteArray> saved = cache.stages().get(work.key, identity());
    return saved && restore(work, *saved);
}

void Stage::store(ThumbCache &cache, const PhotoWork &work) const
{
    cache.stages().put(work.key, identity(), save(work));
}

namespace {

// A photo with the stages it still needs: those from `from` on.
struct Job {
    PhotoWork work;
    int from = 0;
};

// The hand-over from decoding to inference. Bounded, so that decoding never
// runs more than a few photos ahead, whatever the number of photos.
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

// The contexts of one thread, made as its stages first need them.
using Contexts = QHash<const Stage *, std::shared_ptr<StageContext>>;

}  // namespace

struct Pipeline::Impl {
    Stages stages;
    PipelinePlan plan;
    StageRun run;
    Done done;

    QList<PhotoWork> items;
    std::atomic<int> next{0};
    std::unique_ptr<JobQueue> queue;

    std::mutex prepare_mutex;
    QHash<const Stage *, bool> prepared;

    std::mutex start_mutex;
    bool workers_started = false;
    std::vector<std::thread> workers;

    std::mutex emit_mutex;  // guards `failure` and the order of `done`
    std::atomic<bool> stopped{false};
    std::exception_ptr failure;

    bool halted() const { return stopped.load() || (run.halted && run.halted()); }

    // Anything escaping a stage stops the whole run; the first failure is
    // rethrown by run(), on the caller's thread.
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
            std::lock_guard<std::mutex> lock(emit_mutex);
            if (!failure)
                failure = e;
            stopped = true;
        }
        queue->close();
    }

    void finish(PhotoWork &work)
    {
        std::lock_guard<std::mutex> lock(emit_mutex);
        if (stopped)
            return;
        done(work);
    }

    // The first stage whose cached result the photo lacks; stages.size()
    // when every cached stage answered.
    int first_missing(PhotoWork &work) const
    {
        for (int i = 0; i < stages.size(); ++i) {
            const Stage &stage = *stages[i];
            if (stage.identity().isEmpty())
                continue;
            bool found = false;
            if (run.cache) {
                try {
                    found = stage.load(*run.cache, work);
                } catch (const CacheError &) {
                    // an unreadable cache only costs the work again
                }
            }
            if (!found)
                return i;
        }
        return int(stages.size());
    }

    bool needs_pixels(int from) const
    {
        for (int i = from; i < stages.size(); ++i)
            if (stages[i]->lane() != Stage::Lane::Decode && stages[i]->pixels_side() >= 0)
                return true;
        return false;
    }

    bool needs_inference(int from) const
    {
        for (int i = from; i < stages.size(); ++i)
            if (stages[i]->lane() == Stage::Lane::Infer)
                return true;
        return false;
    }

    // Prepares the stages from `from` on that are not yet: the first photo
    // with work to do loads every model it needs before anything of it is
    // decoded, so a missing model stops the run whatever the photos are, and
    // what a model says of itself (its backend) comes before any result.
    // False when the run stopped meanwhile.
    bool prepare_from(int from)
    {
        std::lock_guard<std::mutex> lock(prepare_mutex);
        for (int i = from; i < stages.size(); ++i) {
            if (halted())
                return false;
            Stage &stage = *stages[i];
            if (!prepared.value(&stage)) {
                stage.prepare(run);
                prepared.insert(&stage, true);
            }
        }
        return !halted();
    }

    StageContext *context_of(Stage &stage, Contexts &contexts)
    {
        auto it = contexts.find(&stage);
        if (it != contexts.end())
            return it->get();
        {
            std::lock_guard<std::mutex> lock(prepare_mutex);
            if (!prepared.value(&stage)) {
                stage.prepare(run);
                prepared.insert(&stage, true);
            }
        }
        std::shared_ptr<StageContext> made = stage.make_context(run);
        contexts.insert(&stage, made);
        return made.get();
    }

    // Runs the photo's stages in order: Decode ones only when `decoding`, the
    // others (and not Decode) otherwise; from `from` on (the earlier ones
    // answered from the cache), but uncached Finish ones always. Stops when
    // the photo is decided otherwise.
    void run_stages(PhotoWork &work, int from, Contexts &contexts, bool decoding)
    {
        for (int i = 0; i < stages.size(); ++i) {
            Stage &stage = *stages[i];
            const Stage::Lane lane = stage.lane();
            if ((lane == Stage::Lane::Decode) != decoding)
                continue;
            // Answered from the cache already.
            if (i < from && (lane == Stage::Lane::Infer || !stage.identity().isEmpty()))
                continue;
            if (work.fate != PhotoWork::Fate::Filed || halted())
                return;
            // An Unreadable photo has nothing for the stages that need pixels.
            if (!work.unreadable.isEmpty() && stage.pixels_side() >= 0)
                continue;
            stage.process(context_of(stage, contexts), work, run);
        }
    }

    // Keeps what the stages from `from` on found: nothing of a photo that failed.
    void store_results(const PhotoWork &work, int from)
    {
        if (!run.cache || work.fate != PhotoWork::Fate::Filed)
            return;
        for (int i = from; i < stages.size(); ++i) {
            if (stages[i]->identity().isEmpty())
                continue;
            try {
                stages[i]->store(*run.cache, work);
            } catch (const CacheError &) {
                // costs only the work again next run; the cache says so itself
            }
        }
    }

    // The decode side the stages from `from` on need: 0 full resolution.
    int decode_side(int from) const
    {
        int side = -1;
        for (int i = from; i < stages.size(); ++i) {
            const int s = stages[i]->pixels_side();
            if (stages[i]->lane() == Stage::Lane::Decode || s < 0)
                continue;
            if (s == 0)
                return 0;
            side = std::max(side, s);
        }
        return side;
    }

    void start_workers()
    {
        std::lock_guard<std::mutex> lock(start_mutex);
        if (workers_started)
            return;
        workers_started = true;
        for (int k = 0; k < plan.workers; ++k)
            workers.emplace_back([this] { guarded([this] { inference_loop(); }); });
    }

    void decode_loop()
    {
        Contexts contexts;
        const int n = int(items.size());
        for (;;) {
            if (halted())
                return;
            const int i = next.fetch_add(1);
            if (i >= n)
                return;
            Job job{items.at(i), 0};
            job.from = first_missing(job.work);
            if (job.from >= stages.size()) {
                job.work.cached = true;
                run_stages(job.work, job.from, contexts, false);
                finish(job.work);
                continue;
            }
            if (!prepare_from(job.from))
                return;
            if (plan.pause_ms > 0)
                QThread::msleep(ulong(plan.pause_ms));
            if (needs_pixels(job.from)) {
                job.work.decode_side = decode_side(job.from);
                run_stages(job.work, job.from, contexts, true);
                // A decode stopped by a cancel says nothing about the photo.
                if (halted())
                    return;
            }
            if (job.work.fate == PhotoWork::Fate::Filed && job.work.unreadable.isEmpty() && needs_inference(job.from)) {
                start_workers();
                if (!queue->push(std::move(job)))
                    return;
                continue;
            }
            complete(job, contexts);
        }
    }

    void complete(Job &job, Contexts &contexts)
    {
        run_stages(job.work, job.from, contexts, false);
        if (halted())
            return;
        job.work.image.release();
        job.work.frames.clear();
        store_results(job.work, job.from);
        finish(job.work);
    }

    void inference_loop()
    {
        Contexts contexts;
        while (std::optional<Job> job = queue->pop()) {
            // Photos still queued when the run stops are dropped unseen.
            if (halted())
                continue;
            complete(*job, contexts);
        }
    }
};

Pipeline::Pipeline(Stages stages, PipelinePlan plan, StageRun run, Done done) : d(std::make_unique<Impl>())
{
    d->stages = std::move(stages);
    d->plan = plan;
    d->plan.decoders = std::max(1, d->plan.decoders);
    d->plan.workers = std::max(1, d->plan.workers);
    d->run = std::move(run);
    d->done = std::move(done);
    d->queue = std::make_unique<JobQueue>(size_t(d->plan.workers));
}

Pipeline::~Pipeline() = default;

bool Pipeline::stopped() const
{
    return d->stopped.load();
}

void Pipeline::run(const QList<PhotoWork> &photos)
{
    d->items = photos;
    std::vector<std::thread> decoders;
    for (int i = 1; i < d->plan.decoders; ++i)
        decoders.emplace_back([this] { d->guarded([this] { d->decode_loop(); }); });
    d->guarded([this] { d->decode_loop(); });
    for (std::thread &t : decoders)
        t.join();
    d->queue->close();
    for (std::thread &t : d->workers)
        t.join();
    if (d->failure)
        std::rethrow_exception(d->failure);
}

}  // namespace bw
