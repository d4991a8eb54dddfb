#pragma once

#include "core/exporters.h"

class QWidget;

namespace bw {

// The small form for what a Camtrap DP package needs and the photos cannot
// tell: project, contributors, and place and UTC offset for cameras that do not
// record them. Starts from `options`; false when cancelled.
bool ask_package_form(QWidget *parent, CamtrapOptions &options);

}  // namespace bw
