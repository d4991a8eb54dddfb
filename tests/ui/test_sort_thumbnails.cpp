/*
 * Checks that the thumbnail a sort writes for a photo can later be loaded without the photo
 * itself. A generated JPEG goes through a SortRun that fills a ThumbCache; the file is then
 * deleted and ThumbLoader::load_one() must answer from that cache. The lookup goes by path and
 * modification time, so the recorded time has to be passed on unchanged.
 */
#include "core/verdict/categories.h"
#include "core/detect/detector.h"
#include "core/media/scanner.h"
#include "core/session/sort_run.h"
#include "core/store/thumbcache.h"
#include "test_support.h"
#include "ui/thumb_loader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

using namespace bw;

// The sort decodes each photo once and leaves its thumbnail for the grid.
class TestSortThumbnails : public QObject {
    Q_OBJECT

private slots:
    void loader_finds_the_sorts_thumbnail()
    {
        const QString model = QDir(test::test_models_dir()).filePath(QStringLiteral("fixed416"));
        if (!QFileInfo::exists(QDir(model).filePath(MODEL_FILE)))
            QSKIP("ONNX test models were not generated (no Python with onnx)");
        qputenv("BRUSHWICK_MODELS_DIR", QFile::encodeName(model));

        QTemporaryDir tmp;
        // Left half red, right half blue: the thumbnail keeps the sides apart.
        QImage photo(1600, 1000, QImage::Format_RGB32);
        photo.fill(Qt::blue);
        for (int y = 0; y < photo.height(); ++y)
            for (int x = 0; x < photo.width() / 2; ++x)
                photo.setPixel(x, y, qRgb(255, 0, 0));
        const QString path = tmp.filePath(QStringLiteral("photo.jpg"));
        QVERIFY(photo.save(path, "JPEG", 95));
        const QFileInfo info(path);
        PhotoRecord r;
        r.path = path;
        r.size = info.size();
        r.mtime = info.lastModified().toMSecsSinceEpoch() / 1000.0;

        const auto cache = std::make_shared<ThumbCache>(tmp.filePath(QStringLiteral("cache.db")));
        {
            // The block ends the worker before the cache is read, and wait() gives the run at most
            // a minute.
            SortRun worker({r}, cache, T_EMPTY_DEFAULT, T_SURE_DEFAULT);
            worker.start();
            QVERIFY(worker.wait(60000));
        }
        QVERIFY(cache->get_result(r.path, r.size, r.mtime));

        // Gone from disk, so only the cache can answer.
        QVERIFY(QFile::remove(path));
        const QImage thumb = ThumbLoader::load_one(cache.get(), path, r.mtime);
        QVERIFY(!thumb.isNull());
        // 1600 x 1000 scaled by one fifth is 320 x 200, so both sides keep their proportion.
        QCOMPARE(thumb.size(), QSize(THUMB_STORE_MAX, 200));
        // Columns 40 and 280 lie well away from the colour edge at 160, and the loose limits allow
        // for JPEG loss.
        QVERIFY(qRed(thumb.pixel(40, 100)) > 200 && qBlue(thumb.pixel(40, 100)) < 60);
        QVERIFY(qBlue(thumb.pixel(280, 100)) > 200 && qRed(thumb.pixel(280, 100)) < 60);

        // A changed photo is not answered with the old thumbnail.
        QVERIFY(ThumbLoader::load_one(cache.get(), path, r.mtime + 1).isNull());
        qunsetenv("BRUSHWICK_MODELS_DIR");
    }
};

QTEST_MAIN(TestSortThumbnails)
#include "test_sort_thumbnails.moc"
