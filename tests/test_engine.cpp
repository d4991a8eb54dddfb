// The engine without any widget: one run at a time, the questions a run
// asks before it starts, and the task after a run matching what is on disk.

#include "fake_run.h"
#include "test_support.h"

#include "core/archive/archive.h"
#include "core/export/exporters.h"
#include "core/media/scanner.h"
#include "core/session/engine.h"
#include "core/session/sort_session.h"
#include "core/verdict/categories.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace bw;
using bw::test::FakeRun;

namespace {

ExportRequest csv_request(const QString &out)
{
    ExportRequest r;
    r.format = FORMAT_CSV;
    r.out_path = out;
    return r;
}

bool wait_idle(Engine &engine, int ms = 30000)
{
    return QTest::qWaitFor([&] { return !engine.busy(); }, ms);
}

// The photos of a folder as the task, each with the category given for its file name.
void load_sorted(SortSession &session, const QString &folder, const QHash<QString, QString> &categories)
{
    const ScanResult scan = scan_paths({folder});
    session.load(scan.photos, {folder});
    for (const PhotoRecord &r : scan.photos)
        session.take_result(r.path, categories.value(QFileInfo(r.path).fileName(), CAT_ANIMAL), 0.9);
}

}  // namespace

class TestEngine : public QObject {
    Q_OBJECT

private slots:
    void init();
    void one_run_at_a_time_data();
    void one_run_at_a_time();
    void unfinished_run_is_asked_about_before_an_archive_data();
    void unfinished_run_is_asked_about_before_an_archive();
    void undo_while_the_archive_is_shown_leaves_only_files_on_disk();
    void declined_and_empty_starts_run_nothing();

private:
    std::unique_ptr<QTemporaryDir> m_home;
    QString m_card;
    QString m_target;
    // A move cut off after its first file, as its journal records it.
    void write_cut_off_move();
};

void TestEngine::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    qputenv("APPDATA", QDir::toNativeSeparators(m_home->path()).toUtf8());
    m_card = m_home->filePath(QStringLiteral("card"));
    m_target = m_home->filePath(QStringLiteral("out"));
    for (const char *name : {"a.jpg", "b.jpg", "c.jpg"})
        bw::test::write_file(m_card + QLatin1Char('/') + QLatin1String(name), name);
}

void TestEngine::one_run_at_a_time_data()
{
    QTest::addColumn<QString>("second");
    for (const char *kind : {"sort", "archive", "undo", "export", "any"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

// While a run goes on every other start is refused, whatever its kind, and
// nothing it would do happens; the engine is free again once the run has ended.
void TestEngine::one_run_at_a_time()
{
    QFETCH(QString, second);
    SortSession session;
    Engine engine(session);
    int asked = 0;
    Engine::Questions q;
    q.confirm_archive = [&](ArchivePlan &) { return ++asked, true; };
    q.confirm_undo = [&](const UndoPlan &) { return ++asked, true; };
    engine.set_questions(q);
    load_sorted(session, m_card, {});
    QCOMPARE(archive(session.filed_records(), m_target, ACTION_COPY).ok, 3);  // a log for undo to find
    QSignalSpy busy(&engine, &Engine::sig_busy_changed);

    auto *first = new FakeRun(RunKind::Archive);
    QVERIFY(engine.start(first));
    QCOMPARE(engine.current(), RunKind::Archive);

    Engine::Start refused = Engine::Start::Started;
    if (second == QLatin1String("sort"))
        refused = engine.start_sort();
    else if (second == QLatin1String("archive"))
        refused = engine.start_archive(m_target, ACTION_MOVE);
    else if (second == QLatin1String("undo"))
        refused = engine.start_undo();
    else if (second == QLatin1String("export"))
        refused = engine.start_export(csv_request(m_home->filePath("r.csv")));
    else
        refused = engine.start(new FakeRun(RunKind::Sort)) ? Engine::Start::Started : Engine::Start::Busy;
    QCOMPARE(refused, Engine::Start::Busy);
    QCOMPARE(asked, 0);
    QCOMPARE(engine.current(), RunKind::Archive);
    QVERIFY(QFileInfo::exists(m_card + QStringLiteral("/a.jpg")));
    QVERIFY(!QFileInfo::exists(m_home->filePath("r.csv")));

    first->release = true;
    QVERIFY(wait_idle(engine));
    QCOMPARE(busy.size(), 2);
    QCOMPARE(busy.at(0).at(0).value<RunKind>(), RunKind::Archive);
    QCOMPARE(busy.at(1).at(0).value<RunKind>(), RunKind::None);
    // Free again: the same start now runs.
    QCOMPARE(engine.start_export(csv_request(m_home->filePath("r.csv"))),
             Engine::Start::Started);
    QVERIFY(wait_idle(engine));
    QVERIFY(QFileInfo::exists(m_home->filePath("r.csv")));
}

void TestEngine::write_cut_off_move()
{
    const QString src = m_card + QStringLiteral("/a.jpg");
    const QString dst = m_target + QStringLiteral("/Brushwicked/Animals/a.jpg");
    QDir().mkpath(QFileInfo(dst).path());
    QVERIFY(QFile::rename(src, dst));
    const QByteArray journal =
        QJsonDocument(QJsonObject{{"journal", 1}, {"time", "20240101_000000"}, {"action", "move"},
                                  {"target_root", m_target}, {"source_root", m_card}, {"include_empty", false}})
            .toJson(QJsonDocument::Compact)
        + "\n"
        + QJsonDocument(QJsonObject{{"pending", QJsonObject{{"src", src}, {"dst", dst}, {"category", "animal"}}}})
              .toJson(QJsonDocument::Compact)
        + "\n";
    bw::test::write_file(log_dir() + QStringLiteral("/archive_20240101_000000.journal"), journal);
}

void TestEngine::unfinished_run_is_asked_about_before_an_archive_data()
{
    QTest::addColumn<bool>("undo_now");
    QTest::newRow("undo it now") << true;
    QTest::newRow("keep its files") << false;
}

// A run cut off before its logs keeps its place for Undo: the next archive
// asks first, and either undoes it instead of archiving or writes its log
// and then archives.
void TestEngine::unfinished_run_is_asked_about_before_an_archive()
{
    QFETCH(bool, undo_now);
    write_cut_off_move();
    SortSession session;
    Engine engine(session);
    QStringList asked;
    Engine::Questions q;
    q.undo_unfinished = [&](const UnfinishedRun &run) {
        asked << QStringLiteral("unfinished %1 %2").arg(run.entries).arg(QFileInfo(run.target_root).fileName());
        return undo_now;
    };
    q.confirm_archive = [&](ArchivePlan &plan) {
        asked << QStringLiteral("archive %1").arg(plan.records.size());
        return true;
    };
    engine.set_questions(q);
    QSignalSpy logged(&engine, &Engine::sig_unfinished_run_logged);
    QSignalSpy undone(&engine, &Engine::sig_undo_finished);
    QSignalSpy archived(&engine, &Engine::sig_archive_finished);
    load_sorted(session, m_card, {});
    QCOMPARE(session.photos().size(), 2);

    const Engine::Start start = engine.start_archive(m_target, ACTION_COPY);
    QVERIFY(wait_idle(engine));
    if (undo_now) {
        QCOMPARE(start, Engine::Start::UndoStarted);
        QCOMPARE(asked, QStringList{"unfinished 1 out"});
        QCOMPARE(undone.size(), 1);
        QCOMPARE(archived.size(), 0);
        QVERIFY(QFileInfo::exists(m_card + QStringLiteral("/a.jpg")));
        QVERIFY(!find_latest_log());
        // The photo that came back is the task's again.
        QCOMPARE(session.photos().size(), 3);
    } else {
        QCOMPARE(start, Engine::Start::Started);
        QCOMPARE(asked, (QStringList{"unfinished 1 out", "archive 2"}));
        QCOMPARE(logged.size(), 1);
        QCOMPARE(archived.size(), 1);
        QCOMPARE(archived.at(0).at(0).value<ArchiveSummary>().ok, 2);
    }
    QVERIFY(find_unfinished_runs().isEmpty());
}

// Sort a card, move it into the archive, open the archive as the task, undo:
// the archive's files went back to the card, so they leave the task, and the
// export after it lists only files that are there.
void TestEngine::undo_while_the_archive_is_shown_leaves_only_files_on_disk()
{
    SortSession session;
    Engine engine(session);
    Engine::Questions q;
    q.confirm_archive = [](ArchivePlan &) { return true; };
    q.confirm_undo = [](const UndoPlan &) { return true; };
    engine.set_questions(q);
    load_sorted(session, m_card, {{"b.jpg", CAT_PERSON}});
    QCOMPARE(engine.start_archive(m_target, ACTION_MOVE), Engine::Start::Started);
    QVERIFY(wait_idle(engine));
    QCOMPARE(session.photos().size(), 0);

    const QString archive_root = m_target + QLatin1Char('/') + ARCHIVE_ROOT_NAME;
    load_sorted(session, archive_root, {});
    QCOMPARE(session.photos().size(), 3);
    QCOMPARE(engine.start_undo(), Engine::Start::Started);
    QVERIFY(wait_idle(engine));
    QVERIFY(QFileInfo::exists(m_card + QStringLiteral("/b.jpg")));
    for (const PhotoRecord &r : session.photos().records())
        QVERIFY2(QFileInfo::exists(r.path), qPrintable(r.path));
    QCOMPARE(session.photos().size(), 0);
    QCOMPARE(session.photos().counts().value(CAT_ANIMAL), 0);

    // Nothing left to export: said, and no file written.
    QCOMPARE(engine.start_export(csv_request(m_home->filePath("r.csv"))),
             Engine::Start::Nothing);
    QVERIFY(!QFileInfo::exists(m_home->filePath("r.csv")));
}

void TestEngine::declined_and_empty_starts_run_nothing()
{
    SortSession session;
    Engine engine(session);
    QCOMPARE(engine.start_sort(), Engine::Start::Nothing);
    QCOMPARE(engine.start_undo(), Engine::Start::Nothing);
    QCOMPARE(engine.start_archive(m_target, ACTION_COPY), Engine::Start::Nothing);
    load_sorted(session, m_card, {});
    // No answer counts as No.
    QCOMPARE(engine.start_archive(m_target, ACTION_MOVE), Engine::Start::Declined);
    QVERIFY(!engine.busy());
    QVERIFY(QFileInfo::exists(m_card + QStringLiteral("/a.jpg")));
}

QTEST_GUILESS_MAIN(TestEngine)
#include "test_engine.moc"
