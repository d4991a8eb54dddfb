/*
 * Tests ThumbCache, an SQLite-backed store for detection results, hand-set labels, thumbnails,
 * photo metadata and plain values, by calling it and then looking at the file it wrote. RawDb
 * supplies the second view: it is a separate connection, so it sees what the cache has committed
 * and can also plant old rows, strange values or locks. Several tests prepare a file first (an
 * earlier or later layout, overwritten pages, a full disk) and check what opening it or the next
 * call does. Inner scopes and close() calls matter, because a connection has to be gone before its
 * file is compared, damaged or reopened. Data slots supply rows for the test of the same name,
 * which runs once per row.
 */
#include "core/store/thumbcache.h"
#include "full_disk.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sqlite3.h>

#include <functional>
#include <memory>

using namespace bw;

namespace {

// A second, independent connection for arranging and inspecting raw rows.
class RawDb {
public:
    // sqlite3_open creates the database when the path has no file, which
    // migrates_the_layout_without_marks relies on to build an old cache from nothing.
    explicit RawDb(const QString &path)
    {
#ifdef _WIN32
        // SQLite takes UTF-8 names on Windows, not the ANSI code page.
        sqlite3_open(path.toUtf8().constData(), &m_db);
#else
        // encodeName yields the bytes the system uses for file names, so a non-ASCII path leads to
        // the same file the cache created.
        sqlite3_open(QFile::encodeName(path).constData(), &m_db);
#endif
        // A lock held by the cache's own connection is waited for up to 5 seconds instead of
        // failing the statement at once with SQLITE_BUSY.
        sqlite3_busy_timeout(m_db, 5000);
    }
    ~RawDb() { sqlite3_close(m_db); }
    // The object owns the connection; a copy would close the same handle a second time.
    RawDb(const RawDb &) = delete;
    RawDb &operator=(const RawDb &) = delete;

    // Runs several statements separated by semicolons and stops at the first that fails, so true
    // means the whole string was executed.
    bool exec(const char *sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    // First column of the first row as text; "<none>" when there is no row, "<null>" for NULL.
    QString scalar(const char *sql, const QString &arg = QString())
    {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr) != SQLITE_OK)
            return QStringLiteral("<error>");
        // Converted before binding because the length SQLite wants is in bytes, not in QChars.
        const QByteArray a = arg.toUtf8();
        // The argument is bound only if the statement has a placeholder, so plain queries can
        // leave it out.
        if (sqlite3_bind_parameter_count(s) > 0)
            sqlite3_bind_text(s, 1, a.constData(), int(a.size()), SQLITE_TRANSIENT);
        QString out = QStringLiteral("<none>");
        if (sqlite3_step(s) == SQLITE_ROW) {
            const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
            // SQLite converts numbers to text here, which is why counts are compared with strings
            // such as "7" and a REAL of 5 reads as "5.0". The text belongs to the statement and
            // has to be copied before the finalize below.
            out = t ? QString::fromUtf8(t) : QStringLiteral("<null>");
        }
        sqlite3_finalize(s);
        return out;
    }

    // Lends the connection to a test that prepares its own statement; RawDb still closes it.
    sqlite3 *handle() const { return m_db; }

private:
    sqlite3 *m_db = nullptr;
};

// Sets the four fields the tests compare; others, such as frame_time, keep their defaults.
Detection det(const QString &label, double conf, std::array<double, 4> box, double area)
{
    Detection d;
    d.label = label;
    d.conf = conf;
    d.box = box;
    d.area_ratio = area;
    return d;
}

}  // namespace

// Qt Test runs the private slots as test functions; a slot ending in _data is not a test itself
// but fills the table that QFETCH reads in its namesake.
class TestThumbCache : public QObject {
    Q_OBJECT

private:
    // One directory serves the whole run and is removed with the object. Tests that use db_path
    // therefore need a file name of their own, and a data-driven test meets the file of its
    // previous row again unless it removes it.
    QTemporaryDir m_tmp;
    QString db_path(const char *name) const { return m_tmp.filePath(QString::fromLatin1(name)); }

private slots:
    void creates_data_dir_and_database();
    void result_validity_data();
    void result_validity();
    void detections_round_trip_and_layout();
    void json_numbers_data();
    void json_numbers();
    void broken_detections_column_still_hits_data();
    void broken_detections_column_still_hits();
    void labels_win_and_outlive_results();
    void results_per_model();
    void results_of_models_long_left_are_pruned();
    void migrates_the_single_model_layout();
    void migrates_the_layout_without_marks();
    void clear_results_keeps_thumbs_and_meta();
    void thumb_hit_miss_and_touch();
    void eviction_drops_least_recently_used();
    void meta_values();
    void garbage_file_is_set_aside_data();
    void garbage_file_is_set_aside();
    void damage_past_first_page_recovers();
    void large_file_is_checked_aside();
    void busy_write_fails_until_the_lock_goes();
    void failed_commit_is_an_error_data();
    void failed_commit_is_an_error();
    void later_layout_data();
    void later_layout();
    void writes_of_every_store_join_the_batch();
    void calls_after_close_fail();
    void concurrent_callers();
    void names_that_are_not_utf8_keep_their_own_rows();
};

void TestThumbCache::creates_data_dir_and_database()
{
    // Accented and Chinese characters plus a space check that the name reaches SQLite in the right
    // encoding; a wrong conversion would create a file under another name and fail the isFile
    // check.
    const QString path = m_tmp.filePath(QStringLiteral("fr\u00e9sh \u7f13\u5b58.db"));
    ThumbCache cache(path);
    // The data directory has to exist after construction even though this database lies elsewhere.
    QVERIFY(QFileInfo(CACHE_DIR).isDir());
    QVERIFY(QFileInfo(path).isFile());
    QVERIFY(cache.recovered_from().isEmpty());
    RawDb raw(path);
    // WAL mode is recorded in the database file, so a second connection reports it too.
    QCOMPARE(raw.scalar("PRAGMA journal_mode"), QStringLiteral("wal"));
    // Counts tables of the whole schema, indexes excluded; adding or dropping a table means
    // changing this number.
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), QStringLiteral("7"));
    QCOMPARE(raw.scalar("PRAGMA user_version"), QStringLiteral("1"));
}

void TestThumbCache::result_validity_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<double>("mtime_delta");
    QTest::addColumn<bool>("hit");

    const QString p = QStringLiteral("/card/DCIM/IMG_0001.JPG");
    QTest::newRow("same state") << p << qint64(1000) << 0.0 << true;
    // Doubles near 1.7e9 are 2^-22 s (about 0.24 us) apart, so adding 0.6 us really moves the time
    // by three steps, about 0.72 us. That is still inside the 1 us tolerance, while the 3 us row
    // lands clearly outside it.
    QTest::newRow("mtime within 1us") << p << qint64(1000) << 0.6e-6 << true;
    QTest::newRow("mtime within 1us, earlier") << p << qint64(1000) << -0.6e-6 << true;
    QTest::newRow("mtime moved 3us") << p << qint64(1000) << 3e-6 << false;
    QTest::newRow("mtime moved 1s") << p << qint64(1000) << -1.0 << false;
    QTest::newRow("size changed") << p << qint64(1001) << 0.0 << false;
    // Paths are compared exactly, letter case included, so this counts as another photo.
    QTest::newRow("other letter case") << QStringLiteral("/card/dcim/IMG_0001.JPG") << qint64(1000) << 0.0 << false;
    QTest::newRow("unknown path") << QStringLiteral("/card/DCIM/IMG_0002.JPG") << qint64(1000) << 0.0 << false;
}

void TestThumbCache::result_validity()
{
    QFETCH(QString, path);
    QFETCH(qint64, size);
    QFETCH(double, mtime_delta);
    QFETCH(bool, hit);

    ThumbCache cache(db_path("validity.db"));
    const double mtime = 1700000000.123456;
    // The file is shared by all data rows; the same path is put again each time, so the lookup
    // below meets this result whatever ran before.
    cache.put_result(QStringLiteral("/card/DCIM/IMG_0001.JPG"), 1000, mtime, QStringLiteral("animal"), 0.87,
                     {det(QStringLiteral("animal"), 0.87, {1, 2, 3, 4}, 0.25)});
    const auto r = cache.get_result(path, size, mtime + mtime_delta);
    QCOMPARE(r.has_value(), hit);
    // A miss is an empty optional, so its fields may be read only on a hit.
    if (hit) {
        QCOMPARE(r->category, QStringLiteral("animal"));
        QCOMPARE(r->max_conf, 0.87);
        QCOMPARE(r->detections.size(), 1);
        QVERIFY(!r->manual);
    }
}

void TestThumbCache::detections_round_trip_and_layout()
{
    const QString path = db_path("layout.db");
    ThumbCache cache(path);
    // The second label holds a non-ASCII letter, a quote and a newline, the characters that need
    // escaping in the stored JSON.
    const Detections dets = {det(QStringLiteral("person"), 0.9, {10.5, 20, 30.25, 40}, 0.125),
                             det(QStringLiteral("b\u00e4r\"\n"), 0.5, {0, 0, 1, 1}, 1.0)};
    cache.put_result(QStringLiteral("/p/\u00e4.jpg"), 5, 1.5, QStringLiteral("person"), 0.9, dets);

    RawDb raw(path);
    QCOMPARE(raw.scalar("SELECT detections FROM model_results WHERE path=?", QStringLiteral("/p/\u00e4.jpg")),
             QStringLiteral("[{\"label\": \"person\", \"conf\": 0.9, \"box\": [10.5, 20.0, 30.25, 40.0], "
                            "\"area_ratio\": 0.125}, {\"label\": \"b\\u00e4r\\\"\\n\", \"conf\": 0.5, "
                            "\"box\": [0.0, 0.0, 1.0, 1.0], \"area_ratio\": 1.0}]"));

    const auto r = cache.get_result(QStringLiteral("/p/\u00e4.jpg"), 5, 1.5);
    QVERIFY(r);
    QCOMPARE(r->detections.size(), 2);
    QCOMPARE(r->detections[1].label, QStringLiteral("b\u00e4r\"\n"));
    QCOMPARE(r->detections[0].box[2], 30.25);
    QCOMPARE(r->detections[0].area_ratio, 0.125);

    // No detections are stored as an empty JSON array, not as NULL or an empty string.
    cache.put_result(QStringLiteral("/p/empty.jpg"), 5, 1.5, QStringLiteral("empty"), 0.0, {});
    QCOMPARE(raw.scalar("SELECT detections FROM model_results WHERE path=?", QStringLiteral("/p/empty.jpg")),
             QStringLiteral("[]"));
}

void TestThumbCache::json_numbers_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole") << 3.0 << "3.0";
    QTest::newRow("zero") << 0.0 << "0.0";
    QTest::newRow("negative") << -0.5 << "-0.5";
    QTest::newRow("shortest") << 0.1 << "0.1";
    // Sixteen digits have to survive, because json_numbers compares the value read back for exact
    // equality.
    QTest::newRow("many digits") << 0.8734512329101562 << "0.8734512329101562";
    // The next four rows pin where notation changes: 0.0001 stays fixed while 0.00001234 gets an
    // exponent of at least two digits, and sixteen digits before the point stay fixed while 1e16
    // becomes "1e+16" without ".0".
    QTest::newRow("small fixed") << 0.0001 << "0.0001";
    QTest::newRow("small exponent") << 0.00001234 << "1.234e-05";
    QTest::newRow("large fixed") << 1234567890123456.0 << "1234567890123456.0";
    QTest::newRow("large exponent") << 1e16 << "1e+16";
}

void TestThumbCache::json_numbers()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    // The value travels as the confidence; box and area ratio are fixed numbers that do not take
    // part in the check.
    const QByteArray json = detections_to_json({det(QStringLiteral("animal"), value, {0, 0, 0, 0}, 1.0)});
    // The trailing comma makes the match cover the whole number; without it "0.1" would also be
    // found in "0.12".
    QVERIFY2(json.contains("\"conf\": " + text.toLatin1() + ","), json.constData());
    // value(0) gives a default Detection if parsing returned an empty list, where indexing would
    // be out of range.
    QCOMPARE(detections_from_json(json).value(0).conf, value);
}

void TestThumbCache::broken_detections_column_still_hits_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("count");
    // The count is how many detections should be read back. Text that is missing, empty, cut off
    // or not an array gives none, whereas an array entry with missing fields is kept and filled
    // with defaults. The updates need no WHERE, as the table holds a single row.
    QTest::newRow("null") << "UPDATE model_results SET detections=NULL" << 0;
    QTest::newRow("empty") << "UPDATE model_results SET detections=''" << 0;
    QTest::newRow("not json") << "UPDATE model_results SET detections='[{\"label\": '" << 0;
    QTest::newRow("json object") << "UPDATE model_results SET detections='{\"a\": 1}'" << 0;
    QTest::newRow("missing fields") << "UPDATE model_results SET detections='[{\"label\": \"animal\"}]'" << 1;
}

void TestThumbCache::broken_detections_column_still_hits()
{
    QFETCH(QString, sql);
    QFETCH(int, count);
    const QString path = db_path("broken.db");
    // Each data row starts from a new file instead of the one the previous row altered.
    QFile::remove(path);
    ThumbCache cache(path);
    cache.put_result(QStringLiteral("/a.jpg"), 7, 2.0, QStringLiteral("review"), 0.4,
                     {det(QStringLiteral("animal"), 0.4, {1, 1, 2, 2}, 0.5)});
    {
        // The cache stays open during this edit, so the lookup afterwards has to take the changed
        // column from the database.
        RawDb raw(path);
        QVERIFY(raw.exec(sql.toUtf8().constData()));
    }
    // Category and confidence have columns of their own, so an unreadable detections column must
    // not turn the hit into a miss.
    const auto r = cache.get_result(QStringLiteral("/a.jpg"), 7, 2.0);
    QVERIFY(r);
    QCOMPARE(r->category, QStringLiteral("review"));
    QCOMPARE(r->max_conf, 0.4);
    QCOMPARE(r->detections.size(), count);
    if (count) {
        // Defaults for fields absent from the JSON: confidence 0 and an area ratio of 1.
        QCOMPARE(r->detections[0].conf, 0.0);
        QCOMPARE(r->detections[0].area_ratio, 1.0);
    }
}

// A label wins over the model's result, outlives new results of any model
// and belongs to the file it was made for.
void TestThumbCache::labels_win_and_outlive_results()
{
    ThumbCache cache(db_path("labels.db"));
    const PhotoKey x{QStringLiteral("/x.jpg"), 1, 1.0};
    cache.results().put(x, QStringLiteral("m1"),
                        CachedResult{QStringLiteral("review"), 0.3, {det(QStringLiteral("animal"), 0.3, {0, 0, 5, 5}, 0.1)},
                                     false, QString()});
    cache.labels().set(x, QStringLiteral("animal"));
    // get_result on the cache combines the mark with the model's result, while results().get
    // further down returns the model's verdict alone.
    auto r = cache.get_result(x, QStringLiteral("m1"));
    QVERIFY(r && r->manual);
    QCOMPARE(r->category, QStringLiteral("animal"));
    // The mark replaces the category only; confidence and boxes still come from the model's
    // result.
    QCOMPARE(r->max_conf, 0.3);
    QCOMPARE(r->detections.size(), 1);
    QCOMPARE(cache.results().get(x, QStringLiteral("m1"))->category, QStringLiteral("review"));

    // A new result, of this model or another, leaves the mark alone.
    cache.results().put(x, QStringLiteral("m1"), CachedResult{QStringLiteral("empty"), 0.0, {}, false, QString()});
    QCOMPARE(cache.get_result(x, QStringLiteral("m1"))->category, QStringLiteral("animal"));
    // Model m2 has no result for this photo, so the hit comes from the mark alone and carries no
    // detections.
    r = cache.get_result(x, QStringLiteral("m2"));
    QVERIFY(r && r->manual && r->detections.isEmpty());
    QCOMPARE(r->category, QStringLiteral("animal"));

    // The same name with other content is another photo; the same file again keeps it.
    QVERIFY(!cache.labels().get(PhotoKey{x.path, 2, 1.0}));
    QVERIFY(!cache.labels().get(PhotoKey{x.path, 1, 2.0}));
    // Marks use the same tolerance as results: half a microsecond of difference still means the
    // same file.
    QCOMPARE(cache.labels().get(PhotoKey{x.path, 1, 1.0 + 0.5e-6}), std::optional<QString>(QStringLiteral("animal")));

    // Only what the keys set is taken.
    cache.labels().set(x, QStringLiteral("review"));
    // Neither call throws; both categories are ignored and the earlier mark stays, as the next
    // check shows.
    cache.labels().set(x, QStringLiteral("unreadable"));
    QCOMPARE(cache.labels().get(x), std::optional<QString>(QStringLiteral("animal")));

    // clear() takes just the path and returns whether there was a mark to remove, hence true and
    // then false.
    QVERIFY(cache.labels().clear(x.path));
    QVERIFY(!cache.labels().clear(x.path));
    // With the mark gone, m1 shows its latest stored result, "empty", which replaced the first
    // "review"; m2 never had one and is a miss again.
    r = cache.get_result(x, QStringLiteral("m1"));
    QVERIFY(r && !r->manual);
    QCOMPARE(r->category, QStringLiteral("empty"));
    QVERIFY(!cache.get_result(x, QStringLiteral("m2")));
}

// Each model keeps its own results; switching the current model changes
// which ones the task sees, not what is stored.
void TestThumbCache::results_per_model()
{
    const QString path = db_path("models.db");
    const PhotoKey p{QStringLiteral("/card/p.jpg"), 10, 2.0};
    {
        ThumbCache cache(path);
        // A new cache names no model; results put in that state are stored under the empty string.
        QVERIFY(cache.current_model().isEmpty());
        cache.use_model(QStringLiteral("coco|plain@v1"));
        cache.put_result(p.path, p.size, p.mtime, QStringLiteral("person"), 0.8, {});
        cache.use_model(QStringLiteral("coco|closer@v1"));
        // The photo has a result under the first model, but under the newly current one it is
        // still a miss.
        QVERIFY(!cache.get_result(p.path, p.size, p.mtime));
        cache.put_result(p.path, p.size, p.mtime, QStringLiteral("animal"), 0.6, {});
        cache.use_model(QStringLiteral("coco|plain@v1"));
        QCOMPARE(cache.get_result(p.path, p.size, p.mtime)->category, QStringLiteral("person"));
    }
    // Opened again from the file, so the current model and both results must have been stored, not
    // just held in memory.
    ThumbCache cache(path);
    QCOMPARE(cache.current_model(), QStringLiteral("coco|plain@v1"));
    QCOMPARE(cache.results().get(p, QStringLiteral("coco|closer@v1"))->category, QStringLiteral("animal"));
    QCOMPARE(cache.results().get(p, QStringLiteral("coco|plain@v1"))->max_conf, 0.8);
    QVERIFY(!cache.results().get(p, QStringLiteral("other")));
}

// Results of models not switched to among the last KEPT_MODELS are pruned;
// the models still kept keep every result, and marks are never pruned.
void TestThumbCache::results_of_models_long_left_are_pruned()
{
    const QString path = db_path("prune.db");
    // With N for KEPT_MODELS, models 0 to N-1 are used in turn, then 0 again, then N. Ordered by
    // last use that is 1, 2, ..., N-1, 0, N: one more than is kept, so model 1 is the one to go.
    ThumbCache cache(path);
    const PhotoKey p{QStringLiteral("/p.jpg"), 1, 1.0};
    cache.labels().set(p, QStringLiteral("vehicle"));
    const auto model = [](int i) { return QStringLiteral("model %1").arg(i); };
    // Asks for one model's own result; going through cache.get_result would hit for every model
    // because of the mark.
    const auto stored = [&](int i) { return cache.results().get(p, model(i)).has_value(); };
    for (int i = 0; i < ResultStore::KEPT_MODELS; ++i) {
        cache.use_model(model(i));
        cache.results().put(p, model(i), CachedResult{QStringLiteral("empty"), 0.0, {}, false, QString()});
        QTest::qSleep(2);  // distinct times of use
    }
    // Back to the first one: it is the most recent again.
    cache.use_model(model(0));
    // Keeps the times of use of model 0 and the next model apart, as in the loop.
    QTest::qSleep(2);
    // Switching is what prunes: no result is put for this model, and still model 1 is gone right
    // after.
    cache.use_model(model(ResultStore::KEPT_MODELS));
    QVERIFY(stored(0));
    QVERIFY(!stored(1));
    for (int i = 2; i < ResultStore::KEPT_MODELS; ++i)
        QVERIFY(stored(i));
    QCOMPARE(cache.labels().get(p), std::optional<QString>(QStringLiteral("vehicle")));
    RawDb raw(path);
    // The model just switched to has its row here although it has no result yet.
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM result_models"), QString::number(ResultStore::KEPT_MODELS));

    // A run that stays with its model writes nothing.
    const QString version = raw.scalar("PRAGMA data_version");
    cache.use_model(model(ResultStore::KEPT_MODELS));
    QCOMPARE(raw.scalar("PRAGMA data_version"), version);
}

// A cache written by the single-model layout: its results become the results
// of the model it named, its hand-set categories become marks, and the rest
// (thumbnails, metadata, values) stays as it was.
void TestThumbCache::migrates_the_single_model_layout()
{
    const QString path = db_path("single.db");
    // Works on a copy, since opening rewrites the file in the new layout and the test data has to
    // stay in the old one.
    QVERIFY(QFile::copy(QFINDTESTDATA("data/cache_single_model.db"), path));
    // QFile::copy carries the source's permissions over, and a read-only source would give a copy
    // that cannot be migrated.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    const QString d = QStringLiteral("/media/card/DCIM/100CAM/");
    // The lone surrogate 0xDCE9 stands for the byte 0xE9 in a name that is not valid UTF-8.
    const QString cafe = QStringLiteral("/media/card/DCIM/100CAM/caf") + QChar(0xDCE9) + QStringLiteral(".jpg");
    // The first opening migrates; the second reads the migrated file and has to give the same
    // answers, so the migration must neither lose anything nor run twice with a different outcome.
    for (int opening = 0; opening < 2; ++opening) {
        ThumbCache cache(path);
        QVERIFY(cache.recovered_from().isEmpty());
        const QString model = cache.current_model();
        QVERIFY2(model.startsWith(QLatin1String("coco-yolox-s.onnx|")), qPrintable(model));

        // The hit needs size and time to match as well as the path, so these numbers have to agree
        // with the rows in the test data.
        const auto one = cache.get_result(PhotoKey{d + "IMG_0001.JPG", 812345, 1700000001.5}, model);
        QVERIFY(one && !one->manual);
        QCOMPARE(one->category, QStringLiteral("animal"));
        QCOMPARE(one->max_conf, 0.91);
        QCOMPARE(one->detections.size(), 2);
        const auto clip = cache.results().get(PhotoKey{d + "CLIP0001.MP4", 5123456, 1700000006.0}, model);
        QVERIFY(clip);
        // A detection in a clip also carries its frame time, which has to come through the
        // migration.
        QCOMPARE(clip->detections.value(0).frame_time, std::optional<double>(3.0));
        QCOMPARE(cache.results().get(PhotoKey{d + "IMG_0004.JPG", 801234, 1700000004.0}, model)->category,
                 QStringLiteral("empty"));

        // Marks, the one over an unreadable photo and the one of a name that is not UTF-8 included.
        const QList<std::pair<PhotoKey, QString>> marks = {
            {PhotoKey{d + "IMG_0002.JPG", 798001, 1700000002.0}, QStringLiteral("empty")},
            {PhotoKey{d + "IMG_0003.JPG", 1024, 1700000003.25}, QStringLiteral("animal")},
            {PhotoKey{cafe, 700000, 1700000005.0}, QStringLiteral("vehicle")}};
        for (const auto &[photo, category] : marks) {
            const auto r = cache.get_result(photo, model);
            QVERIFY2(r && r->manual, qPrintable(photo.path));
            QCOMPARE(r->category, category);
            // The model's own verdict was written over; the photo is detected once more.
            QVERIFY(!cache.results().get(photo, model));
        }

        QVERIFY(cache.thumbs().get(d + "IMG_0001.JPG", 1700000001.5));
        const auto md = cache.metadata().get(PhotoKey{d + "IMG_0001.JPG", 812345, 1700000001.5});
        QVERIFY(md);
        QCOMPARE(md->camera(), QStringLiteral("Browning BTC-8E"));
        QCOMPARE(md->utc_offset, std::optional<int>(60));
    }
    // Opened after the loop, when both caches are closed. The old table is gone, and its six rows
    // are now split: three results (IMG_0001, IMG_0004, CLIP0001) and the three marks listed
    // above.
    RawDb raw(path);
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name='results'"), QStringLiteral("0"));
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM model_results"), QStringLiteral("3"));
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM manual_labels"), QStringLiteral("3"));
}

// Caches from before hand-set categories had no manual column and may name no model.
void TestThumbCache::migrates_the_layout_without_marks()
{
    const QString path = db_path("old.db");
    {
        // This connection leaves user_version at SQLite's default of 0; opening the cache has to
        // bring it to 1, as checked at the end.
        RawDb raw(path);
        QVERIFY(raw.exec("CREATE TABLE results (path TEXT PRIMARY KEY, size INTEGER, mtime REAL, category TEXT, "
                         "max_conf REAL, detections TEXT, scanned_at REAL);"
                         "INSERT INTO results VALUES ('/old.jpg', 10, 3.5, 'person', 0.8, '[]', 0);"));
    }
    ThumbCache cache(path);
    // The old file names no model, and none is set here, so the migrated row has to be found under
    // the same model the cache starts with.
    const auto r = cache.get_result(QStringLiteral("/old.jpg"), 10, 3.5);
    QVERIFY(r);
    QVERIFY(!r->manual);
    QCOMPARE(r->category, QStringLiteral("person"));
    // An older layout is converted and stays writable, unlike a later one, which is opened
    // read-only at best.
    QVERIFY(!cache.read_only());
    RawDb raw(path);
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name='results'"), QStringLiteral("0"));
    QCOMPARE(raw.scalar("PRAGMA user_version"), QStringLiteral("1"));
}

void TestThumbCache::clear_results_keeps_thumbs_and_meta()
{
    ThumbCache cache(db_path("clear.db"));
    cache.put_result(QStringLiteral("/a.jpg"), 1, 1.0, QStringLiteral("empty"), 0.0, {});
    cache.thumbs().put(QStringLiteral("/a.jpg"), 1.0, QByteArray("jpeg"));
    cache.labels().set(PhotoKey{QStringLiteral("/b.jpg"), 1, 1.0}, QStringLiteral("person"));
    cache.set_meta(QStringLiteral("model_id"), QStringLiteral("coco-yolox-s.onnx@v1"));
    // Drops the models' results only. The hit for /b.jpg afterwards comes from its mark, as no
    // result was put for that photo.
    cache.results().clear();
    QVERIFY(!cache.get_result(QStringLiteral("/a.jpg"), 1, 1.0));
    QCOMPARE(cache.get_result(QStringLiteral("/b.jpg"), 1, 1.0)->category, QStringLiteral("person"));
    QCOMPARE(cache.thumbs().get(QStringLiteral("/a.jpg"), 1.0).value_or(QByteArray()), QByteArray("jpeg"));
    QCOMPARE(cache.get_meta(QStringLiteral("model_id")).value_or(QString()), QStringLiteral("coco-yolox-s.onnx@v1"));
}

void TestThumbCache::thumb_hit_miss_and_touch()
{
    const QString path = db_path("thumbs.db");
    ThumbCache cache(path);
    // The length is given because the data contains zero bytes, at which a plain C string would
    // end: 3 + 8 + 3 = 14.
    const QByteArray jpeg("\xff\xd8\x00 binary \x00\xff\xd9", 14);
    cache.thumbs().put(QStringLiteral("/t.jpg"), 100.25, jpeg);
    RawDb raw(path);
    // A time far in the past, so it is plain whether a later call has refreshed it.
    QVERIFY(raw.exec("UPDATE thumbs SET touched=5"));

    // Off by 0.01 s, so a miss; a miss must leave the time of use alone.
    QVERIFY(!cache.thumbs().get(QStringLiteral("/t.jpg"), 100.26));
    QCOMPARE(raw.scalar("SELECT touched FROM thumbs"), QStringLiteral("5.0"));
    QVERIFY(!cache.thumbs().get(QStringLiteral("/other.jpg"), 100.25));

    QCOMPARE(cache.thumbs().get(QStringLiteral("/t.jpg"), 100.25 + 0.5e-6).value_or(QByteArray()), jpeg);
    // A hit writes the current time in seconds since 1970, which is far above 1e9.
    QVERIFY(raw.scalar("SELECT touched FROM thumbs").toDouble() > 1e9);
}

void TestThumbCache::eviction_drops_least_recently_used()
{
    const QString path = db_path("evict.db");
    ThumbCache cache(path);
    {
        // Fill to the limit in one transaction, oldest first (touched = row number).
        RawDb raw(path);
        // Without the transaction each insert would be a commit of its own, which is slow for this
        // many rows.
        QVERIFY(raw.exec("BEGIN"));
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(raw.handle(), "INSERT INTO thumbs (path,mtime,blob,touched) VALUES (?,1.0,x'00',?)", -1,
                           &s, nullptr);
        for (int i = 0; i < THUMB_LRU_MAX; ++i) {
            const QByteArray p = "/p" + QByteArray::number(i);
            // SQLITE_TRANSIENT makes SQLite copy the name, as p is gone after this pass of the
            // loop.
            sqlite3_bind_text(s, 1, p.constData(), int(p.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(s, 2, i);
            sqlite3_step(s);
            // Makes the statement ready for the next row; the bindings are then overwritten.
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
        QVERIFY(raw.exec("COMMIT"));
    }
    // A recently shown old thumbnail must survive the eviction.
    QVERIFY(cache.thumbs().get(QStringLiteral("/p0"), 1.0));

    // Replacing a thumbnail at the limit adds no row, so nothing is evicted.
    RawDb raw(path);
    // Also renews the time of use of /p5, which is why it survives the eviction below.
    cache.thumbs().put(QStringLiteral("/p5"), 1.0, QByteArray("r"));
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM thumbs"), QString::number(THUMB_LRU_MAX));

    // The first row over the limit; adding it triggers the eviction.
    cache.thumbs().put(QStringLiteral("/new"), 1.0, QByteArray("n"));

    // A tenth of the limit goes in one sweep, so that not every later insert has to evict. With a
    // limit of 20000, 2000 of 20001 rows go and 18001 stay.
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM thumbs"), QString::number(THUMB_LRU_MAX + 1 - THUMB_LRU_MAX / 10));
    // The 2000 oldest are rows 1 to 2001 without the renewed row 5, so /p2001 is the last to go
    // and /p2002 the first to stay.
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM thumbs WHERE path IN ('/new','/p0','/p5','/p2002','/p19999')"),
             QStringLiteral("5"));
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM thumbs WHERE path IN ('/p1','/p1000','/p2000','/p2001')"), QStringLiteral("0"));

    // Below the limit nothing more is evicted.
    cache.thumbs().put(QStringLiteral("/new2"), 1.0, QByteArray("n"));
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM thumbs"), QString::number(THUMB_LRU_MAX + 2 - THUMB_LRU_MAX / 10));
}

void TestThumbCache::meta_values()
{
    ThumbCache cache(db_path("meta.db"));
    // A missing key gives an empty optional, or the default if the caller passes one.
    QVERIFY(!cache.get_meta(QStringLiteral("model_id")));
    QCOMPARE(cache.get_meta(QStringLiteral("model_id"), QStringLiteral("none")).value_or(QString()),
             QStringLiteral("none"));
    // Numbers are accepted but come back as text.
    cache.set_meta(QStringLiteral("n"), 42);
    cache.set_meta(QStringLiteral("x"), 0.5);
    QCOMPARE(cache.get_meta(QStringLiteral("n")).value_or(QString()), QStringLiteral("42"));
    QCOMPARE(cache.get_meta(QStringLiteral("x")).value_or(QString()), QStringLiteral("0.5"));
    // A second value under the same key replaces the first, and the default passed below is
    // ignored because the key exists.
    cache.set_meta(QStringLiteral("n"), QStringLiteral("\u6a21\u578b"));
    QCOMPARE(cache.get_meta(QStringLiteral("n"), QStringLiteral("d")).value_or(QString()),
             QStringLiteral("\u6a21\u578b"));
}

void TestThumbCache::garbage_file_is_set_aside_data()
{
    QTest::addColumn<bool>("sqlite_header");
    QTest::addColumn<bool>("with_wal");
    QTest::newRow("garbage with its -wal") << false << true;
    QTest::newRow("sqlite header, damaged body") << true << false;
}

void TestThumbCache::garbage_file_is_set_aside()
{
    QFETCH(bool, sqlite_header);
    QFETCH(bool, with_wal);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cache.db"));
    // The 15 characters plus the terminating zero make up the 16-byte magic at the start of an
    // SQLite file, so the damage is not evident from the header.
    QByteArray garbage = sqlite_header ? QByteArray("SQLite format 3", 16) : QByteArray();
    // Repeatable bytes that vary along the file, so the comparison after the move would notice
    // shifted or missing content.
    for (int i = 0; i < 5000; ++i)
        garbage += char((i * 7919) % 251);
    QStringList files = {path};
    if (with_wal)
        files << path + QStringLiteral("-wal");
    // The file object ends with each pass, which closes and flushes the file before the cache
    // opens it.
    for (const QString &name : files) {
        QFile f(name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(garbage);
    }

    ThumbCache cache(path);
    const QString aside = cache.recovered_from();
    QVERIFY(aside.startsWith(path + QStringLiteral(".damaged-")));
    // Said once, naming where the file went.
    const QStringList notices = cache.take_notices();
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices[0].contains(QDir::toNativeSeparators(aside)), qPrintable(notices[0]));
    QVERIFY(cache.take_notices().isEmpty());
    // The -wal file moves along under the matching name; left behind, it would lie beside the new
    // database under the very name SQLite reads as its journal.
    QStringList moved = {aside};
    if (with_wal)
        moved << aside + QStringLiteral("-wal");
    for (const QString &name : moved) {
        QFile f(name);
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(name));
        // Set aside means moved unchanged: the old bytes have to be there in full.
        QCOMPARE(f.readAll(), garbage);
    }
    cache.put_result(QStringLiteral("/a.jpg"), 1, 1.0, QStringLiteral("empty"), 0.0, {});
    QVERIFY(cache.get_result(QStringLiteral("/a.jpg"), 1, 1.0));
}

// Pages 2 and 3 overwritten: the header is fine, so only a page check finds it,
// at open or at the first call that reads the page. Either way the run goes on
// with a fresh cache.
void TestThumbCache::damage_past_first_page_recovers()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cache.db"));
    {
        ThumbCache cache(path);
        // Enough rows to spread the database over more pages than the ones overwritten below.
        for (int i = 0; i < 400; ++i)
            cache.put_result(QStringLiteral("/card/%1.jpg").arg(i), 1, 1.0, QStringLiteral("empty"), 0.0, {});
        // Closing the last connection moves the journal's content into the main file, so the bytes
        // overwritten next are the ones that count.
        cache.close();
    }
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // With pages of 4096 bytes this is the start of page 2; page 1, which holds the header,
        // stays intact.
        QVERIFY(f.seek(4096));
        f.write(QByteArray(2 * 4096, '\x5a'));
    }
    ThumbCache cache(path);
    QVERIFY(cache.recovered_from().startsWith(path + QStringLiteral(".damaged-")));
    // The fresh cache does not take over rows from the damaged file, so this photo has to be
    // detected again.
    QVERIFY(!cache.get_result(QStringLiteral("/card/1.jpg"), 1, 1.0));
    cache.put_result(QStringLiteral("/card/1.jpg"), 1, 1.0, QStringLiteral("animal"), 0.9, {});
    QCOMPARE(cache.get_result(QStringLiteral("/card/1.jpg"), 1, 1.0)->category, QStringLiteral("animal"));
}

// A large file opens without reading every page; the check runs on another
// connection and damage it finds heals at the next call, even one that never
// reads the damaged pages.
void TestThumbCache::large_file_is_checked_aside()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cache.db"));
    {
        ThumbCache cache(path);
        cache.set_meta(QStringLiteral("k"), QStringLiteral("v"));
        // Blobs of 12000 bytes do not fit a 4096-byte page and continue on further pages, which
        // gives the file a long tail of thumbnail data.
        for (int i = 0; i < 40; ++i)
            cache.thumbs().put(QStringLiteral("/card/%1.jpg").arg(i), 1.0, QByteArray(12000, char('a' + i % 26)));
        cache.close();
    }
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // Overwrites the last three pages, which reading the value "k" does not touch.
        QVERIFY(f.seek(f.size() - 3 * 4096));
        f.write(QByteArray(3 * 4096, '\x5a'));
    }
    const QString small = dir.filePath(QStringLiteral("small.db"));
    // Copied after the damage, so both openings below face the same broken file.
    QVERIFY(QFile::copy(path, small));
    {
        // Checked while opening, a small file is set aside at once.
        ThumbCache cache(small);
        QVERIFY(cache.recovered_from().startsWith(small + QStringLiteral(".damaged-")));
    }

    // The 0 makes this file count as large whatever its size, so the constructor returns before
    // the damage is known.
    ThumbCache cache(path, 0);
    QVERIFY(cache.recovered_from().isEmpty());
    // Without waiting, the next call could run before the check has ended and still return "v".
    cache.wait_for_page_check();
    // This call does the healing: it sets the file aside and answers from the new, empty cache, so
    // the stored "v" is gone.
    QCOMPARE(cache.get_meta(QStringLiteral("k")), std::nullopt);
    QVERIFY(cache.recovered_from().startsWith(path + QStringLiteral(".damaged-")));
    const QStringList notices = cache.take_notices();
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices[0].contains(QDir::toNativeSeparators(cache.recovered_from())), qPrintable(notices[0]));
    cache.put_result(QStringLiteral("/card/1.jpg"), 1, 1.0, QStringLiteral("animal"), 0.9, {});
    QVERIFY(cache.get_result(QStringLiteral("/card/1.jpg"), 1, 1.0));
}

// Another process holding the write lock costs one wait; after it every
// write fails at once, none is skipped as if done, and the first write after
// the lock went goes through.
void TestThumbCache::busy_write_fails_until_the_lock_goes()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cache.db"));
    ThumbCache cache(path);
    RawDb other(path);
    // BEGIN IMMEDIATE takes the write lock at once, before anything is written, and holds it until
    // the COMMIT below.
    QVERIFY(other.exec("BEGIN IMMEDIATE"));

    QVERIFY_THROWS_EXCEPTION(CacheError, cache.put_result(QStringLiteral("/a.jpg"), 1, 1.0, QStringLiteral("empty"),
                                                          0.0, {}));
    // Set by the failed write; while it holds, further writes skip the wait but still throw.
    QVERIFY(cache.writes_paused());
    const PhotoKey c{QStringLiteral("/c.jpg"), 1, 1.0};
    // One write for each kind of store. The names serve as failure messages, and the lambdas refer
    // to the cache and key above.
    const QList<std::pair<const char *, std::function<void()>>> writes = {
        {"put_result", [&] { cache.put_result(c.path, c.size, c.mtime, QStringLiteral("empty"), 0.0, {}); }},
        {"set_label", [&] { cache.labels().set(c, QStringLiteral("animal")); }},
        {"clear_results", [&] { cache.results().clear(); }},
        {"put_metadata", [&] { cache.metadata().put(c, PhotoMetadata()); }},
        {"put_thumb", [&] { cache.thumbs().put(c.path, c.mtime, QByteArray("x")); }},
        {"set_meta", [&] { cache.set_meta(QStringLiteral("k"), QStringLiteral("v")); }},
    };
    QElapsedTimer clock;
    clock.start();
    for (int round = 0; round < 5; ++round) {
        for (const auto &[name, write] : writes) {
            bool threw = false;
            try {
                write();
            } catch (const CacheError &) {
                threw = true;
            }
            QVERIFY2(threw, name);
        }
    }
    // Thirty failed writes have to fit into one second, which shows that they do not each wait for
    // the lock again.
    QVERIFY(clock.elapsed() < 1000);
    // Reads still work while another process writes (WAL).
    QVERIFY(!cache.get_result(QStringLiteral("/a.jpg"), 1, 1.0));
    // The connection that holds the lock adds a row under the empty model name, the one this cache
    // reads as it has no current model, and then releases the lock.
    QVERIFY(other.exec("INSERT INTO model_results (path, model, size, mtime, category) VALUES ('/c.jpg', '', 1, 1.0, "
                       "'person'); COMMIT"));

    // No reopening or reset is needed: the first write that succeeds also ends the pause.
    cache.labels().set(c, QStringLiteral("animal"));
    QVERIFY(!cache.writes_paused());
    const std::optional<CachedResult> r = cache.get_result(c.path, c.size, c.mtime);
    QVERIFY(r && r->manual);
    QCOMPARE(r->category, QStringLiteral("animal"));
    // Removes the row the other connection wrote, so the clear acts on the file and not just on
    // this cache's own writes.
    cache.results().clear();
    QVERIFY(!cache.results().get(c, QString()));
}

void TestThumbCache::failed_commit_is_an_error_data()
{
    QTest::addColumn<QString>("write");
    // The rows differ in what ends the transaction: the batch's own commit, a single write, or a
    // mark that commits the batch open around it.
    QTest::newRow("a batch of results") << "batch";
    QTest::newRow("a mark") << "mark";
    QTest::newRow("a mark while a batch is open") << "mark in batch";
}

// On a full disk the commit fails: that is an error with the reason, whether
// the batch or the write ends it, and nothing of it is in the file.
void TestThumbCache::failed_commit_is_an_error()
{
#ifdef _WIN32
    QSKIP("fills a small mounted file system, which Windows does not have");
#else
    QFETCH(QString, write);
    test::FullDisk disk;
    // Mounting a file system may not be possible here; the test is then skipped, not failed.
    if (!disk.mounted())
        QSKIP("needs a small file system, which this system cannot mount here");
    ThumbCache cache(disk.path() + QStringLiteral("/cache.db"));
    // Frames in the journal already, so the next commit has to grow it.
    cache.put_result(QStringLiteral("/before.jpg"), 1, 1.0, QStringLiteral("empty"), 0.0, {});
    disk.fill();

    const PhotoKey p{QStringLiteral("/p.jpg"), 1, 1.0};
    QString error;
    try {
        if (write == QLatin1String("batch")) {
            ThumbCache::Batch batch(cache);
            cache.put_result(p.path, p.size, p.mtime, QStringLiteral("animal"), 0.9, {});
            // Committed by hand so that the error comes out as an exception the catch below can
            // read.
            batch.commit();
        } else if (write == QLatin1String("mark")) {
            cache.labels().set(p, QStringLiteral("animal"));
        } else {
            ThumbCache::Batch batch(cache);
            cache.put_result(QStringLiteral("/other.jpg"), 1, 1.0, QStringLiteral("empty"), 0.0, {});
            // No commit() in this branch: setting the mark commits the open batch at once, so the
            // error appears here.
            cache.labels().set(p, QStringLiteral("animal"));
        }
    } catch (const CacheError &e) {
        error = e.text();
    }
    // SQLite's message for this case is "database or disk is full", so the text has to carry the
    // real reason.
    QVERIFY2(error.contains(QLatin1String("full")), qPrintable(error));
    // Neither the result nor the mark may show, even to the connection that tried to write them.
    QVERIFY(!cache.get_result(p.path, p.size, p.mtime));

    disk.release();
    // Once there is room again the same cache object takes the write, without being reopened.
    cache.labels().set(p, QStringLiteral("animal"));
    QVERIFY(cache.get_result(p.path, p.size, p.mtime)->manual);
#endif
}

void TestThumbCache::later_layout_data()
{
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<bool>("readable");
    // Both changes raise user_version to 2. The first adds a table this version does not know,
    // which does no harm; the second renames one it reads, so the file cannot be used.
    QTest::newRow("what this version reads is all there")
        << QByteArray("CREATE TABLE later_things (x); PRAGMA user_version = 2;") << true;
    QTest::newRow("marks kept elsewhere")
        << QByteArray("ALTER TABLE manual_labels RENAME TO marks_v2; PRAGMA user_version = 2;") << false;
}

// A later version's file is never half-read and never changed: read as it
// is when every column this version reads is there, else set aside whole.
// Either is said once.
void TestThumbCache::later_layout()
{
    QFETCH(QByteArray, change);
    QFETCH(bool, readable);
    const QString path = db_path("later.db");
    // Both data rows use this name, and the first leaves a file of version 2 behind.
    QFile::remove(path);
    const PhotoKey p{QStringLiteral("/p.jpg"), 1, 1.0};
    {
        ThumbCache cache(path);
        cache.put_result(p.path, p.size, p.mtime, QStringLiteral("person"), 0.8, {});
        cache.labels().set(p, QStringLiteral("vehicle"));
    }
    {
        RawDb raw(path);
        QVERIFY(raw.exec(change.constData()));
    }
    // Gives an empty array when the file cannot be opened, so two unreadable files would compare
    // equal; the isEmpty check below rules that out.
    const auto bytes_of = [](const QString &file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    // Read after both connections are closed, so that the main file holds everything.
    const QByteArray before = bytes_of(path);
    QVERIFY(!before.isEmpty());

    ThumbCache cache(path);
    const QStringList notices = cache.take_notices();
    QCOMPARE(notices.size(), 1);
    QVERIFY(cache.take_notices().isEmpty());
    QCOMPARE(cache.read_only(), readable);
    if (readable) {
        QVERIFY(cache.recovered_from().isEmpty());
        QVERIFY2(notices[0].contains(QDir::toNativeSeparators(path)), qPrintable(notices[0]));
        const std::optional<CachedResult> r = cache.get_result(p.path, p.size, p.mtime);
        QVERIFY(r && r->manual);
        QCOMPARE(r->category, QStringLiteral("vehicle"));
        // Reading works, but marks, results and the switch of model all throw.
        QVERIFY_THROWS_EXCEPTION(CacheError, cache.labels().set(p, QStringLiteral("animal")));
        QVERIFY_THROWS_EXCEPTION(CacheError, cache.put_result(QStringLiteral("/q.jpg"), 1, 1.0, QStringLiteral("empty"),
                                                              0.0, {}));
        QVERIFY_THROWS_EXCEPTION(CacheError, cache.use_model(QStringLiteral("another model")));
        // Closed before comparing, so that a change made while closing would be noticed too.
        cache.close();
        QVERIFY(bytes_of(path) == before);
    } else {
        const QString aside = cache.recovered_from();
        // The suffix differs from ".damaged-": the file is intact, just of a later layout.
        QVERIFY(aside.startsWith(path + QStringLiteral(".newer-")));
        QVERIFY2(notices[0].contains(QDir::toNativeSeparators(aside)), qPrintable(notices[0]));
        QVERIFY(bytes_of(aside) == before);
        // The cache now in place is new and empty, and unlike the readable case it takes writes.
        QVERIFY(!cache.get_result(p.path, p.size, p.mtime));
        cache.labels().set(p, QStringLiteral("animal"));
        QCOMPARE(cache.get_result(p.path, p.size, p.mtime)->category, QStringLiteral("animal"));
        cache.close();
        // The original path holds a file of this version's layout again.
        QCOMPARE(RawDb(path).scalar("PRAGMA user_version"), QStringLiteral("1"));
    }
}

// Every store's writes wait for the batch's commit, metadata's included;
// a mark does not wait: it is committed at once, with what the batch holds.
void TestThumbCache::writes_of_every_store_join_the_batch()
{
    const QString path = db_path("batch.db");
    ThumbCache cache(path);
    // A connection of its own sees committed rows only, so the row counts below show exactly what
    // has been committed.
    RawDb raw(path);
    const PhotoKey p{QStringLiteral("/p.jpg"), 1, 1.0};
    const auto rows = [&](const char *table) {
        return raw.scalar(qPrintable(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))));
    };
    {
        ThumbCache::Batch batch(cache);
        cache.metadata().put(p, PhotoMetadata());
        cache.put_result(p.path, p.size, p.mtime, QStringLiteral("empty"), 0.0, {});
        cache.thumbs().put(p.path, p.mtime, QByteArray("t"));
        cache.set_meta(QStringLiteral("k"), QStringLiteral("v"));
        // Four stores have been written to, yet nothing is visible outside the batch.
        for (const char *table : {"photo_meta", "model_results", "thumbs", "meta"})
            QVERIFY2(rows(table) == QLatin1String("0"), table);
        // Commits the mark and the four waiting writes together, so each of the five tables has
        // its row afterwards.
        cache.labels().set(p, QStringLiteral("animal"));
        for (const char *table : {"photo_meta", "model_results", "manual_labels", "thumbs", "meta"})
            QVERIFY2(rows(table) == QLatin1String("1"), table);
        // The batch goes on after the mark: this write waits again, and the count stays at 1.
        cache.put_result(QStringLiteral("/q.jpg"), 1, 1.0, QStringLiteral("empty"), 0.0, {});
        QCOMPARE(rows("model_results"), QStringLiteral("1"));
    }
    // There is no commit() above; leaving the scope ended the batch and committed the last result.
    QCOMPARE(rows("model_results"), QStringLiteral("2"));
}

void TestThumbCache::calls_after_close_fail()
{
    ThumbCache cache(db_path("closed.db"));
    cache.close();
    cache.close();  // a second close is harmless
    // Reads are listed as well as writes: a closed cache has to throw, not answer with a miss that
    // would look like a missing result.
    const QList<std::pair<const char *, std::function<void()>>> calls = {
        {"get_result", [&] { cache.get_result(QStringLiteral("/a"), 1, 1.0); }},
        {"put_result", [&] { cache.put_result(QStringLiteral("/a"), 1, 1.0, QStringLiteral("empty"), 0.0, {}); }},
        {"set_label", [&] { cache.labels().set(PhotoKey{QStringLiteral("/a"), 1, 1.0}, QStringLiteral("animal")); }},
        {"get_label", [&] { cache.labels().get(PhotoKey{QStringLiteral("/a"), 1, 1.0}); }},
        {"clear_label", [&] { cache.labels().clear(QStringLiteral("/a")); }},
        {"clear_results", [&] { cache.results().clear(); }},
        {"use_model", [&] { cache.use_model(QStringLiteral("m")); }},
        {"get_metadata", [&] { cache.metadata().get(PhotoKey{QStringLiteral("/a"), 1, 1.0}); }},
        {"put_metadata", [&] { cache.metadata().put(PhotoKey{QStringLiteral("/a"), 1, 1.0}, PhotoMetadata()); }},
        {"get_thumb", [&] { cache.thumbs().get(QStringLiteral("/a"), 1.0); }},
        {"put_thumb", [&] { cache.thumbs().put(QStringLiteral("/a"), 1.0, QByteArray("x")); }},
        {"get_meta", [&] { cache.get_meta(QStringLiteral("k")); }},
        {"set_meta", [&] { cache.set_meta(QStringLiteral("k"), QStringLiteral("v")); }},
    };
    for (const auto &[name, call] : calls) {
        bool threw = false;
        try {
            call();
        } catch (const CacheError &) {
            threw = true;
        }
        QVERIFY2(threw, name);
    }
}

void TestThumbCache::concurrent_callers()
{
    ThumbCache cache(db_path("threads.db"));
    // Being constexpr, it can be used in the lambda without capturing it.
    constexpr int per_thread = 300;
    std::vector<std::unique_ptr<QThread>> threads;
    QAtomicInt failures = 0;
    // Three threads share one cache object: one writes results, one thumbnails, one values and
    // marks.
    for (int t = 0; t < 3; ++t) {
        // t is captured by value because the loop variable changes while the threads run; the
        // cache and the counter are shared by reference.
        threads.emplace_back(QThread::create([&cache, &failures, t] {
            try {
                for (int i = 0; i < per_thread; ++i) {
                    const QString p = QStringLiteral("/t%1/%2.jpg").arg(t).arg(i);
                    if (t == 0) {
                        cache.put_result(p, i, 1.0, QStringLiteral("empty"), 0.0, {});
                        // A thread has to find what it has just written, whatever the others are
                        // doing in between.
                        if (!cache.get_result(p, i, 1.0))
                            failures.fetchAndAddRelaxed(1);
                    } else if (t == 1) {
                        cache.thumbs().put(p, 1.0, QByteArray(64, 'x'));
                        if (!cache.thumbs().get(p, 1.0))
                            failures.fetchAndAddRelaxed(1);
                    } else {
                        cache.set_meta(QStringLiteral("k"), i);
                        cache.get_meta(QStringLiteral("k"));
                        // The key equals that of thread 0's first photo, so marks and results for
                        // one photo are written at the same time.
                        cache.labels().set(PhotoKey{QStringLiteral("/t0/0.jpg"), 0, 1.0}, QStringLiteral("animal"));
                        cache.labels().get(PhotoKey{QStringLiteral("/t0/0.jpg"), 0, 1.0});
                    }
                }
            } catch (const CacheError &) {
                // An exception must not leave the thread's function. Misses add up to 600 at most
                // (300 in each of two threads), so a count of 1000 or more points to an exception.
                failures.fetchAndAddRelaxed(1000);
            }
        }));
        threads.back()->start();
    }
    for (auto &th : threads)
        QVERIFY(th->wait(60000));
    QCOMPARE(failures.loadRelaxed(), 0);
}

// Escaped name bytes (Linux names that are not UTF-8) would all become U+FFFD
// as text, so "caf\xe9" and "caf\xe8" and a real "caf\uFFFD" would share a row.
void TestThumbCache::names_that_are_not_utf8_keep_their_own_rows()
{
    // Lone surrogates 0xDCE9 and 0xDCE8 stand for the raw bytes 0xE9 and 0xE8, while 0xFFFD in the
    // third name is a real character.
    const QString e9 = QStringLiteral("/card/caf") + QChar(0xDCE9) + QStringLiteral(".jpg");
    const QString e8 = QStringLiteral("/card/caf") + QChar(0xDCE8) + QStringLiteral(".jpg");
    const QString fffd = QStringLiteral("/card/caf") + QChar(0xFFFD) + QStringLiteral(".jpg");
    const QString path = db_path("names.db");
    {
        ThumbCache cache(path);
        cache.put_result(e9, 1, 1.0, QStringLiteral("animal"), 0.9, {});
        cache.put_result(e8, 1, 1.0, QStringLiteral("person"), 0.8, {});
        cache.put_result(fffd, 1, 1.0, QStringLiteral("vehicle"), 0.7, {});
        // Thumbnails go to two of the names and metadata to the third, so the misses checked below
        // would turn into hits if names shared a row.
        cache.thumbs().put(e9, 1.0, "e9");
        cache.thumbs().put(fffd, 1.0, "fffd");
        cache.metadata().put(PhotoKey{e8, 1, 1.0}, PhotoMetadata());
    }
    // Reopened, so the names have to be told apart by what is in the file.
    ThumbCache cache(path);
    QCOMPARE(cache.get_result(e9, 1, 1.0).value().category, QStringLiteral("animal"));
    QCOMPARE(cache.get_result(e8, 1, 1.0).value().category, QStringLiteral("person"));
    QCOMPARE(cache.get_result(fffd, 1, 1.0).value().category, QStringLiteral("vehicle"));
    // The mark must change this name's category and leave the U+FFFD one as it was.
    cache.labels().set(PhotoKey{e9, 1, 1.0}, QStringLiteral("empty"));
    QCOMPARE(cache.get_result(e9, 1, 1.0).value().category, QStringLiteral("empty"));
    QCOMPARE(cache.get_result(fffd, 1, 1.0).value().category, QStringLiteral("vehicle"));
    QCOMPARE(cache.thumbs().get(e9, 1.0), std::optional<QByteArray>("e9"));
    QCOMPARE(cache.thumbs().get(fffd, 1.0), std::optional<QByteArray>("fffd"));
    QVERIFY(!cache.thumbs().get(e8, 1.0));
    QVERIFY(cache.metadata().get(PhotoKey{e8, 1, 1.0}));
    QVERIFY(!cache.metadata().get(PhotoKey{e9, 1, 1.0}));
    // Rows of valid names stay text, as they always were.
    RawDb raw(path);
    QCOMPARE(raw.scalar("SELECT typeof(path) FROM model_results WHERE path=?", fffd), QStringLiteral("text"));
    // The two names with raw bytes are stored as blobs, which SQLite does not treat as equal to
    // text; the valid name is not among them.
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM model_results WHERE typeof(path)='blob'"), QStringLiteral("2"));
}

// Supplies a main() with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestThumbCache)
#include "test_thumbcache.moc"
