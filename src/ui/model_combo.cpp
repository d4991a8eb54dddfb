/*
 * Paints a combo box whose closed field shows a label cut to the pixels the style really gives it,
 * so that a narrow column loses a model's details before its name.
 */
#include "ui/model_combo.h"

#include <QFontMetrics>
#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace bw {

QString fit_model_label(const QString &text, const QString &name, const QFontMetrics &fm, int width)
{
    if (fm.horizontalAdvance(text) <= width)
        return text;
    // The ellipsis is measured with the name, since cutting from the right spares the whole name
    // just when both fit side by side.
    if (!name.isEmpty() && text.startsWith(name) && fm.horizontalAdvance(name + QChar(0x2026)) <= width)
        return fm.elidedText(text, Qt::ElideRight, width);
    return fm.elidedText(name.isEmpty() ? text : name, Qt::ElideMiddle, width);
}

void ModelCombo::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    // A little room for the style's own text margins.
    opt.currentText = fit_model_label(opt.currentText, currentData(ROLE_MODEL_NAME).toString(), fontMetrics(),
                                      field.width() - 8);
    painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

}  // namespace bw
