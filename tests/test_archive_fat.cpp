// Memory cards as they come: FAT, times kept to 2 seconds, names the same in
// any letter case. Archive and undo onto and from a card, and the cache after
// the card was taken out and put back. Needs mkfs.vfat and fusefat (the
// kernel here has no vfat) and FUSE; skipped without them.

#include "test_support.h"
#include "core/archive/archive.h"
#include "core/verdict/categories.h"
#include "core/media/scanner.h"
#include "core/store/thumbcache.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using namespace bw;

namespace {

// An unreadable or missing file gives an empty array, which can never equal a real 32-byte digest,
// so comparing with a sum taken earlier also catches a photo that has vanished.
QByteArray sha_of(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256) : QByteArray();
}

// Hidden files are listed too, so a leftover dot file shows up. QDirIterator promises no order,
// hence the sort: callers compare whole lists. A folder that does not exist gives an empty list.
QStringList files_below(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    out.sort();
    return out;
}

// False covers a program that cannot be started, one still running after 30 seconds, a crash and a
// nonzero exit code alike.
bool run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool is_mount_point(const QString &dir)
{
    QFile info(QStringLiteral("/proc/self/mountinfo"));
    if (!info.open(QIODevice::ReadOnly))
        return false;
    // mountinfo holds resolved paths, so the folder is made canonical first. The space on both
    // sides makes the match a whole field: a mount at /tmp/x/card2 does not count as /tmp/x/card.
    const QByteArray needle = ' ' + QFile::encodeName(QDir(dir).canonicalPath()) + ' ';
    return info.readAll().contains(needle);
}

// A FAT image mounted through fusefat for as long as it lives.
class FatCard {
public:
    // Construction can stop halfway without throwing, so a test has to ask ok() before it uses the
    // card. The mount folder is made first because there must be something to mount on.
    explicit FatCard(const QString &dir) : m_image(dir + QStringLiteral("/card.img")), m_mount(dir + QStringLiteral("/card"))
    {
        QDir().mkpath(m_mount);
        QFile image(m_image);
        // 32 << 20 is 33554432 bytes, 32 MiB. The image gets its full size before mkfs.vfat runs,
        // since the file system is laid out to fit the file.
        if (!image.open(QIODevice::WriteOnly) || !image.resize(32 << 20))
            return;
        image.close();
        m_ok = run(QStringLiteral("mkfs.vfat"), {m_image}) && mount();
    }
    // The image and the mount folder lie inside the test's temporary folder, so the card has to go
    // first. Tests declare the QTemporaryDir before the FatCard, and destruction in reverse order
    // takes care of that.
    ~FatCard() { unmount(); }

    bool ok() const { return m_ok; }
    QString path() const { return m_mount; }

    bool mount()
    {
        if (!run(QStringLiteral("fusefat"), {QStringLiteral("-o"), QStringLiteral("rw+"), m_image, m_mount}))
            return false;
        // A successful exit of fusefat is not taken as proof of a mount: the mount table is polled
        // up to 50 times, 100 ms apart, so about 5 seconds at the longest.
        for (int i = 0; i < 50 && !is_mount_point(m_mount); ++i)
            QThread::msleep(100);
        return is_mount_point(m_mount);
    }
    void unmount()
    {
        // Makes a second call harmless, and lets the destructor run after a failed setup or after
        // a test that unmounted the card itself.
        if (!is_mount_point(m_mount))
            return;
        // The exit code is ignored; the loop below watches the mount table instead and gives up
        // after about 5 seconds.
        run(QStringLiteral("fusermount"), {QStringLiteral("-u"), m_mount});
        for (int i = 0; i < 50 && is_mount_point(m_mount); ++i)
            QThread::msleep(100);
    }

private:
    QString m_image;
    QString m_mount;
    // Tells how construction went and nothing more: a later unmount() or mount() does not change
    // it, so a remount is judged by mount()'s own return value.
    bool m_ok = false;
};

// Photos with times that FAT cannot keep (odd seconds, milliseconds).
QList<PhotoRecord> write_photos(const QString &dir, int n)
{
    QList<PhotoRecord> out;
    for (int i = 0; i < n; ++i) {
        const QString path = QStringLiteral("%1/DCIM/100MEDIA/IMG_%2.JPG").arg(dir).arg(i + 1, 4, 10, QLatin1Char('0'));
        // Length and fill byte both depend on i (3000 times 'a', 3500 times 'b', and so on), so
        // photos mixed up with each other would show in their hashes.
        bw::test::write_file(path, QByteArray(3000 + 500 * i, char('a' + i)));
        QFile f(path);
        // setFileTime needs an open file. ReadWrite keeps the contents, whereas WriteOnly alone
        // would truncate the photo just written.
        f.open(QIODevice::ReadWrite);
        // The first photo gets second 1700000001, an odd one, plus 123 ms. The next falls on an
        // even second but still carries the 123 ms, so it cannot be kept exactly either.
        f.setFileTime(QDateTime::fromMSecsSinceEpoch(1700000001123LL + 1000 * i), QFileDevice::FileModificationTime);
        f.close();
        PhotoRecord r;
        r.path = QDir::toNativeSeparators(path);
        // Even indexes are CAT_EMPTY, so IMG_0001.JPG is archived under Empty. The test of the
        // taken name relies on this.
        r.category = i % 2 ? CAT_ANIMAL : CAT_EMPTY;
        out << r;
    }
    return out;
}

}  // namespace

class TestArchiveFat : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips the tests of the whole class. The list passed for mkfs.vfat
        // is searched in place of PATH, which often lacks the sbin folders for ordinary users.
        if (QStandardPaths::findExecutable(QStringLiteral("fusefat")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("mkfs.vfat"), {QStringLiteral("/sbin"), QStringLiteral("/usr/sbin")}).isEmpty()
            || !QFileInfo(QStringLiteral("/dev/fuse")).exists())
            QSKIP("needs fusefat, mkfs.vfat and /dev/fuse");
    }

    void archive_and_undo_with_a_card_data();
    void archive_and_undo_with_a_card();
    void taken_name_in_other_letter_case_is_never_replaced();
    void cache_knows_photos_after_the_card_comes_back();
    void names_a_card_refuses_are_explained_data();
    void names_a_card_refuses_are_explained();
};

// QtTest pairs this function with the test of the same name without _data and runs that once per
// row: copy and move, each in both directions.
void TestArchiveFat::archive_and_undo_with_a_card_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("onto_card");  // else from the card
    for (const QString &action : {ACTION_COPY, ACTION_MOVE}) {
        QTest::newRow(qPrintable(action + QStringLiteral(" from the card"))) << action << false;
        QTest::newRow(qPrintable(action + QStringLiteral(" onto the card"))) << action << true;
    }
}

// Nothing is refused or lost because the card rounded a copy's time.
void TestArchiveFat::archive_and_undo_with_a_card()
{
    QFETCH(QString, action);
    QFETCH(bool, onto_card);
    QTemporaryDir tmp;
    FatCard card(tmp.path());
    if (!card.ok())
        QSKIP("FUSE is not usable here");
    const QString logs = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("logs")));
    // Onto the card, the sources keep their milliseconds and the copies get rounded. From the
    // card, the sources were already rounded when they were written.
    const QString photos = onto_card ? tmp.filePath(QStringLiteral("local")) : card.path();
    const QString target = QDir::toNativeSeparators(onto_card ? card.path() + QStringLiteral("/archive")
                                                              : tmp.filePath(QStringLiteral("out")));
    const QList<PhotoRecord> records = write_photos(photos, 5);
    QHash<QString, QByteArray> sums;
    for (const PhotoRecord &r : records)
        sums.insert(r.path, sha_of(r.path));

    const ArchiveSummary s = archive(records, target, action, true, {}, {}, logs);
    QVERIFY2(s.fail.isEmpty(), qPrintable(failure_texts(s.fail).join(QLatin1Char('\n'))));
    QCOMPARE(s.ok, 5);
    const UndoSummary u = undo_latest(logs);
    QVERIFY2(u.failed.isEmpty(), qPrintable(failure_texts(u.failed).join(QLatin1Char('\n'))));
    QCOMPARE(u.reverted, 5);
    // The sums were taken under the original paths before the run, so after a move this holds only
    // if undo put each photo back under its old name.
    for (const PhotoRecord &r : records)
        QCOMPARE(sha_of(r.path), sums.value(r.path));
    QCOMPARE(files_below(target), QStringList{});
    // A double such as IMG_0001_001.JPG would make this six, even with the five originals intact.
    QCOMPARE(files_below(photos).filter(QStringLiteral(".JPG")).size(), 5);
}

// FAT treats IMG_0001.JPG and img_0001.jpg as one name: the name counts as
// taken, the file there stays as it was.
void TestArchiveFat::taken_name_in_other_letter_case_is_never_replaced()
{
    QTemporaryDir tmp;
    FatCard card(tmp.path());
    if (!card.ok())
        QSKIP("FUSE is not usable here");
    const QString logs = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("logs")));
    const QList<PhotoRecord> records = write_photos(tmp.filePath(QStringLiteral("local")), 2);
    // This is the spot where IMG_0001.JPG, the first of the two records, would go.
    const QString other = bw::test::write_file(card.path() + QStringLiteral("/archive/Brushwicked/Empty/img_0001.jpg"),
                                                "someone else's");
    const ArchiveSummary s = archive(records, card.path() + QStringLiteral("/archive"), ACTION_COPY, true, {}, {}, logs);
    QCOMPARE(s.ok, 2);
    QFile f(other);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("someone else's"));
    // The photo is not refused: it lands beside the other file with _001 added to its name, which
    // is why both count as ok above.
    QVERIFY(QFileInfo::exists(card.path() + QStringLiteral("/archive/Brushwicked/Empty/IMG_0001_001.JPG")));
    QVERIFY(undo_latest(logs).failed.isEmpty());
    QVERIFY(QFileInfo::exists(other));
}

// Taken out and put back, the card's photos have the same size and time, so
// their cached results are found instead of detected again.
void TestArchiveFat::cache_knows_photos_after_the_card_comes_back()
{
    QTemporaryDir tmp;
    FatCard card(tmp.path());
    if (!card.ok())
        QSKIP("FUSE is not usable here");
    write_photos(card.path(), 3);
    // The database lies outside the card, so it outlives the unmount.
    ThumbCache cache(tmp.filePath(QStringLiteral("cache.db")));
    // The records come from a scan, not from write_photos, so size and time are what the card
    // reports and not what was asked for when writing.
    const ScanResult before = scan_paths({card.path()});
    QCOMPARE(before.photos.size(), 3);
    for (const PhotoRecord &r : before.photos)
        cache.put_result(r.path, r.size, r.mtime, CAT_EMPTY, 0.0, {});

    card.unmount();
    // The same image comes back at the same path, so the lookup key of path, size and time can
    // match. A time that read back differently would miss the cache.
    QVERIFY(card.mount());
    const ScanResult after = scan_paths({card.path()});
    QCOMPARE(after.photos.size(), 3);
    for (const PhotoRecord &r : after.photos)
        QVERIFY2(cache.get_result(r.path, r.size, r.mtime).has_value(), qPrintable(r.path));
}

// The local file system has to accept these names, or the source photo could not be created at
// all.
void TestArchiveFat::names_a_card_refuses_are_explained_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("colon") << QStringLiteral("12:30.jpg");
    QTest::newRow("question mark") << QStringLiteral("why?.jpg");
    QTest::newRow("star") << QStringLiteral("a*b.jpg");
}

// The card refuses the name with the system's bare "Operation not permitted";
// the failure says which characters it cannot hold, and the folder made for
// the photo is not left behind empty.
void TestArchiveFat::names_a_card_refuses_are_explained()
{
    QFETCH(QString, name);
    QTemporaryDir tmp;
    FatCard card(tmp.path());
    if (!card.ok())
        QSKIP("FUSE is not usable here");
    const QString logs = QDir::toNativeSeparators(tmp.filePath(QStringLiteral("logs")));
    // An ordinary photo goes along to show that one refused name fails alone and does not stop the
    // run.
    PhotoRecord good;
    good.path = bw::test::write_file(tmp.filePath(QStringLiteral("local/good.jpg")), "good");
    good.category = CAT_ANIMAL;
    PhotoRecord odd;
    odd.path = bw::test::write_file(tmp.filePath(QStringLiteral("local/") + name), "odd");
    odd.category = CAT_UNREADABLE;
    const QString target = card.path() + QStringLiteral("/archive");
    const ArchiveSummary s = archive({good, odd}, target, ACTION_COPY, false, {}, {}, logs);
    QCOMPARE(s.ok, 1);
    QCOMPARE(s.fail.size(), 1);
    QCOMPARE(s.fail[0].path, odd.path);
    QVERIFY2(s.fail[0].reason.contains(name) && s.fail[0].reason.contains(QStringLiteral("\" * / : < > ? \\ |"))
                 && s.fail[0].reason.contains(QStringLiteral("dot or space at the end")),
             qPrintable(s.fail[0].reason));
    QVERIFY(!QFileInfo::exists(target + QStringLiteral("/Brushwicked/Unreadable")));
    QVERIFY(QFileInfo::exists(target + QStringLiteral("/Brushwicked/Animals/good.jpg")));
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestArchiveFat)
#include "test_archive_fat.moc"
