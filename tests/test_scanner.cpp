/*
 * Runs scan_paths on folders built in temporary directories and checks which files come back as
 * photos and clips, in which order, with which totals, and which are reported as skipped.
 * initTestCase writes one shared fixture before the other tests, and those that read it use abs()
 * to turn short names into the paths the scanner returns. Tests that need links, permissions,
 * exact times or unusual names build a folder of their own, so the shared fixture stays unchanged.
 * The rule that sorts names into photo, clip or neither is also tested alone, without files.
 */
#include "test_support.h"
#include "core/media/scanner.h"

#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <QtTest>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace bw;

namespace {

// The content is only the letter x repeated, so these files count as photos by their names and not
// by their image data. Callers do not create folders first; the helper they end in has to make
// missing parents.
void write_file(const QString &path, int bytes)
{
    bw::test::write_file(path, QByteArray(bytes, 'x'));
}

}  // namespace

class TestScanner : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, so the fixture is there for every slot and is removed at
    // the end.
    QTemporaryDir m_tmp;
    QString m_root;  // normalised form of the fixture's folder
    // Expected paths need native separators, because they are compared as plain strings with what
    // the scanner returns.
    QString abs(const QString &rel) const { return QDir::toNativeSeparators(m_root + QLatin1Char('/') + rel); }

private slots:
    void initTestCase();
    void sources_data();
    void sources();
    void relative_paths_are_made_absolute();
    void status_and_totals();
    void symlink_loop_terminates();
    void unreadable_folder_is_passed_over();
    void names_that_are_not_utf8_are_scanned();
    void plugin_photo_types_are_sorted_or_named();
    void media_kind_by_name_data();
    void media_kind_by_name();
};

// card/ holds photos in several letter cases, videos, other files and a
// nested folder; loose.png lies beside it.
void TestScanner::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    // Scanned paths come back normalised, so the expected ones must start from the same form.
    m_root = platform::normalize_path(m_tmp.path());
    write_file(abs(QStringLiteral("card/DCIM/IMG_0010.JPG")), 10);
    write_file(abs(QStringLiteral("card/DCIM/img_0002.jpg")), 20);
    write_file(abs(QStringLiteral("card/DCIM/100/deep/x.Tiff")), 30);
    write_file(abs(QStringLiteral("card/DCIM/_z.jpeg")), 40);
    // A name that is nothing but an extension: it is neither a photo nor listed as skipped.
    write_file(abs(QStringLiteral("card/DCIM/.jpg")), 50);
    write_file(abs(QStringLiteral("card/DCIM/notes.txt")), 60);
    write_file(abs(QStringLiteral("card/DCIM/CLIP.MP4")), 70);
    write_file(abs(QStringLiteral("card/DCIM/100/clip.m2ts")), 80);
    write_file(abs(QStringLiteral("loose.png")), 90);
    // Lies in an archive folder inside the card. Scanning the card must leave it out, while naming
    // that folder directly must find it.
    write_file(abs(QStringLiteral("card/DCIM/Brushwicked/Animals/IMG_0010.JPG")), 10);
}

void TestScanner::sources_data()
{
    QTest::addColumn<QStringList>("given");     // relative to the fixture folder
    QTest::addColumn<QStringList>("expected");  // photo and clip paths, in the expected order
    QTest::addColumn<int>("videos");
    QTest::addColumn<QStringList>("skipped");  // files found that are not sorted

    // Sorted by the whole path and by character code, not by alphabet: "1" (49), "C" (67), "I"
    // (73), "_" (95), "i" (105). That is why _z.jpeg stands between the two IMG names.
    const QStringList card = {QStringLiteral("card/DCIM/100/clip.m2ts"), QStringLiteral("card/DCIM/100/deep/x.Tiff"),
                              QStringLiteral("card/DCIM/CLIP.MP4"),      QStringLiteral("card/DCIM/IMG_0010.JPG"),
                              QStringLiteral("card/DCIM/_z.jpeg"),       QStringLiteral("card/DCIM/img_0002.jpg")};
    const QStringList notes = {QStringLiteral("card/DCIM/notes.txt")};  // ".jpg" is hidden, not named
    QTest::newRow("folder") << QStringList{QStringLiteral("card")} << card << 2 << notes;
    // The trailing slash disappears in normalising, so both entries mean the same folder and
    // nothing is counted twice.
    QTest::newRow("folder twice") << QStringList{QStringLiteral("card"), QStringLiteral("card/")} << card << 2 << notes;
    // The file is met by name and again inside its folder, but is listed once and in its sorted
    // place.
    QTest::newRow("file then its folder")
        << QStringList{QStringLiteral("card/DCIM/img_0002.jpg"), QStringLiteral("card")} << card << 2 << notes;
    // loose.png is given first and still comes last, since the result is sorted as a whole and not
    // for each source.
    QTest::newRow("folder and loose file")
        << QStringList{QStringLiteral("loose.png"), QStringLiteral("card/DCIM")}
        << QStringList(card) + QStringList{QStringLiteral("loose.png")} << 2 << notes;
    // Clips stand in the same list as photos; video_count tells how many of the entries are clips.
    QTest::newRow("video twice") << QStringList{QStringLiteral("card/DCIM/CLIP.MP4"), QStringLiteral("card/DCIM/CLIP.MP4")}
                                 << QStringList{QStringLiteral("card/DCIM/CLIP.MP4")} << 1 << QStringList{};
    QTest::newRow("dot-only name, other type")
        << QStringList{QStringLiteral("card/DCIM/.jpg"), QStringLiteral("card/DCIM/notes.txt")} << QStringList{} << 0 << notes;
    // Paths that do not exist, and an empty one, add nothing to either list and do not stop the
    // scan.
    QTest::newRow("missing paths") << QStringList{QStringLiteral("nope"), QStringLiteral("card/none.jpg"), QString()}
                                   << QStringList{} << 0 << QStringList{};
    QTest::newRow("nothing given") << QStringList{} << QStringList{} << 0 << QStringList{};
    QTest::newRow("own archive given by name")
        << QStringList{QStringLiteral("card/DCIM/Brushwicked")}
        << QStringList{QStringLiteral("card/DCIM/Brushwicked/Animals/IMG_0010.JPG")} << 0 << QStringList{};
}

void TestScanner::sources()
{
    QFETCH(QStringList, given);
    QFETCH(QStringList, expected);
    QFETCH(int, videos);
    QFETCH(QStringList, skipped);

    QStringList paths;
    // An empty path is passed on empty. Joined to the root it would name the fixture folder itself
    // and scan all of it.
    for (const QString &g : given)
        paths << (g.isEmpty() ? g : m_root + QLatin1Char('/') + g);
    const ScanResult r = scan_paths(paths);

    QStringList got;
    qint64 bytes = 0;
    for (const PhotoRecord &p : r.photos) {
        got << p.path;
        bytes += p.size;
        // A scan only finds files; category and confidence stay unset.
        QVERIFY(!p.category && !p.max_conf);
    }
    QStringList want;
    for (const QString &e : expected)
        want << abs(e);
    QCOMPARE(got, want);
    QCOMPARE(r.video_count, videos);
    // The total covers photos and clips but no skipped files. For the "folder" row it is 80 + 30 +
    // 70 + 10 + 40 + 20 = 250, without the 60 bytes of notes.txt.
    QCOMPARE(r.total_bytes, bytes);
    QStringList not_sorted;
    for (const QString &e : skipped)
        not_sorted << abs(e);
    QCOMPARE(r.skipped, not_sorted);
}

// The photo types of Qt's image plugins are sorted where the plugin is
// installed (WebP comes with the image formats plugins); where it is not, the
// file is named among those not sorted, never passed over in silence.
void TestScanner::plugin_photo_types_are_sorted_or_named()
{
    QTemporaryDir dir;
    const QString root = platform::normalize_path(dir.path());
    const QStringList names = {QStringLiteral("a.WEBP"), QStringLiteral("b.heic"), QStringLiteral("c.ico")};
    for (const QString &name : names)
        write_file(root + QLatin1Char('/') + name, 10);
    const ScanResult r = scan_paths({root});
    const QList<QByteArray> formats = QImageReader::supportedImageFormats();
    // Runs parallel to names. What is expected follows from the plugins found at run time, so the
    // test also holds where HEIC cannot be read.
    const QList<bool> readable = {formats.contains("webp"), formats.contains("heic"), false};  // icons are no photos
    QStringList sorted, named;
    for (int i = 0; i < names.size(); ++i)
        (readable[i] ? sorted : named) << root + QLatin1Char('/') + names[i];
    QStringList got;
    for (const PhotoRecord &p : r.photos)
        got << p.path;
    QCOMPARE(got, sorted);
    QCOMPARE(r.skipped, named);
    // The scanner's extensions carry a leading dot, while Qt's format names do not.
    QCOMPARE(photo_extensions().contains(QStringLiteral(".webp")), bool(readable[0]));
#ifndef _WIN32
    // The Debian build ships the WebP plugin: a missing one is a broken set-up here.
    QVERIFY(readable[0]);
#endif
}

void TestScanner::relative_paths_are_made_absolute()
{
    // The current folder belongs to the whole process. It is put back before the first check on
    // the result, because a failing check leaves the function at once and later tests would start
    // from the wrong place.
    const QString old = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_tmp.path() + QStringLiteral("/card")));
    const ScanResult r = scan_paths({QStringLiteral("DCIM/../DCIM/./IMG_0010.JPG"), QStringLiteral("./DCIM//100")});
    QDir::setCurrent(old);
    // The first path reduces to card/DCIM/IMG_0010.JPG and the second to card/DCIM/100, which
    // holds a clip and a photo: three entries.
    QCOMPARE(r.photos.size(), 3);
    QCOMPARE(r.photos[0].path, abs(QStringLiteral("card/DCIM/100/clip.m2ts")));
    QCOMPARE(r.photos[1].path, abs(QStringLiteral("card/DCIM/100/deep/x.Tiff")));
    QCOMPARE(r.photos[2].path, abs(QStringLiteral("card/DCIM/IMG_0010.JPG")));
    QCOMPARE(r.video_count, 1);
}

void TestScanner::status_and_totals()
{
#ifdef _WIN32
    QSKIP("sets nanosecond times with a POSIX call");
#else
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a.jpg"));
    write_file(a, 1234);
    // The first entry is the access time and the second the modification time; only the second is
    // checked.
    const timespec times[2] = {{1600000000, 0}, {1600000000, 123456789}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(a).constData(), times, 0), 0);
    // A link whose target is gone is not a photo, and stops nothing.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone.jpg")), dir.filePath(QStringLiteral("dangling.jpg"))));

    const ScanResult r = scan_paths({dir.path()});
    QCOMPARE(r.photos.size(), 1);
    QCOMPARE(r.photos[0].size, qint64(1234));
    // QCOMPARE allows doubles a relative difference of about 1e-12, here some 0.0016 s. A time cut
    // to whole seconds would be 0.123 s off and fail.
    QCOMPARE(r.photos[0].mtime, 1600000000.0 + 123456789 * 1e-9);
    QCOMPARE(r.total_bytes, qint64(1234));
#endif
}

void TestScanner::symlink_loop_terminates()
{
    QTemporaryDir dir;
    write_file(dir.filePath(QStringLiteral("top/sub/a.jpg")), 5);
    // sub/up points back at top; a followed link would recurse for ever.
    if (!QFile::link(dir.filePath(QStringLiteral("top")), dir.filePath(QStringLiteral("top/sub/up"))))
        QSKIP("symbolic links are not available");
    // Unlike the link to a folder above, a link to a file is taken, so a.jpg is found twice under
    // two paths.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("top/sub/a.jpg")), dir.filePath(QStringLiteral("top/b.jpg"))));

    const ScanResult r = scan_paths({dir.filePath(QStringLiteral("top"))});
    // A link to a file counts as its target, under the link's own path.
    QCOMPARE(r.photos.size(), 2);
    QVERIFY(r.photos[0].path.endsWith(QDir::toNativeSeparators(QStringLiteral("top/b.jpg"))));
    QVERIFY(r.photos[1].path.endsWith(QDir::toNativeSeparators(QStringLiteral("top/sub/a.jpg"))));
}

void TestScanner::unreadable_folder_is_passed_over()
{
#ifdef _WIN32
    QSKIP("uses POSIX permissions");
#else
    QTemporaryDir dir;
    write_file(dir.filePath(QStringLiteral("open/a.jpg")), 5);
    write_file(dir.filePath(QStringLiteral("shut/b.jpg")), 5);
    const QByteArray shut = QFile::encodeName(dir.filePath(QStringLiteral("shut")));
    // Mode 0 forbids both listing and entering the folder, so b.jpg must stay unseen.
    QVERIFY(::chmod(shut.constData(), 0) == 0);

    // Permissions do not restrict root, so root scans from a child running as "nobody".
    int photos = -1;
    if (::geteuid() != 0) {
        photos = int(scan_paths({dir.path()}).photos.size());
    } else {
        // QTemporaryDir makes its folder accessible to the owner only, so "nobody" needs these
        // wider modes to reach open/a.jpg.
        const std::pair<QString, mode_t> modes[] = {
            {dir.path(), 0755}, {dir.filePath(QStringLiteral("open")), 0755}, {dir.filePath(QStringLiteral("open/a.jpg")), 0644}};
        for (const auto &[path, mode] : modes)
            QVERIFY(::chmod(QFile::encodeName(path).constData(), mode) == 0);
        int fds[2];
        QVERIFY(::pipe(fds) == 0);
        // The change of user is made in a child because the parent must stay root for the clean-up
        // and the remaining tests.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        // The group is given up before the user, since without root rights the group could no
        // longer be changed. If either step fails, n stays -1 and the final check fails. _exit
        // skips the destructors and exit handlers inherited from the parent, which would otherwise
        // delete the folder under it.
        if (child == 0) {
            int n = -1;
            if (::setgid(65534) == 0 && ::setuid(65534) == 0)
                n = int(scan_paths({dir.path()}).photos.size());
            (void)::write(fds[1], &n, sizeof n);
            ::_exit(0);
        }
        ::close(fds[1]);
        // The parent has closed its own write end, so a child that dies without writing ends this
        // read instead of blocking it.
        QCOMPARE(::read(fds[0], &photos, sizeof photos), ssize_t(sizeof photos));
        ::close(fds[0]);
        ::waitpid(child, nullptr, 0);
    }
    ::chmod(shut.constData(), 0755);
    // Checked only after the mode is restored, so that even a failure leaves a folder that can be
    // deleted. The one photo is open/a.jpg.
    QCOMPARE(photos, 1);
#endif
}

void TestScanner::names_that_are_not_utf8_are_scanned()
{
#ifdef _WIN32
    QSKIP("Windows names are UTF-16");
#else
    // An old camera's Latin-1 "café.jpg" in a Latin-1 folder: the byte 0xE9
    // alone is not UTF-8, and Qt's listings leave such names out.
    QTemporaryDir dir;
    // Declared after dir and so destroyed before it, while the folder still exists.
    const bw::test::TreeRemover cleanup(dir.path());
    write_file(dir.filePath(QStringLiteral("fine.jpg")), 5);
    const QByteArray folder = QFile::encodeName(dir.path()) + "/d\xe9p\xf4t";
    // Made with POSIX calls on raw bytes, so that no conversion from QString can alter the names.
    QCOMPARE(::mkdir(folder.constData(), 0755), 0);
    const QByteArray raw = folder + "/caf\xe9.jpg";
    const int fd = ::open(raw.constData(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, "1234567", 7), ssize_t(7));
    ::close(fd);

    // Two rounds: the scan finds the file through its folder, then gets it by name in the escaped
    // form that from_native gives.
    for (const QString &given : {dir.path(), platform::from_native(raw)}) {
        const ScanResult r = scan_paths({given});
        const bool whole = given == dir.path();
        QCOMPARE(r.photos.size(), whole ? 2 : 1);
        // First in both rounds, as its folder's name starts with "d" and sorts before fine.jpg.
        const PhotoRecord &latin = r.photos.first();
        QCOMPARE(platform::native_path(latin.path), raw);
        QCOMPARE(latin.size, qint64(7));
        // 5 bytes of fine.jpg plus 7 of the Latin-1 file, or the 7 alone.
        QCOMPARE(r.total_bytes, whole ? 12 : 7);
    }
#endif
}

void TestScanner::media_kind_by_name_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("kind");
    const int none = int(MediaKind::None), photo = int(MediaKind::Photo), clip = int(MediaKind::Clip);
    QTest::newRow("photo, any case") << "/card/DCIM/IMG_0001.JpG" << photo;
    QTest::newRow("clip") << "/card/DCIM/CLIP_0001.MP4" << clip;
    QTest::newRow("only a leading dot") << "/card/.jpg" << none;
    // Leading dots do not start an extension: after them only the bare name "mp4" is left.
    QTest::newRow("leading dots") << "/card/..mp4" << none;
    // Only the part after the last slash counts, so the folder's ".jpg" must not make "notes" a
    // photo.
    QTest::newRow("dot in a folder") << "/card/trip.jpg/notes" << none;
    QTest::newRow("other last extension") << "/card/IMG_0001.jpg.txt" << none;
    QTest::newRow("bare name") << "IMG_0001.png" << photo;
}

// The scanner, the clip decoder and the folder picker share this rule; the
// picker used to count "..jpg" as a photo the scan would never sort.
void TestScanner::media_kind_by_name()
{
    QFETCH(QString, path);
    QFETCH(int, kind);
    // None of these paths needs to exist; the kind follows from the text alone.
    QCOMPARE(int(media_kind(path)), kind);
}

QTEST_GUILESS_MAIN(TestScanner)
#include "test_scanner.moc"
