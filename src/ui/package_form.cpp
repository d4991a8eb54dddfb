#include "ui/package_form.h"

#include "core/base/i18n.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cmath>

namespace bw {

namespace {

// Empty is allowed (no coordinate); anything else must be a number of degrees within `limit`.
bool coordinate(const QString &field, double limit, std::optional<double> &out)
{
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

bool ask_package_form(QWidget *parent, CamtrapOptions &options)
{
    QDialog dlg(parent);
    dlg.setWindowTitle(bw::tr(QStringLiteral("pkg_title")));
    auto *form = new QFormLayout(&dlg);
    auto *hint = new QLabel(bw::tr(QStringLiteral("pkg_hint")), &dlg);
    hint->setWordWrap(true);
    form->addRow(hint);
    auto *project = new QLineEdit(options.project, &dlg);
    auto *people = new QLineEdit(options.contributors.join(QStringLiteral("; ")), &dlg);
    auto *lat = new QLineEdit(options.latitude ? QString::number(*options.latitude, 'g', 10) : QString(), &dlg);
    auto *lon = new QLineEdit(options.longitude ? QString::number(*options.longitude, 'g', 10) : QString(), &dlg);
    auto *offset = new QLineEdit(options.utc_offset ? utc_offset_text(*options.utc_offset) : QString(), &dlg);
    offset->setPlaceholderText(QStringLiteral("+02:00"));
    form->addRow(bw::tr(QStringLiteral("pkg_project")), project);
    form->addRow(bw::tr(QStringLiteral("pkg_contributors")), people);
    form->addRow(bw::tr(QStringLiteral("pkg_lat")), lat);
    form->addRow(bw::tr(QStringLiteral("pkg_lon")), lon);
    form->addRow(bw::tr(QStringLiteral("pkg_offset")), offset);
    auto *error = new QLabel(&dlg);
    error->setStyleSheet(QStringLiteral("color:#e06c5a;"));
    form->addRow(error);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dlg, [&] {
        const PackageFields f = check_package_fields(lat->text(), lon->text(), offset->text());
        if (f.wrong != PackageFields::None) {
            // The field that is wrong is named and given the focus.
            QLineEdit *wrong = f.wrong == PackageFields::Latitude    ? lat
                               : f.wrong == PackageFields::Longitude ? lon
                                                                     : offset;
            error->setText(f.message);
            wrong->setFocus();
            wrong->selectAll();
            return;
        }
        options.project = project->text().trimmed();
        options.contributors.clear();
        for (const QString &name : people->text().split(QLatin1Char(';'))) {
            if (!name.trimmed().isEmpty())
                options.contributors << name.trimmed();
        }
        options.latitude = f.latitude;
        options.longitude = f.longitude;
        options.utc_offset = f.utc_offset;
        dlg.accept();
    });
    return dlg.exec() == QDialog::Accepted;
}

}  // namespace bw
