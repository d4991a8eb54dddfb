#include "ui/package_form.h"

#include "core/i18n.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cmath>

namespace bw {

namespace {

std::optional<double> coordinate(const QLineEdit *edit, double limit, bool *bad)
{
    const QString text = edit->text().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v) || std::fabs(v) > limit) {
        *bad = true;
        return std::nullopt;
    }
    return v;
}

}  // namespace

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
        bool bad = false;
        const auto la = coordinate(lat, 90.0, &bad);
        const auto lo = coordinate(lon, 180.0, &bad);
        const QString off_text = offset->text().trimmed();
        const std::optional<int> off = off_text.isEmpty() ? std::nullopt : parse_utc_offset(off_text);
        if (bad || la.has_value() != lo.has_value() || (!off_text.isEmpty() && !off)) {
            error->setText(bw::tr(QStringLiteral("pkg_invalid")));
            return;
        }
        options.project = project->text().trimmed();
        options.contributors.clear();
        for (const QString &name : people->text().split(QLatin1Char(';'))) {
            if (!name.trimmed().isEmpty())
                options.contributors << name.trimmed();
        }
        options.latitude = la;
        options.longitude = lo;
        options.utc_offset = off;
        dlg.accept();
    });
    return dlg.exec() == QDialog::Accepted;
}

}  // namespace bw
