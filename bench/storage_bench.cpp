// Figures for the storage layer: scanning a large card and the result cache.
// Usage: storage_bench [photos] (default 20000; a quarter as many other files)

#include "core/media/scanner.h"
#include "core/store/thumbcache.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>

using namespace bw;

namespace {

// Indices below `photos` become photos and the rest other files, so one running index gives each
// file a unique name. With 20000 and 5000, folders 100 to 139 hold only photos and 140 to 149 only
// other files.
void write_tree(const QString &root, int photos, int others)
{
    // Trail-camera layout: DCIM/100XXXXX folders of at most 500 files.
    const char *const other_ext[] = {".MP4", ".txt", ".THM", ".dat", ".AVI"};
    const int total = photos + others;
    for (int i = 0; i < total; ++i) {
        // Integer division keeps 500 consecutive indices together: file 499 goes into 100BRUSH,
        // file 500 into 101BRUSH.
        const QString dir = QStringLiteral("%1/DCIM/%2BRUSH").arg(root).arg(100 + i / 500);
        // The index only rises, so the first file of each block of 500 is the one moment its
        // folder has to be made; mkpath also creates the parents on the first call.
        if (i % 500 == 0)
            QDir().mkpath(dir);
        const bool photo = i < photos;
        // Photo 7 becomes IMG_00007.JPG; five digits is a minimum width, so larger indices keep
        // all their digits. With 20000 photos, index 20000 is the first other file, F_20000.MP4.
        const QString name = photo ? QStringLiteral("IMG_%1.JPG").arg(i, 5, 10, QLatin1Char('0'))
                                   : QStringLiteral("F_%1%2").arg(i).arg(QLatin1String(other_ext[i % 5]));
        QFile f(dir + QLatin1Char('/') + name);
        if (f.open(QIODevice::WriteOnly))
            f.write("0123456789abcdef");
    }
}

double ms(const QElapsedTimer &t)
{
    // Dividing nanoseconds keeps the fraction that a whole-millisecond reading would lose: 1500000
    // ns gives 1.5. The timer keeps running, so a caller must read it before restarting it.
    return double(t.nsecsElapsed()) / 1e6;
}

// The card scanned once to warm the file system caches, then timed.
ScanResult time_scan(const QString &card)
{
    ScanResult r = scan_paths({card});
    // Larger than any real time, so the first round always replaces it.
    double best = 1e30;
    QElapsedTimer t;
    // The shortest round is kept because other load on the machine can only add time to a scan.
    for (int round = 0; round < 3; ++round) {
        t.start();
        r = scan_paths({card});
        best = std::min(best, ms(t));
    }
    std::printf("scan_paths (warm, best of 3): %.1f ms for %lld photos, %d videos  [target < 1000 ms]\n", best,
                static_cast<long long>(r.photos.size()), r.video_count);
    // The last round's result supplies the photo list that the cache timings in main work through.
    return r;
}

// Stores one result per photo, then reads each back under the same key and model, so the hit count
// shows whether the lookups really found what was written. The detections text is then parsed
// alone, to show how much of the reading time it takes.
void time_results(ThumbCache &cache, const QList<PhotoRecord> &photos)
{
    Detections dets(2);
    dets[0] = {QStringLiteral("animal"), 0.8734, {120.5, 80.0, 640.25, 470.0}, 0.21, {}};
    dets[1] = {QStringLiteral("person"), 0.12, {10.0, 20.0, 30.0, 40.0}, 0.003, {}};

    // As a sort stores and reads them: under the run's model, the photo's mark looked up beside.
    const QString model = QStringLiteral("coco-yolox-s.onnx|9034126|1765843200000|YOLOX-r2|plain@v1.4");
    // The model is named before the first put, and the same string goes into each put and
    // get_result; another string there would no longer ask for the results just stored.
    cache.use_model(model);
    const CachedResult result{QStringLiteral("animal"), 0.8734, dets, false, QString()};
    QElapsedTimer t;
    t.start();
    for (const PhotoRecord &p : photos)
        cache.results().put(photo_key(p), model, result);
    const double put_ms = ms(t);
    // Milliseconds times 1000 over the count gives microseconds each: 2000 ms for 20000 photos is
    // 100 us. The divisor is at least 1, so an empty card prints 0 photos instead of dividing by
    // zero.
    std::printf("put_result x %lld, one commit each: %.1f ms (%.1f us each)  [target < 5000 ms]\n",
                static_cast<long long>(photos.size()), put_ms, put_ms * 1000.0 / std::max<qsizetype>(1, photos.size()));

    int hits = 0;
    t.restart();
    for (const PhotoRecord &p : photos) {
        const std::optional<CachedResult> r = cache.get_result(photo_key(p), model);
        // The && stops at a missing result before `manual` is read, and the bool adds 1 or 0.
        hits += r.has_value() && !r->manual;
    }
    const double get_ms = ms(t);
    std::printf("get_result and its mark x %lld on a warm cache: %.1f ms (%.1f us each), %d hits  [target < 1000 ms]\n",
                static_cast<long long>(photos.size()), get_ms, get_ms * 1000.0 / std::max<qsizetype>(1, photos.size()),
                hits);

    // Made once outside the timed loop, so only the parsing is measured.
    const QByteArray json = detections_to_json(dets);
    // Adding up and printing the sizes keeps the parsed lists in use; two detections per text give
    // 40000 for 20000 photos.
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
    // A small card lowers the number, so the loops below never index past the photo list.
    const int thumbs = std::min<int>(2000, int(photos.size()));
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < thumbs; ++i)
        cache.thumbs().put(photos[i].path, photos[i].mtime, jpeg);
    // Saved before the restart, since the same timer measures the reads next.
    const double put_thumb_ms = ms(t);
    t.restart();
    for (int i = 0; i < thumbs; ++i)
        cache.thumbs().get(photos[i].path, photos[i].mtime);
    std::printf("put_thumb x %d (12 kB): %.1f ms; get_thumb x %d: %.1f ms\n", thumbs, put_thumb_ms, thumbs, ms(t));

    // Opening checks the file; the window does it before it is shown, so a
    // cache holding every thumbnail of a large card must still open quickly.
    {
        // The inner braces end the batch before close() runs. The loop starts at `thumbs`, as the
        // photos before it already have a thumbnail.
        ThumbCache::Batch batch(cache);
        for (qsizetype i = thumbs; i < photos.size(); ++i)
            cache.thumbs().put(photos[i].path, photos[i].mtime, jpeg);
    }
    // Closed first, so that the timing covers a fresh open of the file; main makes no further
    // calls on this cache.
    cache.close();
    t.restart();
    {
        // The time is printed while the object is still alive, which leaves its destruction out of
        // the figure.
        ThumbCache reopened(db_path);
        std::printf("open with %lld results and thumbnails (%.0f MB): %.1f ms\n",
                    static_cast<long long>(photos.size()), double(QFileInfo(db_path).size()) / 1e6, ms(t));
    }
}

// A cache of the single-model layout with a result for every photo (one in
// ten marked by hand), opened and moved into the per-model layout.
void time_migration(const QList<PhotoRecord> &photos, const QString &db_path)
{
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(db_path).constData(), &db);
    // The journal mode comes first because SQLite cannot switch to WAL inside a transaction. The
    // closing BEGIN puts all the inserts below into one transaction; without it each row would be
    // committed by itself.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE results (path TEXT PRIMARY KEY, size INTEGER, mtime REAL, "
                 "category TEXT, max_conf REAL, detections TEXT, scanned_at REAL, manual INTEGER DEFAULT 0);"
                 "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
                 "INSERT INTO meta VALUES ('model_id', 'coco-yolox-s.onnx|1|2|YOLOX-r2|plain@v1.4'); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *s = nullptr;
    // The five placeholders are path, size, mtime, detections and manual, in the table's column
    // order; the other three columns get fixed values.
    sqlite3_prepare_v2(db, "INSERT INTO results VALUES (?, ?, ?, 'animal', 0.87, ?, 0, ?)", -1, &s, nullptr);
    const QByteArray json = "[{\"label\": \"animal\", \"conf\": 0.8734, \"box\": [120.5, 80.0, 640.25, 470.0], "
                            "\"area_ratio\": 0.21}]";
    for (qsizetype i = 0; i < photos.size(); ++i) {
        const QByteArray path = photos[i].path.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, as `path` is gone after this round. The
        // length is in UTF-8 bytes, not characters.
        sqlite3_bind_text(s, 1, path.constData(), int(path.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, photos[i].size);
        sqlite3_bind_double(s, 3, photos[i].mtime);
        sqlite3_bind_text(s, 4, json.constData(), int(json.size()), SQLITE_TRANSIENT);
        // Rows 0, 10, 20 and so on are marked, which makes 2000 of 20000.
        sqlite3_bind_int(s, 5, i % 10 == 0 ? 1 : 0);
        sqlite3_step(s);
        // A stepped statement must be reset before it can be bound again. The old bindings survive
        // the reset, but each round overwrites all five.
        sqlite3_reset(s);
    }
    // The statement goes before the connection, because sqlite3_close refuses to close while one
    // is still open. The commit comes in between, or closing would roll the rows back.
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    QElapsedTimer t;
    t.start();
    {
        // The braces destroy this cache before the second timing starts, so the next open begins
        // with the file released.
        ThumbCache migrated(db_path);
        std::printf("first open of a single-model cache with %lld results (moved per model): %.1f ms\n",
                    static_cast<long long>(photos.size()), ms(t));
    }
    t.restart();
    {
        ThumbCache again(db_path);
        std::printf("  and the next open: %.1f ms\n", ms(t));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
    // Text that is not a number gives 0 photos. The other files are a quarter, rounded down: 20000
    // gives 5000.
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
    // Declared after `tmp`, so it is destroyed first and the folder is removed only afterwards.
    ThumbCache cache(db_path);
    time_results(cache, r.photos);
    time_thumbs(cache, r.photos, db_path);
    time_migration(r.photos, tmp.filePath(QStringLiteral("single.db")));
    return 0;
}
