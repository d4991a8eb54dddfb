/*
 * Builds the application's dark look at run time: a style sheet template with named placeholders
 * is filled from the palette constants, and the three small images it refers to are drawn as PNG
 * files in the temporary folder. apply_theme drives the chain: build_stylesheet first makes sure
 * the images exist, then passes the tick's path on so that the sheet can name all three by folder.
 * Drawing on pixmaps needs a GUI application object, so that must exist first. Two helpers stand
 * apart from the chain: one measures the contrast of two colours, the other fits a window size to
 * the screen.
 */
#include "ui/theme.h"

#include "core/base/constants.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QScreen>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace bw {

namespace {

// Rules in cascade order: later rules win over earlier ones of equal
// specificity, so the order matters (e.g. :disabled after :hover).
const char *const SHEET_TEMPLATE = R"QSS(
QWidget { color: @C_TEXT@; font-family: "Segoe UI", "Microsoft YaHei UI", "PingFang SC", sans-serif; font-size: 13px; }
QMainWindow, QDialog, QMessageBox { background-color: @C_BG@; }
QStatusBar { background-color: @C_BG_TOP@; color: @C_TEXT_DIM@; border-top: 1px solid #30343a; }
QToolTip { background-color: #33373d; color: @C_TEXT@; border: 1px solid @C_BORDER_LT@; padding: 6px 8px; }
QSplitter::handle { background-color: #1a1c1f; }
QSplitter::handle:horizontal { width: 2px; }
QSplitter::handle:vertical { height: 2px; }
#TopBar { background-color: @C_BG_TOP@; border-bottom: 1px solid #30343a; }

QPushButton { background-color: @C_CARD@; border: 1px solid @C_BORDER_LT@; border-radius: 6px; padding: 7px 14px; }
QPushButton:hover { background-color: #3a3f46; border-color: #596069; }
QPushButton:pressed { background-color: #2b2f34; }
QPushButton:default { border-color: @C_ACCENT@; }
QPushButton:focus { border: 1px solid #9cc2ff; }
QPushButton:disabled { background-color: #2a2d31; color: #6d7278; border-color: #363a40; }
QPushButton:checked { background-color: @C_ACCENT_D@; border-color: @C_ACCENT_D@; color: #fff; }
QPushButton[cssClass="primary"] { background-color: @C_ACCENT_D@; border: 1px solid @C_ACCENT_D@; color: #ffffff; font-weight: 600; padding: 8px 26px; }
QPushButton[cssClass="primary"]:hover { background-color: @C_ACCENT_H@; border-color: @C_ACCENT_H@; }
QPushButton[cssClass="primary"]:pressed { background-color: #336fc9; }
QPushButton[cssClass="primary"]:disabled { background-color: #2c3a52; color: #8195b3; border-color: #2c3a52; }
QPushButton[cssClass="flat"] { background: transparent; border: 1px solid transparent; color: @C_TEXT_DIM@; }
QPushButton[cssClass="flat"]:hover { background-color: #33373d; color: @C_TEXT@; }
QPushButton[cssClass="primary"]:focus, QPushButton[cssClass="flat"]:focus { border: 1px solid #ffffff; }
QPushButton::menu-indicator { image: url("@ARROW@"); subcontrol-origin: padding; subcontrol-position: right center; width: 10px; height: 6px; right: 6px; }
QPushButton#HelpButton { padding-right: 26px; }

QLineEdit, QPlainTextEdit, QSpinBox, QDoubleSpinBox, QDateEdit, QComboBox { background-color: @C_INPUT@; border: 1px solid @C_BORDER@; border-radius: 5px; padding: 5px 8px; selection-background-color: @C_ACCENT_D@; }
QLineEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus, QDateEdit:focus, QComboBox:focus { border-color: @C_ACCENT@; }
QLineEdit:disabled, QPlainTextEdit:disabled, QSpinBox:disabled, QDateEdit:disabled, QComboBox:disabled { color: #6d7278; background-color: #25282c; }
QComboBox::drop-down { border: none; width: 22px; }
QComboBox::down-arrow { image: url("@ARROW@"); width: 10px; height: 6px; margin-right: 7px; }
QComboBox::down-arrow:disabled { image: none; }
QComboBox QAbstractItemView { background-color: #2f3338; color: @C_TEXT@; border: 1px solid @C_BORDER_LT@; selection-background-color: @C_ACCENT_D@; selection-color: #fff; outline: none; }

QCheckBox, QRadioButton { spacing: 6px; background: transparent; }
QCheckBox:disabled, QRadioButton:disabled, QLabel:disabled { color: #6d7278; }
QCheckBox:focus, QRadioButton:focus { color: #ffffff; }
QCheckBox::indicator { width: 16px; height: 16px; border-radius: 4px; border: 1px solid #565c66; background-color: @C_INPUT@; }
QCheckBox::indicator:hover { border-color: @C_ACCENT@; }
QCheckBox::indicator:checked { background-color: @C_ACCENT_D@; border-color: @C_ACCENT_D@; image: url("@TICK@"); }
QCheckBox::indicator:focus { border: 1px solid #9cc2ff; }
QCheckBox::indicator:checked:disabled { background-color: #2c3a52; border-color: #2c3a52; }
QCheckBox::indicator:disabled { background-color: #25282c; border-color: #363a40; }
QRadioButton::indicator { width: 14px; height: 14px; border-radius: 8px; border: 1px solid #565c66; background-color: @C_INPUT@; }
QRadioButton::indicator:hover { border-color: @C_ACCENT@; }
QRadioButton::indicator:focus { border-color: #9cc2ff; }
QRadioButton::indicator:checked { background-color: @C_ACCENT_D@; border-color: @C_ACCENT_D@; image: url("@DOT@"); }
QRadioButton::indicator:checked:focus { border-color: #9cc2ff; }
QRadioButton::indicator:disabled { background-color: #25282c; border-color: #363a40; }
QRadioButton::indicator:checked:disabled { background-color: #2c3a52; border-color: #2c3a52; }
QSlider::groove:horizontal { height: 4px; background: #43474d; border-radius: 2px; }
QSlider::sub-page:horizontal { background: @C_ACCENT_D@; border-radius: 2px; }
QSlider::handle:horizontal { width: 16px; height: 16px; margin: -7px 0; border-radius: 8px; background: #eceff3; border: 1px solid #9aa0a8; }
QSlider::handle:horizontal:hover { background: #ffffff; border-color: @C_ACCENT@; }
QSlider:focus { background-color: #2d3440; border-radius: 4px; }
QSlider::handle:horizontal:focus { border: 2px solid @C_ACCENT@; }
QSlider::handle:horizontal:disabled { background: #6d7278; border-color: #4a4f56; }
QSlider::sub-page:horizontal:disabled { background: #3a4250; }

QGroupBox { background-color: #282b2f; border: 1px solid #363a40; border-radius: 8px; margin-top: 14px; padding: 12px 8px 8px 8px; font-weight: 600; }
QGroupBox::title { subcontrol-origin: margin; left: 10px; top: 3px; padding: 0 6px; color: @C_TEXT_DIM@; font-weight: 600; }
QProgressBar { background-color: @C_INPUT@; border: 1px solid #363a40; border-radius: 5px; text-align: center; color: @C_PROGRESS_TEXT@; min-height: 16px; max-height: 16px; }
QProgressBar::chunk { background-color: @C_PROGRESS_FILL@; border-radius: 4px; }
#qt_scrollarea_viewport { background-color: @C_PANEL@; }
QScrollArea#LeftColumn, QScrollArea#LeftColumn > #qt_scrollarea_viewport { background-color: @C_BG@; }
QGroupBox QLabel { color: #c3c8cf; }

/* Views the program does not style itself (the file dialogs' side bar and lists). */
QAbstractItemView { background-color: @C_INPUT@; color: @C_TEXT@; alternate-background-color: #26292d; selection-background-color: @C_ACCENT_D@; selection-color: #ffffff; }
QAbstractItemView:focus { border: 1px solid @C_ACCENT@; }
QHeaderView { background-color: @C_CARD@; }
QHeaderView::section { background-color: @C_CARD@; color: @C_TEXT@; border: none; border-right: 1px solid @C_BORDER@; border-bottom: 1px solid @C_BORDER@; padding: 4px 6px; }
/* The result grid is a model-based QListView; this selector also covers list widgets. */
QListView#ResultGrid { background-color: @C_BG@; border: 1px solid transparent; outline: none; }
QListView#ResultGrid:focus { border: 1px solid @C_ACCENT@; }
QListView#ResultGrid::item:focus { border: 2px dashed #9cc2ff; }
QListView#ResultGrid::item { background-color: #2b2f34; border: 2px solid transparent; border-radius: 8px; margin: 4px; }
QListView#ResultGrid::item:selected { border: 2px solid @C_ACCENT@; background-color: #33383f; }
QListView#ResultGrid::item:hover { background-color: #34393f; }
QListWidget#PickerGrid { background-color: @C_INPUT@; border: 1px solid @C_BORDER@; border-radius: 6px; outline: none; }
QListWidget#PickerGrid::item { background-color: #2b2f34; border: 1px solid transparent; border-radius: 8px; padding: 4px; }
QListWidget#PickerGrid::item:hover { background-color: #34393f; border-color: @C_BORDER_LT@; }
QListWidget#PickerGrid::item:selected { background-color: #33383f; border: 1px solid @C_ACCENT@; }

QTreeView, QTreeWidget { background-color: @C_INPUT@; border: 1px solid @C_BORDER@; border-radius: 6px; outline: none; alternate-background-color: #26292d; }
QTreeView::item, QTreeWidget::item { padding: 4px 2px; border-radius: 4px; }
QTreeView::item:hover, QTreeWidget::item:hover { background-color: #34393f; }
QTreeView::item:selected, QTreeWidget::item:selected { background-color: @C_ACCENT_D@; color: #ffffff; }
QTreeView::branch { background-color: transparent; }
QTreeView:focus, QTreeWidget:focus { border: 1px solid @C_ACCENT@; }
QTabBar { background: transparent; }
QTabBar::tab { background-color: @C_CARD@; border: 1px solid @C_BORDER@; border-bottom: none; border-top-left-radius: 6px; border-top-right-radius: 6px; padding: 7px 11px; margin-right: 2px; color: @C_TEXT_DIM@; }
QTabBar::tab:selected { background-color: #33404f; color: #ffffff; border-color: @C_ACCENT_D@; }
QTabBar::tab:hover:!selected { background-color: #3a3f46; color: @C_TEXT@; }
/* Keyboard focus on the category tabs: a white frame and a lighter face, seen
   at a glance beside the selected tab's blue; the padding gives back the
   wider border so the tab keeps its size. */
QTabBar::tab:selected:focus { border: 2px solid #ffffff; border-bottom: none; padding: 6px 10px 7px 10px; background-color: #46607f; }
QTabBar QToolButton { background-color: @C_CARD@; border: 1px solid @C_BORDER@; }

QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: #494f58; border-radius: 5px; min-height: 30px; }
QScrollBar::handle:vertical:hover { background: #5b626d; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle:horizontal { background: #494f58; border-radius: 5px; min-width: 30px; }
QScrollBar::handle:horizontal:hover { background: #5b626d; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QLabel { background: transparent; }
QLabel[cssClass="dim"] { color: @C_TEXT_DIM@; }
QLabel[cssClass="title"] { font-size: 15px; font-weight: 700; }
QMenu { background-color: #2f3338; color: @C_TEXT@; border: 1px solid @C_BORDER_LT@; padding: 4px; }
QMenu::item { padding: 7px 24px 7px 14px; border-radius: 4px; }
QMenu::item:selected { background-color: @C_ACCENT_D@; color: #fff; }
)QSS";

// Draws the white check mark of a ticked box on a transparent square, so that the indicator's own
// background shows around it. The strokes run from (5, 13) through (10, 18) to (19, 6); the 4 px
// pen reaches 2 px further on each side, which still fits the 24 px canvas.
void draw_tick(const QString &path)
{
    QPixmap pix(24, 24);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath tick;
    tick.moveTo(5, 13);
    tick.lineTo(10, 18);
    tick.lineTo(19, 6);
    p.drawPath(tick);
    // The painter must let go of the pixmap before it is saved. Its destructor would do that too
    // late, after the save.
    p.end();
    pix.save(path, "PNG");  // a failed save only costs the tick mark
}

// A small down-pointing triangle for combo boxes and menu buttons.
void draw_arrow(const QString &path)
{
    // Twice the 10 by 6 px that the sheet gives the arrow, in the same proportions.
    QPixmap pix(20, 12);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(C_TEXT_DIM));
    // The margin leaves room for the smoothed edges: the upper corners lie at 1 and 19 of 20 px
    // across, the tip at 11 of 12 px down.
    p.drawPolygon(QPolygonF({QPointF(1, 1), QPointF(19, 1), QPointF(10, 11)}));
    p.end();
    pix.save(path, "PNG");
}

// Draws the white disc of the chosen radio button on a canvas twice the size of the 14 px
// indicator. Radius 6 around (14, 14) covers 8 to 20, so the clear rim leaves the accent
// background visible as a ring.
void draw_dot(const QString &path)
{
    QPixmap pix(28, 28);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(14, 14), 6, 6);
    p.end();
    pix.save(path, "PNG");
}

}  // namespace

// Provides all three images although it returns the path of one. stylesheet_with_tick derives the
// other two from the tick's folder, so the three files must stay together in `dir`.
QString ensure_tick_image(const QString &dir)
{
    const QString native = QDir::toNativeSeparators(dir);
    const QString path = join_path(native, TICK_IMAGE_NAME);
    // An existing file is kept whatever it holds, and each image is checked separately, so one
    // missing file is drawn again without touching the others. A changed drawing or colour
    // therefore needs a new file name, or the old file removed.
    if (!QFileInfo::exists(path))
        draw_tick(path);
    const QString arrow = join_path(native, ARROW_IMAGE_NAME);
    if (!QFileInfo::exists(arrow))
        draw_arrow(arrow);
    const QString dot = join_path(native, DOT_IMAGE_NAME);
    if (!QFileInfo::exists(dot))
        draw_dot(dot);
    return path;
}

// Compares the relative luminance of the two colours, in either order. White on the progress fill
// #2c66c0 has luminances of 1 and about 0.138, which gives 1.05 / 0.188, or about 5.6, above the
// 4.5 that the palette asks for.
double contrast_ratio(const QString &a, const QString &b)
{
    auto luminance = [](const QColor &c) {
        // Undoes the sRGB transfer curve, because luminance adds up only in linear light. The
        // curve has a straight part near black: a channel of 10 out of 255 (0.0392) still falls on
        // it, while 11 (0.0431) takes the power branch.
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        // The weights add up to 1, so white has luminance 1 and black 0; green counts most because
        // the eye is most sensitive to it.
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(QColor(a));
    const double lb = luminance(QColor(b));
    // Adding 0.05 keeps the divisor above zero for black and bounds the result: white on black
    // gives 1.05 / 0.05 = 21, equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Works by plain text replacement, one pass over the whole sheet for each placeholder. It touches
// no files, so the images need not exist when it is called.
QString stylesheet_with_tick(const QString &tick_path)
{
    QString sheet = QString::fromUtf8(SHEET_TEMPLATE).trimmed();
    // The closing @ belongs to the token, so the order of the rows does not matter: replacing
    // @C_BG@ cannot hit the start of @C_BG_TOP@. A new colour placeholder in the template needs a
    // row here, or its raw token stays in the sheet.
    const std::pair<const char *, const QString *> colours[] = {
        {"@C_BG@", &C_BG},         {"@C_BG_TOP@", &C_BG_TOP},   {"@C_PANEL@", &C_PANEL},
        {"@C_CARD@", &C_CARD},     {"@C_INPUT@", &C_INPUT},     {"@C_BORDER@", &C_BORDER},
        {"@C_BORDER_LT@", &C_BORDER_LT}, {"@C_TEXT@", &C_TEXT}, {"@C_TEXT_DIM@", &C_TEXT_DIM},
        {"@C_ACCENT@", &C_ACCENT}, {"@C_ACCENT_D@", &C_ACCENT_D}, {"@C_ACCENT_H@", &C_ACCENT_H},
        {"@C_PROGRESS_TEXT@", &C_PROGRESS_TEXT}, {"@C_PROGRESS_FILL@", &C_PROGRESS_FILL},
    };
    for (const auto &[token, value] : colours)
        sheet.replace(QLatin1String(token), *value);
    // Qt's url() wants forward slashes; a Windows temp path has backslashes.
    QString url = tick_path;
    url.replace(QLatin1Char('\\'), QLatin1Char('/'));
    sheet.replace(QLatin1String("@TICK@"), url);
    // The arrow and the radio dot are drawn beside the tick.
    const QString folder = url.left(url.lastIndexOf(QLatin1Char('/')) + 1);
    // The folder keeps its trailing slash, so the names can be appended directly:
    // C:\Temp\bw_theme_check.png gives C:/Temp/ and then C:/Temp/bw_theme_arrow.png. For a bare
    // file name lastIndexOf returns -1, the folder is empty and the two names stay relative like
    // the tick's.
    sheet.replace(QLatin1String("@ARROW@"), folder + ARROW_IMAGE_NAME);
    sheet.replace(QLatin1String("@DOT@"), folder + DOT_IMAGE_NAME);
    return sheet;
}

// The inner call runs first, so drawing is done before the sheet that names the images is handed
// to Qt. A failed save is not reported here; the sheet is returned all the same.
QString build_stylesheet()
{
    return stylesheet_with_tick(ensure_tick_image(QDir::tempPath()));
}

// The minimum is applied last and so wins over the screen. With 1400x900 wanted, a free area of
// 1366x728 and a minimum of 1000x700, the size is first cut to 1350x680 and then raised to
// 1350x700.
QSize fitting_size(const QSize &wanted, const QSize &minimum)
{
    // Qt returns null here when no screen is connected; there is then nothing to fit to, and
    // `wanted` comes back unchanged.
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return wanted;
    // The available geometry leaves out areas such as the task bar, where the window system
    // reports them.
    const QSize avail = screen->availableGeometry().size();
    // A little less than the whole screen, for the frame the window manager adds.
    return wanted.boundedTo(QSize(avail.width() - 16, avail.height() - 48)).expandedTo(minimum);
}

void apply_theme(QApplication &app)
{
    QFont font(QStringLiteral("Segoe UI"), 10);
    // The hint steers Qt towards a sans-serif substitute when the named family is not installed.
    font.setStyleHint(QFont::SansSerif);
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // Neither Segoe UI nor YaHei exist on Linux desktops; name a common CJK family
    // so Chinese text does not depend on the font configuration's fallback.
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("WenQuanYi Micro Hei"),
                      QStringLiteral("Noto Sans CJK SC")});
#endif
    // The sheet's QWidget rule names its own families and a 13px size, which take precedence over
    // this font on the widgets it styles.
    app.setFont(font);
    // An application-wide sheet makes Qt restyle the widgets that already exist, which is why this
    // belongs before the first window.
    app.setStyleSheet(build_stylesheet());
}

}  // namespace bw
