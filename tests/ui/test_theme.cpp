/*
 * Checks the application's dark theme from three sides: the small images drawn to disk, the text
 * of the generated style sheet, and the colours and pixels that real widgets end up with.
 * ensure_tick_image() draws the images into a folder and returns the tick's path, and
 * stylesheet_with_tick() puts that path into the sheet; build_stylesheet() does both with the
 * temporary folder. Tests about colours alone pass a path that does not exist, since the rest of
 * the sheet does not depend on the image. Rendering tests show their widgets first, because Qt
 * applies a sheet when a widget is polished and drawn.
 */
#include "core/session/photo_set.h"
#include "ui/result_grid.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QProgressBar>
#include <QRadioButton>
#include <QSlider>
#include <QTreeView>
#include <QVBoxLayout>
#include <QTabBar>
#include <QtTest>

using namespace bw;

class TestTheme : public QObject {
    Q_OBJECT

private slots:
    void tick_drawn_once_and_reused();
    void tick_not_writable_keeps_sheet();
    void tick_path_written_with_forward_slashes();
    void build_uses_temporary_folder();
    void apply_sets_font_and_sheet();
    void cascade_data();
    void cascade();
    void result_grid_takes_dark_background();
    void progress_text_readable_on_both_parts();
    void arrow_and_dot_drawn_beside_the_tick();
    void focus_is_visible_data();
    void focus_is_visible();
};

// The image is drawn only if the file is missing. To prove it, the test overwrites the file with
// text that is no image and expects to find that text unchanged after a second call.
void TestTheme::tick_drawn_once_and_reused()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = ensure_tick_image(dir.path());
    QCOMPARE(QFileInfo(path).fileName(), TICK_IMAGE_NAME);
    QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(dir.path()).absoluteFilePath());

    QImage img(path, "PNG");
    QCOMPARE(img.size(), QSize(24, 24));
    QCOMPARE(qAlpha(img.pixel(0, 0)), 0);  // transparent background
    // Pixel (10, 18) has to lie on the tick. The alpha limit of 200, not 255, leaves room for
    // smoothed edges.
    const QRgb on_tick = img.pixel(10, 18);  // the tick's corner
    QVERIFY(qAlpha(on_tick) > 200);
    QCOMPARE(qRed(on_tick), 255);

    // A file already there is used as it is, never drawn over.
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("placeholder");
    f.close();
    QCOMPARE(ensure_tick_image(dir.path()), path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("placeholder"));
}

// The parent folders do not exist, so nothing can be written. The function still returns the path
// it would have used, and the sheet built from it keeps its other rules, such as the one for
// menus; only the tick itself would not be drawn.
void TestTheme::tick_not_writable_keeps_sheet()
{
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("no/such/folder"));
    const QString path = ensure_tick_image(missing);
    QVERIFY(!QFile::exists(path));
    const QString sheet = stylesheet_with_tick(path);
    QVERIFY(sheet.contains(QStringLiteral("url(\"%1\")").arg(path)));
    QVERIFY(sheet.contains(QStringLiteral("QMenu::item:selected")));
}

// A backslash starts an escape in a style sheet, so a Windows path has to be rewritten with
// forward slashes before it goes into url(). The sheet as a whole may contain no backslash and no
// leftover @ token.
void TestTheme::tick_path_written_with_forward_slashes()
{
    const QString sheet = stylesheet_with_tick(QStringLiteral("C:\\Users\\Ann\\AppData\\Local\\Temp\\bw_theme_check.png"));
    QVERIFY(sheet.contains(
        QStringLiteral("image: url(\"C:/Users/Ann/AppData/Local/Temp/bw_theme_check.png\")")));
    QVERIFY(!sheet.contains(QLatin1Char('\\')));
    // Every palette token was filled in.
    QVERIFY2(!sheet.contains(QLatin1Char('@')), qPrintable(sheet));
}

void TestTheme::build_uses_temporary_folder()
{
    QTemporaryDir tmp;
    const QByteArray old = qgetenv("TMPDIR");
    // On Unix Qt takes its temporary folder from TMPDIR. The old value goes back right after the
    // call, before any check can leave the slot.
    qputenv("TMPDIR", tmp.path().toUtf8());
    const QString sheet = build_stylesheet();
    qputenv("TMPDIR", old);

    const QString tick = tmp.filePath(TICK_IMAGE_NAME);
    QVERIFY(QFile::exists(tick));
    QVERIFY(sheet.contains(QStringLiteral("url(\"%1\")").arg(tick)));
}

void TestTheme::apply_sets_font_and_sheet()
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    QVERIFY(app);
    apply_theme(*app);
    QCOMPARE(app->font().families().value(0), QStringLiteral("Segoe UI"));
    QCOMPARE(app->font().pointSize(), 10);
    QCOMPARE(app->styleSheet(), build_stylesheet());
    // The sheet belongs to the application object that the other tests share, so it is cleared
    // here to keep it from mixing with the sheets they set on their own widgets.
    app->setStyleSheet(QString());
}

// Rules whose effect depends on their order or on selector weight.
void TestTheme::cascade_data()
{
    // The expected colours are compared with QColor::name(), which gives lower-case #rrggbb, so an
    // upper-case constant in a row would fail even for the same colour.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");
    QTest::newRow("disabled primary text") << "primary-disabled" << "#8195b3";
    QTest::newRow("dim label in a group box") << "dim-in-group" << C_TEXT_DIM;
    QTest::newRow("plain label in a group box") << "plain-in-group" << "#c3c8cf";
    QTest::newRow("plain label") << "plain" << C_TEXT;
    QTest::newRow("disabled check box looks disabled") << "check-disabled" << "#6d7278";
    QTest::newRow("progress text") << "progress" << C_PROGRESS_TEXT;
}

// Builds one widget for the row, lets the sheet polish it and reads the text colour back from its
// palette. This shows which of several matching rules won, which the text of the sheet alone
// cannot.
void TestTheme::cascade()
{
    QFETCH(QString, kind);
    QFETCH(QString, expected);

    QWidget root;
    root.setStyleSheet(stylesheet_with_tick(QStringLiteral("/nonexistent/tick.png")));
    auto *layout = new QVBoxLayout(&root);
    QWidget *probe = nullptr;
    QPalette::ColorRole role = QPalette::WindowText;
    if (kind == QLatin1String("primary-disabled")) {
        auto *b = new QPushButton(QStringLiteral("Start"));
        // Set before the widget is polished, because a selector on a property is evaluated at that
        // moment; a later change would need the widget to be polished again.
        b->setProperty("cssClass", QStringLiteral("primary"));
        b->setEnabled(false);
        probe = b;
        role = QPalette::ButtonText;
    } else if (kind == QLatin1String("check-disabled")) {
        auto *c = new QCheckBox(QStringLiteral("Low priority"));
        c->setEnabled(false);
        probe = c;
        role = QPalette::WindowText;
    } else if (kind == QLatin1String("progress")) {
        probe = new QProgressBar;
        role = QPalette::Text;
    } else {
        auto *label = new QLabel(QStringLiteral("text"));
        if (kind == QLatin1String("dim-in-group"))
            label->setProperty("cssClass", QStringLiteral("dim"));
        if (kind != QLatin1String("plain")) {
            auto *group = new QGroupBox(QStringLiteral("group"));
            (new QVBoxLayout(group))->addWidget(label);
            layout->addWidget(group);
        } else {
            layout->addWidget(label);
        }
        probe = label;
    }
    // The label branches have already put their widget into a layout, which gave it a parent.
    // Adding it here again would pull the label out of its group box and undo the case under test.
    if (!probe->parent())
        layout->addWidget(probe);
    root.show();
    probe->ensurePolished();
    // A disabled widget has its colours in a separate palette group. Reading the active group for
    // the disabled button or check box would test the wrong colour.
    const QPalette::ColorGroup group = probe->isEnabled() ? QPalette::Active : QPalette::Disabled;
    QCOMPARE(probe->palette().color(group, role).name(), expected);
}

// The grid is a model-based list view; its rules must still reach it.
void TestTheme::result_grid_takes_dark_background()
{
    // Declared before the grid, which keeps a pointer to it, so that it is destroyed after the
    // grid. It stays empty, so no thumbnail covers the pixel sampled below.
    PhotoSet photos;
    ResultGrid grid(nullptr, &photos);
    grid.setStyleSheet(stylesheet_with_tick(QStringLiteral("/nonexistent/tick.png")));
    grid.resize(600, 400);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    auto *view = grid.findChild<QListView *>(QStringLiteral("ResultGrid"));
    QVERIFY(view);
    const QImage shot = view->viewport()->grab().toImage();
    QCOMPARE(shot.pixelColor(shot.width() / 2, shot.height() / 2).name(), QString(C_BG).toLower());
}

void TestTheme::progress_text_readable_on_both_parts()
{
    // Two known ends of the scale test the function itself first: black on white gives 21, and a
    // colour against itself gives 1.
    QCOMPARE(qRound(contrast_ratio(QStringLiteral("#000000"), QStringLiteral("#ffffff"))), 21);
    QCOMPARE(contrast_ratio(C_BG, C_BG), 1.0);
    // The text runs across the filled and the unfilled part of the bar, so it has to reach 4.5 to
    // 1, the WCAG AA minimum for normal text, against both colours.
    QVERIFY(contrast_ratio(C_PROGRESS_TEXT, C_PROGRESS_FILL) >= 4.5);
    QVERIFY(contrast_ratio(C_PROGRESS_TEXT, C_INPUT) >= 4.5);
    const QString sheet = stylesheet_with_tick(QStringLiteral("/x/tick.png"));
    QVERIFY(sheet.contains(QStringLiteral("QProgressBar::chunk { background-color: %1;").arg(C_PROGRESS_FILL)));
}

// ensure_tick_image() gets only the folder, yet the arrow and the dot must appear there too. The
// sheet finds them beside the tick, so the three files have to stay in one folder.
void TestTheme::arrow_and_dot_drawn_beside_the_tick()
{
    QTemporaryDir dir;
    const QString tick = ensure_tick_image(dir.path());
    for (const QString &name : {ARROW_IMAGE_NAME, DOT_IMAGE_NAME}) {
        const QString path = dir.filePath(name);
        QVERIFY2(!QImage(path).isNull(), qPrintable(path));
        QVERIFY(stylesheet_with_tick(tick).contains(QStringLiteral("url(\"%1\")").arg(path)));
    }
    // The combo box arrow is an image, not the border trick that draws a grey square.
    QVERIFY(!stylesheet_with_tick(tick).contains(QStringLiteral("border-top: 6px solid")));
}

void TestTheme::focus_is_visible_data()
{
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"button", "primary button", "check box", "radio button", "slider", "list", "tree", "tab bar"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

// Keyboard users see where they are: every focusable control looks different with focus.
void TestTheme::focus_is_visible()
{
    // Draws the same control twice, once while another button has the focus and once with its own,
    // and compares the two images. Nothing else changes in between, so a difference comes from the
    // focus.
    QFETCH(QString, kind);
    QWidget root;
    root.setStyleSheet(build_stylesheet());
    auto *layout = new QVBoxLayout(&root);
    auto *other = new QPushButton(QStringLiteral("elsewhere"));
    QWidget *probe = nullptr;
    // "button" and "primary button" share this branch, while "radio button" has the same ending
    // and must be kept out of it. The last else takes the one kind left, "tree".
    if (kind.endsWith(QLatin1String("button")) && !kind.startsWith(QLatin1String("radio"))) {
        auto *b = new QPushButton(QStringLiteral("Scan Source"));
        if (kind.startsWith(QLatin1String("primary")))
            b->setProperty("cssClass", QStringLiteral("primary"));
        probe = b;
    } else if (kind == QLatin1String("check box")) {
        probe = new QCheckBox(QStringLiteral("Low priority"));
    } else if (kind == QLatin1String("radio button")) {
        probe = new QRadioButton(QStringLiteral("Copy"));
    } else if (kind == QLatin1String("slider")) {
        probe = new QSlider(Qt::Horizontal);
    } else if (kind == QLatin1String("list")) {
        probe = new QListView;
    } else if (kind == QLatin1String("tab bar")) {
        auto *tabs = new QTabBar;
        tabs->addTab(QStringLiteral("Animals (9)"));
        tabs->addTab(QStringLiteral("Vehicles (1)"));
        probe = tabs;
    } else {
        probe = new QTreeView;
    }
    probe->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(probe);
    layout->addWidget(other);
    root.resize(300, 300);
    root.show();
    root.activateWindow();
    // A widget reports hasFocus() only while its window is active, so without this wait the focus
    // checks below could time out.
    QVERIFY(QTest::qWaitForWindowActive(&root));
    other->setFocus();
    QTRY_VERIFY(other->hasFocus());
    const QImage without = probe->grab().toImage();
    probe->setFocus();
    QTRY_VERIFY(probe->hasFocus());
    const QImage with = probe->grab().toImage();
    QVERIFY(with != without);
    // On the dark theme a mark one shade off is no mark: the category tabs'
    // focus frame differs from the tab without focus by a clear step of light.
    if (kind == QLatin1String("tab bar")) {
        QCOMPARE(with.size(), without.size());
        // Counts the pixels whose grey value differs by at least 96 of 255. The comparison yields
        // 0 or 1, which is added up directly. A bar 200 pixels wide needs 2 * (200 / 4) = 100 such
        // pixels, so a few stray dots do not pass for a frame.
        int clear = 0;
        for (int y = 0; y < with.height(); ++y)
            for (int x = 0; x < with.width(); ++x)
                clear += std::abs(qGray(with.pixel(x, y)) - qGray(without.pixel(x, y))) >= 96;
        QVERIFY2(clear >= 2 * (with.width() / 4), qPrintable(QString::number(clear)));
    }
}

QTEST_MAIN(TestTheme)
#include "test_theme.moc"
