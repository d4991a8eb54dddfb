/*
 * Runs the archive and undo workers on real files in a temporary folder, then checks both the disk
 * and the exact sequence of signals each worker sent. A Trace records the signals as text. It has
 * to be connected with watch before run_to_end starts the thread, or early signals would be lost.
 * The log folder links the two halves: archiving leaves a log there, and undo works from the
 * latest one. The last case also calls the archive and undo functions directly, to control the
 * point at which an undo stops.
 */
#include "test_support.h"
#include "core/verdict/categories.h"
#include "core/archive/archive_log.h"
#include "core/session/file_runs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace bw;

namespace {

// Only path and category vary between cases. The confidence is a fixed value that no case checks.
PhotoRecord rec(const QString &path, const QString &cat)
{
    PhotoRecord r;
    r.path = path;
    r.category = cat;
    r.max_conf = 0.9;
    return r;
}

// Everything a worker reported, in the order it reached the GUI thread.
struct Trace {
    // Signals are kept as text so that one list comparison catches a missing, extra or misplaced
    // one.
    QStringList events;
    int finished = 0;
    // Sticky: a single call on another thread turns it false for good.
    bool all_on_gui_thread = true;
    ArchiveSummary archive_summary;
    UndoSummary undo_summary;

    void note(const QString &event)
    {
        events << event;
        all_on_gui_thread = all_on_gui_thread && QThread::currentThread() == qApp->thread();
    }
};

// The context object belongs to the main thread, so signals emitted by the worker are queued and
// the lambdas run there. Without it they would run on the emitting thread. The trace is captured
// by reference and must outlive the worker's connections.
void watch(ArchiveRun &w, Trace &t, QObject *context)
{
    QObject::connect(&w, &ArchiveRun::sig_progress, context, [&t](int done, int total, const QString &name) {
        t.note(QStringLiteral("progress %1/%2 %3").arg(done).arg(total).arg(name));
    });
    QObject::connect(&w, &ArchiveRun::sig_finished, context, [&t](const ArchiveSummary &s) {
        t.note(QStringLiteral("finished ok=%1 fail=%2").arg(s.ok).arg(s.fail.size()));
        // The reference is only good during the call, so the summary is copied for the checks that
        // follow the run.
        t.archive_summary = s;
        ++t.finished;
    });
}

void watch(UndoRun &w, Trace &t, QObject *context)
{
    QObject::connect(&w, &UndoRun::sig_progress, context, [&t](int done, int total, const QString &name) {
        t.note(QStringLiteral("progress %1/%2 %3").arg(done).arg(total).arg(name));
    });
    QObject::connect(&w, &UndoRun::sig_finished, context, [&t](const UndoSummary &s) {
        t.note(QStringLiteral("finished reverted=%1 failed=%2").arg(s.reverted).arg(s.failed.size()));
        t.undo_summary = s;
        ++t.finished;
    });
}

// Runs the worker to its end and delivers every queued signal it left behind.
void run_to_end(QThread &w, const Trace &t)
{
    w.start();
    // The macro keeps the event loop turning while it waits, which is what delivers the queued
    // signals.
    QTRY_COMPARE_WITH_TIMEOUT(t.finished, 1, 30000);
    // The finish signal is emitted before the thread has ended. Destroying a QThread that still
    // runs aborts the program, so it is joined here.
    QVERIFY(w.wait(30000));
    // Delivers anything queued after the first finish, so that a surplus signal would show up in
    // the events.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
}

}  // namespace

class TestFileRuns : public QObject {
    Q_OBJECT

private slots:
    void init();
    void archive_then_undo_signals_in_order();
    void archive_cancelled_before_start();
    void archive_failure_as_a_whole();
    void undo_unreadable_log();
    void undo_stopped_between_files_keeps_the_rest();

private:
    // Replacing the pointer in init deletes the previous case's folder with its contents.
    std::unique_ptr<QTemporaryDir> m_home;
};

void TestFileRuns::init()
{
    // The workers use the per-user log folder; give each case its own.
    m_home = std::make_unique<QTemporaryDir>();
    qputenv("APPDATA", QDir::toNativeSeparators(m_home->path()).toUtf8());
}

void TestFileRuns::archive_then_undo_signals_in_order()
{
    const QString a = bw::test::write_file(m_home->filePath("card/a.jpg"), "a");
    const QString b = bw::test::write_file(m_home->filePath("card/b.jpg"), "b");
    QList<PhotoRecord> records = {rec(a, CAT_ANIMAL), rec(b, CAT_PERSON)};
    const QString target = QDir::toNativeSeparators(m_home->filePath("out"));

    Trace t;
    {
        ArchiveRun w(records, target, "copy", false);
        // Reclassifying on the GUI thread after creation does not reach the run.
        records[0].category = CAT_VEHICLE;
        watch(w, t, this);
        run_to_end(w, t);
    }
    QCOMPARE(t.events, (QStringList{"progress 1/2 a.jpg", "progress 2/2 b.jpg", "finished ok=2 fail=0"}));
    QVERIFY(t.all_on_gui_thread);
    // The file lies under Animals, so the run used the category it was created with.
    QVERIFY(QFileInfo::exists(m_home->filePath("out/Brushwicked/Animals/a.jpg")));
    QVERIFY(QFileInfo(t.archive_summary.log_json).path() == QFileInfo(log_dir()).filePath());
    QCOMPARE(find_latest_log(), std::optional<QString>(t.archive_summary.log_json));

    Trace u;
    {
        // Given no log, the undo takes the latest one, written by the run above.
        UndoRun w;
        watch(w, u, this);
        run_to_end(w, u);
    }
    QCOMPARE(u.events, (QStringList{"progress 1/2 a.jpg", "progress 2/2 b.jpg", "finished reverted=2 failed=0"}));
    QVERIFY(u.all_on_gui_thread);
    // Undoing a copy removes the copy from the archive.
    QVERIFY(!QFileInfo::exists(m_home->filePath("out/Brushwicked/Animals/a.jpg")));
    // A log whose entries are all undone is no longer offered for another undo.
    QVERIFY(!find_latest_log());
}

void TestFileRuns::archive_cancelled_before_start()
{
    const QString a = bw::test::write_file(m_home->filePath("card/a.jpg"), "a");
    Trace t;
    // With "move", a source file still in place proves that nothing ran.
    ArchiveRun w({rec(a, CAT_ANIMAL)}, QDir::toNativeSeparators(m_home->filePath("out")), "move", false);
    watch(w, t, this);
    // The request is made before start and has to survive it. The run still sends its one finish
    // signal, without any progress.
    w.cancel();
    run_to_end(w, t);
    QCOMPARE(t.events, QStringList{"finished ok=0 fail=0"});
    QVERIFY(QFileInfo::exists(a));
    // Nothing archived, nothing to undo: no log.
    QVERIFY(t.archive_summary.log_json.isEmpty());
    QVERIFY(!find_latest_log());
}

void TestFileRuns::archive_failure_as_a_whole()
{
    const QString a = bw::test::write_file(m_home->filePath("card/a.jpg"), "a");
    Trace t;
    // The action "delete" is refused for the run as a whole: one failure, no progress, and not
    // even the log folder is created.
    ArchiveRun w({rec(a, CAT_ANIMAL)}, QDir::toNativeSeparators(m_home->filePath("out")), "delete", false);
    watch(w, t, this);
    run_to_end(w, t);
    QCOMPARE(t.events, QStringList{"finished ok=0 fail=1"});
    QCOMPARE(t.archive_summary.moved, 0);
    QVERIFY(t.archive_summary.log_json.isEmpty());
    QVERIFY(t.archive_summary.log_csv.isEmpty());
    QVERIFY(QFileInfo::exists(a));
    QVERIFY(!QFileInfo::exists(log_dir()));
}

void TestFileRuns::undo_unreadable_log()
{
    const QString log = bw::test::write_file(QDir(log_dir()).filePath("archive_20240101_000000.json"), "not json");
    Trace t;
    UndoRun w;
    watch(w, t, this);
    run_to_end(w, t);
    QCOMPARE(t.events, QStringList{"finished reverted=0 failed=1"});
    // Index 0 exists, because the comparison above leaves the test unless exactly one failure was
    // reported.
    QVERIFY(t.undo_summary.failed[0].text().contains(log));
    QVERIFY(QFileInfo::exists(log));
}

// A cancel (quitting the window) stops an undo between two files: the files
// already back stay back, the rest stays archived and in the log, and the next
// undo finishes the job.
void TestFileRuns::undo_stopped_between_files_keeps_the_rest()
{
    QList<PhotoRecord> records;
    for (const char *name : {"a.jpg", "b.jpg", "c.jpg"})
        records << rec(bw::test::write_file(m_home->filePath(QStringLiteral("card/") + name), name), CAT_ANIMAL);
    const QString target = QDir::toNativeSeparators(m_home->filePath("out"));
    const QString archived = m_home->filePath("out/Brushwicked/Animals/");
    // Moves the files without a worker, so the originals are gone until an undo brings them back.
    QCOMPARE(archive(records, target, ACTION_MOVE).ok, 3);

    {
        // Cancelled before it starts: nothing is touched.
        Trace t;
        UndoRun w;
        watch(w, t, this);
        w.cancel();
        run_to_end(w, t);
        QCOMPARE(t.events, QStringList{"finished reverted=0 failed=0"});
        QCOMPARE(t.undo_summary.remaining, 3);
    }
    int done = 0;
    // Progress feeds the stop check: after a.jpg is back, done is 1, the check turns true, and
    // b.jpg and c.jpg are left. That gives 1 reverted and 2 remaining.
    const UndoSummary first = undo_latest(
        QString(), [&done](int d, int, const QString &) { done = d; }, [&done] { return done >= 1; });
    QCOMPARE(first.reverted, 1);
    QCOMPARE(first.remaining, 2);
    QVERIFY(first.failed.isEmpty());
    QVERIFY(QFileInfo::exists(records[0].path));
    QVERIFY(!QFileInfo::exists(records[1].path));
    QVERIFY(QFileInfo::exists(archived + "b.jpg") && QFileInfo::exists(archived + "c.jpg"));
    // The log has shrunk to the two files still archived, so the next undo does not meet a.jpg
    // again.
    QCOMPARE(count_log_entries(*find_latest_log()), 2);

    const UndoSummary rest = undo_latest();
    QCOMPARE(rest.reverted, 2);
    QCOMPARE(rest.remaining, 0);
    for (const PhotoRecord &r : std::as_const(records))
        QVERIFY(QFileInfo::exists(r.path));
    QVERIFY(!find_latest_log());
}

QTEST_GUILESS_MAIN(TestFileRuns)
#include "test_file_runs.moc"
