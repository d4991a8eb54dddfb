/*
 * Drives sorting through a real MainWindow, from the Start button to the box that closes a run.
 * Each test gets its own temporary folder, a private copy of the test model and a DialogScript
 * that records message boxes and answers them. Some tests run the model or read seeded cache
 * entries; others skip the run and hand the window a made-up SortSummary, so that errors,
 * cancelling and the Done box can be checked without a model. Results are read back from the grid,
 * the source panel, the progress bar, the status bar and the cache, which have to agree.
 */
#include "core/detect/detector.h"
#include "core/base/i18n.h"
#include "core/detect/model_catalog.h"
#include "core/session/sort_run.h"
#include "core/store/thumbcache.h"
#include "test_support.h"
#include "platform/platform.h"
#include "ui/dialogs.h"
#include "ui/image_review.h"
#include "ui/main_window.h"
#include "ui/result_grid.h"
#include "ui/source_panel.h"
#include "dialog_script.h"
#include "exif_jpeg.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QSlider>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace bw;

class TestSortingRun : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase() once, then init() and cleanup() around each test and each of
    // its data rows. A slot ending in _data fills the rows for the test of the same name.
    void initTestCase();
    void init();
    void cleanup();

    void start_without_a_task();
    void run_then_second_run_from_the_cache();
    void review_explains_with_the_model_s_own_floors();
    void model_identifier_decides_reuse_data();
    void model_identifier_decides_reuse();
    void switching_the_look_back_detects_nothing();
    void missing_model();
    void progress_data();
    void progress();
    void duration_text_data();
    void duration_text();
    void cancelled_run_keeps_results_and_shows_no_summary();
    void run_errors_data();
    void run_errors();
    void archive_now_opens_the_archive_confirmation();
    void done_box_names_photos_not_sorted();
    void every_count_follows_the_burst_filing();
    void log_messages_go_to_the_status_bar();
    void cancel_and_quit_end_a_model_that_never_answers_data();
    void cancel_and_quit_end_a_model_that_never_answers();

private:
    // Computed from the copy in models_, so a test that deletes or replaces that copy has to take
    // the identity first, as missing_model() does.
    QString current_id() const { return model_identity(QDir(models_).filePath(MODEL_FILE), false); }
    // Three plain photos loaded as the task; the test model sees a person (0.8) on each.
    void load_three();
    // Starts sorting and waits until the run's finished handler has run.
    bool sort_and_wait();
    // Looks at the generated model, not at the copy in models_, so the answer does not change when
    // a test removes or swaps its copy.
    bool has_model() const
    {
        return QFileInfo::exists(QDir(bw::test::test_models_dir()).filePath(QStringLiteral("fixed416/") + MODEL_FILE));
    }

    // Members are destroyed in reverse order, so the window goes before the script and the folder
    // even without cleanup().
    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<DialogScript> dialogs_;
    std::unique_ptr<MainWindow> win_;
    // Lies inside tmp_ and is set anew by init(); its path is also what BRUSHWICK_MODELS_DIR
    // holds.
    QString models_;
};

void TestSortingRun::initTestCase()
{
    // A warning rather than a skip: the tests that feed the window a summary by hand need no model
    // and still run.
    if (!has_model())
        qWarning("ONNX test models were not generated; the runs with a model are skipped");
}

void TestSortingRun::init()
{
    tmp_ = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp_->isValid());
    models_ = tmp_->filePath(QStringLiteral("models"));
    QDir().mkpath(models_);
    // A copy lets a test delete the model, replace it or put a labels file beside it without
    // touching the one shared by all tests.
    if (has_model())
        QVERIFY(QFile::copy(QDir(bw::test::test_models_dir()).filePath(QStringLiteral("fixed416/") + MODEL_FILE),
                            QDir(models_).filePath(MODEL_FILE)));
    // Has to be set before the window is built, because the window lists the models it finds in
    // this folder.
    qputenv("BRUSHWICK_MODELS_DIR", models_.toUtf8());
    dialogs_ = std::make_unique<DialogScript>();
    win_ = std::make_unique<MainWindow>();
    win_->show();
}

void TestSortingRun::cleanup()
{
    // The window goes first, while the script that answers its boxes and the folder with its
    // photos still exist.
    win_.reset();
    dialogs_.reset();
    tmp_.reset();
}

// A second call within one test writes nothing new, so path, size and modification time still
// match the cache entries made after the first call. That is what lets a second window find the
// earlier results.
void TestSortingRun::load_three()
{
    const QString dir = tmp_->filePath(QStringLiteral("photos"));
    QDir().mkpath(dir);
    QImage img(64, 48, QImage::Format_RGB32);
    img.fill(QColor(200, 120, 40));
    for (const char *name : {"a.jpg", "b.jpg", "c.jpg"}) {
        const QString path = QDir(dir).filePath(QLatin1String(name));
        // Photos differ, from each other and from those of earlier cases: a
        // hand mark follows a photo's content.
        img.setText(QStringLiteral("fixture"), path);
        if (!QFileInfo::exists(path))  // a second load must see the same files
            QVERIFY(img.save(path, "JPEG"));
    }
    win_->add_source_paths({dir});
    QCOMPARE(win_->photos().records().size(), 3);
}

bool TestSortingRun::sort_and_wait()
{
    const qsizetype boxes = dialogs_->messages.size();
    win_->start_sorting();
    // Start still being enabled here means that no run began. Without this check the wait below
    // would succeed at once and report a sort that never took place.
    if (win_->btn_start()->isEnabled())
        return false;
    // The finished handler switches the running state off; the summary box (if
    // any) is answered by the script within it.
    return QTest::qWaitFor([&] { return win_->btn_start()->isEnabled(); }, 60000)
           && dialogs_->messages.size() >= boxes;
}

// With no photos loaded, Start gives one hint and leaves the window idle: no run begins, Cancel
// stays off and the progress text does not change.
void TestSortingRun::start_without_a_task()
{
    MainWindow &w = *win_;
    w.start_sorting();
    QCOMPARE(dialogs_->messages.size(), 1);
    const MessageRequest &m = dialogs_->messages.first();
    QCOMPARE(m.icon, MsgIcon::Information);
    QCOMPARE(m.title, QStringLiteral("Hint"));
    QCOMPARE(m.text, QStringLiteral("No source chosen yet. Choose a memory card or a folder under Source (or drop "
                                    "photos onto the window), then Start Sorting."));
    QVERIFY(w.btn_start()->isEnabled());
    QVERIFY(!w.btn_cancel()->isEnabled());
    QVERIFY(!w.busy());
    QCOMPARE(w.progress()->format(), QStringLiteral("Ready"));
}

// Sorts three photos with the model, then repeats the sort in a new window. The first half checks
// what a detecting run shows, the second that the same figures come from the cache alone.
void TestSortingRun::run_then_second_run_from_the_cache()
{
    if (!has_model())
        QSKIP("no test model");
    MainWindow &w = *win_;
    w.cache()->set_meta(QStringLiteral("model_id"), current_id());
    load_three();

    QList<int> values;
    // Connected before the start so that no step is missed. The bar signals changes only, so a
    // value set twice in a row would appear once.
    connect(w.progress(), &QProgressBar::valueChanged, this, [&values](int v) { values << v; });
    w.start_sorting();
    // These checks run before the event loop turns again, so they see the window just as
    // start_sorting() left it, with no progress reported yet.
    QVERIFY(!w.btn_start()->isEnabled());
    QVERIFY(w.btn_cancel()->isEnabled());
    QVERIFY(!w.panel()->btn_scan()->isEnabled());
    QCOMPARE(w.progress()->format(), QStringLiteral("Loading AI engine (first run may take a while)..."));
    QVERIFY(QTest::qWaitFor([&] { return w.btn_start()->isEnabled(); }, 60000));

    // Whole percentages, rounded down: 1 of 3 gives 33, 2 of 3 gives 66 and 3 of 3 gives 100.
    QCOMPARE(values, (QList<int>{33, 66, 100}));
    // The last digit of the seconds is left open, so any run shorter than ten seconds matches,
    // from 0:00 to 0:09.
    QVERIFY2(w.progress()->format().startsWith(QStringLiteral("Done: 3 photos in 0:0")), qPrintable(w.progress()->format()));
    for (const PhotoRecord &r : std::as_const(w.photos().records())) {
        QCOMPARE(r.category.value_or(QString()), QStringLiteral("person"));
        // The confidence is compared with a tolerance because the model's 0.8 need not come back
        // as exactly that double.
        QVERIFY(qAbs(r.max_conf.value_or(0) - 0.8) < 1e-3);
    }
    QCOMPARE(w.grid()->count(QStringLiteral("person")), 3);
    QCOMPARE(w.backend(), QStringLiteral("CPU"));
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("3 photos  |  Engine: CPU"));
    QCOMPARE(w.panel()->scan_info(),
             QStringLiteral("Animals 0 · People 3 · Vehicles 0 · Empty 0 · Review 0 · Unreadable 0"));

    QCOMPARE(dialogs_->messages.size(), 1);
    const MessageRequest &done = dialogs_->messages.first();
    QCOMPARE(done.icon, MsgIcon::Information);
    QCOMPARE(done.title, QStringLiteral("Done"));
    QVERIFY(done.text.startsWith(QStringLiteral("Processed 3 photos in 0:0")));
    QVERIFY(done.text.contains(QStringLiteral("Animals 0 · People 3 · Vehicles 0 · Empty 0 · Review 0 · Unreadable 0")));
    QCOMPARE(done.custom_buttons.size(), 1);
    QCOMPARE(done.custom_buttons[0].text, QStringLiteral("Archive Now..."));
    QCOMPARE(done.custom_buttons[0].role, QMessageBox::ActionRole);
    QCOMPARE(done.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // Enter and Escape both close it with OK; archiving takes a click.
    QCOMPARE(done.default_button, QMessageBox::Ok);
    QCOMPARE(done.escape_button, QMessageBox::Ok);

    // A new window over the same cache: loading shows the cached categories at
    // once; the run takes every result from the cache without loading the engine.
    w.close();
    // The new window is built before the old one is destroyed, which is why the old one is closed
    // first. From here on w refers to a window that is gone, so the rest of the test goes through
    // win_.
    win_ = std::make_unique<MainWindow>();
    win_->show();
    // Drops the first run's Done box, so that the list holds only what the new window shows.
    dialogs_->messages.clear();
    load_three();
    QCOMPARE(win_->grid()->count(QStringLiteral("person")), 3);
    QVERIFY2(win_->panel()->scan_info().contains(
                 QStringLiteral("3 of them sorted before, shown from the cache; Start Sorting sorts the rest")),
             qPrintable(win_->panel()->scan_info()));
    QVERIFY(sort_and_wait());
    // This window has run nothing else, so a name here could only come from an engine loaded for
    // this run. The status bar leaves out the engine part for the same reason.
    QVERIFY(win_->backend().isEmpty());
    QCOMPARE(win_->statusBar()->currentMessage(), QStringLiteral("3 photos"));
    QCOMPARE(win_->panel()->scan_info(),
             QStringLiteral("3 cached results reused\nAnimals 0 · People 3 · Vehicles 0 · Empty 0 · Review 0 · Unreadable 0"));
    QCOMPARE(win_->grid()->count(QStringLiteral("person")), 3);
}

// A labels file that raises the person floor above the model's 0.8 sends every
// photo to Review; the review, the grid's tooltip and a run from the cache say
// it was that floor, not COCO's rules (under which 0.8 is sure), and so does
// the certain slider's tip.
void TestSortingRun::review_explains_with_the_model_s_own_floors()
{
    if (!has_model())
        QSKIP("no test model");
    // Has to be written before the window below is made; the window from init() was built when
    // there was no labels file.
    test::write_file(QDir(models_).filePath(MODEL_FILE + QStringLiteral(".labels.json")),
                     R"({"floors": {"person": 0.9}})");
    win_ = std::make_unique<MainWindow>();  // lists the model with its labels file
    MainWindow &w = *win_;
    load_three();
    const QString path = w.photos().records().first().path;
    const QString why = QStringLiteral("Seen: person 0.80 — below the label's own minimum 0.90");
    QString line;
    // Takes the place of showing the dialog: the callback gets the dialog that open_review() built
    // and copies its info text into line, so the test does not wait for a user.
    w.set_run_review([&line](ImageReviewDialog &dlg) { line = dlg.info_label()->text(); });
    for (int run = 0; run < 2; ++run) {  // detected, then from the cache
        QVERIFY(sort_and_wait());
        QCOMPARE(w.grid()->count(CAT_REVIEW), 3);
        // The same sentence is expected in three places: from the stored review information, in
        // the review dialog and in the grid's tooltip, where it follows the photo's name on a
        // second line.
        QCOMPARE(deciding_text(*w.review_info(path)), why);
        w.open_review(path);
        QVERIFY2(line.contains(why), qPrintable(line));
        QAbstractItemModel *grid = w.grid()->list_view()->model();
        QCOMPARE(grid->index(0, 0).data(Qt::ToolTipRole).toString(),
                 platform::display_name(path) + QLatin1Char('\n') + why);
    }
    // Looks at the second pass, whose summary is the one still shown; it proves that the
    // explanation above also came from cached results.
    QCOMPARE(w.panel()->scan_info().startsWith(QStringLiteral("3 cached results reused\n")), true);
    // The certain slider names the floors of the model chosen, not COCO's.
    QTRY_VERIFY(!w.panel()->models_pending());
    const QString tip = w.panel()->slider_tsure()->toolTip();
    // The labels file names person alone, so the animal floor stays at 0.55 while the person floor
    // moves to 0.90.
    QVERIFY2(tip.contains(QStringLiteral("People 0.90")) && tip.contains(QStringLiteral("Animals 0.55")), qPrintable(tip));
}

void TestSortingRun::model_identifier_decides_reuse_data()
{
    QTest::addColumn<QString>("stored_id");
    QTest::addColumn<bool>("reused");
    // CURRENT is a placeholder. Qt Test calls this function before init(), when the model copy is
    // not there yet, so the test itself puts in the real identity.
    QTest::newRow("same model and revision") << QStringLiteral("CURRENT") << true;
    // An identity joins the file name and the engine revision with an @. This row changes the
    // first half and the next one the second; either is enough to keep the results from being
    // reused.
    QTest::newRow("other model file") << QStringLiteral("other.onnx@") + ENGINE_REV << false;
    QTest::newRow("other revision") << MODEL_FILE + QStringLiteral("@v0.1") << false;
    QTest::newRow("no model named") << QString() << false;
}

// Only the results of the model that runs are reused; the others' stay in
// the cache for a switch back, and a mark made by hand wins over them all.
void TestSortingRun::model_identifier_decides_reuse()
{
    QFETCH(QString, stored_id);
    QFETCH(bool, reused);
    if (!has_model())
        QSKIP("no test model");
    MainWindow &w = *win_;
    if (stored_id == QLatin1String("CURRENT"))
        stored_id = current_id();
    load_three();
    // A stored "animal" that the detector (a person on every photo) would never give.
    Detection deer;
    deer.label = QStringLiteral("animal");
    deer.conf = 0.95;
    deer.box = {1, 1, 30, 30};
    deer.area_ratio = 0.2;
    // Makes the stored identity the cache's current model before anything is filed, so the run has
    // to notice the difference and switch by itself.
    w.cache()->use_model(stored_id);
    for (const PhotoRecord &r : std::as_const(w.photos().records()))
        w.cache()->results().put(photo_key(r), stored_id, CachedResult{CAT_ANIMAL, 0.95, {deer}, false, QString()});
    // Marked after the stored animal was written, so the mark has a competing result to win
    // against in every row.
    const PhotoRecord marked = w.photos().records().first();
    w.set_category({marked.path}, CAT_VEHICLE);

    QVERIFY(sort_and_wait());
    // Whatever was current before, the run leaves its own model as the current one.
    QCOMPARE(w.cache()->current_model(), current_id());
    QCOMPARE(w.grid()->count(QStringLiteral("vehicle")), 1);
    // The marked photo counts as a vehicle, which leaves two of the three. They are animals if the
    // stored results were reused and persons if the model looked at them again.
    QCOMPARE(w.grid()->count(QStringLiteral("animal")), reused ? 2 : 0);
    QCOMPARE(w.grid()->count(QStringLiteral("person")), reused ? 0 : 2);
    QCOMPARE(w.panel()->scan_info().startsWith(QStringLiteral("3 cached results reused\n")), reused);
    // Read under the stored identity, all three entries are still animal: neither the mark nor the
    // new detections overwrote them.
    for (const PhotoRecord &r : std::as_const(w.photos().records()))
        QCOMPARE(w.cache()->results().get(photo_key(r), stored_id)->category, CAT_ANIMAL);
}

// Marks survive the closer look switched on and off, and switching back
// serves every result from the cache without loading the engine.
void TestSortingRun::switching_the_look_back_detects_nothing()
{
    if (!has_model())
        QSKIP("no test model");
    MainWindow &w = *win_;
    load_three();
    QVERIFY(sort_and_wait());
    QCOMPARE(w.grid()->count(QStringLiteral("person")), 3);
    const PhotoRecord marked = w.photos().records()[1];
    // Moves one photo away from the model's person, so the person count has to be 2 after each
    // later run.
    w.set_category({marked.path}, CAT_EMPTY);

    // The first sort ran with the closer look off. Switching it on finds no complete set of
    // results and detects again; switching it off returns to the first set, so only the second
    // pass reports three reused.
    for (const bool closer : {true, false}) {
        w.panel()->chk_closer()->setChecked(closer);
        QVERIFY(sort_and_wait());
        QCOMPARE(w.panel()->scan_info().startsWith(QStringLiteral("3 cached results reused\n")), !closer);
        QCOMPARE(w.photos().find(marked.path)->category.value_or(QString()), CAT_EMPTY);
        QCOMPARE(w.grid()->count(QStringLiteral("person")), 2);
    }
}

// A sort with the model missing stops before any photo and leaves every
// stored result and mark as it was.
void TestSortingRun::missing_model()
{
    MainWindow &w = *win_;
    // Taken while the file is still there, because the identity is computed from it.
    const QString stored_id = current_id();
    // The return value is not checked: without the generated models there is no file to remove,
    // and the test works just as well.
    QFile::remove(QDir(models_).filePath(MODEL_FILE));
    load_three();
    const PhotoRecord r = w.photos().records().first();
    const PhotoRecord marked = w.photos().records().last();
    // One photo gets a stored result and another a mark by hand, so the checks after the failed
    // run cover both kinds of entry.
    w.cache()->use_model(stored_id);
    w.cache()->put_result(r.path, r.size, r.mtime, QStringLiteral("animal"), 0.9, {});
    w.set_category({marked.path}, CAT_PERSON);
    const QString info_before = w.panel()->scan_info();

    // This succeeds although nothing is sorted: the run does start, and its finished handler
    // enables Start again after the error box.
    QVERIFY(sort_and_wait());
    // The run stopped before it could make another model current.
    QCOMPARE(w.cache()->current_model(), stored_id);
    QCOMPARE(w.cache()->get_result(r.path, r.size, r.mtime)->category, QStringLiteral("animal"));
    // A mark by hand is read through get_result() like a model's result, so this shows that the
    // mark survived.
    QCOMPARE(w.cache()->get_result(marked.path, marked.size, marked.mtime)->category, CAT_PERSON);

    QCOMPARE(dialogs_->messages.size(), 1);
    const MessageRequest &m = dialogs_->messages.first();
    QCOMPARE(m.icon, MsgIcon::Critical);
    QCOMPARE(m.title, QStringLiteral("AI Model Not Found"));
    const QString expected_path = QDir(models_).filePath(MODEL_FILE);
    QVERIFY2(m.text.startsWith(QStringLiteral("Model file missing:\n")), qPrintable(m.text));
    // The path may be shown with the platform's separators or with forward slashes; both are
    // accepted.
    QVERIFY2(m.text.contains(QDir::toNativeSeparators(expected_path)) || m.text.contains(expected_path),
             qPrintable(m.text));
    QCOMPARE(w.progress()->format(), QStringLiteral("Ready"));
    QVERIFY(!w.btn_cancel()->isEnabled());
    // A run that stops early must not replace the summary of the loaded photos with one full of
    // zeros.
    QCOMPARE(w.panel()->scan_info(), info_before);
}

void TestSortingRun::progress_data()
{
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("remaining");  // empty while the rate is not yet worth quoting
    // One or two finished photos give no estimate yet, and at 3 of 3 nothing is left to estimate.
    QTest::newRow("1 of 3") << 1 << 3 << 33 << QString();
    QTest::newRow("2 of 3") << 2 << 3 << 66 << QString();
    QTest::newRow("3 of 3") << 3 << 3 << 100 << QString();
    // A total of zero must give 0 percent and not divide by zero.
    QTest::newRow("no photos") << 0 << 0 << 0 << QString();
    // 4 s for 3 photos: 7 more take about 9 s, 97 more about 2 min 9 s.
    QTest::newRow("3 of 10") << 3 << 10 << 30 << QStringLiteral("0:09");
    QTest::newRow("3 of 100") << 3 << 100 << 3 << QStringLiteral("2:09");
}

void TestSortingRun::progress()
{
    QFETCH(int, done);
    QFETCH(int, total);
    QFETCH(int, value);
    QFETCH(QString, remaining);
    MainWindow &w = *win_;
    // Puts the start four seconds into the past, so the speed and the time left can be checked
    // without waiting.
    w.set_sort_start(QDateTime::currentMSecsSinceEpoch() / 1000.0 - 4.0);
    w.on_sort_progress(done, total, QStringLiteral("a.jpg"));
    QCOMPARE(w.progress()->value(), value);
    const QString tail = remaining.isEmpty() ? QString() : QStringLiteral(" · %1 left").arg(remaining);
    // Anchored at both ends, so a row without a remaining time also fails if the window shows one.
    const QRegularExpression form(QStringLiteral("^Sorting %1/%2 · (\\d+\\.\\d) pics/s%3$").arg(done).arg(total).arg(tail));
    const QRegularExpressionMatch m = form.match(w.progress()->format());
    QVERIFY2(m.hasMatch(), qPrintable(w.progress()->format()));
    // About done / 4 s (the clock moves a little during the call).
    QVERIFY(qAbs(m.captured(1).toDouble() - done / 4.0) <= 0.11);
}

// Seconds are cut off, not rounded, so 59.9 stays 0:59. They are padded to two digits, while the
// minutes run on past an hour: 3605 s is 60:05, not 1:00:05.
void TestSortingRun::duration_text_data()
{
    QTest::addColumn<double>("elapsed");
    QTest::addColumn<QString>("text");
    QTest::newRow("59.9 s") << 59.9 << QStringLiteral("0:59");
    QTest::newRow("60 s") << 60.0 << QStringLiteral("1:00");
    QTest::newRow("75.4 s") << 75.4 << QStringLiteral("1:15");
    QTest::newRow("3600 s") << 3600.0 << QStringLiteral("60:00");
    QTest::newRow("3605 s") << 3605.0 << QStringLiteral("60:05");
    QTest::newRow("nothing") << 0.0 << QStringLiteral("0:00");
}

void TestSortingRun::duration_text()
{
    QFETCH(double, elapsed);
    QFETCH(QString, text);
    QCOMPARE(MainWindow::duration_text(elapsed), text);
}

// No run is started here. The window is put into the running state, given two results as a run
// would deliver them, and then handed the summary of a cancelled run.
void TestSortingRun::cancelled_run_keeps_results_and_shows_no_summary()
{
    MainWindow &w = *win_;
    load_three();
    w.set_running(RunKind::Sort);
    // Both results arrive before the end of the run, so cancelling has something to keep. The
    // third photo stays without a category.
    w.session().take_result(w.photos().records()[0].path, QStringLiteral("animal"), 0.9);
    w.session().take_result(w.photos().records()[1].path, QStringLiteral("empty"), 0.01);
    w.progress()->setValue(66);

    SortSummary s;
    s.cancelled = true;
    s.total = 3;
    // One photo processed and one from the cache make the two results kept, and the counts name
    // the same two.
    s.processed = 1;
    s.cached = 1;
    s.counts = {{QStringLiteral("animal"), 1}, {QStringLiteral("empty"), 1}};
    s.elapsed = 2.0;
    w.on_sort_finished(s);

    QVERIFY(dialogs_->messages.isEmpty());
    // The bar stays where the run was cancelled and does not jump to 100.
    QCOMPARE(w.progress()->value(), 66);
    QCOMPARE(w.progress()->format(), QStringLiteral("Cancelled — 2 results kept"));
    QCOMPARE(w.panel()->scan_info(),
             QStringLiteral("1 cached results reused\nAnimals 1 · People 0 · Vehicles 0 · Empty 1 · Review 0 · Unreadable 0"));
    QCOMPARE(w.photos().records()[0].category.value_or(QString()), QStringLiteral("animal"));
    QCOMPARE(w.grid()->count(QStringLiteral("animal")), 1);
    QCOMPARE(w.grid()->count(QStringLiteral("empty")), 1);
    QVERIFY(w.btn_start()->isEnabled());
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("3 photos"));
}

void TestSortingRun::run_errors_data()
{
    QTest::addColumn<int>("stop");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    // The same text serves both missing-model rows; %1 takes the error, whether that is a path or
    // a message from the loader.
    const QString model_text = QStringLiteral(
        "Model file missing:\n%1\n\nPlease reinstall, or place the ONNX model file into the models folder next to "
        "the program.");
    const int missing = int(SortStop::MissingModel);
    QTest::newRow("missing model path") << missing << QStringLiteral("/opt/bw/models/coco-yolox-s.onnx")
                                        << QStringLiteral("AI Model Not Found")
                                        << model_text.arg(QStringLiteral("/opt/bw/models/coco-yolox-s.onnx"));
    QTest::newRow("runtime missing") << missing << QStringLiteral("libonnxruntime.so could not be loaded")
                                     << QStringLiteral("AI Model Not Found")
                                     << model_text.arg(QStringLiteral("libonnxruntime.so could not be loaded"));
    QTest::newRow("other failure") << int(SortStop::Cache) << QStringLiteral("CacheError: disk full") << QStringLiteral("Hint")
                                   << QStringLiteral("Failed: CacheError: disk full");
    // The kind decides, not the text: a refused model is named by its path too.
    QTest::newRow("refused model") << int(SortStop::ModelRejected) << QStringLiteral("/m/x.onnx has no input")
                                   << QStringLiteral("Hint") << QStringLiteral("Failed: /m/x.onnx has no input");
}

// Puts the window in the middle of a run at 1 of 3 and ends it with each kind of stop. One
// critical box must appear, and the window must be ready for another start.
void TestSortingRun::run_errors()
{
    QFETCH(int, stop);
    QFETCH(QString, error);
    QFETCH(QString, title);
    QFETCH(QString, text);
    MainWindow &w = *win_;
    load_three();
    w.set_running(RunKind::Sort);
    w.progress()->setValue(33);
    w.progress()->setFormat(QStringLiteral("Sorting 1/3"));
    const QString info = w.panel()->scan_info();

    SortSummary s;
    // The column holds a plain int, which is turned back into the enum here.
    s.stop = SortStop(stop);
    s.error = error;
    w.on_sort_finished(s);
    QCOMPARE(dialogs_->messages.size(), 1);
    QCOMPARE(dialogs_->messages[0].icon, MsgIcon::Critical);
    QCOMPARE(dialogs_->messages[0].title, title);
    QCOMPARE(dialogs_->messages[0].text, text);
    QCOMPARE(w.progress()->format(), QStringLiteral("Ready"));
    // The text goes back to Ready but the bar keeps its value, and the summary under the source
    // stays as it was before the run.
    QCOMPARE(w.progress()->value(), 33);
    QCOMPARE(w.panel()->scan_info(), info);
    QVERIFY(w.btn_start()->isEnabled());
}

void TestSortingRun::archive_now_opens_the_archive_confirmation()
{
    MainWindow &w = *win_;
    load_three();
    w.session().take_result(w.photos().records()[0].path, QStringLiteral("animal"), 0.9);
    // The archive needs a target folder; with one filled in, Archive Now gets as far as its
    // confirmation.
    w.panel()->edt_outdir()->setText(tmp_->filePath(QStringLiteral("out")));

    SortSummary s;
    s.total = 3;
    s.counts = {{QStringLiteral("animal"), 1}};
    // Answers are used in the order in which the boxes open: index 0 picks the Done box's own
    // button, and No then declines the archive.
    dialogs_->push_custom(0);                  // Archive Now...
    dialogs_->push_button(QMessageBox::No);    // the archive confirmation
    w.show_sort_done(s);
    // The second box proves that the button led on to the archive, and the idle window below that
    // No stopped it there.
    QCOMPARE(dialogs_->messages.size(), 2);
    QCOMPARE(dialogs_->messages[1].title, QStringLiteral("Confirm Archive"));
    QVERIFY(!w.busy());

    // The Done box is shown again and closed with OK this time, so the count rises by that one
    // box, from 2 to 3.
    dialogs_->push_button(QMessageBox::Ok);
    w.show_sort_done(s);
    QCOMPARE(dialogs_->messages.size(), 3);  // OK: nothing follows
}

// Photos gone from the card are in no count: the box names them (a few) and
// says the next sort tries them again.
void TestSortingRun::done_box_names_photos_not_sorted()
{
    MainWindow &w = *win_;
    SortSummary s;
    // Two animals and seven failures add up to the nine photos, and seven is more than the box
    // will list by name.
    s.total = 9;
    s.counts = {{QStringLiteral("animal"), 2}};
    for (int i = 1; i <= 7; ++i)
        s.errors << PhotoFailure{tmp_->filePath(QStringLiteral("card/IMG_%1.JPG").arg(i)), QStringLiteral("the file is gone")};
    w.show_sort_done(s);
    QCOMPARE(dialogs_->messages.size(), 1);
    const QString text = dialogs_->messages[0].text;
    QVERIFY2(text.contains(QStringLiteral("\n\n7 photos were not sorted; Start Sorting tries them again:\n"
                                          "IMG_1.JPG: the file is gone\n")),
             qPrintable(text));
    // Five names are listed, then dots stand for the rest, so the sixth must not appear. The
    // heading still gives the full number, 7.
    QVERIFY(text.contains(QStringLiteral("IMG_5.JPG: the file is gone\n...")));
    QVERIFY(!text.contains(QStringLiteral("IMG_6.JPG")));
}

// One burst: the cache knows an animal on its first frame, the model sees a
// person on the other two. Filed together, all three are animals: the tabs,
// the summary under the source and the Done box say so alike.
void TestSortingRun::every_count_follows_the_burst_filing()
{
    if (!has_model())
        QSKIP("no test model");
    MainWindow &w = *win_;
    const QString dir = tmp_->filePath(QStringLiteral("burst"));
    QDir().mkpath(dir);
    // Three frames two seconds apart, at 06:00:00, 06:00:02 and 06:00:04, with the same camera
    // make and model, so they count as one burst.
    for (int i = 0; i < 3; ++i)
        bw::test::write_exif_jpeg(QDir(dir).filePath(QStringLiteral("%1.jpg").arg(QChar('a' + i))),
                                  {{QStringLiteral("Exif.Photo.DateTimeOriginal"), QStringLiteral("2024:05:01 06:00:0%1").arg(i * 2)},
                                   {QStringLiteral("Exif.Image.Make"), QStringLiteral("ACME")},
                                   {QStringLiteral("Exif.Image.Model"), QStringLiteral("Trail 2")}});
    w.chk_bursts()->setChecked(true);
    w.cache()->set_meta(QStringLiteral("model_id"), current_id());
    w.add_source_paths({dir});
    QCOMPARE(w.photos().records().size(), 3);
    const PhotoRecord first = w.photos().records().first();
    Detection deer{CAT_ANIMAL, 0.95, {1, 1, 30, 30}, 0.3, std::nullopt};
    // Stored after loading and under the current model, so the run reuses it for the first frame
    // and detects only the other two.
    w.cache()->put_result(first.path, first.size, first.mtime, CAT_ANIMAL, 0.95, {deer});

    QVERIFY(sort_and_wait());
    // The photo counts hold the separate verdicts, one animal and two persons, while the grid
    // counts by filing and shows three animals. Turning bursts off below can therefore restore the
    // split without another sort.
    QCOMPARE(w.photos().counts().value(CAT_PERSON), 2);  // their own verdicts stay
    QCOMPARE(w.grid()->count(CAT_ANIMAL), 3);
    QCOMPARE(w.grid()->count(CAT_PERSON), 0);
    const QString counts = QStringLiteral("Animals 3 · People 0 · Vehicles 0 · Empty 0 · Review 0 · Unreadable 0");
    QVERIFY2(w.panel()->scan_info().endsWith(counts), qPrintable(w.panel()->scan_info()));
    QCOMPARE(dialogs_->messages.size(), 1);
    QVERIFY2(dialogs_->messages.first().text.contains(counts), qPrintable(dialogs_->messages.first().text));

    // Filing apart again: the summary follows at once.
    w.chk_bursts()->setChecked(false);
    QCOMPARE(w.grid()->count(CAT_PERSON), 2);
    QVERIFY(w.panel()->scan_info().endsWith(
        QStringLiteral("Animals 1 · People 2 · Vehicles 0 · Empty 0 · Review 0 · Unreadable 0")));
}

void TestSortingRun::log_messages_go_to_the_status_bar()
{
    if (!has_model())
        QSKIP("no test model");
    MainWindow &w = *win_;
    w.cache()->set_meta(QStringLiteral("model_id"), current_id());
    const QString dir = tmp_->filePath(QStringLiteral("photos"));
    QDir().mkpath(dir);
    // Carries the name of a JPEG but holds plain text, so decoding fails and the sort has to
    // report it.
    QFile bad(QDir(dir).filePath(QStringLiteral("bad.jpg")));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("not a picture");
    bad.close();
    w.add_source_paths({dir});

    QStringList shown;
    // The messages are collected as they come, because the one about the unreadable photo is
    // replaced by the photo count when the run ends.
    connect(w.statusBar(), &QStatusBar::messageChanged, this, [&shown](const QString &t) { shown << t; });
    QVERIFY(sort_and_wait());
    // The expected text is built from the same translation key as the message, so rewording it
    // does not break the test.
    QVERIFY2(shown.contains(bw::tr(QStringLiteral("log_unreadable"), QStringLiteral("bad.jpg"))),
             qPrintable(shown.join(QLatin1Char('|'))));
    QCOMPARE(w.photos().records()[0].category.value_or(QString()), QStringLiteral("unreadable"));
    QCOMPARE(w.grid()->count(QStringLiteral("unreadable")), 1);
    // The end of the run brings the photo count back.
    QVERIFY(w.statusBar()->currentMessage().startsWith(QStringLiteral("1 photos")));
}

QTEST_MAIN(TestSortingRun)
// Cancel and Quit end a sort within 2 s while the model runs for ever on a
// photo; nothing of the photos in flight is filed.
void TestSortingRun::cancel_and_quit_end_a_model_that_never_answers_data()
{
    QTest::addColumn<bool>("quit");
    QTest::newRow("Cancel") << false;
    QTest::newRow("Quit") << true;
}

void TestSortingRun::cancel_and_quit_end_a_model_that_never_answers()
{
    QFETCH(bool, quit);
    const QString endless = QDir(bw::test::test_models_dir()).filePath(QStringLiteral("hostile/endless-on-photos.onnx"));
    if (!QFileInfo::exists(endless))
        QSKIP("generated test models are absent");
    MainWindow &w = *win_;
    // QFile::copy() does not overwrite, so the model copied by init() has to go before the endless
    // one can take its name.
    QVERIFY(QFile::remove(QDir(models_).filePath(MODEL_FILE)));
    QVERIFY(QFile::copy(endless, QDir(models_).filePath(MODEL_FILE)));
    load_three();
    w.start_sorting();
    QVERIFY(!w.btn_start()->isEnabled());
    QTest::qWait(2500);  // the model is inspected, then runs on the first photo
    // Still running after the wait, so the model is really stuck and what follows does not just
    // catch a sort that ended by itself.
    QVERIFY(!w.btn_start()->isEnabled());
    QElapsedTimer clock;
    // Started after the wait, so only the time from the request to the end is measured.
    clock.start();
    if (quit) {
        // Queued before close(), which asks whether to cancel the running sort and quit.
        dialogs_->push_button(QMessageBox::Yes);  // cancel and quit
        w.close();
        // The limit is longer than the two seconds demanded below, so an ending that is somewhat
        // slow fails there with its measured time and not here with a bare timeout.
        QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 10000);
    } else {
        w.btn_cancel()->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.btn_start()->isEnabled(), 10000);
    }
    const qint64 took = clock.elapsed();
    QVERIFY2(took < 2000, qPrintable(QString::number(took)));
    QVERIFY(!w.busy());
    // Without an answer from the model no photo may have a category, neither the one being looked
    // at nor those still waiting.
    for (const PhotoRecord &r : w.photos().records())
        QVERIFY(!r.category);
}

#include "test_sorting_run.moc"
