/*
 * Drives the built brushwick-cli program as a child process and judges it from outside: exit code,
 * stdout, stderr and the files it leaves on disk. init() gives a test row a fresh temporary folder
 * with an app data folder and a models folder, which cli() hands to the child through its
 * environment, while photos go in as arguments. State passes between the runs of one test through
 * the app data folder, where cache, marks and logs lie, so the order of runs inside a test
 * matters. Expected categories and scores rest on generated models with fixed outputs and on the
 * flat-coloured picture that write_photo() makes. Slots ending in _data supply the rows for the
 * slot of the same name.
 */
#include "core/verdict/categories.h"
#include "core/base/constants.h"
#include "core/detect/detector.h"
#include "core/export/exporters.h"
#include "core/detect/model_catalog.h"
#include "core/store/thumbcache.h"
#include "full_disk.h"
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QRandomGenerator>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <sqlite3.h>

#include <csignal>
#include <memory>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

using namespace bw;

namespace {

// What one finished run left behind. A code of -1 stands for a run that did not exit normally, so
// it cannot match an expected exit code. The two streams stay apart because many tests compare
// stdout exactly but only search stderr for a text.
struct Result {
    int code = -1;
    QString out;
    QString err;
};

// The marks file, read on a connection of its own.
class RawLabels {
public:
    // No result is checked here: if the file or its table is not there, the queries below fail to
    // prepare, and that shows as an empty category or a count of -1.
    explicit RawLabels(const QString &path) { sqlite3_open(QFile::encodeName(path).constData(), &m_db); }
    // SQLite wants the handle closed even after a failed open, and closing a null handle does
    // nothing, so no condition is needed.
    ~RawLabels() { sqlite3_close(m_db); }
    // The handle is owned by one object; a copy would close it a second time.
    RawLabels(const RawLabels &) = delete;
    RawLabels &operator=(const RawLabels &) = delete;
    // The stored category of the path; empty without one.
    QString category_of(const QString &path)
    {
        // Stays null when the prepare fails, and sqlite3_finalize() accepts null, so one finalize
        // at the end serves both outcomes.
        sqlite3_stmt *s = nullptr;
        QString out;
        const QByteArray p = path.toUtf8();
        const char *sql = "SELECT category FROM marks WHERE path = ?";
        if (sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr) == SQLITE_OK) {
            // The length is given in bytes of UTF-8, not in characters. SQLITE_TRANSIENT makes
            // SQLite take its own copy of the text.
            sqlite3_bind_text(s, 1, p.constData(), int(p.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(s) == SQLITE_ROW)
                out = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)));
        }
        sqlite3_finalize(s);
        return out;
    }

    // Number of stored marks, or -1 when it cannot be read. The two are kept apart on purpose: a
    // test that expects 0 fails on a missing table instead of passing by accident.
    int count()
    {
        sqlite3_stmt *s = nullptr;
        int n = -1;
        if (sqlite3_prepare_v2(m_db, "SELECT COUNT(*) FROM marks", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
        return n;
    }

private:
    sqlite3 *m_db = nullptr;
};

// Paths of the files below dir, relative to it and with '/' as separator. They are sorted because
// the iterator promises no order, which lets tests compare against a fixed list. Folders are not
// listed, so a tree of empty folders gives an empty list, as does a folder that does not exist.
QStringList files_under(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(dir).relativeFilePath(it.next());
    out.sort();
    return out;
}

}  // namespace

// Qt Test calls initTestCase() once, then init() and cleanup() around every test row, so a row
// starts without the cache, marks or logs of the one before. The private members are helpers; the
// private slots are the tests.
class TestCli : public QObject {
    Q_OBJECT

private:
    // Owns the folder on disk for one row. The three paths below are set from it in init() and
    // mean nothing once it is reset.
    std::unique_ptr<QTemporaryDir> m_tmp;
    // Handed to the child as APPDATA. The full-disk test points it at another file system before
    // its first run, which works because cli() reads it anew at each call.
    QString m_appdata;
    QString m_models;
    // Not created by init(): the folder comes into being with the first write_photo().
    QString m_photos;

    // Runs the CLI to its end and returns what it said. The child inherits the environment of the
    // test with two variables replaced, so it finds the row's own data and models. The call
    // blocks, so tests that must act while the program runs start a QProcess themselves.
    Result cli(const QStringList &args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("APPDATA"), m_appdata);
        env.insert(QStringLiteral("BRUSHWICK_MODELS_DIR"), m_models);
        p.setProcessEnvironment(env);
        p.start(cli_program(), args);
        // Closing stdin makes a question to the user meet the end of input instead of waiting
        // until the timeout. The refusal of --move without --yes is tested under this condition.
        p.closeWriteChannel();
        // Five minutes without an end stop the whole test program. The QVERIFY macros return
        // without a value, so they cannot be used in a function that returns a Result.
        if (!p.waitForFinished(300000))
            qFatal("brushwick-cli did not finish");
        // exitCode() has a meaning only after a normal exit; a crash is turned into -1 here.
        Result r{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                 QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
#ifdef _WIN32
        // The cases are written with Linux's separators and line ends; the
        // CLI rightly prints Windows' own (test_windows and the Wine
        // end-to-end run check those).
        for (QString *text : {&r.out, &r.err})
            text->replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\\'), QLatin1Char('/'));
#endif
        return r;
    }

    // The CLI's environment for a test of its own.
    QProcessEnvironment cli_environment() const
    {
        // Sets the same two variables as cli(), so a process started by hand sees the same cache,
        // marks and models as one started through cli().
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("APPDATA"), m_appdata);
        env.insert(QStringLiteral("BRUSHWICK_MODELS_DIR"), m_models);
        return env;
    }

    // A generated model, copied into the models folder; its path there.
    QString add_model(const QString &generated)
    {
        // Only the file name is kept: "hostile/endless.onnx" lands as "endless.onnx" directly in
        // the models folder, where it can be picked by name.
        const QString path = QDir(m_models).filePath(QFileInfo(generated).fileName());
        // QFile::copy() does not overwrite, so adding a model whose name is already in the folder
        // ends the test program.
        if (!QFile::copy(QDir(bw::test::test_models_dir()).filePath(generated), path))
            qFatal("cannot copy %s", qPrintable(generated));
        return path;
    }

    // Writes a small picture under the photos folder and returns its full path. The name may
    // contain folders, such as "sub/b.png", which are created first. The same name gives the same
    // pixels again, while different names differ in the first pixel through 16 bits of the name's
    // hash.
    QString write_photo(const QString &name)
    {
        const QString path = QDir(m_photos).filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        // The sizes are rows, then columns, so the picture is 64 wide and 48 high. OpenCV keeps
        // channels as blue, green, red: the last value, 200, is the red plane from which several
        // generated models compute their scores.
        cv::Mat img(48, 64, CV_8UC3, cv::Scalar(40, 120, 200));
        // Photos of a card differ; a hand mark follows a photo's content.
        img.at<cv::Vec3b>(0, 0) = cv::Vec3b(uchar(qHash(name)), uchar(qHash(name) >> 8), 0);
        if (!cv::imwrite(path.toStdString(), img))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // Path of the program under test in the build's output folder; initTestCase() skips the tests
    // when nothing is there.
    static QString cli_program()
    {
#ifdef _WIN32
        return QDir(bw::test::bin_dir()).filePath(QStringLiteral("brushwick-cli.exe"));
#else
        return QDir(bw::test::bin_dir()).filePath(QStringLiteral("brushwick-cli"));
#endif
    }

    // The program's own folder inside APPDATA. Tests look here for cache.db, the logs folder and
    // model_facts.json, and plant or damage files here between runs.
    QString data_dir() const { return QDir(m_appdata).filePath(APP_ID); }
    QString cache_db() const { return QDir(data_dir()).filePath(QStringLiteral("cache.db")); }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase() skips the whole class, so a build without the CLI or without
        // the generated models reports a skip instead of a row of failures.
        if (!QFileInfo::exists(cli_program()))
            QSKIP("brushwick-cli is not built");
        if (!QFileInfo::exists(QDir(bw::test::test_models_dir()).filePath(QStringLiteral("fixed416/") + MODEL_FILE)))
            QSKIP("ONNX test models were not generated (no Python with onnx)");
    }

    void init()
    {
        // Replacing the pointer drops the folder of an earlier row, if one is still held, before
        // new paths are handed out.
        m_tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_tmp->isValid());
        // A "%1" in the data folder catches messages that fill a path in before other values.
        m_appdata = m_tmp->filePath(QStringLiteral("app%1data"));
        m_models = m_tmp->filePath(QStringLiteral("models"));
        m_photos = m_tmp->filePath(QStringLiteral("photos"));
        QDir().mkpath(m_appdata);
        QDir().mkpath(m_models);
        // The default model goes in flat, without its "fixed416" folder. Tests that want another
        // model to be the default delete this file first and leave their own as the only one.
        QVERIFY(QFile::copy(QDir(bw::test::test_models_dir()).filePath(QStringLiteral("fixed416/") + MODEL_FILE),
                            QDir(m_models).filePath(MODEL_FILE)));
    }

    void cleanup()
    {
        // The tree is removed through the test helper while m_tmp still knows its path; only then
        // is the object reset. Qt calls this after a failed row too, so a failure leaves nothing
        // to the next one.
        if (m_tmp)
            bw::test::remove_tree(m_tmp->path());
        m_tmp.reset();
    }

    // One chain over one card: sort, sort with another threshold, archive, archive again, undo,
    // then two exports. Each step leans on the cache and logs of those before it, so a step moved
    // or dropped changes the counts expected later.
    void sort_archive_undo_export_end_to_end()
    {
        const QString a = write_photo(QStringLiteral("a.png"));
        // The comma in the name forces quoting in the CSV on stdout, and the subfolder must
        // survive into the archive.
        const QString comma = write_photo(QStringLiteral("sub/c,d.png"));
        // A photo by its name but not by its content. It must be reported as unreadable, not left
        // out, and its name makes it the last of the three result lines.
        const QString bad = QDir(m_photos).filePath(QStringLiteral("z.jpg"));
        {
            QFile f(bad);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("not an image");
        }
        // Neither photo nor clip by its name, so it gets no result line but is listed by path on
        // stderr.
        const QString notes = bw::test::write_file(QDir(m_photos).filePath(QStringLiteral("notes.txt")), "field notes");
        // A result of another model must not be reused.
        {
            // The block closes this connection before the child opens the same file. The planted
            // row carries the true size and time of a.png, so nothing but the model's identity
            // tells that it is stale; were it reused, the first line would read animal with 0.990.
            QDir().mkpath(data_dir());
            ThumbCache cache(cache_db());
            cache.set_meta(QStringLiteral("model_id"), QStringLiteral("older.onnx@v0"));
            const QFileInfo info(a);
            // The cache takes the modification time in seconds with a fraction, hence milliseconds
            // divided by 1000.0. An integer division would lose the fraction, and the row could
            // then be passed over for its time instead of its model.
            cache.put_result(a, info.size(), info.lastModified().toMSecsSinceEpoch() / 1000.0, CAT_ANIMAL, 0.99, {});
        }

        // The line format is path, category, confidence with three decimals. All three paths are
        // filled in by one arg() call, so a '%' inside one path is not taken for the place of the
        // next.
        const QString want_out = QStringLiteral("%1,person,0.800\n\"%2\",person,0.800\n%3,unreadable,0.000\n")
                                     .arg(a, comma, bad);
        Result r = cli({QStringLiteral("sort"), m_photos});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out, want_out);
        QVERIFY2(r.err.contains(QLatin1String("Unreadable: z.jpg")), qPrintable(r.err));
        // The planted result is not counted as reused, and the unreadable file counts among the
        // detected.
        QVERIFY2(r.err.contains(QLatin1String("0 cached results reused, 3 detected")), qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("Not sorted, no photos or clips this program reads (1):\n  ")
                                + QDir::toNativeSeparators(notes) + QLatin1Char('\n')),
                 qPrintable(r.err));
        // A bar redraws its line with carriage returns. Here stderr is a pipe, so even one of them
        // means that the bar was drawn.
        QVERIFY2(!r.err.contains(QLatin1Char('\r')), "a progress bar was drawn without a terminal");
        // After the run the cache carries the identity of the model in use, in place of the
        // planted older one.
        QCOMPARE(ThumbCache(cache_db()).get_meta(QStringLiteral("model_id")),
                 std::optional<QString>(model_identity(QDir(m_models).filePath(MODEL_FILE), false)));

        // Same photos, other thresholds: all from the cache, the engine never loaded.
        r = cli({QStringLiteral("sort"), m_photos, QStringLiteral("--t-sure"), QStringLiteral("0.85")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // The score 0.800 lies below the new sure threshold of 0.85, so both persons turn into
        // review with their score unchanged. That works without detection because the thresholds
        // are applied to the cached scores afterwards. The unreadable line stays as it was.
        QCOMPARE(r.out, QString(want_out).replace(QLatin1String("person,0.800"), QLatin1String("review,0.800")));
        QVERIFY2(r.err.contains(QLatin1String("3 cached results reused, 0 detected")), qPrintable(r.err));
        QVERIFY2(!r.err.contains(QLatin1String("engine")), qPrintable(r.err));

        const QString target = m_tmp->filePath(QStringLiteral("target"));
        r = cli({QStringLiteral("archive"), m_photos, QStringLiteral("--target"), target});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.err.contains(QLatin1String("Archive finished: 3 succeeded, 0 failed.")), qPrintable(r.err));
        // Archive sorts again under the default thresholds: person once more.
        const QString person = CAT_FOLDERS.value(CAT_PERSON);
        const QString unreadable = CAT_FOLDERS.value(CAT_UNREADABLE);
        // The archive's layout is Brushwicked, then the category's folder, then the path relative
        // to the card, so "sub" is kept below the category.
        QCOMPARE(files_under(target), (QStringList{QStringLiteral("Brushwicked/%1/a.png").arg(person),
                                                   QStringLiteral("Brushwicked/%1/sub/c,d.png").arg(person),
                                                   QStringLiteral("Brushwicked/%1/z.jpg").arg(unreadable)}));
        QVERIFY(QFileInfo::exists(a));  // a copy leaves the photo in place
        // The JSON and CSV logs, beside the run's journal.
        const QStringList logs = files_under(QDir(data_dir()).filePath(QStringLiteral("logs")))
                                     .filter(QRegularExpression(QStringLiteral("\\.(json|csv)$")));
        // One file of each kind for the one run so far. The list is read before the second archive
        // and is used again below to name the log that undo must choose.
        QCOMPARE(logs.size(), 2);
        for (const QString &log : logs)
            QVERIFY2(r.err.contains(QFileInfo(log).fileName()), qPrintable(r.err));

        // The same card again: nothing doubled, and said so; Undo passes that
        // run over for the one that placed the photos.
        r = cli({QStringLiteral("archive"), m_photos, QStringLiteral("--target"), target});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.err.contains(QLatin1String("Archive finished: 0 succeeded, 0 failed, 3 already in the archive")),
                 qPrintable(r.err));
        // The second run neither adds a renamed copy nor takes one away.
        QCOMPARE(files_under(target).size(), 3);

        r = cli({QStringLiteral("undo")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // logs was read before the second archive, so its single .json belongs to the run that
        // placed the three files. Undo has to name that one, although a newer run exists.
        const QString log_json =
            QDir(QDir(data_dir()).filePath(QStringLiteral("logs"))).filePath(logs.filter(QStringLiteral(".json")).value(0));
        QVERIFY2(r.err.contains(QStringLiteral("Undoing ") + log_json + QStringLiteral(" (3 file actions)")),
                 qPrintable(r.err));
        QVERIFY2(r.err.contains(QLatin1String("Undo finished: 3 reverted, 0 refused, 0 failed.")), qPrintable(r.err));
        // Undoing a copy deletes it from the target. Empty folders would not show up in this
        // check.
        QVERIFY(files_under(target).isEmpty());

        const QString csv = m_tmp->filePath(QStringLiteral("out/results.csv"));
        // The folder is made beforehand, so the export has only the file itself to create.
        QDir().mkpath(QFileInfo(csv).path());
        r = cli({QStringLiteral("export"), m_photos, QStringLiteral("--out"), csv});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QFile f(csv);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        // The three bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise
        // the encoding.
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
        QVERIFY(bytes.contains(QDir::toNativeSeparators(a).toUtf8()));
        QVERIFY(bytes.contains(QDir::toNativeSeparators(bad).toUtf8()));
        // The plain results CSV leaves out the reason for an unreadable photo; the detailed one
        // below has a column for it.
        QVERIFY(!bytes.contains("not_an_image"));

        // The reason found at the sort comes back into the detailed CSV's last
        // column: why a photo is Unreadable, else the rule that decided it.
        const QString detailed = m_tmp->filePath(QStringLiteral("out/detailed.csv"));
        r = cli({QStringLiteral("export"), m_photos, QStringLiteral("--format"), QStringLiteral("csv-detailed"),
                 QStringLiteral("--out"), detailed});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QFile d(detailed);
        QVERIFY(d.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = d.readAll().split('\n');
        QVERIFY2(lines.value(0).contains(",frame_time,reason,"), lines.value(0).constData());
        // Here the file is named relative to the card, unlike the full path in the plain CSV. The
        // reason comes out of the cache, since the file was examined at the first sort.
        QVERIFY2(lines.value(3).startsWith("z.jpg,unreadable,") && lines.value(3).contains(",not_an_image,"),
                 lines.value(3).constData());
        // The person at 0.800 was decided by the sure threshold, and the reason column carries
        // that rule's name.
        QVERIFY2(lines.value(1).contains(",sure,"), lines.value(1).constData());
    }

    // A Latin-1 name from an old camera ("caf\xe9.png") is sorted, found in the
    // cache again, moved and brought back under its own bytes.
    void name_that_is_not_utf8_end_to_end()
    {
#ifdef _WIN32
        QSKIP("Windows names are UTF-16");
#else
        const QString a = write_photo(QStringLiteral("a.png"));
        // The picture is written under a plain name and then renamed with the raw system call,
        // because the byte 0xE9 alone is not valid UTF-8 and would not survive the way through a
        // QString.
        const QString staged = write_photo(QStringLiteral("staged.png"));
        const QByteArray raw = QFile::encodeName(m_photos) + "/caf\xe9.png";
        QCOMPARE(::rename(QFile::encodeName(staged).constData(), raw.constData()), 0);
        // Opened by descriptor for the same reason: QFile is handed an open file instead of a
        // name. AutoCloseHandle lets QFile close the descriptor. An empty array stands for a
        // failure and is caught just below.
        const QByteArray content = [&] {
            QFile f;
            const int fd = ::open(raw.constData(), O_RDONLY);
            return fd >= 0 && f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle) ? f.readAll()
                                                                                            : QByteArray();
        }();
        QVERIFY(!content.isEmpty());

        // In output the odd byte appears as the four characters \xe9, so the line stays valid text
        // and the file can still be told apart.
        const QString shown = m_photos + QStringLiteral("/caf\\xe9.png");
        const QString want_out = QStringLiteral("%1,person,0.800\n%2,person,0.800\n").arg(a, shown);
        Result r = cli({QStringLiteral("sort"), m_photos});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out, want_out);
        r = cli({QStringLiteral("sort"), m_photos});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out, want_out);
        // The second run must find both photos under the names stored by the first; a name altered
        // on its way into the cache would be detected again.
        QVERIFY2(r.err.contains(QLatin1String("2 cached results reused, 0 detected")), qPrintable(r.err));

        const QString target = m_tmp->filePath(QStringLiteral("target"));
        r = cli({QStringLiteral("archive"), m_photos, QStringLiteral("--target"), target, QStringLiteral("--move"),
                 QStringLiteral("--yes")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // Put together as bytes, so the name is looked for in the archive exactly as it was on the
        // card, without the escaped form used in output.
        const QByteArray placed =
            QFile::encodeName(target) + "/Brushwicked/" + CAT_FOLDERS.value(CAT_PERSON).toUtf8() + "/caf\xe9.png";
        QVERIFY(::access(placed.constData(), F_OK) == 0);
        QVERIFY(::access(raw.constData(), F_OK) != 0);

        r = cli({QStringLiteral("undo")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // Two files were moved, a.png and the oddly named one, and both go back.
        QVERIFY2(r.err.contains(QLatin1String("Undo finished: 2 reverted, 0 refused, 0 failed.")), qPrintable(r.err));
        QVERIFY(::access(placed.constData(), F_OK) != 0);
        QFile back;
        const int fd = ::open(raw.constData(), O_RDONLY);
        QVERIFY(fd >= 0 && back.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
        // Content is compared as well as the name, so an empty or different file under the right
        // bytes would not pass.
        QCOMPARE(back.readAll(), content);
#endif
    }

    // Each format from the same sorted photos; package details are asked for
    // once and remembered.
    void export_formats()
    {
        // Three camtrap-dp exports build on each other: one without details is refused, one with
        // details succeeds, and a last one without them uses what the second left behind. The
        // megadetector export before them needs no details.
        write_photo(QStringLiteral("a.png"));
        write_photo(QStringLiteral("sub/b.png"));
        const QString out = m_tmp->filePath(QStringLiteral("out"));
        QDir().mkpath(out);
        Result r = cli({"export", m_photos, "--format", "megadetector", "--out", out + "/md.json"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QFile f(out + "/md.json");
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject doc = QJsonDocument::fromJson(f.readAll()).object();
        QStringList files;
        for (const QJsonValue &v : doc.value("images").toArray())
            files << v.toObject().value("file").toString();
        // Files are named relative to the exported folder, with '/' and in sorted order.
        QCOMPARE(files, (QStringList{"a.png", "sub/b.png"}));
        QCOMPARE(doc.value("info").toObject().value("detector").toString(), MODEL_FILE);

        r = cli({"export", m_photos, "--format", "camtrap-dp", "--out", out + "/pkg"});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("needs a project title"), qPrintable(r.err));
        // The refusal comes before the package folder is made, so the next export can still take
        // the name "pkg".
        QVERIFY(!QFileInfo::exists(out + "/pkg"));

        r = cli({"export", m_photos, "--format", "camtrap-dp", "--out", out + "/pkg", "--project", "Fen",
                 "--contributor", "Ann", "--contributor", "Bo", "--lat", "52.1", "--lon", "5.2", "--utc-offset",
                 "+01:00", "--bursts"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // The package is a folder with four files at its top level.
        QCOMPARE(QDir(out + "/pkg").entryList(QDir::Files).size(), 4);
        r = cli({"export", m_photos, "--format", "camtrap-dp", "--out", out + "/pkg"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // "pkg" is taken by the export before, so this one goes to "pkg_001" and leaves the first
        // alone.
        QVERIFY2(r.err.contains(out + "/pkg_001"), qPrintable(r.err));
        QFile dp(out + "/pkg_001/datapackage.json");
        QVERIFY(dp.open(QIODevice::ReadOnly));
        const QJsonObject pkg = QJsonDocument::fromJson(dp.readAll()).object();
        // The option --contributor was given twice and adds up instead of the last one winning.
        // Both names and the title come from the earlier run, since this command line has neither.
        QCOMPARE(pkg.value("contributors").toArray().size(), 2);
        QCOMPARE(pkg.value("project").toObject().value("title").toString(), QStringLiteral("Fen"));
    }

    // A row holds the arguments, the exit code and a text expected on stderr. Code 2 is for
    // command lines wrong in themselves; code 1 is for those that fail on what they find, such as
    // a missing model, no log to undo or a path that cannot be marked.
    void refusals_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        // Stands in for the photos folder. Qt calls the data slot before init() has made the row's
        // folders, so refusals() fills in the real path, as it does for TARGET.
        const QString p = QStringLiteral("PHOTOS");
        QTest::newRow("t-empty above the range") << QStringList{"sort", p, "--t-empty", "0.95"} << 2 << "--t-empty";
        QTest::newRow("t-sure below the range") << QStringList{"sort", p, "--t-sure", "0.01"} << 2 << "--t-sure";
        QTest::newRow("threshold not a number") << QStringList{"export", p, "--t-sure", "abc", "--out", "x.csv"} << 2
                                                << "--t-sure";
        // Both values are allowed by themselves; it is their order, 0.6 for empty above 0.4 for
        // sure, that is refused.
        QTest::newRow("t-empty above t-sure") << QStringList{"sort", p, "--t-empty", "0.6", "--t-sure", "0.4"} << 2
                                              << "must not be above";
        QTest::newRow("unknown command") << QStringList{"shuffle"} << 2 << "Unknown command";
        QTest::newRow("no paths") << QStringList{"sort"} << 2 << "at least one";
        QTest::newRow("sort: a folder that does not exist")
            << QStringList{"sort", p + "/no/such"} << 2 << p + "/no/such does not exist.";
        QTest::newRow("export: one of the folders does not exist")
            << QStringList{"export", p, p + "/gone", "--out", "x.csv"} << 2 << p + "/gone does not exist.";
        QTest::newRow("archive without target") << QStringList{"archive", p} << 2 << "--target";
        QTest::newRow("move without a terminal or --yes")
            << QStringList{"archive", p, "--target", "TARGET", "--move"} << 2 << "--yes";
        // MODEL is a sign to refusals(): it deletes the default model and then expects the path of
        // that file in the message.
        QTest::newRow("model missing") << QStringList{"sort", p, "--t-sure", "0.9"} << 1 << "MODEL";
        QTest::newRow("nothing to undo") << QStringList{"undo"} << 1 << "No archive log";
        QTest::newRow("unknown export format") << QStringList{"export", p, "--format", "xml", "--out", "x"} << 2
                                               << "Unknown export format";
        QTest::newRow("latitude beyond the pole")
            << QStringList{"export", p, "--format", "camtrap-dp", "--lat", "95", "--lon", "1", "--out", "x"} << 2
            << "--lat";
        QTest::newRow("latitude without longitude")
            << QStringList{"export", p, "--format", "camtrap-dp", "--lat", "45", "--out", "x"} << 2 << "together";
        QTest::newRow("offset not a clock") << QStringList{"export", p, "--utc-offset", "CET", "--out", "x"} << 2
                                            << "--utc-offset";
        QTest::newRow("negative burst gap") << QStringList{"archive", p, "--target", "TARGET", "--burst-gap", "-1"}
                                            << 2 << "--burst-gap";
        QTest::newRow("mark: unknown category") << QStringList{"mark", "review", p} << 2 << "Unknown category \"review\"";
        QTest::newRow("mark: no photo named") << QStringList{"mark", "animal"} << 2 << "Name at least one";
        // The folder after the text file holds a photo that could be marked. One bad argument must
        // stop the whole command, which the count of marks in refusals() confirms.
        QTest::newRow("mark: a file that is no photo") << QStringList{"mark", "animal", p + "/notes.txt", p} << 1
                                                       << "Not a photo or clip: " + p + "/notes.txt";
        QTest::newRow("mark: a path that is not there") << QStringList{"mark", "--clear", p + "/gone.jpg"} << 1
                                                        << "Not found: " + p + "/gone.jpg";
    }

    // Nothing is written, moved or sorted when a command is refused.
    void refusals()
    {
        // Carries out one row and then checks that the command left no trace: nothing on stdout,
        // the photo in place, no target folder and no mark.
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, message);
        const QString photo = write_photo(QStringLiteral("a.png"));
        QVERIFY(test::write_file(QDir(m_photos).filePath(QStringLiteral("notes.txt")), "notes").size() > 0);
        const QString target = m_tmp->filePath(QStringLiteral("target"));
        args.replaceInStrings(QStringLiteral("PHOTOS"), m_photos);
        message.replace(QStringLiteral("PHOTOS"), m_photos);
        args.replaceInStrings(QStringLiteral("TARGET"), target);
        // The file is removed before its path becomes the expected message, since the row can pass
        // only if the program misses it.
        if (message == QLatin1String("MODEL")) {
            QVERIFY(QFile::remove(QDir(m_models).filePath(MODEL_FILE)));
            message = QDir(m_models).filePath(MODEL_FILE);
        }
        const Result r = cli(args);
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        QVERIFY(r.out.isEmpty());
        QVERIFY(QFileInfo::exists(photo));
        QVERIFY(!QFileInfo::exists(target));
        // A refusal may come before the cache has been made, and then there is nothing to look
        // into. Otherwise the marks table has to be there and empty; a table that cannot be read
        // gives -1 and fails.
        if (args.first() == QLatin1String("mark") && QFileInfo::exists(cache_db()))
            QCOMPARE(RawLabels(marks_path_for(cache_db())).count(), 0);
    }

    // Generated models with known outputs; the photo is 64x48 of R=200, G=120, B=40.
    void model_choice_data()
    {
        // The column "out" has two uses: with code 0 it is the end of the result line after the
        // path, otherwise a text to be found on stderr.
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");  // category,confidence; or a text on stderr
        QTest::newRow("default model") << QStringList() << 0 << "person,0.800";
        // Person 0.8 over an animal at 0.9 x the red plane's mean (0.7).
        QTest::newRow("YOLOv5 layout by name") << QStringList{"--model", "md5-style"} << 0 << "person,0.800";
        // A vehicle 0.75 beside an animal at the red plane's mean.
        QTest::newRow("YOLOv8 layout by file name") << QStringList{"--model", "v8-style.onnx"} << 0 << "vehicle,0.750";
        // FAMILIES is replaced by the row's models folder, so this is the model of the row above,
        // given by its full path instead of its name.
        QTest::newRow("by path") << QStringList{"--model", "FAMILIES/v8-style.onnx"} << 0 << "vehicle,0.750";
        QTest::newRow("unknown name") << QStringList{"--model", "megadetector"} << 1 << "Model \"megadetector\" not found";
        // MORE leads to a folder outside the models folder, so the file is found by path but then
        // refused for the shape of its output.
        QTest::newRow("refused layout") << QStringList{"--model", "MORE/odd-layout.onnx"} << 1
                                        << "Sorting failed: odd-layout.onnx: output 1 x 7 x 13";
    }
    void model_choice()
    {
        QFETCH(QStringList, options);
        QFETCH(int, code);
        QFETCH(QString, out);
        const QString photo = write_photo(QStringLiteral("a.png"));
        // Both extra models lie beside the default one in every row, so the first row also shows
        // that their presence does not change the default.
        for (const QString &name : {QStringLiteral("md5-style.onnx"), QStringLiteral("v8-style.onnx")})
            QVERIFY(QFile::copy(QDir(bw::test::test_models_dir()).filePath(QStringLiteral("families/") + name),
                                QDir(m_models).filePath(name)));
        options.replaceInStrings(QStringLiteral("FAMILIES"), m_models);
        options.replaceInStrings(QStringLiteral("MORE"), QDir(bw::test::test_models_dir()).filePath(QStringLiteral("more")));
        const Result r = cli(QStringList{QStringLiteral("sort")} + options + QStringList{m_photos});
        QCOMPARE(r.code, code);
        // With one photo, stdout is compared whole, so an additional line would fail as well.
        if (code == 0)
            QCOMPARE(r.out, photo + QLatin1Char(',') + out + QLatin1Char('\n'));
        else
            QVERIFY2(r.err.contains(out), qPrintable(r.err));
    }

    void models_lists_family_input_and_mapping()
    {
        for (const QString &name : {QStringLiteral("families/md5-style.onnx"), QStringLiteral("more/trees-only.onnx")})
            QVERIFY(QFile::copy(QDir(bw::test::test_models_dir()).filePath(name),
                                QDir(m_models).filePath(QFileInfo(name).fileName())));
        const Result r = cli({QStringLiteral("models")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // A heading and one line for each of three models. The check returns on a mismatch, which
        // protects the indexing below it.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], QStringLiteral("Models in %1:").arg(m_models));
        // Four animal classes are named and "+6" counts the rest, ten in all of the 80 COCO
        // classes. Only the start is compared, because more text follows on this line.
        QVERIFY2(lines[1].startsWith(QLatin1String("coco-yolox-s.onnx (default): YOLOX, input 416, 80 classes (names "
                                                    "from COCO); animal <- bird, cat, dog, horse +6 (sure from 0.55)")),
                 qPrintable(lines[1]));
        QCOMPARE(lines[2], QStringLiteral("md5-style.onnx: YOLOv5, input 320, 3 classes (names from model); animal <- "
                                          "animal; person <- person; vehicle <- vehicle"));
        // A model whose classes match no category is listed with the reason. It does not make the
        // command fail while others can be used; the exit code above is still 0.
        QVERIFY2(lines[3].startsWith(QLatin1String("trees-only.onnx: cannot be used: none of the classes")),
                 qPrintable(lines[3]));
    }

    // A stop asked for ends the run within 2 s whatever it is doing: loading
    // a model that never answers, or running one on a photo. Nothing of the
    // photo in flight is printed or kept.
    void signal_ends_a_run_within_two_seconds_data()
    {
        // The model decides where the program hangs: "endless.onnx" already while loading,
        // "endless-on-photos.onnx" only once it is given a photo. The models command loads too, so
        // it is stopped in the same way.
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("model");
        QTest::addColumn<int>("signal");
        QTest::newRow("sort, detecting, SIGTERM") << "sort" << "endless-on-photos.onnx" << int(SIGTERM);
        QTest::newRow("sort, detecting, SIGINT") << "sort" << "endless-on-photos.onnx" << int(SIGINT);
        QTest::newRow("sort, loading, SIGTERM") << "sort" << "endless.onnx" << int(SIGTERM);
        QTest::newRow("archive, detecting, SIGTERM") << "archive" << "endless-on-photos.onnx" << int(SIGTERM);
        QTest::newRow("models, SIGTERM") << "models" << "endless.onnx" << int(SIGTERM);
    }
    void signal_ends_a_run_within_two_seconds()
    {
#ifdef _WIN32
        QSKIP("signals are a POSIX matter; the window's Cancel covers Windows");
#else
        QFETCH(QString, command);
        QFETCH(QString, model);
        QFETCH(int, signal);
        add_model(QStringLiteral("hostile/") + model);
        write_photo(QStringLiteral("a.png"));
        QStringList args{command};
        // The models command takes neither a model nor a path; it comes to the endless model by
        // going through the folder.
        if (command != QLatin1String("models"))
            args << QStringLiteral("--model") << model << m_photos;
        if (command == QLatin1String("archive"))
            args << QStringLiteral("--target") << m_tmp->filePath(QStringLiteral("archive"));
        QProcess p;
        p.setProcessEnvironment(cli_environment());
        p.start(cli_program(), args);
        p.closeWriteChannel();
        QVERIFY(p.waitForStarted());
        // The program must still be running after 2.5 seconds. Had it ended by itself, the time
        // measured below would say nothing about the signal.
        QVERIFY2(!p.waitForFinished(2500), qPrintable(QString::fromUtf8(p.readAllStandardError())));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(::kill(pid_t(p.processId()), signal), 0);
        // The wait is longer than the 2 seconds allowed, so a slow stop fails further down with
        // the time it took instead of with a bare timeout.
        QVERIFY(p.waitForFinished(10000));
        const qint64 took = clock.elapsed();
        const QString err = QString::fromUtf8(p.readAllStandardError());
        // A process killed by the signal itself would count as a crash exit. A normal exit shows
        // that the program caught the signal and wound up on its own; its code is 130 for SIGTERM
        // and SIGINT alike.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY2(p.exitCode() == 130, qPrintable(QString::number(p.exitCode()) + QLatin1Char(' ') + err));
        QVERIFY2(took < 2000, qPrintable(QString::number(took)));
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()).contains(QLatin1String("a.png")), false);
        // The archive folder may or may not exist at the moment of the stop, but no file may lie
        // in it.
        QVERIFY(!QDir(m_tmp->filePath(QStringLiteral("archive"))).exists()
                || files_under(m_tmp->filePath(QStringLiteral("archive"))).isEmpty());
#endif
    }

    // A model that claims a giant input is refused from its declared sizes,
    // within an address space far smaller than that input would take.
    void giant_input_claims_are_refused_in_little_memory_data()
    {
        // In the last row the side is 4294967936, which is 2^32 + 640. Cut to 32 bits it would
        // become 640 and pass the limit of 2048, so the full number in the message shows that the
        // size was not cut before the check.
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("message");
        QTest::newRow("12000 px") << "input-12000.onnx" << "input 1 x 3 x 12000 x 12000: sides up to 2048 are accepted";
        QTest::newRow("imgsz 40000") << "imgsz-40000.onnx" << "imgsz [40000, 40000]: sides up to 2048 are accepted";
        QTest::newRow("2^32 + 640") << "input-2p32.onnx"
                                    << "input 1 x 3 x 4294967936 x 4294967936: sides up to 2048 are accepted";
    }
    void giant_input_claims_are_refused_in_little_memory()
    {
#ifdef _WIN32
        QSKIP("the address space is capped with the shell's ulimit");
#else
        QFETCH(QString, model);
        QFETCH(QString, message);
        // With the default model gone, the hostile one is alone in the folder and is taken without
        // --model.
        QVERIFY(QFile::remove(QDir(m_models).filePath(MODEL_FILE)));
        add_model(QStringLiteral("hostile/") + model);
        write_photo(QStringLiteral("a.png"));
        // Works like cli(), but goes through a shell that lowers its own limit on address space
        // first, since such a limit is inherited by the program it starts.
        const auto capped = [&](const QStringList &args) {
            QProcess p;
            p.setProcessEnvironment(cli_environment());
            // ulimit -v counts in units of 1024 bytes, so 3000000 is roughly 3 GB. The program's
            // path arrives as $0 and its arguments as "$@", so spaces in them need no quoting.
            // exec replaces the shell, which makes the exit status that of the CLI, and && keeps
            // it from running without the limit.
            p.start(QStringLiteral("/bin/sh"),
                    QStringList{QStringLiteral("-c"), QStringLiteral("ulimit -v 3000000 && exec \"$0\" \"$@\""),
                                cli_program()} + args);
            p.closeWriteChannel();
            if (!p.waitForFinished(120000))
                qFatal("brushwick-cli did not finish");
            return Result{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                          QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
        };
        Result r = capped({QStringLiteral("sort"), m_photos});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("Sorting failed: %1: %2").arg(model, message)), qPrintable(r.err));
        r = capped({QStringLiteral("models")});
        // The listing fails here because its one model cannot be used. The reason stands in the
        // list on stdout, while sort gives it on stderr.
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.contains(QStringLiteral("%1 (default): cannot be used: %1: %2").arg(model, message)),
                 qPrintable(r.out + r.err));
#endif
    }

    // Outputs of other element types are read; scores that are no
    // probabilities are refused, for the model or for the photo, never filed
    // as Empty. The photo is R=200, G=120, B=40.
    void hostile_models_data()
    {
        // A row describes one model from two sides: what sort makes of it and what models says
        // about it. The two have to agree, except for a fault that shows only on a photo.
        QTest::addColumn<QString>("model");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("sorted");  // the line on stdout, or a text on stderr
        QTest::addColumn<QString>("listed");  // what `models` says after the name
        QTest::newRow("double") << "double-out.onnx" << 0 << "person,0.800" << ": YOLOX, input 416, 80 classes";
        QTest::newRow("float16") << "half-out.onnx" << 0 << "person,0.800" << ": YOLOX, input 416, 80 classes";
        QTest::newRow("int64") << "int-out.onnx" << 1
                               << "Sorting failed: int-out.onnx: the output holds int64 values"
                               << ": cannot be used: int-out.onnx: the output holds int64 values";
        QTest::newRow("all NaN") << "nan-out.onnx" << 1
                                 << "Sorting failed: nan-out.onnx: on a blank image: the model gave a score that is not a number"
                                 << ": cannot be used: nan-out.onnx: on a blank image: the model gave a score that";
        QTest::newRow("score 25") << "score-25.onnx" << 1
                                  << "Sorting failed: score-25.onnx: on a blank image: the model gave the score 25;"
                                  << ": cannot be used: score-25.onnx: on a blank image: the model gave the score 25;";
        // Twice the red plane's mean: fine on a blank image, 1.4 on the photo.
        QTest::newRow("above 1 on the photo only") << "bright-overflow.onnx" << 0 << "unreadable,0.000"
                                                   << ": YOLOv8+, input 320, 3 classes";
    }
    void hostile_models()
    {
        QFETCH(QString, model);
        QFETCH(int, code);
        QFETCH(QString, sorted);
        QFETCH(QString, listed);
        // Again the default model makes way, so both commands pick the hostile one by themselves,
        // and the listing marks it as the default.
        QVERIFY(QFile::remove(QDir(m_models).filePath(MODEL_FILE)));
        add_model(QStringLiteral("hostile/") + model);
        const QString photo = write_photo(QStringLiteral("a.png"));
        Result r = cli({QStringLiteral("sort"), m_photos});
        QCOMPARE(r.code, code);
        // The run whose single photo got an invalid score still ends with code 0: the fault is
        // charged to the photo as unreadable, not to the model.
        if (code == 0)
            QCOMPARE(r.out, photo + QLatin1Char(',') + sorted + QLatin1Char('\n'));
        else
            QVERIFY2(r.err.contains(sorted), qPrintable(r.err));
        // Checks the reason given for that photo. The score is matched by its first digits only,
        // since the exact value depends on the mean of the picture as the model sees it.
        if (sorted.startsWith(QLatin1String("unreadable")))
            QVERIFY2(r.err.contains(QLatin1String("(the model gave no valid scores: the model gave the score 1.3")),
                     qPrintable(r.err));
        r = cli({QStringLiteral("models")});
        QVERIFY2(r.out.contains(model + QStringLiteral(" (default)") + listed), qPrintable(r.out));
    }

    // `models` remembers what it learnt between runs, but never past a change
    // of the model's labels file or content.
    void models_answers_follow_the_labels_file()
    {
        // The labels file is found by name: the model's full file name with ".labels.json" added.
        // Here it maps one of the model's four classes, so the listing shows deer alone.
        const QString species = add_model(QStringLiteral("more/species.onnx"));
        bw::test::write_file(species + QStringLiteral(".labels.json"), R"({"deer": "animal"})");
        Result r = cli({QStringLiteral("models")});
        QVERIFY2(r.out.contains(QLatin1String("species.onnx: YOLOv8+, input 320, 4 classes (names from model); "
                                              "animal <- deer\n")),
                 qPrintable(r.out));
        QVERIFY(QFileInfo::exists(QDir(data_dir()).filePath(QStringLiteral("model_facts.json"))));
        // The second run has the facts file of the first at hand and must still print the same
        // text.
        QCOMPARE(cli({QStringLiteral("models")}).out, r.out);

        // The model file is left untouched and only its labels change. An answer remembered for
        // the model alone would still lack the hiker.
        bw::test::write_file(species + QStringLiteral(".labels.json"), R"({"deer": "animal", "hiker": "person"})");
        r = cli({QStringLiteral("models")});
        QVERIFY2(r.out.contains(QLatin1String("animal <- deer; person <- hiker\n")), qPrintable(r.out));
    }

    // A model file replaced under the same name (even retrained to the same
    // size with its time set back), or another mode, must not serve the
    // results of the old one.
    void replaced_model_detects_again()
    {
        // The same command is run against a file that changes underneath it. The count of reused
        // results shows whether the cache noticed, and the score shows which model answered.
        write_photo(QStringLiteral("a.png"));
        const QString model = QDir(m_models).filePath(QStringLiteral("cam.onnx"));
        const QString families = QDir(bw::test::test_models_dir()).filePath(QStringLiteral("families/"));
        QVERIFY(QFile::copy(families + QStringLiteral("v8-style.onnx"), model));
        const QStringList sort{QStringLiteral("sort"), QStringLiteral("--model"), QStringLiteral("cam"), m_photos};
        Result r = cli(sort);
        QVERIFY2(r.out.endsWith(QLatin1String(",vehicle,0.750\n")), qPrintable(r.out + r.err));
        // Shows that the result is reused as long as nothing changes, without which the later "0
        // cached results reused" would prove nothing.
        r = cli(sort);
        QVERIFY2(r.err.contains(QLatin1String("1 cached results reused, 0 detected")), qPrintable(r.err));

        // Retrained in place: the same size, its time set back.
        const QDateTime time = QFileInfo(model).lastModified();
        // Filled in one block and written back in another, so the file is closed between reading
        // and writing.
        QByteArray bytes;
        {
            QFile f(model);
            QVERIFY(f.open(QIODevice::ReadOnly));
            bytes = f.readAll();
        }
        // The length is given because the bytes begin with zeros, at which a plain C string would
        // end. The search must find this score exactly once, or the replacement would change
        // something else in the model too.
        const QByteArray conf_075("\x00\x00\x40\x3f", 4);
        QCOMPARE(bytes.count(conf_075), 1);
        bytes.replace(conf_075, QByteArray("\x00\x00\x20\x3f", 4));  // 0.625
        {
            QFile f(model);
            // Opened for reading and writing, the file is not emptied first; an equal number of
            // bytes goes over the old ones, and the size stays the same.
            QVERIFY(f.open(QIODevice::ReadWrite));
            QCOMPARE(f.write(bytes), qint64(bytes.size()));
            QVERIFY(f.setFileTime(time, QFileDevice::FileModificationTime));
        }
        r = cli(sort);
        QVERIFY2(r.err.contains(QLatin1String("0 cached results reused, 1 detected")), qPrintable(r.err));
        QVERIFY2(!r.out.endsWith(QLatin1String(",vehicle,0.750\n")), qPrintable(r.out + r.err));

        // The old file has to go first, as QFile::copy() refuses to overwrite.
        QVERIFY(QFile::remove(model));
        QVERIFY(QFile::copy(families + QStringLiteral("md5-style.onnx"), model));
        r = cli(sort);
        QVERIFY2(r.err.contains(QLatin1String("0 cached results reused, 1 detected")), qPrintable(r.err));
        QVERIFY2(r.out.endsWith(QLatin1String(",person,0.800\n")), qPrintable(r.out + r.err));

        // The model is the same as in the run before, so it is the closer look alone that makes
        // the cached result unusable.
        r = cli(QStringList{QStringLiteral("sort"), QStringLiteral("--closer"), QStringLiteral("--model"),
                            QStringLiteral("cam"), m_photos});
        QVERIFY2(r.err.contains(QLatin1String("0 cached results reused, 1 detected")), qPrintable(r.err));
    }

    // A name may hold a line break and a terminal escape: printed, it stays on
    // its own line and can never fake one of ours.
    void names_never_fake_a_line()
    {
#ifdef _WIN32
        QSKIP("Windows names cannot hold line breaks");
#else
        // Printed raw, the line break would put a made-up summary at the start of a line, and the
        // escape sequence after it would clear a terminal.
        const QString fake = QStringLiteral("x\nArchive finished: 99 succeeded, 0 failed.\x1b[2J");
        write_photo(fake + QStringLiteral(".png"));
        // The same name is used for a file that cannot be read, so it passes through the messages
        // about unreadable photos as well as through the result lines.
        bw::test::write_file(QDir(m_photos).filePath(fake + QStringLiteral(".jpg")), "not an image");
        const QString target = m_tmp->filePath(QStringLiteral("target"));
        for (const QStringList &args : {QStringList{QStringLiteral("sort"), m_photos},
                                        QStringList{QStringLiteral("archive"), m_photos, QStringLiteral("--target"),
                                                    target, QStringLiteral("--include-empty")}}) {
            const Result r = cli(args);
            QVERIFY2(r.code == 0, qPrintable(r.err));
            // Both streams are split at line breaks, so a raw break in a name would leave the
            // made-up text at the start of a piece. Any remaining escape character fails too,
            // wherever it stands.
            for (const QString &line : (r.out + r.err).split(QLatin1Char('\n'))) {
                QVERIFY2(!line.startsWith(QLatin1String("Archive finished: 99")), qPrintable(r.out + r.err));
                QVERIFY2(!line.contains(QChar(0x1b)), qPrintable(line));
            }
            // The name must still be shown, with the line break written out as \x0a. Without this
            // check, leaving the name out altogether would pass.
            if (args.first() == QLatin1String("sort"))
                QVERIFY2((r.out + r.err).contains(QLatin1String("x\\x0aArchive finished: 99")), qPrintable(r.out + r.err));
        }
#endif
    }

    // What undo refuses, an export that would replace a photo and a folder the
    // scan cannot read are said and end with a non-zero code.
    void refusals_are_said_and_not_done_data()
    {
        // The first column picks the branch in the test. Code 3 belongs to runs that finished but
        // had something refused or failed; code 1 to the export that was turned down as a whole.
        QTest::addColumn<QString>("attack");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("said");
        QTest::newRow("undo after the card was formatted") << "reused name" << 3 << "0 reverted, 1 refused, 0 failed.";
        QTest::newRow("export over one of its photos") << "export over photo" << 1 << "which it is made from";
#ifndef _WIN32
        QTest::newRow("folder deeper than the system allows") << "deep folder" << 3
                                                              << "Archive finished: 1 succeeded, 1 failed.";
#endif
    }
    void refusals_are_said_and_not_done()
    {
        QFETCH(QString, attack);
        QFETCH(int, code);
        QFETCH(QString, said);
        const QString photo = write_photo(QStringLiteral("IMG_0001.png"));
        QFile original(photo);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray bytes = original.readAll();
        const QString target = m_tmp->filePath(QStringLiteral("target"));
        Result r;
        if (attack == QLatin1String("reused name")) {
            // The archive holds a copy of the first photo, and a new file then takes that photo's
            // name on the card. The copy may now be the last one of the old photo, so undo must
            // refuse to delete it, and the target still holds one file.
            QCOMPARE(cli({QStringLiteral("archive"), m_photos, QStringLiteral("--target"), target}).code, 0);
            bw::test::write_file(photo, "a new photo under the old name");
            r = cli({QStringLiteral("undo")});
            QCOMPARE(files_under(target).size(), 1);
        } else if (attack == QLatin1String("export over photo")) {
            r = cli({QStringLiteral("export"), m_photos, QStringLiteral("--out"), photo});
            QVERIFY(original.seek(0));
            QCOMPARE(original.readAll(), bytes);
        } else {
#ifndef _WIN32
            // Made level by level from the one before: no path this long can be named whole.
            int dir = ::open(QFile::encodeName(m_photos).constData(), O_RDONLY | O_DIRECTORY);
            // 22 levels of 200 characters come to more than 4400 bytes with their separators,
            // above Linux's limit of 4096 for a path. A single name stays under the limit of 255,
            // so each level can be made by itself.
            const QByteArray level(200, 'd');
            for (int depth = 0; depth < 22 && dir >= 0; ++depth) {
                ::mkdirat(dir, level.constData(), 0755);
                // The next level is opened relative to the current one before that one is closed.
                // If this fails, dir becomes negative, the loop ends and the check below reports
                // it.
                const int next = ::openat(dir, level.constData(), O_RDONLY | O_DIRECTORY);
                ::close(dir);
                dir = next;
            }
            QVERIFY(dir >= 0);
            // A photo is placed at the very bottom, so something would be lost if the folder were
            // passed over in silence. The photo at the top is the one success in the expected
            // summary.
            const int file = ::openat(dir, "IMG_0002.png", O_WRONLY | O_CREAT, 0644);
            QCOMPARE(::write(file, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
            ::close(file);
            ::close(dir);
            r = cli({QStringLiteral("archive"), m_photos, QStringLiteral("--target"), target, QStringLiteral("--move"),
                     QStringLiteral("--yes")});
            // Removed before the checks, because a failing check leaves the function at once and
            // the deep tree would stay behind. rm goes down step by step and needs to be given
            // just the topmost folder.
            QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), QDir(m_photos).filePath(QString::fromLatin1(level))});
#endif
        }
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(said), qPrintable(r.err));
    }

    // Marks made here are the window's: they win over every model's result,
    // outlive model and look switches, and come off with --clear.
    // A mark is the photo's, wherever the photo goes: the archive's copy and
    // its move carry it, an undo brings it back, a move outside the program
    // keeps it, and losing the whole cache loses none. Another photo put
    // under a marked name gets no mark.
    void marks_follow_the_photo()
    {
        const QString a = write_photo(QStringLiteral("a.png"));
        const QString b = write_photo(QStringLiteral("b.png"));
        const QString target = m_tmp->filePath(QStringLiteral("archive"));
        // Sorts a folder and returns the category printed for one file of it, or an empty string
        // when no line ends in that name. The line is cut at commas without regard to quotes, so
        // the paths used here must not contain any.
        const auto category_of = [&](const QString &folder, const QString &file) {
            const Result r = cli({QStringLiteral("sort"), folder});
            for (const QString &line : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                if (line.section(QLatin1Char(','), 0, 0).endsWith(QLatin1Char('/') + file))
                    return line.section(QLatin1Char(','), 1, 1);
            return QString();
        };
        Result r = cli({QStringLiteral("mark"), QStringLiteral("vehicle"), a});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // The second photo keeps its detected category, so the mark went to the one photo named
        // and not to the folder.
        QCOMPARE(category_of(m_photos, QStringLiteral("b.png")), QStringLiteral("person"));

        // The archive's copy.
        r = cli({QStringLiteral("archive"), m_photos, QStringLiteral("--target"), target});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        const QString copies = target + QStringLiteral("/Brushwicked");
        // The archive is sorted as if it were a card of its own. The copy has a new path there and
        // still comes out as vehicle.
        QCOMPARE(category_of(copies, QStringLiteral("a.png")), QStringLiteral("vehicle"));
        QCOMPARE(category_of(copies, QStringLiteral("b.png")), QStringLiteral("person"));
        // Cleared away so that the move below does not find the same photos already in the
        // archive.
        QVERIFY(QDir(target).removeRecursively());

        // The archive's move, and its undo.
        r = cli({QStringLiteral("archive"), m_photos, QStringLiteral("--target"), target, QStringLiteral("--move"),
                 QStringLiteral("--yes")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(!QFileInfo::exists(a));
        QCOMPARE(category_of(copies, QStringLiteral("a.png")), QStringLiteral("vehicle"));
        r = cli({QStringLiteral("undo")});
        QVERIFY2(r.code == 0, qPrintable(r.err + r.out));
        QVERIFY(QFileInfo::exists(a));
        // The photo is back under its old path, and the mark has made the way out and back with
        // it.
        QCOMPARE(category_of(m_photos, QStringLiteral("a.png")), QStringLiteral("vehicle"));

        // Moved by hand, under another name; then the cache destroyed.
        const QString elsewhere = m_tmp->filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QFile::rename(a, elsewhere + QStringLiteral("/renamed.png")));
        // Folder and name have both changed without the program's knowledge, so the mark can only
        // have been found through the photo itself.
        QCOMPARE(category_of(elsewhere, QStringLiteral("renamed.png")), QStringLiteral("vehicle"));
        QFile db(cache_db());
        // Opening with Truncate and writing random digits leaves a file that is no longer a
        // database. Marks are stored in a different file, which is not touched.
        QVERIFY(db.open(QIODevice::WriteOnly | QIODevice::Truncate));
        for (int i = 0; i < 64; ++i)
            db.write(QByteArray::number(QRandomGenerator::global()->generate64()).repeated(16));
        db.close();
        QCOMPARE(category_of(elsewhere, QStringLiteral("renamed.png")), QStringLiteral("vehicle"));

        // Another photo under the marked name is not the marked photo.
        QVERIFY(QFile::rename(b, a));
        // This path carried the mark at the start of the test and now holds the picture once
        // called b.png. A mark looked up by path alone would give vehicle.
        QCOMPARE(category_of(m_photos, QStringLiteral("a.png")), QStringLiteral("person"));
    }

    void marks_outlive_model_switches()
    {
        const QString a = write_photo(QStringLiteral("a.png"));
        const QString b = write_photo(QStringLiteral("sub/b.png"));
        // A second model whose answer for the same photos differs, vehicle at 0.750 against person
        // at 0.800, so a line of output tells which model gave it.
        QVERIFY(QFile::copy(QDir(bw::test::test_models_dir()).filePath(QStringLiteral("families/v8-style.onnx")),
                            QDir(m_models).filePath(QStringLiteral("v8-style.onnx"))));
        const QStringList sort{QStringLiteral("sort"), m_photos};
        Result r = cli({QStringLiteral("mark"), QStringLiteral("Animal"), a});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // The mark command confirms on stderr and leaves stdout empty. The category was typed with
        // a capital and comes back in lower case.
        QVERIFY(r.out.isEmpty());
        QVERIFY2(r.err.contains(QLatin1String("1 photos marked animal.")), qPrintable(r.err));

        // A photo marked before it was ever sorted is still detected once, and filed under its mark.
        r = cli(sort);
        // The mark replaces the category only: the 0.800 is the model's score for a person, now
        // shown beside animal.
        QCOMPARE(r.out, QStringLiteral("%1,animal,0.800\n%2,person,0.800\n").arg(a, b));
        QVERIFY2(r.err.contains(QLatin1String("0 cached results reused, 2 detected")), qPrintable(r.err));

        // Another model, then the closer look: detected anew, the mark stays.
        r = cli(QStringList{QStringLiteral("sort"), QStringLiteral("--model"), QStringLiteral("v8-style"), m_photos});
        QCOMPARE(r.out, QStringLiteral("%1,animal,0.750\n%2,vehicle,0.750\n").arg(a, b));
        r = cli(QStringList{QStringLiteral("sort"), QStringLiteral("--closer"), m_photos});
        QVERIFY2(r.err.contains(QLatin1String("0 cached results reused, 2 detected")), qPrintable(r.err));
        // Just the beginning is compared, because the score of the closer look is not fixed by
        // this test.
        QVERIFY2(r.out.startsWith(a + QStringLiteral(",animal,")), qPrintable(r.out));

        // Back to each earlier choice: nothing is detected again.
        for (const QStringList &options : {QStringList{}, QStringList{"--model", "v8-style"}, QStringList{"--closer"}}) {
            // Results are kept side by side for each model and mode. If a switch overwrote those
            // of the other choice, at least one of these three runs would have to detect again.
            r = cli(QStringList{QStringLiteral("sort")} + options + QStringList{m_photos});
            QVERIFY2(r.err.contains(QLatin1String("2 cached results reused, 0 detected")), qPrintable(r.err));
            QVERIFY2(r.out.startsWith(a + QStringLiteral(",animal,")), qPrintable(r.out));
        }

        // A folder marks every photo in it; --clear gives them back their results.
        r = cli({QStringLiteral("mark"), QStringLiteral("empty"), QDir(m_photos).filePath(QStringLiteral("sub"))});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        r = cli({QStringLiteral("mark"), QStringLiteral("--clear"), m_photos});
        // Both photos carry a mark at this point, a.png as animal and sub/b.png as empty through
        // its folder, and clearing the top folder reaches both.
        QVERIFY2(r.err.contains(QLatin1String("Marks cleared from 2 of 2 photos.")), qPrintable(r.err));
        r = cli(sort);
        QCOMPARE(r.out, QStringLiteral("%1,person,0.800\n%2,person,0.800\n").arg(a, b));
    }

    // Results go down a pipe as each photo is done, not all at the end; on
    // a terminal the bar tells the time left.
    void results_flow_and_the_bar_tells_the_time_left()
    {
        // Enough photos that the first lines can be read while later ones are still being worked
        // on.
        constexpr int N = 30;
        for (int i = 0; i < N; ++i)
            write_photo(QStringLiteral("p%1.png").arg(i, 2, 10, QLatin1Char('0')));
        // cli() would return only after the end, when early and late output can no longer be told
        // apart, so the process is run by hand. The environment is used a second time for the run
        // on a terminal.
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("APPDATA"), m_appdata);
        env.insert(QStringLiteral("BRUSHWICK_MODELS_DIR"), m_models);
        p.setProcessEnvironment(env);
        p.start(cli_program(), {QStringLiteral("sort"), m_photos, QStringLiteral("--low-priority")});
        QVERIFY(p.waitForReadyRead(120000));
        // Lines that had arrived at the first sign of output. Together with the rest they must
        // make up 30; if all 30 are here already, the results were held back to the end.
        const int first = p.readAllStandardOutput().count('\n');
        QVERIFY(p.waitForFinished(120000));
        QCOMPARE(p.exitCode(), 0);
        const int rest = p.readAllStandardOutput().count('\n');
        QCOMPARE(first + rest, N);
        QVERIFY2(first < N, "every result came at the end");

#ifdef _WIN32
        QSKIP("needs a pseudo-terminal from script(1)");
#else
        // script(1) runs a command on a pseudo-terminal, which the bar needs, as it is not drawn
        // into a pipe.
        const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
        if (script.isEmpty())
            QSKIP("needs script(1) for a terminal");
        // Cached now: a closer look detects again, slowly enough to draw the bar.
        QProcess t;
        t.setProcessEnvironment(env);
        // With -e, script passes on the exit code of the command, so the check below is about the
        // CLI; -q drops its own messages. The command is one string read by a shell, hence the
        // quotes around both paths. The recording goes to /dev/null, while the output still comes
        // through stdout.
        t.start(script, {QStringLiteral("-qec"),
                         QStringLiteral("'%1' sort '%2' --closer --low-priority").arg(cli_program(), m_photos),
                         QStringLiteral("/dev/null")});
        QVERIFY(t.waitForFinished(300000));
        const QString shown = QString::fromUtf8(t.readAllStandardOutput());
        QVERIFY2(t.exitCode() == 0, qPrintable(shown));
        // Looks for a redraw that begins with a carriage return and holds the bar, the count out
        // of 30, the speed and the time left in minutes and seconds.
        QVERIFY2(shown.contains(QRegularExpression(QStringLiteral("\\rSorting \\[[#.]+\\] \\d+/30  [0-9.]+ "
                                                                  "photos/s, \\d+:\\d\\d left"))),
                 qPrintable(shown));
#endif
    }

    void export_help_says_which_paths_are_full()
    {
        // Holds the wording about full paths in place, since someone passing a CSV on needs to
        // know that it shows where the photos lie.
        const Result r = cli({QStringLiteral("export"), QStringLiteral("--help")});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains(QLatin1String("The results CSV (csv) gives each photo's full path")), qPrintable(r.out));
        QVERIFY2(r.out.contains(QLatin1String("csv           the results CSV: file, category, confidence, full path")),
                 qPrintable(r.out));
    }

    void export_refuses_what_is_not_a_regular_file_data()
    {
        // A row names what stands at the output path; the test itself creates it there. The sets
        // differ because device nodes, FIFOs and these links are made with POSIX calls.
        QTest::addColumn<QString>("kind");
        QTest::newRow("a folder") << "folder";
#ifdef _WIN32
        QTest::newRow("a device name") << "device name";
#else
        QTest::newRow("a device node") << "device";
        QTest::newRow("a FIFO") << "fifo";
        QTest::newRow("a link to a file") << "link";
        QTest::newRow("a dangling link") << "dangling link";
#endif
    }

    // Nothing but a regular file is ever replaced by an export, and the
    // refusal names it before any photo is sorted.
    void export_refuses_what_is_not_a_regular_file()
    {
        QFETCH(QString, kind);
        write_photo(QStringLiteral("a.png"));
        QString out = m_tmp->filePath(QStringLiteral("out.csv"));
        // The file that the link in one row points to. An export that followed the link would
        // overwrite it, so its content is compared at the end of every row.
        const QString real = m_tmp->filePath(QStringLiteral("real.csv"));
        bw::test::write_file(real, "someone's own file");
        // On Windows a name such as NUL.csv means the device in spite of its ending, so that row
        // needs nothing created.
        if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkdir(out));
        else if (kind == QLatin1String("device name"))
            out = m_tmp->filePath(QStringLiteral("NUL.csv"));
#ifndef _WIN32
        const QByteArray name = QFile::encodeName(out);
        // Major 1, minor 3 is the null device on Linux. Making a node usually needs special
        // rights, so a failure skips the row instead of failing it.
        if (kind == QLatin1String("device") && ::mknod(name.constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            QSKIP("device nodes cannot be made here");
        if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(name.constData(), 0666), 0);
        if (kind == QLatin1String("link"))
            QCOMPARE(::symlink(QFile::encodeName(real).constData(), name.constData()), 0);
        // The link's target is relative and does not exist. Following it would create a new file
        // beside the link.
        if (kind == QLatin1String("dangling link"))
            QCOMPARE(::symlink("gone.csv", name.constData()), 0);
        // lstat() looks at the link itself instead of what it points to, so links can be compared
        // before and after like the other kinds.
        struct stat before {};
        QCOMPARE(::lstat(name.constData(), &before), kind == QLatin1String("device name") ? -1 : 0);
#endif

        const Result r = cli({QStringLiteral("export"), m_photos, QStringLiteral("--out"), out});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(out), qPrintable(r.err));
        QVERIFY2(r.err.contains(QLatin1String("not a regular file")), qPrintable(r.err));
        // The line that counts the photos belongs to the sort. Its absence shows that the output
        // path was checked first, before time was spent on detection.
        QVERIFY2(!r.err.contains(QLatin1String("photos in")), qPrintable(r.err));
        QVERIFY(r.out.isEmpty());
        QFile kept(real);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("someone's own file"));
#ifndef _WIN32
        struct stat after {};
        // Same mode and same inode mean that the very object is still there. A new file renamed
        // over it would carry another inode.
        QCOMPARE(::lstat(name.constData(), &after), 0);
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_ino, before.st_ino);
#endif
    }

    void cache_state_is_told_once_data()
    {
        // The word CACHE in the expected text is replaced by the real path in the test, which is
        // not known yet when the rows are made.
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("told");
        QTest::addColumn<QString>("filed");  // the category a marked photo is sorted under
        QTest::addColumn<int>("mark_code");  // a mark made afterwards
        // Marks are kept in a file of their own: none is lost with the cache.
        QTest::newRow("damaged") << "damaged" << "was damaged and has been set aside as CACHE.damaged-" << "vehicle" << 0;
        QTest::newRow("a later version's, readable")
            << "later" << "was written by a later version of Olvenar Brushwick. This version reads" << "vehicle" << 0;
        QTest::newRow("a later version's, not readable")
            << "later, results elsewhere" << "set aside as CACHE.newer-" << "vehicle" << 0;
    }

    // What became of the cache file is said once, naming the file; a later
    // version's cache is never half-read: its marks count or it is set aside.
    void cache_state_is_told_once()
    {
        QFETCH(QString, state);
        QFETCH(QString, told);
        QFETCH(QString, filed);
        QFETCH(int, mark_code);
        // The mark is made while the cache is still in order, so the cache and the marks file both
        // exist before the cache is spoilt.
        const QString a = write_photo(QStringLiteral("a.png"));
        Result r = cli({QStringLiteral("mark"), QStringLiteral("vehicle"), a});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        if (state == QLatin1String("damaged")) {
            // 8192 bytes of the letter x have no SQLite header, so the file cannot be opened as a
            // database.
            bw::test::write_file(cache_db(), QByteArray(8192, 'x'));
        } else {
            // Both later versions raise user_version to 2. In one the tables stay as they are and
            // can be read; in the other the results table is renamed, so this version does not
            // find what it looks for and sets the file aside.
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(cache_db()).constData(), &db), SQLITE_OK);
            const char *sql = state == QLatin1String("later") ? "PRAGMA user_version = 2"
                                                              : "ALTER TABLE model_results RENAME TO results_v2;"
                                                                "PRAGMA user_version = 2";
            QCOMPARE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        told.replace(QStringLiteral("CACHE"), cache_db());

        r = cli({QStringLiteral("sort"), m_photos});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.err.contains(told), qPrintable(r.err));
        // The mark gives the category and a fresh or kept detection gives 0.800, whatever became
        // of the cache.
        QCOMPARE(r.out, QStringLiteral("%1,%2,0.800\n").arg(a, filed));
        r = cli({QStringLiteral("mark"), QStringLiteral("empty"), a});
        // Marking works in all three states, as it does not depend on the spoilt file being
        // usable.
        QCOMPARE(r.code, mark_code);
        // Set aside once: the fresh cache is not set aside again. Read-only: said at every run.
        QCOMPARE(r.err.contains(told), state == QLatin1String("later"));
        if (mark_code != 0)
            QVERIFY2(r.err.contains(QLatin1String("Nothing was changed")), qPrintable(r.err));
    }

    // A mark whose commit fails for lack of room is an error with its
    // reason, and nothing claims it was stored.
    void mark_on_a_full_disk_fails()
    {
#ifdef _WIN32
        QSKIP("fills a small mounted file system, which Windows does not have");
#else
        bw::test::FullDisk disk;
        if (!disk.mounted())
            QSKIP("needs a small file system, which this system cannot mount here");
        // Moved before the first run, so cache and marks are created on the small disk, while the
        // photos stay in the ordinary temporary folder. init() sets the path anew for the next
        // row.
        m_appdata = disk.path() + QStringLiteral("/appdata");
        const QString a = write_photo(QStringLiteral("a.png"));
        Result r = cli({QStringLiteral("mark"), QStringLiteral("animal"), a});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // A connection kept open keeps the journal files, so only the commit needs room.
        ThumbCache held(cache_db());
        // Writing one result makes sure that this connection is truly in use and not merely
        // opened. It has to happen before the disk is filled.
        held.put_result(QStringLiteral("/x.jpg"), 1, 1.0, CAT_EMPTY, 0.0, {});
        disk.fill();

        r = cli({QStringLiteral("mark"), QStringLiteral("vehicle"), a});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QLatin1String("database or disk is full")), qPrintable(r.err));
        // The word "marked" is part of the success message; it must not appear beside the error.
        QVERIFY2(!r.err.contains(QLatin1String("marked")), qPrintable(r.err));
        // Room is given back before the marks are read, so the reading itself does not suffer from
        // the full disk.
        disk.release();
        // The earlier mark is still there: the failed change to vehicle was rolled back as a whole
        // and did not leave the photo without a mark.
        QCOMPARE(RawLabels(marks_path_for(cache_db())).category_of(a), QStringLiteral("animal"));
#endif
    }

    void help_for_every_command_data()
    {
        // The expected text is one telling piece of each help page, not the whole page, so wording
        // elsewhere can change freely.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("usage");
        QTest::newRow("overall") << QStringList{"--help"} << "brushwick-cli COMMAND";
        QTest::newRow("sort") << QStringList{"sort", "--help"} << "brushwick-cli sort [options] PATH...";
        QTest::newRow("archive") << QStringList{"archive", "--help"} << "--include-empty";
        QTest::newRow("undo") << QStringList{"undo", "--help"} << "brushwick-cli undo";
        QTest::newRow("export") << QStringList{"export", "--help"} << "--out <FILE>";
        // The formats and their lines come from the registry the program links.
        QTest::newRow("export formats") << QStringList{"export", "--help"} << export_formats_help(2);
        QTest::newRow("sort model options") << QStringList{"sort", "--help"} << "--closer";
        QTest::newRow("models") << QStringList{"models", "--help"} << "brushwick-cli models";
        QTest::newRow("mark") << QStringList{"mark", "--help"} << "brushwick-cli mark CATEGORY PATH... | --clear PATH...";
    }

    void help_for_every_command()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, usage);
        // Help that was asked for is a success: it exits with 0 and goes to stdout, unlike the
        // usage errors in refusals(), which leave stdout empty.
        const Result r = cli(args);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains(usage), qPrintable(r.out));
    }
};

// Supplies main() with a QCoreApplication, so no display is needed. The .moc file is included
// after it because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
