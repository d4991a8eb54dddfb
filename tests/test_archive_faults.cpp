// Archive and undo killed at the points where a crash leaves a distinct state;
// afterwards undo must bring every original back byte for byte.

#include "test_support.h"
#include "core/archive.h"
#include "core/classifier.h"
#include "core/file_placement.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

using namespace bw;

namespace {

const char *g_kill_point = nullptr;
int g_kill_at = 0;
int g_seen = 0;

void kill_hook(const char *point)
{
    if (g_kill_point && std::strcmp(point, g_kill_point) == 0 && ++g_seen == g_kill_at)
        ::raise(SIGKILL);
}

// Runs fn in a child process with the kill point armed; returns true when the
// child was killed there.
template <typename Fn>
bool run_child(const char *point, int at, Fn fn)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        g_kill_point = point;
        g_kill_at = at;
        g_seen = 0;
        set_fault_hook(kill_hook);
        try {
            fn();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

QByteArray sha256_of(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

QStringList files_below(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    out.sort();
    return out;
}

struct Card {
    QList<PhotoRecord> records;
    QHash<QString, QByteArray> sums;
};

Card make_card(const QString &dir, int n)
{
    Card card;
    const QStringList cats = {CAT_ANIMAL, CAT_PERSON, CAT_EMPTY, CAT_REVIEW};
    for (int i = 0; i < n; ++i) {
        QByteArray bytes(20000 + 1000 * i, Qt::Uninitialized);
        for (char &c : bytes)
            c = char(QRandomGenerator::global()->generate());
        const QString path = bw::test::write_file(
            QStringLiteral("%1/DCIM/10%2/IMG_%3.JPG").arg(dir).arg(i % 2).arg(i, 4, 10, QLatin1Char('0')), bytes);
        PhotoRecord r;
        r.path = path;
        r.size = bytes.size();
        r.category = cats[i % cats.size()];
        card.records << r;
        card.sums.insert(path, sha256_of(path));
    }
    return card;
}

}  // namespace

class TestArchiveFaults : public QObject {
    Q_OBJECT

private slots:
    void killed_runs_can_be_undone_data();
    void killed_runs_can_be_undone();
    void concurrent_run_is_refused_and_taken_names_are_skipped();
};

void TestArchiveFaults::killed_runs_can_be_undone_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("other_volume");
    QTest::addColumn<QString>("point");
    QTest::addColumn<int>("at");
    QTest::addColumn<bool>("kill_undo");

    const bool shm = QFileInfo(QStringLiteral("/dev/shm")).isWritable();
    for (const QString &action : {ACTION_COPY, ACTION_MOVE}) {
        for (bool other : {false, true}) {
            if (other && !shm)
                continue;
            const QString tag = action + (other ? QStringLiteral(", other volume") : QString());
            QTest::newRow(qPrintable(tag + ", before the first file")) << action << other << "journal-created" << 1 << false;
            // A move on one volume is a rename: there is no copy to interrupt.
            if (action == ACTION_COPY || other)
                QTest::newRow(qPrintable(tag + ", mid-copy")) << action << other << "temp-written" << 3 << false;
            QTest::newRow(qPrintable(tag + ", placed, not recorded")) << action << other << "placed" << 3 << false;
            QTest::newRow(qPrintable(tag + ", between files")) << action << other << "journal-done" << 3 << false;
            QTest::newRow(qPrintable(tag + ", after the last file")) << action << other << "journal-done" << 6 << false;
            QTest::newRow(qPrintable(tag + ", during undo")) << action << other << "undo-entry" << 3 << true;
        }
    }
    if (shm)
        QTest::newRow("move, other volume, source not yet deleted")
            << ACTION_MOVE << true << "source-removed" << 2 << false;
}

void TestArchiveFaults::killed_runs_can_be_undone()
{
    QFETCH(QString, action);
    QFETCH(bool, other_volume);
    QFETCH(QString, point);
    QFETCH(int, at);
    QFETCH(bool, kill_undo);

    QTemporaryDir tmp;
    std::unique_ptr<QTemporaryDir> shm;
    if (other_volume)
        shm = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/bw-faults-XXXXXX"));
    const QString logs = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("logs")));
    const QString target = QDir::toNativeSeparators(other_volume ? shm->path() : tmp.filePath(QStringLiteral("out")));
    const Card card = make_card(tmp.filePath(QStringLiteral("card")), 8);
    const QByteArray point_c = point.toLatin1();

    if (kill_undo) {
        const ArchiveSummary s = archive(card.records, target, action, true, {}, {}, logs);
        QCOMPARE(s.ok, 8);
        QVERIFY(run_child(point_c.constData(), at, [&] { undo_latest(logs); }));
    } else {
        QVERIFY(run_child(point_c.constData(), at, [&] { archive(card.records, target, action, true, {}, {}, logs); }));
        // Every photo is in one place or the other, never lost.
        for (const PhotoRecord &r : card.records) {
            bool found = QFileInfo::exists(r.path);
            for (const QString &f : files_below(target))
                found = found || (sha256_of(f) == card.sums.value(r.path));
            QVERIFY2(found, qPrintable(r.path));
        }
        QVERIFY(!find_unfinished_runs(logs).isEmpty());
    }

    const UndoSummary u = undo_latest(logs);
    QVERIFY2(u.failed.isEmpty(), qPrintable(failure_texts(u.failed).join(QLatin1Char('\n'))));
    for (const PhotoRecord &r : card.records)
        QVERIFY2(sha256_of(r.path) == card.sums.value(r.path), qPrintable(r.path));
    // Nothing of the run remains: no archived file, no temporary, no log.
    const QStringList left = files_below(target);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char('\n'))));
    QVERIFY(!find_latest_log(logs));
}

void TestArchiveFaults::concurrent_run_is_refused_and_taken_names_are_skipped()
{
    QTemporaryDir tmp;
    const QString logs = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("logs")));
    const QString target = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("out")));
    const Card card = make_card(tmp.filePath(QStringLiteral("card")), 2);

    // Another process holds the target: the run refuses before touching a file
    // and names that process.
    QDir().mkpath(target + QStringLiteral("/Brushwicked"));
    const pid_t holder = ::fork();
    if (holder == 0) {
        QLockFile lock(target + QStringLiteral("/Brushwicked/.brushwick.lock"));
        lock.lock();
        ::pause();
        ::_exit(0);
    }
    QTest::qWait(300);
    try {
        archive(card.records, target, ACTION_MOVE, true, {}, {}, logs);
        QFAIL("a held lock must refuse the run");
    } catch (const SorterError &e) {
        QVERIFY2(e.text().contains(QString::number(holder)), qPrintable(e.text()));
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    for (const PhotoRecord &r : card.records)
        QVERIFY(QFileInfo::exists(r.path));

    // A name another run placed meanwhile is skipped, never overwritten, and
    // undo leaves that file alone.
    const QString rel = QFileInfo(card.records[0].path).fileName();
    const QString taken = bw::test::write_file(
        target + QStringLiteral("/Brushwicked/Animals/DCIM/100/") + rel, "someone else's");
    const ArchiveSummary s = archive(card.records, target, ACTION_MOVE, true, {}, {}, logs);
    QCOMPARE(s.ok, 2);
    QFile other(taken);
    QVERIFY(other.open(QIODevice::ReadOnly));
    QCOMPARE(other.readAll(), QByteArray("someone else's"));
    other.close();
    QVERIFY(undo_latest(logs).failed.isEmpty());
    for (const PhotoRecord &r : card.records)
        QCOMPARE(sha256_of(r.path), card.sums.value(r.path));
    QVERIFY(QFileInfo::exists(taken));
}

QTEST_GUILESS_MAIN(TestArchiveFaults)
#include "test_archive_faults.moc"
