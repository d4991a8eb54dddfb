/*
 * Turns the bar's widgets into a PhotoFilter and tests photos against one. Edits of bounds, dates
 * and camera meet in changed(), which updates the clear button and emits sig_changed; the owner
 * can then read filter(). While m_quiet is set changed() does nothing, so set_choices() and
 * clear() can touch several widgets without a signal for each step. Opening the camera list emits
 * sig_choices_wanted, which the owner can answer with set_choices().
 */
#include "ui/filter_bar.h"

#include "core/base/i18n.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace bw {

namespace {

// The date edits show "any" at their least date, one day before the task's first.
const QDate NO_DATE_FLOOR(1990, 1, 1);
// Confidences are shown with two decimals; a bound meets a figure shown equal to it.
constexpr double CONF_SLACK = 0.005;

// The camera list is filled when it is opened, from what the photos say.
class CameraBox : public QComboBox {
public:
    explicit CameraBox(FilterBar *bar) : QComboBox(bar), m_bar(bar) {}
    void showPopup() override
    {
        // Emitted before the base call, so a directly connected owner can fill the list before it
        // is drawn.
        emit m_bar->sig_choices_wanted();
        QComboBox::showPopup();
    }

private:
    FilterBar *m_bar;
};

}  // namespace

bool PhotoFilter::passes_conf(std::optional<double> conf) const
{
    if (!conf_active())
        return true;
    // A negative figure counts as no result. Such photos fail as soon as either bound is moved,
    // even with a minimum of 0.
    if (!conf || *conf < 0.0)
        return false;
    // With a minimum of 0.50 a confidence of 0.496, shown as 0.50, still passes, while 0.49 does
    // not.
    return *conf >= conf_min - CONF_SLACK && *conf <= conf_max + CONF_SLACK;
}

bool PhotoFilter::passes_meta(const PhotoMetadata &meta) const
{
    if (from.isValid() || to.isValid()) {
        if (!meta.has_time())
            return false;
        // Only the day counts and both ends are inclusive: a photo taken at 23:50 on the last day
        // passes.
        const QDate day = meta.taken.date();
        if ((from.isValid() && day < from) || (to.isValid() && day > to))
            return false;
    }
    return camera.isEmpty() || meta.camera() == camera;
}

FilterBar::FilterBar(QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const auto conf_box = [this](double value) {
        auto *spin = new QDoubleSpinBox(this);
        spin->setRange(0.0, 1.0);
        spin->setSingleStep(0.05);
        spin->setDecimals(2);
        spin->setValue(value);
        // Connected only after setValue(): changed() reads all the widgets through filter(), and
        // later ones are still null here.
        connect(spin, &QDoubleSpinBox::valueChanged, this, [this] { changed(); });
        return spin;
    };
    m_conf_min = conf_box(0.0);
    m_conf_max = conf_box(1.0);
    m_from = make_date_edit();
    m_to = make_date_edit();
    m_camera = new CameraBox(this);
    // Entry 0 carries an empty text as data, which filter() hands on as every camera.
    // set_choices() keeps it and clear() returns to it.
    m_camera->addItem(bw::tr(QStringLiteral("flt_all_cameras")), QString());
    // Long camera names must not widen the window past its least width.
    m_camera->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_camera->setMinimumContentsLength(8);
    connect(m_camera, &QComboBox::currentIndexChanged, this, [this] { changed(); });
    m_clear = new QPushButton(bw::tr(QStringLiteral("flt_clear")), this);
    m_clear->setProperty("cssClass", QStringLiteral("flat"));
    m_clear->setEnabled(false);
    connect(m_clear, &QPushButton::clicked, this, &FilterBar::clear);

    const auto dash = [this] { return new QLabel(QStringLiteral("\u2013"), this); };
    row->addWidget(new QLabel(bw::tr(QStringLiteral("flt_conf")), this));
    row->addWidget(m_conf_min);
    row->addWidget(dash());
    row->addWidget(m_conf_max);
    row->addSpacing(10);
    row->addWidget(new QLabel(bw::tr(QStringLiteral("flt_taken")), this));
    row->addWidget(m_from);
    row->addWidget(dash());
    row->addWidget(m_to);
    row->addSpacing(10);
    row->addWidget(m_camera);
    row->addWidget(m_clear);
    row->addStretch(1);
    setToolTip(bw::tr(QStringLiteral("flt_tip")));
}

QDateEdit *FilterBar::make_date_edit()
{
    auto *edit = new QDateEdit(this);
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    edit->setMinimumDate(NO_DATE_FLOOR);
    edit->setSpecialValueText(bw::tr(QStringLiteral("flt_any_date")));
    edit->setDate(NO_DATE_FLOOR);
    connect(edit, &QDateEdit::dateChanged, this, [this] { changed(); });
    return edit;
}

PhotoFilter FilterBar::filter() const
{
    PhotoFilter f;
    f.conf_min = m_conf_min->value();
    f.conf_max = m_conf_max->value();
    // Bounds entered the wrong way round still give a range: 0.80 to 0.30 is read as 0.30 to 0.80,
    // while the widgets keep what was typed.
    if (f.conf_min > f.conf_max)
        std::swap(f.conf_min, f.conf_max);
    if (m_from->date() > m_from->minimumDate())
        f.from = m_from->date();
    if (m_to->date() > m_to->minimumDate())
        f.to = m_to->date();
    if (f.from.isValid() && f.to.isValid() && f.from > f.to)
        std::swap(f.from, f.to);
    f.camera = m_camera->currentData().toString();
    return f;
}

void FilterBar::set_choices(const QStringList &cameras, const QDate &first, const QDate &last)
{
    m_quiet = true;
    const QString chosen = m_camera->currentData().toString();
    while (m_camera->count() > 1)
        m_camera->removeItem(1);
    for (const QString &camera : cameras)
        m_camera->addItem(camera, camera);
    const int again = m_camera->findData(chosen);
    // findData() gives -1 when the camera is no longer offered; max() turns that into entry 0, all
    // cameras.
    m_camera->setCurrentIndex(std::max(0, again));
    // The calendars open on the task's days; "any" sits just before them.
    if (first.isValid() && last.isValid()) {
        for (QDateEdit *edit : {m_from, m_to}) {
            const bool any = edit->date() == edit->minimumDate();
            // With first at 2024-05-10 the least date becomes 2024-05-09, shown as any; an edit at
            // 2024-05-03 moves to 2024-05-10. The upper end reaches at least the edit's own date,
            // so a choice later than last is not cut.
            edit->setDateRange(first.addDays(-1), std::max(last, edit->date()));
            edit->setDate(any ? edit->minimumDate() : std::max(edit->date(), first));
        }
    }
    m_quiet = false;
    if (chosen != m_camera->currentData().toString())
        changed();
}

void FilterBar::clear()
{
    m_quiet = true;
    m_conf_min->setValue(0.0);
    m_conf_max->setValue(1.0);
    m_from->setDate(m_from->minimumDate());
    m_to->setDate(m_to->minimumDate());
    m_camera->setCurrentIndex(0);
    // Released before changed(), which would otherwise return at once.
    m_quiet = false;
    changed();
}

void FilterBar::changed()
{
    if (m_quiet)
        return;
    m_clear->setEnabled(filter().active());
    emit sig_changed();
}

}  // namespace bw
