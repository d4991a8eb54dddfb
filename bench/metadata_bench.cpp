// Figures for capture-time reading: metadata per photo straight from the file
// and from the cache, bursts and a detailed export over the whole set.
// Usage: metadata_bench FOLDER [rounds] (default 5)

#include "core/capture/bursts.h"
#include "core/export/exporters.h"
#include "core/session/sort_session.h"
#include "core/media/metadata.h"
#include "core/media/scanner.h"
#include "core/store/thumbcache.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

using namespace bw;

// Measures metadata reading over a scanned folder, from the files and through a ThumbCache, then a
// SortSession that takes results, groups bursts and writes a detailed CSV. One timer is restarted
// between the stages, so the preparation for each has to stay ahead of its restart. The exit code
// is 2 without a folder and 1 when the scan finds no photos.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: metadata_bench FOLDER [rounds]\n");
        return 2;
    }
    // atoi gives 0 for text that is no number; raising it to 1 keeps the divisions by rounds * n
    // away from zero.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const ScanResult scan = scan_paths({QString::fromLocal8Bit(argv[1])});
    const int n = int(scan.photos.size());
    if (n == 0) {
        std::fprintf(stderr, "no photos\n");
        return 1;
    }
    // Declared before the cache, so the cache is destroyed first and the folder holding its
    // database is removed after it.
    QTemporaryDir tmp;
    ThumbCache cache(tmp.filePath(QStringLiteral("cache.db")));

    QElapsedTimer t;
    t.start();
    int with_exif_time = 0;
    for (int r = 0; r < rounds; ++r)
        for (const PhotoRecord &p : scan.photos)
            with_exif_time += r == 0 && read_metadata(p.path).camera_time() ? 1 : 0;
    const double read_ms = t.nsecsElapsed() / 1e6 / (double(rounds) * n);

    // An untimed pass, so that work done only on a photo's first request is not charged to the
    // rounds below.
    for (const PhotoRecord &p : scan.photos)
        cached_metadata(&cache, p.path, p.size, p.mtime);
    t.restart();
    for (int r = 0; r < rounds; ++r)
        for (const PhotoRecord &p : scan.photos)
            cached_metadata(&cache, p.path, p.size, p.mtime);
    // With 5 rounds over 200 photos the elapsed time is divided by 1000.
    const double cached_ms = t.nsecsElapsed() / 1e6 / (double(rounds) * n);

    QList<PhotoRecord> records = scan.photos;
    // Each record needs a category, because the take_result loop dereferences it.
    for (PhotoRecord &p : records)
        p.category = QStringLiteral("empty");
    t.restart();
    // The deleter does nothing because the cache lives on the stack. The session is declared later
    // and so is destroyed before it.
    SortSession session(std::shared_ptr<ThumbCache>(&cache, [](ThumbCache *) {}));
    session.load(records, {});
    for (const PhotoRecord &p : records)
        session.take_result(p.path, *p.category, 0.0);
    session.set_bursts(BurstOptions{true, BURST_GAP_DEFAULT});
    const QList<ExportPhoto> photos = session.export_photos();
    QByteArray bytes;
    // Writing to memory keeps disk speed out of the export figure.
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    write_detailed_csv(buf, photos, QString());
    const double export_ms = t.nsecsElapsed() / 1e6;
    int in_bursts = 0;
    for (const ExportPhoto &p : photos)
        in_bursts += p.burst.id > 0 ? 1 : 0;

    std::printf("photos %d (camera time in %d, in bursts %d)\n", n, with_exif_time, in_bursts);
    std::printf("read from file   %.3f ms/photo\n", read_ms);
    std::printf("from the cache   %.3f ms/photo\n", cached_ms);
    std::printf("gather + bursts + detailed CSV  %.1f ms for all\n", export_ms);
    return 0;
}
