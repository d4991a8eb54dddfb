/*
 * Asks for the details of a package and checks them as typed. One check turns the place and offset
 * text into values and stops at the first fault; the other lists the problems of all fields at
 * once. The dialog runs the listing check on OK, marks the fields and stays open while problems
 * remain, then uses the first check to read the values into its own copy of the options. The
 * caller's options change only after the form was accepted.
 */
#include "ui/package_form.h"

#include "core/base/i18n.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <cmath>

namespace bw {

namespace {

// Empty is allowed (no coordinate); anything else must be a number of degrees within `limit`.
bool coordinate(const QString &field, double limit, std::optional<double> &out)
{
    // `out` is written on success with a number and nowhere else, so an empty or wrong field
    // leaves the caller's optional unset, while "0" gives a real coordinate of 0.
    const QString text = field.trimmed();
    if (text.isEmpty())
        return true;
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v) || std::fabs(v) > limit)
        return false;
    out = v;
    return true;
}

}  // namespace

// The tests form one chain, so a wrong latitude ends it before the longitude is read. Use the
// values only while `wrong` is None. A lone coordinate blames the empty field: latitude "52" with
// no longitude reports Longitude.
PackageFields check_package_fields(const QString &latitude, const QString &longitude, const QString &offset)
{
    PackageFields f;
    const QString off_text = offset.trimmed();
    if (!off_text.isEmpty())
        f.utc_offset = parse_utc_offset(off_text);
    const char *why = nullptr;
    if (!coordinate(latitude, 90.0, f.latitude))
        f.wrong = PackageFields::Latitude, why = "pkg_bad_lat";
    else if (!coordinate(longitude, 180.0, f.longitude))
        f.wrong = PackageFields::Longitude, why = "pkg_bad_lon";
    else if (f.latitude.has_value() != f.longitude.has_value())
        f.wrong = f.latitude ? PackageFields::Longitude : PackageFields::Latitude, why = "pkg_need_both";
    else if (!off_text.isEmpty() && !f.utc_offset)
        f.wrong = PackageFields::Offset, why = "pkg_bad_offset";
    if (why)
        f.message = bw::tr(QString::fromLatin1(why));
    return f;
}

// Fields are judged independently, with at most one problem for each. A coordinate that fails to
// parse leaves its optional empty and so does not make the other one required: latitude "95"
// beside an empty longitude, with no place needed, gives one problem, not two.
QList<PackageProblem> check_package_form(const QString &project, const QString &contributors, const QString &latitude,
                                         const QString &longitude, const QString &offset, const PackageNeeds &needs)
{
    QList<PackageProblem> out;
    const auto add = [&](PackageFields::Field f, const char *key) { out << PackageProblem{f, bw::tr(QString::fromLatin1(key))}; };
    if (project.trimmed().isEmpty())
        add(PackageFields::Project, "pkg_need_project");
    if (split_contributors(contributors).isEmpty())
        add(PackageFields::Contributors, "pkg_need_contributor");
    // Both coordinates are read before either is judged, because the rule for an empty one looks
    // at its partner.
    std::optional<double> lat;
    std::optional<double> lon;
    const bool lat_ok = coordinate(latitude, 90.0, lat);
    const bool lon_ok = coordinate(longitude, 180.0, lon);
    // An empty coordinate is needed where cameras lack a place, or beside the other one.
    if (!lat_ok)
        add(PackageFields::Latitude, "pkg_bad_lat");
    else if (!lat && (needs.place || lon))
        add(PackageFields::Latitude, needs.place ? "pkg_need_lat" : "pkg_need_both");
    if (!lon_ok)
        add(PackageFields::Longitude, "pkg_bad_lon");
    else if (!lon && (needs.place || lat))
        add(PackageFields::Longitude, needs.place ? "pkg_need_lon" : "pkg_need_both");
    // A malformed offset is reported even where none is needed; an empty one counts as a problem
    // only when `needs.offset` is set.
    const QString off = offset.trimmed();
    if (!off.isEmpty() && !parse_utc_offset(off))
        add(PackageFields::Offset, "pkg_bad_offset");
    else if (off.isEmpty() && needs.offset)
        add(PackageFields::Offset, "pkg_need_offset");
    return out;
}

// The options are copied whole, so whatever the form does not edit comes back from options() as it
// was passed in.
PackageForm::PackageForm(QWidget *parent, const CamtrapOptions &options, const PackageNeeds &needs)
    : QDialog(parent), m_options(options), m_needs(needs)
{
    setWindowTitle(bw::tr(QStringLiteral("pkg_title")));
    auto *form = new QFormLayout(this);
    auto *hint = new QLabel(bw::tr(QStringLiteral("pkg_hint")), this);
    hint->setWordWrap(true);
    form->addRow(hint);
    m_project = new QLineEdit(options.project, this);
    m_people = new QPlainTextEdit(options.contributors.join(QStringLiteral("; ")), this);
    // Otherwise Tab would type a tab character here instead of moving on to the latitude.
    m_people->setTabChangesFocus(true);
    m_people->setFixedHeight(m_project->sizeHint().height() * 2 + 4);
    // An unset coordinate gives an empty field, but a stored 0 shows as "0". The format keeps ten
    // significant digits and drops trailing zeros.
    m_lat = new QLineEdit(options.latitude ? QString::number(*options.latitude, 'g', 10) : QString(), this);
    m_lon = new QLineEdit(options.longitude ? QString::number(*options.longitude, 'g', 10) : QString(), this);
    m_offset = new QLineEdit(options.utc_offset ? utc_offset_text(*options.utc_offset) : QString(), this);
    m_offset->setPlaceholderText(QStringLiteral("+02:00"));
    // The order of this table is the order of the rows. The input widgets must exist by now, as
    // field_widget() hands out the members set above.
    const std::pair<PackageFields::Field, QString> rows[] = {
        {PackageFields::Project, QStringLiteral("pkg_project")},
        {PackageFields::Contributors, QStringLiteral("pkg_contributors")},
        {PackageFields::Latitude, QStringLiteral("pkg_lat")},
        {PackageFields::Longitude, QStringLiteral("pkg_lon")},
        {PackageFields::Offset, QStringLiteral("pkg_offset")}};
    for (const auto &[field, key] : rows) {
        form->addRow(bw::tr(key), field_widget(field));
        // The problem line is hidden until try_accept() fills it, and is stored under its field's
        // number so that a reported problem finds its label.
        auto *problem = new QLabel(this);
        problem->setStyleSheet(QStringLiteral("color:#e06c5a;"));
        problem->setWordWrap(true);
        problem->hide();
        form->addRow(QString(), problem);
        m_problems.insert(int(field), problem);
    }
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // OK leads to try_accept() and not straight to accept(), which is what keeps the form open
    // while something is wrong.
    connect(buttons, &QDialogButtonBox::accepted, this, &PackageForm::try_accept);
}

QWidget *PackageForm::field_widget(PackageFields::Field field) const
{
    switch (field) {
    case PackageFields::Project: return m_project;
    case PackageFields::Contributors: return m_people;
    case PackageFields::Latitude: return m_lat;
    case PackageFields::Longitude: return m_lon;
    case PackageFields::Offset: return m_offset;
    case PackageFields::None: break;
    }
    return nullptr;
}

QString PackageForm::problem(PackageFields::Field field) const
{
    // isHidden() tells whether the label itself was hidden, so the answer holds even while the
    // dialog is not on the screen. A field without a label, such as None, gives an empty string.
    const QLabel *label = m_problems.value(int(field));
    return label && !label->isHidden() ? label->text() : QString();
}

// Works in two passes: list the problems and mark them, or, with none left, read the values and
// accept. m_options is not touched until the second pass.
void PackageForm::try_accept()
{
    const QList<PackageProblem> problems = check_package_form(
        m_project->text(), m_people->toPlainText(), m_lat->text(), m_lon->text(), m_offset->text(), m_needs);
    // Earlier marks go first, so a field corrected since the last try loses its border and
    // message.
    for (auto it = m_problems.cbegin(); it != m_problems.cend(); ++it) {
        it.value()->hide();
        field_widget(PackageFields::Field(it.key()))->setStyleSheet(QString());
    }
    for (const PackageProblem &p : problems) {
        QLabel *label = m_problems.value(int(p.field));
        label->setText(p.message);
        label->show();
        field_widget(p.field)->setStyleSheet(QStringLiteral("border:1px solid #e06c5a;"));
    }
    if (!problems.isEmpty()) {
        // The list follows the form's order, so this is the topmost field with a problem.
        field_widget(problems.first().field)->setFocus();
        return;
    }
    // With no problems listed, the same parsing rules hold here too, so the fields come back with
    // `wrong` at None and both coordinates or neither.
    const PackageFields f = check_package_fields(m_lat->text(), m_lon->text(), m_offset->text());
    m_options.project = m_project->text().trimmed();
    m_options.contributors = split_contributors(m_people->toPlainText());
    m_options.latitude = f.latitude;
    m_options.longitude = f.longitude;
    m_options.utc_offset = f.utc_offset;
    accept();
}

CamtrapOptions PackageForm::options() const
{
    return m_options;
}

// `options` is both the starting content and the result; on cancel it is left as it was.
bool ask_package_form(QWidget *parent, CamtrapOptions &options, const PackageNeeds &needs)
{
    PackageForm form(parent, options, needs);
    if (form.exec() != QDialog::Accepted)
        return false;
    options = form.options();
    return true;
}

}  // namespace bw
