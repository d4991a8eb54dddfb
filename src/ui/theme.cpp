#include "ui/theme.h"

#include "core/constants.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>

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
QPushButton:disabled { background-color: #2a2d31; color: #6d7278; border-color: #363a40; }
QPushButton:checked { background-color: @C_ACCENT_D@; border-color: @C_ACCENT_D@; color: #fff; }
QPushButton[cssClass="primary"] { background-color: @C_ACCENT_D@; border: 1px solid @C_ACCENT_D@; color: #ffffff; font-weight: 600; padding: 8px 26px; }
QPushButton[cssClass="primary"]:hover { background-color: @C_ACCENT_H@; border-color: @C_ACCENT_H@; }
QPushButton[cssClass="primary"]:pressed { background-color: #336fc9; }
QPushButton[cssClass="primary"]:disabled { background-color: #2c3a52; color: #8195b3; border-color: #2c3a52; }
QPushButton[cssClass="flat"] { background: transparent; border: 1px solid transparent; color: @C_TEXT_DIM@; }
QPushButton[cssClass="flat"]:hover { background-color: #33373d; color: @C_TEXT@; }

QLineEdit, QPlainTextEdit, QSpinBox, QDoubleSpinBox, QComboBox { background-color: @C_INPUT@; border: 1px solid @C_BORDER@; border-radius: 5px; padding: 5px 8px; selection-background-color: @C_ACCENT_D@; }
QLineEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus, QComboBox:focus { border-color: @C_ACCENT@; }
QLineEdit:disabled, QPlainTextEdit:disabled, QSpinBox:disabled, QComboBox:disabled { color: #6d7278; background-color: #25282c; }
QComboBox::drop-down { border: none; width: 22px; }
QComboBox::down-arrow { image: none; border-left: 5px solid transparent; border-right: 5px solid transparent; border-top: 6px solid @C_TEXT_DIM@; margin-right: 7px; }
QComboBox QAbstractItemView { background-color: #2f3338; color: @C_TEXT@; border: 1px solid @C_BORDER_LT@; selection-background-color: @C_ACCENT_D@; selection-color: #fff; outline: none; }

QCheckBox, QRadioButton { spacing: 6px; background: transparent; }
QCheckBox::indicator { width: 16px; height: 16px; border-radius: 4px; border: 1px solid #565c66; background-color: @C_INPUT@; }
QCheckBox::indicator:hover { border-color: @C_ACCENT@; }
QCheckBox::indicator:checked { background-color: @C_ACCENT_D@; border-color: @C_ACCENT_D@; image: url("@TICK@"); }
QCheckBox::indicator:checked:disabled { background-color: #2c3a52; border-color: #2c3a52; }
QRadioButton::indicator { width: 16px; height: 16px; border-radius: 8px; border: 1px solid #565c66; background-color: @C_INPUT@; }
QRadioButton::indicator:hover { border-color: @C_ACCENT@; }
QRadioButton::indicator:checked { background-color: @C_ACCENT_D@; border: 3px solid @C_INPUT@; }
QSlider::groove:horizontal { height: 4px; background: #43474d; border-radius: 2px; }
QSlider::sub-page:horizontal { background: @C_ACCENT_D@; border-radius: 2px; }
QSlider::handle:horizontal { width: 16px; height: 16px; margin: -7px 0; border-radius: 8px; background: #eceff3; border: 1px solid #9aa0a8; }
QSlider::handle:horizontal:hover { background: #ffffff; border-color: @C_ACCENT@; }
QSlider::handle:horizontal:disabled { background: #6d7278; }

QGroupBox { background-color: #282b2f; border: 1px solid #363a40; border-radius: 8px; margin-top: 14px; padding: 12px 8px 8px 8px; font-weight: 600; }
QGroupBox::title { subcontrol-origin: margin; left: 10px; top: 3px; padding: 0 6px; color: @C_TEXT_DIM@; font-weight: 600; }
QProgressBar { background-color: @C_INPUT@; border: 1px solid #363a40; border-radius: 5px; text-align: center; color: @C_TEXT_DIM@; min-height: 16px; max-height: 16px; }
QProgressBar::chunk { background-color: @C_ACCENT_D@; border-radius: 4px; }
#qt_scrollarea_viewport { background-color: @C_PANEL@; }
QGroupBox QLabel { color: #c3c8cf; }

/* The result grid is a model-based QListView; this selector also covers list widgets. */
QListView#ResultGrid { background-color: @C_BG@; border: none; outline: none; }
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
QTabBar { background: transparent; }
QTabBar::tab { background-color: @C_CARD@; border: 1px solid @C_BORDER@; border-bottom: none; border-top-left-radius: 6px; border-top-right-radius: 6px; padding: 7px 14px; margin-right: 2px; color: @C_TEXT_DIM@; }
QTabBar::tab:selected { background-color: #33404f; color: #ffffff; border-color: @C_ACCENT_D@; }
QTabBar::tab:hover:!selected { background-color: #3a3f46; color: @C_TEXT@; }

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
    p.end();
    pix.save(path, "PNG");  // a failed save only costs the tick mark
}

}  // namespace

QString ensure_tick_image(const QString &dir)
{
    const QString path = join_path(QDir::toNativeSeparators(dir), TICK_IMAGE_NAME);
    if (!QFileInfo::exists(path))
        draw_tick(path);
    return path;
}

QString stylesheet_with_tick(const QString &tick_path)
{
    QString sheet = QString::fromUtf8(SHEET_TEMPLATE).trimmed();
    const std::pair<const char *, const QString *> colours[] = {
        {"@C_BG@", &C_BG},         {"@C_BG_TOP@", &C_BG_TOP},   {"@C_PANEL@", &C_PANEL},
        {"@C_CARD@", &C_CARD},     {"@C_INPUT@", &C_INPUT},     {"@C_BORDER@", &C_BORDER},
        {"@C_BORDER_LT@", &C_BORDER_LT}, {"@C_TEXT@", &C_TEXT}, {"@C_TEXT_DIM@", &C_TEXT_DIM},
        {"@C_ACCENT@", &C_ACCENT}, {"@C_ACCENT_D@", &C_ACCENT_D}, {"@C_ACCENT_H@", &C_ACCENT_H},
    };
    for (const auto &[token, value] : colours)
        sheet.replace(QLatin1String(token), *value);
    // Qt's url() wants forward slashes; a Windows temp path has backslashes.
    QString url = tick_path;
    url.replace(QLatin1Char('\\'), QLatin1Char('/'));
    sheet.replace(QLatin1String("@TICK@"), url);
    return sheet;
}

QString build_stylesheet()
{
    return stylesheet_with_tick(ensure_tick_image(QDir::tempPath()));
}

void apply_theme(QApplication &app)
{
    QFont font(QStringLiteral("Segoe UI"), 10);
    font.setStyleHint(QFont::SansSerif);
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // Neither Segoe UI nor YaHei exist on Linux desktops; name a common CJK family
    // so Chinese text does not depend on the font configuration's fallback.
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("WenQuanYi Micro Hei"),
                      QStringLiteral("Noto Sans CJK SC")});
#endif
    app.setFont(font);
    app.setStyleSheet(build_stylesheet());
}

}  // namespace bw
