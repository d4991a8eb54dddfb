// What undo refuses to do: delete an archived copy that is not a duplicate of
// a photo still at its original path, or act on an entry a hand-edited log
// points outside the run.

#include "test_support.h"
#include "core/archive/archive.h"
#include "core/verdict/categories.h"
#include "core/base/i18n.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace bw;

namespace {

QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

PhotoRecord rec(const QString &path)
{
    PhotoRecord r;
    r.path = QDir::toNativeSeparators(path);
    r.category = CAT_ANIMAL;
    return r;
}

// The photo bytes of card photo i; "other" bytes are a different photo of
// the same size, as a camera writes after the card was formatted.
QByteArray photo_bytes(int i, bool other = false)
{
    QByteArray b(4000 + 100 * i, char('a' + i));
    if (other)
        b[b.size() / 2] = 'X';
    return b;
}

}  // namespace

class TestArchiveUndo : public QObject {
    Q_OBJECT

private slots:
    void copy_undo_deletes_only_duplicates_data();
    void copy_undo_deletes_only_duplicates();
    void edited_entries_are_refused_data();
    void edited_entries_are_refused();
    void undo_removes_only_folders_its_run_made_data();
    void undo_removes_only_folders_its_run_made();
};

void TestArchiveUndo::copy_undo_deletes_only_duplicates_data()
{
    QTest::addColumn<QString>("change");  // done to every original after the copy run
    QTest::addColumn<QString>("reason");  // catalog key of what undo says; empty: the copies go
    QTest::newRow("originals unchanged") << "none" << QString();
    QTest::newRow("card formatted, names reused") << "reused" << "undo_kept_other_file";
    QTest::newRow("originals gone") << "gone" << "undo_kept_original_gone";
    QTest::newRow("log of an earlier version, no hash") << "no hash" << "undo_kept_no_hash";
#ifndef _WIN32
    QTest::newRow("originals replaced by links to their copies") << "symlink" << "undo_refused_source_is_copy";
    QTest::newRow("originals replaced by links to other copies") << "symlink elsewhere" << "undo_kept_link";
    QTest::newRow("originals replaced by hard links of their copies") << "hardlink" << "undo_refused_source_is_copy";
    QTest::newRow("card folder replaced by a link to the archive") << "folder link" << "undo_refused_source_is_copy";
#endif
}

// A copy run is undone by deleting the archived copies, so a copy goes only
// while the very same photo is still at its original path; otherwise the
// copy may be the only one left.
void TestArchiveUndo::copy_undo_deletes_only_duplicates()
{
    QFETCH(QString, change);
    QFETCH(QString, reason);
    QTemporaryDir tmp;
    const QString logs = QDir::toNativeSeparators(tmp.filePath("logs"));
    const QString card = tmp.filePath("card/DCIM/100MEDIA");
    QList<PhotoRecord> records;
    for (int i = 0; i < 3; ++i)
        records << rec(test::write_file(QStringLiteral("%1/IMG_%2.JPG").arg(card).arg(i), photo_bytes(i)));
    const ArchiveSummary s = archive(records, QDir::toNativeSeparators(tmp.filePath("out")), ACTION_COPY, false, {},
                                     {}, logs);
    QCOMPARE(s.ok, 3);
    const QString copies = tmp.filePath("out/Brushwicked/Animals");

    for (int i = 0; i < 3 && change != QLatin1String("folder link"); ++i) {
        const QString original = records[i].path;
        const QString copy = QStringLiteral("%1/IMG_%2.JPG").arg(copies).arg(i);
        if (change == QLatin1String("reused"))
            test::write_file(original, photo_bytes(i, true));
        else if (change != QLatin1String("none") && change != QLatin1String("no hash"))
            QVERIFY(QFile::remove(original));
#ifndef _WIN32
        if (change == QLatin1String("symlink"))
            QVERIFY(QFile::link(copy, original));
        if (change == QLatin1String("symlink elsewhere")) {
            const QString elsewhere = test::write_file(tmp.filePath("elsewhere/%1.JPG").arg(i), photo_bytes(i));
            QVERIFY(QFile::link(elsewhere, original));
        }
        if (change == QLatin1String("hardlink"))
            QCOMPARE(::link(QFile::encodeName(copy).constData(), QFile::encodeName(original).constData()), 0);
#endif
    }
    if (change == QLatin1String("folder link")) {
        QVERIFY(QDir(card).removeRecursively());
        QVERIFY(QFile::link(copies, card));
    }
    if (change == QLatin1String("no hash")) {
        // As an earlier version wrote it: no hash in the log, no journal beside it.
        QJsonObject log = QJsonDocument::fromJson(read_all(s.log_json)).object();
        QJsonArray entries;
        for (const QJsonValue &e : log.value("entries").toArray()) {
            QJsonObject o = e.toObject();
            o.remove("sha256");
            entries << o;
        }
        log.insert("entries", entries);
        test::write_file(s.log_json, QJsonDocument(log).toJson());
        QVERIFY(QFile::remove(log_stem(s.log_json) + JOURNAL_EXT));
    }

    const UndoSummary u = undo_latest(logs);
    const int kept = reason.isEmpty() ? 0 : 3;
    QCOMPARE(u.reverted, 3 - kept);
    QCOMPARE(u.refused, kept);
    QCOMPARE(u.remaining, kept);
    for (const PhotoFailure &f : u.failed)
        QCOMPARE(f.reason, bw::tr(reason));
    for (int i = 0; i < 3; ++i) {
        const QString copy = QStringLiteral("%1/IMG_%2.JPG").arg(copies).arg(i);
        QCOMPARE(read_all(copy), kept ? photo_bytes(i) : QByteArray("<missing>"));
    }
}

void TestArchiveUndo::edited_entries_are_refused_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("src");  // relative to the test folder; "=dst" for the destination itself
    QTest::addColumn<QString>("reason");
    QTest::newRow("copy whose source is its destination") << "copy" << "=dst" << "undo_refused_source_is_copy";
    QTest::newRow("move whose source climbs out") << "move" << "card/../victim/new/IMG_1.JPG"
                                                  << "undo_refused_source_path";
    QTest::newRow("move whose source is outside the source root") << "move" << "victim/new/IMG_1.JPG"
                                                                  << "undo_refused_outside_source";
    QTest::newRow("move whose source is relative") << "move" << "relative/IMG_1.JPG" << "undo_refused_source_path";
}

// Undo writes only below the run's source root and deletes only archived
// copies of photos that are elsewhere: a hand-edited entry that says
// otherwise is refused and changes nothing.
void TestArchiveUndo::edited_entries_are_refused()
{
    QFETCH(QString, action);
    QFETCH(QString, src);
    QFETCH(QString, reason);
    QTemporaryDir tmp;
    const QString logs = QDir::toNativeSeparators(tmp.filePath("logs"));
    const QString dst = test::write_file(tmp.filePath("out/Brushwicked/Animals/IMG_1.JPG"), "the only copy");
    const QByteArray sha = QCryptographicHash::hash("the only copy", QCryptographicHash::Sha256).toHex();
    QDir().mkpath(tmp.filePath("card"));
    QString source = src == QLatin1String("=dst") ? dst : QDir::toNativeSeparators(tmp.path() + "/" + src);
    if (src.startsWith(QLatin1String("relative")))
        source = src;
    const QJsonObject entry{{"src", source}, {"dst", dst}, {"category", "animal"}, {"action", action},
                            {"sha256", QString::fromLatin1(sha)}};
    QJsonObject log{{"time", "20240101_000000"},
                    {"action", action},
                    {"target_root", QDir::toNativeSeparators(tmp.filePath("out"))},
                    {"source_root", QDir::toNativeSeparators(tmp.filePath("card"))},
                    {"include_empty", false},
                    {"entries", QJsonArray{entry}}};
    // Logs of earlier versions name no source root; the source must still
    // not be the destination.
    if (src == QLatin1String("=dst"))
        log.remove("source_root");
    test::write_file(logs + "/archive_20240101_000000.json", QJsonDocument(log).toJson());

    const UndoSummary u = undo_latest(logs);
    QCOMPARE(u.reverted, 0);
    QCOMPARE(u.refused, 1);
    QCOMPARE(u.failed.size(), 1);
    QCOMPARE(u.failed[0].reason, bw::tr(reason));
    QCOMPARE(read_all(dst), QByteArray("the only copy"));
    QVERIFY(!QFileInfo::exists(tmp.filePath("victim")));
    QCOMPARE(u.remaining, 1);
}

QTEST_GUILESS_MAIN(TestArchiveUndo)
#include "test_archive_undo.moc"

void TestArchiveUndo::undo_removes_only_folders_its_run_made_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("before");  // what the target held before the run
    QTest::addColumn<QString>("after");   // what happened between the run and its undo
    QTest::addColumn<QStringList>("left");  // below tmp after the undo, besides card/ and logs/
    QTest::newRow("copy into a new target") << "copy" << "nothing" << "nothing" << QStringList{};
    QTest::newRow("move into a new target") << "move" << "nothing" << "nothing" << QStringList{};
    QTest::newRow("target with the user's own Animals folder")
        << "move" << "own folder" << "nothing"
        << QStringList{"out", "out/Brushwicked", "out/Brushwicked/Animals", "out/Brushwicked/Animals/mine.txt"};
    QTest::newRow("a file put into a made folder after the run")
        << "copy" << "nothing" << "user file"
        << QStringList{"out", "out/Brushwicked", "out/Brushwicked/Animals", "out/Brushwicked/Animals/note.txt"};
    // The journal beside a cut log still lists the folders.
    QTest::newRow("log cut short") << "move" << "nothing" << "cut log" << QStringList{};
}

// Undo takes back the folders its run made once they are empty, never one
// that was there before or that holds something else now.
void TestArchiveUndo::undo_removes_only_folders_its_run_made()
{
    QFETCH(QString, action);
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QStringList, left);
    QTemporaryDir tmp;
    const QString logs = QDir::toNativeSeparators(tmp.filePath("logs"));
    QList<PhotoRecord> records;
    for (int i = 0; i < 2; ++i)
        records << rec(test::write_file(tmp.filePath(QStringLiteral("card/DCIM/sub%1/IMG_%1.JPG").arg(i)), photo_bytes(i)));
    if (before == QLatin1String("own folder"))
        test::write_file(tmp.filePath("out/Brushwicked/Animals/mine.txt"), "kept");
    const ArchiveSummary s =
        archive(records, QDir::toNativeSeparators(tmp.filePath("out")), action, false, {}, {}, logs);
    QCOMPARE(s.ok, 2);
    QVERIFY(QFileInfo(tmp.filePath("out/Brushwicked/Animals/sub1")).isDir());
    if (after == QLatin1String("user file"))
        test::write_file(tmp.filePath("out/Brushwicked/Animals/note.txt"), "mine");
    if (after == QLatin1String("cut log"))
        test::write_file(s.log_json, read_all(s.log_json).left(40));

    const UndoSummary u = undo_latest(logs);
    QCOMPARE(u.reverted, 2);
    QStringList found;
    QDirIterator it(tmp.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = QDir(tmp.path()).relativeFilePath(it.next());
        if (!rel.startsWith(QLatin1String("card")) && !rel.startsWith(QLatin1String("logs")))
            found << rel;
    }
    found.sort();
    QCOMPARE(found, left);
    for (int i = 0; i < 2; ++i)
        QCOMPARE(read_all(records[i].path), photo_bytes(i));
}
