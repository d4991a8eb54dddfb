/*
 * Tests the platform layer: mount table parsing, path normalisation, file status, byte-exact file
 * names, and handing files and addresses to the desktop. Table-driven tests come in pairs, where a
 * _data slot fills the rows and the slot it is named after runs once for each row. The mount
 * parsers read a fixed text, MOUNTINFO, so their results do not depend on the drives of the
 * machine. The file manager test starts a bus daemon of its own and registers a fake service on
 * it, so the request is caught inside the test process; this works only if the bus address is set
 * before the session bus is first used.
 */
#include "platform/platform.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

using namespace bw;
using namespace bw::platform;

// Qt Test runs these slots in the order of declaration. The one that changes the bus address of
// the whole process comes last, so the others run with the environment as it was.
class TestPlatform : public QObject {
    Q_OBJECT

private slots:
    void removable_mounts();
    void user_mount_points();
    void unescape_data();
    void unescape();
    void normalize_data();
    void normalize();
    void file_status_of_missing_file();
    void refuses_to_open_non_web_addresses_data();
    void refuses_to_open_non_web_addresses();
    void drive_roots_start_with_root_and_home();
    void native_names_data();
    void native_names();
    void show_in_folder_asks_the_file_manager();
};

// Stands in for the desktop's file manager on a bus of the test's own.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Grows with each request and is never cleared, so its size also shows whether a later,
    // refused request still reached the bus.
    QStringList shown;
public slots:
    // Called through D-Bus, where the slot's name and its parameter types, a string list and a
    // string, form the method's signature. Changing either would stop a caller's request from
    // matching.
    void ShowItems(const QStringList &uris, const QString &startup_id)
    {
        Q_UNUSED(startup_id);
        shown << uris;
    }
};

namespace {

// Captured from a desktop with a USB card reader (sdb1, mounted twice and once
// as a bind of a subfolder), an SD slot (mmcblk0p1) and an internal disk.
const char *const MOUNTINFO =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
    "23 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "30 22 8:1 / /boot/efi rw,relatime shared:30 - vfat /dev/sda1 rw,fmask=0077\n"
    "41 22 0:35 / /mnt/auto rw,relatime shared:40 - autofs systemd-1 rw,fd=52\n"
    "42 22 8:3 / /mnt/data rw,relatime shared:41 - ext4 /dev/sda3 rw\n"
    "90 22 8:17 / /media/ann/SD\\040CARD rw,nosuid,nodev,relatime shared:60 - exfat /dev/sdb1 rw,uid=1000\n"
    "91 22 8:17 / /srv/again rw,relatime shared:60 - exfat /dev/sdb1 rw\n"
    "92 22 8:17 /DCIM /srv/bind rw,relatime shared:60 - exfat /dev/sdb1 rw\n"
    "95 22 179:1 / /run/media/ann/3031-6162 rw,nosuid shared:70 master:2 - vfat /dev/mmcblk0p1 rw\n"
    "malformed line without separator\n";

}  // namespace

// Two of the table's mounts come out. /dev/sdb1 is mounted three times but gives one drive, at its
// first mount point, and the card in mmcblk0p1 gives the other.
void TestPlatform::removable_mounts()
{
    // No mount line names the whole disk /dev/sdb, so that entry must add no drive.
    const QSet<QString> removable = {QStringLiteral("/dev/sdb"), QStringLiteral("/dev/sdb1"),
                                     QStringLiteral("/dev/mmcblk0p1")};
    // sda3 has a label but is not in the removable set, so a label alone must not make it a drive.
    // mmcblk0p1 has none, which leads to the fallback text "Removable" below.
    const QHash<QString, QString> labels = {{QStringLiteral("/dev/sdb1"), QStringLiteral("SD CARD")},
                                            {QStringLiteral("/dev/sda3"), QStringLiteral("data")}};
    const QList<RemovableDrive> drives =
        linux_mounts::parse_removable_mounts(QString::fromLatin1(MOUNTINFO), removable, labels);
    QCOMPARE(drives.size(), 2);
    // The space in the path comes from the \040 in the table: octal 40 is 32, a space.
    QCOMPARE(drives[0].display, QStringLiteral("SD CARD (/media/ann/SD CARD)"));
    QCOMPARE(drives[0].root, QStringLiteral("/media/ann/SD CARD"));
    QCOMPARE(drives[1].display, QStringLiteral("Removable (/run/media/ann/3031-6162)"));
    QCOMPARE(drives[1].root, QStringLiteral("/run/media/ann/3031-6162"));

    // With no removable devices, or with an empty table, the result is an empty list, whatever the
    // labels say.
    QVERIFY(linux_mounts::parse_removable_mounts(QString::fromLatin1(MOUNTINFO), {}, labels).isEmpty());
    QVERIFY(linux_mounts::parse_removable_mounts(QString(), removable, labels).isEmpty());
}

// Here the table alone decides, with no set of removable devices, so the internal disk at
// /mnt/data is listed too. The autofs entry at /mnt/auto is not, though it lies right beside it.
// The order is that of the table.
void TestPlatform::user_mount_points()
{
    QCOMPARE(linux_mounts::parse_user_mount_points(QString::fromLatin1(MOUNTINFO)),
             (QStringList{QStringLiteral("/mnt/data"), QStringLiteral("/media/ann/SD CARD"),
                          QStringLiteral("/run/media/ann/3031-6162")}));
}

void TestPlatform::unescape_data()
{
    // Chooses the parser: udev labels write a byte as \x and two hex digits, mountinfo as a
    // backslash and three octal digits.
    QTest::addColumn<bool>("udev");
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("udev space") << true << "SD\\x20CARD" << "SD CARD";
    // The two escapes are the bytes of one UTF-8 character, so they must be put together before
    // decoding; taken one at a time they would give two wrong characters.
    QTest::newRow("udev utf-8 bytes") << true << "K\\xc3\\xa4fer" << QStringLiteral("K\u00e4fer");
    QTest::newRow("udev plain") << true << "NIKON" << "NIKON";
    // An escape that lacks a digit is kept as it stands, neither dropped nor read past the end of
    // the text.
    QTest::newRow("udev cut escape") << true << "A\\x2" << "A\\x2";
    QTest::newRow("mountinfo space") << false << "/media/a\\040b" << "/media/a b";
    // Octal 134 is 64 + 24 + 4 = 92, the backslash itself.
    QTest::newRow("mountinfo backslash") << false << "/x\\134y" << "/x\\y";
    QTest::newRow("mountinfo cut escape") << false << "/x\\04" << "/x\\04";
}

void TestPlatform::unescape()
{
    QFETCH(bool, udev);
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(udev ? linux_mounts::unescape_udev_label(in) : linux_mounts::unescape_mountinfo(in), out);
}

void TestPlatform::normalize_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("relative_to_cwd");  // expected, relative to the current folder
    QTest::newRow("relative") << "a/b.jpg" << "a/b.jpg";
    // The ".." cancels "a" and both single dots vanish, which leaves b/c.jpg.
    QTest::newRow("dot and dot-dot") << "./a/../b/./c.jpg" << "b/c.jpg";
    QTest::newRow("doubled separators") << "a//b///c" << "a/b/c";
    QTest::newRow("trailing separator") << "a/b/" << "a/b";
    QTest::newRow("keeps letter case") << "DCIM/IMG_1.JPG" << "DCIM/IMG_1.JPG";
}

void TestPlatform::normalize()
{
    QFETCH(QString, in);
    QFETCH(QString, relative_to_cwd);
    const QString expected = QDir::toNativeSeparators(QDir::currentPath() + QLatin1Char('/') + relative_to_cwd);
    QCOMPARE(normalize_path(in), expected);
    // Normalising a normalised path must change nothing, so a path can pass through more than
    // once.
    QCOMPARE(normalize_path(expected), expected);
#ifndef _WIN32
    // Linux file systems tell letter cases apart, so keys must too.
    QCOMPARE(path_key(expected), expected);
#else
    // Slash direction and letter case both differ here, yet the two spellings must share one key.
    QCOMPARE(path_key(QStringLiteral("E:/DCIM/a.JPG")), path_key(QStringLiteral("e:\\dcim\\A.jpg")));
#endif
}

void TestPlatform::file_status_of_missing_file()
{
    QTemporaryDir dir;
    QVERIFY(!file_status(dir.filePath(QStringLiteral("missing.jpg"))));
    QFile f(dir.filePath(QStringLiteral("x.jpg")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("12345");
    // QFile buffers its writes; closing puts the 5 bytes on disk before the size is read.
    f.close();
    const auto st = file_status(f.fileName());
    QVERIFY(st);
    QCOMPARE(st->size, qint64(5));
    // Qt gives the time in whole milliseconds while mtime is a double in seconds, so up to 2 ms of
    // difference is allowed.
    QVERIFY(qAbs(st->mtime - QFileInfo(f.fileName()).lastModified().toMSecsSinceEpoch() / 1000.0) < 0.002);
}

void TestPlatform::refuses_to_open_non_web_addresses_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("file url") << "file:///etc/passwd";
    QTest::newRow("plain path") << "/usr/bin/env";
    QTest::newRow("javascript") << "javascript:alert(1)";
    // A program started with this text as its argument could take it for an option.
    QTest::newRow("option-like") << "--help";
    QTest::newRow("empty") << "";
}

// Only the refusals are checked: a success would open a browser.
void TestPlatform::refuses_to_open_non_web_addresses()
{
    QFETCH(QString, url);
    QVERIFY(!open_url(url));
    QTemporaryDir dir;
    QVERIFY(!open_folder(dir.filePath(QStringLiteral("missing"))));
    QVERIFY(!open_folder(QString()));
}

void TestPlatform::drive_roots_start_with_root_and_home()
{
    QStringList roots = drive_roots();
    QVERIFY(!roots.isEmpty());
#ifndef _WIN32
    QCOMPARE(roots.value(0), QStringLiteral("/"));
    QVERIFY(roots.contains(QDir::homePath()));
    // removeDuplicates returns how many entries it took out, so 0 means that no root is listed
    // twice, even if home and another root coincide.
    QCOMPARE(roots.removeDuplicates(), 0);
#endif
}

namespace {

// Builds the expected text for bytes that are not valid UTF-8: each becomes the lone low surrogate
// U+DC00 plus its value, so 0xE9 gives U+DCE9. Valid UTF-8 never decodes to a lone surrogate,
// which keeps escapes apart from real characters.
QString escaped(const QString &before, std::initializer_list<unsigned char> bytes, const QString &after = {})
{
    QString out = before;
    for (unsigned char b : bytes)
        out += QChar(char16_t(0xDC00 + b));
    return out + after;
}

}  // namespace

void TestPlatform::native_names_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");  // display_name

    const QString fox = QString::fromUtf8("\xf0\x9f\xa6\x8a.jpg");  // a pair whose low half lies in the escape range
    QTest::newRow("ascii") << QByteArray("IMG_0001.JPG") << QStringLiteral("IMG_0001.JPG")
                           << QStringLiteral("IMG_0001.JPG");
    QTest::newRow("utf-8") << QByteArray("caf\xc3\xa9 \xe7\x8c\xab.jpg") << QString::fromUtf8("caf\xc3\xa9 \xe7\x8c\xab.jpg")
                           << QString::fromUtf8("caf\xc3\xa9 \xe7\x8c\xab.jpg");
    QTest::newRow("4-byte") << QByteArray("\xf0\x9f\xa6\x8a.jpg") << fox << fox;
    // U+1F480 is the pair D83D DC80, and DC80 alone would be the escape of byte 0x80. Only the
    // high half before it tells the two apart.
    QTest::newRow("skull pair") << QByteArray("\xf0\x9f\x92\x80") << QString::fromUtf8("\xf0\x9f\x92\x80")
                                << QString::fromUtf8("\xf0\x9f\x92\x80");
    // A real U+FFFD is valid text and must not be mistaken for the mark of a failed decoding.
    QTest::newRow("U+FFFD in the name") << QByteArray("\xef\xbf\xbd.jpg") << QString::fromUtf8("\xef\xbf\xbd.jpg")
                                        << QString::fromUtf8("\xef\xbf\xbd.jpg");
    const QString fffd = QString(QChar(0xFFFD));
    QTest::newRow("latin-1") << QByteArray("caf\xe9.jpg") << escaped(QStringLiteral("caf"), {0xE9}, QStringLiteral(".jpg"))
                             << QStringLiteral("caf") + fffd + QStringLiteral(".jpg");
    QTest::newRow("lone continuations") << QByteArray("\x80x\xbf") << escaped({}, {0x80}, QStringLiteral("x")) + escaped({}, {0xBF})
                                        << fffd + QStringLiteral("x") + fffd;
    // Read loosely, C0 AF would give "/", so a file name would gain a separator. Both bytes are
    // escaped instead.
    QTest::newRow("overlong slash") << QByteArray("a\xc0\xaf") << escaped(QStringLiteral("a"), {0xC0, 0xAF})
                                    << QStringLiteral("a") + fffd + fffd;
    QTest::newRow("overlong 3-byte") << QByteArray("\xe0\x80\xaf") << escaped({}, {0xE0, 0x80, 0xAF}) << fffd + fffd + fffd;
    // These three bytes would decode to U+DCE9, the escape of byte 0xE9. Accepting them would give
    // two different names the same text, and the way back would be lost.
    QTest::newRow("encoded surrogate") << QByteArray("\xed\xb3\xa9") << escaped({}, {0xED, 0xB3, 0xA9})
                                       << fffd + fffd + fffd;
    // The four bytes would stand for U+110000, one past the last code point.
    QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << escaped({}, {0xF4, 0x90, 0x80, 0x80})
                                    << fffd + fffd + fffd + fffd;
    // E2 opens a three-byte character but only two bytes are left, so each is escaped on its own.
    QTest::newRow("cut at the end") << QByteArray("ab\xe2\x82") << escaped(QStringLiteral("ab"), {0xE2, 0x82})
                                    << QStringLiteral("ab") + fffd + fffd;
    // Decoding picks up again right after the bad byte: C3 A9 still becomes one character.
    QTest::newRow("valid after invalid") << QByteArray("\xff\xc3\xa9") << escaped({}, {0xFF}) + QString(QChar(0xE9))
                                         << fffd + QString(QChar(0xE9));
}

// The two converters are inverse on every byte string, and on valid UTF-8 they
// are exactly Qt's own conversion.
void TestPlatform::native_names()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QFETCH(QString, shown);

    QCOMPARE(from_native(bytes), text);
    QCOMPARE(native_path(text), bytes);
    QCOMPARE(display_name(text), shown);
    // fromUtf8 puts U+FFFD in place of bad bytes, so encoding again gives other bytes: "caf\xe9"
    // comes back ending in EF BF BD. Only valid input survives the round trip.
    const bool valid = QString::fromUtf8(bytes).toUtf8() == bytes;
    QCOMPARE(has_escaped_bytes(text), !valid);
    if (valid) {
        QCOMPARE(from_native(bytes), QFile::decodeName(bytes));
        QCOMPARE(native_path(text), QFile::encodeName(text));
    }
}

// The file is shown selected through org.freedesktop.FileManager1, named by
// its file URL; a file that is gone is not asked for.
void TestPlatform::show_in_folder_asks_the_file_manager()
{
    QProcess daemon;
    // With --nofork the daemon stays this process's child, so kill() below reaches it;
    // --print-address writes the address to the output read next.
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                 QStringLiteral("--print-address")});
    if (!daemon.waitForStarted(5000))
        QSKIP("dbus-daemon is not installed");
    // A started process has not necessarily printed its address yet, so wait for the output as
    // well.
    QVERIFY(daemon.waitForReadyRead(5000));
    const QByteArray address = daemon.readLine().trimmed();
    QVERIFY(!address.isEmpty());
    // Before the first use of the session bus, which reads it once.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.isConnected());
    FakeFileManager fake;
    QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fake, QDBusConnection::ExportAllSlots));

    QTemporaryDir dir;
    // The space and the accented letters make the URL encoding matter: a space becomes %20 and é,
    // bytes C3 A9, becomes %C3%A9.
    const QString path = dir.filePath(QStringLiteral("IMG 0001 \u00e9t\u00e9.JPG"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    QVERIFY(show_in_folder(path));
    // Compared as soon as show_in_folder returns, so the request must have been delivered by then.
    QCOMPARE(fake.shown, QStringList({QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)}));
    // Spelt out by hand, so the check does not rest on QUrl alone.
    QVERIFY(fake.shown[0].endsWith(QStringLiteral("/IMG%200001%20%C3%A9t%C3%A9.JPG")));
    QVERIFY(!show_in_folder(dir.filePath(QStringLiteral("gone.jpg"))));
    QCOMPARE(fake.shown.size(), 1);
    QVERIFY(!open_with_default_app(dir.path()));  // a folder is no photo

    bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    // The wait lets the child end before its QProcess is destroyed.
    daemon.kill();
    daemon.waitForFinished(5000);
}

QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
