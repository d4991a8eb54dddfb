// Times the detector's stages over every photo of a folder.
// Usage: detect_bench FOLDER [--model PATH] [--closer] [--threads N] [--list]
// Without --model the default model of the usual place (BRUSHWICK_MODELS_DIR
// to override). With --closer the stages add up the whole image and its tiles.

#include "core/detect/detector.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace bw;

namespace {

// Runs one detector over a folder's photos, one after another, and prints the median time of each
// stage, the model load time and the throughput. main parses the arguments, lists the photos and
// builds the Detector once under its own timer; time_photos then fills a StageTimes, which
// print_figures reduces to medians. A photo that cannot be decoded, or on which detect throws, is
// counted as failed and leaves no times behind. The exit code is 2 without a folder, 1 without
// photos or a usable detector, and 0 otherwise, even when photos failed.
double median(std::vector<double> v)
{
    // Reached when every photo failed. With n = 0 the even branch below would index n / 2 - 1,
    // which wraps around for an unsigned size.
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    // An even count averages the two middle values: 1, 2, 4, 9 gives (2 + 4) / 2 = 3, while 1, 2,
    // 9 gives v[1] = 2.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

QStringList photos_in(const QString &folder)
{
    // Qt matches these patterns without regard to case unless QDir::CaseSensitive is set, so
    // IMG_1.JPG is found too.
    static const QStringList patterns{"*.jpg", "*.jpeg", "*.png", "*.bmp", "*.tif", "*.tiff"};
    QStringList files;
    QDirIterator it(folder, patterns, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    // The iterator promises no order; sorting keeps --list output comparable between runs.
    files.sort();
    return files;
}

struct BenchArgs {
    QString folder;
    // 0 stands for no --threads and is printed as "cores".
    int threads = 0;
    bool list = false;
    DetectorOptions options;
};

BenchArgs parse_args(const QStringList &args)
{
    BenchArgs a;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--threads") && i + 1 < args.size())
            a.threads = args[++i].toInt();
        else if (args[i] == QLatin1String("--list"))
            a.list = true;
        else if (args[i] == QLatin1String("--model") && i + 1 < args.size())
            a.options.model_path = args[++i];
        else if (args[i] == QLatin1String("--closer"))
            a.options.closer = true;
        else
            a.folder = args[i];
    }
    a.options.intra_op_threads = a.threads;
    return a;
}

// Milliseconds per stage of each photo that went through the detector.
struct StageTimes {
    // The five vectors grow together, so one index means the same photo in each of them.
    std::vector<double> read, prep, infer, post, total;
    int failed = 0;
};

StageTimes time_photos(Detector &det, const QStringList &files, const BenchArgs &a, QTextStream &out)
{
    StageTimes st;
    for (const QString &path : files) {
        QElapsedTimer t;
        t.start();
        std::optional<cv::Mat> img = decode_image(path);
        // Read before the check for an image, while t keeps running for the total below.
        const double read_ms = double(t.nsecsElapsed()) / 1e6;
        if (!img) {
            ++st.failed;
            if (a.list)
                out << QDir(a.folder).relativeFilePath(path) << "  (no image)\n";
            continue;
        }
        DetectTimings timings;
        Detections dets;
        try {
            dets = det.detect(*img, &timings);
        } catch (const std::exception &e) {
            ++st.failed;
            if (a.list)
                out << QDir(a.folder).relativeFilePath(path) << "  error: " << e.what() << "\n";
            continue;
        }
        // Times are stored only once detect has returned, so a failed photo cannot shift a median.
        st.read.push_back(read_ms);
        st.prep.push_back(timings.prepare_ms);
        st.infer.push_back(timings.infer_ms);
        st.post.push_back(timings.post_ms);
        // t was never restarted, so this spans decoding and detection. The medians of the stages
        // need not add up to the median of this.
        st.total.push_back(double(t.nsecsElapsed()) / 1e6);
        if (a.list) {
            out << QDir(a.folder).relativeFilePath(path) << QStringLiteral("  %1x%2 ").arg(img->cols).arg(img->rows);
            // Shows at most three detections, in the order detect returned them.
            for (int i = 0; i < std::min<int>(3, int(dets.size())); ++i)
                out << QStringLiteral(" %1 %2").arg(dets[i].label).arg(dets[i].conf, 0, 'f', 2);
            out << "\n";
        }
    }
    return st;
}

void print_figures(QTextStream &out, const Detector &det, const BenchArgs &a, double load_ms, const StageTimes &st,
                   qsizetype photos, double wall_s)
{
    // The arg overload with several strings fills all places in one pass, so a model file name
    // containing "%2" is not taken for a placeholder.
    out << QStringLiteral("model %1: %2, %3 look\n")
               .arg(QFileInfo(det.model_path()).fileName(), family_name(det.family()),
                    a.options.closer ? QStringLiteral("closer (whole + 4 tiles)") : QStringLiteral("plain"));
    out << QStringLiteral("model input %1, backend %2, threads %3, model load %4 ms\n")
               .arg(det.input_size())
               .arg(det.backend())
               .arg(a.threads > 0 ? QString::number(a.threads) : QStringLiteral("cores"))
               .arg(load_ms, 0, 'f', 1);
    out << QStringLiteral("photos %1 (%2 failed)\n").arg(photos).arg(st.failed);
    out << QStringLiteral("median ms: read+decode %1 | reduce+letterbox %2 | inference %3 | post %4 | total %5\n")
               .arg(median(st.read), 0, 'f', 2)
               .arg(median(st.prep), 0, 'f', 2)
               .arg(median(st.infer), 0, 'f', 2)
               .arg(median(st.post), 0, 'f', 2)
               .arg(median(st.total), 0, 'f', 2);
    // photos includes the failed ones, as wall_s includes the time spent on them: 100 photos in 4
    // s print 25.00. main has already left when the list is empty.
    out << QStringLiteral("throughput %1 photos/s (%2 photos in %3 s)\n")
               .arg(photos / wall_s, 0, 'f', 2)
               .arg(photos)
               .arg(wall_s, 0, 'f', 2);
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const BenchArgs a = parse_args(app.arguments().mid(1));
    if (a.folder.isEmpty()) {
        std::fprintf(stderr, "usage: detect_bench FOLDER [--model PATH] [--closer] [--threads N] [--list]\n");
        return 2;
    }
    const QStringList files = photos_in(a.folder);
    if (files.isEmpty()) {
        std::fprintf(stderr, "no photos in %s\n", qPrintable(a.folder));
        return 1;
    }

    QElapsedTimer load_timer;
    load_timer.start();
    // A pointer lets the detector be built inside the try block and still live until the end of
    // main.
    std::unique_ptr<Detector> det;
    try {
        det = std::make_unique<Detector>(a.options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "detector: %s\n", e.what());
        return 1;
    }
    const double load_ms = double(load_timer.nsecsElapsed()) / 1e6;

    // Started after the model has loaded, so the throughput leaves load_ms out.
    QElapsedTimer wall;
    wall.start();
    const StageTimes st = time_photos(*det, files, a, out);
    const double wall_s = double(wall.nsecsElapsed()) / 1e9;
    print_figures(out, *det, a, load_ms, st, files.size(), wall_s);
    return 0;
}
