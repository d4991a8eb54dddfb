/*
 * Sorts photos into deployments and works out where and when each one ran. plan_deployments groups
 * by folder and camera, then settles each group's id, name, coordinates and time span. What is
 * lacking goes into PackageGaps without stopping the work, so a caller must look at the gaps
 * before using the plan. coverage_of belongs after that check, because it reads coordinates
 * untested.
 */
#include "core/export/camtrap_deployments.h"

#include "core/export/export_util.h"

#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace bw {

QString utc_offset_text(int seconds)
{
    // The sign is written apart, because / and % on a negative number give negative parts. -19800
    // becomes 19800, so 5 hours and 30 minutes: -05:30.
    const int a = std::abs(seconds);
    return QStringLiteral("%1%2:%3")
        .arg(seconds < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(a / 3600, 2, 10, QLatin1Char('0'))
        .arg(a % 3600 / 60, 2, 10, QLatin1Char('0'));
}

// Takes a signed clock form, plain hours, Z or UTC. +0530 and 5.5 both give 19800; an unsigned
// 0530 misses the clock form, is read as 530 hours and fails the range check.
std::optional<int> parse_utc_offset(const QString &text)
{
    const QString t = text.trimmed();
    if (t.compare(QLatin1String("Z"), Qt::CaseInsensitive) == 0 || t.compare(QLatin1String("UTC"), Qt::CaseInsensitive) == 0)
        return 0;
    static const QRegularExpression clock(QStringLiteral("^([+-])(\\d{2}):?(\\d{2})$"));
    int seconds = 0;
    const QRegularExpressionMatch m = clock.match(t);
    if (m.hasMatch()) {
        const int minutes = m.captured(3).toInt();
        if (minutes > 59)
            return std::nullopt;
        // The sign covers the whole sum, so -00:30 gives -1800 although its hour part is zero.
        seconds = (m.captured(2).toInt() * 3600 + minutes * 60) * (m.captured(1) == QLatin1String("-") ? -1 : 1);
    } else {
        bool ok = false;
        const double hours = t.toDouble(&ok);
        if (!ok || !std::isfinite(hours))
            return std::nullopt;
        seconds = int(std::lround(hours * 3600.0));
    }
    if (std::abs(seconds) > 14 * 3600)
        return std::nullopt;
    return seconds;
}

QString camtrap_time(const QDateTime &instant, int offset)
{
    return instant.toOffsetFromUtc(offset).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + utc_offset_text(offset);
}

namespace {

// The media table's filePath must be relative and free of "..", "~" or a leading dot.
bool camtrap_path_ok(const QString &rel)
{
    return !rel.isEmpty() && !rel.startsWith(QLatin1Char('.')) && !rel.startsWith(QLatin1Char('/')) &&
           !rel.startsWith(QLatin1Char('~')) && !rel.contains(QLatin1String(".."));
}

// One deployment per camera in each folder.
QList<Deployment> group_deployments(const QList<ExportPhoto> &photos, const QString &root, PackageGaps &gaps)
{
    QMap<QPair<QString, QString>, Deployment> by_key;
    for (int i = 0; i < photos.size(); ++i) {
        const ExportPhoto &p = photos[i];
        const QString rel = export_relative_path(p.path, root);
        if (!camtrap_path_ok(rel))
            gaps.bad_paths << rel;
        if (!p.meta.has_time())
            gaps.no_time << rel;
        const QString folder = rel.contains(QLatin1Char('/')) ? rel.section(QLatin1Char('/'), 0, -2) : QString();
        // QMap sorts its keys, so deployments come out by folder and then camera, whatever the
        // order of the photos.
        Deployment &d = by_key[{folder, p.meta.camera()}];
        d.folder = folder;
        d.camera = p.meta.camera();
        d.photos << i;
        // Both coordinates come from one photo, the first that has the pair. The test is for
        // presence, so a latitude of 0 counts as known.
        if (!d.latitude && p.meta.latitude && p.meta.longitude) {
            d.latitude = p.meta.latitude;
            d.longitude = p.meta.longitude;
        }
    }
    return by_key.values();
}

// A deployment runs from its earliest to its latest true instant; a photo
// whose clock offset is unknown has none and marks its deployment. File times
// mark it too, and count for its span only when no photo has a camera's time.
void span_deployment(Deployment &d, const QList<ExportPhoto> &photos, std::optional<int> fallback_offset,
                     QHash<int, int> &photo_offset)
{
    bool camera_times = false;
    // This pass must finish first: whether a file time counts below depends on all photos of the
    // deployment.
    for (int i : std::as_const(d.photos)) {
        camera_times = camera_times || photos[i].meta.camera_time();
        d.file_times = d.file_times || photos[i].meta.file_time();
    }
    for (int i : std::as_const(d.photos)) {
        const PhotoMetadata &md = photos[i].meta;
        if (!md.has_time())
            continue;
        std::optional<int> offset = md.utc_offset;
        if (!offset)
            offset = fallback_offset;
        if (!offset) {
            d.offset_missing = true;
            continue;
        }
        // Stored before the skip below, because a photo left out of the span still needs an offset
        // for its own timestamp.
        photo_offset.insert(i, *offset);
        if (camera_times && md.file_time())
            continue;
        // A clock reading of 14:00 at 7200 seconds becomes 12:00 UTC, so photos with different
        // offsets compare correctly.
        const QDateTime instant = md.taken.addSecs(-*offset);  // taken is carried as UTC
        if (!d.start.isValid() || instant < d.start) {
            d.start = instant;
            d.start_text = camtrap_time(instant, *offset);
        }
        if (!d.end.isValid() || instant > d.end) {
            d.end = instant;
            d.end_text = camtrap_time(instant, *offset);
        }
    }
}

// Gives each deployment its id, place name, coordinates and span.
void settle_deployments(DeploymentPlan &plan, const QList<ExportPhoto> &photos, const QString &root,
                        const CamtrapOptions &options, PackageGaps &gaps)
{
    const QString root_name = QFileInfo(root).fileName();
    for (Deployment &d : plan.deployments) {
        const QString place = d.folder.isEmpty() ? (root_name.isEmpty() ? QStringLiteral("/") : root_name) : d.folder;
        // Hashes the bare folder, so this must come before folder is replaced by the place name
        // below. The line break keeps "a" with "bc" apart from "ab" with "c".
        d.id = short_hash(d.folder + QLatin1Char('\n') + d.camera, 8);
        const QString name = d.camera.isEmpty() ? place : QStringLiteral("%1 (%2)").arg(place, d.camera);
        if (!d.latitude && options.latitude && options.longitude) {
            d.latitude = options.latitude;
            d.longitude = options.longitude;
        }
        if (!d.latitude)
            gaps.missing_place << name;
        span_deployment(d, photos, options.utc_offset, plan.photo_offset);
        if (d.offset_missing)
            gaps.missing_offset << name;
        d.folder = place;
    }
}

}  // namespace

DeploymentPlan plan_deployments(const QList<ExportPhoto> &photos, const QString &root, const CamtrapOptions &options,
                                PackageGaps &gaps)
{
    DeploymentPlan plan;
    plan.deployments = group_deployments(photos, root, gaps);
    settle_deployments(plan, photos, root, options, gaps);
    return plan;
}

Coverage coverage_of(const QList<Deployment> &deployments)
{
    Coverage c;
    for (const Deployment &d : deployments) {
        // Coverage starts with reversed bounds (minimum 90, maximum -90), so the first deployment
        // sets both.
        c.min_lat = std::min(c.min_lat, *d.latitude);
        c.max_lat = std::max(c.max_lat, *d.latitude);
        c.min_lon = std::min(c.min_lon, *d.longitude);
        c.max_lon = std::max(c.max_lon, *d.longitude);
        if (!c.first.isValid() || d.start < c.first) {
            c.first = d.start;
            // The day is the camera's own: 00:30 at +02:00 counts for the new day, though it is
            // 22:30 the day before in UTC.
            c.first_date = d.start_text.left(10);
        }
        if (!c.last.isValid() || d.end > c.last) {
            c.last = d.end;
            c.last_date = d.end_text.left(10);
        }
    }
    return c;
}

}  // namespace bw
