#include "exif_jpeg.h"
#include "test_support.h"
#include "core/verdict/categories.h"
#include "core/export/exporters.h"
#include "core/base/i18n.h"
#include "core/store/thumbcache.h"
#include "ui/dialogs.h"
#include "ui/image_review.h"
#include "ui/main_window.h"
#include "ui/package_form.h"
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

void write_jpeg(const QString &path, const QString &taken)
{
    test::write_exif_jpeg(path, {{QStringLiteral("Exif.Photo.DateTimeOriginal"), taken},
                                 {QStringLiteral("Exif.Image.Make"), QStringLiteral("ACME")},
                                 {QStringLiteral("Exif.Image.Model"), QStringLiteral("Trail 2")},
                                 // Photos differ, also from those of earlier cases: a hand mark
                                 // follows a photo's content.
                                 {QStringLiteral("Exif.Image.ImageDescription"), path}},
                          QSize(32, 24));
}

}  // namespace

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

private:
    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<DialogScript> dialogs_;
    std::unique_ptr<MainWindow> win_;
    QString src_;
};

void TestCaptureWindow::init()
{
    tmp_ = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp_->isValid());
    qputenv("APPDATA", tmp_->filePath(QStringLiteral("appdata")).toUtf8());
    src_ = tmp_->filePath(QStringLiteral("card"));
    // Name order differs from time order; a and b are one burst, c stands alone.
    write_jpeg(src_ + "/0c.jpg", "2024:05:01 06:30:00");
    write_jpeg(src_ + "/a.jpg", "2024:05:01 06:00:00");
    write_jpeg(src_ + "/b.jpg", "2024:05:01 06:00:05");
    dialogs_ = std::make_unique<DialogScript>();
    win_ = std::make_unique<MainWindow>();
    win_->show();
    win_->add_source_paths({src_});
    QCOMPARE(win_->photos().records().size(), 3);
    const QHash<QString, QString> cats = {{"a.jpg", CAT_EMPTY}, {"b.jpg", CAT_ANIMAL}, {"0c.jpg", CAT_EMPTY}};
    for (const PhotoRecord &r : std::as_const(win_->photos().records())) {
        const QString cat = cats.value(QFileInfo(r.path).fileName());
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

void TestCaptureWindow::bursts_in_grid_review_and_filing()
{
    MainWindow &w = *win_;
    const QString c = w.photos().records()[0].path, a = w.photos().records()[1].path, b = w.photos().records()[2].path;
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
    QCOMPARE(w.grid()->burst_mark(a), QStringLiteral("1/2 (E)"));
    // The mark says what it means where the pointer rests on it, and leaves the
    // confidence figure free.
    {
        QListView *list = w.grid()->list_view();
        const QModelIndex index = list->model()->index(1, 0);
        QCOMPARE(index.data(ROLE_PATH).toString(), a);
        QTRY_VERIFY(!list->visualRect(index).isEmpty());
        const QRect cell = list->visualRect(index);
        const QRect tag = BadgeDelegate::burst_tag_rect(cell, QStringLiteral("1/2 (E)"), list->font());
        QVERIFY(!tag.intersects(BadgeDelegate::figure_rect(cell, QStringLiteral("0.10"), list->font())));
        const QString tip = QStringLiteral("Burst: frame 1 of 2, taken by one camera within %1 s of each other\n"
                                           "Filed with its burst as Animals; this frame alone: Empty")
                                .arg(w.spin_burst_gap()->value(), 0, 'f', 1);
        for (const QPoint &at : {tag.center(), BadgeDelegate::burst_bar_rect(cell).center()}) {
            QHelpEvent hover(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
            QApplication::sendEvent(list->viewport(), &hover);
            QTRY_COMPARE(QToolTip::text(), tip);
            QToolTip::hideText();
        }
        const QPoint middle = cell.center();
        QHelpEvent hover(QEvent::ToolTip, middle, list->viewport()->mapToGlobal(middle));
        QApplication::sendEvent(list->viewport(), &hover);
        QTRY_VERIFY(QToolTip::text().contains(QStringLiteral("a.jpg")));
        QVERIFY(!QToolTip::text().contains(QStringLiteral("Burst")));
        QToolTip::hideText();
    }
    QCOMPARE(w.photos().records()[1].category, std::optional<QString>(CAT_EMPTY));
    QCOMPARE(w.session().filed_records()[1].category, std::optional<QString>(CAT_ANIMAL));
    QCOMPARE(w.session().filed_records()[0].category, std::optional<QString>(CAT_EMPTY));
    QCOMPARE(remembered_burst_options().file_together, true);

    // A hand mark on the frame wins over its burst.
    w.set_category({a}, CAT_VEHICLE);
    QCOMPARE(w.session().filed_records()[1].category, std::optional<QString>(CAT_VEHICLE));
    QCOMPARE(w.grid()->burst_mark(a), QStringLiteral("1/2"));

    // Five seconds apart is no burst under a four-second gap.
    w.spin_burst_gap()->setValue(4.0);
    emit w.spin_burst_gap()->editingFinished();
    QCOMPARE(w.grid()->burst_mark(b), QString());
    QCOMPARE(w.grid()->count(CAT_ANIMAL), 1);
    QCOMPARE(remembered_burst_options().gap_seconds, 4.0);

    QCOMPARE(w.grid()->visible_paths(), (QStringList{c, a, b}));
    w.cmb_grid_order()->setCurrentIndex(w.cmb_grid_order()->findData(QStringLiteral("time")));
    QCOMPARE(w.grid()->visible_paths(), (QStringList{a, b, c}));
    QCOMPARE(w.grid()->count(CAT_EMPTY), 1);
}

void TestCaptureWindow::export_as_each_format()
{
    MainWindow &w = *win_;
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
    QCOMPARE(images[1].toObject().value("file").toString(), QStringLiteral("a.jpg"));

    const QString csv = tmp_->filePath("out/detailed.csv");
    dialogs_->push_file(csv);
    w.export_as(FORMAT_CSV_DETAILED);
    QTRY_VERIFY(!w.busy());
    QFile d(csv);
    QVERIFY(d.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(d.readAll());
    QVERIFY2(text.contains("a.jpg,animal,0.100,a.jpg,2024-05-01T06:00:00,DateTimeOriginal,ACME Trail 2,1,1/2,empty,0"),
             qPrintable(text));

    // A cancelled form asks for no file; a package without a place names the camera.
    int asked = 0;
    w.set_ask_package_details([&](CamtrapOptions &) { return ++asked > 1; });
    w.export_as(FORMAT_CAMTRAP_DP);
    QTRY_VERIFY(!w.busy());
    QCOMPARE(dialogs_->files.size(), 2);
    dialogs_->push_file(tmp_->filePath("out/pkg"));
    w.export_as(FORMAT_CAMTRAP_DP);
    QTRY_VERIFY(!w.busy());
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
    QVERIFY(f.setFileTime(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)), QFileDevice::FileModificationTime));
    f.close();
    win_->add_source_paths({src_});
    QCOMPARE(win_->photos().records().size(), 4);
    QCOMPARE(win_->review_info(path)->details, QStringLiteral("2026-01-02 03:04:05 (file time)"));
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
    QTest::newRow("latitude alone") << "10" << "" << "" << int(PackageFields::Longitude) << both;
    QTest::newRow("longitude alone") << "" << "20" << "" << int(PackageFields::Latitude) << both;
    QTest::newRow("offset in words") << "10" << "20" << "2 hours" << int(PackageFields::Offset)
                                     << QStringLiteral("UTC offset: such as +02:00 or -05:30.");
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
    if (wrong == int(PackageFields::None)) {
        QCOMPARE(f.latitude.has_value(), !lat.isEmpty());
        QCOMPARE(f.utc_offset.has_value(), !offset.isEmpty());
        if (f.latitude)
            QCOMPARE(*f.latitude, -33.9);
    }
}

void TestCaptureWindow::package_form_checks_every_field_data()
{
    QTest::addColumn<QStringList>("fields");  // project, contributors, latitude, longitude, offset
    QTest::addColumn<bool>("needs_place");
    QTest::addColumn<bool>("needs_offset");
    QTest::addColumn<QList<int>>("marked");
    using F = PackageFields;
    QTest::newRow("all empty, photos know place and time")
        << QStringList{"", "", "", "", ""} << false << false << QList<int>{F::Project, F::Contributors};
    QTest::newRow("all empty, photos know neither")
        << QStringList{"", " ; ,\n", "", "", ""} << true << true
        << QList<int>{F::Project, F::Contributors, F::Latitude, F::Longitude, F::Offset};
    QTest::newRow("wrong and missing at once")
        << QStringList{"P", "Ann", "95", "", "2 hours"} << true << false
        << QList<int>{F::Latitude, F::Longitude, F::Offset};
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
    PackageForm form(nullptr, start, PackageNeeds{true, false});
    form.latitude_edit()->setText(QStringLiteral("47.5"));
    form.try_accept();
    QCOMPARE(form.result(), int(QDialog::Rejected));
    QCOMPARE(form.problem(PackageFields::Project), QString());
    QCOMPARE(form.problem(PackageFields::Contributors), QStringLiteral("Contributors: at least one name."));
    QCOMPARE(form.problem(PackageFields::Longitude),
             QStringLiteral("Longitude: needed, some cameras' photos carry no position."));
    QCOMPARE(form.problem(PackageFields::Offset), QString());
    QCOMPARE(form.project_edit()->text(), QStringLiteral("Ridge"));
    QCOMPARE(form.latitude_edit()->text(), QStringLiteral("47.5"));

    form.contributors_edit()->setPlainText(QString::fromUtf8("Ann Lee；Bo, Cy\nDee;"));
    form.longitude_edit()->setText(QStringLiteral("8.1"));
    form.try_accept();
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(form.problem(PackageFields::Contributors), QString());
    QCOMPARE(form.options().contributors, (QStringList{"Ann Lee", "Bo", "Cy", "Dee"}));
    QCOMPARE(form.options().project, QStringLiteral("Ridge"));
    QCOMPARE(*form.options().longitude, 8.1);
}

QTEST_MAIN(TestCaptureWindow)
#include "test_capture_window.moc"
