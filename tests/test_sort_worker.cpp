/*
 * Drives sort runs directly, without a session, and checks both what a run reports and what it
 * leaves in the cache. The helpers sort() and sort_with() build a run, attach a Recorder that
 * turns its signals into lines of text, wait for the thread to end and hand back an Outcome.
 * Earlier runs are played by store(), which files results under the identity of the model in the
 * test's folder, so that model must be in place first. Photos in flight may finish in any order;
 * the tests therefore compare the events of one photo, or sorted lists, unless a single photo is
 * left to detect.
 */
#include "core/verdict/categories.h"
#include "core/base/fault_points.h"
#include "core/detect/detector.h"
#include "core/base/i18n.h"
#include "core/media/image_decode.h"
#include "core/detect/model_catalog.h"
#include "core/session/sort_run.h"
#include "core/store/thumbcache.h"
#include "core/media/unreadable_reason.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <sqlite3.h>

#include <memory>

using namespace bw;

// Lets whole lists of detections be columns of a test table. The macro has to stand outside any
// namespace, hence the full name.
Q_DECLARE_METATYPE(bw::Detections)

#ifdef _WIN32
#define BRUSHWICK_CLI_FILE "brushwick-cli.exe"
#else
#define BRUSHWICK_CLI_FILE "brushwick-cli"
#endif

namespace {

// Every signal of a run as one line, in emission order (direct connections, so
// the order is the worker's own).

// A later stage as the field's stages will be: it reads the boxes, and its
// results are cached under its own identity, which names its version.
class BoxCountStage : public Stage {
public:
    // The identity is built from the version and the model's key, as in "boxes/v1/" plus the key.
    // Results saved by another version or for another model are then not found. The counter
    // belongs to the test and must outlive the run.
    BoxCountStage(QString model_key, int version, std::atomic<int> &calls)
        : m_identity(QStringLiteral("boxes/v%1/%2").arg(version).arg(model_key)), m_calls(calls)
    {
    }
    QString id() const override { return QStringLiteral("boxes"); }
    Lane lane() const override { return Lane::Finish; }
    QString identity() const override { return m_identity; }
    // Stores the number of boxes as text, "0" for a photo without any. The method is const, so the
    // count of calls goes through the reference; it is atomic because stages run on the run's
    // threads.
    void process(StageContext *, PhotoWork &work, const StageRun &) const override
    {
        ++m_calls;
        work.results.insert(id(), QByteArray::number(qsizetype(work.detections.size())));
    }

protected:
    // Saves exactly the bytes that process() filed under the stage's id, so restore() can put them
    // back as they are.
    QByteArray save(const PhotoWork &work) const override { return work.results.value(id()); }
    // Leaves the call counter alone. That is how a test tells results taken from the cache from
    // results worked out again.
    bool restore(PhotoWork &work, const QByteArray &data) const override
    {
        work.results.insert(id(), data);
        return true;
    }

private:
    QString m_identity;
    std::atomic<int> &m_calls;
};

// Writes the signals of one run down as text. It must be made before start(), or early signals are
// lost. The slots are lambdas on plain connections, so the class needs no Q_OBJECT.
class Recorder : public QObject {
public:
    explicit Recorder(SortRun &w)
    {
        connect(&w, &SortRun::sig_backend, this, [this](const QString &b) { add("backend " + b); },
                Qt::DirectConnection);
        // Keeps the file name without its folder and two decimals of the confidence, as in "result
        // a.png person 0.80", so the expected texts do not depend on the temporary folder.
        connect(&w, &SortRun::sig_result, this,
                [this](const QString &path, const QString &cat, double conf) {
                    add(QStringLiteral("result %1 %2 %3").arg(QFileInfo(path).fileName(), cat).arg(conf, 0, 'f', 2));
                },
                Qt::DirectConnection);
        connect(&w, &SortRun::sig_progress, this,
                [this](int done, int total, const QString &name) {
                    add(QStringLiteral("progress %1/%2 %3").arg(done).arg(total).arg(name));
                },
                Qt::DirectConnection);
        connect(&w, &SortRun::sig_log, this, [this](const QString &t) { add("log " + t); }, Qt::DirectConnection);
        // The summary is stored here by the run's thread; the helpers read it after wait(), when
        // that thread is over.
        connect(&w, &SortRun::sig_finished, this,
                [this](const SortSummary &s) {
                    summary = s;
                    ++finished;
                    add(QStringLiteral("finished"));
                },
                Qt::DirectConnection);
    }

    QStringList events;
    SortSummary summary;
    // Counted and not just noted, so that a run which finishes twice is caught.
    int finished = 0;

private:
    // Direct connections call this on whichever thread sent the signal, so the list is guarded by
    // a lock.
    void add(const QString &e)
    {
        QMutexLocker lock(&m_mutex);
        events << e;
    }
    QMutex m_mutex;
};

// A copy of what the Recorder gathered, since the Recorder and its run end with the helper
// function that made them.
struct Outcome {
    QStringList events;
    SortSummary summary;
    int finished = 0;
};

// PRAGMA data_version from a second connection moves whenever the worker's
// connection commits: a schema-free way to see whether anything was written.
class WriteWatch {
public:
    // The starting value is read at once, so commits made before, such as those of store(), do not
    // count. The watch has to be made after the cache is prepared and before the run starts.
    explicit WriteWatch(const QString &db)
    {
        sqlite3_open(db.toUtf8().constData(), &m_db);
        m_start = version();
    }
    ~WriteWatch() { sqlite3_close(m_db); }
    bool written() { return version() != m_start; }

private:
    // Needs a connection of its own, because SQLite does not move data_version for commits made on
    // the connection that asks. It gives -1 when no value could be read.
    qint64 version()
    {
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(m_db, "PRAGMA data_version", -1, &s, nullptr);
        qint64 v = -1;
        if (sqlite3_step(s) == SQLITE_ROW)
            v = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return v;
    }
    sqlite3 *m_db = nullptr;
    qint64 m_start = 0;
};

// One decoder and two workers, so that photos overlap in the same way on any machine.
const PipelinePlan TWO_IN_FLIGHT{1, 2, 1};

// The events that name one photo, in their order, progress counters dropped:
// photos in flight finish in any order, but each photo's own events must not.
QStringList events_of(const QStringList &events, const QString &name)
{
    // "progress 2/3 a.png" becomes "progress a.png", since the counter depends on which photo
    // finished first. The name is matched as a part of the line, so no photo's name in a test may
    // be contained in another's.
    QStringList out;
    for (const QString &e : events) {
        if (!e.contains(name))
            continue;
        out << (e.startsWith(QLatin1String("progress ")) ? QStringLiteral("progress ") + name : e);
    }
    return out;
}

// The counters of all progress events, in emission order.
QStringList progress_counts(const QStringList &events)
{
    QStringList out;
    for (const QString &e : events) {
        // Takes the second word, which makes "progress 2/3 a.png" into "2/3".
        if (e.startsWith(QLatin1String("progress ")))
            out << e.section(QLatin1Char(' '), 1, 1);
    }
    return out;
}

// The photo whose card is pulled while it is read, by the hook below.
QString g_pulled_photo;

// At the photo's opening: most of its data never arrives, and then the file is gone.
void pull_card_hook(const char *point)
{
    // The hook is called with the name of a point in the program and acts at one of them. It is a
    // plain function pointer that cannot carry data, so the path comes in through the global
    // variable.
    if (qstrcmp(point, "photo-opened") != 0 || g_pulled_photo.isEmpty())
        return;
    QFile f(g_pulled_photo);
    // The file is cut before it is removed. On POSIX systems an open file can be read to its end
    // after it is deleted, so removal alone would not keep the data from the reader.
    f.resize(f.size() / 3);
    QFile::remove(g_pulled_photo);
    // Works once: with the path cleared, photos opened later in the run are left in peace.
    g_pulled_photo.clear();
}

// Box and area are constants that do not depend on each other. The tests with stored results vary
// the label and the confidence.
Detection det(const QString &label, double conf)
{
    Detection d;
    d.label = label;
    d.conf = conf;
    d.box = {1, 2, 30, 40};
    d.area_ratio = 0.2;
    return d;
}

}  // namespace

// Holds the folders, the cache and the helpers for one test at a time. The photos and the model
// lie in separate folders, because use_model() and use_test_model() empty the model folder as a
// whole.
class TestSortWorker : public QObject {
    Q_OBJECT

private:
    // Declared before the cache, so that in reverse order of destruction the database is closed
    // before the folder is removed.
    std::unique_ptr<QTemporaryDir> m_tmp;
    std::shared_ptr<ThumbCache> m_cache;
    QString m_photos;
    QString m_models;

    QString db_path() const { return m_tmp->filePath(QStringLiteral("cache.db")); }

    // A plain photo; the test model reports one person at 0.8 on any image.
    QString write_photo(const QString &name, int w = 64, int h = 48)
    {
        const QString path = QDir(m_photos).filePath(name);
        cv::Mat img(h, w, CV_8UC3, cv::Scalar(40, 120, 200));
        // Photos of a card differ; a hand mark follows a photo's content.
        img.at<cv::Vec3b>(0, 0) = cv::Vec3b(uchar(qHash(name)), uchar(qHash(name) >> 8), 0);
        // Without its photo a test would say nothing, so a failed write ends the program instead
        // of letting it go on.
        if (!cv::imwrite(path.toStdString(), img))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // A JPEG of distinct quarters, optionally with an EXIF orientation.
    QString write_jpeg(const QString &name, int w, int h, int orientation = 1)
    {
        cv::Mat img(h, w, CV_8UC3, cv::Scalar(40, 120, 200));
        // One quarter has another colour, so that the picture is not the same after a turn.
        img(cv::Rect(0, 0, w / 2, h / 2)).setTo(cv::Scalar(200, 60, 20));
        std::vector<uchar> bytes;
        cv::imencode(".jpg", img, bytes);
        QByteArray data(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
        if (orientation != 1) {
            // The length is given because the text contains zero bytes; without it the array would
            // end at the first of them.
            QByteArray exif("Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 25);
            exif += char(orientation);
            exif += QByteArray(6, '\0');
            // The length field of a JPEG segment counts its own two bytes. The block is 25 + 1 + 6
            // = 32 bytes long here, so the field says 34.
            const int len = int(exif.size()) + 2;
            // The segment goes right behind the first two bytes, the marker that starts a JPEG
            // file. Its length is written with the high byte first: 34 becomes 0 and 34.
            data = data.left(2) + QByteArray("\xFF\xE1", 2) + char(len >> 8) + char(len & 0xff) + exif + data.mid(2);
        }
        return test::write_file(QDir(m_photos).filePath(name), data);
    }

    // Plain text under the name of an image. The run must find this out from the content and
    // report the photo as Unreadable.
    QString write_garbage(const QString &name)
    {
        const QString path = QDir(m_photos).filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write("not an image at all") < 0)
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // Describes the file as it is at this moment. Cached results are matched by these values, so a
    // test that changes the file later keeps the older record on purpose. The time is in seconds
    // with a fraction: 1500 ms becomes 1.5.
    static PhotoRecord record(const QString &path)
    {
        const QFileInfo info(path);
        PhotoRecord r;
        r.path = path;
        r.size = info.size();
        r.mtime = info.lastModified().toMSecsSinceEpoch() / 1000.0;
        return r;
    }

    // Empties the model folder and then puts the standard model back if asked to. With false the
    // folder exists but holds no model, which is how a test plays a missing one.
    void use_model(bool present)
    {
        QDir(m_models).removeRecursively();
        QDir().mkpath(m_models);
        if (present) {
            const QString src = QDir(bw::test::test_models_dir()).filePath(QStringLiteral("fixed416/") + MODEL_FILE);
            QVERIFY2(QFile::copy(src, QDir(m_models).filePath(MODEL_FILE)), qPrintable(src));
        }
    }

    // Swaps in another of the generated models under the same file name, so the program and
    // model_id() find it in the usual place. Results stored before the swap belong to the earlier
    // model.
    void use_test_model(const QString &name)
    {
        QDir(m_models).removeRecursively();
        QDir().mkpath(m_models);
        const QString src = QDir(bw::test::test_models_dir()).filePath(name + QLatin1Char('/') + MODEL_FILE);
        QVERIFY2(QFile::copy(src, QDir(m_models).filePath(MODEL_FILE)), qPrintable(src));
    }

    // For tests that choose the number of decoders and workers themselves; the thresholds stay at
    // their defaults.
    Outcome sort_with(const QList<PhotoRecord> &records, const PipelinePlan &plan)
    {
        SortRun worker(records, m_cache, T_EMPTY_DEFAULT, T_SURE_DEFAULT);
        worker.set_plan(plan);
        Recorder rec(worker);
        worker.start();
        // No event loop is needed while waiting, because the Recorder's connections are direct and
        // do their work on the run's own threads.
        worker.wait();
        return Outcome{rec.events, rec.summary, rec.finished};
    }

    Outcome sort(const QList<PhotoRecord> &records, double t_empty = T_EMPTY_DEFAULT, double t_sure = T_SURE_DEFAULT,
             bool cancel_first = false)
    {
        SortRun worker(records, m_cache, t_empty, t_sure);
        // The same on every machine: one decoder, two sessions in flight.
        worker.set_plan(TWO_IN_FLIGHT);
        Recorder rec(worker);
        // The cancel comes before the start, so the run has to remember a stop asked for before
        // its thread exists.
        if (cancel_first)
            worker.cancel();
        worker.start();
        worker.wait();
        return Outcome{rec.events, rec.summary, rec.finished};
    }

    // The identity the worker files results under with the model of use_model(true).
    QString model_id() const { return model_identity(QDir(m_models).filePath(MODEL_FILE), false); }

    // A result of that model, made the current one as a run would, and a label when given.
    void store(const PhotoRecord &r, const QString &category, double conf, const Detections &dets,
               const QString &label = QString())
    {
        // The model is named as the current one because get_result() has no argument for it.
        m_cache->use_model(model_id());
        // The result itself is never flagged as manual. A hand label goes into its own store
        // below, and the reader has to bring the two together.
        m_cache->results().put(photo_key(r), model_id(), CachedResult{category, conf, dets, false, QString()});
        if (!label.isEmpty())
            m_cache->labels().set(photo_key(r), label);
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase() skips the whole class, not just one test.
        if (!QFileInfo::exists(QDir(bw::test::test_models_dir()).filePath(QStringLiteral("fixed416/") + MODEL_FILE)))
            QSKIP("ONNX test models were not generated (no Python with onnx)");
    }

    void init()
    {
        m_tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_tmp->isValid());
        m_photos = m_tmp->filePath(QStringLiteral("photos"));
        m_models = m_tmp->filePath(QStringLiteral("models"));
        QDir().mkpath(m_photos);
        // Set before the first lookup of a model, so that no model installed on the machine can be
        // taken for the test's.
        qputenv("BRUSHWICK_MODELS_DIR", m_models.toUtf8());
        use_model(true);
        m_cache = std::make_shared<ThumbCache>(db_path());
    }

    void cleanup()
    {
        // The cache lets go of its database first; an open file could not be deleted with the
        // folder on Windows.
        m_cache.reset();
        m_tmp.reset();
        qunsetenv("BRUSHWICK_MODELS_DIR");
    }

    // Detected, unreadable and failing photos in one run, then the same list again:
    // the failed photo is retried, the others come from the cache.
    void detects_and_reports_in_order()
    {
        // One photo for each outcome: a.png is detected, b.jpg cannot be read as an image, and
        // c.png, one pixel wide and 2000 high, is refused by the detector.
        const QList<PhotoRecord> recs = {record(write_photo("a.png")), record(write_garbage("b.jpg")),
                                         record(write_photo("c.png", 1, 2000))};
        const Outcome first = sort(recs);
        // One event for the backend, two for a.png, three for b.jpg, two for c.png and one for the
        // end make nine.
        QCOMPARE(first.events.size(), 9);
        QCOMPARE(first.events.first(), QStringLiteral("backend CPU"));
        QCOMPARE(first.events.last(), QStringLiteral("finished"));
        QCOMPARE(events_of(first.events, "a.png"), (QStringList{"result a.png person 0.80", "progress a.png"}));
        QCOMPARE(events_of(first.events, "b.jpg"),
                 (QStringList{"log Unreadable: b.jpg", "result b.jpg unreadable 0.00", "progress b.jpg"}));
        QCOMPARE(events_of(first.events, "c.png"), (QStringList{"log Failed: c.png", "progress c.png"}));
        // The counters rise one by one whichever photo finishes first, so they can be compared in
        // order although the names next to them cannot.
        QCOMPARE(progress_counts(first.events), (QStringList{"1/3", "2/3", "3/3"}));
        const SortSummary &s = first.summary;
        QVERIFY(s.error.isEmpty());
        QCOMPARE(s.total, 3);
        // An unreadable photo counts as processed, since that is a verdict. The failed one counts
        // as an error and in no category.
        QCOMPARE(s.processed, 2);
        QCOMPARE(s.cached, 0);
        QCOMPARE(s.counts.value(CAT_PERSON), 1);
        QCOMPARE(s.counts.value(CAT_UNREADABLE), 1);
        QCOMPARE(s.counts.size(), 2);
        QCOMPARE(s.errors.size(), 1);
        QCOMPARE(s.errors[0].path, recs[2].path);
        QVERIFY2(!s.errors[0].reason.isEmpty(), qPrintable(s.errors[0].text()));
        QCOMPARE(s.errors[0].text(), recs[2].path + " :: " + s.errors[0].reason);
        QCOMPARE(s.backend, QStringLiteral("CPU"));
        QVERIFY(!s.cancelled);
        QVERIFY(s.elapsed > 0);

        const auto a = m_cache->get_result(recs[0].path, recs[0].size, recs[0].mtime);
        QVERIFY(a);
        QCOMPARE(a->category, CAT_PERSON);
        QCOMPARE(a->detections.size(), 1);
        QCOMPARE(m_cache->get_result(recs[1].path, recs[1].size, recs[1].mtime)->category, CAT_UNREADABLE);
        // A failure is not stored, which is why the second run tries this photo again.
        QVERIFY(!m_cache->get_result(recs[2].path, recs[2].size, recs[2].mtime));

        const Outcome second = sort(recs);
        // Here the whole sequence is certain. The two cached photos are reported first, then the
        // detector is made, and a single photo is left in flight.
        QCOMPARE(second.events, (QStringList{
                                    "result a.png person 0.80",
                                    "progress 1/3 a.png",
                                    "result b.jpg unreadable 0.00",
                                    "progress 2/3 b.jpg",
                                    "backend CPU",
                                    "log Failed: c.png",
                                    "progress 3/3 c.png",
                                    "finished",
                                }));
        QCOMPARE(second.summary.cached, 2);
        QCOMPARE(second.summary.processed, 0);
        QCOMPARE(second.summary.errors.size(), 1);
    }

    void unreadable_reason_is_kept_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("chinese");
        // Earlier versions refused every damaged JPEG whole, so a cached
        // "damaged" is decoded again (never detected) to see how much of it reads.
        QTest::addColumn<bool>("decoded_again");
        // A small valid JPEG made in memory, from which the damaged one below is cut.
        std::vector<uchar> jpeg;
        cv::imencode(".jpg", cv::Mat(64, 64, CV_8UC3, cv::Scalar(40, 120, 200)), jpeg);
        const QByteArray whole(reinterpret_cast<const char *>(jpeg.data()), int(jpeg.size()));
        // The first 40 percent of the bytes, too little to be sorted by the part that reads.
        QTest::newRow("jpeg cut short") << whole.left(whole.size() * 4 / 10) << "damaged" << "damaged file"
                                        << QStringLiteral("文件已损坏") << true;
        // The empty wordings make the test leave out the comparison of exact texts for this row.
        QTest::newRow("not an image") << QByteArray("not an image at all") << "not_an_image" << QString() << QString()
                                      << false;
    }

    // Why a photo is Unreadable stays with its result, as an id that each
    // language words its own way, and comes back with the cached result.
    void unreadable_reason_is_kept()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        QFETCH(QString, english);
        QFETCH(QString, chinese);
        QFETCH(bool, decoded_again);
        const PhotoRecord r = record(test::write_file(QDir(m_photos).filePath("x.jpg"), bytes));
        QCOMPARE(sort({r}).summary.processed, 1);
        // The second run shows the difference: "not_an_image" is final and comes from the cache,
        // while "damaged" is decoded once more and so does not count as cached.
        QCOMPARE(sort({r}).summary.cached, decoded_again ? 0 : 1);
        const std::optional<CachedResult> stored = m_cache->get_result(r.path, r.size, r.mtime);
        QVERIFY(stored);
        QCOMPARE(stored->category, CAT_UNREADABLE);
        QCOMPARE(stored->reason, reason);
        // The language is a setting of the whole program; it is noted here and put back at the
        // end, so that later tests see the texts they expect.
        const QString before = get_language();
        if (!english.isEmpty()) {
            set_language(LANG_EN);
            QCOMPARE(unreadable_reason_text(stored->reason), english);
            set_language(LANG_ZH);
            QCOMPARE(unreadable_reason_text(stored->reason), chinese);
        }
        QVERIFY(!unreadable_reason_text(reason).isEmpty());
        set_language(before);
    }

    // A photo whose file changed is detected again even with a stored result.
    void changed_file_is_detected_again()
    {
        use_model(true);
        PhotoRecord r = record(write_photo("a.png"));
        // A stored Unreadable without a reason is normally served as it is, so a new detection can
        // only come from the changed size.
        store(r, CAT_UNREADABLE, 0.0, {});
        // The record is changed and not the file. One byte more is enough for the stored result
        // not to match.
        r.size += 1;
        const Outcome run = sort({r});
        QCOMPARE(run.summary.cached, 0);
        QCOMPARE(run.summary.processed, 1);
        QVERIFY(run.events.contains("result a.png person 0.80"));
    }

    void resorts_cached_results_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<double>("conf");
        QTest::addColumn<Detections>("dets");
        QTest::addColumn<QString>("label");
        QTest::addColumn<double>("t_empty");
        QTest::addColumn<double>("t_sure");
        QTest::addColumn<QString>("want_category");
        QTest::addColumn<double>("want_conf");
        QTest::addColumn<bool>("want_write");
        QTest::addColumn<int>("want_dets");

        // Used by several rows, where the thresholds or the stored values around this one box
        // decide the outcome.
        const Detections person60 = {det(CAT_PERSON, 0.60)};
        // The label replaces the category while the confidence stays the model's 0.90. Verdict and
        // boxes are unchanged, so nothing is written.
        QTest::newRow("label wins over the model's verdict")
            << CAT_PERSON << 0.90 << Detections{det(CAT_PERSON, 0.9)} << CAT_ANIMAL << 0.3 << 0.5 << CAT_ANIMAL << 0.90
            << false << 1;
        // At t_sure 0.5 the box at 0.60 turns the model's own verdict from Review into person.
        // That new verdict is written although the label Empty covers it in what the run reports.
        QTest::newRow("label wins over a verdict the thresholds changed")
            << CAT_REVIEW << 0.60 << person60 << CAT_EMPTY << 0.15 << 0.5 << CAT_EMPTY << 0.60 << true << 1;
        QTest::newRow("label wins over unreadable")
            << CAT_UNREADABLE << 0.0 << Detections{} << CAT_VEHICLE << 0.05 << 0.9 << CAT_VEHICLE << 0.0 << false << 0;
        // 0.60 lies above the new limit of 0.5, so the photo no longer needs a review.
        QTest::newRow("review becomes person when t_sure drops")
            << CAT_REVIEW << 0.60 << person60 << QString() << 0.15 << 0.5 << CAT_PERSON << 0.60 << true << 1;
        // 0.60 is now below t_sure at 0.7 but still above t_empty at 0.15, which is the range for
        // Review.
        QTest::newRow("person becomes review when t_sure rises")
            << CAT_PERSON << 0.60 << person60 << QString() << 0.15 << 0.7 << CAT_REVIEW << 0.60 << true << 1;
        QTest::newRow("unchanged result not written")
            << CAT_PERSON << 0.60 << person60 << QString() << 0.15 << 0.5 << CAT_PERSON << 0.60 << false << 1;
        // The stored 0.55 does not match the stored box. The confidence is worked out again from
        // the boxes, comes to 0.60 and is written back.
        QTest::newRow("changed confidence alone is written")
            << CAT_PERSON << 0.55 << person60 << QString() << 0.15 << 0.5 << CAT_PERSON << 0.60 << true << 1;
        // Of the two stored boxes the one at 0.03 is dropped. Category and confidence stay the
        // same, so the shorter list is the sole reason for the write.
        QTest::newRow("detection under the candidate floor dropped and written")
            << CAT_PERSON << 0.60 << Detections{det(CAT_PERSON, 0.60), det(CAT_ANIMAL, 0.03)} << QString() << 0.15 << 0.5
            << CAT_PERSON << 0.60 << true << 1;
        // 0.20 falls below t_empty at 0.25, so the verdict is Empty, yet the box and its
        // confidence are kept. A lower threshold in a later run can bring the photo back.
        QTest::newRow("t_empty raised makes it empty")
            << CAT_REVIEW << 0.20 << Detections{det(CAT_ANIMAL, 0.20)} << QString() << 0.25 << 0.5 << CAT_EMPTY << 0.20
            << true << 1;
        QTest::newRow("stored empty without detections stays")
            << CAT_EMPTY << 0.0 << Detections{} << QString() << 0.15 << 0.5 << CAT_EMPTY << 0.0 << false << 0;
        // There are no boxes to judge again, so even a low t_empty does not change the verdict.
        QTest::newRow("unreadable not read again")
            << CAT_UNREADABLE << 0.0 << Detections{} << QString() << 0.05 << 0.9 << CAT_UNREADABLE << 0.0 << false << 0;
    }

    // Cached photos never need the detector: none is made (no engine named).
    void resorts_cached_results()
    {
        QFETCH(QString, category);
        QFETCH(double, conf);
        QFETCH(Detections, dets);
        QFETCH(QString, label);
        QFETCH(double, t_empty);
        QFETCH(double, t_sure);
        QFETCH(QString, want_category);
        QFETCH(double, want_conf);
        QFETCH(bool, want_write);
        QFETCH(int, want_dets);

        const PhotoRecord r = record(write_photo("p.png"));
        store(r, category, conf, dets, label);

        // Made after store(), so that the preparation is not taken for a write of the run.
        WriteWatch watch(db_path());
        const Outcome run = sort({r}, t_empty, t_sure);
        // The list has no "backend" line; that line appears when a detector is made.
        QCOMPARE(run.events, (QStringList{QStringLiteral("result p.png %1 %2").arg(want_category).arg(want_conf, 0, 'f', 2),
                                          "progress 1/1 p.png", "finished"}));
        QVERIFY(run.summary.error.isEmpty());
        QVERIFY(run.summary.backend.isEmpty());
        QCOMPARE(run.summary.cached, 1);
        QCOMPARE(run.summary.processed, 0);
        QCOMPARE(run.summary.counts.value(want_category), 1);
        QCOMPARE(watch.written(), want_write);

        // Read back through the cache, which lays the label over the stored verdict. That is why
        // the expected category is the label's in the rows that have one.
        const auto stored = m_cache->get_result(r.path, r.size, r.mtime);
        QVERIFY(stored);
        QCOMPARE(stored->category, want_category);
        QCOMPARE(stored->max_conf, want_conf);
        QCOMPARE(stored->manual, !label.isEmpty());
        QCOMPARE(int(stored->detections.size()), want_dets);
    }

    // Results belong to the model that made them: without a model none is
    // served, the run stops at once, and the stored results and marks stay.
    void missing_model_stops_and_keeps_the_cache()
    {
        const QList<PhotoRecord> recs = {record(write_photo("1.png")), record(write_photo("2.png"))};
        store(recs[0], CAT_ANIMAL, 0.9, {det(CAT_ANIMAL, 0.9)});
        store(recs[1], CAT_EMPTY, 0.0, {}, CAT_PERSON);
        const QString before = m_cache->current_model();
        // The model is taken away after the results are stored, because store() works out the
        // identity from the model file.
        use_model(false);

        const Outcome run = sort(recs);
        QCOMPARE(run.events, (QStringList{"finished"}));
        const SortSummary &s = run.summary;
        // Compared as numbers, so that a mismatch is printed with both values.
        QCOMPARE(int(s.stop), int(SortStop::MissingModel));
        // The error text is the list of places where a model was looked for, one to a line.
        QCOMPARE(s.error, expected_model_paths().join('\n'));
        QCOMPARE(s.total, 2);
        QVERIFY(s.counts.isEmpty());
        QCOMPARE(m_cache->current_model(), before);
        QCOMPARE(m_cache->get_result(recs[0].path, recs[0].size, recs[0].mtime)->category, CAT_ANIMAL);
        // The second photo is stored as Empty with the label person. Getting person back shows
        // that the label survived as well as the result.
        QCOMPARE(m_cache->get_result(recs[1].path, recs[1].size, recs[1].mtime)->category, CAT_PERSON);
        QCOMPARE(s.processed, 0);
        QCOMPARE(s.cached, 0);
        QVERIFY(s.errors.isEmpty());
        QVERIFY(s.backend.isEmpty());
        QVERIFY(!s.cancelled);
    }

    void runs_that_handle_nothing_data()
    {
        QTest::addColumn<int>("photos");
        QTest::addColumn<bool>("cancel_first");
        QTest::newRow("empty list") << 0 << false;
        QTest::newRow("cancel before the first photo") << 2 << true;
    }

    void runs_that_handle_nothing()
    {
        QFETCH(int, photos);
        QFETCH(bool, cancel_first);
        QList<PhotoRecord> recs;
        for (int i = 0; i < photos; ++i)
            recs << record(write_photo(QStringLiteral("%1.png").arg(i)));
        const Outcome run = sort(recs, T_EMPTY_DEFAULT, T_SURE_DEFAULT, cancel_first);
        // Neither case gets as far as making a detector, so no backend is named, but the end is
        // still announced.
        QCOMPARE(run.events, QStringList{"finished"});
        QCOMPARE(run.summary.total, photos);
        QCOMPARE(run.summary.cancelled, cancel_first);
        QVERIFY(run.summary.counts.isEmpty());
        QCOMPARE(run.summary.processed + run.summary.cached, 0);
        QVERIFY(run.summary.backend.isEmpty());
        QVERIFY(run.summary.error.isEmpty());
        for (const PhotoRecord &r : recs)
            QVERIFY(!m_cache->get_result(r.path, r.size, r.mtime));
    }

    // A cache that fails under the worker costs the caching, not the sorting:
    // reads count as misses, failed writes are skipped, one summary ends the run.
    void failing_cache_still_sorts()
    {
        const QList<PhotoRecord> recs = {record(write_photo("a.png")), record(write_photo("b.png"))};
        // Closed while the run will still be using it, so reads and writes both fail during the
        // sort.
        m_cache->close();
        const Outcome run = sort(recs);
        QCOMPARE(run.finished, 1);
        QCOMPARE(run.events.first(), QStringLiteral("backend CPU"));
        QVERIFY(run.events.contains("result a.png person 0.80"));
        QVERIFY(run.events.contains("result b.png person 0.80"));
        QCOMPARE(run.events.last(), QStringLiteral("finished"));
        QVERIFY2(run.summary.error.isEmpty(), qPrintable(run.summary.error));
        QCOMPARE(run.summary.total, 2);
        QCOMPARE(run.summary.processed, 2);
        QVERIFY(!run.summary.cancelled);
    }

    // The summary reaches a receiver on another thread by value.
    void summary_travels_queued()
    {
        // The other tests use direct connections. This one takes the way a window would, where the
        // summary has to be copied into an event, which needs a type known to Qt's meta-type
        // system.
        const PhotoRecord r = record(write_photo("a.png"));
        // The stored result keeps the detector out of the test, and the default thresholds leave a
        // box at 0.3 in Review.
        store(r, CAT_REVIEW, 0.3, {det(CAT_ANIMAL, 0.3)});
        SortRun worker({r}, m_cache, T_EMPTY_DEFAULT, T_SURE_DEFAULT);
        QStringList seen;
        SortSummary got;
        connect(&worker, &SortRun::sig_result, this,
                [&](const QString &, const QString &cat, double) { seen << cat; }, Qt::QueuedConnection);
        connect(&worker, &SortRun::sig_finished, this,
                [&](const SortSummary &s) {
                    seen << "finished";
                    got = s;
                },
                Qt::QueuedConnection);
        worker.start();
        worker.wait();
        // The calls were queued while wait() blocked this thread, so they are delivered by hand
        // now, in the order they were sent.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(seen, (QStringList{CAT_REVIEW, "finished"}));
        QCOMPARE(got.total, 1);
        QCOMPARE(got.cached, 1);
        QCOMPARE(got.counts.value(CAT_REVIEW), 1);
    }

    // Photos of distinct sizes and turns, so that a result paired with the
    // wrong photo or left in the reduced image's pixels shows in its boxes.
    QList<PhotoRecord> geometry_photos()
    {
        QList<PhotoRecord> recs;
        // turned.jpg is stored as 1200 x 800 and its orientation 6 means a quarter turn, so it is
        // 800 x 1200 when upright. Boxes left in the stored orientation would land in the wrong
        // place.
        recs << record(write_jpeg("wide.jpg", 2000, 900)) << record(write_jpeg("turned.jpg", 1200, 800, 6))
             << record(write_photo("small.png", 300, 200)) << record(write_photo("tall.png", 500, 1300))
             << record(write_jpeg("square.jpg", 1700, 1700)) << record(write_photo("tiny.png", 64, 48));
        return recs;
    }

    // A photo without a stored result is left out, so comparing the size with the number of photos
    // shows whether one was lost.
    QHash<QString, Detections> stored_detections(const QList<PhotoRecord> &recs)
    {
        QHash<QString, Detections> out;
        for (const PhotoRecord &r : recs) {
            const auto hit = m_cache->get_result(r.path, r.size, r.mtime);
            if (hit)
                out.insert(r.path, hit->detections);
        }
        return out;
    }

    void pipeline_matches_one_at_a_time_data()
    {
        QTest::addColumn<int>("decoders");
        QTest::addColumn<int>("workers");
        QTest::newRow("one decoder, two sessions") << 1 << 2;
        QTest::newRow("two decoders, three sessions") << 2 << 3;
        QTest::newRow("three decoders, one session") << 3 << 1;
    }
    // With several photos in flight every photo gets exactly the detections of
    // the one-photo-at-a-time run, and those are in the full upright photo's
    // pixels: within a reduction step of what the full-size decode gives.
    void pipeline_matches_one_at_a_time()
    {
        QFETCH(int, decoders);
        QFETCH(int, workers);
        // Replaces the model from init() by one whose boxes can be compared; the check below
        // demands at least one box in each photo.
        use_test_model("scene416");
        const QList<PhotoRecord> recs = geometry_photos();

        // One decoder and one worker: the run in which no photo can be mistaken for another serves
        // as the reference.
        const Outcome single = sort_with(recs, PipelinePlan{1, 1, 1});
        QCOMPARE(single.summary.processed, int(recs.size()));
        const QHash<QString, Detections> reference = stored_detections(recs);
        // Without this the second run would be served from the cache and compare the first run
        // with itself.
        m_cache->results().clear();

        const Outcome many = sort_with(recs, PipelinePlan{decoders, workers, 1});
        QCOMPARE(many.summary.processed, int(recs.size()));
        QVERIFY(many.summary.errors.isEmpty());
        const QHash<QString, Detections> got = stored_detections(recs);
        QCOMPARE(got.size(), recs.size());

        // A detector of the test's own, applied to full-size pictures, gives a measure that does
        // not depend on the run's reduced decoding.
        Detector detector(1);
        for (const PhotoRecord &r : recs) {
            const QString name = QFileInfo(r.path).fileName();
            const Detections &a = got[r.path];
            const Detections &b = reference[r.path];
            // An empty list is refused, because the comparisons below would pass without comparing
            // anything.
            QVERIFY2(a.size() == b.size() && !a.isEmpty(), qPrintable(name));
            for (int i = 0; i < a.size(); ++i) {
                // The values must be equal to the last digit: the same photo and model have to
                // give the same numbers whatever else was in flight.
                QCOMPARE(a[i].label, b[i].label);
                QCOMPARE(a[i].conf, b[i].conf);
                QCOMPARE(a[i].box, b[i].box);
                QCOMPARE(a[i].area_ratio, b[i].area_ratio);
            }

            const std::optional<cv::Mat> full = decode_image(r.path);
            QVERIFY(full);
            const Detections whole = detector.detect(*full);
            QCOMPARE(whole.size(), a.size());
            // One pixel of a 416-pixel input covers this many pixels of the photo, plus one for
            // rounding. For the 2000-pixel side of wide.jpg it is 2000 / 416 + 1 = 5.8, so a
            // corner may be off by about 11.6 pixels; for tiny.png it is about 2.3.
            const double step = std::max(full->cols, full->rows) / 416.0 + 1.0;
            for (int i = 0; i < a.size(); ++i) {
                QCOMPARE(a[i].label, whole[i].label);
                for (int k = 0; k < 4; ++k) {
                    QVERIFY2(std::abs(a[i].box[size_t(k)] - whole[i].box[size_t(k)]) <= 2 * step,
                             qPrintable(QStringLiteral("%1 box %2 corner %3: %4 against %5")
                                            .arg(name)
                                            .arg(i)
                                            .arg(k)
                                            .arg(a[i].box[size_t(k)])
                                            .arg(whole[i].box[size_t(k)])));
                }
            }
        }
    }

    // Cancelled at the first result, the photos already in inference may still
    // finish, nothing more; each reported photo is stored, no other.
    void cancel_with_photos_in_flight()
    {
        // Thirty photos are far more than can be in flight, so a run that ignored the cancel would
        // report many more than the limit below allows.
        QList<PhotoRecord> recs;
        for (int i = 0; i < 30; ++i)
            recs << record(write_photo(QStringLiteral("%1.png").arg(i, 2, 10, QLatin1Char('0')), 200 + i, 150));
        SortRun worker(recs, m_cache, T_EMPTY_DEFAULT, T_SURE_DEFAULT);
        const PipelinePlan plan{1, 2, 1};
        worker.set_plan(plan);
        QStringList reported;
        // -1 means that no result has arrived yet. The first one sets it to 0, and from then on it
        // counts the results that came after the cancel.
        int after_cancel = -1;
        // The direct connection cancels from inside the first report. Through a queue the cancel
        // would arrive some photos later, and the limit would mean nothing.
        connect(&worker, &SortRun::sig_result, this,
                [&](const QString &path, const QString &, double) {
                    reported << path;
                    if (after_cancel < 0) {
                        worker.cancel();
                        after_cancel = 0;
                    } else {
                        ++after_cancel;
                    }
                },
                Qt::DirectConnection);
        SortSummary summary;
        int finished = 0;
        connect(&worker, &SortRun::sig_finished, this,
                [&](const SortSummary &s) {
                    summary = s;
                    ++finished;
                },
                Qt::DirectConnection);
        worker.start();
        // The time limit turns a run that hangs into a failed test.
        QVERIFY(worker.wait(60000));
        QCOMPARE(finished, 1);
        QVERIFY(summary.cancelled);
        // With one decoder and two workers at most 1 + 2 = 3 photos may still be reported after
        // the cancel.
        QVERIFY2(after_cancel <= plan.workers + plan.decoders, qPrintable(QString::number(after_cancel)));
        QCOMPARE(summary.processed, int(reported.size()));
        // Checks both directions: a reported photo is in the cache, and one that was not reported
        // left nothing there.
        for (const PhotoRecord &r : recs)
            QCOMPARE(bool(m_cache->get_result(r.path, r.size, r.mtime)), reported.contains(r.path));
    }

    // A stop reaches a model that never answers, while it is inspected or
    // while it runs on a photo: the run ends within 2 s, and the photo in
    // flight is neither reported nor stored.
    void cancel_ends_a_model_that_never_answers_data()
    {
        QTest::addColumn<QString>("model");
        // The two models get stuck at different stages. The first does so while it is being
        // inspected, the second passes that and hangs on a photo.
        QTest::newRow("inspecting") << "endless.onnx";
        QTest::newRow("detecting") << "endless-on-photos.onnx";
    }
    void cancel_ends_a_model_that_never_answers()
    {
        QFETCH(QString, model);
        // The command-line program serves as the model inspector, so it has to be built and lie
        // next to the tests.
        const QString cli = QDir(bw::test::bin_dir()).filePath(QStringLiteral(BRUSHWICK_CLI_FILE));
        if (!QFileInfo::exists(cli))
            QSKIP("brushwick-cli is not built");
        // QFile::copy() does not overwrite, so the model that init() put there has to go first.
        QVERIFY(QFile::remove(QDir(m_models).filePath(MODEL_FILE)));
        QVERIFY(QFile::copy(QDir(bw::test::test_models_dir()).filePath(QStringLiteral("hostile/") + model),
                            QDir(m_models).filePath(MODEL_FILE)));
        set_model_inspector(cli);
        const PhotoRecord r = record(write_photo("a.png"));
        SortRun worker({r}, m_cache, T_EMPTY_DEFAULT, T_SURE_DEFAULT);
        worker.set_plan(TWO_IN_FLIGHT);
        Recorder rec(worker);
        worker.start();
        // The run must still be going after 2.5 seconds. Otherwise the cancel would meet a run
        // that had ended by itself, and the test would prove nothing.
        QVERIFY(!worker.wait(2500));
        QElapsedTimer clock;
        clock.start();
        worker.cancel();
        // Waits longer than the 2 seconds allowed, so that a slow end is reported with its real
        // time.
        QVERIFY(worker.wait(10000));
        const qint64 took = clock.elapsed();
        // Put back before the checks, because a failed check leaves the function and the setting
        // would stay for the tests that follow.
        set_model_inspector(QString());
        QVERIFY2(took < 2000, qPrintable(QString::number(took)));
        QCOMPARE(rec.finished, 1);
        QVERIFY(rec.summary.cancelled);
        // A stop that was asked for is no error, even when it interrupts a model.
        QVERIFY2(rec.summary.error.isEmpty(), qPrintable(rec.summary.error));
        QCOMPARE(rec.summary.processed, 0);
        QVERIFY(rec.summary.errors.isEmpty());
        QVERIFY(!rec.events.join('\n').contains(QLatin1String("a.png")));
        QVERIFY(!m_cache->get_result(r.path, r.size, r.mtime));
    }

    // Scores that are no probabilities make the photo Unreadable for the model
    // fault, with its reason kept; never Empty.
    void model_fault_makes_the_photo_unreadable()
    {
        QVERIFY(QFile::remove(QDir(m_models).filePath(MODEL_FILE)));
        QVERIFY(QFile::copy(QDir(bw::test::test_models_dir()).filePath(QStringLiteral("hostile/bright-overflow.onnx")),
                            QDir(m_models).filePath(MODEL_FILE)));
        const PhotoRecord r = record(write_photo("a.png"));
        const Outcome run = sort({r});
        // The first event is the log line, which is left out here and checked by its beginning
        // below.
        QCOMPARE(events_of(run.events, "a.png").mid(1),
                 (QStringList{"result a.png unreadable 0.00", "progress a.png"}));
        // The text stops after "1.3", so the remaining digits of the score are left open.
        QVERIFY2(events_of(run.events, "a.png").first().startsWith(
                     QLatin1String("log Unreadable (the model gave no valid scores: the model gave the score 1.3")),
                 qPrintable(run.events.join('\n')));
        QCOMPARE(run.summary.counts.value(CAT_UNREADABLE), 1);
        // A verdict and not a failure: the photo counts as Unreadable and is stored with its
        // reason.
        QVERIFY(run.summary.errors.isEmpty());
        const std::optional<CachedResult> stored = m_cache->get_result(r.path, r.size, r.mtime);
        QVERIFY(stored);
        QCOMPARE(stored->category, CAT_UNREADABLE);
        QCOMPARE(stored->reason, MODEL_FAULT_REASON);
        QCOMPARE(unreadable_reason_text(stored->reason), QStringLiteral("the model gave no valid scores"));
    }

    // A photo the detector refuses, amid others in flight: it alone fails, is
    // not stored, and the count of finished photos stays in step.
    void failing_photo_mid_flight()
    {
        QList<PhotoRecord> recs;
        for (int i = 0; i < 7; ++i) {
            // The fourth photo is one pixel wide, which the detector refuses. The others are 100
            // to 160 pixels wide and surround it, so it fails between photos that succeed.
            recs << (i == 3 ? record(write_photo("strip.png", 1, 2000))
                            : record(write_photo(QStringLiteral("%1.png").arg(i), 100 + 10 * i, 80)));
        }
        const Outcome run = sort(recs);
        QCOMPARE(run.summary.processed, 6);
        QCOMPARE(run.summary.errors.size(), 1);
        QCOMPARE(run.summary.errors[0].path, recs[3].path);
        QCOMPARE(events_of(run.events, "strip.png"), (QStringList{"log Failed: strip.png", "progress strip.png"}));
        // A failed photo moves the counter like any other; if it did not, the progress would stop
        // at 6/7.
        QCOMPARE(progress_counts(run.events),
                 (QStringList{"1/7", "2/7", "3/7", "4/7", "5/7", "6/7", "7/7"}));
        for (int i = 0; i < recs.size(); ++i)
            QCOMPARE(bool(m_cache->get_result(recs[i].path, recs[i].size, recs[i].mtime)), i != 3);
    }

    // What a sort stored, a second run hands back unchanged without making a
    // detector; and it was committed where another connection sees it.
    void second_run_from_cache_is_identical()
    {
        use_test_model("scene416");
        QList<PhotoRecord> recs = geometry_photos();
        // An unreadable photo belongs to the list too, since its verdict is stored and served like
        // the others.
        recs << record(write_garbage("broken.jpg"));
        const Outcome first = sort(recs);
        QCOMPARE(first.summary.processed, int(recs.size()));

        sqlite3 *other = nullptr;
        QCOMPARE(sqlite3_open(db_path().toUtf8().constData(), &other), SQLITE_OK);
        sqlite3_stmt *count = nullptr;
        sqlite3_prepare_v2(other, "SELECT COUNT(*) FROM model_results", -1, &count, nullptr);
        QCOMPARE(sqlite3_step(count), SQLITE_ROW);
        // Counted on a second connection, which sees committed rows only. One row per photo shows
        // that nothing was left in an open transaction.
        QCOMPARE(sqlite3_column_int(count, 0), int(recs.size()));
        sqlite3_finalize(count);
        sqlite3_close(other);

        const Outcome second = sort(recs);
        QCOMPARE(second.summary.cached, int(recs.size()));
        QVERIFY(second.summary.backend.isEmpty());
        // The results are sorted because the first run may finish its photos in any order, while
        // the second reads them from the cache.
        auto results = [](const Outcome &r) {
            QStringList out;
            for (const QString &e : r.events) {
                if (e.startsWith(QLatin1String("result ")))
                    out << e;
            }
            out.sort();
            return out;
        };
        QCOMPARE(results(second), results(first));
        QCOMPARE(second.summary.counts, first.summary.counts);
    }

    void file_out_of_reach_is_no_verdict_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("why");
        QTest::newRow("gone before its turn") << "a.jpg" << "gone" << bw::tr(QStringLiteral("sort_file_gone"));
        QTest::newRow("card pulled while it is read") << "a.jpg" << "pulled" << bw::tr(QStringLiteral("sort_file_gone"));
        // The text is made with an empty detail, because the real one adds the system's own
        // wording. That is also why the test compares the beginning of the reason.
        QTest::newRow("a folder in its place") << "a.jpg" << "folder"
                                               << bw::tr(QStringLiteral("sort_file_unopenable"), QString());
        QTest::newRow("a clip gone before its turn") << "c.avi" << "gone" << bw::tr(QStringLiteral("sort_file_gone"));
    }

    // A file that is gone or cannot be opened says nothing about the photo:
    // it is named among the failures, counted in no category and not cached,
    // so the same card put back is sorted in full.
    void file_out_of_reach_is_no_verdict()
    {
        QFETCH(QString, name);
        QFETCH(QString, how);
        QFETCH(QString, why);
        const PhotoRecord kept = record(write_photo("b.png"));
        const QString path = write_jpeg(name, 640, 480);
        // The record is taken while the file is still there, as when a folder was scanned and the
        // card removed afterwards.
        const PhotoRecord r = record(path);
        QFile original(path);
        QVERIFY(original.open(QIODevice::ReadOnly));
        // The bytes are kept so that the very same photo can be put back later.
        const QByteArray bytes = original.readAll();
        original.close();
        if (how == QLatin1String("pulled")) {
            g_pulled_photo = path;
            set_fault_hook(pull_card_hook);
        } else {
            QVERIFY(QFile::remove(path));
            if (how == QLatin1String("folder"))
                QVERIFY(QDir().mkdir(path));
        }
        // The photo first: the hook pulls the card at the first opening.
        const Outcome first = sort({r, kept});
        // Taken off right after the run, so that the second run opens its files undisturbed.
        set_fault_hook(nullptr);

        const SortSummary &s = first.summary;
        QCOMPARE(s.errors.size(), 1);
        QCOMPARE(s.errors[0].path, path);
        QVERIFY2(s.errors[0].reason.startsWith(why), qPrintable(s.errors[0].reason));
        QCOMPARE(s.processed, 1);
        // The whole table is compared: the lost photo may not appear under any category,
        // Unreadable included.
        QCOMPARE(s.counts, (QHash<QString, int>{{CAT_PERSON, 1}}));
        QCOMPARE(events_of(first.events, name),
                 (QStringList{"log " + bw::tr(QStringLiteral("log_out_of_reach"), name, s.errors[0].reason),
                              "progress " + name}));
        QVERIFY(!m_cache->get_result(r.path, r.size, r.mtime));

        // The card back in: the photo is detected, the other served from the cache.
        QDir().rmdir(path);
        // The same bytes under the same name fit the old record r, so the second run can use it as
        // it is.
        test::write_file(path, bytes);
        const Outcome again = sort({r, kept});
        QVERIFY(again.summary.errors.isEmpty());
        QCOMPARE(again.summary.cached, 1);
        QCOMPARE(again.summary.processed, 1);
        QCOMPARE(m_cache->get_result(r.path, r.size, r.mtime)->category, CAT_PERSON);
    }

    // A file an earlier version could not open was cached as Unreadable: that
    // is no verdict, and the photo is looked at again.
    void unopened_file_cached_before_is_detected()
    {
        const PhotoRecord r = record(write_photo("a.png"));
        m_cache->use_model(model_id());
        // This reason speaks of the access to the file and not of the picture, so unlike other
        // stored Unreadable results it must not be served.
        m_cache->results().put(photo_key(r), model_id(),
                               CachedResult{CAT_UNREADABLE, 0.0, {}, false, QStringLiteral("cannot_open")});
        const Outcome run = sort({r});
        QCOMPARE(run.summary.cached, 0);
        QCOMPARE(run.summary.processed, 1);
        QVERIFY(run.events.contains("result a.png person 0.80"));
        // The new verdict has taken the place of the stored one, so a later run will not look at
        // the photo again for this reason.
        QCOMPARE(m_cache->get_result(r.path, r.size, r.mtime)->category, CAT_PERSON);
    }

    // Another process holding the write lock: the run goes on uncached and
    // says so once, not once per photo.
    void busy_cache_is_reported_once()
    {
        const QList<PhotoRecord> recs = {record(write_photo("a.png")), record(write_photo("b.png")),
                                         record(write_photo("c.png"))};
        sqlite3 *other = nullptr;
        QCOMPARE(sqlite3_open(db_path().toUtf8().constData(), &other), SQLITE_OK);
        // Takes the write lock on the cache at once and keeps it for the whole run; reads are
        // still possible.
        QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        const Outcome run = sort(recs);
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);

        // Three photos meet the lock, but the notice may come once. A count of 0 would mean that
        // the user was never told.
        QCOMPARE(run.events.count("log " + bw::tr(QStringLiteral("cache_not_caching"))), 1);
        QCOMPARE(run.summary.processed, 3);
        QVERIFY(run.summary.error.isEmpty());
        // The cache stays in its paused state after the run, which is what spared the later photos
        // another attempt.
        QVERIFY(m_cache->writes_paused());
    }
    // A stage added to the run sees every filed photo, and its results come
    // back from the cache under its identity: a new version runs again on the
    // cached detections without detecting again.
    void added_stage_runs_and_is_cached_under_its_identity()
    {
        const PhotoRecord a = record(write_photo("a.png"));
        const QList<PhotoRecord> recs = {a, record(write_garbage("b.jpg"))};
        std::atomic<int> calls{0};
        // One run over both photos with the stage in the given version. It returns the stage's
        // result for each file name as the finished work carried it.
        const auto run_with = [&](int version) {
            SortRun worker(recs, m_cache, T_EMPTY_DEFAULT, T_SURE_DEFAULT);
            worker.set_plan(TWO_IN_FLIGHT);
            // The stage is passed as a function that the run calls with its model, since the
            // model's key is needed for the identity.
            worker.add_stages({[&calls, version](const ModelRef &model) {
                return std::make_shared<BoxCountStage>(model.key, version, calls);
            }});
            QHash<QString, QByteArray> seen;
            // Direct, so the result is copied while the work still exists; the map is read after
            // wait().
            QObject::connect(&worker, &SortRun::sig_work, &worker,
                             [&seen](const PhotoWork &w) { seen.insert(QFileInfo(w.key.path).fileName(), w.results.value("boxes")); },
                             Qt::DirectConnection);
            worker.start();
            worker.wait();
            return seen;
        };

        const QHash<QString, QByteArray> expected = {{"a.png", "1"}, {"b.jpg", "0"}};
        QCOMPARE(run_with(1), expected);
        // Two calls for two photos: the unreadable one goes through the stage as well and gets "0"
        // for its empty list.
        QCOMPARE(calls.load(), 2);

        calls = 0;
        QCOMPARE(run_with(1), expected);
        // The same version finds its saved results, so restore() fills them in and process() is
        // not called.
        QCOMPARE(calls.load(), 0);

        // Three boxes in the cache for a.png: the new version counts what the
        // cache holds, so the detector did not run again.
        store(a, CAT_ANIMAL, 0.9, {det(CAT_ANIMAL, 0.9), det(CAT_ANIMAL, 0.8), det(CAT_ANIMAL, 0.7)});
        calls = 0;
        // Version 2 has an identity of its own and finds nothing saved, so it runs on both photos.
        // The "3" comes from the stored boxes; a new detection would have given "1".
        QCOMPARE(run_with(2), (QHash<QString, QByteArray>{{"a.png", "3"}, {"b.jpg", "0"}}));
        QCOMPARE(calls.load(), 2);
    }
};


// Starts a QCoreApplication without a display, which the queued signals and timers of these tests
// need.
QTEST_GUILESS_MAIN(TestSortWorker)
#include "test_sort_worker.moc"
