#pragma once

// The bar above the grid that narrows what every tab shows: a confidence
// range, a range of capture dates and one camera. The grid counts and shows
// only the photos it lets through.

#include "core/media/metadata.h"

#include <QDate>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QComboBox;
class QDateEdit;
class QDoubleSpinBox;
class QPushButton;

namespace bw {

struct PhotoFilter {
    double conf_min = 0.0;
    double conf_max = 1.0;
    QDate from;      // invalid: no earliest date
    QDate to;        // invalid: no latest date
    QString camera;  // empty: every camera

    bool conf_active() const { return conf_min > 0.0 || conf_max < 1.0; }
    bool meta_active() const { return from.isValid() || to.isValid() || !camera.isEmpty(); }
    bool active() const { return conf_active() || meta_active(); }
    // A photo without a result has no confidence, and one without a known
    // time or camera no date or camera: each fails only a range that is set.
    bool passes_conf(std::optional<double> conf) const;
    bool passes_meta(const PhotoMetadata &meta) const;
};

class FilterBar : public QWidget {
    Q_OBJECT
public:
    explicit FilterBar(QWidget *parent = nullptr);

    PhotoFilter filter() const;
    // The cameras offered and the dates the task's photos span (invalid when
    // none is known); a camera chosen stays chosen while it is offered.
    void set_choices(const QStringList &cameras, const QDate &first, const QDate &last);
    // Everything back to "all"; sig_changed once.
    void clear();

    QDoubleSpinBox *spin_conf_min() const { return m_conf_min; }
    QDoubleSpinBox *spin_conf_max() const { return m_conf_max; }
    QDateEdit *date_from() const { return m_from; }
    QDateEdit *date_to() const { return m_to; }
    QComboBox *camera_box() const { return m_camera; }

signals:
    void sig_changed();
    // The camera list is about to be opened: the owner may fill it first.
    void sig_choices_wanted();

private:
    QDateEdit *make_date_edit();
    void changed();

    QDoubleSpinBox *m_conf_min = nullptr;
    QDoubleSpinBox *m_conf_max = nullptr;
    QDateEdit *m_from = nullptr;
    QDateEdit *m_to = nullptr;
    QComboBox *m_camera = nullptr;
    QPushButton *m_clear = nullptr;
    bool m_quiet = false;
};

}  // namespace bw
