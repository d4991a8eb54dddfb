/*
 * Checks that photo metadata is read correctly from files and kept correctly in the cache. The
 * tests write small JPEGs with chosen EXIF tags, pass them to read_metadata and compare time,
 * camera, size and position with what the tags call for. Others store the result in a ThumbCache
 * under path, size and modification time, and follow it through changed keys, cleared results and
 * a database with an older schema. Each test works in its own temporary directory, so none depends
 * on another having run.
 */
#include "core/media/metadata.h"
#include "core/store/thumbcache.h"
#include "exif_jpeg.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QtTest>

#include <sqlite3.h>

using namespace bw;

using ExifTags = bw::test::ExifTags;

class TestMetadata : public QObject {
    Q_OBJECT

private slots:
    void reads_exif_data();
    void reads_exif();
    void without_or_with_damaged_exif_time_comes_from_the_file();
    void cache_keeps_metadata_apart_from_results();
    void old_cache_opens_and_fills_lazily();
};

// An empty position means that no coordinates may be found. The written JPEG is 64 x 48, so a size
// of 48 x 64 shows that the orientation was applied.
void TestMetadata::reads_exif_data()
{
    QTest::addColumn<ExifTags>("tags");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("camera");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("position");

    // The two times differ, so taking the wrong tag shows. The model already begins with the make,
    // which must not appear twice as "ACME ACME TrailCam 3".
    QTest::newRow("original wins over create")
        << ExifTags{{"Exif.Photo.DateTimeOriginal", "2024:05:01 06:30:12"},
                    {"Exif.Photo.DateTimeDigitized", "2024:05:01 07:00:00"},
                    {"Exif.Image.Make", "ACME"},
                    {"Exif.Image.Model", "ACME TrailCam 3"}}
        << "2024-05-01T06:30:12" << TIME_ORIGINAL << "ACME TrailCam 3" << QSize(64, 48) << "";
    // An all-zero date counts as absent, so the digitized time is used and named as the source.
    // The make's trailing space must go, or the joined name would hold two.
    QTest::newRow("create when original is zeroed")
        << ExifTags{{"Exif.Photo.DateTimeOriginal", "0000:00:00 00:00:00"},
                    {"Exif.Photo.DateTimeDigitized", "2023:12:31 23:59:59"},
                    {"Exif.Image.Make", "Bushnell "},
                    {"Exif.Image.Model", "Core DS"}}
        << "2023-12-31T23:59:59" << TIME_CREATE << "Bushnell Core DS" << QSize(64, 48) << "";
    // 47 degrees 30 minutes south gives -(47 + 30/60) = -47.5, and 8 degrees 15 minutes 36 seconds
    // west gives -(8 + 15/60 + 36/3600) = -8.26. The offset is appended to the time as written,
    // without shifting the clock.
    QTest::newRow("offset, rotated, south-west GPS")
        << ExifTags{{"Exif.Photo.DateTimeOriginal", "2024:03:31 02:30:00"},
                    {"0x9011", "-05:30"},
                    {"Exif.Image.Orientation", "6"},
                    {"Exif.GPSInfo.GPSLatitude", "47/1 30/1 0/1"},
                    {"Exif.GPSInfo.GPSLatitudeRef", "S"},
                    {"Exif.GPSInfo.GPSLongitude", "8/1 15/1 36/1"},
                    {"Exif.GPSInfo.GPSLongitudeRef", "W"}}
        << "2024-03-31T02:30:00-05:30" << TIME_ORIGINAL << "" << QSize(48, 64) << "-47.5,-8.26";
}

void TestMetadata::reads_exif()
{
    QFETCH(ExifTags, tags);
    QFETCH(QString, time);
    QFETCH(QString, source);
    QFETCH(QString, camera);
    QFETCH(QSize, size);
    QFETCH(QString, position);
    QTemporaryDir dir;
    const PhotoMetadata md = read_metadata(test::write_exif_jpeg(dir.filePath("a.jpg"), tags));
    QCOMPARE(md.time_text(), time);
    QCOMPARE(md.time_source, source);
    QVERIFY(md.camera_time());
    QCOMPARE(md.camera(), camera);
    QCOMPARE(QSize(md.width, md.height), size);
    // Longitude is read on the strength of latitude alone, so the two must be set together. arg()
    // prints six significant digits, which hides rounding noise in the sums of degrees, minutes
    // and seconds.
    const QString got = md.latitude ? QStringLiteral("%1,%2").arg(*md.latitude).arg(*md.longitude) : QString();
    QCOMPARE(got, position);
}

void TestMetadata::without_or_with_damaged_exif_time_comes_from_the_file()
{
    QTemporaryDir dir;
    const QString plain = test::write_exif_jpeg(dir.filePath("plain.jpg"), {});
    // An APP1 Exif block whose first IFD lies far beyond its end.
    QFile f(plain);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QByteArray jpeg = f.readAll();
    f.close();
    // Little-endian TIFF header with a first IFD offset of 0x0fffffff, while the whole block is
    // only 4 + 4 + 24 = 32 bytes.
    const QByteArray tiff = QByteArray("II*\0", 4) + QByteArray("\xff\xff\xff\x0f", 4) + QByteArray(24, '\x01');
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray app1("\xff\xe1", 2);
    // The segment length is big-endian and counts its own two bytes but not the marker: 6 + 32 + 2
    // = 40, stored as 00 28.
    app1 += char((payload.size() + 2) >> 8);
    app1 += char((payload.size() + 2) & 0xff);
    // Offset 2 is just behind the SOI marker, which must stay first in the file.
    jpeg.insert(2, app1 + payload);
    const QString damaged = test::write_file(dir.filePath("damaged.jpg"), jpeg);

    const QDateTime stamp(QDate(2022, 7, 14), QTime(10, 11, 12), Qt::LocalTime);
    for (const QString &path : {plain, damaged}) {
        QFile file(path);
        // setFileTime needs an open file, and ReadWrite opens it without truncating the JPEG.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(stamp, QFileDevice::FileModificationTime));
        file.close();
        const PhotoMetadata md = read_metadata(path);
        QCOMPARE(md.time_source, TIME_FILE);
        // The local wall-clock time is held in a UTC-labelled QDateTime, hence the Z; the real
        // offset is kept separately in utc_offset. In a zone two hours ahead, that is 10:11:12Z
        // with 7200.
        QCOMPARE(md.taken.toString(Qt::ISODate), QStringLiteral("2022-07-14T10:11:12Z"));
        QCOMPARE(md.utc_offset, std::optional<int>(stamp.offsetFromUtc()));
        // A copied card's file times say nothing about the frames.
        QVERIFY(!md.camera_time());
        QVERIFY(md.make.isEmpty() && md.model.isEmpty() && !md.latitude);
        QCOMPARE(QSize(md.width, md.height), QSize(64, 48));
    }
    // Quietly: a batch of vanished files must not fill the terminal with Qt's warnings.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    const PhotoMetadata missing = read_metadata(dir.filePath("no-such.jpg"));
    QVERIFY(!missing.has_time());
    QVERIFY(missing.time_source.isEmpty());
}

void TestMetadata::cache_keeps_metadata_apart_from_results()
{
    QTemporaryDir dir;
    ThumbCache cache(dir.filePath("cache.db"));
    PhotoMetadata md;
    // A wall-clock time that falls in many zones' DST gap must come back as written.
    md.taken = QDateTime(QDate(2024, 3, 31), QTime(2, 30, 0, 250), Qt::UTC);
    // Seconds, negative west of UTC: -5 h 30 min is -(5 * 3600 + 30 * 60) = -19800.
    md.utc_offset = -19800;
    md.time_source = TIME_ORIGINAL;
    md.make = QStringLiteral("ACME");
    md.model = QStringLiteral("Ü-Cam");
    md.width = 4000;
    md.height = 3000;
    md.latitude = -47.5;
    md.longitude = 8.25;
    cache.put_result("/p/a.jpg", 10, 5.0, "animal", 0.9, {});
    cache.metadata().put(PhotoKey{"/p/a.jpg", 10, 5.0}, md);
    QCOMPARE(cache.metadata().get(PhotoKey{"/p/a.jpg", 10, 5.0}), std::optional<PhotoMetadata>(md));
    // Size and modification time are part of the key. A change in either one alone must miss, so a
    // rewritten photo does not get its predecessor's metadata.
    QVERIFY(!cache.metadata().get(PhotoKey{"/p/a.jpg", 11, 5.0}));
    QVERIFY(!cache.metadata().get(PhotoKey{"/p/a.jpg", 10, 5.5}));

    // A photo that yielded nothing must still be a hit, distinct from one never stored.
    PhotoMetadata bare;
    cache.metadata().put(PhotoKey{"/p/b.jpg", 1, 1.0}, bare);
    QCOMPARE(cache.metadata().get(PhotoKey{"/p/b.jpg", 1, 1.0}), std::optional<PhotoMetadata>(bare));

    // A model change clears results; what the files say stays.
    cache.results().clear();
    QVERIFY(!cache.get_result("/p/a.jpg", 10, 5.0));
    QCOMPARE(cache.metadata().get(PhotoKey{"/p/a.jpg", 10, 5.0}), std::optional<PhotoMetadata>(md));
}

void TestMetadata::old_cache_opens_and_fills_lazily()
{
    QTemporaryDir dir;
    const QString db_path = dir.filePath("cache.db");
    const QString photo = test::write_exif_jpeg(dir.filePath("old.jpg"), {{"Exif.Photo.DateTimeOriginal", "2021:01:02 03:04:05"},
                                                              {"Exif.Image.Model", "Old Cam"}});
    const QFileInfo fi(photo);
    // Seconds with a fraction, as the cache keys expect. The six decimals used in the INSERT below
    // keep the milliseconds; the default number format would round to six significant digits and
    // the lookup would miss.
    const double mtime = fi.lastModified().toMSecsSinceEpoch() / 1000.0;
    {
        // The schema as it was before metadata was kept.
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(db_path).constData(), &db), SQLITE_OK);
        const QByteArray sql =
            "CREATE TABLE results (path TEXT PRIMARY KEY, size INTEGER, mtime REAL, category TEXT, max_conf REAL, "
            "detections TEXT, scanned_at REAL, manual INTEGER DEFAULT 0);"
            "CREATE TABLE thumbs (path TEXT PRIMARY KEY, mtime REAL, blob BLOB, touched REAL);"
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
            "INSERT INTO meta VALUES ('model_id', 'm@v1');"
            "INSERT INTO results VALUES ('" + photo.toUtf8() + "', " + QByteArray::number(fi.size()) + ", " +
            QByteArray::number(mtime, 'f', 6) + ", 'person', 0.8, '[]', 0, 1);";
        QCOMPARE(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        // Closed before ThumbCache opens the same file, so the old schema is all it finds there.
        sqlite3_close(db);
    }
    ThumbCache cache(db_path);
    QVERIFY(cache.recovered_from().isEmpty());
    const auto kept = cache.get_result(photo, fi.size(), mtime);
    QVERIFY(kept);
    QCOMPARE(kept->category, QStringLiteral("person"));
    QVERIFY(kept->manual);
    QCOMPARE(cache.get_meta("model_id"), std::optional<QString>("m@v1"));
    // Opening the old cache does not read metadata for the rows it holds; the entry appears only
    // once cached_metadata is asked for it.
    QVERIFY(!cache.metadata().get(PhotoKey{photo, fi.size(), mtime}));

    const PhotoMetadata filled = cached_metadata(&cache, photo, fi.size(), mtime);
    QCOMPARE(filled.model, QStringLiteral("Old Cam"));
    QCOMPARE(cache.metadata().get(PhotoKey{photo, fi.size(), mtime}), std::optional<PhotoMetadata>(filled));
    // Later reads come from the cache even when the file is gone.
    QVERIFY(QFile::remove(photo));
    QCOMPARE(cached_metadata(&cache, photo, fi.size(), mtime).time_text(), QStringLiteral("2021-01-02T03:04:05"));
}

// Runs with a QCoreApplication, so no display is needed. The moc include must follow because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestMetadata)
#include "test_metadata.moc"
