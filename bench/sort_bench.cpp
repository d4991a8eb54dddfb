// Sorting speed, side by side in one run: today's order (full decode, one
// photo at a time, one session on all cores) against the pipeline (reduced
// decode overlapping inference, several sessions), then warm re-sorts served
// from the cache.
//
//   sort_bench FOLDER [--model PATH] [--repeat N] [--warm-repeat N]
//   sort_bench FOLDER --clips N [--clip-seconds S] [--clip-side W]
//   sort_bench FOLDER --long-clip SECONDS [--clip-side W] [--clip-fps F]
//   sort_bench FOLDER --as-cores N [--model PATH]
//
// With --clips, N trail-camera-like clips (S seconds at 30 frames/s, W pixels
// wide, mostly an empty scene with one of the folder's photos for a few
// seconds) are written to a temporary folder, or the folder's own clips are
// used when N is 0; their sort speed is given in photos-equivalent per second
// (sampled frames detected per second). --long-clip times the sampling of one
// long clip, W wide (default 3840), and the memory it takes.
//
// --as-cores sorts the folder once with the plan chosen for a machine of N
// cores (as many decoders and sessions) and prints the peak memory, of the
// process and of the decodes' shared budget: the bound over a folder of
// hostile files, whatever the machine.
//
// PATH is a model file or a folder holding one; without it the model comes from
// BRUSHWICK_MODELS_DIR as in the program. The cold runs use the folder's photos
// N times under distinct names (default: at least 300 photos), so that nothing
// is served from a cache. The warm runs reuse stored results under made-up
// paths (default: enough for 20,000 entries), since a warm run never opens files.

#include "core/verdict/categories.h"
#include "core/media/clip_decode.h"
#include "core/media/decode_memory.h"
#include "core/detect/detector.h"
#include "core/media/image_decode.h"
#include "core/media/scanner.h"
#include "core/session/sort_run.h"
#include "core/store/thumbcache.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <tuple>

using namespace bw;

namespace {

// Process CPU seconds, all threads.
double cpu_seconds()
{
    return double(std::clock()) / CLOCKS_PER_SEC;
}

struct Timed {
    SortSummary summary;
    double wall = 0.0;  // seconds until the summary reached this thread
    double cpu = 0.0;
    QHash<QString, QString> categories;
};

// Runs a worker with its signals queued to this thread, as the window receives them.
Timed run_worker(const QList<PhotoRecord> &records, const std::shared_ptr<ThumbCache> &cache, double t_empty, double t_sure,
                 const std::optional<PipelinePlan> &plan = std::nullopt)
{
    Timed t;
    QEventLoop loop;
    int results = 0;
    SortRun worker(records, cache, t_empty, t_sure);
    if (plan)
        worker.set_plan(*plan);
    QObject::connect(
        &worker, &SortRun::sig_result, &loop,
        [&](const QString &path, const QString &category, double) {
            ++results;
            t.categories.insert(path, category);
        },
        Qt::QueuedConnection);
    QObject::connect(&worker, &SortRun::sig_progress, &loop, [] {}, Qt::QueuedConnection);
    QObject::connect(
        &worker, &SortRun::sig_finished, &loop,
        [&](const SortSummary &s) {
            t.summary = s;
            loop.quit();
        },
        Qt::QueuedConnection);
    QElapsedTimer clock;
    clock.start();
    const double cpu0 = cpu_seconds();
    worker.start();
    loop.exec();
    t.wall = clock.nsecsElapsed() / 1e9;
    t.cpu = cpu_seconds() - cpu0;
    worker.wait();
    if (results != t.summary.processed + t.summary.cached)
        std::fprintf(stderr, "warning: %d results for %d photos\n", results, t.summary.processed + t.summary.cached);
    return t;
}

// The loop the program ran before the pipeline: whole photo decoded, one
// session with all cores, one photo after the other, one commit per result.
Timed run_todays_order(const QList<PhotoRecord> &records, ThumbCache &cache)
{
    Timed t;
    QElapsedTimer clock;
    clock.start();
    const double cpu0 = cpu_seconds();
    Detector detector;
    t.summary.total = int(records.size());
    for (const PhotoRecord &r : records) {
        QString category = CAT_UNREADABLE;
        double conf = 0.0;
        Detections detections;
        if (std::optional<cv::Mat> image = decode_image(r.path)) {
            try {
                detections = detector.detect(*image);
                const Verdict v = classify(detections, T_EMPTY_DEFAULT, T_SURE_DEFAULT);
                category = v.category;
                conf = v.conf;
            } catch (const std::exception &e) {
                t.summary.errors << PhotoFailure{r.path, QString::fromUtf8(e.what())};
                continue;
            }
        }
        cache.put_result(r.path, r.size, r.mtime, category, conf, detections);
        t.categories.insert(r.path, category);
        ++t.summary.processed;
    }
    t.wall = clock.nsecsElapsed() / 1e9;
    t.cpu = cpu_seconds() - cpu0;
    return t;
}

void print_run(const QString &what, const Timed &t)
{
    std::printf("%-58s %6d photos %8.2f s %8.1f photos/s %5.0f %% CPU  (cached %d, detected %d, failed %lld)\n",
                qPrintable(what), t.summary.total, t.wall, t.summary.total / std::max(1e-9, t.wall),
                100.0 * t.cpu / std::max(1e-9, t.wall), t.summary.cached, t.summary.processed,
                qlonglong(t.summary.errors.size()));
    if (!t.summary.error.isEmpty())
        std::printf("  stopped: %s\n", qPrintable(t.summary.error));
}

QString plan_text(const PipelinePlan &p)
{
    return QStringLiteral("%1 decoder(s), %2 session(s) x %3 thread(s)")
        .arg(p.decoders)
        .arg(p.workers)
        .arg(p.intra_op_threads);
}

int differing(const Timed &a, const Timed &b)
{
    int n = 0;
    for (auto it = a.categories.constBegin(); it != a.categories.constEnd(); ++it)
        n += b.categories.value(it.key()) != it.value();
    return n;
}

// Peak resident memory of this process so far, in MB (Linux; 0 elsewhere).
double peak_rss_mb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// An MPEG-4 clip as trail cameras write them: the empty scene, the animal
// (one of the photos) for a few seconds in the middle, the empty scene again.
bool write_trap_clip(const QString &path, const cv::Mat &photo, double seconds, int width, double fps)
{
    const cv::Size size(width, width * 9 / 16);
    cv::Mat animal;
    cv::resize(photo, animal, size, 0, 0, cv::INTER_AREA);
    cv::Mat scene;
    cv::GaussianBlur(animal, scene, cv::Size(0, 0), width / 20.0);
    cv::VideoWriter writer(QFile::encodeName(path).toStdString(), cv::CAP_FFMPEG,
                           cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, size);
    if (!writer.isOpened())
        return false;
    const int frames = int(seconds * fps);
    for (int i = 0; i < frames; ++i) {
        const double t = i / fps;
        writer.write(t >= seconds * 0.4 && t < seconds * 0.6 ? animal : scene);
    }
    return true;
}

int run_clips(const QList<PhotoRecord> &photos, int count, double seconds, int width, QTemporaryDir &tmp)
{
    QList<PhotoRecord> clips;
    if (count <= 0) {
        for (const PhotoRecord &r : photos) {
            if (is_clip(r.path))
                clips << r;
        }
    } else {
        QDir dir(tmp.filePath(QStringLiteral("clips")));
        dir.mkpath(QStringLiteral("."));
        QList<PhotoRecord> stills;
        for (const PhotoRecord &r : photos) {
            if (!is_clip(r.path))
                stills << r;
        }
        for (int i = 0; i < count && !stills.isEmpty(); ++i) {
            const PhotoRecord &src = stills.at(i % stills.size());
            const std::optional<cv::Mat> photo = decode_image(src.path);
            const QString path = dir.filePath(QStringLiteral("clip_%1.mp4").arg(i, 3, 10, QLatin1Char('0')));
            if (!photo || !write_trap_clip(path, *photo, seconds, width, 30.0)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                return 1;
            }
        }
        clips = scan_paths({dir.path()}).photos;
    }
    if (clips.isEmpty()) {
        std::fprintf(stderr, "no clips\n");
        return 1;
    }
    // Sampling alone, at the detector's side, for the frame count and its cost.
    const int side = Detector(1).work_side();
    int frames = 0;
    QElapsedTimer clock;
    clock.start();
    for (const PhotoRecord &r : clips) {
        ClipOptions o;
        o.max_side = side;
        frames += int(decode_clip(r.path, o).frames.size());
    }
    const double sampling = clock.nsecsElapsed() / 1e9;
    std::printf("%lld clips, %d sampled frames; sampling alone %.2f s (%.0f ms a clip, %.1f ms a frame)\n",
                qlonglong(clips.size()), frames, sampling, 1000 * sampling / clips.size(), 1000 * sampling / std::max(1, frames));
    const auto cache = std::make_shared<ThumbCache>(QDir(tmp.path()).filePath(QStringLiteral("clips.db")));
    const Timed t = run_worker(clips, cache, T_EMPTY_DEFAULT, T_SURE_DEFAULT);
    print_run(QStringLiteral("clips, pipeline as chosen"), t);
    std::printf("photos-equivalent: %.1f /s (%d frames in %.2f s); %.2f clips/s\n", frames / std::max(1e-9, t.wall),
                frames, t.wall, clips.size() / std::max(1e-9, t.wall));
    QHash<QString, int> counts;
    for (const QString &c : std::as_const(t.categories))
        ++counts[c];
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
        std::printf("  %s: %d\n", qPrintable(it.key()), it.value());
    return 0;
}

int run_long_clip(double seconds, int width, double fps, QTemporaryDir &tmp)
{
    const QString path = tmp.filePath(QStringLiteral("long.mp4"));
    const cv::Size size(width, width * 9 / 16);
    {
        cv::VideoWriter writer(QFile::encodeName(path).toStdString(), cv::CAP_FFMPEG,
                               cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, size);
        if (!writer.isOpened())
            return 1;
        cv::Mat frame(size, CV_8UC3);
        for (int i = 0; i < int(seconds * fps); ++i) {
            frame.setTo(cv::Scalar(40, 60 + i % 100, 80));
            cv::putText(frame, std::to_string(i), {width / 4, size.height / 2}, cv::FONT_HERSHEY_SIMPLEX, width / 300.0,
                        {255, 255, 255}, 8);
            writer.write(frame);
        }
    }
    const double before = peak_rss_mb();
    QElapsedTimer clock;
    clock.start();
    ClipOptions o;
    o.max_side = 416;
    const DecodedClip clip = decode_clip(path, o);
    std::printf("%dx%d, %.0f s at %.0f frames/s (%.0f MB): %zu frames sampled in %.2f s; peak memory %.0f MB "
                "(%.0f MB before)\n",
                size.width, size.height, seconds, fps, QFileInfo(path).size() / 1e6, clip.frames.size(),
                clock.nsecsElapsed() / 1e9, peak_rss_mb(), before);
    return clip.frames.empty() ? 1 : 0;
}

void add_options(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral("Cold and warm sorting speed over a folder of photos."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("FOLDER"), QStringLiteral("Folder of photos."));
    parser.addOption({QStringLiteral("model"), QStringLiteral("Model file, or a folder holding it."), QStringLiteral("PATH")});
    parser.addOption({QStringLiteral("repeat"), QStringLiteral("Use the photos N times in the cold runs."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("warm-repeat"), QStringLiteral("Use the photos N times in the warm runs."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("clips"), QStringLiteral("Sort N generated clips (0: the folder's clips)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("clip-seconds"), QStringLiteral("Length of generated clips (default 20)."),
                      QStringLiteral("S")});
    parser.addOption({QStringLiteral("clip-side"), QStringLiteral("Width of generated clips."), QStringLiteral("W")});
    parser.addOption({QStringLiteral("clip-fps"), QStringLiteral("Frame rate of the long clip (default 30)."),
                      QStringLiteral("F")});
    parser.addOption({QStringLiteral("long-clip"), QStringLiteral("Time the sampling of one long clip."),
                      QStringLiteral("SECONDS")});
    parser.addOption({QStringLiteral("as-cores"), QStringLiteral("Sort once with the plan of N cores; peak memory."),
                      QStringLiteral("N")});
}

int int_option(const QCommandLineParser &parser, const QString &name, int fallback)
{
    return parser.isSet(name) ? parser.value(name).toInt() : fallback;
}

double number_option(const QCommandLineParser &parser, const QString &name, double fallback)
{
    return parser.isSet(name) ? parser.value(name).toDouble() : fallback;
}

// Points the model lookup at --model; 0, or the exit code when the name is wrong.
int use_model_option(const QCommandLineParser &parser)
{
    if (!parser.isSet(QStringLiteral("model")))
        return 0;
    const QFileInfo given(parser.value(QStringLiteral("model")));
    const QString dir = given.isDir() ? given.absoluteFilePath() : given.absolutePath();
    if (!given.isDir() && given.fileName() != MODEL_FILE) {
        std::fprintf(stderr, "the model file must be named %s\n", qPrintable(MODEL_FILE));
        return 2;
    }
    qputenv("BRUSHWICK_MODELS_DIR", QFile::encodeName(dir));
    return 0;
}

// Distinct names for the repeats: links to the same files, so the page
// cache serves every run alike. Empty when a link cannot be made.
QList<PhotoRecord> linked_repeats(const QList<PhotoRecord> &photos, int repeat, const QString &folder)
{
    QList<PhotoRecord> linked;
    QDir links(folder);
    links.mkpath(QStringLiteral("."));
    for (int k = 0; k < repeat; ++k) {
        for (const PhotoRecord &r : photos) {
            PhotoRecord copy = r;
            copy.path = links.filePath(QStringLiteral("r%1_%2").arg(k).arg(QFileInfo(r.path).fileName()));
            if (!QFile::link(QFileInfo(r.path).absoluteFilePath(), copy.path)) {
                std::fprintf(stderr, "cannot link %s\n", qPrintable(copy.path));
                return {};
            }
            linked << copy;
        }
    }
    return linked;
}

// Cold runs: empty cache, the model loaded inside the run. Returns the cache
// of the pipeline as chosen, which then holds every result.
std::shared_ptr<ThumbCache> run_cold(const QList<PhotoRecord> &cold_set, const PipelinePlan &chosen, int cores,
                                     const QTemporaryDir &tmp)
{
    int run_no = 0;
    auto fresh_cache = [&] {
        return std::make_shared<ThumbCache>(QDir(tmp.path()).filePath(QStringLiteral("cold%1.db").arg(++run_no)));
    };
    Timed today;
    {
        auto cache = fresh_cache();
        today = run_todays_order(cold_set, *cache);
        print_run(QStringLiteral("today's order (full decode, 1 session x %1 threads)").arg(cores), today);
    }
    {
        auto cache = fresh_cache();
        const PipelinePlan one{1, 1, cores};
        print_run(QStringLiteral("pipeline, ") + plan_text(one), run_worker(cold_set, cache, T_EMPTY_DEFAULT,
                                                                            T_SURE_DEFAULT, one));
    }
    auto cache = fresh_cache();
    const Timed cold = run_worker(cold_set, cache, T_EMPTY_DEFAULT, T_SURE_DEFAULT);
    print_run(QStringLiteral("pipeline as chosen, ") + plan_text(chosen), cold);
    std::printf("categories differing from today's order: %d of %lld\n", differing(today, cold),
                qlonglong(cold_set.size()));
    return cache;
}

// Per-photo stages on one session, for reading the figures above.
void print_stages(const QList<PhotoRecord> &photos, int cores)
{
    Detector detector(1);
    double full_s = 0, reduced_s = 0, infer_s = 0;
    int measured = 0;
    QElapsedTimer clock;
    for (const PhotoRecord &r : photos) {
        clock.start();
        const std::optional<cv::Mat> full = decode_image(r.path);
        full_s += clock.nsecsElapsed() / 1e9;
        clock.start();
        const DecodedImage reduced = decode_photo(r.path, detector.input_size());
        reduced_s += clock.nsecsElapsed() / 1e9;
        if (reduced.image.empty())
            continue;
        DetectTimings timings;
        try {
            detector.detect(reduced.image, &timings);
        } catch (const std::exception &) {
            continue;
        }
        infer_s += (timings.prepare_ms + timings.infer_ms + timings.post_ms) / 1000.0;
        ++measured;
    }
    const double per = 1000.0 / std::max(1, measured);
    std::printf("per photo (%d, one thread): full decode %.1f ms, reduced decode %.1f ms, detection %.1f ms; "
                "limit with %d cores: %.1f photos/s\n",
                measured, full_s * per, reduced_s * per, infer_s * per, cores,
                cores * 1000.0 / std::max(1e-9, (reduced_s + infer_s) * per));
}

// Warm: every entry has a stored result. Repeats reuse the originals' results
// under paths that do not exist, which a warm run never notices.
void run_warm(const QList<PhotoRecord> &originals, int warm_repeat, const std::shared_ptr<ThumbCache> &cache)
{
    QList<PhotoRecord> warm = originals;
    for (int k = 1; k < warm_repeat; ++k) {
        for (const PhotoRecord &r : originals) {
            const std::optional<CachedResult> stored = cache->get_result(r.path, r.size, r.mtime);
            if (!stored)
                continue;
            PhotoRecord copy = r;
            copy.path = QDir(QFileInfo(r.path).path()).filePath(QStringLiteral("warm%1_%2").arg(k).arg(QFileInfo(r.path).fileName()));
            cache->put_result(copy.path, copy.size, copy.mtime, stored->category, stored->max_conf, stored->detections);
            warm << copy;
        }
    }
    print_run(QStringLiteral("warm re-sort, changed thresholds"), run_worker(warm, cache, 0.2, 0.7));
    print_run(QStringLiteral("warm re-sort, same thresholds"), run_worker(warm, cache, 0.2, 0.7));
    print_run(QStringLiteral("warm re-sort, thresholds back"), run_worker(warm, cache, T_EMPTY_DEFAULT, T_SURE_DEFAULT));
}

}  // namespace

// One cold run with the plan of `cores` cores, forced on this machine.
int run_as_cores(const QList<PhotoRecord> &photos, int cores, qint64 model_bytes, const QTemporaryDir &tmp)
{
    const PipelinePlan plan = plan_pipeline(model_bytes, std::max(1, cores), false);
    const auto cache = std::make_shared<ThumbCache>(tmp.filePath(QStringLiteral("cache.db")));
    const Timed t = run_worker(photos, cache, T_EMPTY_DEFAULT, T_SURE_DEFAULT, plan);
    print_run(QStringLiteral("as %1 cores: %2").arg(cores).arg(plan_text(plan)), t);
    int unreadable = 0;
    for (const QString &c : t.categories)
        unreadable += c == CAT_UNREADABLE;
    std::printf("%d unreadable; peak memory %.0f MB, decodes at once %.0f MB of a %.0f MB budget\n", unreadable,
                peak_rss_mb(), decode_memory_peak() / 1048576.0, decode_memory_budget() / 1048576.0);
    return 0;
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    add_options(parser);
    parser.process(app);
    if (parser.positionalArguments().size() != 1)
        parser.showHelp(2);
    if (parser.isSet(QStringLiteral("long-clip"))) {
        QTemporaryDir tmp;
        return run_long_clip(parser.value(QStringLiteral("long-clip")).toDouble(),
                             int_option(parser, QStringLiteral("clip-side"), 3840),
                             number_option(parser, QStringLiteral("clip-fps"), 30.0), tmp);
    }

    if (const int code = use_model_option(parser))
        return code;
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
                                                             : (300 + n - 1) / n;
    const int warm_repeat = parser.isSet(QStringLiteral("warm-repeat"))
                                ? std::max(1, parser.value(QStringLiteral("warm-repeat")).toInt())
                                : (20000 + n - 1) / n;

    QTemporaryDir tmp;
    qputenv("APPDATA", tmp.path().toUtf8());
    if (parser.isSet(QStringLiteral("as-cores")))
        return run_as_cores(photos, int_option(parser, QStringLiteral("as-cores"), 2), QFileInfo(*model).size(), tmp);
    if (parser.isSet(QStringLiteral("clips"))) {
        return run_clips(photos, parser.value(QStringLiteral("clips")).toInt(),
                         number_option(parser, QStringLiteral("clip-seconds"), 20.0),
                         int_option(parser, QStringLiteral("clip-side"), 1280), tmp);
    }

    const QList<PhotoRecord> cold_set = linked_repeats(photos, repeat, tmp.filePath(QStringLiteral("photos")));
    if (cold_set.isEmpty())
        return 1;
    const int cores = QThread::idealThreadCount();
    const PipelinePlan chosen = plan_pipeline(QFileInfo(*model).size(), cores, false);
    std::printf("model %s (%.1f MB), %d photos x %d = %lld, %d cores\n", qPrintable(*model),
                QFileInfo(*model).size() / 1e6, n, repeat, qlonglong(cold_set.size()), cores);
    const std::shared_ptr<ThumbCache> cache = run_cold(cold_set, chosen, cores, tmp);
    print_stages(photos, cores);
    run_warm(cold_set.mid(0, n), warm_repeat, cache);
    return 0;
}
