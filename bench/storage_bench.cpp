// Figures for the storage layer: scanning a large card and the result cache.
// Usage: storage_bench [photos] (default 20000; a quarter as many other files)

#include "core/scanner.h"
#include "core/thumbcache.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

using namespace bw;

namespace {

void write_tree(const QString &root, int photos, int others)
{
    // Trail-camera layout: DCIM/100XXXXX folders of at most 500 files.
    const char *const other_ext[] = {".MP4", ".txt", ".THM", ".dat", ".AVI"};
    const int total = photos + others;
    for (int i = 0; i < total; ++i) {
        const QString dir = QStringLiteral("%1/DCIM/%2BRUSH").arg(root).arg(100 + i / 500);
        if (i % 500 == 0)
            QDir().mkpath(dir);
        const bool photo = i < photos;
        const QString name = photo ? QStringLiteral("IMG_%1.JPG").arg(i, 5, 10, QLatin1Char('0'))
                                   : QStringLiteral("F_%1%2").arg(i).arg(QLatin1String(other_ext[i % 5]));
        QFile f(dir + QLatin1Char('/') + name);
        if (f.open(QIODevice::WriteOnly))
            f.write("0123456789abcdef");
    }
}

double ms(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

// The card scanned once to warm the file system caches, then timed.
ScanResult time_scan(const QString &card)
{
    ScanResult r = scan_paths({card});
    double best = 1e30;
    QElapsedTimer t;
    for (int round = 0; round < 3; ++round) {
        t.start();
        r = scan_paths({card});
        best = std::min(best, ms(t));
    }
    std::printf("scan_paths (warm, best of 3): %.1f ms for %lld photos, %d videos  [target < 1000 ms]\n", best,
                static_cast<long long>(r.photos.size()), r.video_count);
    return r;
}

void time_results(ThumbCache &cache, const QList<PhotoRecord> &photos)
{
    Detections dets(2);
    dets[0] = {QStringLiteral("animal"), 0.8734, {120.5, 80.0, 640.25, 470.0}, 0.21, {}};
    dets[1] = {QStringLiteral("person"), 0.12, {10.0, 20.0, 30.0, 40.0}, 0.003, {}};

    QElapsedTimer t;
    t.start();
    for (const PhotoRecord &p : photos)
        cache.put_result(p.path, p.size, p.mtime, QStringLiteral("animal"), 0.8734, dets);
    const double put_ms = ms(t);
    std::printf("put_result x %lld, one commit each: %.1f ms (%.1f us each)  [target < 5000 ms]\n",
                static_cast<long long>(photos.size()), put_ms, put_ms * 1000.0 / std::max<qsizetype>(1, photos.size()));

    int hits = 0;
    t.restart();
    for (const PhotoRecord &p : photos)
        hits += cache.get_result(p.path, p.size, p.mtime).has_value();
    const double get_ms = ms(t);
    std::printf("get_result x %lld on a warm cache: %.1f ms (%.1f us each), %d hits  [target < 1000 ms]\n",
                static_cast<long long>(photos.size()), get_ms, get_ms * 1000.0 / std::max<qsizetype>(1, photos.size()),
                hits);

    const QByteArray json = detections_to_json(dets);
    qsizetype parsed = 0;
    t.restart();
    for (qsizetype i = 0; i < photos.size(); ++i)
        parsed += detections_from_json(json).size();
    std::printf("  of which reading the detections text x %lld: %.1f ms (%lld detections)\n",
                static_cast<long long>(photos.size()), ms(t), static_cast<long long>(parsed));
}

// Thumbnails stored and read, then every photo given one and the cache reopened.
void time_thumbs(ThumbCache &cache, const QList<PhotoRecord> &photos, const QString &db_path)
{
    const QByteArray jpeg(12000, 'j');
    const int thumbs = std::min<int>(2000, int(photos.size()));
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < thumbs; ++i)
        cache.put_thumb(photos[i].path, photos[i].mtime, jpeg);
    const double put_thumb_ms = ms(t);
    t.restart();
    for (int i = 0; i < thumbs; ++i)
        cache.get_thumb(photos[i].path, photos[i].mtime);
    std::printf("put_thumb x %d (12 kB): %.1f ms; get_thumb x %d: %.1f ms\n", thumbs, put_thumb_ms, thumbs, ms(t));

    // Opening checks the file; the window does it before it is shown, so a
    // cache holding every thumbnail of a large card must still open quickly.
    {
        ThumbCache::Batch batch(cache);
        for (qsizetype i = thumbs; i < photos.size(); ++i)
            cache.put_thumb(photos[i].path, photos[i].mtime, jpeg);
    }
    cache.close();
    t.restart();
    {
        ThumbCache reopened(db_path);
        std::printf("open with %lld results and thumbnails (%.0f MB): %.1f ms\n",
                    static_cast<long long>(photos.size()), double(QFileInfo(db_path).size()) / 1e6, ms(t));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
    const int photos = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 20000;
    const int others = photos / 4;
    QTemporaryDir tmp;
    if (!tmp.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }

    QElapsedTimer t;
    t.start();
    write_tree(tmp.filePath(QStringLiteral("card")), photos, others);
    std::printf("tree: %d photos + %d other files written in %.0f ms\n", photos, others, ms(t));

    const ScanResult r = time_scan(tmp.filePath(QStringLiteral("card")));
    const QString db_path = tmp.filePath(QStringLiteral("bench.db"));
    ThumbCache cache(db_path);
    time_results(cache, r.photos);
    time_thumbs(cache, r.photos, db_path);
    return 0;
}
