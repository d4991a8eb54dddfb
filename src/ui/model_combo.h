#pragma once

#include <QComboBox>

class QFontMetrics;

namespace bw {

// The item data role that holds a model entry's file name.
inline constexpr int ROLE_MODEL_NAME = Qt::UserRole + 1;

// `text` (a model's file name followed by its details) fitted into `width`
// pixels: the details are cut before the name is; a name that does not fit
// alone loses its middle, keeping its start and its extension.
QString fit_model_label(const QString &text, const QString &name, const QFontMetrics &fm, int width);

// The model box: shows the chosen model's name whole in a narrow column.
class ModelCombo : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;

protected:
    void paintEvent(QPaintEvent *event) override;
};

}  // namespace bw
