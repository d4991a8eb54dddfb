#pragma once

#include "core/export/exporters.h"

#include <QDialog>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QWidget;

namespace bw {

// The place and offset fields of the package form as read, or the first one
// that is wrong with what is wrong with it.
struct PackageFields {
    enum Field { None, Latitude, Longitude, Offset, Project, Contributors };
    Field wrong = None;
    QString message;  // names the field; empty when nothing is wrong
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<int> utc_offset;  // minutes
};

// Empty fields are allowed; coordinates come both or neither, in degrees.
PackageFields check_package_fields(const QString &latitude, const QString &longitude, const QString &offset);

// What the photos at hand cannot give a package themselves: a place for
// cameras whose photos carry no GPS, an offset for clocks that record none.
struct PackageNeeds {
    bool place = false;
    bool offset = false;
};

struct PackageProblem {
    PackageFields::Field field = PackageFields::None;
    QString message;
};

// Every field of the form that is missing or wrong, each once, in the form's
// order: project and contributors always, place and offset when `needs` says so.
QList<PackageProblem> check_package_form(const QString &project, const QString &contributors, const QString &latitude,
                                         const QString &longitude, const QString &offset, const PackageNeeds &needs);

// The small form for what a Camtrap DP package needs and the photos cannot
// tell: project, contributors, and place and UTC offset for cameras that do not
// record them. It closes only when everything needed is there; until then each
// field's problem is shown beneath it and all that was typed stays.
class PackageForm : public QDialog {
public:
    PackageForm(QWidget *parent, const CamtrapOptions &options, const PackageNeeds &needs);

    // OK: accepts when the checks pass, else marks the fields.
    void try_accept();
    // The details as typed; complete once the form was accepted.
    CamtrapOptions options() const;

    QLineEdit *project_edit() const { return m_project; }
    QPlainTextEdit *contributors_edit() const { return m_people; }
    QLineEdit *latitude_edit() const { return m_lat; }
    QLineEdit *longitude_edit() const { return m_lon; }
    QLineEdit *offset_edit() const { return m_offset; }
    // The problem shown beneath a field; empty when it has none.
    QString problem(PackageFields::Field field) const;

private:
    QWidget *field_widget(PackageFields::Field field) const;

    CamtrapOptions m_options;
    PackageNeeds m_needs;
    QLineEdit *m_project = nullptr;
    QPlainTextEdit *m_people = nullptr;
    QLineEdit *m_lat = nullptr;
    QLineEdit *m_lon = nullptr;
    QLineEdit *m_offset = nullptr;
    QHash<int, QLabel *> m_problems;
};

// Shows the form, starting from `options`; false when cancelled.
bool ask_package_form(QWidget *parent, CamtrapOptions &options, const PackageNeeds &needs = {});

}  // namespace bw
