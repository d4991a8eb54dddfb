#pragma once

// A Camtrap DP package's deployments: one per camera in each folder, with
// the place, the clock offset and the span of time its photos give. Shared
// by the package writer only.

#include "core/export/exporters.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace bw {

struct Deployment {
    QString id;
    QString folder;  // relative to the root
    QString camera;
    QList<int> photos;
    std::optional<double> latitude;
    std::optional<double> longitude;
    bool offset_missing = false;
    // Some photos carry only the file's time: a copy date, not when they were taken.
    bool file_times = false;
    QDateTime start;  // true instants
    QDateTime end;
    QString start_text;
    QString end_text;
};

// What a package would lack, gathered so that one message names all of it.
struct PackageGaps {
    QStringList bad_paths;
    QStringList no_time;
    QStringList missing_place;
    QStringList missing_offset;
};

// The package's deployments and what each photo takes from them.
struct DeploymentPlan {
    QList<Deployment> deployments;
    QHash<int, int> photo_offset;  // photo index -> seconds east of UTC
};

// The package's bounding box and first and last day.
struct Coverage {
    double min_lat = 90, max_lat = -90, min_lon = 180, max_lon = -180;
    QDateTime first, last;
    QString first_date, last_date;
};

// An instant as the standard writes it, in the given offset.
QString camtrap_time(const QDateTime &instant, int offset);

// The deployments of the photos with ids, names, places and spans; what they
// lack goes into `gaps`.
DeploymentPlan plan_deployments(const QList<ExportPhoto> &photos, const QString &root, const CamtrapOptions &options,
                                PackageGaps &gaps);

Coverage coverage_of(const QList<Deployment> &deployments);

}  // namespace bw
