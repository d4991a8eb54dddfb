// What only Windows does to files: drive letters, names that differ only in
// case, reserved and trailing-dot names, long paths, read-only files, a second
// volume and a missing %APPDATA%. The Windows build runs it under Wine, whose
// prefix (cmake/wine-run.sh.in) has a removable drive R: and a drive S: on
// another file system.
#include "core/archive/archive.h"
#include "core/base/constants.h"
#include "core/base/file_placement.h"
#include "platform/platform.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace bw;

namespace {

// A file that cannot be opened reads as empty bytes. The tests always compare with non-empty
// contents, so a missing file fails the comparison.
QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A drive that the test prefix maps, e.g. "S:"; empty where there is none.
QString test_drive(const char *variable)
{
    // An unset variable gives an empty string, so callers must check for it before they append a
    // path; otherwise the path would have no drive.
    return qEnvironmentVariable(variable);
}

// Restores an environment variable when it goes out of scope.
class SavedEnv {
public:
    // The name is kept as a pointer, not copied, so it must outlive the object; a string literal
    // does. Whether the variable was set is stored apart from its value, because qgetenv returns
    // an empty array for an unset variable.
    explicit SavedEnv(const char *name) : m_name(name), m_set(qEnvironmentVariableIsSet(name)), m_value(qgetenv(name)) {}
    ~SavedEnv()
    {
        // A variable that did not exist before is removed again, not left behind as an empty one.
        if (m_set)
            qputenv(m_name, m_value);
        else
            qunsetenv(m_name);
    }
    // Not copyable: a second object would restore the same variable again at a time of its own.
    SavedEnv(const SavedEnv &) = delete;
    SavedEnv &operator=(const SavedEnv &) = delete;

private:
    const char *m_name;
    bool m_set;
    QByteArray m_value;
};

}  // namespace

// Qt Test runs the private slots in the order of declaration and calls a slot once for each row of
// the slot with the same name plus _data. All tests share m_tmp, so each one uses file and folder
// names of its own there.
class TestWindows : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
#ifndef _WIN32
        // A skip in initTestCase skips every test of the class, so on other systems none of the
        // Windows expectations below is checked.
        QSKIP("Windows behaviours: run by the Windows build (under Wine here)");
#endif
        QVERIFY(m_tmp.isValid());
    }

    void drive_letters_and_removable_drives()
    {
        const QStringList roots = platform::drive_roots();
        // After C++ unescaping the pattern is ^[A-Z]:\\$, that is one capital letter, a colon and
        // a single backslash, such as C:\.
        const QRegularExpression root_form(QStringLiteral("^[A-Z]:\\\\$"));
        for (const QString &r : roots)
            QVERIFY2(root_form.match(r).hasMatch(), qPrintable(r));
        // The roots must already come sorted; comparing with a sorted copy checks that without
        // knowing which drives exist.
        QStringList sorted = roots;
        sorted.sort();
        QCOMPARE(roots, sorted);
        // SystemDrive holds the drive without a backslash, so one is added to match the form of
        // the roots: C: becomes C:\.
        QVERIFY(roots.contains(qEnvironmentVariable("SystemDrive", QStringLiteral("C:")) + QLatin1Char('\\')));

        const QList<RemovableDrive> removable = platform::removable_drives();
        QStringList removable_roots;
        for (const RemovableDrive &d : removable) {
            QVERIFY(roots.contains(d.root));
            QVERIFY2(d.display.endsWith(QStringLiteral("(%1)").arg(d.root.left(2))), qPrintable(d.display));
            removable_roots << d.root;
        }
        QVERIFY(!removable_roots.contains(QStringLiteral("C:\\")));
        const QString card = test_drive("BRUSHWICK_TEST_REMOVABLE_DRIVE");
        // The skip comes only here, so the checks above run even where no removable drive is
        // mapped.
        if (card.isEmpty())
            QSKIP("no removable test drive");
        QVERIFY2(removable_roots.contains(card + QLatin1Char('\\')), qPrintable(removable_roots.join(u' ')));
        // "E:" alone is the drive's root, not its current folder.
        QCOMPARE(platform::normalize_path(card), card + QLatin1Char('\\'));
    }

    void names_windows_cannot_hold_data()
    {
        // A device name counts in either case and also with an extension, so NUL.jpg is unusable,
        // while CONSOLE.jpg only begins like one and is usable. A dot or space matters at the end
        // of the name, not a dot at its start.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("usable");
        QTest::newRow("plain") << QStringLiteral("IMG_0001.JPG") << true;
        QTest::newRow("device") << QStringLiteral("CON") << false;
        QTest::newRow("device, lower case") << QStringLiteral("aux") << false;
        QTest::newRow("device with extension") << QStringLiteral("NUL.jpg") << false;
        QTest::newRow("numbered device") << QStringLiteral("com1.JPG") << false;
        QTest::newRow("printer port") << QStringLiteral("LPT9.avi") << false;
        QTest::newRow("device name inside") << QStringLiteral("CONSOLE.jpg") << true;
        QTest::newRow("COM0 is no device") << QStringLiteral("COM0.jpg") << true;
        QTest::newRow("trailing dot") << QStringLiteral("a.") << false;
        QTest::newRow("trailing space") << QStringLiteral("DCIM ") << false;
        QTest::newRow("leading dot") << QStringLiteral(".hidden.jpg") << true;
        QTest::newRow("colon") << QStringLiteral("12:30.jpg") << false;
        QTest::newRow("question mark") << QStringLiteral("what?.jpg") << false;
    }
    void names_windows_cannot_hold()
    {
        QFETCH(QString, name);
        QFETCH(bool, usable);
        QCOMPARE(platform::name_usable(name), usable);
    }

    // The archive refuses such a photo with its reason: Windows would read and
    // write another file (or a device) under that name.
    void archive_refuses_paths_with_such_names_data()
    {
        // The bad name stands once in the last part and otherwise in a folder, so checking the
        // file name alone would not pass these rows.
        QTest::addColumn<QString>("below_root");
        QTest::addColumn<bool>("refused");
        QTest::newRow("plain") << QStringLiteral("DCIM\\100MEDIA\\IMG_0001.JPG") << false;
        QTest::newRow("device folder") << QStringLiteral("CON\\IMG_0001.JPG") << true;
        QTest::newRow("device file") << QStringLiteral("DCIM\\NUL.jpg") << true;
        QTest::newRow("folder with trailing dot") << QStringLiteral("a.\\IMG_0001.JPG") << true;
        QTest::newRow("folder with trailing space") << QStringLiteral("DCIM \\IMG_0001.JPG") << true;
    }
    void archive_refuses_paths_with_such_names()
    {
        QFETCH(QString, below_root);
        QFETCH(bool, refused);
        // Neither this root nor the destination below is created by the test; build_dest gets them
        // as plain text.
        const QString root = QStringLiteral("E:\\");
        bool threw = false;
        try {
            const QString dst = build_dest(QStringLiteral("D:\\sorted"), QStringLiteral("animal"), root + below_root, root);
            // An accepted photo keeps its path below the root: E:\DCIM\100MEDIA\IMG_0001.JPG must
            // end in DCIM\100MEDIA\IMG_0001.JPG. For the refused rows build_dest has to throw
            // before this check is reached.
            QVERIFY(dst.endsWith(below_root));
        } catch (const SorterError &) {
            threw = true;
        }
        QCOMPARE(threw, refused);
    }

    // NTFS and FAT keep case but ignore it: a name that differs only in case,
    // or that Windows reads as another (a trailing dot, a device), is taken.
    // Whatever name the placement picks, the new file holds its bytes there
    // and no file that was there before changed.
    void placement_never_replaces_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("wanted");
        QTest::newRow("case of the name") << QStringList{QStringLiteral("IMG_1.JPG")} << QStringLiteral("img_1.jpg");
        QTest::newRow("case of the extension") << QStringList{QStringLiteral("img_2.jpg")} << QStringLiteral("img_2.JPG");
        // Both the wanted name and its first numbered alternative are taken, each in another case:
        // P.jpg blocks p.JPG and p_001.JPG blocks the next try.
        QTest::newRow("next free name in other case")
            << QStringList{QStringLiteral("P.jpg"), QStringLiteral("p_001.JPG")} << QStringLiteral("p.JPG");
        QTest::newRow("trailing dot") << QStringList{QStringLiteral("a")} << QStringLiteral("a.");
        QTest::newRow("trailing space") << QStringList{QStringLiteral("b.jpg")} << QStringLiteral("b.jpg ");
        QTest::newRow("device") << QStringList{} << QStringLiteral("CON");
        QTest::newRow("device with extension") << QStringList{} << QStringLiteral("NUL.jpg");
    }
    void placement_never_replaces()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, wanted);
        // Each row runs as a copy and then as a move, in separate folders ending in _0 and _1, so
        // the first run cannot take names from the second.
        for (const bool move : {false, true}) {
            const QString dir = m_tmp.filePath(QStringLiteral("place_%1_%2").arg(QTest::currentDataTag()).arg(move));
            QHash<QString, QByteArray> before;
            for (const QString &name : existing) {
                // Each old file holds its own name, for example "old IMG_1.JPG", so an overwritten
                // or swapped file shows up in the last check.
                before.insert(name, "old " + name.toUtf8());
                test::write_file(dir + u'/' + name, before.value(name));
            }
            const QByteArray bytes = "new photo " + QByteArray::number(move);
            const QString src = test::write_file(m_tmp.filePath(QStringLiteral("src_%1.jpg").arg(move)), bytes);
            try {
                const QString target = QDir::toNativeSeparators(dir + u'/' + wanted);
                const PlacedFile placed = move ? move_exclusive(src, target, true) : copy_exclusive(src, target, true);
                // The result is read through the returned path, since the placement may have
                // chosen another name than the wanted one.
                QCOMPARE(read_all(placed.path), bytes);
                // The name must be one Windows can hold, or else exactly the one asked for.
                QVERIFY2(platform::name_usable(QFileInfo(placed.path).fileName()) || placed.path == target,
                         qPrintable(placed.path));
                // A copy leaves the source in place and a move removes it, so its existence must
                // be the opposite of move.
                QCOMPARE(QFile::exists(src), !move);
            } catch (const Error &e) {
                // Refusing is safe; the source must still be there.
                QVERIFY2(QFile::exists(src), qPrintable(e.text()));
            }
            // This runs after a placement and after a refusal alike: neither may have touched the
            // old files.
            for (auto it = before.cbegin(); it != before.cend(); ++it)
                QCOMPARE(read_all(dir + u'/' + it.key()), it.value());
        }
    }

    void no_replace_rename_sees_other_case()
    {
        const QString dir = m_tmp.filePath(QStringLiteral("rename_case"));
        const QString kept = test::write_file(dir + QStringLiteral("/IMG_7.JPG"), "kept");
        const QString other = test::write_file(dir + QStringLiteral("/new.jpg"), "other");
        const platform::PlaceResult r = platform::rename_noreplace(other, dir + QStringLiteral("/img_7.jpg"));
        // The outcomes are compared as int so that a mismatch prints both numbers.
        QCOMPARE(int(r.outcome), int(platform::PlaceOutcome::Taken));
        QCOMPARE(read_all(kept), QByteArray("kept"));
        QCOMPARE(read_all(other), QByteArray("other"));
        QVERIFY(path_taken(dir + QStringLiteral("/img_7.JPG")));
        // The numbered name follows the spelling that was asked for, not that of the file in the
        // way: img_7.jpg gives img_7_001.jpg beside IMG_7.JPG.
        QCOMPARE(QFileInfo(unique_path(dir + QStringLiteral("/img_7.jpg"))).fileName(), QStringLiteral("img_7_001.jpg"));
    }

    // Beyond 260 characters the plain Win32 form of a path stops working.
    void paths_longer_than_260_characters()
    {
        QString deep = QDir::toNativeSeparators(m_tmp.filePath(QStringLiteral("long")));
        // Each round adds one folder of about 34 characters, named after the length so far: a path
        // of 60 characters gets a folder ending in _60 and grows to 94. The whole path passes 300
        // while each single name stays far below the 255 characters a name may have.
        while (deep.size() < 300)
            deep += QStringLiteral("\\folder_with_a_rather_long_name_%1").arg(deep.size());
        QVERIFY(platform::make_path(deep));
        const QString src = test::write_file(m_tmp.filePath(QStringLiteral("long_src.jpg")), "long way down");
        const QString wanted = deep + QStringLiteral("\\IMG_0001.JPG");
        QVERIFY(wanted.size() > 300);
        const PlacedFile copy = copy_exclusive(src, wanted, true);
        QCOMPARE(copy.path, wanted);
        QCOMPARE(read_all(wanted), QByteArray("long way down"));
        const std::optional<platform::FileStatus> st = platform::file_status(wanted);
        QVERIFY(st);
        // The text "long way down" has 13 bytes; both ways of asking for the size must handle the
        // long path.
        QCOMPARE(st->size, qint64(13));
        QCOMPARE(platform::PathInfo(wanted).size(), qint64(13));
        const QString renamed = deep + QStringLiteral("\\IMG_0002.JPG");
        QCOMPARE(int(platform::rename_noreplace(wanted, renamed).outcome), int(platform::PlaceOutcome::Placed));
        // The copy left src in place, so it can now be renamed onto the name just filled; the long
        // path must report it as taken.
        QCOMPARE(int(platform::rename_noreplace(src, renamed).outcome), int(platform::PlaceOutcome::Taken));
        // The way back tests a long path as the source of a move, which must also be deleted
        // there.
        const PlacedFile back = move_exclusive(renamed, m_tmp.filePath(QStringLiteral("long_back.jpg")), true);
        QCOMPARE(read_all(back.path), QByteArray("long way down"));
        QVERIFY(!platform::PathInfo(renamed).exists());
        QVERIFY(platform::remove_file(back.path));
    }

    // A move to another drive is a copy, verified and flushed, then the
    // deletion of the source.
    void move_to_another_drive_copies_then_deletes()
    {
        const QString drive = test_drive("BRUSHWICK_TEST_OTHER_DRIVE");
        if (drive.isEmpty())
            QSKIP("no second test drive");
        const QString dir = drive + QStringLiteral("\\test_windows_move");
        // This folder is on the other drive, outside m_tmp, whose own clean-up does not reach it.
        test::TreeRemover cleanup(dir);
        QVERIFY(platform::make_path(dir));
        const QString src = test::write_file(m_tmp.filePath(QStringLiteral("to_other_drive.jpg")), "travels");
        // A bare rename cannot cross volumes. It must fail with cross_device set, which tells this
        // case from a taken name, and leave the source for the move below.
        const platform::PlaceResult plain = platform::rename_noreplace(src, dir + QStringLiteral("\\plain.jpg"));
        QCOMPARE(int(plain.outcome), int(platform::PlaceOutcome::Failed));
        QVERIFY(plain.cross_device);
        QVERIFY(QFile::exists(src));
        const PlacedFile moved = move_exclusive(src, dir + QStringLiteral("\\IMG_0001.JPG"), true);
        QCOMPARE(moved.path, dir + QStringLiteral("\\IMG_0001.JPG"));
        QCOMPARE(read_all(moved.path), QByteArray("travels"));
        QVERIFY(!moved.sha256.isEmpty());
        QVERIFY(!QFile::exists(src));
    }

    // A photo protected in the camera is read-only on the card: it can be
    // copied, moved and its copy deleted by undo, as on Linux.
    void read_only_files()
    {
        // The helper's calls can throw Error; catching it here turns that into a test failure that
        // shows the error text.
        try {
            place_read_only_files();
        } catch (const Error &e) {
            QFAIL(qPrintable(e.text()));
        }
    }

private:
    // This is a plain private method, not a slot, so Qt Test does not run it as a test of its own.
    void place_read_only_files()
    {
        const QString src = test::write_file(m_tmp.filePath(QStringLiteral("ro/protected.jpg")), "protected");
        // Leaving out the write permissions makes Windows mark the file read-only, an attribute
        // that by itself blocks an ordinary deletion.
        QVERIFY(QFile::setPermissions(src, QFileDevice::ReadOwner | QFileDevice::ReadUser));
        QVERIFY(platform::make_path(m_tmp.filePath(QStringLiteral("ro_copy"))));
        const PlacedFile copy = copy_exclusive(src, m_tmp.filePath(QStringLiteral("ro_copy/protected.jpg")), true);
        QCOMPARE(read_all(copy.path), QByteArray("protected"));
        QString error;
        QVERIFY2(platform::remove_file(copy.path, &error), qPrintable(error));
        QVERIFY(!QFile::exists(copy.path));

        // Across drives where the prefix has a second one: the source is deleted.
        const QString drive = test_drive("BRUSHWICK_TEST_OTHER_DRIVE");
        // Without a second drive the move stays inside m_tmp, so moving a read-only file is still
        // tested, only not across volumes.
        const QString dest_dir = drive.isEmpty() ? m_tmp.filePath(QStringLiteral("ro_moved"))
                                                 : drive + QStringLiteral("\\test_windows_ro");
        test::TreeRemover cleanup(dest_dir);
        QVERIFY(platform::make_path(dest_dir));
        const PlacedFile moved = move_exclusive(src, dest_dir + QStringLiteral("\\protected.jpg"), true);
        QCOMPARE(read_all(moved.path), QByteArray("protected"));
        QVERIFY(!QFile::exists(src));
        QVERIFY2(platform::remove_file(moved.path, &error), qPrintable(error));
        // Never a folder.
        QVERIFY(!platform::remove_file(dest_dir, &error));
        // The folder is empty by now, so the refusal cannot come from files left in it.
        QVERIFY(QFileInfo(dest_dir).isDir());
    }

private slots:

    void data_folder_without_appdata_data()
    {
        QTest::addColumn<QByteArray>("appdata");
        QTest::addColumn<bool>("used");
        QTest::newRow("set") << QByteArray("D:\\profiles\\me") << true;
        // An empty array stands for an unset variable; the test then removes APPDATA instead of
        // setting it to nothing.
        QTest::newRow("unset") << QByteArray() << false;
        QTest::newRow("relative") << QByteArray("relative\\folder") << false;
    }
    void data_folder_without_appdata()
    {
        QFETCH(QByteArray, appdata);
        QFETCH(bool, used);
        // The destructor puts APPDATA back even when a failed comparison or the early return below
        // leaves the function.
        SavedEnv saved("APPDATA");
        if (appdata.isEmpty())
            qunsetenv("APPDATA");
        else
            qputenv("APPDATA", appdata);
        // All rows run in one process and expect different folders, so user_data_dir has to read
        // the environment at each call and may not keep an earlier answer.
        const QString dir = user_data_dir();
        if (used) {
            QCOMPARE(dir, QString::fromUtf8(appdata) + QStringLiteral("\\OlvenarBrushwick"));
            return;
        }
        // The user's Roaming AppData folder, never the current folder.
        const QString expected = qEnvironmentVariable("USERPROFILE") + QStringLiteral("\\AppData\\Roaming\\OlvenarBrushwick");
        // Case is ignored because Windows treats both spellings as the same folder.
        QCOMPARE(dir.toLower(), expected.toLower());
    }

private:
    // Created with the test object and deleted with it, so its files last through all tests.
    QTemporaryDir m_tmp;
};

// The guiless main creates a QCoreApplication, so no display is needed. The moc file is included
// below because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestWindows)
#include "test_windows.moc"
