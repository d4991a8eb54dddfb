#pragma once

#include <QString>

#include <QSize>

class QApplication;

namespace bw {

// The dark palette that the style sheet is built from.
inline const QString C_BG = QStringLiteral("#202225");
inline const QString C_BG_TOP = QStringLiteral("#1b1d20");
inline const QString C_PANEL = QStringLiteral("#26292d");
inline const QString C_CARD = QStringLiteral("#2f3338");
inline const QString C_INPUT = QStringLiteral("#22252a");
inline const QString C_BORDER = QStringLiteral("#3c4148");
inline const QString C_BORDER_LT = QStringLiteral("#4a505a");
inline const QString C_TEXT = QStringLiteral("#e6e8eb");
inline const QString C_TEXT_DIM = QStringLiteral("#9aa0a8");
inline const QString C_ACCENT = QStringLiteral("#4c8dff");
inline const QString C_ACCENT_D = QStringLiteral("#3d7fe0");
inline const QString C_ACCENT_H = QStringLiteral("#5f9dff");
// The progress text sits on both the filled and the empty part of the bar, so
// both must keep it readable (at least 4.5:1).
inline const QString C_PROGRESS_TEXT = QStringLiteral("#ffffff");
inline const QString C_PROGRESS_FILL = QStringLiteral("#2c66c0");

// WCAG contrast ratio of two "#rrggbb" colours (1 to 21).
double contrast_ratio(const QString &a, const QString &b);

// File name of the check-box tick drawn into the temporary folder.
inline const QString TICK_IMAGE_NAME = QStringLiteral("bw_theme_check.png");
// Drawn beside the tick: the drop-down arrow and the checked radio button's dot.
inline const QString ARROW_IMAGE_NAME = QStringLiteral("bw_theme_arrow.png");
inline const QString DOT_IMAGE_NAME = QStringLiteral("bw_theme_dot.png");

// Sets the application font and the application style sheet. Once, on the GUI
// thread, after the application object exists and before any window is built.
void apply_theme(QApplication &app);

// Makes sure the tick image exists in the temporary folder and returns the sheet.
QString build_stylesheet();

// The pieces of build_stylesheet, for tests: draws the tick into `dir` unless a
// file of that name is already there and returns its path (native separators);
// a failed save is ignored. stylesheet_with_tick fills the palette and the tick
// path (backslashes turned into forward slashes) into the sheet.
QString ensure_tick_image(const QString &dir);
QString stylesheet_with_tick(const QString &tick_path);

// `wanted`, made smaller where the primary screen's free area is smaller, but
// never below `minimum`.
QSize fitting_size(const QSize &wanted, const QSize &minimum = QSize(0, 0));

}  // namespace bw
