/*
 * Exercises a folder picker dialog and the free listing functions beside it on real files and
 * folders below a temporary directory. Tests put folders, links and files under base_ before they
 * construct the dialog, because it reads a folder at the moment it opens it. Navigation then goes
 * through the path field, the list, the buttons or reveal(), and is checked on current_dir(), the
 * tree's current node and the statistics label, which have to agree. Previews finish in the
 * background, so a test that needs the final label text first waits for previews_running() to turn
 * false.
 */
#include "test_support.h"
#include "ui/folder_dialog.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace bw;

namespace {

// Keeps the order of the entries, so comparing the result checks the sorting as well as the
// membership.
QStringList names(const QList<NamedPath> &entries)
{
    QStringList out;
    for (const NamedPath &e : entries)
        out.append(e.first);
    return out;
}

// An existing file is emptied first. QVERIFY returns from this helper alone: if the file can't be
// opened, the case is marked as failed but the calling test runs on.
void touch(const QString &path, const QByteArray &bytes = {})
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Reads the path kept under Qt::UserRole in column 0. Without a current node it returns an empty
// string, so the comparison fails instead of a null item being read.
QString tree_path(const FolderPickerDialog &dlg)
{
    QTreeWidgetItem *item = dlg.tree()->currentItem();
    return item ? item->data(0, Qt::UserRole).toString() : QString();
}

// Returns the canonical form: the temporary folder itself may sit behind a link.
QString real(const QString &path)
{
    // canonicalFilePath() is empty for a path that does not exist, so this works for existing
    // folders only.
    return QDir::toNativeSeparators(QFileInfo(path).canonicalFilePath());
}

// Previews are decoded on a thread; each tick shows what is ready.
void finish_previews(FolderPickerDialog &dlg)
{
    // Calls the steps by hand because no event loop runs here to deliver timer ticks. The 2000
    // rounds of 5 ms give up after about ten seconds, so a stuck preview fails the caller's next
    // check instead of hanging the run.
    for (int guard = 0; guard < 2000 && dlg.previews_running(); ++guard) {
        dlg.preview_step();
        if (dlg.previews_running())
            QThread::msleep(5);
    }
}

}  // namespace

class TestFolderDialog : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before every test function and again before each data row, so no row sees
    // files left by another.
    void init();
    void listings_follow_the_rules();
    void unreadable_folder_lists_empty();
    void typed_paths_data();
    void typed_paths();
    void bad_typed_path_keeps_folder_data();
    void bad_typed_path_keeps_folder();
    void image_items_are_capped();
    void up_choose_and_cancel();

private:
    // Assigning a new folder in init() destroys the previous one, which deletes its contents from
    // disk.
    std::unique_ptr<QTemporaryDir> tmp_;
    QString base_;
};

void TestFolderDialog::init()
{
    tmp_ = std::make_unique<QTemporaryDir>();  // a fresh folder for every case
    QVERIFY(tmp_->isValid());
    base_ = real(tmp_->path());
}

void TestFolderDialog::listings_follow_the_rules()
{
    QDir d(base_);
    // Created out of order, so the expected list proves the sorting too. The dot folder is an
    // ordinary entry in that list.
    for (const char *sub : {"b", "Apple", ".hidden", "target", "onlylinks"})
        QVERIFY(d.mkpath(sub));
    QVERIFY(QFile::link(base_ + "/target", base_ + "/link_to_dir"));
    // The only entry in onlylinks is a link, so that folder counts as a subfolder of the base but
    // has none itself.
    QVERIFY(QFile::link(base_ + "/target", base_ + "/onlylinks/inner"));
    QImage(4, 4, QImage::Format_RGB32).save(base_ + "/x.JPG", "JPEG");
    // An empty file still counts as a photo: the listing goes by extension, not by content.
    touch(base_ + "/y.png");
    touch(base_ + "/.jpg");  // only a leading dot: no extension
    touch(base_ + "/notes.txt");
    touch(base_ + "/clip.mp4");
    // A link to a photo is listed, unlike a link to a folder.
    QVERIFY(QFile::link(base_ + "/x.JPG", base_ + "/alias.jpg"));

    QCOMPARE(names(list_dirs(base_)), QStringList({".hidden", "Apple", "b", "onlylinks", "target"}));
    QCOMPARE(list_dirs(base_).first().second, base_ + QDir::separator() + ".hidden");
    QCOMPARE(names(list_images(base_)), QStringList({"alias.jpg", "x.JPG", "y.png"}));
    QVERIFY(has_subdir(base_));
    QVERIFY(!has_subdir(base_ + "/onlylinks"));  // a link is no subfolder: no expand arrow
    QVERIFY(!has_subdir(base_ + "/b"));

    // Clips are sorted too: counted beside the photos, in the singular for one.
    QCOMPARE(names(list_clips(base_)), QStringList({"clip.mp4"}));
    touch(base_ + "/b/one.jpg");
    FolderPickerDialog dlg(base_);
    // QTRY_VERIFY runs the event loop while it waits, so here the dialog's own ticks finish the
    // previews. Until then the label carries an extra suffix.
    QTRY_VERIFY(!dlg.previews_running());
    QCOMPARE(dlg.lbl_stats()->text(), QStringLiteral("5 subfolders · 3 photos, 1 clip"));
    // Added while the dialog is open: the count rises to two clips only because returning to the
    // base reads the folder again.
    touch(base_ + "/clip2.MOV");
    dlg.reveal(base_ + "/b");
    QTRY_VERIFY(!dlg.previews_running());
    QCOMPARE(dlg.lbl_stats()->text(), QStringLiteral("0 subfolders · 1 photo"));
    dlg.reveal(base_);
    QTRY_VERIFY(!dlg.previews_running());
    QCOMPARE(dlg.lbl_stats()->text(), QStringLiteral("5 subfolders · 3 photos, 2 clips"));
}

void TestFolderDialog::unreadable_folder_lists_empty()
{
    QVERIFY(list_dirs(base_ + "/missing").isEmpty());
    QVERIFY(list_images(base_ + "/missing").isEmpty());
    QVERIFY(!has_subdir(base_ + "/missing"));
    touch(base_ + "/file.jpg");
    QVERIFY(list_dirs(base_ + "/file.jpg").isEmpty());
    QVERIFY(list_images(base_ + "/file.jpg").isEmpty());
    QVERIFY(QDir(base_).mkpath("locked/sub"));
    QFile::setPermissions(base_ + "/locked", QFileDevice::Permissions());
    // Probes the real effect of the permissions, since a privileged user can still read the folder
    // and the checks below would then mean nothing.
    if (QDir(base_ + "/locked").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() > 0)
        QSKIP("running with rights that read any folder");
    QVERIFY(list_dirs(base_ + "/locked").isEmpty());
    FolderPickerDialog dlg(base_ + "/locked");
    QCOMPARE(dlg.current_dir(), base_ + QDir::separator() + "locked");
    QCOMPARE(dlg.list()->count(), 0);
    QCOMPARE(dlg.lbl_stats()->text(), QStringLiteral("0 subfolders · 0 photos"));
    // Gives the owner access again so that the temporary folder can be removed together with its
    // contents.
    QFile::setPermissions(base_ + "/locked", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Rows use {B} because Qt Test builds this table before init() creates the folder for a row, so
// the final base path is not known yet.
void TestFolderDialog::typed_paths_data()
{
    QTest::addColumn<QString>("typed");      // relative to the base folder, {B} for the base
    QTest::addColumn<QString>("opened");     // folder that must open
    QTest::addColumn<QString>("selected");   // tree node that must be current

    QTest::newRow("plain") << "{B}/real/deep" << "real/deep" << "real/deep";
    QTest::newRow("quoted with blanks") << "  \"{B}/real/deep\"  " << "real/deep" << "real/deep";
    QTest::newRow("dot dot") << "{B}/real/deep/../other" << "real/other" << "real/other";
    QTest::newRow("trailing separator") << "{B}/real/" << "real" << "real";
    // The tree lists no links: the deepest real folder is selected, the asked folder opens.
    QTest::newRow("through a link") << "{B}/link/deep" << "link/deep" << "";
}

void TestFolderDialog::typed_paths()
{
    QFETCH(QString, typed);
    QFETCH(QString, opened);
    QFETCH(QString, selected);
    QVERIFY(QDir(base_).mkpath("real/deep"));
    QVERIFY(QDir(base_).mkpath("real/other"));
    QFile::link(base_ + "/real", base_ + "/link");
    const QString sep = QDir::separator();
    // Turns a table value into the path the dialog should report: "real/deep" becomes the base, a
    // separator and real/deep, while an empty value means the base itself, as in the link row.
    auto native = [&](const QString &rel) { return rel.isEmpty() ? base_ : base_ + sep + QDir::toNativeSeparators(rel); };

    FolderPickerDialog dlg(base_);
    QCOMPARE(dlg.current_dir(), base_);
    QCOMPARE(tree_path(dlg), base_);
    dlg.edt_path()->setText(typed.replace("{B}", base_));
    // Counts over both key presses: still 0 after the first Enter, 1 after the second.
    QSignalSpy accepted(&dlg, &QDialog::accepted);
    QTest::keyClick(dlg.edt_path(), Qt::Key_Return);  // opens the folder, presses no button
    QCOMPARE(accepted.size(), 0);
    QCOMPARE(dlg.current_dir(), native(opened));
    QCOMPARE(dlg.edt_path()->text(), native(opened));
    QCOMPARE(tree_path(dlg), native(selected));
    // Every ancestor has to be expanded, or the selected node would be current but out of sight.
    for (QTreeWidgetItem *up = dlg.tree()->currentItem()->parent(); up; up = up->parent())
        QVERIFY(up->isExpanded());
    // Enter again on the folder now shown chooses it.
    QTest::keyClick(dlg.edt_path(), Qt::Key_Return);
    QCOMPARE(accepted.size(), 1);
    QCOMPARE(dlg.selected_dir(), native(opened));
}

void TestFolderDialog::bad_typed_path_keeps_folder_data()
{
    QTest::addColumn<QString>("typed");
    QTest::newRow("file") << "{B}/a.jpg";
    QTest::newRow("nothing there") << "{B}/nope";
    // Blanks alone are reported like a missing path, not taken as the current folder.
    QTest::newRow("empty") << "   ";
}

void TestFolderDialog::bad_typed_path_keeps_folder()
{
    QFETCH(QString, typed);
    touch(base_ + "/a.jpg");
    FolderPickerDialog dlg(base_);
    dlg.edt_path()->setText(typed.replace("{B}", base_));
    dlg.apply_typed_path();
    QCOMPARE(dlg.lbl_stats()->text(), QStringLiteral("Path does not exist"));
    QCOMPARE(dlg.current_dir(), base_);
}

void TestFolderDialog::image_items_are_capped()
{
    QDir d(base_);
    QVERIFY(d.mkpath("zz_sub"));
    QVERIFY(d.mkpath("aa_sub"));
    QImage img(8, 6, QImage::Format_RGB32);
    img.fill(Qt::green);
    // Three-digit numbers make name order equal to numeric order, from img_000 to img_349.
    for (int i = 0; i < 350; ++i)
        QVERIFY(img.save(base_ + QStringLiteral("/img_%1.png").arg(i, 3, 10, QLatin1Char('0'))));
    // Sorts directly after img_000.png because '.' comes before '_', which puts it at row 3, well
    // inside the preview limit.
    touch(base_ + "/img_000_broken.jpg", "not an image");

    FolderPickerDialog dlg(base_);
    // Folders come first and don't use up the preview limit. The label still counts all 351
    // photos, 350 good ones and the broken one.
    QCOMPARE(dlg.list()->count(), 2 + FolderPickerDialog::MAX_PREVIEW);
    QCOMPARE(dlg.list()->item(0)->text(), QStringLiteral("aa_sub"));
    // Despite its name the role holds the folder's path, not a flag.
    QCOMPARE(dlg.list()->item(1)->data(FolderPickerDialog::ROLE_IS_DIR).toString(), base_ + QDir::separator() + "zz_sub");
    QCOMPARE(dlg.list()->item(2)->text(), QStringLiteral("img_000.png"));
    QCOMPARE(dlg.list()->item(3)->text(), QStringLiteral("img_000_broken.jpg"));
    QCOMPARE(dlg.lbl_stats()->text(), QStringLiteral("2 subfolders · 351 photos · generating previews..."));
    QVERIFY(dlg.previews_running());

    // Opening the folder decoded nothing on this thread: every preview was pending.
    QVERIFY(dlg.pending_previews() > 0 && dlg.pending_previews() <= FolderPickerDialog::MAX_PREVIEW);
    finish_previews(dlg);
    QCOMPARE(dlg.pending_previews(), 0);
    QCOMPARE(dlg.lbl_stats()->text(), QStringLiteral("2 subfolders · 351 photos"));
    QCOMPARE(dlg.list()->item(2)->icon().pixmap(96, 96).size(), QSize(96, 72));  // 8 x 6 enlarged to fit
    QCOMPARE(dlg.list()->item(3)->icon().pixmap(96, 96).size(), QSize(96, 96));   // broken: placeholder

    // A double-click on an image does nothing; on a folder it opens it.
    emit dlg.list()->itemDoubleClicked(dlg.list()->item(5));
    QCOMPARE(dlg.current_dir(), base_);
    emit dlg.list()->itemDoubleClicked(dlg.list()->item(0));
    QCOMPARE(dlg.current_dir(), base_ + QDir::separator() + "aa_sub");
    QCOMPARE(tree_path(dlg), base_ + QDir::separator() + "aa_sub");
    QVERIFY(!dlg.previews_running());
    QCOMPARE(dlg.lbl_stats()->text(), QStringLiteral("0 subfolders · 0 photos"));
}

void TestFolderDialog::up_choose_and_cancel()
{
    QVERIFY(QDir(base_).mkpath("one/two"));
    QImage(4, 4, QImage::Format_RGB32).save(base_ + "/one/two/a.png");
    {
        FolderPickerDialog dlg(base_ + "/one/two");
        QVERIFY(dlg.previews_running());
        dlg.btn_up()->click();
        QCOMPARE(dlg.current_dir(), base_ + QDir::separator() + "one");
        QCOMPARE(tree_path(dlg), base_ + QDir::separator() + "one");
        // The folder above holds no photos of its own, so leaving one/two must drop its pending
        // preview at once.
        QVERIFY(!dlg.previews_running());
        dlg.btn_choose()->click();
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(dlg.selected_dir(), base_ + QDir::separator() + "one");
    }
    {
        FolderPickerDialog dlg(base_ + "/one/two");
        dlg.btn_cancel()->click();  // ends while previews are pending: loading stops
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
        QVERIFY(!dlg.previews_running());
        // The selected folder stays empty unless the dialog is accepted, so a caller can't mistake
        // the folder last shown for a choice.
        QCOMPARE(dlg.selected_dir(), QString());
    }
    {
        FolderPickerDialog dlg(base_ + "/does/not/exist");  // falls back to home
        QCOMPARE(dlg.current_dir(), QDir::toNativeSeparators(QDir::homePath()));
        dlg.reveal(QDir::rootPath());
        QCOMPARE(dlg.current_dir(), QDir::toNativeSeparators(QDir::rootPath()));
        // The root has no parent, so there is nowhere to go up to.
        QVERIFY(!dlg.btn_up()->isEnabled());
    }
}

QTEST_MAIN(TestFolderDialog)
#include "test_folder_dialog.moc"
