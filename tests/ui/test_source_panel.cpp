/*
 * Drives a real SourcePanel widget through Qt Test and checks what it shows, what its getters
 * return and how often it signals. A test builds a panel on a FakeDrives list, which takes the
 * place of the machine's drives, then moves widgets or calls the panel and compares texts, values
 * and QSignalSpy counts. Slots ending in _data fill tables, and Qt Test runs the slot of the same
 * name without that ending once for each row. The folder picker and the system folder dialog get
 * scripted answers, so no test waits for a person. The two model tests change environment
 * variables shared by the whole process, which has to happen before a panel is built.
 */
#include "core/base/settings.h"
#include "test_support.h"
#include "ui/dialogs.h"
#include "ui/folder_dialog.h"
#include "ui/source_panel.h"
#include "ui/model_combo.h"
#include "dialog_script.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QtTest>

using namespace bw;

namespace {

// A drive list that the test changes between refreshes.
struct FakeDrives {
    QList<RemovableDrive> drives;
    // The lambda holds a pointer to this object and reads the list at the time of the call, so a
    // later change to drives shows up at the next refresh. The FakeDrives must therefore outlive
    // the panel and stay where it is; the tests declare it first, which makes it the last to be
    // destroyed.
    SourcePanel::DriveLister lister()
    {
        return [this] { return drives; };
    }
};

// The first text is what the drive box shows, the second is the path that current_source()
// returns. Tests compare both, so a change here has to be followed in their expected strings.
const RemovableDrive CARD_E{"SDHC (E:)", "E:\\"};
const RemovableDrive CARD_F{"Removable (F:)", "F:\\"};

// Collects only the visible texts, in box order, so one comparison covers the number of entries,
// their order and any duplicate.
QStringList entries(const SourcePanel &panel)
{
    QStringList out;
    for (int i = 0; i < panel.cmb_drives()->count(); ++i)
        out.append(panel.cmb_drives()->itemText(i));
    return out;
}

}  // namespace

// Qt Test finds the tests through the private slots and runs them in the order declared here, so a
// new test needs a line in this list as well as a body. Q_OBJECT in a .cpp file also needs the moc
// include at the end.
class TestSourcePanel : public QObject {
    Q_OBJECT
private slots:
    void starts_with_defaults();
    void sliders_stay_coupled_data();
    void sliders_stay_coupled();
    void refresh_keeps_or_replaces_current_drive();
    void chosen_folders_are_added_once();
    void choose_folder_runs_the_picker();
    void scan_button_always_asks();
    void target_folder_and_action();
    void model_choice_and_closer_are_remembered();
    void closing_abandons_a_model_that_never_loads();
    void labels_wrap_between_terms_data();
    void labels_wrap_between_terms();
    void status_text_keeps_the_column_height();
    void model_name_is_cut_last_data();
    void model_name_is_cut_last();
};

void TestSourcePanel::starts_with_defaults()
{
    FakeDrives fake;
    fake.drives = {CARD_E, CARD_F};
    SourcePanel panel(nullptr, fake.lister());
    QCOMPARE(panel.current_source(), QStringLiteral("E:\\"));  // selected at start-up
    // The sliders hold whole hundredths: position 15 reads as 0.15 here, and the labels print two
    // decimals, so 50 appears as "0.50" and not "0.5".
    QCOMPARE(panel.t_empty(), 0.15);
    QCOMPARE(panel.t_sure(), 0.5);
    QCOMPARE(panel.lbl_tempty_val()->text(), QStringLiteral("0.15"));
    QCOMPARE(panel.lbl_tsure_val()->text(), QStringLiteral("0.50"));
    QCOMPARE(panel.slider_tempty()->minimum(), 5);
    QCOMPARE(panel.slider_tempty()->maximum(), 90);
    QVERIFY(!panel.low_priority());
    QCOMPARE(panel.archive_action(), QStringLiteral("copy"));
    // The label holds the text after keep_words_whole() has put in its non-breaking characters, so
    // the plain sentence would not compare equal.
    QCOMPARE(panel.lbl_scan_info()->text(),
             keep_words_whole(QStringLiteral("1) Pick your SD card or folder   2) Start Sorting   3) Review and Archive")));
    const QString target = SourcePanel::default_target_dir();
    QCOMPARE(panel.target_dir(), target);
    QCOMPARE(target, QDir::toNativeSeparators(QDir::homePath()) + QDir::separator() + "Pictures");
}

// The rule behind the rows is that the empty threshold never ends above the certain one. Whichever
// slider is moved wins, and the other follows only as far as needed. With 15 and 50, moving empty
// to 60 lifts certain to 60; moving certain to 70 leaves empty at 15.
void TestSourcePanel::sliders_stay_coupled_data()
{
    QTest::addColumn<int>("tempty_from");
    QTest::addColumn<int>("tsure_from");
    QTest::addColumn<bool>("move_tempty");
    QTest::addColumn<int>("to");
    QTest::addColumn<int>("tempty_after");
    QTest::addColumn<int>("tsure_after");

    QTest::newRow("empty below drags certain up") << 15 << 50 << true << 60 << 60 << 60;
    QTest::newRow("certain above drags empty down") << 60 << 60 << false << 10 << 10 << 10;
    // The boundary case: 50 against 50 already satisfies the rule, so the other slider has no
    // reason to move.
    QTest::newRow("empty below up to equal") << 15 << 50 << true << 50 << 50 << 50;
    QTest::newRow("independent move") << 15 << 50 << false << 70 << 15 << 70;
    // The request for 0 stops at the slider minimum of 5, and in the next row 100 stops at the
    // maximum of 90. QSlider clamps the value itself, before the coupling sees it.
    QTest::newRow("floor") << 15 << 50 << true << 0 << 5 << 50;
    QTest::newRow("ceiling") << 15 << 50 << false << 100 << 15 << 90;
}

void TestSourcePanel::sliders_stay_coupled()
{
    QFETCH(int, tempty_from);
    QFETCH(int, tsure_from);
    QFETCH(bool, move_tempty);
    QFETCH(int, to);
    QFETCH(int, tempty_after);
    QFETCH(int, tsure_after);

    FakeDrives fake;
    SourcePanel panel(nullptr, fake.lister());
    // The starting values must not disturb each other. Certain is set first, and no row starts
    // with empty above it, so setting empty afterwards drags nothing.
    panel.slider_tsure()->setValue(tsure_from);
    panel.slider_tempty()->setValue(tempty_from);
    // Attached only after the starting values are set, so the count below belongs to the one move
    // under test.
    QSignalSpy spy(&panel, &SourcePanel::sig_params_changed);
    (move_tempty ? panel.slider_tempty() : panel.slider_tsure())->setValue(to);

    QCOMPARE(panel.slider_tempty()->value(), tempty_after);
    QCOMPARE(panel.slider_tsure()->value(), tsure_after);
    QCOMPARE(panel.t_empty(), tempty_after / 100.0);
    QCOMPARE(panel.t_sure(), tsure_after / 100.0);
    QCOMPARE(panel.lbl_tempty_val()->text(), QString::number(tempty_after / 100.0, 'f', 2));
    QCOMPARE(panel.lbl_tsure_val()->text(), QString::number(tsure_after / 100.0, 'f', 2));
    // One move gives one signal even when both sliders change, as in the row from 15 and 50 to 60
    // and 60. A second signal would mean that the dragged slider had announced the change too.
    QCOMPARE(spy.size(), 1);  // the dragged slider's own rule did not run
}

// Follows the scan count through a series of refreshes. A refresh rebuilds the list from the
// lister, keeps the current drive if it is still there, otherwise takes the first entry, and scans
// the result once. With no drive left there is nothing to scan.
void TestSourcePanel::refresh_keeps_or_replaces_current_drive()
{
    FakeDrives fake;
    fake.drives = {CARD_E, CARD_F};
    SourcePanel panel(nullptr, fake.lister());
    QSignalSpy scan(&panel, &SourcePanel::sig_scan);

    panel.cmb_drives()->setCurrentIndex(1);
    QCOMPARE(scan.size(), 1);
    panel.use_folder("/photos/trip");
    QCOMPARE(scan.size(), 2);
    // Leaves the folder and makes F current again, so that the refresh has a drive to keep and a
    // folder entry to drop. That change scans too, hence the clear before counting starts again
    // from zero.
    panel.cmb_drives()->setCurrentIndex(1);
    scan.clear();

    panel.btn_refresh()->click();  // F still there: kept, scanned once; the folder is gone
    QCOMPARE(panel.current_source(), QStringLiteral("F:\\"));
    QCOMPARE(entries(panel), QStringList({"SDHC (E:)", "Removable (F:)"}));
    QCOMPARE(scan.size(), 1);

    fake.drives = {CARD_E};  // F pulled out: the first remaining drive is scanned
    panel.refresh_drives();
    QCOMPARE(panel.current_source(), QStringLiteral("E:\\"));
    QCOMPARE(scan.size(), 2);

    // With an empty list the box holds one placeholder entry whose path is empty. The scan count
    // stays at 2, because falling back to the placeholder must not start a scan.
    fake.drives.clear();
    panel.refresh_drives();
    QCOMPARE(entries(panel), QStringList({"No SD card detected"}));
    QCOMPARE(panel.current_source(), QString());
    QCOMPARE(scan.size(), 2);

    // A folder was current: the refresh drops it and falls back to the first entry.
    fake.drives = {CARD_F};
    panel.use_folder("/photos/trip");
    QCOMPARE(scan.size(), 3);
    panel.refresh_drives();
    QCOMPARE(panel.current_source(), QStringLiteral("F:\\"));
    QCOMPARE(scan.size(), 4);
}

// With no drives the box starts with the placeholder at index 0, and the first chosen folder goes
// in at index 1. Choosing the same folder again selects that entry instead of adding another, and
// scans only if it was not already current.
void TestSourcePanel::chosen_folders_are_added_once()
{
    FakeDrives fake;
    SourcePanel panel(nullptr, fake.lister());
    QSignalSpy scan(&panel, &SourcePanel::sig_scan);
    panel.use_folder("/photos/a");
    panel.use_folder("/photos/a");  // already current: no second scan
    QCOMPARE(scan.size(), 1);
    panel.cmb_drives()->setCurrentIndex(0);  // the no-drive entry scans nothing
    QCOMPARE(scan.size(), 1);
    // The folder is in the list but no longer current, so this selects it again and scans, while
    // the entry count stays at two.
    panel.use_folder("/photos/a");
    QCOMPARE(scan.size(), 2);
    QCOMPARE(entries(panel), QStringList({"No SD card detected", "/photos/a"}));
    panel.use_folder(QString());  // a picker that chose nothing
    QCOMPARE(panel.cmb_drives()->count(), 2);
}

// Three clicks on the folder button cover a cancelled picker, a new choice and the same choice
// again. Paths go through QDir::cleanPath() before they are compared, since the separators may
// differ between the dialog and the test.
void TestSourcePanel::choose_folder_runs_the_picker()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString folder = QDir::cleanPath(tmp.path() + "/card");
    QVERIFY(QDir().mkpath(folder));

    FakeDrives fake;
    SourcePanel panel(nullptr, fake.lister());
    QSignalSpy scan(&panel, &SourcePanel::sig_scan);
    QStringList starts;
    QString pick;  // empty: the picker is cancelled
    // Takes the place of running the dialog. The lambda gets the dialog that the panel has set up,
    // notes where it would open, and answers with a dialog result code. It captures starts and
    // pick by reference, so setting pick later changes the answer for the next click.
    panel.set_run_picker([&](FolderPickerDialog &dlg) {
        starts.append(QDir::cleanPath(dlg.current_dir()));
        // The cast to int is needed because the lambda's return type is deduced: dlg.result() is
        // an int, and two returns of different types would not compile.
        if (pick.isEmpty())
            return int(QDialog::Rejected);
        dlg.reveal(pick);
        dlg.choose();
        return dlg.result();
    });

    panel.btn_folder()->click();  // no source yet: starts at home; cancelled: nothing changes
    QCOMPARE(starts, QStringList({QDir::cleanPath(QDir::homePath())}));
    QCOMPARE(panel.cmb_drives()->count(), 1);
    QCOMPARE(scan.size(), 0);

    pick = folder;
    panel.btn_folder()->click();
    QCOMPARE(QDir::cleanPath(panel.current_source()), folder);
    QCOMPARE(panel.cmb_drives()->count(), 2);
    QCOMPARE(scan.size(), 1);

    panel.btn_folder()->click();  // starts at the current source; the same choice scans nothing
    QCOMPARE(starts.last(), folder);
    QCOMPARE(panel.cmb_drives()->count(), 2);
    QCOMPARE(scan.size(), 1);
}

// With no drive and no folder the button still emits sig_scan once. The panel does not filter out
// an empty source here, so whoever receives the signal has to cope with one.
void TestSourcePanel::scan_button_always_asks()
{
    FakeDrives fake;
    SourcePanel panel(nullptr, fake.lister());
    QSignalSpy scan(&panel, &SourcePanel::sig_scan);
    panel.btn_scan()->click();
    QCOMPARE(scan.size(), 1);
}

void TestSourcePanel::target_folder_and_action()
{
    FakeDrives fake;
    SourcePanel panel(nullptr, fake.lister());
    // target_dir() trims the spaces, but the field keeps the text as typed. That is why the browse
    // dialog below is expected to open with the untrimmed string.
    panel.edt_outdir()->setText("   /srv/sorted  ");
    QCOMPARE(panel.target_dir(), QStringLiteral("/srv/sorted"));
    panel.radio_move()->setChecked(true);
    QCOMPARE(panel.archive_action(), QStringLiteral("move"));
    QVERIFY(!panel.radio_copy()->isChecked());
    panel.chk_low()->setChecked(true);
    QVERIFY(panel.low_priority());

    panel.set_inputs_enabled(false);
    QVERIFY(!panel.cmb_drives()->isEnabled() && !panel.slider_tsure()->isEnabled() && !panel.radio_move()->isEnabled());
    // Browse would change the target that the run has locked.
    QVERIFY(!panel.btn_browse()->isEnabled());
    panel.set_inputs_enabled(true);

    // From here on DialogScript answers the file dialogs. One answer is queued, so the first click
    // on Browse gets it and the second finds none, which counts as a cancelled dialog.
    DialogScript script;
    script.push_file("C:/Users/me/Sorted");
    panel.btn_browse()->click();
    QCOMPARE(script.files.size(), 1);
    QCOMPARE(script.files[0].kind, FileDialogKind::ExistingDirectory);
    QCOMPARE(script.files[0].caption, QStringLiteral("Target Folder"));
    QCOMPARE(script.files[0].dir, QStringLiteral("   /srv/sorted  "));
    QCOMPARE(panel.edt_outdir()->text(), QStringLiteral("C:/Users/me/Sorted"));  // as the dialog gave it
    panel.btn_browse()->click();  // cancelled: the field stays
    QCOMPARE(panel.edt_outdir()->text(), QStringLiteral("C:/Users/me/Sorted"));

    panel.set_scan_info("12 photos found (3 MB)");
    QCOMPARE(panel.lbl_scan_info()->text(), QStringLiteral("12 photos found (3 MB)"));
}

void TestSourcePanel::labels_wrap_between_terms_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    // U+2060, the word joiner, has no width and forbids a line break where it stands. U+00A0 looks
    // like a space but does not break. An ordinary space left in an expected text is thus a place
    // where the label may wrap.
    const QString wj = QString(QChar(0x2060));
    const QString nb = QString(QChar(0x00A0));
    // A number is tied to the word before it, and the spaces around the dot stay ordinary, so the
    // line can break between "Empty 32" and "Review 20" but not inside either.
    QTest::newRow("count kept with its label") << "Empty 32 · Review 20" << "Empty" + nb + "32 · Review" + nb + "20";
    QTest::newRow("plain English as it is") << "or drag and drop" << "or drag and drop";
    QTest::newRow("Chinese term kept whole")
        << QString::fromUtf8(u8"待复核 20") << QString::fromUtf8(u8"待") + wj + QString::fromUtf8(u8"复") + wj + QString::fromUtf8(u8"核") + nb + "20";
    // Outside a numbered step, the space between Latin and Chinese text stays breakable; only the
    // two Chinese characters are joined.
    QTest::newRow("Chinese beside Latin") << QString::fromUtf8(u8"SD 卡或") << "SD " + QString::fromUtf8(u8"卡") + wj + QString::fromUtf8(u8"或");
    QTest::newRow("leading number untouched") << "3 cached" << "3 cached";
    // Only after a clause mark may a long Chinese line break, and never between
    // a count and its measure word.
    QTest::newRow("Chinese count with its measure word, break after a clause")
        << QString::fromUtf8(u8"其中 7 张已分类，开始")
        << QString::fromUtf8(u8"其") + wj + QString::fromUtf8(u8"中") + nb + "7" + nb + QString::fromUtf8(u8"张") + wj
               + QString::fromUtf8(u8"已") + wj + QString::fromUtf8(u8"分") + wj + QString::fromUtf8(u8"类") + wj
               + QString::fromUtf8(u8"，开") + wj + QString::fromUtf8(u8"始");
    // Inside a step the single spaces become non-breaking, including the one after SD. The run of
    // three spaces before the next marker stays ordinary, which leaves the gap between steps as
    // the place to wrap.
    QTest::newRow("circled step keeps its words")
        << QString::fromUtf8(u8"① 选择 SD 卡   ② 开始")
        << QString::fromUtf8(u8"①") + nb + QString::fromUtf8(u8"选") + wj + QString::fromUtf8(u8"择") + nb + "SD" + nb
               + QString::fromUtf8(u8"卡   ②") + nb + QString::fromUtf8(u8"开") + wj + QString::fromUtf8(u8"始");
    QTest::newRow("numbered step keeps its words")
        << "1) Pick your card   2) Start Sorting" << "1)" + nb + "Pick" + nb + "your" + nb + "card   2)" + nb + "Start" + nb + "Sorting";
    QTest::newRow("a line ends a step") << "1) Pick\nthen wait" << "1)" + nb + "Pick\nthen wait";
    // The 2 follows a letter, so "2)" does not open a step and the spaces after it stay ordinary.
    QTest::newRow("a bracket after a word is no step") << "see v2) notes" << "see v2) notes";
}

// Checks the function alone and then through the panel. The label gets the converted text, while
// scan_info() gives back the original, so callers never meet the inserted characters.
void TestSourcePanel::labels_wrap_between_terms()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(keep_words_whole(text), shown);
    FakeDrives fake;
    SourcePanel panel(nullptr, fake.lister());
    panel.set_scan_info(text);
    QCOMPARE(panel.lbl_scan_info()->text(), shown);
    QCOMPARE(panel.scan_info(), text);
}

// The status under Scan Source changes all the time; the groups below it stay put.
void TestSourcePanel::status_text_keeps_the_column_height()
{
    FakeDrives fake;
    SourcePanel panel(nullptr, fake.lister());
    panel.set_scan_info(QStringLiteral("12 photos found (3 MB)"));
    // The height is taken with a one-line status in place. The two-line status set next must
    // change neither the panel's size hint nor the label's own height, so the label has to reserve
    // its room beforehand.
    const int height = panel.sizeHint().height();
    const int label = panel.lbl_scan_info()->height();
    panel.set_scan_info(QStringLiteral("63 cached results reused\nAnimals 14 · People 0 · Vehicles 1 · Empty 30 · "
                                       "Review 18 · Unreadable 0"));
    QCOMPARE(panel.sizeHint().height(), height);
    QCOMPARE(panel.lbl_scan_info()->height(), label);
    // ... and that room holds the longest status whole.
    panel.setFixedWidth(320);
    // The label gets its real width only once the window is laid out, and heightForWidth() below
    // depends on that width. The narrow panel makes the text wrap, which is the case the reserved
    // room has to cover.
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    const int needed = panel.lbl_scan_info()->heightForWidth(panel.lbl_scan_info()->width());
    QVERIFY2(needed <= label, qPrintable(QStringLiteral("%1 > %2 at %3").arg(needed).arg(label).arg(panel.lbl_scan_info()->width())));
}

void TestSourcePanel::model_name_is_cut_last_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("room");  // in widths of the text's name
    QTest::addColumn<QString>("begins");
    QTest::addColumn<QString>("ends");
    // Ten name widths leave room for the whole text, so nothing is cut and it still ends in "px)".
    QTest::newRow("all fits") << "md.onnx (YOLOX, 640 px)" << "md.onnx" << 10 << "md.onnx (YOLOX, 640 px)" << "px)";
    QTest::newRow("details cut") << "megadetector-v5a.onnx (YOLOv5, 1280 px)" << "megadetector-v5a.onnx" << 1
                                 << "megadetector-v5a.onnx" << QString(QChar(0x2026));
    // When even the name does not fit, the details go altogether and the cut falls in the middle
    // of the name, which keeps its beginning and its ".onnx" ending readable.
    QTest::newRow("name alone too long: middle cut")
        << "a-very-long-camera-trap-model-name.onnx (YOLOX, 640 px)" << "a-very-long-camera-trap-model-name.onnx" << 0
        << "a-very" << "name.onnx";
}

void TestSourcePanel::model_name_is_cut_last()
{
    QFETCH(QString, text);
    QFETCH(QString, name);
    QFETCH(int, room);
    QFETCH(QString, begins);
    QFETCH(QString, ends);
    // The widths are derived from the same metrics that fit_model_label() gets, so the rows hold
    // whatever font is installed. For a name 90 pixels wide, room 0 gives 60 pixels.
    const QFontMetrics fm(QApplication::font());
    // room 1: exactly the name and an ellipsis; 0: two thirds of the name.
    const int width = room == 0 ? fm.horizontalAdvance(name) * 2 / 3
                                : fm.horizontalAdvance(name + QChar(0x2026)) * room + (room == 1 ? 4 : 0);
    const QString shown = fit_model_label(text, name, fm, width);
    QVERIFY2(shown.startsWith(begins) && shown.endsWith(ends), qPrintable(shown));
    // Holds for each row: the shown text, with any ellipsis counted, may not be wider than the
    // room it was given.
    QVERIFY(fm.horizontalAdvance(shown) <= width);
}

// The macro needs only the class declaration, so the bodies of the last two slots can follow it.
QTEST_MAIN(TestSourcePanel)

// The Detection group lists the models folder, keeps a refused model out of
// reach, and both choices come back in the next window.
void TestSourcePanel::model_choice_and_closer_are_remembered()
{
    const QString generated = bw::test::test_models_dir();
    if (!QFileInfo::exists(generated + QStringLiteral("/families/v8-style.onnx")))
        QSKIP("generated test models are absent");
    // The models are copied flat into a folder of the test's own, because one of them is deleted
    // further down and the generated set must stay complete.
    QTemporaryDir tmp;
    const QString models = tmp.filePath(QStringLiteral("models"));
    QDir().mkpath(models);
    for (const QString &name : {QStringLiteral("families/md5-style.onnx"), QStringLiteral("families/v8-style.onnx"),
                                QStringLiteral("more/odd-layout.onnx")})
        QVERIFY(QFile::copy(generated + QLatin1Char('/') + name, models + QLatin1Char('/') + QFileInfo(name).fileName()));
    // Both variables have to point into the temporary folder before the first panel exists, since
    // its constructor looks for the models and the remembered choice.
    const QByteArray old_models = qgetenv("BRUSHWICK_MODELS_DIR");
    const QByteArray old_appdata = qgetenv("APPDATA");
    qputenv("BRUSHWICK_MODELS_DIR", models.toUtf8());
    qputenv("APPDATA", tmp.filePath(QStringLiteral("appdata")).toUtf8());

    FakeDrives fake;
    {
        SourcePanel panel(nullptr, fake.lister());
        // The entries are completed off the GUI thread.
        QTRY_VERIFY(!panel.models_pending());
        QStringList texts;
        for (int i = 0; i < panel.cmb_model()->count(); ++i)
            texts << panel.cmb_model()->itemText(i);
        // The entries are sorted by file name, and a refused model stays in the list with its
        // reason in place of the details. It sits at index 1, where the next check expects a
        // disabled item.
        QCOMPARE(texts, (QStringList{"md5-style.onnx (YOLOv5, 320 px)", "odd-layout.onnx (cannot be used)",
                                     "v8-style.onnx (YOLOv8+, 320 px)"}));
        auto *items = qobject_cast<QStandardItemModel *>(panel.cmb_model()->model());
        QVERIFY(items && !items->item(1)->isEnabled());
        // No usual file and nothing remembered: the first by name.
        QCOMPARE(panel.model_path(), models + QStringLiteral("/md5-style.onnx"));
        QVERIFY(!panel.closer());
        QCOMPARE(panel.chk_closer()->text(), QStringLiteral("Look closer (slower)"));

        // QComboBox emits activated() only when a user picks an entry, not for setCurrentIndex(),
        // so the test emits it by hand to have the choice stored.
        panel.cmb_model()->setCurrentIndex(2);
        emit panel.cmb_model()->activated(2);
        panel.chk_closer()->setChecked(true);
        QCOMPARE(setting(QStringLiteral("model")).toString(), QStringLiteral("v8-style.onnx"));
        QCOMPARE(setting(QStringLiteral("closer")).toBool(), true);
        panel.set_inputs_enabled(false);
        QVERIFY(!panel.cmb_model()->isEnabled() && !panel.chk_closer()->isEnabled());
    }
    {
        // A new panel built after the first one is destroyed, as in the next window: only the
        // stored settings can carry the choice across.
        SourcePanel again(nullptr, fake.lister());
        QCOMPARE(again.model_path(), models + QStringLiteral("/v8-style.onnx"));
        QVERIFY(again.closer());
    }
    // A remembered model that is gone falls back to the default.
    QVERIFY(QFile::remove(models + QStringLiteral("/v8-style.onnx")));
    {
        SourcePanel gone(nullptr, fake.lister());
        QCOMPARE(gone.model_path(), models + QStringLiteral("/md5-style.onnx"));
    }
    qputenv("BRUSHWICK_MODELS_DIR", old_models);
    qputenv("APPDATA", old_appdata);
}

// A model that never finishes loading does not hold the window: closing the
// panel abandons its inspection at once.
void TestSourcePanel::closing_abandons_a_model_that_never_loads()
{
    const QString generated = bw::test::test_models_dir();
    if (!QFileInfo::exists(generated + QStringLiteral("/hostile/endless.onnx")))
        QSKIP("generated test models are absent");
#ifdef _WIN32
    const QString cli = QDir(bw::test::bin_dir()).filePath(QStringLiteral("brushwick-cli.exe"));
#else
    const QString cli = QDir(bw::test::bin_dir()).filePath(QStringLiteral("brushwick-cli"));
#endif
    if (!QFileInfo::exists(cli))
        QSKIP("brushwick-cli is not built");
    QTemporaryDir tmp;
    const QString models = tmp.filePath(QStringLiteral("models"));
    QDir().mkpath(models);
    // The folder holds just this one model, so models_pending() can stay true only because of it.
    QVERIFY(QFile::copy(generated + QStringLiteral("/hostile/endless.onnx"), models + QStringLiteral("/endless.onnx")));
    const QByteArray old_models = qgetenv("BRUSHWICK_MODELS_DIR");
    qputenv("BRUSHWICK_MODELS_DIR", models.toUtf8());
    // Sets the program used for inspecting models. It has to be in place before the panel is
    // built, because the panel starts the inspection by itself.
    set_model_inspector(cli);
    FakeDrives fake;
    QElapsedTimer clock;
    {
        SourcePanel panel(nullptr, fake.lister());
        // Keeps the event loop running for a second, long enough for the inspection to get under
        // way. If it were no longer pending afterwards, the timing below would prove nothing.
        QTest::qWait(1000);
        QVERIFY(panel.models_pending());
        // Started as the last statement of the block, so the elapsed time covers little else than
        // the panel's destructor.
        clock.start();
    }
    const qint64 took = clock.elapsed();
    set_model_inspector(QString());
    qputenv("BRUSHWICK_MODELS_DIR", old_models);
    // Checked last, because a failing QVERIFY2 returns from the slot at once and would skip the
    // two lines that put the inspector and the folder back.
    QVERIFY2(took < 2000, qPrintable(QString::number(took)));
}

#include "test_source_panel.moc"
