/*
 * Drives a real main window over a temporary card of three EXIF photos and checks bursts,
 * filtering, exports, file-time labels, opening photos elsewhere and the package form. Each case
 * starts in init(), which writes the photos, scans them and feeds in results as a sort would, and
 * ends in cleanup(). Answers to file and message boxes are queued on the dialog script before the
 * action that asks, and the script keeps the requests for later checks. An export may still be
 * running when its call returns, so cases wait until the window is no longer busy before they read
 * the output.
 */
#include "exif_jpeg.h"
#include "test_support.h"
#include "core/verdict/categories.h"
#include "core/export/exporters.h"
#include "core/base/i18n.h"
#include "core/store/thumbcache.h"
#include "ui/dialogs.h"
#include "ui/filter_bar.h"
#include "ui/image_review.h"
#include "ui/main_window.h"
#include "ui/package_form.h"
#include "ui/source_panel.h"
#include "ui/result_grid.h"
#include "dialog_script.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QDateEdit>
#include <QTabBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QHelpEvent>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QToolTip>
#include <QtTest>

#include <memory>

using namespace bw;

namespace {

// Gives the photo a capture time, a camera make and model, and its own path as description. No
// position is among the tags, which is why the package export later has to ask for coordinates.
void write_jpeg(const QString &path, const QString &taken, const QString &make = QStringLiteral("ACME"),
                const QString &model = QStringLiteral("Trail 2"))
{
    test::write_exif_jpeg(path, {{QStringLiteral("Exif.Photo.DateTimeOriginal"), taken},
                                 {QStringLiteral("Exif.Image.Make"), make},
                                 {QStringLiteral("Exif.Image.Model"), model},
                                 // Photos differ, also from those of earlier cases: a hand mark
                                 // follows a photo's content.
                                 {QStringLiteral("Exif.Image.ImageDescription"), path}},
                          QSize(32, 24));
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, with init() before and cleanup()
// after. A slot whose name ends in _data is not a case: it fills the table for the slot of the
// same name without that ending, which then runs once per row.
class TestCaptureWindow : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void bursts_in_grid_review_and_filing();
    void export_as_each_format();
    void a_registered_format_is_in_the_menu();
    void file_time_is_named_in_the_review();
    void package_form_names_the_wrong_field_data();
    void package_form_names_the_wrong_field();
    void package_form_checks_every_field_data();
    void package_form_checks_every_field();
    void package_form_stays_open_until_complete();
    void filter_bar_narrows_the_grid();
    void photos_open_outside_and_failures_are_said();
    void scan_names_the_files_it_does_not_sort();

private:
    // Members are destroyed in reverse order, so the window goes before the script that answers
    // its boxes and the folder that holds its files. cleanup() resets them in that same order,
    // since one test object serves the whole run.
    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<DialogScript> dialogs_;
    std::unique_ptr<MainWindow> win_;
    QString src_;
};

// Records come out in name order, 0c.jpg, a.jpg, b.jpg, so index 0 is the photo taken last and
// index 1 the first frame of the burst. The cases rely on these positions.
void TestCaptureWindow::init()
{
    tmp_ = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp_->isValid());
    // Set before the window is made, so that what the program keeps under APPDATA starts out
    // absent in each case.
    qputenv("APPDATA", tmp_->filePath(QStringLiteral("appdata")).toUtf8());
    src_ = tmp_->filePath(QStringLiteral("card"));
    // Name order differs from time order; a and b are one burst, c stands alone.
    write_jpeg(src_ + "/0c.jpg", "2024:05:01 06:30:00");
    write_jpeg(src_ + "/a.jpg", "2024:05:01 06:00:00");
    write_jpeg(src_ + "/b.jpg", "2024:05:01 06:00:05");
    // Made before the window, so that boxes raised from here on are answered by the script instead
    // of waiting for a click.
    dialogs_ = std::make_unique<DialogScript>();
    win_ = std::make_unique<MainWindow>();
    win_->show();
    win_->add_source_paths({src_});
    QCOMPARE(win_->photos().records().size(), 3);
    const QHash<QString, QString> cats = {{"a.jpg", CAT_EMPTY}, {"b.jpg", CAT_ANIMAL}, {"0c.jpg", CAT_EMPTY}};
    for (const PhotoRecord &r : std::as_const(win_->photos().records())) {
        const QString cat = cats.value(QFileInfo(r.path).fileName());
        // Each verdict goes to two places: the cache, where a later scan of the same card finds it
        // again, and the session, which gives it to the record and the grid now.
        win_->cache()->put_result(r.path, r.size, r.mtime, cat, 0.1, {});
        win_->session().take_result(r.path, cat, 0.1);
    }
}

void TestCaptureWindow::cleanup()
{
    win_.reset();
    dialogs_.reset();
    tmp_.reset();
}

// The filter bar narrows every tab by confidence, capture date and camera, and
// the tab counts follow; the camera list comes from the photos themselves.
void TestCaptureWindow::filter_bar_narrows_the_grid()
{
    MainWindow &w = *win_;
    FilterBar *bar = w.filter_bar();
    const QString c = w.photos().records()[0].path, a = w.photos().records()[1].path, b = w.photos().records()[2].path;
    write_jpeg(src_ + "/other.jpg", "2024:05:03 12:00:00", QStringLiteral("Other"), QStringLiteral("Cam 9"));
    w.add_source_paths({src_});  // a new task: the cache's results come back with it
    QCOMPARE(w.photos().records().size(), 4);
    const QString other = src_ + "/other.jpg";
    // Set again with chosen figures, 0.1, 0.1, 0.8 and 0.6, so that a limit at 0.5 and another at
    // 0.7 each change what is left.
    w.session().take_result(c, CAT_EMPTY, 0.1);
    w.session().take_result(a, CAT_EMPTY, 0.1);
    w.session().take_result(b, CAT_ANIMAL, 0.8);
    w.session().take_result(other, CAT_ANIMAL, 0.6);
    // Reads the titles of the first three tabs afresh at each call, so the same lambda serves
    // before and after a change of the filter.
    const auto tabs = [&w] {
        QStringList out;
        for (int i = 0; i < 3; ++i)
            out << w.grid()->tab_bar()->tabText(i);
        return out;
    };
    QCOMPARE(tabs(), QStringList({"All (4)", "Animals (2)", "People (0)"}));

    // At least 0.5 leaves b with 0.8 and other with 0.6; the upper limit of 0.7 added below drops
    // b as well. The two limits work together until clear() lifts both.
    bar->spin_conf_min()->setValue(0.5);
    QCOMPARE(tabs(), QStringList({"All (2)", "Animals (2)", "People (0)"}));
    QCOMPARE(w.grid()->visible_paths(), QStringList({b, other}));
    bar->spin_conf_max()->setValue(0.7);
    QCOMPARE(w.grid()->visible_paths(), QStringList({other}));
    bar->clear();
    QCOMPARE(w.grid()->visible_paths().size(), 4);

    // The calendar opens on the task's days; a day range keeps what was taken then.
    emit bar->sig_choices_wanted();
    // The earliest photo is of 1 May, and the lowest date is the day before. That extra day stands
    // for no limit and reads "any", so 1 May itself can still be chosen as a start.
    QCOMPARE(bar->date_from()->minimumDate(), QDate(2024, 4, 30));
    QCOMPARE(bar->date_from()->text(), QStringLiteral("any"));
    // A start on 2 May keeps only the photo of 3 May. Going back to the lowest date lifts this
    // limit, so that the end date is then tested alone.
    bar->date_from()->setDate(QDate(2024, 5, 2));
    QCOMPARE(w.grid()->visible_paths(), QStringList({other}));
    bar->date_from()->setDate(bar->date_from()->minimumDate());
    bar->date_to()->setDate(QDate(2024, 5, 1));
    // The end day counts in full: c was taken at 06:30 on 1 May and stays.
    QCOMPARE(w.grid()->visible_paths(), QStringList({c, a, b}));
    QCOMPARE(w.grid()->tab_bar()->tabText(4), QStringLiteral("Empty (2)"));
    bar->clear();

    QComboBox *cameras = bar->camera_box();
    QStringList offered;
    for (int i = 0; i < cameras->count(); ++i)
        offered << cameras->itemText(i);
    QCOMPARE(offered, QStringList({"All cameras", "ACME Trail 2", "Other Cam 9"}));
    // Entry 0 is all cameras and the cameras found follow it, so 2 picks Other Cam 9.
    cameras->setCurrentIndex(2);
    QCOMPARE(w.grid()->visible_paths(), QStringList({other}));
    QCOMPARE(tabs(), QStringList({"All (1)", "Animals (1)", "People (0)"}));
    // A new result outside the filter leaves the counts alone.
    w.session().take_result(a, CAT_PERSON, 0.9);
    QCOMPARE(tabs(), QStringList({"All (1)", "Animals (1)", "People (0)"}));
    bar->clear();
    // With the filter gone the result taken meanwhile shows: a is now a person, which leaves b and
    // other as the two animals.
    QCOMPARE(tabs(), QStringList({"All (4)", "Animals (2)", "People (1)"}));
}

// Opening a photo outside goes through the window's seams; a failure is said.
void TestCaptureWindow::photos_open_outside_and_failures_are_said()
{
    MainWindow &w = *win_;
    QStringList opened, shown;
    bool works = true;
    // The comma operator records the path first and then returns the present value of works. It is
    // held by reference, so setting works to false below makes both seams fail without installing
    // them again.
    w.set_open_external([&](const QString &p) { return opened << p, works; });
    w.set_show_in_folder([&](const QString &p) { return shown << p, works; });
    const QString a = w.photos().records()[1].path;
    emit w.grid()->sig_open_external(a);
    emit w.grid()->sig_show_in_folder(a);
    QCOMPARE(opened, QStringList({a}));
    QCOMPARE(shown, QStringList({a}));
    QVERIFY(dialogs_->messages.isEmpty());
    works = false;
    emit w.grid()->sig_open_external(a);
    QCOMPARE(dialogs_->messages.size(), 1);
    QVERIFY2(dialogs_->messages[0].text.contains(QStringLiteral("could not be opened")),
             qPrintable(dialogs_->messages[0].text));

    // The review's menu reaches the same seams with the photo it shows.
    w.set_run_review([](ImageReviewDialog &dlg) {
        // The caller has to delete the menu, hence the unique_ptr. Action 1 shows the photo in its
        // folder: it adds the second entry to shown.
        std::unique_ptr<QMenu> menu(dlg.make_context_menu());
        menu->actions().at(1)->trigger();
    });
    works = true;
    w.open_review(a);
    QCOMPARE(shown, QStringList({a, a}));
}

// Files that are no photos read here are counted and named under the scan,
// a few by name, not passed over in silence; hidden files are left out.
void TestCaptureWindow::scan_names_the_files_it_does_not_sort()
{
    MainWindow &w = *win_;
    test::write_file(src_ + "/notes.txt", "field notes");
    test::write_file(src_ + "/.hidden", "x");
    w.add_source_paths({src_});
    QVERIFY2(w.panel()->scan_info().endsWith(QStringLiteral("\n1 not sorted (type not read): notes.txt")),
             qPrintable(w.panel()->scan_info()));
    // Six more files make seven with notes.txt. Five names are listed in name order, log0 to log4;
    // the ellipsis stands for log5 and notes.txt.
    for (int i = 0; i < 6; ++i)
        test::write_file(src_ + QStringLiteral("/log%1.csv").arg(i), "x");
    w.add_source_paths({src_});
    QVERIFY2(w.panel()->scan_info().endsWith(
                 QStringLiteral("\n7 not sorted (type not read): log0.csv, log1.csv, log2.csv, log3.csv, log4.csv, \u2026")),
             qPrintable(w.panel()->scan_info()));
    QCOMPARE(w.photos().records().size(), 3);
}

// Each stage builds on the state the last one left, so their order matters: marks alone, filing
// together, a hand mark, a shorter gap, then sorting by time. a and b are five seconds apart, and
// c follows half an hour later.
void TestCaptureWindow::bursts_in_grid_review_and_filing()
{
    MainWindow &w = *win_;
    const QString c = w.photos().records()[0].path, a = w.photos().records()[1].path, b = w.photos().records()[2].path;
    // Switched off explicitly, so the counts below are those of the frames' own verdicts whatever
    // the window starts with.
    w.chk_bursts()->setChecked(false);
    w.refresh_bursts();
    QCOMPARE(w.grid()->burst_mark(a), QStringLiteral("1/2"));
    QCOMPARE(w.grid()->burst_mark(b), QStringLiteral("2/2"));
    QCOMPARE(w.grid()->burst_mark(c), QString());
    QCOMPARE(w.grid()->count(CAT_ANIMAL), 1);
    QCOMPARE(w.review_info(a)->details, QStringLiteral("2024-05-01 06:00:00  \u00b7  ACME Trail 2  \u00b7  frame 1 of 2"));

    // Filed together: the empty frame shows the burst's animal and keeps its own mark.
    w.chk_bursts()->setChecked(true);
    QCOMPARE(w.grid()->count(CAT_ANIMAL), 2);
    // The letter in brackets is the frame's own verdict, Empty, given because it differs from the
    // category the frame is filed under.
    QCOMPARE(w.grid()->burst_mark(a), QStringLiteral("1/2 (E)"));
    // The mark says what it means where the pointer rests on it, and leaves the
    // confidence figure free.
    {
        QListView *list = w.grid()->list_view();
        const QModelIndex index = list->model()->index(1, 0);
        QCOMPARE(index.data(ROLE_PATH).toString(), a);
        // The view lays out its items late, so the cell may have no area until events have run.
        QTRY_VERIFY(!list->visualRect(index).isEmpty());
        const QRect cell = list->visualRect(index);
        const QRect tag = BadgeDelegate::burst_tag_rect(cell, QStringLiteral("1/2 (E)"), list->font());
        QVERIFY(!tag.intersects(BadgeDelegate::figure_rect(cell, QStringLiteral("0.10"), list->font())));
        // The gap is read from the spin box, so the expected text holds for whatever value the
        // window starts with.
        const QString tip = QStringLiteral("Burst: frame 1 of 2, taken by one camera within %1 s of each other\n"
                                           "Filed with its burst as Animals; this frame alone: Empty")
                                .arg(w.spin_burst_gap()->value(), 0, 'f', 1);
        // The place of the pointer decides which tip comes up: the burst's over the tag and over
        // the bar, the photo's own over the middle of the cell.
        for (const QPoint &at : {tag.center(), BadgeDelegate::burst_bar_rect(cell).center()}) {
            QHelpEvent hover(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
            QApplication::sendEvent(list->viewport(), &hover);
            QTRY_COMPARE(QToolTip::text(), tip);
            QToolTip::hideText();
        }
        const QPoint middle = cell.center();
        QHelpEvent hover(QEvent::ToolTip, middle, list->viewport()->mapToGlobal(middle));
        QApplication::sendEvent(list->viewport(), &hover);
        // The burst's tip does not hold the file name. Waiting for the name first makes sure that
        // the new tip has replaced the old one before the next line looks for the word Burst.
        QTRY_VERIFY(QToolTip::text().contains(QStringLiteral("a.jpg")));
        QVERIFY(!QToolTip::text().contains(QStringLiteral("Burst")));
        QToolTip::hideText();
    }
    // records() keeps what each frame was judged to be, while filed_records() gives the category
    // after the burst rule. c belongs to no burst, so its filed category stays Empty.
    QCOMPARE(w.photos().records()[1].category, std::optional<QString>(CAT_EMPTY));
    QCOMPARE(w.session().filed_records()[1].category, std::optional<QString>(CAT_ANIMAL));
    QCOMPARE(w.session().filed_records()[0].category, std::optional<QString>(CAT_EMPTY));
    QCOMPARE(remembered_burst_options().file_together, true);

    // A hand mark on the frame wins over its burst.
    w.set_category({a}, CAT_VEHICLE);
    QCOMPARE(w.session().filed_records()[1].category, std::optional<QString>(CAT_VEHICLE));
    // The letter is gone, because the frame's own category and the one it is filed under are both
    // Vehicle now.
    QCOMPARE(w.grid()->burst_mark(a), QStringLiteral("1/2"));

    // Five seconds apart is no burst under a four-second gap.
    w.spin_burst_gap()->setValue(4.0);
    // Setting a spin box from code does not emit editingFinished, so the signal is sent by hand,
    // as leaving the field would.
    emit w.spin_burst_gap()->editingFinished();
    QCOMPARE(w.grid()->burst_mark(b), QString());
    QCOMPARE(w.grid()->count(CAT_ANIMAL), 1);
    QCOMPARE(remembered_burst_options().gap_seconds, 4.0);

    QCOMPARE(w.grid()->visible_paths(), (QStringList{c, a, b}));
    // By name c comes first; by time the two burst frames lead and c, taken at 06:30, is last.
    w.cmb_grid_order()->setCurrentIndex(w.cmb_grid_order()->findData(QStringLiteral("time")));
    QCOMPARE(w.grid()->visible_paths(), (QStringList{a, b, c}));
    QCOMPARE(w.grid()->count(CAT_EMPTY), 1);
}

void TestCaptureWindow::export_as_each_format()
{
    MainWindow &w = *win_;
    // With bursts filed together, a goes out as an animal though it was judged empty, and the
    // detailed CSV below has to show both.
    w.chk_bursts()->setChecked(true);
    const QString json = tmp_->filePath("out/md.json");
    QDir().mkpath(QFileInfo(json).path());
    dialogs_->push_file(json);
    w.export_as(FORMAT_MEGADETECTOR);
    QTRY_VERIFY(!w.busy());
    QCOMPARE(dialogs_->messages.size(), 1);
    QCOMPARE(dialogs_->messages[0].icon, MsgIcon::Information);
    QCOMPARE(dialogs_->messages[0].title, QStringLiteral("Done"));  // as every success box
    QFile f(json);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QJsonArray images = QJsonDocument::fromJson(f.readAll()).object().value("images").toArray();
    QCOMPARE(images.size(), 3);
    // Files are named relative to the source folder and follow the order of the records, so a.jpg
    // comes after 0c.jpg.
    QCOMPARE(images[1].toObject().value("file").toString(), QStringLiteral("a.jpg"));

    const QString csv = tmp_->filePath("out/detailed.csv");
    dialogs_->push_file(csv);
    w.export_as(FORMAT_CSV_DETAILED);
    QTRY_VERIFY(!w.busy());
    QFile d(csv);
    QVERIFY(d.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(d.readAll());
    // In this row animal is the category a is filed under, and empty, further on, its own verdict.
    // 0.100 is its own confidence and 1/2 its place in the burst.
    QVERIFY2(text.contains("a.jpg,animal,0.100,a.jpg,2024-05-01T06:00:00,DateTimeOriginal,ACME Trail 2,1,1/2,empty,0"),
             qPrintable(text));

    // A cancelled form asks for no file; a package without a place names the camera.
    int asked = 0;
    // The first call returns false, as a cancelled form does; the second returns true but fills
    // nothing in. The two file requests counted below are those of the JSON and the CSV, so the
    // cancelled export asked for none.
    w.set_ask_package_details([&](CamtrapOptions &) { return ++asked > 1; });
    w.export_as(FORMAT_CAMTRAP_DP);
    QTRY_VERIFY(!w.busy());
    QCOMPARE(dialogs_->files.size(), 2);
    dialogs_->push_file(tmp_->filePath("out/pkg"));
    w.export_as(FORMAT_CAMTRAP_DP);
    QTRY_VERIFY(!w.busy());
    // Neither the photos nor the form gave a position, so the export is refused, naming the source
    // folder and the camera that lack one.
    QCOMPARE(dialogs_->messages.last().icon, MsgIcon::Critical);
    QVERIFY2(dialogs_->messages.last().text.contains("coordinates for card (ACME Trail 2)"),
             qPrintable(dialogs_->messages.last().text));

    w.set_ask_package_details([](CamtrapOptions &o) {
        o.project = "Card";
        o.contributors = {"Ann"};
        o.latitude = 10.0;
        o.longitude = 20.0;
        o.utc_offset = 3600;
        return true;
    });
    // Queued anew, since each queued answer serves one request.
    dialogs_->push_file(tmp_->filePath("out/pkg"));
    w.export_as(FORMAT_CAMTRAP_DP);
    QTRY_VERIFY(!w.busy());
    QCOMPARE(dialogs_->messages.last().icon, MsgIcon::Information);
    QVERIFY(QFileInfo::exists(tmp_->filePath("out/pkg/datapackage.json")));
    QCOMPARE(remembered_camtrap_options().project, QStringLiteral("Card"));
}

// The Export As menu lists the formats of the registry, one added by a test included.
void TestCaptureWindow::a_registered_format_is_in_the_menu()
{
    const QString id = test::register_lines_exporter();
    // A window made after the registration.
    win_ = std::make_unique<MainWindow>();
    // The new window starts without a task, so the card is scanned again and the photos get their
    // results anew.
    win_->add_source_paths({src_});
    for (const PhotoRecord &r : std::as_const(win_->photos().records()))
        win_->session().take_result(r.path, CAT_ANIMAL, 0.9);

    QStringList formats;
    QAction *lines = nullptr;
    for (QAction *act : win_->btn_export_as()->menu()->actions()) {
        formats << act->data().toString();
        if (act->data().toString() == id)
            lines = act;
    }
    // Each menu entry carries its format's id as data, and the format added by the test comes
    // after the other three.
    QCOMPARE(formats, (QStringList{FORMAT_CSV_DETAILED, FORMAT_MEGADETECTOR, FORMAT_CAMTRAP_DP, id}));
    QVERIFY(lines);
    const QString out = tmp_->filePath("lines.txt");
    dialogs_->push_file(out);
    lines->trigger();
    QTRY_VERIFY(!win_->busy());
    QCOMPARE(dialogs_->files.last().dir, QStringLiteral("lines.txt"));
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("0c.jpg animal\na.jpg animal\nb.jpg animal\n"));
}

// A photo without a capture time shows its file's time, named as such.
void TestCaptureWindow::file_time_is_named_in_the_review()
{
    const QString path = src_ + "/plain.jpg";
    QImage img(32, 24, QImage::Format_RGB32);
    img.fill(Qt::gray);
    QVERIFY(img.save(path, "JPEG"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    // Qt sets a file's time only while the file is open. The date is far from those of the other
    // photos, so the text below cannot have come from them.
    QVERIFY(f.setFileTime(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)), QFileDevice::FileModificationTime));
    f.close();
    win_->add_source_paths({src_});
    QCOMPARE(win_->photos().records().size(), 4);
    QCOMPARE(win_->review_info(path)->details, QStringLiteral("2026-01-02 03:04:05 (file time)"));
    // The text is made in the language of the moment. That setting is shared by the whole program,
    // so English is put back before the checks that follow.
    set_language(LANG_ZH);
    QCOMPARE(win_->review_info(path)->details, QStringLiteral("2026-01-02 03:04:05（文件时间）"));
    set_language(LANG_EN);
    const QString camera = win_->photos().records()[1].path;
    QVERIFY(win_->review_info(camera)->details.startsWith(QStringLiteral("2024-05-01 06:00:00  \u00b7  ACME")));
}

void TestCaptureWindow::package_form_names_the_wrong_field_data()
{
    QTest::addColumn<QString>("lat");
    QTest::addColumn<QString>("lon");
    QTest::addColumn<QString>("offset");
    QTest::addColumn<int>("wrong");
    QTest::addColumn<QString>("message");
    const QString lat = QStringLiteral("Latitude: a number of degrees from -90 to 90.");
    const QString lon = QStringLiteral("Longitude: a number of degrees from -180 to 180.");
    const QString both = QStringLiteral("Latitude and longitude: give both or neither.");
    QTest::newRow("latitude 95") << "95" << "10" << "" << int(PackageFields::Latitude) << lat;
    QTest::newRow("latitude not a number") << "north" << "10" << "" << int(PackageFields::Latitude) << lat;
    QTest::newRow("longitude 200") << "10" << "200" << "" << int(PackageFields::Longitude) << lon;
    // When only one of the pair is given, the empty one is marked, because that is where something
    // has to be typed.
    QTest::newRow("latitude alone") << "10" << "" << "" << int(PackageFields::Longitude) << both;
    QTest::newRow("longitude alone") << "" << "20" << "" << int(PackageFields::Latitude) << both;
    QTest::newRow("offset in words") << "10" << "20" << "2 hours" << int(PackageFields::Offset)
                                     << QStringLiteral("UTC offset: such as +02:00 or -05:30.");
    // Spaces around a number do no harm, so this row passes and yields -33.9.
    QTest::newRow("all given") << " -33.9 " << "18.4" << "+02:00" << int(PackageFields::None) << "";
    QTest::newRow("nothing given") << "" << "" << "" << int(PackageFields::None) << "";
}

void TestCaptureWindow::package_form_names_the_wrong_field()
{
    QFETCH(QString, lat);
    QFETCH(QString, lon);
    QFETCH(QString, offset);
    QFETCH(int, wrong);
    QFETCH(QString, message);
    const PackageFields f = check_package_fields(lat, lon, offset);
    QCOMPARE(int(f.wrong), wrong);
    QCOMPARE(f.message, message);
    // For accepted rows the values are checked too: a field has one exactly when text was given,
    // and -33.9 is the only latitude among those rows.
    if (wrong == int(PackageFields::None)) {
        QCOMPARE(f.latitude.has_value(), !lat.isEmpty());
        QCOMPARE(f.utc_offset.has_value(), !offset.isEmpty());
        if (f.latitude)
            QCOMPARE(*f.latitude, -33.9);
    }
}

// Problems are expected in the order of the fields, project first and offset last, and no field
// may turn up twice.
void TestCaptureWindow::package_form_checks_every_field_data()
{
    QTest::addColumn<QStringList>("fields");  // project, contributors, latitude, longitude, offset
    QTest::addColumn<bool>("needs_place");
    QTest::addColumn<bool>("needs_offset");
    QTest::addColumn<QList<int>>("marked");
    using F = PackageFields;
    QTest::newRow("all empty, photos know place and time")
        << QStringList{"", "", "", "", ""} << false << false << QList<int>{F::Project, F::Contributors};
    // Separators and blanks alone make no contributor.
    QTest::newRow("all empty, photos know neither")
        << QStringList{"", " ; ,\n", "", "", ""} << true << true
        << QList<int>{F::Project, F::Contributors, F::Latitude, F::Longitude, F::Offset};
    // 95 is out of range and the longitude is missing. The offset is marked although none is
    // needed: what is typed has to be right.
    QTest::newRow("wrong and missing at once")
        << QStringList{"P", "Ann", "95", "", "2 hours"} << true << false
        << QList<int>{F::Latitude, F::Longitude, F::Offset};
    // No place is needed here, yet half a position is still refused.
    QTest::newRow("latitude alone") << QStringList{"P", "Ann", "10", "", ""} << false << false
                                    << QList<int>{F::Longitude};
    QTest::newRow("complete") << QStringList{"P", "Ann", "10", "20", "+02:00"} << true << true << QList<int>{};
}

// Each field that is missing or wrong gets its own message, all at once.
void TestCaptureWindow::package_form_checks_every_field()
{
    QFETCH(QStringList, fields);
    QFETCH(bool, needs_place);
    QFETCH(bool, needs_offset);
    QFETCH(QList<int>, marked);
    const QList<PackageProblem> problems =
        check_package_form(fields[0], fields[1], fields[2], fields[3], fields[4], PackageNeeds{needs_place, needs_offset});
    QList<int> got;
    for (const PackageProblem &p : problems) {
        got << int(p.field);
        QVERIFY(!p.message.isEmpty());
    }
    QCOMPARE(got, marked);
}

// OK on an incomplete form marks the fields beneath them and keeps what was
// typed; the save dialog is asked for only once the form closes complete.
void TestCaptureWindow::package_form_stays_open_until_complete()
{
    CamtrapOptions start;
    start.project = QStringLiteral("Ridge");
    // A place is needed and an offset is not, which decides which empty fields the first try
    // marks.
    PackageForm form(nullptr, start, PackageNeeds{true, false});
    form.latitude_edit()->setText(QStringLiteral("47.5"));
    form.try_accept();
    // A dialog's result is Rejected until it is accepted, so this shows that the form did not
    // close with success.
    QCOMPARE(form.result(), int(QDialog::Rejected));
    QCOMPARE(form.problem(PackageFields::Project), QString());
    QCOMPARE(form.problem(PackageFields::Contributors), QStringLiteral("Contributors: at least one name."));
    QCOMPARE(form.problem(PackageFields::Longitude),
             QStringLiteral("Longitude: needed, some cameras' photos carry no position."));
    QCOMPARE(form.problem(PackageFields::Offset), QString());
    QCOMPARE(form.project_edit()->text(), QStringLiteral("Ridge"));
    QCOMPARE(form.latitude_edit()->text(), QStringLiteral("47.5"));

    // A full-width semicolon, a comma and a line break all part the names, and the semicolon at
    // the end adds no empty one. The space inside Ann Lee stays.
    form.contributors_edit()->setPlainText(QString::fromUtf8("Ann Lee；Bo, Cy\nDee;"));
    form.longitude_edit()->setText(QStringLiteral("8.1"));
    form.try_accept();
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(form.problem(PackageFields::Contributors), QString());
    QCOMPARE(form.options().contributors, (QStringList{"Ann Lee", "Bo", "Cy", "Dee"}));
    QCOMPARE(form.options().project, QStringLiteral("Ridge"));
    QCOMPARE(*form.options().longitude, 8.1);
}

// Provides the main() that sets up the application and runs the slots. The moc file is included
// below because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_MAIN(TestCaptureWindow)
#include "test_capture_window.moc"
