// A model's facts read from its file against what ONNX Runtime takes to tell
// them: creating a session (as the detector does, CPU), and today's whole
// inspection (session, checks and one blank image), side by side.
// Usage: onnx_read_bench [MODEL.onnx ...]; without arguments the shared
// YOLOX nano and YOLOX-s architecture models.

#include "core/detect/model_catalog.h"
#include "core/detect/onnx_file.h"
#include "core/detect/ort_runtime.h"

#include <onnxruntime_cxx_api.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace bw;

namespace {

// Compares, model by model, the median times of reading facts from the file, creating an ONNX
// Runtime session and running the inspection, with one table row for each model. main loads the
// runtime first, then makes a single Ort::Env that every create_session call shares. A model that
// is missing, whose facts cannot be read or whose session fails is reported on stderr and skipped,
// and the loop goes on to the next. A runtime that cannot be loaded ends the program with 1.
double median_ms(int runs, const std::function<void()> &fn)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        fn();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    // Takes the middle element, a true median for the odd counts used here: 21 runs pick index 10,
    // 5 pick 2 and 3 pick 1. runs must be at least 1, or the vector is empty.
    return ms[ms.size() / 2];
}

// Resident memory in MB (Linux), -1 elsewhere.
double rss_mb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // A line "VmRSS:   20480 kB" is cut after the colon and trimmed to "20480 kB"; its first word
    // divided by 1024 gives 20 MB.
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

// The session is local and destroyed on return, so a timed call covers both building and releasing
// it.
void create_session(Ort::Env &env, const QString &path)
{
#ifdef _WIN32
    // ONNX Runtime takes wide-character paths on Windows and byte strings elsewhere, hence the two
    // types behind native.
    const std::wstring native = path.toStdWString();
#else
    const std::string native = QFile::encodeName(path).toStdString();
#endif
    Ort::SessionOptions opts;
    // Kept at 1 or more, since 0 would leave the choice of thread count to ONNX Runtime.
    opts.SetIntraOpNumThreads(std::max(1, QThread::idealThreadCount()));
    Ort::Session session(env, native.c_str(), opts);
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList models = app.arguments().mid(1);
    if (models.isEmpty()) {
        const QString shared = QStringLiteral(BRUSHWICK_BENCH_SHARED_DIR "/models");
        models << shared + QStringLiteral("/yolox-nano/coco-yolox-s.onnx")
               << shared + QStringLiteral("/yolox-s-arch/coco-yolox-s.onnx");
    }
    try {
        ort_runtime::ensure_loaded();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ONNX Runtime: %s\n", e.what());
        return 1;
    }
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "onnx_read_bench");
    // The column widths match those of the row printed at the end of the loop; change both
    // together.
    std::printf("%-44s %8s | %12s %6s %9s | %12s %10s | %12s\n", "model", "MB", "file read ms", "reads",
                "KB read", "session ms", "RSS +MB", "inspect ms");
    for (const QString &path : models) {
        if (!QFileInfo(path).isFile()) {
            std::fprintf(stderr, "no model at %s\n", qPrintable(path));
            continue;
        }
        OnnxReadCost cost;
        OnnxFileFacts facts;
        read_onnx_file(path);  // the file in the page cache, as for the runtime below
        // Each run overwrites facts, so the check below looks at the result of the last one.
        const double read_ms = median_ms(21, [&] { facts = read_onnx_file(path, &cost); });
        if (!facts.ok()) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(facts.error));
            continue;
        }
        double session_ms = 0;
        double rss_growth = 0;
        try {
            const double before = rss_mb();
            create_session(env, path);
            // Where /proc is absent both readings are -1 and the growth prints as 0.0.
            rss_growth = rss_mb() - before;
            // The creation above has already run once, so a first-time cost for this model falls
            // outside these five runs.
            session_ms = median_ms(5, [&] { create_session(env, path); });
        } catch (const Ort::Exception &e) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), e.what());
            continue;
        }
        const double inspect_ms = median_ms(3, [&] { inspect_model_here(path); });
        // The parent folder is part of the name because both default models have the same file
        // name: yolox-nano/coco-yolox-s.onnx and yolox-s-arch/coco-yolox-s.onnx.
        const QString name = QFileInfo(path).dir().dirName() + QLatin1Char('/') + QFileInfo(path).fileName();
        std::printf("%-44s %8.1f | %12.3f %6d %9.1f | %12.1f %10.1f | %12.1f\n", qPrintable(name),
                    double(QFileInfo(path).size()) / 1e6, read_ms, cost.reads, double(cost.bytes) / 1024.0,
                    session_ms, rss_growth, inspect_ms);
    }
    return 0;
}
