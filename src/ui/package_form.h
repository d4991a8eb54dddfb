#pragma once

#include "core/export/exporters.h"

#include <QString>

#include <optional>

class QWidget;

namespace bw {

// The place and offset fields of the package form as read, or the first one
// that is wrong with what is wrong with it.
struct PackageFields {
    enum Field { None, Latitude, Longitude, Offset };
    Field wrong = None;
    QString message;  // names the field; empty when nothing is wrong
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<int> utc_offset;  // minutes
};

// Empty fields are allowed; coordinates come both or neither, in degrees.
PackageFields check_package_fields(const QString &latitude, const QString &longitude, const QString &offset);

// The small form for what a Camtrap DP package needs and the photos cannot
// tell: project, contributors, and place and UTC offset for cameras that do not
// record them. Starts from `options`; false when cancelled.
bool ask_package_form(QWidget *parent, CamtrapOptions &options);

}  // namespace bw
