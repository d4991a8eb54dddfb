// Sorting speed: a cold run through the detector, the decode and inference time
// of the same photos alone, and warm re-sorts served from the cache.
//
//   sort_bench FOLDER [--repeat N]
//
// The model comes from BRUSHWICK_MODELS_DIR as in the program. The warm runs use
// the folder's photos N times (default: enough for 20,000 entries); the repeats
// get results under made-up paths, since a warm run never opens the files.

#include "core/classifier.h"
#include "core/detector.h"
#include "core/scanner.h"
#include "core/sort_worker.h"
#include "core/thumbcache.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <optional>

using namespace bw;

namespace {

struct Timed {
    SortSummary summary;
    double wall = 0.0;  // seconds until the summary reached this thread
};

// Runs a worker with its signals queued to this thread, as the window receives them.
Timed run_worker(const QList<PhotoRecord> &records, ThumbCache &cache, double t_empty, double t_sure)
{
    Timed t;
    QEventLoop loop;
    int results = 0;
    SortWorker worker(records, &cache, t_empty, t_sure);
    QObject::connect(&worker, &SortWorker::sig_result, &loop, [&] { ++results; }, Qt::QueuedConnection);
    QObject::connect(&worker, &SortWorker::sig_progress, &loop, [] {}, Qt::QueuedConnection);
    QObject::connect(
        &worker, &SortWorker::sig_finished, &loop,
        [&](const SortSummary &s) {
            t.summary = s;
            loop.quit();
        },
        Qt::QueuedConnection);
    QElapsedTimer clock;
    clock.start();
    worker.start();
    loop.exec();
    t.wall = clock.nsecsElapsed() / 1e9;
    worker.wait();
    if (results != t.summary.processed + t.summary.cached)
        std::fprintf(stderr, "warning: %d results for %d photos\n", results, t.summary.processed + t.summary.cached);
    return t;
}

void print_run(const char *what, const Timed &t)
{
    std::printf("%-34s %6d photos  %8.3f s  %9.1f photos/s  (cached %d, detected %d, failed %lld)\n", what,
                t.summary.total, t.wall, t.summary.total / std::max(1e-9, t.wall), t.summary.cached,
                t.summary.processed, qlonglong(t.summary.errors.size()));
    if (!t.summary.error.isEmpty())
        std::printf("  stopped: %s\n", qPrintable(t.summary.error));
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Cold and warm sorting speed over a folder of photos."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("FOLDER"), QStringLiteral("Folder of photos."));
    parser.addOption({QStringLiteral("repeat"), QStringLiteral("Use the photos N times in the warm runs."),
                      QStringLiteral("N")});
    parser.process(app);
    if (parser.positionalArguments().size() != 1)
        parser.showHelp(2);

    const std::optional<QString> model = available_model();
    if (!model) {
        std::fprintf(stderr, "model missing: %s\n", qPrintable(expected_model_paths().join(QStringLiteral(", "))));
        return 1;
    }
    const QList<PhotoRecord> photos = scan_paths(parser.positionalArguments()).photos;
    if (photos.isEmpty()) {
        std::fprintf(stderr, "no photos found\n");
        return 1;
    }
    const int n = int(photos.size());
    const int repeat = parser.isSet(QStringLiteral("repeat")) ? std::max(1, parser.value(QStringLiteral("repeat")).toInt())
                                                             : (20000 + n - 1) / n;

    QTemporaryDir tmp;
    qputenv("APPDATA", tmp.path().toUtf8());
    ThumbCache cache(QDir(tmp.path()).filePath(QStringLiteral("cache.db")));
    std::printf("model %s, %d photos, %d cores\n", qPrintable(*model), n, QThread::idealThreadCount());

    // Cold: empty cache, the model loaded inside the run.
    const Timed cold = run_worker(photos, cache, T_EMPTY_DEFAULT, T_SURE_DEFAULT);
    print_run("cold sort (incl. model load)", cold);

    // The same photos once more, stage by stage, on a fresh detector.
    QElapsedTimer clock;
    clock.start();
    Detector detector;
    const double load_s = clock.nsecsElapsed() / 1e9;
    double decode_s = 0, prepare_s = 0, infer_s = 0, post_s = 0;
    int measured = 0;
    for (const PhotoRecord &r : photos) {
        clock.restart();
        std::optional<cv::Mat> image = decode_image(r.path);
        decode_s += clock.nsecsElapsed() / 1e9;
        if (!image)
            continue;
        DetectTimings timings;
        try {
            detector.detect(*image, &timings);
        } catch (const std::exception &) {
            continue;
        }
        prepare_s += timings.prepare_ms / 1000.0;
        infer_s += timings.infer_ms / 1000.0;
        post_s += timings.post_ms / 1000.0;
        ++measured;
    }
    const double per = 1000.0 / std::max(1, measured);
    std::printf("model load %.3f s; per photo (%d): decode %.1f ms, prepare %.1f ms, inference %.1f ms, post %.2f ms\n",
                load_s, measured, decode_s * per, prepare_s * per, infer_s * per, post_s * per);
    std::printf("cold wall / (decode + inference) = %.3f s / %.3f s = %.2f\n", cold.wall, decode_s + infer_s,
                cold.wall / std::max(1e-9, decode_s + infer_s));
    std::printf("cold wall / (decode + prepare + inference + post) = %.2f\n",
                cold.wall / std::max(1e-9, decode_s + prepare_s + infer_s + post_s));

    // Warm: every entry has a stored result. Repeats reuse the originals' results
    // under paths that do not exist, which a warm run never notices.
    QList<PhotoRecord> warm = photos;
    for (int k = 1; k < repeat; ++k) {
        for (const PhotoRecord &r : photos) {
            const std::optional<CachedResult> stored = cache.get_result(r.path, r.size, r.mtime);
            if (!stored)
                continue;
            PhotoRecord copy = r;
            copy.path = QDir(QFileInfo(r.path).path()).filePath(QStringLiteral("repeat%1_%2").arg(k).arg(QFileInfo(r.path).fileName()));
            cache.put_result(copy.path, copy.size, copy.mtime, stored->category, stored->max_conf, stored->detections);
            warm << copy;
        }
    }
    print_run("warm re-sort, changed thresholds", run_worker(warm, cache, 0.2, 0.7));
    print_run("warm re-sort, same thresholds", run_worker(warm, cache, 0.2, 0.7));
    print_run("warm re-sort, thresholds back", run_worker(warm, cache, T_EMPTY_DEFAULT, T_SURE_DEFAULT));
    return 0;
}
