// Archive and undo killed at the points where a crash leaves a distinct state;
// afterwards undo must bring every original back byte for byte.

#include "full_disk.h"
#include "test_support.h"
#include "core/archive/archive.h"
#include "core/verdict/categories.h"
#include "core/export/exporters.h"
#include "core/base/file_placement.h"
#include "core/base/settings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLockFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace bw;

namespace {

#ifndef _WIN32
// These three are set inside the forked child. The parent's copies stay null and zero, so its own
// archive and undo calls are not killed.
const char *g_kill_point = nullptr;
int g_kill_at = 0;
int g_seen = 0;

// The count goes up only when the name matches, because && stops at the first false part. With
// "placed" and 3, two passes go through and the third raises SIGKILL. That signal cannot be
// caught, so no destructor or cleanup runs, as in a real crash.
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
    // The child works on a copy of the parent's memory, so the captured records and settings are
    // there, but what it changes in them is lost. Only its effects on disk reach the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        g_kill_point = point;
        g_kill_at = at;
        g_seen = 0;
        set_fault_hook(kill_hook);
        // An exception must not climb into the child's copy of the test framework, which would
        // then run the remaining tests a second time. _exit also skips destructors, so the child
        // does not delete the temporary folders the parent still needs.
        try {
            fn();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that ended by itself gives false: code 0 if the point was reached fewer than at
    // times, code 3 after an exception. A test that asks for a crash therefore fails instead of
    // passing without one.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}
#endif

// Gives an empty array for a file that cannot be opened, so a lost original differs from its
// recorded sum.
QByteArray sha256_of(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// Hidden files count, so leftover dot files are found, and the result is sorted for comparing
// whole lists.
QStringList files_below(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    out.sort();
    return out;
}

// The sums are keyed by the same path string that the record carries and are taken when the photo
// is written, before a run can touch it.
struct Card {
    QList<PhotoRecord> records;
    QHash<QString, QByteArray> sums;
};

Card make_card(const QString &dir, int n)
{
    Card card;
    // Categories repeat every four photos, so the first record is CAT_ANIMAL, which the test of
    // the taken name counts on.
    const QStringList cats = {CAT_ANIMAL, CAT_PERSON, CAT_EMPTY, CAT_REVIEW};
    for (int i = 0; i < n; ++i) {
        // Random contents make the hash identify one photo wherever it lies, whatever name or
        // folder it was archived under. Sizes differ too: 20000, 21000, 22000 and so on.
        QByteArray bytes(20000 + 1000 * i, Qt::Uninitialized);
        for (char &c : bytes)
            c = char(QRandomGenerator::global()->generate());
        // Photos alternate between two folders and are numbered from 0: index 3 becomes
        // DCIM/101/IMG_0003.JPG.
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

// The marker tells a missing file from an empty one. An empty array would not do, since one of the
// damaged journals below is meant to be empty.
QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Our temporaries, wherever they were left.
[[maybe_unused]] QStringList temporaries_below(const QString &dir)
{
    QStringList out;
    for (const QString &f : files_below(dir)) {
        const QString name = QFileInfo(f).fileName();
        // Both ends of the name must match, so a photo or log that shares just one of them is not
        // counted.
        if (name.startsWith(TEMP_PREFIX) && name.endsWith(TEMP_SUFFIX))
            out << f;
    }
    return out;
}

// The hook is given nothing but the name of the point, so the disk reaches it through this
// pointer. It does not own the disk and must be cleared before the disk goes away.
bw::test::FullDisk *g_disk_to_fill = nullptr;

// Filling at this point lets the run get its journal first and then hit the full disk while
// working. Filling before the run is a different case, covered by the "journal" row below.
[[maybe_unused]] void fill_hook(const char *point)
{
    if (g_disk_to_fill && std::strcmp(point, "journal-created") == 0)
        g_disk_to_fill->fill();
}

}  // namespace

// Each test works in temporary folders of its own. What they share is the fault hook, which is
// process-wide: a test that sets it in the parent has to take it out again.
class TestArchiveFaults : public QObject {
    Q_OBJECT

private slots:
    void killed_runs_can_be_undone_data();
    void killed_runs_can_be_undone();
    void concurrent_run_is_refused_and_taken_names_are_skipped();
    void full_disk_keeps_the_file_before_data();
    void full_disk_keeps_the_file_before();
    void journal_of_a_full_disk_stops_the_run_and_counts_the_rest();
    void damaged_journal_is_set_aside_data();
    void damaged_journal_is_set_aside();
    void cut_log_is_read_from_its_journal();
    void killed_move_of_an_archived_card_can_be_undone();
};

void TestArchiveFaults::killed_runs_can_be_undone_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("other_volume");
    QTest::addColumn<QString>("point");
    // Which pass through the point is the fatal one, counted from 1.
    QTest::addColumn<int>("at");
    QTest::addColumn<bool>("kill_undo");

    // /dev/shm is a file system in memory and serves as the second volume. Where it is missing or
    // read-only, the rows for another volume are left out and the rest still run.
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
            // 8 is the number of photos the test makes. With a smaller card the point would not be
            // reached that often, the child would end normally and run_child would return false.
            QTest::newRow(qPrintable(tag + ", after the last file")) << action << other << "journal-done" << 8 << false;
            QTest::newRow(qPrintable(tag + ", writing its logs")) << action << other << "file-written" << 1 << false;
            // With kill_undo set, the archive run completes undisturbed and the kill point is
            // armed for the undo alone.
            QTest::newRow(qPrintable(tag + ", during undo")) << action << other << "undo-entry" << 3 << true;
            // Undo brings a move back across volumes through a temporary in the
            // source folder, then deletes the archived file.
            if (action == ACTION_MOVE && other) {
                QTest::newRow(qPrintable(tag + ", undo mid-copy")) << action << other << "temp-written" << 3 << true;
                QTest::newRow(qPrintable(tag + ", undo placed, archived not deleted"))
                    << action << other << "placed" << 3 << true;
            }
        }
    }
    if (shm)
        QTest::newRow("move, other volume, source not yet deleted")
            << ACTION_MOVE << true << "source-removed" << 2 << false;
}

void TestArchiveFaults::killed_runs_can_be_undone()
{
#ifdef _WIN32
    QSKIP("kills a forked child at each fault point; Windows has no fork");
#else
    QFETCH(QString, action);
    QFETCH(bool, other_volume);
    QFETCH(QString, point);
    QFETCH(int, at);
    QFETCH(bool, kill_undo);

    QTemporaryDir tmp;
    // Created only when a second volume is wanted. Like tmp, it is deleted by the parent's
    // destructor at the end of the test.
    std::unique_ptr<QTemporaryDir> shm;
    if (other_volume)
        shm = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/bw-faults-XXXXXX"));
    const QString logs = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("logs")));
    const QString target = QDir::toNativeSeparators(other_volume ? shm->path() : tmp.filePath(QStringLiteral("out")));
    const Card card = make_card(tmp.filePath(QStringLiteral("card")), 8);
    // Kept in a named variable because run_child stores the bare pointer for the hook; the bytes
    // have to live as long as the child's run.
    const QByteArray point_c = point.toLatin1();

    if (kill_undo) {
        // Runs in the parent, where no hook is set, so all 8 photos are archived before the child
        // starts to undo them.
        const ArchiveSummary s = archive(card.records, target, action, true, {}, {}, logs);
        QCOMPARE(s.ok, 8);
        QVERIFY(run_child(point_c.constData(), at, [&] { undo_latest(logs); }));
    } else {
        QVERIFY(run_child(point_c.constData(), at, [&] { archive(card.records, target, action, true, {}, {}, logs); }));
        // Every photo is in one place or the other, never lost.
        for (const PhotoRecord &r : card.records) {
            // An original still at its path is enough. Otherwise the target is searched by
            // content, because the archived name and folder may differ from the source.
            bool found = QFileInfo::exists(r.path);
            for (const QString &f : files_below(target))
                found = found || (sha256_of(f) == card.sums.value(r.path));
            QVERIFY2(found, qPrintable(r.path));
        }
        // Undo can repair the run only if it is recognised as unfinished, so that is checked
        // first.
        QVERIFY(!find_unfinished_runs(logs).isEmpty());
    }

    // This undo runs in the parent to its end, also after an undo that was killed. The number
    // reverted is not checked, since it depends on where the kill struck.
    const UndoSummary u = undo_latest(logs);
    QVERIFY2(u.failed.isEmpty(), qPrintable(failure_texts(u.failed).join(QLatin1Char('\n'))));
    for (const PhotoRecord &r : card.records)
        QVERIFY2(sha256_of(r.path) == card.sums.value(r.path), qPrintable(r.path));
    // Nothing of the run remains: no archived file, no temporary, no log, and
    // the card holds its photos once each (no "_001" double, no temporary).
    const QStringList left = files_below(target);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char('\n'))));
    // QHash returns its keys in no fixed order; files_below sorts, so this list must be sorted as
    // well before the two are compared.
    QStringList originals = card.sums.keys();
    originals.sort();
    QCOMPARE(files_below(tmp.filePath(QStringLiteral("card"))), originals);
    QVERIFY(!find_latest_log(logs));
#endif
}

void TestArchiveFaults::concurrent_run_is_refused_and_taken_names_are_skipped()
{
#ifdef _WIN32
    QSKIP("holds the lock from a forked child; Windows has no fork");
#else
    QTemporaryDir tmp;
    const QString logs = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("logs")));
    const QString target = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("out")));
    const Card card = make_card(tmp.filePath(QStringLiteral("card")), 2);

    // Another process holds the target: the run refuses before touching a file
    // and names that process.
    QDir().mkpath(target + QStringLiteral("/Brushwicked"));
    // The lock has to be held by another process, because the check below looks for that process's
    // number in the message.
    const pid_t holder = ::fork();
    if (holder == 0) {
        // The path must be the very lock file a run takes in its target, or the run would not
        // notice the holder.
        QLockFile lock(target + QStringLiteral("/Brushwicked/.brushwick.lock"));
        lock.lock();
        ::pause();
        ::_exit(0);
    }
    // Gives the child time to start and take the lock. Nothing else synchronises the two
    // processes.
    QTest::qWait(300);
    try {
        archive(card.records, target, ACTION_MOVE, true, {}, {}, logs);
        QFAIL("a held lock must refuse the run");
    } catch (const SorterError &e) {
        // QLockFile writes the owner's process number into the lock file, which is where a refused
        // run can learn it.
        QVERIFY2(e.text().contains(QString::number(holder)), qPrintable(e.text()));
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    for (const PhotoRecord &r : card.records)
        QVERIFY(QFileInfo::exists(r.path));

    // A name another run placed meanwhile is skipped, never overwritten, and
    // undo leaves that file alone.
    const QString rel = QFileInfo(card.records[0].path).fileName();
    // The first record is IMG_0000.JPG from DCIM/100 with CAT_ANIMAL, so this is exactly the path
    // it would be archived to.
    const QString taken = bw::test::write_file(
        target + QStringLiteral("/Brushwicked/Animals/DCIM/100/") + rel, "someone else's");
    // The holder was killed and could not unlock, so this run must also get past a lock whose
    // owner no longer exists. The waitpid above matters here: an unreaped child would still count
    // as a process.
    const ArchiveSummary s = archive(card.records, target, ACTION_MOVE, true, {}, {}, logs);
    // A taken name is no failure: that photo goes under another name, so both count as done.
    QCOMPARE(s.ok, 2);
    QFile other(taken);
    QVERIFY(other.open(QIODevice::ReadOnly));
    QCOMPARE(other.readAll(), QByteArray("someone else's"));
    other.close();
    QVERIFY(undo_latest(logs).failed.isEmpty());
    for (const PhotoRecord &r : card.records)
        QCOMPARE(sha256_of(r.path), card.sums.value(r.path));
    QVERIFY(QFileInfo::exists(taken));
#endif
}

void TestArchiveFaults::full_disk_keeps_the_file_before_data()
{
    QTest::addColumn<QString>("kind");
    // The test picks its branch by these strings. A kind it does not compare with falls through to
    // the export branch and there to FORMAT_CAMTRAP_DP, so a new row needs its own comparison.
    for (const char *kind : {"results csv", "detailed csv", "detection json", "camtrap-dp package", "settings",
                             "undo log rewrite", "journal"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

// Whatever the program writes on a full disk fails, says so, and leaves the
// file that was there before as it was: never an empty or cut file, never a
// temporary left behind.
void TestArchiveFaults::full_disk_keeps_the_file_before()
{
#ifdef _WIN32
    QSKIP("fills a small mounted file system or lowers RLIMIT_FSIZE, neither of which Windows has");
#else
    QFETCH(QString, kind);
    bw::test::FullDisk disk;
    // These two kinds start an undo or a run while the disk is full, and either must first be able
    // to write its lock file.
    const bool needs_room = kind == QLatin1String("undo log rewrite") || kind == QLatin1String("journal");
    if (needs_room && !disk.mounted())
        QSKIP("a run's lock must still fit: needs a small file system, which this system cannot mount here");
    QTemporaryDir tmp;
    const QString logs = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("logs")));
    const QString target = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("out")));
    Card card = make_card(tmp.filePath(QStringLiteral("card")), 3);
    const QByteArray before = "the file before\n";
    // The CSV and JSON exports are told to overwrite this file. For the other kinds it is a
    // bystander on the same disk that has to come through unchanged.
    const QString old_file = bw::test::write_file(disk.path() + QStringLiteral("/old.out"), before);
    QString error;

    if (kind == QLatin1String("settings")) {
        const QByteArray app_data = qgetenv("APPDATA");
        // Moves the settings file onto the small disk, so that writing it meets the lack of room.
        qputenv("APPDATA", QFile::encodeName(disk.path()));
        // Written while there is still room, so there is an earlier settings file for the failed
        // write to leave alone.
        QVERIFY(write_setting(QStringLiteral("language"), QStringLiteral("zh")));
        const QByteArray settings = read_all(settings_path());
        disk.fill();
        const bool written = write_settings(QJsonObject{{QStringLiteral("language"), QStringLiteral("en")}}, &error);
        disk.release();
        QCOMPARE(read_all(settings_path()), settings);
        qputenv("APPDATA", app_data);
        QVERIFY(!written);
    } else if (kind == QLatin1String("undo log rewrite")) {
        // Undo keeps an entry (its copy was edited) and must rewrite the log.
        const ArchiveSummary s = archive(card.records, target, ACTION_COPY, true, {}, {}, disk.path());
        QCOMPARE(s.ok, 3);
        // Undoing a copy deletes it, but one that no longer matches what was archived is kept. Its
        // entry stays, and that forces the log to be rewritten instead of simply dropped.
        bw::test::write_file(files_below(target).first(), "edited");
        const QByteArray log_before = read_all(s.log_json);
        disk.fill(bw::test::FullDisk::Room::LockFile);
        const UndoSummary u = undo_latest(disk.path());
        disk.release();
        // Three entries less the edited one. The copies are removed even though the log cannot be
        // rewritten afterwards.
        QCOMPARE(u.reverted, 2);
        // The failure to write the log comes last in the list, with its own scope to tell it from
        // the kept photo.
        QVERIFY(!u.failed.isEmpty() && u.failed.constLast().scope == PhotoFailure::Scope::Log);
        error = u.failed.constLast().reason;
        // The log is as it was, still readable; a later undo finds the rest.
        QCOMPARE(read_all(s.log_json), log_before);
        QCOMPARE(count_log_entries(s.log_json), 3);
        // The old log still lists three entries, so the two whose copies are already gone count as
        // reverted once more, and the edited one is kept again.
        QCOMPARE(undo_latest(disk.path()).reverted, 2);
    } else if (kind == QLatin1String("journal")) {
        // The disk is full before the run starts, with room for the lock alone, so the journal
        // fails at once.
        disk.fill(bw::test::FullDisk::Room::LockFile);
        try {
            archive(card.records, target, ACTION_MOVE, true, {}, {}, disk.path());
            QFAIL("a journal that cannot be written must stop the run before any photo");
        } catch (const SorterError &e) {
            error = e.text();
        }
        disk.release();
        // Neither a log nor a cut journal may stay, or a later undo would find a run that never
        // happened.
        QCOMPARE(QDir(disk.path()).entryList({QStringLiteral("archive_*")}, QDir::Files), QStringList{});
        for (const PhotoRecord &r : card.records)
            QCOMPARE(sha256_of(r.path), card.sums.value(r.path));
        // The refused run leaves not even an empty target folder behind.
        QVERIFY(!QFileInfo::exists(target));
        // Nothing blocks the next run.
        QCOMPARE(archive(card.records, target, ACTION_MOVE, true, {}, {}, disk.path()).ok, 3);
        QVERIFY(undo_latest(disk.path()).failed.isEmpty());
    } else {
        ExportRequest request;
        request.format = kind == QLatin1String("results csv")       ? FORMAT_CSV
                         : kind == QLatin1String("detailed csv")    ? FORMAT_CSV_DETAILED
                         : kind == QLatin1String("detection json")  ? FORMAT_MEGADETECTOR
                                                                    : FORMAT_CAMTRAP_DP;
        // A Camtrap DP export is a folder and gets a fresh path; the other formats replace the
        // existing file.
        request.out_path = request.format == FORMAT_CAMTRAP_DP ? disk.path() + QStringLiteral("/package") : old_file;
        // The export has to get as far as writing, because the error checked at the end must come
        // from the disk.
        request.options = bw::test::complete_package_details();
        disk.fill();
        try {
            bw::test::export_through_session(card.records, request);
            QFAIL("an export on a full disk must fail");
        } catch (const ExportError &e) {
            error = e.text();
        }
        disk.release();
        // A package that failed partway must not leave a partial folder.
        QVERIFY(!QFileInfo::exists(disk.path() + QStringLiteral("/package")));
    }
    // Reached by every kind, so each branch has to release the disk and, where it fails as
    // expected, leave its message in error.
    QCOMPARE(read_all(old_file), before);
    QCOMPARE(temporaries_below(disk.path()), QStringList{});
    // Only a file system that is really full gives this system message. Under a file size limit
    // the write fails with another one, so there it is enough that something is reported.
    if (disk.mounted())
        QVERIFY2(error.contains(QStringLiteral("No space left on device")), qPrintable(error));
    else
        QVERIFY(!error.isEmpty());
#endif
}

// The disk fills while the run goes on: it stops at the first line the
// journal cannot take, says why, counts the photos it never tried, and what
// it did can be undone.
void TestArchiveFaults::journal_of_a_full_disk_stops_the_run_and_counts_the_rest()
{
#ifdef _WIN32
    QSKIP("fills a small mounted file system or lowers RLIMIT_FSIZE, neither of which Windows has");
#else
    bw::test::FullDisk disk;
    QTemporaryDir tmp;
    // Target and card lie outside the small disk, which holds just the logs. Moving photos
    // therefore cannot fail for lack of room, and the journal is what stops the run.
    const QString target = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("out")));
    const Card card = make_card(tmp.filePath(QStringLiteral("card")), 24);
    // Set before the hook and cleared after it, so the hook is not installed without a disk to
    // fill.
    g_disk_to_fill = &disk;
    set_fault_hook(fill_hook);
    const ArchiveSummary s = archive(card.records, target, ACTION_MOVE, true, {}, {}, disk.path());
    set_fault_hook(nullptr);
    g_disk_to_fill = nullptr;
    disk.release();

    QVERIFY(s.not_attempted > 0);
    // The stop is reported once with log scope. No photo may be blamed for it, so the two kinds of
    // failure are counted apart.
    int photo_failures = 0;
    QString log_error;
    for (const PhotoFailure &f : s.fail) {
        if (f.scope == PhotoFailure::Scope::Log)
            log_error = f.reason;
        else
            ++photo_failures;
    }
    QCOMPARE(photo_failures, 0);
    // Each photo is either done or not tried. With 5 moved, for example, 19 must be reported as
    // not attempted.
    QCOMPARE(s.ok + s.not_attempted, 24);
    if (disk.mounted())
        QVERIFY2(log_error.contains(QStringLiteral("No space left on device")), qPrintable(log_error));
    else
        QVERIFY(!log_error.isEmpty());
    // Photos are taken in the order of the records, so those from index s.ok on must still lie
    // untouched at their source.
    for (const PhotoRecord &r : card.records.mid(s.ok))
        QCOMPARE(sha256_of(r.path), card.sums.value(r.path));
    // On a small volume the journal's first page takes a few photos; a file
    // size limit stops the very first line after the head.
    if (disk.mounted())
        QVERIFY(s.ok > 0);
    const UndoSummary u = undo_latest(disk.path());
    // If not a single photo was moved, there is nothing to undo and no log is expected. Otherwise
    // undo must find the run, although its journal stops early.
    QCOMPARE(u.no_log, s.ok == 0);
    if (s.ok > 0)
        QVERIFY2(u.failed.isEmpty(), qPrintable(failure_texts(u.failed).join(QLatin1Char('\n'))));
    for (const PhotoRecord &r : card.records)
        QCOMPARE(sha256_of(r.path), card.sums.value(r.path));
#endif
}

void TestArchiveFaults::damaged_journal_is_set_aside_data()
{
    QTest::addColumn<QByteArray>("journal");
    QTest::newRow("empty") << QByteArray();
    // Breaks off inside a string and has no line end, as when the disk fills during the first
    // write.
    QTest::newRow("head cut short") << QByteArray("{\"journal\":1,\"time\":\"2099");
    // A complete and valid line, but not the head a journal must begin with.
    QTest::newRow("no head") << QByteArray("{\"finished\":true}\n");
}

// A journal that never got its head (the disk was full when the run began)
// is no record of anything: it is set aside with a message instead of
// blocking undo and every later run.
void TestArchiveFaults::damaged_journal_is_set_aside()
{
    QFETCH(QByteArray, journal);
    QTemporaryDir tmp;
    const QString logs = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("logs")));
    const QString target = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("out")));
    const Card card = make_card(tmp.filePath(QStringLiteral("card")), 3);
    QCOMPARE(archive(card.records, target, ACTION_MOVE, true, {}, {}, logs).ok, 3);
    // The date in the name is later than that of the real run, so the damaged journal stands in
    // the place of the latest one.
    const QString damaged = bw::test::write_file(logs + QStringLiteral("/archive_20990101_000000.journal"), journal);

    QVERIFY(find_unfinished_runs(logs).isEmpty());
    const UndoSummary u = undo_latest(logs);
    QVERIFY2(u.failed.isEmpty(), qPrintable(failure_texts(u.failed).join(QLatin1Char('\n'))));
    // Undo does not stop at the damaged journal: it goes on to the real run and reverts its three
    // photos.
    QCOMPARE(u.reverted, 3);
    QCOMPARE(u.set_aside.size(), 1);
    QVERIFY(u.set_aside[0].startsWith(damaged + QStringLiteral(".damaged-")));
    // Setting aside is a rename, so the contents stay available.
    QCOMPARE(read_all(u.set_aside[0]), journal);
    for (const PhotoRecord &r : card.records)
        QCOMPARE(sha256_of(r.path), card.sums.value(r.path));

    // The undo above moved the journal away, so it is put back to show that a new run deals with
    // it in the same way.
    bw::test::write_file(damaged, journal);
    const ArchiveSummary again = archive(card.records, target, ACTION_COPY, true, {}, {}, logs);
    QCOMPARE(again.ok, 3);
    QCOMPARE(again.set_aside.size(), 1);
}

// A finished log cut short (a full disk under an older version, a copy
// interrupted) is read from the journal beside it.
void TestArchiveFaults::cut_log_is_read_from_its_journal()
{
    QTemporaryDir tmp;
    const QString logs = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("logs")));
    const QString target = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("out")));
    const Card card = make_card(tmp.filePath(QStringLiteral("card")), 4);
    const ArchiveSummary s = archive(card.records, target, ACTION_MOVE, true, {}, {}, logs);
    QCOMPARE(s.ok, 4);
    for (const int size : {0, 40}) {
        QFile log(s.log_json);
        QVERIFY(log.resize(size));
        // The log itself can no longer supply a count, so 4 can come only from the journal.
        QCOMPARE(count_log_entries(s.log_json), 4);
    }
    const UndoSummary u = undo_latest(logs);
    QVERIFY2(u.failed.isEmpty(), qPrintable(failure_texts(u.failed).join(QLatin1Char('\n'))));
    QCOMPARE(u.reverted, 4);
    for (const PhotoRecord &r : card.records)
        QCOMPARE(sha256_of(r.path), card.sums.value(r.path));
}

// A move that finds the card archived already deletes each source after a
// record of it; killed between the two, undo brings back what was deleted and
// leaves the earlier run's files alone.
void TestArchiveFaults::killed_move_of_an_archived_card_can_be_undone()
{
#ifdef _WIN32
    QSKIP("kills a forked child; Windows has no fork");
#else
    QTemporaryDir tmp;
    const QString logs = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("logs")));
    const QString target = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("out")));
    const Card card = make_card(tmp.filePath(QStringLiteral("card")), 6);
    // A copy leaves the sources in place, so the second run finds each photo both on the card and
    // in the archive.
    const ArchiveSummary first = archive(card.records, target, ACTION_COPY, true, {}, {}, logs);
    QCOMPARE(first.ok, 6);
    const QStringList archived = files_below(target);
    QVERIFY(run_child("already-recorded", 4, [&] { archive(card.records, target, ACTION_MOVE, true, {}, {}, logs); }));
    // Three sources went, the fourth was recorded but is still there.
    int left = 0;
    for (const PhotoRecord &r : card.records)
        left += QFileInfo::exists(r.path) ? 1 : 0;
    // Of 6 sources, the first three were recorded and deleted. The kill came after the fourth
    // record and before its deletion, which leaves three.
    QCOMPARE(left, 3);

    const UndoSummary u = undo_latest(logs);
    QVERIFY2(u.failed.isEmpty(), qPrintable(failure_texts(u.failed).join(QLatin1Char('\n'))));
    // Four records mean four reverted: three sources brought back, and the fourth, which was never
    // deleted, counts as well.
    QCOMPARE(u.reverted, 4);
    for (const PhotoRecord &r : card.records)
        QVERIFY2(sha256_of(r.path) == card.sums.value(r.path), qPrintable(r.path));
    // The archived files belong to the first run, so undoing the second must neither remove nor
    // add one.
    QCOMPARE(files_below(target), archived);
    // Next in line is the copy that placed them.
    QCOMPARE(*find_latest_log(logs), first.log_json);
#endif
}

QTEST_GUILESS_MAIN(TestArchiveFaults)
#include "test_archive_faults.moc"
