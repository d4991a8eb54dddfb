/*
 * Drives a real MainWindow through loading, dropping, start-up paths and closing, then checks the
 * records, grid counts, texts and message boxes that result. Tests write small files below a
 * temporary folder, pass paths to the window and read its state straight back, so loading has to
 * be complete when the call returns. Boxes are recorded and answered by the DialogScript in
 * dialogs_, and an answer must be queued before the call that asks for it. Two kinds of run occupy
 * the window's engine: a fake one that waits to be released, and one that ignores cancelling so
 * that it outlives the window.
 */
#include "test_support.h"
#include "fake_run.h"
#include "core/archive/archive.h"
#include "core/media/scanner.h"
#include "core/session/sort_run.h"
#include "core/store/thumbcache.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/result_grid.h"
#include "ui/source_panel.h"
#include "ui/thumb_loader.h"
#include "dialog_script.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace bw;

namespace {

// The content is filler, so these files count as photos or videos by their extension alone.
// Callers pass folders that do not exist yet and rely on the shared helper to create them. The
// size is narrowed to int, so it must stay below 2 GiB.
void write_file(const QString &path, qint64 bytes)
{
    bw::test::write_file(path, QByteArray(int(bytes), 'x'));
}

// A stand-in for a sorting run that keeps running after it was asked to stop,
// and uses the cache once it is finally let go.
class StubbornCacheUser final : public Run {
public:
    explicit StubbornCacheUser(std::shared_ptr<ThumbCache> cache) : Run(RunKind::Sort), m_cache(std::move(cache)) {}
    // The thread has to end here, because m_cache is destroyed before the base class and work()
    // uses it. Setting release first matters: work() ignores cancelling, so the loop would
    // otherwise never finish.
    ~StubbornCacheUser() override
    {
        release = true;
        end_thread(false);
    }

    // These flags are atomic because the test and the run's own thread both touch them.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> release{false};
    std::atomic<bool> saw_cache_error{false};

protected:
    void work() override
    {
        // Only release ends this loop; on_cancel() merely records the request. That is what makes
        // the run outlast a close.
        while (!release)
            msleep(5);
        // A closed cache is expected to throw here. If the call returns normally the flag stays
        // false and the test fails.
        try {
            m_cache->get_meta(QStringLiteral("model_id"));
        } catch (const CacheError &) {
            saw_cache_error = true;
        }
    }
    void fail(const QString &) override {}
    void report() override {}
    void on_cancel() override { cancelled = true; }

private:
    std::shared_ptr<ThumbCache> m_cache;  // as the sorting worker holds it
};

void drop(MainWindow &w, QMimeData &data)
{
    // Straight to the window's handler: the application would route a drop only
    // during a real drag.
    QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // QWidget redeclares event() as protected, while it is public in QObject. Calling through the
    // base reaches the window's override by virtual dispatch, and the drop is fully handled on
    // return.
    static_cast<QObject &>(w).event(&event);
}

}  // namespace

class TestWorkspace : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around each test function and also around each data row,
    // so rows never share a window or a folder.
    void init();
    void cleanup();

    void window_holds_panel_and_grid();
    void loading_replaces_the_task_and_clears_badges();
    void information_text_data();
    void information_text();
    void source_without_photos_keeps_the_task_data();
    void source_without_photos_keeps_the_task();
    void large_batch_asks_above_the_limit();
    void panel_scan_request_loads_the_chosen_folder();
    void drag_enter_accepts_only_urls();
    void drop_scans_local_paths_only();
    void drop_while_busy_does_nothing();
    void startup_paths_load_existing_ones();
    void close_closes_the_cache_last();
    void lingering_sort_worker_keeps_the_closed_cache_alive();
    void summaries_arriving_after_close_show_nothing();

private:
    // Only builds the path; nothing is created on disk.
    QString photos_dir(const QString &name) const { return tmp_->filePath(name); }

    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<DialogScript> dialogs_;
    std::unique_ptr<MainWindow> win_;
};

void TestWorkspace::init()
{
    tmp_ = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp_->isValid());
    // The script exists before the window and outlives it, so a box opened while the window is
    // built or torn down still meets it.
    dialogs_ = std::make_unique<DialogScript>();
    win_ = std::make_unique<MainWindow>();
    win_->show();
}

void TestWorkspace::cleanup()
{
    // The window goes first, while the script and the folder still exist. A test may already have
    // reset win_; resetting it again is harmless.
    win_.reset();
    dialogs_.reset();
    tmp_.reset();
}

void TestWorkspace::window_holds_panel_and_grid()
{
    MainWindow &w = *win_;
    QVERIFY(w.isAncestorOf(w.panel()));
    QVERIFY(w.isAncestorOf(w.grid()));
    // Equal minimum and maximum give the panel a fixed width.
    QCOMPARE(w.panel()->minimumWidth(), 320);
    QCOMPARE(w.panel()->maximumWidth(), 320);
    // Nothing is scanned at start-up.
    QCOMPARE(w.grid()->total(), 0);
    QVERIFY(w.photos().records().isEmpty());
}

void TestWorkspace::loading_replaces_the_task_and_clears_badges()
{
    MainWindow &w = *win_;
    const QString dir = photos_dir(QStringLiteral("card"));
    // Written in reverse name order, so the sorted result below cannot simply be the order of
    // creation.
    write_file(dir + QStringLiteral("/b.jpg"), 10);
    write_file(dir + QStringLiteral("/a.jpg"), 10);

    w.add_source_paths({dir});
    QVERIFY(!QGuiApplication::overrideCursor());
    QCOMPARE(w.photos().records().size(), 2);
    QCOMPARE(QFileInfo(w.photos().records()[0].path).fileName(), QStringLiteral("a.jpg"));  // scan order, by path
    // Compares addresses, not contents: find() must return the element inside records() itself,
    // and the lookup must agree with the list's order.
    for (qsizetype i = 0; i < w.photos().records().size(); ++i)
        QCOMPARE(w.photos().find(w.photos().records()[i].path), &w.photos().records()[i]);
    QCOMPARE(w.grid()->total(), 2);
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("2 photos"));

    const QString a = w.photos().records()[0].path;
    // Leaves a result, a badge and a finished progress bar behind for the second load to wipe.
    w.session().take_result(a, QStringLiteral("animal"), 0.9);
    QCOMPARE(w.grid()->count(QStringLiteral("animal")), 1);
    w.progress()->setValue(100);
    w.progress()->setFormat(QStringLiteral("Done"));

    // Loading the same folder gives the same paths, so anything still remembered by path would
    // show up here.
    w.add_source_paths({dir});
    QCOMPARE(w.photos().records().size(), 2);
    QVERIFY(!w.photos().records()[0].category);
    QVERIFY(!w.photos().records()[0].max_conf);
    QCOMPARE(w.grid()->count(QStringLiteral("animal")), 0);
    QCOMPARE(w.grid()->total(), 2);
    QCOMPARE(w.progress()->value(), 0);
    QCOMPARE(w.progress()->format(), QStringLiteral("Ready"));
    QVERIFY(dialogs_->messages.isEmpty());
}

void TestWorkspace::information_text_data()
{
    QTest::addColumn<QList<qint64>>("photo_sizes");
    QTest::addColumn<int>("videos");
    QTest::addColumn<QString>("expected");
    // 3,000,000 / 1,048,576 is about 2.86 and is cut to 2. The 200 bytes of video could not change
    // that, but the two clips do count towards the 5 photos.
    QTest::newRow("3 x 1,000,000 bytes and 2 videos")
        << QList<qint64>{1000000, 1000000, 1000000} << 2
        << QStringLiteral("5 photos found (2 MB)\n2 of them are video clips");
    // 1,572,864 is exactly 1.5 x 1,048,576; rounding would give 2.
    QTest::newRow("one and a half MB truncates") << QList<qint64>{1572864} << 0
                                                  << QStringLiteral("1 photos found (1 MB)");
    // One byte short of 1,048,576, so the whole-number result is 0.
    QTest::newRow("under one MB") << QList<qint64>{1048575} << 0 << QStringLiteral("1 photos found (0 MB)");
}

void TestWorkspace::information_text()
{
    QFETCH(QList<qint64>, photo_sizes);
    QFETCH(int, videos);
    QFETCH(QString, expected);
    const QString dir = photos_dir(QStringLiteral("src"));
    for (int i = 0; i < photo_sizes.size(); ++i)
        write_file(QStringLiteral("%1/p%2.jpg").arg(dir).arg(i), photo_sizes[i]);
    for (int i = 0; i < videos; ++i)
        write_file(QStringLiteral("%1/v%2.mp4").arg(dir).arg(i), 100);

    win_->add_source_paths({dir});
    QCOMPARE(win_->panel()->scan_info(), expected);
    // Videos are records too: the first row expects 3 + 2 = 5.
    QCOMPARE(win_->photos().records().size(), photo_sizes.size() + videos);
}

void TestWorkspace::source_without_photos_keeps_the_task_data()
{
    QTest::addColumn<bool>("with_other_files");
    QTest::newRow("empty folder") << false;
    QTest::newRow("only other files") << true;
}

void TestWorkspace::source_without_photos_keeps_the_task()
{
    QFETCH(bool, with_other_files);
    MainWindow &w = *win_;
    const QString first = photos_dir(QStringLiteral("first"));
    write_file(first + QStringLiteral("/a.jpg"), 10);
    w.add_source_paths({first});
    w.session().take_result(w.photos().records()[0].path, QStringLiteral("person"), 0.8);
    w.progress()->setFormat(QStringLiteral("Done"));

    const QString other = photos_dir(QStringLiteral("other"));
    // In the empty-folder row nothing else creates this folder, and a missing path would be a
    // different case.
    QDir().mkpath(other);
    if (with_other_files)
        write_file(other + QStringLiteral("/notes.txt"), 100);
    w.add_source_paths({other});

    // Only the panel's text reports the failed attempt; the record, its category, the badge and
    // the progress text all stay.
    QCOMPARE(w.panel()->scan_info(), QStringLiteral("No photos found in this source"));
    QCOMPARE(w.photos().records().size(), 1);
    QCOMPARE(w.photos().records()[0].category.value_or(QString()), QStringLiteral("person"));
    QCOMPARE(w.grid()->count(QStringLiteral("person")), 1);
    QCOMPARE(w.progress()->format(), QStringLiteral("Done"));
    QVERIFY(!QGuiApplication::overrideCursor());
    QVERIFY(dialogs_->messages.isEmpty());
}

void TestWorkspace::large_batch_asks_above_the_limit()
{
    MainWindow &w = *win_;
    const QString small = photos_dir(QStringLiteral("small"));
    write_file(small + QStringLiteral("/only.jpg"), 10);
    w.add_source_paths({small});

    const QString big = photos_dir(QStringLiteral("big"));
    QDir().mkpath(big);
    // Five padded digits (7 becomes 00007.jpg) cover the whole range, as the limit is 20000: the
    // question below names 20001 files for one more than WARN_IMPORT.
    for (int i = 0; i < WARN_IMPORT; ++i) {
        QFile f(QStringLiteral("%1/%2.jpg").arg(big).arg(i, 5, 10, QLatin1Char('0')));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    w.add_source_paths({big});
    QVERIFY(dialogs_->messages.isEmpty());  // exactly the limit: no question
    QCOMPARE(w.photos().records().size(), WARN_IMPORT);

    // Returning to the one-photo folder makes a declined load visible: 1 record afterwards instead
    // of 20000.
    w.add_source_paths({small});
    write_file(big + QStringLiteral("/extra.jpg"), 1);
    dialogs_->push_button(QMessageBox::No);
    w.add_source_paths({big});
    QCOMPARE(dialogs_->messages.size(), 1);
    const MessageRequest &q = dialogs_->messages.first();
    QCOMPARE(q.icon, MsgIcon::Question);
    QCOMPARE(q.title, QStringLiteral("Large Batch"));
    QCOMPARE(q.text, QStringLiteral("20001 photos found. Scanning such a large batch may take a while. Continue?"));
    QCOMPARE(q.default_button, QMessageBox::No);
    QCOMPARE(w.photos().records().size(), 1);  // declined: the previous task stays
    QCOMPARE(w.panel()->scan_info(), QStringLiteral("1 photos found (0 MB)"));

    dialogs_->push_button(QMessageBox::Yes);
    w.add_source_paths({big});
    QCOMPARE(w.photos().records().size(), WARN_IMPORT + 1);
    QCOMPARE(w.grid()->total(), WARN_IMPORT + 1);
}

void TestWorkspace::panel_scan_request_loads_the_chosen_folder()
{
    MainWindow &w = *win_;
    const QString dir = photos_dir(QStringLiteral("chosen"));
    write_file(dir + QStringLiteral("/x.png"), 10);
    w.panel()->use_folder(dir);  // selects the entry, which asks for a scan
    QCOMPARE(w.photos().records().size(), 1);
    QCOMPARE(w.panel()->scan_info(), QStringLiteral("1 photos found (0 MB)"));
}

void TestWorkspace::drag_enter_accepts_only_urls()
{
    QMimeData urls;
    // A web address is enough to be accepted on entering; local files are picked out only at the
    // drop.
    urls.setUrls({QUrl(QStringLiteral("https://example.org/a.jpg"))});
    QDragEnterEvent with_urls(QPoint(5, 5), Qt::CopyAction, &urls, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(win_.get(), &with_urls);
    QVERIFY(with_urls.isAccepted());

    QMimeData text;
    text.setText(QStringLiteral("/some/path"));
    QDragEnterEvent with_text(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    // Cleared first, so the check does not depend on the state the event was constructed with.
    with_text.setAccepted(false);
    QCoreApplication::sendEvent(win_.get(), &with_text);
    QVERIFY(!with_text.isAccepted());
}

void TestWorkspace::drop_scans_local_paths_only()
{
    MainWindow &w = *win_;
    const QString dir = photos_dir(QStringLiteral("dropped"));
    write_file(dir + QStringLiteral("/a.jpg"), 10);
    write_file(dir + QStringLiteral("/b.jpg"), 10);
    const QString single = photos_dir(QStringLiteral("loose/c.jpeg"));
    write_file(single, 10);

    // An unchanged text shows that no scan was tried, since a scan that finds nothing replaces it
    // with its own message.
    const QString hint = w.panel()->scan_info();
    QMimeData web_only;
    web_only.setUrls({QUrl(QStringLiteral("https://example.org/d.jpg"))});
    drop(w, web_only);
    QVERIFY(w.photos().records().isEmpty());
    QCOMPARE(w.panel()->scan_info(), hint);

    QMimeData mixed;
    mixed.setUrls({QUrl::fromLocalFile(dir), QUrl(QStringLiteral("https://example.org/d.jpg")),
                   QUrl::fromLocalFile(single)});
    drop(w, mixed);
    // Two from the folder and one loose file; the web address between them is skipped without
    // stopping the rest.
    QCOMPARE(w.photos().records().size(), 3);
    QCOMPARE(w.grid()->total(), 3);
}

void TestWorkspace::drop_while_busy_does_nothing()
{
    MainWindow &w = *win_;
    const QString dir = photos_dir(QStringLiteral("d"));
    write_file(dir + QStringLiteral("/a.jpg"), 10);

    const QString hint = w.panel()->scan_info();
    auto *run = new bw::test::FakeRun(RunKind::Sort);
    QVERIFY(w.engine().start(run));

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(dir)});
    drop(w, data);
    QVERIFY(w.photos().records().isEmpty());
    QCOMPARE(w.grid()->total(), 0);
    QCOMPARE(w.panel()->scan_info(), hint);
    QVERIFY(dialogs_->messages.isEmpty());

    run->release = true;
    // The wait processes events, which lets the engine learn that the run has ended.
    QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), 5000);
    drop(w, data);  // idle again: the same drop loads
    QCOMPARE(w.photos().records().size(), 1);
}

void TestWorkspace::startup_paths_load_existing_ones()
{
    MainWindow &w = *win_;
    const QString dir = photos_dir(QStringLiteral("arg"));
    write_file(dir + QStringLiteral("/a.jpg"), 10);
    // The missing path and the empty string are skipped, and the folder after them still loads.
    w.load_startup_paths({photos_dir(QStringLiteral("missing")), QString(), dir});
    QCOMPARE(w.photos().records().size(), 1);
    // The folder shows as the source, and Scan Source rescans it.
    QCOMPARE(w.panel()->current_source(), QFileInfo(dir).absoluteFilePath());
    write_file(dir + QStringLiteral("/b.jpg"), 10);
    w.scan_source();
    QCOMPARE(w.photos().records().size(), 2);
    QVERIFY(w.panel()->scan_info().startsWith(QStringLiteral("2 photos found")));

    // Two files given: no single source to show, yet Scan Source rescans them.
    const QString other = photos_dir(QStringLiteral("arg2"));
    write_file(other + QStringLiteral("/c.jpg"), 10);
    MainWindow files;
    files.load_startup_paths({dir + QStringLiteral("/a.jpg"), other + QStringLiteral("/c.jpg")});
    QCOMPARE(files.photos().size(), 2);
    // Dropping from 2 to 1 shows that the rescan looks at the disk again and leaves out a path
    // that has vanished.
    QVERIFY(QFile::remove(other + QStringLiteral("/c.jpg")));
    files.scan_source();
    QCOMPARE(files.photos().size(), 1);
    QVERIFY(files.close());

    MainWindow fresh;
    fresh.load_startup_paths({photos_dir(QStringLiteral("missing"))});
    QVERIFY(fresh.photos().empty());
    QCOMPARE(fresh.statusBar()->currentMessage(), QStringLiteral("0 photos"));
    QVERIFY(fresh.close());
}

void TestWorkspace::close_closes_the_cache_last()
{
    MainWindow &w = *win_;
    const QString dir = photos_dir(QStringLiteral("c"));
    write_file(dir + QStringLiteral("/a.jpg"), 10);
    w.add_source_paths({dir});
    QVERIFY(w.close());
    // Closing does not destroy the window, so its cache object can still be asked, and it has to
    // refuse.
    QVERIFY_THROWS_EXCEPTION(CacheError, w.cache()->get_meta(QStringLiteral("model_id")));
    // The grid may have no loader at all; if it has one, its thread must be over.
    QVERIFY(!w.grid()->loader() || w.grid()->loader()->isFinished());
}

void TestWorkspace::lingering_sort_worker_keeps_the_closed_cache_alive()
{
    // The run outlives its 3000 ms wait at close and the window itself; its late
    // cache call must meet a closed cache, not a destroyed one.
    MainWindow &w = *win_;
    auto *run = new StubbornCacheUser(w.cache());
    QVERIFY(w.engine().start(run));
    // Both observers leave lifetimes alone: the QPointer turns null when the run is deleted, and
    // the weak pointer expires with the cache's last owner.
    const QPointer<QThread> guard(run);
    const std::weak_ptr<ThumbCache> cache = w.cache();

    // Answers the question raised by closing while a run is active.
    dialogs_->push_button(QMessageBox::Yes);
    QVERIFY(w.close());
    QVERIFY(run->cancelled);
    QVERIFY(run->isRunning());
    win_.reset();
    QVERIFY(guard);
    QVERIFY(!cache.expired());

    run->release = true;
    QVERIFY(run->wait(5000));
    // Read before the next line processes events, because the run may be deleted there and the raw
    // pointer would dangle.
    QVERIFY(run->saw_cache_error);
    QTRY_VERIFY(guard.isNull());
    QVERIFY(cache.expired());  // freed with the last worker that held it
}

void TestWorkspace::summaries_arriving_after_close_show_nothing()
{
    // Runs cancelled at close still deliver their queued summaries before the
    // event loop ends; a closed window must not answer them with boxes.
    MainWindow &w = *win_;
    QVERIFY(w.close());
    // The handlers are called directly, in place of queued delivery, with both a normal and a
    // failed sort.
    SortSummary sorted;
    sorted.total = 1;
    w.on_sort_finished(sorted);
    SortSummary failed;
    failed.stop = SortStop::Failure;
    failed.error = QStringLiteral("boom");
    w.on_sort_finished(failed);
    w.on_archive_finished(ArchiveSummary{}, QStringLiteral("copy"), tmp_->path());
    w.on_undo_finished(UndoSummary{});
    QVERIFY(dialogs_->messages.isEmpty());
}

// Supplies main() with an application object and runs the slots. The moc file is included because
// the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(TestWorkspace)
#include "test_workspace.moc"
