/*
 * Tests archiving on real files in temporary folders: how destinations are named, the exact bytes
 * of the JSON and CSV logs, copy and move runs, and the undo that reads the logs back. The round
 * trips share one path: make_file lays out a card, rec turns its paths into records, archive()
 * files them below Brushwicked in the target and writes a pair of logs, and undo_latest() takes
 * back the newest run that has something to revert. Log folders lie inside the test's own
 * temporary folder, so runs of other tests cannot become the newest.
 */
#include "test_support.h"
#include "core/archive/archive.h"
#include "core/verdict/categories.h"
#include "core/export/exporters.h"
#include "core/media/scanner.h"
#include "platform/platform.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#ifndef _WIN32
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace bw;

namespace {

// Paths are compared as text with those the archive code returns, so both sides need the same
// separators. Outside Windows the path comes back unchanged.
QString native(const QString &p)
{
    return QDir::toNativeSeparators(p);
}

// Writes a file with the given bytes, creating its folder, and gives it a fixed
// old modification time so that copies can be checked for keeping it.
QString make_file(const QString &path, const QByteArray &bytes)
{
    bw::test::write_file(path, bytes);
    // write_file has closed its own handle by now, so no pending write can replace the time set
    // here. ReadWrite keeps the content, which WriteOnly alone would cut to nothing.
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite)
        || !f.setFileTime(QDateTime::fromSecsSinceEpoch(1600000000), QFileDevice::FileModificationTime))
        qFatal("cannot set the time of %s", qPrintable(path));
    f.close();
    return native(path);
}

// Gives a marker instead of failing when the file cannot be opened, so one comparison can expect
// absence too: after a move the source reads as "<missing>". An existing empty file gives an empty
// array and stays distinct from that.
QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Without a category the record stands for a photo that has no result yet; without conf the
// confidence stays unset, which is not the same as 0.
PhotoRecord rec(const QString &path, const std::optional<QString> &cat, std::optional<double> conf = std::nullopt)
{
    PhotoRecord r;
    r.path = path;
    r.category = cat;
    r.max_conf = conf;
    return r;
}

// Expected JSON is written with "\n" and widened here, because the log uses the platform's line
// ends: "{\n" becomes "{\r\n" on Windows. The CSV expectations do not pass through here; they
// spell out "\r\n" for every platform.
QByteArray eol_native(QByteArray text)
{
#ifdef _WIN32
    text.replace("\n", "\r\n");
#endif
    return text;
}

// Sets an earlier modification time so that the newest log is unambiguous even
// on file systems with coarse times.
void age_file(const QString &path, int secs)
{
    // Tests with several runs step down, such as 60 seconds for the first log and 30 for the
    // second, so that a later log left at its own time stays the newest.
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-secs), QFileDevice::FileModificationTime));
}

// Files below dir, relative to it, sorted; lock files left out.
QStringList files_below(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // relativeFilePath uses "/" on every platform, so expected lists such as
        // "People/sub/c.jpg" need no native form. The sort below is needed because QDirIterator
        // promises no order.
        const QString rel = QDir(dir).relativeFilePath(it.next());
        if (!rel.endsWith(".lock"))
            out << rel;
    }
    out.sort();
    return out;
}

// Plants a log that no run wrote, for damaged, forged or occupied logs. It carries make_file's
// fixed old time, so a log written by a run during the test counts as newer.
QString write_log(const QString &dir, const QString &name, const QByteArray &bytes)
{
    QDir().mkpath(dir);
    return make_file(dir + "/" + name, bytes);
}

}  // namespace

// Qt Test calls the private slots in the order of their declaration. A slot whose name ends in
// _data is no test of its own: it fills the table of rows for the slot named before the suffix,
// which then runs once per row. The class has no fields, so no test depends on what another left
// behind.
class TestArchive : public QObject {
    Q_OBJECT

private slots:
    void common_root_of_data();
    void common_root_of();
    void build_dest_paths_data();
    void build_dest_paths();
    void unique_path_counts();

    void log_json_exact_bytes_data();
    void log_json_exact_bytes();
    void log_csv_exact_bytes();
    void results_csv_exact_bytes();
    void export_csv_replaces_file();

    void copy_round_trip();
    void move_round_trip_and_second_undo();
    void move_across_volumes();
    void collision_never_overwrites();
    void relative_target_can_be_undone_data();
    void relative_target_can_be_undone();
    void selection_and_cancel();
    void failing_photos_do_not_stop_run_data();
    void failing_photos_do_not_stop_run();
    void failed_copy_leaves_nothing();
    void second_archive_files_no_duplicates_data();
    void second_archive_files_no_duplicates();
    void run_of_only_known_photos_is_no_undo_step();
    void log_notes_exact_bytes();
    void write_error_leaves_nothing();
    void invalid_action_refused();
    void logs_of_one_second_never_replaced();

    void undo_without_log();
    void undo_unreadable_log_stays_data();
    void undo_unreadable_log_stays();
    void undo_refuses_paths_outside_archive_data();
    void undo_refuses_paths_outside_archive();
    void undo_copy_keeps_copy_when_original_gone();
    void undo_copy_keeps_edited_copy();
    void names_that_are_not_utf8_round_trip_data();
    void names_that_are_not_utf8_round_trip();
    void results_csv_defuses_formulas_data();
    void results_csv_defuses_formulas();
};

void TestArchive::common_root_of_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("root");
    QTest::newRow("none") << QStringList{} << QString();
    // The file name does not count as part of the root, so a single photo gives the folder it lies
    // in.
    QTest::newRow("one photo") << QStringList{"/m/DCIM/100MEDIA/a.jpg"} << "/m/DCIM/100MEDIA";
    QTest::newRow("two folders") << QStringList{"/m/DCIM/100MEDIA/a.jpg", "/m/DCIM/101MEDIA/b.jpg"} << "/m/DCIM";
    QTest::newRow("nested") << QStringList{"/m/DCIM/a.jpg", "/m/DCIM/x/y/b.jpg"} << "/m/DCIM";
    // A shared prefix of a name is no shared folder.
    QTest::newRow("name prefix") << QStringList{"/m/DC/a.jpg", "/m/DCIM/b.jpg"} << "/m";
    // Photos with nothing else in common give "/", not an empty string; the empty string belongs
    // to the empty list in the first row.
    QTest::newRow("only filesystem root") << QStringList{"/a/x.jpg", "/b/y.jpg"} << "/";
}

void TestArchive::common_root_of()
{
#ifdef _WIN32
    QSKIP("POSIX paths");
#endif
    QFETCH(QStringList, paths);
    QFETCH(QString, root);
    QCOMPARE(common_root(paths), root);
}

void TestArchive::build_dest_paths_data()
{
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("src");
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("dest");
    // The destination is the target, Brushwicked, the category's folder and then the photo's path
    // below the root. Here /m/DCIM/100MEDIA/IMG_0001.JPG without /m/DCIM leaves
    // 100MEDIA/IMG_0001.JPG, which keeps equal names from different camera folders apart.
    QTest::newRow("below root") << CAT_ANIMAL << "/m/DCIM/100MEDIA/IMG_0001.JPG" << "/m/DCIM"
                                << "/t/Brushwicked/Animals/100MEDIA/IMG_0001.JPG";
    // A separator at the end of the root must neither eat a character nor add an empty path part:
    // what remains is still 1/a.jpg.
    QTest::newRow("root with end separator") << CAT_PERSON << "/m/DCIM/1/a.jpg" << "/m/DCIM/"
                                             << "/t/Brushwicked/People/1/a.jpg";
    // With no root there is nothing to take the photo's path relative to, so the camera folder is
    // dropped and only the file name is used.
    QTest::newRow("no root") << CAT_VEHICLE << "/m/DCIM/100MEDIA/a.jpg" << QString()
                             << "/t/Brushwicked/Vehicles/a.jpg";
    // The photo does not lie below the root, so it has no relative path either and falls back to
    // its file name.
    QTest::newRow("outside root") << CAT_REVIEW << "/other/a.jpg" << "/m/DCIM" << "/t/Brushwicked/Review/a.jpg";
    // As text this path starts with the root, yet it resolves to /etc/a.jpg. If the dot-dot parts
    // were carried over, the destination would leave the category folder, so only the file name
    // survives.
    QTest::newRow("dot-dot in source") << CAT_EMPTY << "/m/DCIM/../../etc/a.jpg" << "/m/DCIM"
                                       << "/t/Brushwicked/Empty/a.jpg";
    QTest::newRow("unreadable") << CAT_UNREADABLE << "/m/a.jpg" << "/m" << "/t/Brushwicked/Unreadable/a.jpg";
}

void TestArchive::build_dest_paths()
{
#ifdef _WIN32
    QSKIP("POSIX paths");
#endif
    QFETCH(QString, category);
    QFETCH(QString, src);
    QFETCH(QString, root);
    QFETCH(QString, dest);
    QCOMPARE(build_dest("/t", category, src, root), dest);
}

void TestArchive::unique_path_counts()
{
    QTemporaryDir tmp;
    const QString p = make_file(tmp.filePath("IMG_0001.JPG"), "x");
    // A free name comes back unchanged; the counter starts only when the name is taken.
    QCOMPARE(unique_path(native(tmp.filePath("free.jpg"))), native(tmp.filePath("free.jpg")));
    // The number goes before the extension and has at least three digits, so the file keeps its
    // type.
    QCOMPARE(unique_path(p), native(tmp.filePath("IMG_0001_001.JPG")));
    make_file(tmp.filePath("IMG_0001_001.JPG"), "x");
    QCOMPARE(unique_path(p), native(tmp.filePath("IMG_0001_002.JPG")));
    // _001 exists already, so this fills 002 to 999 and leaves no free number of three digits. The
    // counter must then widen to 1000 rather than stop or start over.
    for (int i = 2; i <= 999; ++i)
        make_file(tmp.filePath(QStringLiteral("IMG_0001_%1.JPG").arg(i, 3, 10, QLatin1Char('0'))), "");
    QCOMPARE(unique_path(p), native(tmp.filePath("IMG_0001_1000.JPG")));

    // A leading dot does not start an extension; the last dot does.
    make_file(tmp.filePath(".hidden"), "x");
    QCOMPARE(unique_path(native(tmp.filePath(".hidden"))), native(tmp.filePath(".hidden_001")));
    make_file(tmp.filePath("a.b.tar"), "x");
    // Only the part after the last dot is the extension, so "a.b.tar" is split into "a.b" and
    // ".tar".
    QCOMPARE(unique_path(native(tmp.filePath("a.b.tar"))), native(tmp.filePath("a.b_001.tar")));
    make_file(tmp.filePath("noext"), "x");
    QCOMPARE(unique_path(native(tmp.filePath("noext"))), native(tmp.filePath("noext_001")));

    // Names are taken literally, even where they look like format placeholders.
    make_file(tmp.filePath("a%1b%2.jpg"), "x");
    QCOMPARE(unique_path(native(tmp.filePath("a%1b%2.jpg"))), native(tmp.filePath("a%1b%2_001.jpg")));
}

void TestArchive::log_json_exact_bytes_data()
{
    QTest::addColumn<bool>("with_entries");
    QTest::addColumn<QByteArray>("expected");
    // Quotes, backslashes, the tab, the newline and the control character must be escaped, while ä
    // and 狐狸 stay as plain UTF-8. The second entry has no hash, so its sha256 key is left out
    // rather than written empty. Key order and the indent of one space per level are part of the
    // comparison.
    QTest::newRow("entries") << true
                             << eol_native("{\n"
                                           " \"time\": \"20240102_030405\",\n"
                                           " \"action\": \"move\",\n"
                                           " \"target_root\": \"D:\\\\Photos\",\n"
                                           " \"source_root\": \"E:\\\\DCIM\",\n"
                                           " \"include_empty\": true,\n"
                                           " \"entries\": [\n"
                                           "  {\n"
                                           "   \"src\": \"E:\\\\DCIM\\\\Fuchs \\\"rot\\\"\\tä.jpg\",\n"
                                           "   \"dst\": \"D:\\\\Photos\\\\Brushwicked\\\\Animals\\\\狐狸\\u0001.jpg\",\n"
                                           "   \"category\": \"animal\",\n"
                                           "   \"action\": \"move\",\n"
                                           "   \"sha256\": \"9f86d081\"\n"
                                           "  },\n"
                                           "  {\n"
                                           "   \"src\": \"/a\\nb\",\n"
                                           "   \"dst\": \"/t/x\",\n"
                                           "   \"category\": \"empty\",\n"
                                           "   \"action\": \"move\"\n"
                                           "  }\n"
                                           " ]\n"
                                           "}");
    // An empty list stays on one line as [], and the keys before it are written as usual.
    QTest::newRow("no entries") << false
                                << eol_native("{\n"
                                              " \"time\": \"20240102_030405\",\n"
                                              " \"action\": \"move\",\n"
                                              " \"target_root\": \"D:\\\\Photos\",\n"
                                              " \"source_root\": \"E:\\\\DCIM\",\n"
                                              " \"include_empty\": true,\n"
                                              " \"entries\": []\n"
                                              "}");
}

void TestArchive::log_json_exact_bytes()
{
    QFETCH(bool, with_entries);
    QFETCH(QByteArray, expected);
    ArchiveLog log;
    log.time = "20240102_030405";
    log.action = "move";
    log.target_root = "D:\\Photos";
    log.source_root = "E:\\DCIM";
    log.include_empty = true;
    if (with_entries) {
        log.entries << ArchiveLogEntry{QString::fromUtf8("E:\\DCIM\\Fuchs \"rot\"\tä.jpg"),
                                       QString::fromUtf8("D:\\Photos\\Brushwicked\\Animals\\狐狸\x01.jpg"), "animal",
                                       "move"}
                    << ArchiveLogEntry{"/a\nb", "/t/x", "empty", "move"};
        // Only the hash of a copied file is logged; size and time stay in the journal.
        log.entries[0].sha256 = "9f86d081";
        log.entries[0].size = 5;
    }
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    write_log_json(buf, log);
    QCOMPARE(buf.data(), expected);
    // What undo reads back is what was written.
    const QJsonObject o = QJsonDocument::fromJson(buf.data()).object();
    // The exact bytes alone do not show that the escapes mean the right thing; a parser has to
    // give back the same backslashes, quotes and tab.
    QCOMPARE(o.value("target_root").toString(), log.target_root);
    if (with_entries)
        QCOMPARE(o.value("entries").toArray().at(0).toObject().value("src").toString(), log.entries[0].src);
}

void TestArchive::log_csv_exact_bytes()
{
    ArchiveLog log;
    log.entries << ArchiveLogEntry{"/c/a,b.jpg", "/t/Brushwicked/Animals/a,b.jpg", "animal", "copy"}
                << ArchiveLogEntry{QString::fromUtf8("/c/say \"hi\"/ü.jpg"), "/t/x\r\ny.jpg", "person", "copy"};
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    write_log_csv(buf, log);
    // The byte order mark lets spreadsheets recognise UTF-8. A field is quoted only when it holds
    // a comma, a quote or a line break, and quotes inside it are doubled: say "hi" becomes say
    // ""hi"". The line break inside the second destination stays as it is within its quotes.
    QCOMPARE(buf.data(), QByteArray("\xEF\xBB\xBF"
                                    "source,destination,category,action\r\n"
                                    "\"/c/a,b.jpg\",\"/t/Brushwicked/Animals/a,b.jpg\",animal,copy\r\n"
                                    "\"/c/say \"\"hi\"\"/\xC3\xBC.jpg\",\"/t/x\r\ny.jpg\",person,copy\r\n"));

    // A log without entries still gives the byte order mark and the header line, so the result
    // remains a valid table.
    QBuffer empty;
    empty.open(QIODevice::WriteOnly);
    write_log_csv(empty, ArchiveLog{});
    QCOMPARE(empty.data(), QByteArray("\xEF\xBB\xBFsource,destination,category,action\r\n"));
}

void TestArchive::results_csv_exact_bytes()
{
    const QList<PhotoRecord> records = {
        rec("/c/IMG_1.JPG", CAT_ANIMAL, 0.87654),
        rec("/c/no conf.jpg", CAT_EMPTY),
        rec("/c/x,y/\"q\".jpg", CAT_PERSON, 1.0),
        rec(QString::fromUtf8("/c/日本/line\nbreak.jpg"), CAT_REVIEW, 0.0005),
        rec("/c/none.jpg", std::nullopt, 0.5),
    };
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    write_results_csv(buf, records);
    // Confidence has three decimals: 0.87654 is written as 0.877 and 0.0005 as 0.001. A missing
    // confidence gives an empty cell, not 0.000. The record without a category keeps its row, with
    // that cell empty. A line break in a folder or file name forces quotes but is not changed.
    QCOMPARE(buf.data(), QByteArray("\xEF\xBB\xBF"
                                    "file,category,confidence,path\r\n"
                                    "IMG_1.JPG,animal,0.877,/c/IMG_1.JPG\r\n"
                                    "no conf.jpg,empty,,/c/no conf.jpg\r\n"
                                    "\"\"\"q\"\".jpg\",person,1.000,\"/c/x,y/\"\"q\"\".jpg\"\r\n"
                                    "\"line\nbreak.jpg\",review,0.001,\"/c/\xE6\x97\xA5\xE6\x9C\xAC/line\nbreak.jpg\"\r\n"
                                    "none.jpg,,0.500,/c/none.jpg\r\n"));
}

void TestArchive::export_csv_replaces_file()
{
    QTemporaryDir tmp;
    const QString out = make_file(tmp.filePath("brushwick_results.csv"), "old content that is longer");
    QCOMPARE(export_csv({rec("/c/a.jpg", CAT_ANIMAL, 0.5)}, out), out);
    // The comparison covers the whole file, so text of the earlier content left before or after
    // the new table would fail it.
    QCOMPARE(read_all(out), QByteArray("\xEF\xBB\xBF"
                                       "file,category,confidence,path\r\na.jpg,animal,0.500,/c/a.jpg\r\n"));
    // A folder that cannot hold the file is reported to the caller.
    make_file(tmp.filePath("plain"), "x");
    // "plain" is a regular file, so nothing can be created below it whatever rights the test runs
    // with.
    QVERIFY_THROWS_EXCEPTION(ExportError, export_csv({}, native(tmp.filePath("plain/out.csv"))));
}

void TestArchive::copy_round_trip()
{
    QTemporaryDir tmp;
    // The two photos lie in different camera folders, so their common root is card/DCIM, and
    // 100MEDIA and 101MEDIA are expected again below the category folders.
    const QString a = make_file(tmp.filePath("card/DCIM/100MEDIA/IMG_0001.JPG"), "animal bytes");
    const QString b = make_file(tmp.filePath("card/DCIM/101MEDIA/IMG_0105.JPG"), "person bytes");
    const QString target = native(tmp.filePath("out"));
    const QString logs = native(tmp.filePath("logs"));

    QList<QList<QVariant>> progress;
    // The first function receives the number of photos handled, the total and the file name; the
    // empty one after it is the cancel check, which this run does without.
    const ArchiveSummary s = archive({rec(a, CAT_ANIMAL), rec(b, CAT_PERSON)}, target, "copy", false,
                                     [&](int d, int t, const QString &n) { progress.append({d, t, n}); }, {}, logs);
    QCOMPARE(s.ok, 2);
    QCOMPARE(s.moved, 2);
    QVERIFY2(s.fail.isEmpty(), qPrintable(failure_texts(s.fail).join('\n')));
    // Progress is reported once per photo and in the order of the records, with the count already
    // including the photo just named: 1 of 2, then 2 of 2.
    QCOMPARE(progress, (QList<QList<QVariant>>{{1, 2, "IMG_0001.JPG"}, {2, 2, "IMG_0105.JPG"}}));

    const QString da = native(tmp.filePath("out/Brushwicked/Animals/100MEDIA/IMG_0001.JPG"));
    const QString db = native(tmp.filePath("out/Brushwicked/People/101MEDIA/IMG_0105.JPG"));
    QCOMPARE(read_all(da), QByteArray("animal bytes"));
    QCOMPARE(read_all(db), QByteArray("person bytes"));
    QCOMPARE(read_all(a), QByteArray("animal bytes"));
    // This is the fixed time from make_file. A copy that took the time of the run instead would
    // show the present here.
    QCOMPARE(QFileInfo(da).lastModified().toSecsSinceEpoch(), 1600000000);
    // No temporary is left beside the copies.
    QCOMPARE(QDir(tmp.filePath("out/Brushwicked/Animals/100MEDIA")).entryList(QDir::Files | QDir::Hidden),
             QStringList{"IMG_0001.JPG"});

    // The logs are a pair that differs only in the extension: cutting 5 characters for ".json" and
    // 4 for ".csv" must leave the same path.
    QCOMPARE(s.log_json.left(s.log_json.size() - 5), s.log_csv.left(s.log_csv.size() - 4));
    QVERIFY(QFileInfo(s.log_json).fileName().startsWith("archive_"));
    const QJsonObject log = QJsonDocument::fromJson(read_all(s.log_json)).object();
    QCOMPARE(log.value("action").toString(), QString("copy"));
    QCOMPARE(log.value("target_root").toString(), target);
    // The default of true makes a missing key fail the check, as it would then read as true and
    // not as the expected false.
    QCOMPARE(log.value("include_empty").toBool(true), false);
    // mid(8) drops the prefix "archive_", so a log named archive_20240102_030405.json must state
    // the time 20240102_030405.
    QCOMPARE(log.value("time").toString(), QFileInfo(s.log_json).completeBaseName().mid(8));
    const QJsonArray entries = log.value("entries").toArray();
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries[0].toObject().value("src").toString(), a);
    QCOMPARE(entries[0].toObject().value("dst").toString(), da);
    QCOMPARE(entries[1].toObject().value("category").toString(), CAT_PERSON);
    // With no failed and no already archived photo the table has four columns; the reason column
    // comes in only with such rows, as log_notes_exact_bytes shows.
    QCOMPARE(read_all(s.log_csv), QByteArray("\xEF\xBB\xBFsource,destination,category,action\r\n")
                                      + (a + "," + da + ",animal,copy\r\n" + b + "," + db + ",person,copy\r\n").toUtf8());
    QCOMPARE(find_latest_log(logs), std::optional<QString>(s.log_json));
    QCOMPARE(count_log_entries(s.log_json), 2);

    QList<int> undo_done;
    // Undoing a copy means deleting the archived file. The originals were never moved, so they
    // must read the same before and after.
    const UndoSummary u = undo_latest(logs, [&](int d, int, const QString &) { undo_done << d; });
    QCOMPARE(u.reverted, 2);
    QVERIFY(u.failed.isEmpty());
    QCOMPARE(undo_done, (QList<int>{1, 2}));
    QVERIFY(!QFileInfo::exists(da));
    QVERIFY(!QFileInfo::exists(db));
    QCOMPARE(read_all(a), QByteArray("animal bytes"));
    QCOMPARE(read_all(b), QByteArray("person bytes"));
    // A log that was undone completely goes away with its CSV, so the next undo cannot meet it
    // again.
    QVERIFY(!QFileInfo::exists(s.log_json));
    QVERIFY(!QFileInfo::exists(s.log_csv));
    // The folders that archiving made go with it.
    QVERIFY(!QFileInfo::exists(tmp.filePath("out")));
}

void TestArchive::move_round_trip_and_second_undo()
{
    QTemporaryDir tmp;
    const QString logs = native(tmp.filePath("logs"));
    const QString target = native(tmp.filePath("out"));
    const QString first = make_file(tmp.filePath("card1/a.jpg"), "first run");
    const QString one = make_file(tmp.filePath("card2/DCIM/100/one.jpg"), "one");
    const QString two = make_file(tmp.filePath("card2/DCIM/101/two.jpg"), "two");
    const QString busy = make_file(tmp.filePath("card2/DCIM/101/busy.jpg"), "busy");

    const ArchiveSummary s1 = archive({rec(first, CAT_ANIMAL)}, target, "copy", false, {}, {}, logs);
    QCOMPARE(s1.ok, 1);
    // A single photo goes straight into its category folder.
    const QString first_dst = native(tmp.filePath("out/Brushwicked/Animals/a.jpg"));
    QCOMPARE(read_all(first_dst), QByteArray("first run"));
    // Without a clear gap in time, the undo further down could pick this run in place of the
    // second.
    age_file(s1.log_json, 60);

    // The common root of these three is card2/DCIM, so the folders 100 and 101 are kept below the
    // category folders, unlike for the single photo above.
    const ArchiveSummary s2 =
        archive({rec(one, CAT_VEHICLE), rec(two, CAT_UNREADABLE), rec(busy, CAT_REVIEW)}, target, "move", false, {},
                {}, logs);
    QCOMPARE(s2.ok, 3);
    const QString one_dst = native(tmp.filePath("out/Brushwicked/Vehicles/100/one.jpg"));
    const QString busy_dst = native(tmp.filePath("out/Brushwicked/Review/101/busy.jpg"));
    QVERIFY(!QFileInfo::exists(one));
    QCOMPARE(read_all(one_dst), QByteArray("one"));
    QCOMPARE(QFileInfo(one_dst).lastModified().toSecsSinceEpoch(), 1600000000);

    // Old folder gone, and one old place occupied again.
    QVERIFY(QDir(tmp.filePath("card2/DCIM/100")).removeRecursively());
    // Undo now faces both obstacles at once: it must create folder 100 again for one.jpg, and it
    // must not write over the file that took the name busy.jpg.
    make_file(tmp.filePath("card2/DCIM/101/busy.jpg"), "newcomer");

    // The photo whose name was taken again comes back beside the newcomer.
    UndoSummary u = undo_latest(logs);
    QCOMPARE(u.reverted, 3);
    QVERIFY2(u.failed.isEmpty(), qPrintable(failure_texts(u.failed).join('\n')));
    QCOMPARE(read_all(one), QByteArray("one"));
    QCOMPARE(read_all(two), QByteArray("two"));
    QCOMPARE(read_all(busy), QByteArray("newcomer"));
    // The name follows the same counting as in the archive: busy.jpg is taken, so the photo
    // becomes busy_001.jpg. u.restored has to give this real place, because the log knows only the
    // old one.
    const QString busy_back = native(tmp.filePath("card2/DCIM/101/busy_001.jpg"));
    QCOMPARE(read_all(busy_back), QByteArray("busy"));
    QVERIFY(!QFileInfo::exists(busy_dst));
    QVERIFY(u.restored.contains(busy_back));
    QCOMPARE(u.remaining, 0);
    QVERIFY(!QFileInfo::exists(s2.log_json));
    QVERIFY(!QFileInfo::exists(s2.log_csv));
    // Both runs share one target folder, but undoing the second must leave the first run's file
    // alone.
    QVERIFY(QFileInfo::exists(first_dst));

    // The next undo goes back to the run before.
    QCOMPARE(find_latest_log(logs), std::optional<QString>(s1.log_json));
    u = undo_latest(logs);
    QCOMPARE(u.reverted, 1);
    QVERIFY(!QFileInfo::exists(first_dst));
    QCOMPARE(read_all(first), QByteArray("first run"));

    // Both logs are used up now. A third undo is no exception: it reverts nothing, sets no_log and
    // reports the single text "no-log".
    u = undo_latest(logs);
    QCOMPARE(u.reverted, 0);
    QVERIFY(u.no_log);
    QCOMPARE(failure_texts(u.failed), QStringList{"no-log"});
}

void TestArchive::move_across_volumes()
{
    QTemporaryDir tmp;
    // A rename cannot cross file systems, so a move between two devices has to copy the data and
    // then delete the source. If /dev/shm and the temporary folder were on one device, the test
    // would only repeat the ordinary move, so it is skipped then.
    const QStorageInfo shm("/dev/shm");
    if (!shm.isValid() || !QFileInfo(QStringLiteral("/dev/shm")).isWritable()
        || shm.device() == QStorageInfo(tmp.path()).device())
        QSKIP("needs a second writable volume at /dev/shm");
    QTemporaryDir card(QStringLiteral("/dev/shm/bw_card_XXXXXX"));
    QVERIFY(card.isValid());
    // 3 MiB and 17 bytes make 3145745, which is no multiple of a usual block size, so a copy in
    // blocks must also get its short last block right.
    const QString src = make_file(card.filePath("DCIM/IMG_7.JPG"), QByteArray(3 * 1024 * 1024 + 17, 'z'));
    const QString logs = native(tmp.filePath("logs"));

    const ArchiveSummary s = archive({rec(src, CAT_ANIMAL)}, native(tmp.filePath("out")), "move", false, {}, {}, logs);
    QCOMPARE(s.ok, 1);
    const QString dst = native(tmp.filePath("out/Brushwicked/Animals/IMG_7.JPG"));
    QVERIFY(!QFileInfo::exists(src));
    QCOMPARE(QFileInfo(dst).size(), qint64(3 * 1024 * 1024 + 17));
    // A rename keeps the time by itself; a copy to another volume has to set it, and this shows
    // that it did.
    QCOMPARE(QFileInfo(dst).lastModified().toSecsSinceEpoch(), 1600000000);

    const UndoSummary u = undo_latest(logs);
    QCOMPARE(u.reverted, 1);
    // The way back crosses the volumes again, so the full content is compared and not just the
    // size.
    QCOMPARE(read_all(src), QByteArray(3 * 1024 * 1024 + 17, 'z'));
    QVERIFY(!QFileInfo::exists(dst));
}

void TestArchive::collision_never_overwrites()
{
    QTemporaryDir tmp;
    const QString logs = native(tmp.filePath("logs"));
    const QString target = native(tmp.filePath("out"));
    const QString src = make_file(tmp.filePath("card/IMG.JPG"), "photo");
    const QString taken = make_file(tmp.filePath("out/Brushwicked/Animals/IMG.JPG"), "someone else's");

    // IMG.JPG is taken by other bytes in each round, so each run goes on to the next free number:
    // the two copies become 001 and 002, and the move becomes 003 and takes the source with it.
    for (const QString &action : {QStringLiteral("copy"), QStringLiteral("copy"), QStringLiteral("move")}) {
        const ArchiveSummary s = archive({rec(src, CAT_ANIMAL)}, target, action, false, {}, {}, logs);
        QCOMPARE(s.ok, 1);
    }
    // The file that was there first must keep its content through all three runs.
    QCOMPARE(read_all(taken), QByteArray("someone else's"));
    QCOMPARE(read_all(native(tmp.filePath("out/Brushwicked/Animals/IMG_001.JPG"))), QByteArray("photo"));
    QCOMPARE(read_all(native(tmp.filePath("out/Brushwicked/Animals/IMG_002.JPG"))), QByteArray("photo"));
    QCOMPARE(read_all(native(tmp.filePath("out/Brushwicked/Animals/IMG_003.JPG"))), QByteArray("photo"));
    QVERIFY(!QFileInfo::exists(src));
}

void TestArchive::relative_target_can_be_undone_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("copy") << "copy";
    QTest::newRow("move") << "move";
}

// A target typed as a relative path (brushwick-cli --target out) is filed below the
// current folder; its log must still name places that undo can find and accept.
void TestArchive::relative_target_can_be_undone()
{
    QFETCH(QString, action);
    QTemporaryDir tmp;
    const QString logs = native(tmp.filePath("logs"));
    const QString src = make_file(tmp.filePath("card/a.jpg"), "a");
    // The working folder belongs to the whole process. It is put back right after the run, before
    // the first check, because a failed check leaves the function at once and later tests would
    // start inside a deleted folder.
    const QString old_cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(tmp.path()));
    const ArchiveSummary s = archive({rec(src, CAT_ANIMAL)}, "out", action, false, {}, {}, logs);
    QDir::setCurrent(old_cwd);
    QCOMPARE(s.ok, 1);
    // The temporary folder may itself be reached through a link, so the paths are compared in
    // their resolved form.
    const QString dst = native(QFileInfo(tmp.filePath("out/Brushwicked/Animals/a.jpg")).canonicalFilePath());
    QCOMPARE(read_all(dst), QByteArray("a"));
    const QJsonObject log = QJsonDocument::fromJson(read_all(s.log_json)).object();
    QVERIFY(QDir::isAbsolutePath(log.value("target_root").toString()));
    QCOMPARE(QFileInfo(log.value("entries").toArray().at(0).toObject().value("dst").toString()).canonicalFilePath(),
             QDir::fromNativeSeparators(dst));

    // This runs from the old working folder again. A log that held just "out/..." would now point
    // to some other place, so success here depends on absolute paths.
    const UndoSummary u = undo_latest(logs);
    QVERIFY2(u.failed.isEmpty(), qPrintable(failure_texts(u.failed).join('\n')));
    QCOMPARE(u.reverted, 1);
    QVERIFY(!QFileInfo::exists(dst));
    QCOMPARE(read_all(src), QByteArray("a"));
}

void TestArchive::selection_and_cancel()
{
    QTemporaryDir tmp;
    const QString logs = native(tmp.filePath("logs"));
    const QString target = native(tmp.filePath("out"));
    const QString a = make_file(tmp.filePath("c/a.jpg"), "a");
    const QString e = make_file(tmp.filePath("c/e.jpg"), "e");
    const QString n = make_file(tmp.filePath("c/n.jpg"), "n");
    const QString r = make_file(tmp.filePath("c/r.jpg"), "r");
    // Without include_empty only the animal and the review photo are taken. The empty one waits
    // for the flag, while n.jpg is passed over twice: once for having no category and once for
    // having one that is unknown.
    const QList<PhotoRecord> records = {rec(a, CAT_ANIMAL), rec(e, CAT_EMPTY), rec(n, std::nullopt), rec(r, CAT_REVIEW),
                                        rec(n, QString("bogus"))};

    ArchiveSummary s = archive(records, target, "copy", false, {}, {}, logs);
    QCOMPARE(s.ok, 2);
    QVERIFY(!QFileInfo::exists(tmp.filePath("out/Brushwicked/Empty")));
    age_file(s.log_json, 60);

    // Again with the empty ones: those archived already are not copied twice.
    s = archive(records, target, "copy", true, {}, {}, logs);
    // Only e.jpg is new in this run, which gives ok 1; a.jpg and r.jpg are already in the archive
    // with the same bytes, which gives already 2.
    QCOMPARE(s.ok, 1);
    QCOMPARE(s.already, 2);
    QVERIFY(QFileInfo::exists(tmp.filePath("out/Brushwicked/Empty/e.jpg")));
    QCOMPARE(QJsonDocument::fromJson(read_all(s.log_json)).object().value("include_empty").toBool(), true);
    age_file(s.log_json, 30);

    // Cancelled before the first photo: nothing copied, no folder left, and no
    // log that would take the undo slot from the run before.
    int calls = 0;
    // Both logs were aged, by 60 and by 30 seconds, so this is the log of the second run.
    const QString newest = *find_latest_log(logs);
    s = archive(records, native(tmp.filePath("out2")), "copy", false, {}, [&] { ++calls; return true; }, logs);
    // The question comes before the first photo is touched, and one yes ends the run without
    // asking again for the photos that are left.
    QCOMPARE(calls, 1);
    QCOMPARE(s.ok, 0);
    QVERIFY(!QFileInfo::exists(tmp.filePath("out2")));
    QVERIFY(s.log_json.isEmpty());
    QCOMPARE(*find_latest_log(logs), newest);

    // Cancelled after the first photo: exactly one is handled and reported.
    QList<int> done;
    // The cancel check says no until progress has been reported once, so the run stops between the
    // first and the second photo. The target out3 is new, so neither photo counts as archived
    // already.
    s = archive(records, native(tmp.filePath("out3")), "copy", false, [&](int d, int, const QString &) { done << d; },
                [&] { return !done.isEmpty(); }, logs);
    QCOMPARE(s.ok, 1);
    QCOMPARE(done, QList<int>{1});
    // A run that was cut short still logs what it did, so its one photo can be undone.
    QCOMPARE(count_log_entries(s.log_json), 1);
}

void TestArchive::failing_photos_do_not_stop_run_data()
{
    QTest::addColumn<bool>("bad_target");
    QTest::newRow("missing source") << false;
    // Running as root defeats permission bits; a file where a folder must go
    // fails for everyone.
    QTest::newRow("target below a file") << true;
}

void TestArchive::failing_photos_do_not_stop_run()
{
    QFETCH(bool, bad_target);
    QTemporaryDir tmp;
    const QString logs = native(tmp.filePath("logs"));
    const QString good = make_file(tmp.filePath("c/good.jpg"), "g");
    const QString missing = native(tmp.filePath("c/missing.jpg"));
    const QString target = bad_target ? make_file(tmp.filePath("afile"), "x") + QDir::separator() + "sub"
                                      : native(tmp.filePath("out"));
    const QString good2 = make_file(tmp.filePath("c/good2.jpg"), "g2");
    const QString gone = native(tmp.filePath("c/gone.jpg"));

    // Both actions use the same files. That works because each round ends with an undo that brings
    // the sources back.
    for (const QString &action : {QStringLiteral("copy"), QStringLiteral("move")}) {
        if (bad_target) {
            // A target that cannot exist fails the run before any file action.
            QVERIFY_THROWS_EXCEPTION(SorterError, archive({rec(good, CAT_ANIMAL)}, target, action, false, {}, {}, logs));
            QCOMPARE(read_all(good), QByteArray("g"));
            // A run refused at the start must not leave a log, or the next undo would pick it up.
            QVERIFY(!find_latest_log(logs));
            continue;
        }
        int progress_calls = 0;
        // The missing photo stands before good2, so the run has to carry on after a failure to
        // reach 2 successes.
        const ArchiveSummary s =
            archive({rec(good, CAT_ANIMAL), rec(missing, CAT_ANIMAL), rec(good2, CAT_PERSON), rec(gone, CAT_UNREADABLE)},
                    target, action, false, [&](int, int, const QString &) { ++progress_calls; }, {}, logs);
        // Failed photos count as progress as well: 4 records give 4 calls although only 2 succeed.
        QCOMPARE(progress_calls, 4);
        QCOMPARE(s.ok, 2);
        QCOMPARE(s.moved, s.ok);
        QCOMPARE(s.fail.size(), 2);
        // The folder made for photos that all failed is not left empty in the target.
        QVERIFY(!QFileInfo::exists(tmp.filePath("out/Brushwicked/Unreadable")));
        QVERIFY(QFileInfo::exists(tmp.filePath("out/Brushwicked/People")));
        // A failure reads as path, " :: " and reason. The path is escaped because characters in
        // it, such as the dot, have a meaning in a regular expression.
        QVERIFY(failure_texts(s.fail).contains(QRegularExpression("^" + QRegularExpression::escape(missing) + " :: .+")));
        QVERIFY(!failure_texts(s.fail).join('\n').contains("log ::"));
        QCOMPARE(count_log_entries(s.log_json), s.ok);
        // The failure is in both logs with its reason, apart from the entries
        // an undo (of this version or an older one) acts on.
        const QJsonObject json = QJsonDocument::fromJson(read_all(s.log_json)).object();
        QCOMPARE(json.value("entries").toArray().size(), 2);
        const QJsonArray failed = json.value("failed").toArray();
        QCOMPARE(failed.size(), 2);
        QCOMPARE(failed[0].toObject().value("src").toString(), missing);
        // The log must carry the same words as the summary, so that a reader of either sees one
        // reason.
        QCOMPARE(failed[0].toObject().value("reason").toString(), s.fail[0].reason);
        QVERIFY(read_all(s.log_csv).contains(
            (",animal,failed," + s.fail[0].reason + "\r\n").toUtf8()));

        QCOMPARE(read_all(good), bad_target || action == "copy" ? QByteArray("g") : QByteArray("<missing>"));
        // Undo must not stumble over the two failures in the log, and it also sets the files up
        // for the next round.
        QVERIFY(undo_latest(logs).failed.isEmpty());
        QCOMPARE(read_all(good), QByteArray("g"));
    }
}

void TestArchive::failed_copy_leaves_nothing()
{
    // A file whose content does not match its reported size (0 bytes stated,
    // text delivered) fails the size check after the data has been written.
    const QString odd = QStringLiteral("/proc/self/status");
    if (!QFileInfo::exists(odd) || QFileInfo(odd).size() != 0)
        QSKIP("needs a proc file system");
    QTemporaryDir tmp;
    const QString logs = native(tmp.filePath("logs"));
    for (const QString &action : {QStringLiteral("copy"), QStringLiteral("move")}) {
        const ArchiveSummary s = archive({rec(odd, CAT_ANIMAL)}, native(tmp.filePath("out")), action, false, {}, {},
                                         logs);
        QCOMPARE(s.ok, 0);
        QCOMPARE(s.fail.size(), 1);
        QCOMPARE(s.fail[0].path, odd);
        // Hidden files are listed too, so a temporary file left by the broken copy would show up.
        // A folder that was removed again also lists as empty, so both outcomes pass.
        QCOMPARE(QDir(tmp.filePath("out/Brushwicked/Animals")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{});
        // For the move this is the important half: a source whose copy failed must not be deleted.
        QVERIFY(QFileInfo::exists(odd));
    }
}

void TestArchive::second_archive_files_no_duplicates_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("copy") << QStringLiteral("copy");
    QTest::newRow("move") << QStringLiteral("move");
}

// The same card archived twice: what the archive already holds, byte for
// byte, is not placed again; a camera's reused name with other content is.
void TestArchive::second_archive_files_no_duplicates()
{
    QFETCH(QString, action);
    QTemporaryDir tmp;
    const QString logs = native(tmp.filePath("logs"));
    const QString target = native(tmp.filePath("out"));
    const QString a = make_file(tmp.filePath("card/DCIM/a.jpg"), "AAAA");
    const QString b = make_file(tmp.filePath("card/DCIM/b.jpg"), "BBBB");
    const QString c = make_file(tmp.filePath("card/DCIM/sub/c.jpg"), "CCCC");
    const QList<PhotoRecord> records = {rec(a, CAT_ANIMAL), rec(b, CAT_ANIMAL), rec(c, CAT_PERSON)};
    // The first run is a copy in both rows, so that the sources are still there for the second;
    // only that one uses the row's action.
    const ArchiveSummary first = archive(records, target, "copy", false, {}, {}, logs);
    QCOMPARE(first.ok, 3);
    age_file(first.log_json, 60);

    // Same size, other bytes: a reused name, not the archived photo.
    make_file(b, "bbbb");
    // The new b.jpg has 4 bytes like the archived one, and make_file gives it the same time.
    // Neither size nor time tells the two apart, so only comparing the content can.
    const ArchiveSummary second = archive(records, target, action, false, {}, {}, logs);
    QVERIFY2(second.fail.isEmpty(), qPrintable(failure_texts(second.fail).join('\n')));
    // b.jpg is the one photo placed, under the next free name, and a.jpg and c.jpg are recognised:
    // 1 + 2 = 3 records, with no failure.
    QCOMPARE(second.ok, 1);
    QCOMPARE(second.already, 2);
    const QString arch = tmp.filePath("out/Brushwicked/");
    QCOMPARE(files_below(tmp.filePath("out/Brushwicked")),
             (QStringList{"Animals/a.jpg", "Animals/b.jpg", "Animals/b_001.jpg", "People/sub/c.jpg"}));
    QCOMPARE(read_all(arch + "Animals/b_001.jpg"), QByteArray("bbbb"));
    const bool move = action == "move";
    // Moving a photo that the archive already holds deletes the source and places nothing, as the
    // same bytes are kept there. For a copy the source stays.
    QCOMPARE(read_all(a), move ? QByteArray("<missing>") : QByteArray("AAAA"));
    QCOMPARE(read_all(c), move ? QByteArray("<missing>") : QByteArray("CCCC"));

    // Both logs name them as already there, apart from what undo reverts.
    const QJsonObject json = QJsonDocument::fromJson(read_all(second.log_json)).object();
    QCOMPARE(json.value("entries").toArray().size(), 1);
    const QJsonArray already = json.value("already_archived").toArray();
    QCOMPARE(already.size(), 2);
    QCOMPARE(already[0].toObject().value("src").toString(), a);
    QCOMPARE(already[0].toObject().value("dst").toString(), native(arch + "Animals/a.jpg"));
    QCOMPARE(already[0].toObject().value("action").toString(), action);
    // The expected hash is computed here from the bytes themselves, independently of the run.
    QCOMPARE(already[0].toObject().value("sha256").toString(),
             QString::fromLatin1(QCryptographicHash::hash("AAAA", QCryptographicHash::Sha256).toHex()));
    const QByteArray csv = read_all(second.log_csv);
    QVERIFY(csv.startsWith("\xEF\xBB\xBFsource,destination,category,action,reason\r\n"));
    QCOMPARE(csv.count(",already-archived,"), 2);
    // This counts what undo can revert. A copy has its one placement; a move also has the two
    // sources it deleted, which makes 1 + 2 = 3.
    QCOMPARE(count_log_entries(second.log_json), move ? 3 : 1);

    // Undo takes back its own placement and, for a move, the deleted sources;
    // the earlier run's files stay where they are.
    const UndoSummary u = undo_latest(logs);
    QVERIFY2(u.failed.isEmpty(), qPrintable(failure_texts(u.failed).join('\n')));
    QCOMPARE(u.reverted, move ? 3 : 1);
    // After a move, a.jpg and c.jpg come back to the card while the archive keeps its own files,
    // so the same bytes then exist in both places.
    QCOMPARE(read_all(a), QByteArray("AAAA"));
    QCOMPARE(read_all(b), QByteArray("bbbb"));
    QCOMPARE(read_all(c), QByteArray("CCCC"));
    QCOMPARE(files_below(tmp.filePath("out/Brushwicked")),
             (QStringList{"Animals/a.jpg", "Animals/b.jpg", "People/sub/c.jpg"}));
    // The second log is used up, and the next undo step is the first run.
    QCOMPARE(*find_latest_log(logs), first.log_json);
}

// A copy that found every photo archived already changed nothing: its log is
// a record, and Undo goes on to the run that placed them.
void TestArchive::run_of_only_known_photos_is_no_undo_step()
{
    QTemporaryDir tmp;
    const QString logs = native(tmp.filePath("logs"));
    const QString target = native(tmp.filePath("out"));
    const QString a = make_file(tmp.filePath("card/a.jpg"), "AAAA");
    const ArchiveSummary first = archive({rec(a, CAT_ANIMAL)}, target, "copy", false, {}, {}, logs);
    age_file(first.log_json, 60);
    const ArchiveSummary again = archive({rec(a, CAT_ANIMAL)}, target, "copy", false, {}, {}, logs);
    QCOMPARE(again.ok, 0);
    QCOMPARE(again.already, 1);
    QVERIFY(QFileInfo::exists(again.log_json));
    // The newer log exists but holds nothing to revert, so it is passed over in favour of the
    // older one. Otherwise an undo would appear to do nothing.
    QCOMPARE(*find_latest_log(logs), first.log_json);

    const UndoSummary u = undo_latest(logs);
    QCOMPARE(u.reverted, 1);
    QVERIFY(!QFileInfo::exists(tmp.filePath("out/Brushwicked/Animals/a.jpg")));
    QCOMPARE(read_all(a), QByteArray("AAAA"));
    // The undo took away the log of the run it reverted and left this record. The record alone
    // offers no further step, so no latest log is found.
    QVERIFY(QFileInfo::exists(again.log_json));
    QVERIFY(!find_latest_log(logs));
}

void TestArchive::log_notes_exact_bytes()
{
    ArchiveLog log;
    log.time = "20240102_030405";
    log.action = "move";
    log.target_root = "/t";
    log.source_root = "/c";
    log.entries << ArchiveLogEntry{"/c/a.jpg", "/t/Brushwicked/Animals/a.jpg", "animal", "move"};
    log.already << ArchiveLogEntry{"/c/b.jpg", "/t/Brushwicked/Animals/b.jpg", "animal", "move"};
    // The braces fill only source, destination, category and action; hash and reason are set by
    // name afterwards.
    log.already[0].sha256 = "9f86d081";
    log.failed << ArchiveLogEntry{"/c/x:y.jpg", "/t/Brushwicked/Unreadable/x:y.jpg", "unreadable", "move"};
    // The comma and the quotes make both formats escape the reason: \" in the JSON, doubled quotes
    // inside a quoted field in the CSV.
    log.failed[0].reason = "Operation not permitted, \"x:y.jpg\"";
    QBuffer json;
    json.open(QIODevice::WriteOnly);
    write_log_json(json, log);
    // The two extra lists follow the entries and are written only when they hold something;
    // log_json_exact_bytes shows the log without them. In the same way sha256 and reason appear
    // just in the entries that have them.
    QCOMPARE(json.data(), eol_native("{\n"
                                     " \"time\": \"20240102_030405\",\n"
                                     " \"action\": \"move\",\n"
                                     " \"target_root\": \"/t\",\n"
                                     " \"source_root\": \"/c\",\n"
                                     " \"include_empty\": false,\n"
                                     " \"entries\": [\n"
                                     "  {\n"
                                     "   \"src\": \"/c/a.jpg\",\n"
                                     "   \"dst\": \"/t/Brushwicked/Animals/a.jpg\",\n"
                                     "   \"category\": \"animal\",\n"
                                     "   \"action\": \"move\"\n"
                                     "  }\n"
                                     " ],\n"
                                     " \"already_archived\": [\n"
                                     "  {\n"
                                     "   \"src\": \"/c/b.jpg\",\n"
                                     "   \"dst\": \"/t/Brushwicked/Animals/b.jpg\",\n"
                                     "   \"category\": \"animal\",\n"
                                     "   \"action\": \"move\",\n"
                                     "   \"sha256\": \"9f86d081\"\n"
                                     "  }\n"
                                     " ],\n"
                                     " \"failed\": [\n"
                                     "  {\n"
                                     "   \"src\": \"/c/x:y.jpg\",\n"
                                     "   \"dst\": \"/t/Brushwicked/Unreadable/x:y.jpg\",\n"
                                     "   \"category\": \"unreadable\",\n"
                                     "   \"action\": \"move\",\n"
                                     "   \"reason\": \"Operation not permitted, \\\"x:y.jpg\\\"\"\n"
                                     "  }\n"
                                     " ]\n"
                                     "}"));
    QBuffer csv;
    csv.open(QIODevice::WriteOnly);
    write_log_csv(csv, log);
    // In the CSV the action column itself says already-archived or failed instead of move, and the
    // new last column explains it. An ordinary row gets an empty reason, hence the comma at its
    // end.
    QCOMPARE(csv.data(), QByteArray("\xEF\xBB\xBF"
                                    "source,destination,category,action,reason\r\n"
                                    "/c/a.jpg,/t/Brushwicked/Animals/a.jpg,animal,move,\r\n"
                                    "/c/b.jpg,/t/Brushwicked/Animals/b.jpg,animal,already-archived,"
                                    "same content already in the archive; source deleted\r\n"
                                    "/c/x:y.jpg,/t/Brushwicked/Unreadable/x:y.jpg,unreadable,failed,"
                                    "\"Operation not permitted, \"\"x:y.jpg\"\"\"\r\n"));

    // Read back as written; only the entries are undo's to act on.
    QTemporaryDir tmp;
    const QString path = tmp.filePath("archive_20240102_030405.json");
    bw::test::write_file(path, json.data());
    // The JSON made above is read back from a file, so writer and reader are checked against each
    // other and not only against the expected text.
    const ArchiveLog back = read_run(path);
    QCOMPARE(back.entries.size(), 1);
    QCOMPARE(back.already.size(), 1);
    QCOMPARE(back.already[0].sha256, QByteArray("9f86d081"));
    QCOMPARE(back.failed.size(), 1);
    QCOMPARE(back.failed[0].reason, log.failed[0].reason);
    // The one entry counts, and so does the photo archived before, because the move deleted its
    // source: 1 + 1 = 2. The failed photo changed nothing and does not count.
    QCOMPARE(undoable_count(back), 2);
}

void TestArchive::write_error_leaves_nothing()
{
#ifdef _WIN32
    QSKIP("limits the file size with a POSIX call");
#else
    // A file size limit makes writing fail part-way, as a full disk does.
    QTemporaryDir tmp;
    const QString logs = native(tmp.filePath("logs"));
    const QByteArray bytes(3 * 1024 * 1024, 'p');
    const QString src = make_file(tmp.filePath("card/big.jpg"), bytes);
    rlimit old_limit{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    // The photo has 3 MiB and the limit is 1 MiB, so the copy starts normally and breaks off on
    // the way. Only the soft limit is lowered; with the hard limit left alone, the old value can
    // be set again without special rights.
    limit.rlim_cur = 1024 * 1024;
    // The default action of SIGXFSZ ends the process. Ignored, the signal lets the write fail with
    // an error that the run can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const ArchiveSummary s = archive({rec(src, CAT_ANIMAL)}, native(tmp.filePath("out")), "copy", false, {}, {}, logs);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Limit and handler are back in place before the first check, because a failed QCOMPARE
    // returns at once and would leave them set for the tests that follow.
    std::signal(SIGXFSZ, old_handler);

    QCOMPARE(s.ok, 0);
    QCOMPARE(s.fail.size(), 1);
    QCOMPARE(s.fail[0].path, src);
    // The listing includes hidden files, so a part of the photo left under a temporary name would
    // fail this.
    QCOMPARE(QDir(tmp.filePath("out/Brushwicked/Animals")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{});
    QCOMPARE(read_all(src), bytes);
#endif
}

void TestArchive::invalid_action_refused()
{
    QTemporaryDir tmp;
    const QString logs = native(tmp.filePath("logs"));
    const QString src = make_file(tmp.filePath("c/a.jpg"), "a");
    // Actions are matched exactly: "Move" with a capital letter is not "move".
    QVERIFY_THROWS_EXCEPTION(SorterError, archive({rec(src, CAT_ANIMAL)}, native(tmp.filePath("out")), "Move",
                                                  false, {}, {}, logs));
    // The refusal comes before anything is created, so neither the log folder nor the target
    // exists afterwards.
    QVERIFY(!QFileInfo::exists(logs));
    QVERIFY(!QFileInfo::exists(tmp.filePath("out")));

    // A log folder that cannot be made fails the run as a whole.
    const QString blocked = make_file(tmp.filePath("blocked"), "x") + QDir::separator() + "logs";
    QVERIFY_THROWS_EXCEPTION(SorterError, archive({rec(src, CAT_ANIMAL)}, native(tmp.filePath("out")), "copy",
                                                  false, {}, {}, blocked));
}

void TestArchive::logs_of_one_second_never_replaced()
{
    QTemporaryDir tmp;
    const QString logs = native(tmp.filePath("logs"));
    // Occupy the names of this second and the next few.
    const QDateTime now = QDateTime::currentDateTime();
    QStringList occupied;
    // The names for now, now + 1 and now + 2 seconds are taken, so a run that starts within that
    // span finds the name of its own second occupied and has to choose another.
    for (int i = 0; i < 3; ++i) {
        const QString stamp = now.addSecs(i).toString("yyyyMMdd_HHmmss");
        occupied << write_log(logs, "archive_" + stamp + ".json", "earlier " + stamp.toUtf8());
        write_log(logs, "archive_" + stamp + ".csv", "earlier csv");
    }
    const QString src = make_file(tmp.filePath("c/a.jpg"), "a");
    const ArchiveSummary s1 = archive({rec(src, CAT_ANIMAL)}, native(tmp.filePath("out")), "copy", false, {}, {}, logs);
    // The second run uses a new target because in the old one the photo would count as archived
    // already and leave no entry. It may well start in the same second as the first, which puts
    // their two logs in competition as well.
    const ArchiveSummary s2 = archive({rec(src, CAT_ANIMAL)}, native(tmp.filePath("out2")), "copy", false, {}, {}, logs);
    QVERIFY(s1.fail.isEmpty() && s2.fail.isEmpty());
    QVERIFY(s1.log_json != s2.log_json);
    QVERIFY(!occupied.contains(s1.log_json) && !occupied.contains(s2.log_json));
    // Each planted file must still begin with its old text; a run that opened one for writing
    // would have replaced it.
    for (const QString &p : occupied)
        QVERIFY(read_all(p).startsWith("earlier "));
    QCOMPARE(count_log_entries(s1.log_json), 1);
    QCOMPARE(count_log_entries(s2.log_json), 1);
    // A name chosen to avoid a clash must keep the prefix, because find_latest_log passes over
    // names without it, as undo_without_log shows.
    QVERIFY(QFileInfo(s2.log_json).fileName().startsWith("archive_"));
}

void TestArchive::undo_without_log()
{
    QTemporaryDir tmp;
    // A log folder that does not exist is no error; it gives the same answer as a folder without
    // logs.
    const UndoSummary missing_folder = undo_latest(native(tmp.filePath("nothing")));
    QVERIFY(missing_folder.no_log);
    QCOMPARE(failure_texts(missing_folder.failed), QStringList{"no-log"});
    // Names must match exactly.
    write_log(tmp.filePath("logs"), "ARCHIVE_1.json", "{}");
    write_log(tmp.filePath("logs"), "archive_1.JSON", "{}");
    write_log(tmp.filePath("logs"), "other_1.json", "{}");
    // The prefix in capitals, the extension in capitals and another prefix: each of these alone is
    // enough for a file to be passed over.
    QVERIFY(!find_latest_log(native(tmp.filePath("logs"))));
    QVERIFY(undo_latest(native(tmp.filePath("logs"))).no_log);
}

void TestArchive::undo_unreadable_log_stays_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("reverted_before_error");
    QTest::newRow("not json") << QByteArray("this is not json {") << 0;
    // This is valid JSON, but the top level is a list and so has no entries to look up.
    QTest::newRow("not an object") << QByteArray("[1, 2]") << 0;
    // The whole log is read before any file is touched.
    QTest::newRow("entry not an object") << QByteArray("ENTRY_THEN_NUMBER") << 0;
}

void TestArchive::undo_unreadable_log_stays()
{
    QFETCH(QByteArray, content);
    QFETCH(int, reverted_before_error);
    QTemporaryDir tmp;
    // A "%" in the data folder must reach the message unchanged.
    const QString logs = native(tmp.filePath("logs%1"));
    const QString dst = make_file(tmp.filePath("out/Brushwicked/Animals/a.jpg"), "a");
    const QString src = make_file(tmp.filePath("c/a.jpg"), "a");
    // The rows are built before the temporary folder exists and cannot contain its paths, so this
    // placeholder is swapped here for a log with one well-formed entry followed by the number 7.
    if (content == "ENTRY_THEN_NUMBER") {
        // The entry names two files that exist with the same bytes. If undo acted on entries while
        // still reading, the copy could be gone before the 7 is reached, which the check on dst
        // would show.
        QJsonObject entry{{"src", src}, {"dst", dst}, {"category", "animal"}, {"action", "copy"}};
        QJsonObject log{{"action", "copy"}, {"target_root", native(tmp.filePath("out"))},
                        {"entries", QJsonArray{entry, 7}}};
        content = QJsonDocument(log).toJson();
    }
    const QString log_path = write_log(logs, "archive_20240101_000000.json", content);
    const QString csv_path = write_log(logs, "archive_20240101_000000.csv", "csv");

    // Counting is lenient where undo is strict: for a damaged log it gives 0 and does not throw.
    if (reverted_before_error == 0)
        QCOMPARE(count_log_entries(log_path), 0);
    // The exception is caught by hand because its text is checked too: it must name the log, with
    // the "%1" of the folder still in it.
    try {
        undo_latest(logs);
        QFAIL("an unreadable log must end the undo with an error");
    } catch (const SorterError &e) {
        QVERIFY(e.text().contains(log_path));
    }
    QVERIFY(QFileInfo::exists(log_path));
    QVERIFY(QFileInfo::exists(csv_path));
    // The expected count is 0 in each row, so the archived file must still exist.
    QCOMPARE(QFileInfo::exists(dst), reverted_before_error == 0);
    // The damaged log remains the newest one; the error has not used it up.
    QCOMPARE(find_latest_log(logs), std::optional<QString>(log_path));
}

void TestArchive::undo_refuses_paths_outside_archive_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("dst_rel");
    QTest::newRow("copy, outside target") << "copy" << "victim/photo.jpg";
    // As text this path begins with the archive root, but the two dot-dot parts lead out of "out"
    // again, to victim/photo.jpg.
    QTest::newRow("copy, dot-dot escape") << "copy" << "out/Brushwicked/../../victim/photo.jpg";
    // The file lies inside the target, yet beside Brushwicked. Being below target_root is not
    // enough, as the target may hold files of the user's own.
    QTest::newRow("copy, target but not archive root") << "copy" << "out/photo.jpg";
    QTest::newRow("move, outside target") << "move" << "victim/photo.jpg";
#ifndef _WIN32
    // Here not even tidying the path helps: it lies below Brushwicked in every part. Only
    // following the link shows that the file is really the one in "victim".
    QTest::newRow("copy, linked folder inside archive") << "copy" << "out/Brushwicked/Animals/link/photo.jpg";
#endif
}

void TestArchive::undo_refuses_paths_outside_archive()
{
    QFETCH(QString, action);
    QFETCH(QString, dst_rel);
    QTemporaryDir tmp;
    const QString logs = native(tmp.filePath("logs"));
    const QString victim = make_file(tmp.filePath("victim/photo.jpg"), "precious");
    make_file(tmp.filePath("out/photo.jpg"), "precious");
    QDir().mkpath(tmp.filePath("out/Brushwicked/Animals"));
#ifndef _WIN32
    QVERIFY(QFile::link(tmp.filePath("victim"), tmp.filePath("out/Brushwicked/Animals/link")));
#endif
    // For "copy" the original exists with the same size, so only the folder guard
    // stands between the log and the victim.
    const QString src = action == "copy" ? make_file(tmp.filePath("c/photo.jpg"), "precious")
                                         : native(tmp.filePath("c/photo.jpg"));
    // Joined as plain text, so that the dot-dot parts reach the log as they stand. For "move" the
    // original's place is free, so a taken name cannot be what stops the undo.
    const QString dst = native(tmp.path() + "/" + dst_rel);
    QJsonObject entry{{"src", src}, {"dst", dst}, {"category", "animal"}, {"action", action}};
    // The log is made by hand because a run would only list destinations below Brushwicked.
    QJsonObject log{{"time", "20240101_000000"}, {"action", action}, {"target_root", native(tmp.filePath("out"))},
                    {"include_empty", false}, {"entries", QJsonArray{entry}}};
    const QString log_path = write_log(logs, "archive_20240101_000000.json", QJsonDocument(log).toJson());

    const UndoSummary u = undo_latest(logs);
    QCOMPARE(u.reverted, 0);
    QCOMPARE(u.failed.size(), 1);
    // The failure is reported under the destination, the path that was refused.
    QCOMPARE(u.failed[0].path, dst);
    QCOMPARE(read_all(victim), QByteArray("precious"));
    QCOMPARE(read_all(native(tmp.filePath("out/photo.jpg"))), QByteArray("precious"));
    // The refused entry stays on record rather than vanishing with the log.
    QCOMPARE(u.remaining, 1);
    QCOMPARE(count_log_entries(log_path), 1);
}

void TestArchive::results_csv_defuses_formulas_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("cell");
    // Spreadsheets read a cell that begins with =, +, - or @ as a formula; an apostrophe in front
    // makes it plain text. The table lists further first characters that get the same treatment.
    QTest::newRow("equals") << "=HYPERLINK(x).jpg" << QByteArray("'=HYPERLINK(x).jpg");
    QTest::newRow("plus") << "+1.jpg" << QByteArray("'+1.jpg");
    QTest::newRow("minus") << "-1.jpg" << QByteArray("'-1.jpg");
    QTest::newRow("at") << "@SUM.jpg" << QByteArray("'@SUM.jpg");
    QTest::newRow("tab") << "\tx.jpg" << QByteArray("'\tx.jpg");
    // A carriage return also makes the field need quotes. The apostrophe belongs to the content,
    // so it stands inside them.
    QTest::newRow("carriage return") << "\rx.jpg" << QByteArray("\"'\rx.jpg\"");
    // The equals sign matters only at the start of the cell; here it is in the middle and the name
    // stays as it is.
    QTest::newRow("plain") << "a=b.jpg" << QByteArray("a=b.jpg");
}

// Results exports are opened in spreadsheets; archive logs are read back by
// undo and keep the exact name.
void TestArchive::results_csv_defuses_formulas()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, cell);
    const QString path = "/card/" + name;
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    write_results_csv(out, {rec(path, CAT_ANIMAL, 0.9)});
    // Index 1 is the line after the header. The row with a carriage return stays in one piece,
    // because the split is made at "\n" only.
    const QByteArray row = out.data().split('\n').value(1);
    QVERIFY2(row.startsWith(cell + ","), row.constData());

    ArchiveLog log;
    log.entries << ArchiveLogEntry(path, "/t/" + name, CAT_ANIMAL, "copy");
    QBuffer csv;
    csv.open(QIODevice::WriteOnly);
    write_log_csv(csv, log);
    QVERIFY(!csv.data().contains("'" + name.toUtf8()));
}

// An edit of the same size with the time put back is still caught by the
// content hash the run recorded.
void TestArchive::undo_copy_keeps_edited_copy()
{
    QTemporaryDir tmp;
    const QString logs = native(tmp.filePath("logs"));
    const QString a = make_file(tmp.filePath("card/a.jpg"), "original");
    const ArchiveSummary s = archive({rec(a, CAT_ANIMAL)}, native(tmp.filePath("out")), "copy", false, {}, {}, logs);
    QCOMPARE(s.ok, 1);
    const QString dst = native(tmp.filePath("out/Brushwicked/Animals/a.jpg"));
    // Read before the edit, so that the exact time of the copy can be put back afterwards.
    const QDateTime mtime = QFileInfo(dst).lastModified();
    {
        // "ORIGINAL" has 8 bytes like "original", so the size does not give the edit away. The
        // time is set in a second opening, after the first was closed, so that no write comes
        // later and changes it.
        QFile f(dst);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("ORIGINAL");
        f.close();
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(mtime, QFileDevice::FileModificationTime));
    }
    const UndoSummary u = undo_latest(logs);
    // The copy matches the log in size and time. A count of 1 would mean that the edit had been
    // deleted along with it.
    QCOMPARE(u.reverted, 0);
    QCOMPARE(u.failed.size(), 1);
    QVERIFY2(u.failed[0].reason.contains("changed since it was archived"), qPrintable(u.failed[0].text()));
    QCOMPARE(read_all(dst), QByteArray("ORIGINAL"));
    // The refused entry stays in the log, so the run can be undone later, once the reason is gone.
    QCOMPARE(u.remaining, 1);
    QCOMPARE(count_log_entries(s.log_json), 1);
}

void TestArchive::undo_copy_keeps_copy_when_original_gone()
{
    QTemporaryDir tmp;
    const QString logs = native(tmp.filePath("logs"));
    const QString a = make_file(tmp.filePath("card/a.jpg"), "a");
    const QString b = make_file(tmp.filePath("card/b.jpg"), "b");
    const ArchiveSummary s =
        archive({rec(a, CAT_ANIMAL), rec(b, CAT_ANIMAL)}, native(tmp.filePath("out")), "copy", false, {}, {}, logs);
    QCOMPARE(s.ok, 2);
    // The card was wiped after archiving: the archived copy is now the only one.
    QVERIFY(QFile::remove(a));
    const UndoSummary u = undo_latest(logs);
    // b.jpg still has its original, so its copy may go; a.jpg has none, so deleting the copy would
    // lose the photo. One refusal does not stop the other entry.
    QCOMPARE(u.reverted, 1);
    QCOMPARE(u.failed.size(), 1);
    QCOMPARE(read_all(native(tmp.filePath("out/Brushwicked/Animals/a.jpg"))), QByteArray("a"));
    QVERIFY(!QFileInfo::exists(tmp.filePath("out/Brushwicked/Animals/b.jpg")));
}

#ifndef _WIN32
namespace {

// Names in a folder exactly as the system lists them.
QList<QByteArray> raw_names(const QByteArray &dir)
{
    // The folder is read through the C interface so that names which are not valid UTF-8 keep
    // their bytes. The sort makes up for readdir's lack of order: "d..." comes before "\xff.jpg".
    // A folder that cannot be opened gives an empty list, just like an empty one.
    QList<QByteArray> out;
    if (DIR *d = ::opendir(dir.constData())) {
        while (const dirent *e = ::readdir(d))
            if (qstrcmp(e->d_name, ".") != 0 && qstrcmp(e->d_name, "..") != 0)
                out << QByteArray(e->d_name);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

QByteArray read_raw(const QByteArray &path)
{
    // The file is opened by its raw name, and QFile only takes over the descriptor.
    // AutoCloseHandle makes f close it on return.
    QFile f;
    const int fd = ::open(path.constData(), O_RDONLY);
    if (fd < 0 || !f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return "<missing>";
    return f.readAll();
}

void write_raw(const QByteArray &path, const QByteArray &bytes)
{
    // O_EXCL turns a name that exists already into a failure, so a photo of the test can never
    // replace another file unnoticed.
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    if (fd < 0 || ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size())
        qFatal("cannot write %s", path.constData());
    ::close(fd);
}

}  // namespace
#endif

void TestArchive::names_that_are_not_utf8_round_trip_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("other_volume");
    QTest::newRow("copy") << QStringLiteral("copy") << false;
    QTest::newRow("move") << QStringLiteral("move") << false;
    // A move to another volume copies and deletes instead of renaming, so the raw names have to
    // survive that path as well.
    QTest::newRow("move across volumes") << QStringLiteral("move") << true;
}

// A Latin-1 folder and file from an old camera's card ("d\xe9p\xf4t/caf\xe9.jpg")
// are archived under the same bytes (into a Latin-1 target) and come back under them.
void TestArchive::names_that_are_not_utf8_round_trip()
{
#ifdef _WIN32
    QSKIP("Windows names are UTF-16");
#else
    QFETCH(QString, action);
    QFETCH(bool, other_volume);
    QTemporaryDir tmp;
    std::unique_ptr<QTemporaryDir> card_dir;
    if (other_volume) {
        // As in move_across_volumes, the row is worth running only when the card lies on another
        // device than the target.
        if (QStorageInfo(QStringLiteral("/dev/shm")).device() == QStorageInfo(tmp.path()).device()
            || !QFileInfo(QStringLiteral("/dev/shm")).isWritable())
            QSKIP("needs a second writable volume at /dev/shm");
        card_dir = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/bw_card_XXXXXX"));
    } else {
        card_dir = std::make_unique<QTemporaryDir>(tmp.filePath(QStringLiteral("card")));
    }
    QVERIFY(card_dir->isValid());
    // Declared after both temporary folders, so these two are destroyed before them, also when a
    // check returns early. That clears the names Qt cannot list first, and QTemporaryDir then
    // finds nothing it would leave behind.
    const bw::test::TreeRemover remove_card(card_dir->path());
    const bw::test::TreeRemover remove_tmp(tmp.path());
    const QByteArray card = QFile::encodeName(card_dir->path());
    // In Latin-1 é is the byte E9 and ô is F4. Neither forms valid UTF-8 with the letters around
    // it here.
    const QByteArray folder = card + "/d\xe9p\xf4t";
    QCOMPARE(::mkdir(folder.constData(), 0755), 0);
    // The list is in byte order, the order raw_names returns, so the two can be compared directly.
    const QList<QByteArray> names = {"caf\xe9.jpg", "normal.jpg"};
    for (const QByteArray &n : names)
        write_raw(folder + '/' + n, "photo " + n);
    // The byte FF occurs nowhere in valid UTF-8. As this photo lies directly on the card, the
    // common root is the card itself, and the Latin-1 folder has to be made again below the
    // category folder.
    write_raw(card + "/\xff.jpg", "beside");

    QList<PhotoRecord> photos = scan_paths({card_dir->path()}).photos;
    // Scanning must find all three: a photo whose name cannot be decoded is not skipped.
    QCOMPARE(photos.size(), 3);
    for (PhotoRecord &p : photos)
        p.category = CAT_ANIMAL;
    const QString logs = tmp.filePath(QStringLiteral("logs"));
    // The target folder's own name is Latin-1 as well; its run lock lives there.
    const QString target = platform::from_native(QFile::encodeName(tmp.path()) + "/\xc9tude");
    const ArchiveSummary s = archive(photos, target, action, false, {}, {}, logs);
    QVERIFY2(s.fail.isEmpty(), qPrintable(failure_texts(s.fail).join('\n')));
    QCOMPARE(s.ok, 3);

    const QByteArray animals = platform::native_path(target) + "/Brushwicked/" + CAT_FOLDERS.value(CAT_ANIMAL).toUtf8();
    // The comparison uses the bytes from the file system, so a name that was re-encoded or got
    // replacement characters would differ.
    QCOMPARE(raw_names(animals), (QList<QByteArray>{"d\xe9p\xf4t", "\xff.jpg"}));
    QCOMPARE(raw_names(animals + "/d\xe9p\xf4t"), names);
    for (const QByteArray &n : names)
        QCOMPARE(read_raw(animals + "/d\xe9p\xf4t/" + n), "photo " + n);
    // After a move nothing is left in the card's folder; after a copy both names are still there.
    QCOMPARE(raw_names(folder), action == ACTION_MOVE ? QList<QByteArray>() : names);

    // The log names the escaped bytes the JSON way, and reads back unchanged.
    const QByteArray json = read_all(s.log_json);
    QVERIFY2(json.contains("d\\udce9p\\udcf4t/caf\\udce9.jpg"), json.constData());
    const std::optional<ArchiveLog> log = read_archive_log(s.log_json);
    QVERIFY(log);
    QStringList logged;
    for (const ArchiveLogEntry &e : log->entries)
        logged << e.src;
    QStringList scanned;
    for (const PhotoRecord &p : photos)
        scanned << p.path;
    // The paths must match character by character and in the order of the scan, because undo finds
    // the files through them.
    QCOMPARE(logged, scanned);

    const UndoSummary u = undo_latest(logs);
    QVERIFY2(u.failed.isEmpty(), qPrintable(failure_texts(u.failed).join('\n')));
    QCOMPARE(u.reverted, 3);
    QCOMPARE(raw_names(folder), names);
    // The card looks as it did before the run, whether its photos stayed there or were moved back.
    QCOMPARE(raw_names(card), (QList<QByteArray>{"d\xe9p\xf4t", "\xff.jpg"}));
    for (const QByteArray &n : names)
        QCOMPARE(read_raw(folder + '/' + n), "photo " + n);
    QCOMPARE(read_raw(card + "/\xff.jpg"), QByteArray("beside"));
    QCOMPARE(raw_names(animals + "/d\xe9p\xf4t"), QList<QByteArray>());
#endif
}

// No display is needed, as this main creates only a QCoreApplication. The generated moc code is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestArchive)
#include "test_archive.moc"
