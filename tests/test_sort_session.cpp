/*
 * Checks how a sort session combines model results, hand marks, bursts and the cache into what it
 * shows, files and exports. The tests, except the one for damaged photos, start from three small
 * JPEGs that load_burst() writes and loads, then feed the session by hand with take_result() or
 * let sort() carry out a real run. Session and cache are separate holders of state: a test that
 * fakes a run puts its results into the cache and names the same model to the session, because
 * exports fetch boxes by photo and model identity. A second session on the same cache plays a
 * restart of the program. Each test, and each data row of a test, works in its own temporary
 * folder with its own database.
 */
#include "exif_jpeg.h"
#include "full_disk.h"
#include "test_support.h"
#include "core/verdict/categories.h"
#include "core/detect/detector.h"
#include "core/detect/model_catalog.h"
#include "core/session/sort_session.h"
#include "core/session/sort_run.h"
#include "core/store/thumbcache.h"
#include "core/media/unreadable_reason.h"

#include <QBuffer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <memory>

using namespace bw;

namespace {

// A model identity as model_identity writes it, for results put in by hand.
QString identity(const QString &file)
{
    // The engine revision is part of the identity, so results filed here belong to the engine
    // built into this test. identity("a.onnx") gives "a.onnx|100|5|yolox-r1|plain@" followed by
    // ENGINE_REV, and the exports are expected to name just the leading "a.onnx".
    return QStringLiteral("%1|100|5|yolox-r1|plain@%2").arg(file, ENGINE_REV);
}

// A detection with a fixed place. The area ratio is a plain constant, not worked out from the box,
// so no test may expect the two to agree. The box stays inside the 32 x 24 photos of load_burst()
// whether its last two numbers are read as a corner or as a size.
Detection box(const QString &label, double conf)
{
    Detection d;
    d.label = label;
    d.conf = conf;
    d.box = {2.0, 2.0, 20.0, 16.0};
    d.area_ratio = 0.2;
    return d;
}

// Writes the export into memory and parses it back, so that the tests compare values by key and
// not by text layout. The fallback name is one no test expects: if an export lost track of a
// photo's model, "fallback.onnx" would turn up and the comparison would fail. Text that does not
// parse gives an empty object, which fails the same way.
QJsonObject megadetector_json(const QList<ExportPhoto> &photos)
{
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    write_megadetector_json(out, photos, QString(), QStringLiteral("fallback.onnx"));
    return QJsonDocument::fromJson(out.data()).object();
}

// classifiedBy of each observation row, in row order.
QStringList classified_by(const QList<ExportPhoto> &photos)
{
    // The contributor "Ann" is the name expected in classifiedBy for a photo marked by hand, and
    // the model name is again a fallback that must not show up.
    CamtrapOptions o;
    o.project = QStringLiteral("p");
    o.contributors = {QStringLiteral("Ann")};
    o.latitude = 1.0;
    o.longitude = 2.0;
    o.utc_offset = 0;
    o.model_name = QStringLiteral("fallback.onnx");
    // The rows are split at plain line breaks and commas with no regard for quotes, which works
    // while the fields up to the wanted column hold neither.
    const QList<QByteArray> rows = build_camtrap_package(photos, QString(), o).observations.split('\n');
    // The column is looked up by its heading, so a column added before it does not shift the
    // result. A heading that is not there gives -1, and value(-1) then yields empty strings that
    // fail the caller's comparison.
    const int column = int(rows[0].split(',').indexOf("classifiedBy"));
    QStringList out;
    // The heading row is skipped, and so is the empty piece that split() leaves after a final line
    // break.
    for (const QByteArray &row : rows.mid(1))
        if (!row.isEmpty())
            out << QString::fromUtf8(row.split(',').value(column));
    return out;
}

}  // namespace

// QtTest finds the tests through the meta-object, so a new one must be declared under the private
// slots to run at all. A slot named like a test with _data added fills that test's table, and
// init() and cleanup() surround each row of it.
class TestSortSession : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void burst_filing_honours_marks_data();
    void burst_filing_honours_marks();
    void export_names_the_model_data();
    void export_names_the_model();
    void switching_the_model_back_serves_cached_results();
    void photos_back_from_an_undo_data();
    void photos_back_from_an_undo();
    void marks_come_off_and_are_undone();
    void marks_not_saved_are_kept_and_retried_data();
    void marks_not_saved_are_kept_and_retried();
    void a_task_shows_what_the_cache_knows();
    void a_damaged_photo_is_sorted_by_the_part_read();

private:
    // Three photos of one camera two seconds apart, loaded as the task.
    void load_burst(SortSession &session);
    // Runs the session's sort to its end and returns the summary that the finished signal carried.
    SortSummary sort(SortSession &session);

    // Declared before the cache, so that members destroyed in reverse order close the database
    // before its folder is deleted.
    std::unique_ptr<QTemporaryDir> tmp_;
    // Shared with the sessions of a test; it outlives any one of them, which is what lets a test
    // replace the session and keep the stored results.
    std::shared_ptr<ThumbCache> cache_;
};

void TestSortSession::init()
{
    tmp_ = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp_->isValid());
    cache_ = std::make_shared<ThumbCache>(tmp_->filePath(QStringLiteral("cache.db")));
}

void TestSortSession::cleanup()
{
    // The database is closed before its folder goes. Windows refuses to delete an open file, and
    // the folder would stay behind.
    cache_.reset();
    tmp_.reset();
}

// Writes card/a.jpg, b.jpg and c.jpg with capture times 06:00:00, 06:00:02 and 06:00:04 and the
// same make and model. The tests that switch bursts on expect the three to form one burst, so
// changing the times or the camera here changes their outcome.
void TestSortSession::load_burst(SortSession &session)
{
    QList<PhotoRecord> records;
    for (int i = 0; i < 3; ++i) {
        const QString path = tmp_->filePath(QStringLiteral("card/%1.jpg").arg(QChar('a' + i)));
        QDir().mkpath(QFileInfo(path).path());
        // The seconds are a single digit put after a fixed zero, which holds for up to five
        // photos; a sixth would get "06:00:010", which is no valid time.
        test::write_exif_jpeg(path, {{QStringLiteral("Exif.Photo.DateTimeOriginal"),
                                      QStringLiteral("2024:05:01 06:00:0%1").arg(i * 2)},
                                     {QStringLiteral("Exif.Image.Make"), QStringLiteral("ACME")},
                                     {QStringLiteral("Exif.Image.Model"), QStringLiteral("Trail 2")}},
                              QSize(32, 24));
        // Size and time are read back from the written file because cached results are matched
        // against them. a_task_shows_what_the_cache_knows() relies on this when it shifts the time
        // by five seconds and expects no match.
        const std::optional<platform::FileStatus> st = platform::file_status(path);
        QVERIFY(st);
        // The record starts without a category or confidence, the state of a photo that was never
        // sorted.
        records << PhotoRecord{path, st->size, st->mtime, std::nullopt, std::nullopt, {}};
    }
    session.load(records, {tmp_->filePath(QStringLiteral("card"))});
}

// The run works on its own thread while this one turns an event loop, so that signals queued for
// objects of this thread are delivered during the run. The caller gets the summary once the thread
// has ended.
SortSummary TestSortSession::sort(SortSession &session)
{
    SortSummary summary;
    QEventLoop loop;
    const std::unique_ptr<SortRun> worker(session.make_sort_run());
    // The queued connection makes the order of start() and exec() harmless. If the run ends before
    // the loop is entered, the call waits in this thread's event queue and quits the loop once it
    // turns; a direct call could run quit() too early and leave exec() waiting forever.
    connect(worker.get(), &SortRun::sig_finished, &loop, [&](const SortSummary &s) {
        summary = s;
        loop.quit();
    }, Qt::QueuedConnection);
    worker->start();
    loop.exec();
    // The finished signal is sent from a thread that is still running, so the thread is waited for
    // before the run object is destroyed at the end of this function.
    worker->wait();
    // Delivers what is still queued for this thread, so that the caller does not look at a session
    // with signals on their way.
    QCoreApplication::processEvents();
    return summary;
}

void TestSortSession::burst_filing_honours_marks_data()
{
    QTest::addColumn<QString>("mark");
    QTest::addColumn<QString>("filed");
    // The first photo is Empty by its own result and gets its category from the second one, the
    // animal at 0.9 in the same burst.
    QTest::newRow("no mark: the frame goes with its burst") << QString() << CAT_ANIMAL;
    QTest::newRow("marked in this task") << QStringLiteral("now") << CAT_VEHICLE;
    QTest::newRow("a mark the sort served from the cache") << QStringLiteral("sort") << CAT_VEHICLE;
}

// The grid, an archive and every export file a burst by the same rule.
void TestSortSession::burst_filing_honours_marks()
{
    QFETCH(QString, mark);
    QFETCH(QString, filed);
    SortSession session(cache_);
    load_burst(session);
    const QStringList paths = session.photos().paths();
    // Two empty frames around one clear animal: only the middle photo has a category of its own to
    // give to the burst.
    session.take_result(paths[0], CAT_EMPTY, 0.05);
    session.take_result(paths[1], CAT_ANIMAL, 0.9);
    session.take_result(paths[2], CAT_EMPTY, 0.04);
    // The two kinds of mark arrive by different ways. "now" is set through mark(), while "sort"
    // comes in as a run's result whose reason says manual, with the model's confidence of 0.05
    // still attached. Both must hold against the burst.
    if (mark == QLatin1String("now"))
        session.mark({paths[0]}, CAT_VEHICLE);
    else if (mark == QLatin1String("sort"))
        session.take_result(paths[0], CAT_VEHICLE, 0.05, Reason{Why::manual, std::nullopt, 0.0});
    // Bursts are switched on after the results came in, so the session has to work out the filing
    // again from what it already holds.
    session.set_bursts(BurstOptions{true, 10.0});

    // The view, the filed records and the export are asked one after the other for the same photo,
    // so a rule changed in one of them alone fails here.
    QCOMPARE(session.photos().shown_category(paths[0]), filed);
    QCOMPARE(session.filed_records()[0].category.value_or(QString()), filed);
    const QList<ExportPhoto> photos = session.export_photos();
    QCOMPARE(photos[0].category, filed);
    QCOMPARE(photos[0].manual, !mark.isEmpty());
    QCOMPARE(photos[2].category, CAT_ANIMAL);  // unmarked frames follow the burst
    // Frames are counted from 1, so the third photo is frame 3.
    QCOMPARE(session.burst_of(paths[2]).frame, 3);
}

void TestSortSession::export_names_the_model_data()
{
    QTest::addColumn<QStringList>("models");  // per photo: the model file, or "mark"
    QTest::addColumn<QString>("detector");
    QTest::addColumn<QStringList>("per_image");
    QTest::addColumn<QStringList>("classified");
    // With a single model its name stands once for the whole file and the images carry no name of
    // their own, hence the empty strings.
    QTest::newRow("one model") << QStringList{"a.onnx", "a.onnx", "a.onnx"} << "a.onnx" << QStringList{"", "", ""}
                               << QStringList{"a.onnx", "a.onnx", "a.onnx"};
    // With two models the heading lists each name once, so a, b, a becomes "a.onnx, b.onnx", and
    // the images then have to say which one they came from.
    QTest::newRow("two models") << QStringList{"a.onnx", "b.onnx", "a.onnx"} << "a.onnx, b.onnx"
                                << QStringList{"a.onnx", "b.onnx", "a.onnx"}
                                << QStringList{"a.onnx", "b.onnx", "a.onnx"};
    // The marked photo has a result of b.onnx beneath its mark. Its boxes are still that model's,
    // so the heading names b.onnx alone, but the classification is credited to the contributor
    // Ann.
    QTest::newRow("a mark is the person's") << QStringList{"b.onnx", "mark", "b.onnx"} << "b.onnx"
                                            << QStringList{"", "", ""} << QStringList{"b.onnx", "Ann", "b.onnx"};
}

// Each photo's export names the model its result came from, with that model's boxes.
void TestSortSession::export_names_the_model()
{
    QFETCH(QStringList, models);
    QFETCH(QString, detector);
    QFETCH(QStringList, per_image);
    QFETCH(QStringList, classified);
    SortSession session(cache_);
    load_burst(session);
    // The latest sort's model has results for every photo too; they must not be served.
    cache_->use_model(identity(QStringLiteral("latest.onnx")));
    for (int i = 0; i < 3; ++i) {
        const PhotoRecord r = session.photos().records()[i];
        // The decoy: a person at 0.7 under the identity the cache holds as current. An export that
        // asked the cache for its current model, not for the photo's own, would pick up this box.
        cache_->results().put(photo_key(r), identity(QStringLiteral("latest.onnx")),
                              CachedResult{CAT_PERSON, 0.7, {box(CAT_PERSON, 0.7)}, false, {}});
        const QString model = models[i] == QLatin1String("mark") ? QStringLiteral("b.onnx") : models[i];
        cache_->results().put(photo_key(r), identity(model), CachedResult{CAT_ANIMAL, 0.9, {box(CAT_ANIMAL, 0.9)}, false, {}});
        // The session is told the model before the result, because take_result() has no argument
        // for it; swapping the two lines would credit the result to the model of the round before.
        session.take_run_model(identity(model));
        session.take_result(r.path, CAT_ANIMAL, 0.9);
        // The mark repeats the model's category on purpose, so that what changes in the export is
        // who classified the photo and not what it shows.
        if (models[i] == QLatin1String("mark"))
            session.mark({r.path}, CAT_ANIMAL);
    }
    const QList<ExportPhoto> photos = session.export_photos();
    const QJsonObject md = megadetector_json(photos);
    QCOMPARE(md.value("info").toObject().value("detector").toString(), detector);
    const QJsonArray images = md.value("images").toArray();
    QCOMPARE(images.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject image = images[i].toObject();
        QCOMPARE(image.value("detector").toString(), per_image[i]);
        const QJsonArray found = image.value("detections").toArray();
        QCOMPARE(found.size(), 1);
        QCOMPARE(found[0].toObject().value("category").toString(), QStringLiteral("1"));  // animal, not latest's person
    }
    QCOMPARE(classified_by(photos), classified);
}

// Model A, then B, then A again: the third run detects nothing and its export names A.
void TestSortSession::switching_the_model_back_serves_cached_results()
{
    const QString models_dir = test::test_models_dir();
    if (!QFileInfo::exists(QDir(models_dir).filePath(QStringLiteral("fixed416/") + MODEL_FILE)))
        QSKIP("ONNX test models were not generated");
    const QString dir = tmp_->filePath(QStringLiteral("models"));
    QDir().mkpath(dir);
    // The two files come from different test models, so a.onnx and b.onnx differ in content as
    // well as in name.
    QVERIFY(QFile::copy(QDir(models_dir).filePath(QStringLiteral("fixed416/") + MODEL_FILE), dir + "/a.onnx"));
    QVERIFY(QFile::copy(QDir(models_dir).filePath(QStringLiteral("fixed640/") + MODEL_FILE), dir + "/b.onnx"));
    // The setting holds for the whole process, so it is taken back at the end of the test.
    qputenv("BRUSHWICK_MODELS_DIR", dir.toUtf8());

    SortSession session(cache_);
    load_burst(session);
    QList<int> detected;
    for (const char *model : {"a.onnx", "b.onnx", "a.onnx"}) {
        session.set_model(dir + QLatin1Char('/') + QLatin1String(model));
        const SortSummary s = sort(session);
        QCOMPARE(s.stop, SortStop::None);
        detected << s.processed;
        // Detected and cached photos together must make up the whole task; a photo that failed
        // would be in neither number.
        QCOMPARE(s.processed + s.cached, 3);
    }
    // The first run finds an empty cache and detects 3. The second finds results of a.onnx only,
    // which do not count for b.onnx, and detects 3 again. The third finds those of the first and
    // detects 0.
    QCOMPARE(detected, (QList<int>{3, 3, 0}));
    const QString a_id = model_identity(dir + QStringLiteral("/a.onnx"), false);
    // The session's note of the model has to follow a run that was served from the cache, or the
    // export would still name b.onnx.
    QCOMPARE(session.model_of(session.photos().paths()[0]), a_id);
    QCOMPARE(megadetector_json(session.export_photos()).value("info").toObject().value("detector").toString(),
             QStringLiteral("a.onnx"));
    qunsetenv("BRUSHWICK_MODELS_DIR");
}

void TestSortSession::photos_back_from_an_undo_data()
{
    QTest::addColumn<bool>("same_session");
    QTest::addColumn<bool>("cached");
    QTest::addColumn<QString>("csv_conf");
    QTest::addColumn<int>("md_images");
    // The last two columns tell what the exports may claim. A known confidence is written with
    // three decimals. In the row with the results lost the confidence stays blank and the photo is
    // left out of the MegaDetector file, which leaves 2 images of 3.
    QTest::newRow("moved and undone in one session") << true << true << "0.900" << 3;
    QTest::newRow("a run undone after a restart") << false << true << "0.900" << 3;
    QTest::newRow("restart, results lost: the log's category only") << false << false << "" << 2;
}

// Photos come back with their results; what the program does not have is never written.
void TestSortSession::photos_back_from_an_undo()
{
    QFETCH(bool, same_session);
    QFETCH(bool, cached);
    QFETCH(QString, csv_conf);
    QFETCH(int, md_images);
    auto session = std::make_unique<SortSession>(cache_);
    load_burst(*session);
    // A copy taken before the move: the session drops the photo further down, while the test still
    // needs its path and its place in the list.
    const QList<PhotoRecord> before = session->photos().records();
    // The cache and the session are given the same identity, as after a real run; the boxes are
    // filed under it just below.
    cache_->use_model(identity(QStringLiteral("a.onnx")));
    session->take_run_model(identity(QStringLiteral("a.onnx")));
    for (const PhotoRecord &r : before) {
        cache_->results().put(photo_key(r), identity(QStringLiteral("a.onnx")),
                              CachedResult{CAT_ANIMAL, 0.9, {box(CAT_ANIMAL, 0.9)}, false, {}});
        session->take_result(r.path, CAT_ANIMAL, 0.9, Reason{Why::sure, box(CAT_ANIMAL, 0.9), 0.5});
    }
    // The first photo is moved and brought back; the move keeps size and time.
    const QString path = before[0].path, away = tmp_->filePath(QStringLiteral("away.jpg"));
    QVERIFY(QFile::rename(path, away));
    QCOMPARE(session->drop_moved(), 1);
    // The restart: a new session on the same cache is loaded with the two photos still in place.
    // It knows neither the first photo nor the reason behind its result.
    if (!same_session) {
        session = std::make_unique<SortSession>(cache_);
        session->load({before[1], before[2]}, {});
        session->take_result(before[1].path, CAT_ANIMAL, 0.9);
        session->take_result(before[2].path, CAT_ANIMAL, 0.9);
    }
    // Emptied before the photo is taken back, so that the archive log's category is all there is
    // to go by.
    if (!cached)
        cache_->results().clear();
    // The file is in its old place before the session hears of the undo, as it would be after a
    // real one.
    QVERIFY(QFile::rename(away, path));
    UndoSummary undo;
    undo.restored = {path};
    ArchiveLogEntry entry;
    entry.src = path;
    entry.dst = away;
    entry.action = ACTION_MOVE;
    entry.category = CAT_ANIMAL;
    // The summary says which paths were restored and the log entry adds what the photo was filed
    // as. The return value counts the photos taken back.
    QCOMPARE(session->take_back(undo, {entry}), 1);

    const PhotoRecord *back = session->photos().find(path);
    QVERIFY(back);
    QCOMPARE(back->category.value_or(QString()), CAT_ANIMAL);
    // A confidence is there only when the cache could supply it. None may be made up from the
    // category, since the exports would pass it on.
    QCOMPARE(back->max_conf.has_value(), cached);
    // The full reason lives in the session and not in the stored result, so it survives only where
    // the same session took the photo back.
    QCOMPARE(back->reason.why == Why::sure, same_session);
    const QList<ExportPhoto> photos = session->export_photos();
    QCOMPARE(photos[0].detections.size(), cached ? 1 : 0);
    QBuffer csv;
    csv.open(QIODevice::WriteOnly);
    write_results_csv(csv, session->filed_records());
    QCOMPARE(csv.data().split('\n')[1].split(',')[2], csv_conf.toUtf8());
    QCOMPARE(megadetector_json(photos).value("images").toArray().size(), md_images);
}

// A mark taken off shows the detector's verdict again (or none, for a photo
// never sorted) and leaves the store; the last marking, or clearing, is
// undone to what each photo was before.
void TestSortSession::marks_come_off_and_are_undone()
{
    SortSession session(cache_);
    load_burst(session);
    const QStringList paths = session.photos().paths();
    cache_->use_model(QStringLiteral("m"));
    // Two of the three photos get a result. The third stays unsorted, so that taking its mark off
    // has no verdict to fall back on.
    for (int i = 0; i < 2; ++i) {
        const PhotoRecord &r = *session.photos().find(paths[i]);
        cache_->put_result(r.path, r.size, r.mtime, CAT_PERSON, 0.7, {});
        session.take_result(r.path, CAT_PERSON, 0.7);
    }
    const auto state = [&] {
        QStringList out;
        for (const QString &p : paths) {
            const PhotoRecord &r = *session.photos().find(p);
            const std::optional<QString> stored = cache_->labels().get(photo_key(r));
            out << QStringLiteral("%1%2/%3").arg(r.category.value_or(QStringLiteral("-")),
                                                 session.photos().is_manual(p) ? QStringLiteral("*") : QString(),
                                                 stored.value_or(QStringLiteral("-")));
        }
        return out.join(QLatin1Char(' '));
    };
    QVERIFY(!session.last_marks());

    session.mark({paths[0], paths[2]}, CAT_VEHICLE);
    QCOMPARE(state(), QStringLiteral("vehicle*/vehicle person/- vehicle*/vehicle"));
    // Overlaps the first marking on purpose: the first photo already carries a mark and the second
    // has a model's verdict, so the undo has two kinds of earlier state to bring back.
    session.mark({paths[0], paths[1]}, CAT_ANIMAL);
    QCOMPARE(state(), QStringLiteral("animal*/animal animal*/animal vehicle*/vehicle"));
    QCOMPARE(session.last_marks()->category, CAT_ANIMAL);
    // Two photos come back, each to its own past: the first to its vehicle mark, label included,
    // and the second to the person verdict with its label removed from the store.
    QCOMPARE(session.undo_last_marks().size(), 2);
    QCOMPARE(state(), QStringLiteral("vehicle*/vehicle person/- vehicle*/vehicle"));
    QVERIFY(!session.last_marks());  // one step back, not a history

    // All three paths are passed but two are counted, because the second photo has no mark to take
    // off.
    QCOMPARE(session.clear_marks(paths).size(), 2);
    QCOMPARE(state(), QStringLiteral("person/- person/- -/-"));
    // The third photo is unsorted again without its mark, so it no longer counts.
    QCOMPARE(session.photos().sorted_count(), 2);
    session.undo_last_marks();
    QCOMPARE(state(), QStringLiteral("vehicle*/vehicle person/- vehicle*/vehicle"));

}

void TestSortSession::marks_not_saved_are_kept_and_retried_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("cache held by another program") << "lock";
    QTest::newRow("disk full") << "full";
}

// A mark the cache refuses is not lost and not passed off as stored: the task
// keeps it, a result arriving meanwhile does not undo it, and it is stored
// once the cache takes writes again.
void TestSortSession::marks_not_saved_are_kept_and_retried()
{
    QFETCH(QString, fault);
    // Declared ahead of the cache and the session, so that it is destroyed after them: their
    // database may lie on this disk.
    std::unique_ptr<test::FullDisk> disk;
    std::shared_ptr<ThumbCache> cache = cache_;
    if (fault == QLatin1String("full")) {
#ifdef _WIN32
        QSKIP("fills a small mounted file system, which Windows does not have");
#endif
        disk = std::make_unique<test::FullDisk>();
        if (!disk->mounted())
            QSKIP("needs a small file system, which this system cannot mount here");
        cache = std::make_shared<ThumbCache>(disk->path() + QStringLiteral("/cache.db"));
        // One write goes through while there is still room, so that the database is in use by the
        // time the disk fills up.
        cache->put_result(QStringLiteral("/before.jpg"), 1, 1.0, CAT_EMPTY, 0.0, {});
    }
    SortSession session(cache);
    load_burst(session);
    const QStringList paths = session.photos().paths();
    // Asks the store itself and not the session, so the test can tell a saved mark from one that
    // is merely shown. An empty answer means there is no label.
    const auto label_of = [&](int i) { return cache->labels().get(photo_key(*session.photos().find(paths[i]))); };
    sqlite3 *other = nullptr;
    if (disk) {
        disk->fill();
    } else {
        QCOMPARE(sqlite3_open(cache->marks_path().toUtf8().constData(), &other), SQLITE_OK);
        // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first change.
        // Reading stays possible, so label_of() still works while the session's writes are
        // refused.
        QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    QSignalSpy changed(&session, &SortSession::sig_unsaved_marks_changed);

    session.mark({paths[0], paths[1]}, CAT_ANIMAL);
    QCOMPARE(session.unsaved_marks(), 2);
    QVERIFY(session.is_unsaved_mark(paths[0]) && session.is_unsaved_mark(paths[1]));
    QVERIFY(!session.is_unsaved_mark(paths[2]));
    QVERIFY(!session.unsaved_reason().isEmpty());
    QCOMPARE(session.photos().shown_category(paths[0]), CAT_ANIMAL);
    QVERIFY(!label_of(0));
    // A run delivers a verdict for a photo whose mark is not in the store. The session has to
    // protect the mark from its own list, since a look into the store would find no label.
    session.take_result(paths[1], CAT_PERSON, 0.9);
    QCOMPARE(session.photos().shown_category(paths[1]), CAT_ANIMAL);
    QVERIFY(session.photos().is_manual(paths[1]));
    // The fault still holds, so the retry reports failure and must keep both marks for the next
    // attempt.
    QVERIFY(!session.retry_unsaved_marks());
    QCOMPARE(session.unsaved_marks(), 2);

    if (disk) {
        disk->release();
    } else {
        // Nothing was changed in this transaction; ending it gives the write lock back.
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    QVERIFY(session.retry_unsaved_marks());
    QCOMPARE(session.unsaved_marks(), 0);
    QVERIFY(session.unsaved_reason().isEmpty());
    QCOMPARE(label_of(0), std::optional<QString>(CAT_ANIMAL));
    QCOMPARE(label_of(1), std::optional<QString>(CAT_ANIMAL));
    QVERIFY(changed.count() >= 3);
}

// A card sorted before: its photos show the latest sort's results and the
// hand-set labels before any run; another model's results and a photo changed
// since are not taken for this one.
void TestSortSession::a_task_shows_what_the_cache_knows()
{
    SortSession session(cache_);
    load_burst(session);
    const QStringList paths = session.photos().paths();
    const QList<PhotoRecord> records = session.photos().records();
    // put_result() has no argument for the model and files under the one last named by
    // use_model(). The order of these lines therefore decides which result belongs to which model.
    cache_->use_model(identity(QStringLiteral("old.onnx")));
    cache_->put_result(paths[2], records[2].size, records[2].mtime, CAT_VEHICLE, 0.7, {box(CAT_VEHICLE, 0.7)});
    cache_->use_model(identity(QStringLiteral("m.onnx")));
    cache_->put_result(paths[0], records[0].size, records[0].mtime, CAT_ANIMAL, 0.9, {box(CAT_ANIMAL, 0.9)});
    cache_->put_result(paths[1], records[1].size, records[1].mtime, CAT_EMPTY, 0.0, {});
    cache_->labels().set(photo_key(records[1]), CAT_PERSON);
    // The third photo now has two stored results and neither fits: one is of the model no longer
    // in use, the other was made for a file time five seconds later than the real one.
    cache_->put_result(paths[2], records[2].size, records[2].mtime + 5.0, CAT_ANIMAL, 0.8, {box(CAT_ANIMAL, 0.8)});

    session.set_bursts(BurstOptions{true, 10.0});
    // Two of three: the first photo by its result and the second by its label, which wins over the
    // Empty stored beneath it.
    QCOMPARE(session.show_cached(), 2);
    const PhotoSet &set = session.photos();
    QCOMPARE(set.find(paths[0])->category, std::optional<QString>(CAT_ANIMAL));
    QCOMPARE(set.find(paths[0])->max_conf, std::optional<double>(0.9));
    QCOMPARE(set.find(paths[1])->category, std::optional<QString>(CAT_PERSON));
    QVERIFY(set.is_manual(paths[1]));
    QVERIFY(!set.find(paths[2])->category);
    QCOMPARE(session.model_of(paths[0]), identity(QStringLiteral("m.onnx")));
    // Filed as a sort would: the unmarked frame goes with its burst's animal.
    QCOMPARE(set.shown_count(CAT_ANIMAL), 1);
    // The burst covers all three photos, the one without a result included, because it follows
    // from capture time and camera.
    QCOMPARE(session.burst_of(paths[0]).size, 3);
    QCOMPARE(session.show_cached(), 0);  // nothing more to give
}

// A JPEG cut short with most of its rows is sorted by what is found on them
// and says it was partly read, in the cache, a run from the cache and the
// exports; one with too little picture stays Unreadable. Finding nothing on
// the part read files it for Review, never Empty.
void TestSortSession::a_damaged_photo_is_sorted_by_the_part_read()
{
    const QString models_dir = test::test_models_dir();
    if (!QFileInfo::exists(QDir(models_dir).filePath(QStringLiteral("fixed416/") + MODEL_FILE)))
        QSKIP("ONNX test models were not generated");
    const QString dir = tmp_->filePath(QStringLiteral("models"));
    QDir().mkpath(dir);
    QVERIFY(QFile::copy(QDir(models_dir).filePath(QStringLiteral("fixed416/") + MODEL_FILE), dir + "/m.onnx"));
    qputenv("BRUSHWICK_MODELS_DIR", dir.toUtf8());

    // Noise costs about the same number of bytes in every part of the picture. JPEG stores the
    // rows from top to bottom, so cutting the data to 85 percent keeps roughly the upper 85
    // percent of the rows; a flat picture would give no such control.
    QImage noise(320, 240, QImage::Format_RGB32);
    // The fixed seed gives the same picture in each run of the test, and so the same cuts.
    QRandomGenerator rng(3);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, rng.generate() | 0xff000000u);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(noise.save(&buffer, "JPEG", 90));
    const QByteArray jpeg = buffer.data();
    const QString card = tmp_->filePath(QStringLiteral("card"));
    const QString most = test::write_file(card + "/most.jpg", jpeg.left(jpeg.size() * 85 / 100));
    const QString little = test::write_file(card + "/little.jpg", jpeg.left(jpeg.size() * 30 / 100));
    const QString seen_before = test::write_file(card + "/seen.jpg", jpeg.left(jpeg.size() * 90 / 100));

    SortSession session(cache_);
    session.set_model(dir + "/m.onnx");
    const ScanResult scan = scan_paths({card});
    session.load(scan.photos, {card});
    // An earlier run found nothing on the part read of one of them.
    const QString model = model_identity(dir + "/m.onnx", false);
    const PhotoRecord seen = *session.photos().find(seen_before);
    // Stored as Empty together with the note that the photo was partly read. The run must not pass
    // this on as Empty: the checks below expect Review.
    cache_->results().put(photo_key(seen), model, CachedResult{CAT_EMPTY, 0.0, {}, false, DAMAGED_PARTIAL_REASON});

    for (int run = 0; run < 2; ++run) {
        // In the first round most.jpg and little.jpg are processed and seen.jpg comes from the
        // cache, which makes 2. In the second round most.jpg is served too and little.jpg alone
        // remains, which makes 1.
        const SortSummary s = sort(session);
        QCOMPARE(s.stop, SortStop::None);
        // The one with too little picture is decoded again (not detected): a
        // cached "damaged" may come from a version that refused it whole.
        QCOMPARE(s.processed, run == 0 ? 2 : 1);
        QCOMPARE(session.photos().find(most)->category, std::optional<QString>(CAT_PERSON));
        QCOMPARE(session.photos().find(little)->category, std::optional<QString>(CAT_UNREADABLE));
        QCOMPARE(session.photos().find(seen_before)->category, std::optional<QString>(CAT_REVIEW));
        QCOMPARE(session.stored_result(most)->reason, DAMAGED_PARTIAL_REASON);
        // Collected by file name, so that the checks do not depend on the order of the export.
        QHash<QString, QString> reasons;
        for (const ExportPhoto &p : session.export_photos())
            reasons.insert(QFileInfo(p.path).fileName(), p.reason);
        QCOMPARE(reasons.value("most.jpg"), DAMAGED_PARTIAL_REASON);
        QCOMPARE(reasons.value("little.jpg"), QStringLiteral("damaged"));
        QCOMPARE(reasons.value("seen.jpg"), DAMAGED_PARTIAL_REASON);
    }
    QCOMPARE(unreadable_reason_text(DAMAGED_PARTIAL_REASON), QStringLiteral("damaged, partly read"));
    // A hand mark decides: the photo no longer says it was partly read.
    session.mark({most}, CAT_ANIMAL);
    for (const ExportPhoto &p : session.export_photos())
        if (p.path == most)
            QCOMPARE(p.reason, QStringLiteral("manual"));
    qunsetenv("BRUSHWICK_MODELS_DIR");
}

// Starts a QCoreApplication without a display, which is enough here: event loops and QImage need
// no window system.
QTEST_GUILESS_MAIN(TestSortSession)
#include "test_sort_session.moc"
