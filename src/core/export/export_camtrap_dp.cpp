/*
 * Builds a Camtrap DP package in memory from photos and options, writes it to a new folder, and
 * offers this as an Exporter. Option values are parsed into CamtrapOptions, the photos are planned
 * into deployments, and require_complete throws if anything needed is absent. The table and
 * descriptor code after that point relies on the check and reads coordinates, offsets and the
 * first contributor without testing them. The three tables share ids: a media row names its
 * deployment, and an observation row names both. The same options also travel to and from the
 * settings, so that a later export can start from them.
 */
#include "core/export/camtrap_deployments.h"
#include "core/media/clip_decode.h"
#include "core/export/export_util.h"
#include "core/base/file_placement.h"
#include "core/base/settings.h"
#include "core/base/text_formats.h"

#include <QRegularExpression>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cmath>

namespace bw {

namespace {

// The profile and the table schemas are all built from this prefix, so they name the same release
// of the standard. File names are appended directly, which is why the closing slash has to stay.
const QString CAMTRAP_BASE = QStringLiteral("https://raw.githubusercontent.com/tdwg/camtrap-dp/1.0.2/");

// Goes by the file suffix alone, in lower case; the file is not opened. JPEG and TIFF need their
// own cases because the general rule at the end would turn jpg into image/jpg and tif into
// image/tif.
QString media_type(const QString &path)
{
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg"))
        return QStringLiteral("image/jpeg");
    if (ext == QLatin1String("tif") || ext == QLatin1String("tiff"))
        return QStringLiteral("image/tiff");
    if (ext == QLatin1String("png") || ext == QLatin1String("bmp"))
        return QStringLiteral("image/") + ext;
    static const QHash<QString, QString> videos = {{QStringLiteral("mp4"), QStringLiteral("video/mp4")},
                                                   {QStringLiteral("avi"), QStringLiteral("video/x-msvideo")},
                                                   {QStringLiteral("mov"), QStringLiteral("video/quicktime")},
                                                   {QStringLiteral("mts"), QStringLiteral("video/mp2t")},
                                                   {QStringLiteral("m2ts"), QStringLiteral("video/mp2t")}};
    if (const auto it = videos.constFind(ext); it != videos.constEnd())
        return *it;
    // Any other suffix is taken for an image: webp gives image/webp, and a name without a suffix
    // gives image/unknown. A new video format therefore has to be added to the table above, or it
    // is labelled an image.
    return QStringLiteral("image/") + (ext.isEmpty() ? QStringLiteral("unknown") : ext);
}

QString observation_type(const QString &category)
{
    if (category == CAT_ANIMAL)
        return QStringLiteral("animal");
    if (category == CAT_PERSON)
        return QStringLiteral("human");
    if (category == CAT_VEHICLE)
        return QStringLiteral("vehicle");
    if (category == CAT_EMPTY)
        return QStringLiteral("blank");
    // Any category outside the four above, an empty one included, ends up here, so the column is
    // filled in each row.
    return QStringLiteral("unclassified");
}

// The three lists fix the column order of the tables. The header and the rows of a table are built
// from the same list, so a column added or moved here changes both together.
const QStringList DEPLOYMENT_FIELDS = {
    "deploymentID", "locationID", "locationName", "latitude", "longitude", "coordinateUncertainty",
    "deploymentStart", "deploymentEnd", "setupBy", "cameraID", "cameraModel", "cameraDelay", "cameraHeight",
    "cameraDepth", "cameraTilt", "cameraHeading", "detectionDistance", "timestampIssues", "baitUse", "featureType",
    "habitat", "deploymentGroups", "deploymentTags", "deploymentComments"};
const QStringList MEDIA_FIELDS = {"mediaID",  "deploymentID",  "captureMethod", "timestamp",
                                  "filePath", "filePublic",    "fileName",      "fileMediatype",
                                  "exifData", "favorite",      "mediaComments"};
const QStringList OBSERVATION_FIELDS = {
    "observationID", "deploymentID", "mediaID", "eventID", "eventStart", "eventEnd", "observationLevel",
    "observationType", "cameraSetupType", "scientificName", "count", "lifeStage", "sex", "behavior", "individualID",
    "individualPositionRadius", "individualPositionAngle", "individualSpeed", "bboxX", "bboxY", "bboxWidth",
    "bboxHeight", "classificationMethod", "classifiedBy", "classificationTimestamp", "classificationProbability",
    "observationTags", "observationComments"};

// A row in the order of `fields`, from the named values; the rest stay empty.
QByteArray table_row(const QStringList &fields, const QHash<QString, QString> &values)
{
    // Cells are looked up by column name, so the order of the values does not matter. A key that
    // is not among the fields is dropped without an error, so its spelling must match the list
    // exactly.
    QStringList cells;
    for (const QString &f : fields)
        cells << values.value(f);
    return csv_row(cells, "\n");
}

// Who classified a photo, for its observation.
struct Classifiers {
    QString person;  // the first contributor
    QString model;
};

// Blank entries are dropped here, so that an empty result really means no contributor.
// require_complete depends on that, and so does the later use of the first name.
QStringList trimmed_contributors(const QStringList &given)
{
    QStringList contributors;
    for (const QString &c : given) {
        if (!c.trimmed().isEmpty())
            contributors << c.trimmed();
    }
    return contributors;
}

// Collects the problems before throwing, so the user sees them together, for example "A Camtrap DP
// package needs a project title; coordinates for north (CamA)." Returning normally is a promise to
// the rest of the build: there is a contributor, each deployment has coordinates, and each photo
// has a time and an offset.
void require_complete(const CamtrapOptions &options, const QStringList &contributors, const PackageGaps &gaps)
{
    QStringList problems;
    if (options.project.trimmed().isEmpty())
        problems << QStringLiteral("a project title");
    if (contributors.isEmpty())
        problems << QStringLiteral("at least one contributor");
    if (!gaps.missing_place.isEmpty())
        problems << QStringLiteral("coordinates for %1").arg(gaps.missing_place.join(QStringLiteral(", ")));
    if (!gaps.missing_offset.isEmpty())
        problems << QStringLiteral("the UTC offset of the camera clock for %1")
                        .arg(gaps.missing_offset.join(QStringLiteral(", ")));
    if (!gaps.no_time.isEmpty())
        problems << QStringLiteral("a capture time for %1").arg(gaps.no_time.join(QStringLiteral(", ")));
    if (!gaps.bad_paths.isEmpty())
        problems << QStringLiteral("file paths without \"..\" or a leading dot (%1)")
                        .arg(gaps.bad_paths.join(QStringLiteral(", ")));
    if (!problems.isEmpty())
        throw ExportError(QStringLiteral("A Camtrap DP package needs %1.").arg(problems.join(QStringLiteral("; "))));
}

QByteArray deployments_table(const QList<Deployment> &deployments)
{
    QByteArray table = csv_row(DEPLOYMENT_FIELDS, "\n");
    for (const Deployment &d : deployments) {
        // The folder field holds the place name by now, not the bare path, so photos lying
        // directly in the root still get a location name. Coordinates are read untested, which
        // require_complete has made possible. timestampIssues is left empty, not false, when no
        // file times were seen.
        table += table_row(DEPLOYMENT_FIELDS, {{"deploymentID", d.id},
                                               {"locationName", d.folder},
                                               {"latitude", number_text(*d.latitude, 6)},
                                               {"longitude", number_text(*d.longitude, 6)},
                                               {"deploymentStart", d.start_text},
                                               {"deploymentEnd", d.end_text},
                                               {"cameraModel", d.camera},
                                               {"timestampIssues", d.file_times ? QStringLiteral("true") : QString()}});
    }
    return table;
}

// A person's mark, or the machine's label with its best box of that label.
void add_classification(QHash<QString, QString> &obs, const ExportPhoto &p, const Classifiers &by)
{
    // A human mark replaces the machine's result entirely: the row gets no probability and no box,
    // even if the photo has detections.
    if (p.manual) {
        obs.insert(QStringLiteral("classificationMethod"), QStringLiteral("human"));
        obs.insert(QStringLiteral("classifiedBy"), by.person);
        return;
    }
    obs.insert(QStringLiteral("classificationMethod"), QStringLiteral("machine"));
    // A category known only from an archive log names no model: which one made it is not known.
    if (p.has_result)
        obs.insert(QStringLiteral("classifiedBy"), p.model.isEmpty() ? by.model : p.model);
    // Probability and box describe a detection, so they need both a result and a category that
    // detections can carry.
    if (!p.has_result || !DET_LABELS.contains(p.category))
        return;
    // A frame filed with its burst may hold no box of the burst's label itself.
    const Detection *top = top_detection(p.detections, p.category, 0.0);
    if (!top)
        return;
    obs.insert(QStringLiteral("classificationProbability"), number_text(top->conf, 4));
    const auto box = normalised_box(*top, p.meta);
    // A box without width or height is left out, but the probability written just above stays. The
    // four box columns are filled together or not at all.
    if (box && (*box)[2] > 0 && (*box)[3] > 0) {
        obs.insert(QStringLiteral("bboxX"), number_text((*box)[0], 4));
        obs.insert(QStringLiteral("bboxY"), number_text((*box)[1], 4));
        obs.insert(QStringLiteral("bboxWidth"), number_text((*box)[2], 4));
        obs.insert(QStringLiteral("bboxHeight"), number_text((*box)[3], 4));
    }
}

QByteArray observation_row(const ExportPhoto &p, const QString &media_id, const QString &dep, int offset,
                           const QString &stamp, const Classifiers &by)
{
    // A clip's observation starts at the frame that decided it.
    const std::optional<double> frame_time = representative_time(p.detections, p.own_category);
    // The offset is taken off to reach the true instant, and camtrap_time puts it back for
    // display. With a clock reading of 10:00:00, an offset of 7200 and a frame at 3.7 seconds,
    // -7200 + 3 leads to 08:00:03 UTC, written 10:00:03+02:00. The fraction is floored because the
    // written form has whole seconds. Without a frame time the photo's own stamp is used.
    const QString event_stamp =
        frame_time ? camtrap_time(p.meta.taken.addSecs(-offset + qint64(std::floor(*frame_time))), offset) : stamp;
    // One observation is written per photo, so the media id with a fixed suffix is enough to tell
    // observations apart. Start and end are the same moment, since the row describes a single
    // frame and not a stretch of time.
    QHash<QString, QString> obs = {{"observationID", media_id + QStringLiteral("_1")},
                                   {"deploymentID", dep},
                                   {"mediaID", media_id},
                                   {"eventStart", event_stamp},
                                   {"eventEnd", event_stamp},
                                   {"observationLevel", QStringLiteral("media")},
                                   {"observationType", observation_type(p.category)}};
    // Photos of one burst share an eventID. The deployment id goes in front, so that burst 7 in
    // two deployments gives two different events. A burst id of 0 or less means no event, and the
    // column stays empty.
    if (p.burst.id > 0)
        obs.insert(QStringLiteral("eventID"), QStringLiteral("%1-%2").arg(dep).arg(p.burst.id));
    add_classification(obs, p, by);
    return table_row(OBSERVATION_FIELDS, obs);
}

// One media row and one observation row per photo.
void add_photo_rows(CamtrapPackage &pkg, const QList<ExportPhoto> &photos, const QString &root,
                    const DeploymentPlan &plan, const Classifiers &by)
{
    // Turns the photo lists of the deployments round into a lookup from photo index to deployment
    // id. The indexes refer to this same photos list, so it must be the one the plan was made
    // from, in the same order.
    QHash<int, QString> deployment_of;
    for (const Deployment &d : plan.deployments) {
        for (int i : d.photos)
            deployment_of.insert(i, d.id);
    }
    for (int i = 0; i < photos.size(); ++i) {
        const ExportPhoto &p = photos[i];
        const QString rel = export_relative_path(p.path, root);
        // The id comes from the path relative to the root, so it does not depend on where the root
        // lies, but renaming or moving a photo inside the root changes it.
        const QString media_id = short_hash(rel, 12);
        const QString dep = deployment_of.value(i);
        // A photo absent from the map would get 0 and look like UTC. That does not arise after
        // require_complete, because planning stores an offset for each photo that has a time and a
        // known offset.
        const int offset = plan.photo_offset.value(i);
        // Subtracting the offset and letting camtrap_time add it again gives back the camera's
        // clock reading, now with its offset written behind it.
        const QString stamp = camtrap_time(p.meta.taken.addSecs(-offset), offset);
        pkg.media += table_row(MEDIA_FIELDS, {{"mediaID", media_id},
                                              {"deploymentID", dep},
                                              {"captureMethod", QStringLiteral("activityDetection")},
                                              {"timestamp", stamp},
                                              {"filePath", rel},
                                              {"filePublic", QStringLiteral("false")},
                                              {"fileName", QFileInfo(p.path).fileName()},
                                              {"fileMediatype", media_type(p.path)}});
        pkg.observations += observation_row(p, media_id, dep, offset, stamp, by);
    }
}

QJsonArray camtrap_resources()
{
    QJsonArray resources;
    // These names must agree with the files that write_package creates: "media" gives the path
    // media.csv and the schema media-table-schema.json.
    for (const char *name : {"deployments", "media", "observations"}) {
        const QString n = QString::fromLatin1(name);
        resources.append(QJsonObject{{"name", n},
                                     {"path", n + QStringLiteral(".csv")},
                                     {"profile", QStringLiteral("tabular-data-resource")},
                                     {"format", QStringLiteral("csv")},
                                     {"mediatype", QStringLiteral("text/csv")},
                                     {"encoding", QStringLiteral("utf-8")},
                                     {"schema", CAMTRAP_BASE + n + QStringLiteral("-table-schema.json")}});
    }
    return resources;
}

// GeoJSON: a point when every deployment stands in one place, else the bounding box.
QJsonObject spatial_coverage(const Coverage &c)
{
    // Exact comparison is enough here, because minimum and maximum are copies of the deployments'
    // own values; with one place they are the same number.
    if (c.min_lat == c.max_lat && c.min_lon == c.max_lon)
        return QJsonObject{{"type", QStringLiteral("Point")}, {"coordinates", QJsonArray{c.min_lon, c.min_lat}}};
    // GeoJSON puts longitude before latitude. The ring runs anticlockwise from the south-west
    // corner and repeats that corner at the end, because a polygon ring has to be closed: four
    // corners, five positions.
    const QJsonArray ring{QJsonArray{c.min_lon, c.min_lat}, QJsonArray{c.max_lon, c.min_lat},
                          QJsonArray{c.max_lon, c.max_lat}, QJsonArray{c.min_lon, c.max_lat},
                          QJsonArray{c.min_lon, c.min_lat}};
    return QJsonObject{{"type", QStringLiteral("Polygon")}, {"coordinates", QJsonArray{ring}}};
}

QByteArray package_descriptor(const CamtrapOptions &options, const QStringList &contributors, const Coverage &coverage)
{
    QJsonArray people;
    for (const QString &c : contributors)
        people.append(QJsonObject{{"title", c}, {"role", QStringLiteral("contributor")}});
    // The conversion to UTC is needed because the Z in the format below is plain text and converts
    // nothing. Without a given time the current one is used.
    const QDateTime created = options.created.isValid() ? options.created.toUTC() : QDateTime::currentDateTimeUtc();
    QJsonObject project{{"title", options.project.trimmed()},
                        {"samplingDesign", QStringLiteral("opportunistic")},
                        {"captureMethod", QJsonArray{QStringLiteral("activityDetection")}},
                        {"individualAnimals", false},
                        {"observationLevel", QJsonArray{QStringLiteral("media")}}};
    // The id is drawn anew on each call, so two packages built from the same photos still differ
    // in this field.
    QJsonObject package{
        {"resources", camtrap_resources()},
        {"profile", CAMTRAP_BASE + QStringLiteral("camtrap-dp-profile.json")},
        {"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {"created", created.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))},
        {"title", options.project.trimmed()},
        {"contributors", people},
        {"project", project},
        {"spatial", spatial_coverage(coverage)},
        {"temporal", QJsonObject{{"start", coverage.first_date}, {"end", coverage.last_date}}},
        {"taxonomic", QJsonArray()},
    };
    return QJsonDocument(package).toJson(QJsonDocument::Indented);
}

}  // namespace

CamtrapPackage build_camtrap_package(const QList<ExportPhoto> &photos, const QString &root,
                                     const CamtrapOptions &options)
{
    const QStringList contributors = trimmed_contributors(options.contributors);
    PackageGaps gaps;
    const DeploymentPlan plan = plan_deployments(photos, root, options, gaps);
    // Must stand between planning and the tables: planning fills the gaps, and the code below
    // reads optional values and the first contributor without testing them.
    require_complete(options, contributors, gaps);

    CamtrapPackage pkg;
    pkg.deployments = deployments_table(plan.deployments);
    // The header rows go in first, because add_photo_rows only appends to these two tables.
    pkg.media = csv_row(MEDIA_FIELDS, "\n");
    pkg.observations = csv_row(OBSERVATION_FIELDS, "\n");
    add_photo_rows(pkg, photos, root, plan, Classifiers{contributors.first(), options.model_name});
    pkg.datapackage = package_descriptor(options, contributors, coverage_of(plan.deployments));
    return pkg;
}

QStringList split_contributors(const QString &text)
{
    // Splits at commas, line breaks and both the ordinary and the full-width semicolon. A comma
    // inside a name therefore makes two names of it. A Windows line end yields an empty piece
    // between its two characters, which the loop drops.
    static const QRegularExpression separators(QStringLiteral("[;\uFF1B,\r\n]"));
    QStringList names;
    for (const QString &name : text.split(separators)) {
        if (!name.trimmed().isEmpty())
            names << name.trimmed();
    }
    return names;
}

CamtrapOptions remembered_camtrap_options()
{
    CamtrapOptions o;
    o.project = setting(QStringLiteral("export_project")).toString();
    for (const QJsonValue &v : setting(QStringLiteral("export_contributors")).toArray())
        o.contributors << v.toString();
    const QJsonValue lat = setting(QStringLiteral("export_latitude"));
    const QJsonValue lon = setting(QStringLiteral("export_longitude"));
    // The coordinates are taken as a pair or not at all. If either is absent, not a number or out
    // of range, both stay unset, so a stored latitude is never joined with a longitude that failed
    // the test.
    if (lat.isDouble() && lon.isDouble() && std::fabs(lat.toDouble()) <= 90 && std::fabs(lon.toDouble()) <= 180) {
        o.latitude = lat.toDouble();
        o.longitude = lon.toDouble();
    }
    const QJsonValue offset = setting(QStringLiteral("export_utc_offset"));
    // Stored in seconds, not hours, with the same limit of 14 hours either way (50400 seconds)
    // that parse_utc_offset applies.
    if (offset.isDouble() && std::fabs(offset.toDouble()) <= 14 * 3600)
        o.utc_offset = offset.toInt();
    return o;
}

namespace {

const QString OPT_PROJECT = QStringLiteral("project");
const QString OPT_CONTRIBUTOR = QStringLiteral("contributor");
const QString OPT_LAT = QStringLiteral("lat");
const QString OPT_LON = QStringLiteral("lon");
const QString OPT_UTC_OFFSET = QStringLiteral("utc-offset");

// Seventeen significant digits are enough for a double to be read back as the same value, so
// coordinates do not drift when they pass through option text. Shorter output would round them.
QString number_text(double v)
{
    return QString::number(v, 'g', 17);
}

}  // namespace

// The reverse of camtrap_options_from. An unset coordinate or offset becomes an empty list, which
// that function reads as not given; an empty string or a 0 would not say the same. The offset
// changes from seconds to text, 7200 to +02:00.
ExportOptionValues camtrap_option_values(const CamtrapOptions &o)
{
    ExportOptionValues v;
    v.insert(OPT_PROJECT, {o.project});
    v.insert(OPT_CONTRIBUTOR, o.contributors);
    v.insert(OPT_LAT, o.latitude ? QStringList{number_text(*o.latitude)} : QStringList{});
    v.insert(OPT_LON, o.longitude ? QStringList{number_text(*o.longitude)} : QStringList{});
    v.insert(OPT_UTC_OFFSET, o.utc_offset ? QStringList{utc_offset_text(*o.utc_offset)} : QStringList{});
    return v;
}

CamtrapOptions camtrap_options_from(const ExportOptionValues &v)
{
    CamtrapOptions o;
    // Several values for the title are joined with spaces into one title, unlike coordinates and
    // offset, where the last value counts.
    o.project = v.value(OPT_PROJECT).join(QLatin1Char(' ')).trimmed();
    // Repeated options and lists inside one value both work: two values "A; B" and "C" give three
    // contributors.
    for (const QString &value : v.value(OPT_CONTRIBUTOR))
        o.contributors << split_contributors(value);
    // Gives nothing for a value that is absent, unreadable or out of range, without saying which.
    // Reporting is left to check_camtrap_values, so the limits in the two places have to stay the
    // same. With an empty list ok stays false, so the placeholder 0.0 is not returned.
    const auto number = [&](const QString &name, double limit) -> std::optional<double> {
        const QStringList given = v.value(name);
        bool ok = false;
        const double d = given.isEmpty() ? 0.0 : given.last().trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(d) || std::fabs(d) > limit)
            return std::nullopt;
        return d;
    };
    o.latitude = number(OPT_LAT, 90.0);
    o.longitude = number(OPT_LON, 180.0);
    if (!v.value(OPT_UTC_OFFSET).isEmpty())
        o.utc_offset = parse_utc_offset(v.value(OPT_UTC_OFFSET).last());
    return o;
}

namespace {

// Returns the message for the first problem found, or nothing when the values can be used. It
// reads the last value given, as camtrap_options_from does, so the value tested is the one that
// will be used.
std::optional<QString> check_camtrap_values(const ExportOptionValues &v)
{
    for (const auto &[name, limit] : {std::pair{OPT_LAT, 90.0}, std::pair{OPT_LON, 180.0}}) {
        const QStringList given = v.value(name);
        if (given.isEmpty())
            continue;
        bool ok = false;
        const double d = given.last().trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(d) || std::fabs(d) > limit)
            return QStringLiteral("--%1 must be decimal degrees from %2 to %3, got \"%4\".")
                .arg(name)
                .arg(-limit)
                .arg(limit)
                .arg(given.last());
    }
    // One coordinate alone is refused, because planning uses the fallback place only when both are
    // set; a single one would be ignored without notice.
    if (v.value(OPT_LAT).isEmpty() != v.value(OPT_LON).isEmpty())
        return QStringLiteral("Give --lat and --lon together.");
    const QStringList offset = v.value(OPT_UTC_OFFSET);
    if (!offset.isEmpty() && !parse_utc_offset(offset.last()))
        return QStringLiteral("--utc-offset must be like +02:00, -05:30 or 2, got \"%1\".").arg(offset.last());
    return std::nullopt;
}

QList<ExportOption> camtrap_export_options()
{
    // The final flag is set for the contributor alone, the one option whose repeated values are
    // kept as a list.
    return {
        {OPT_PROJECT, QStringLiteral("TITLE"), QStringLiteral("camtrap-dp: project title (remembered)."), false},
        {OPT_CONTRIBUTOR, QStringLiteral("NAME"),
         QStringLiteral("camtrap-dp: a contributor's name; repeat for more (remembered)."), true},
        {OPT_LAT, QStringLiteral("DEG"),
         QStringLiteral("camtrap-dp: latitude of cameras whose photos carry no GPS (remembered)."), false},
        {OPT_LON, QStringLiteral("DEG"), QStringLiteral("camtrap-dp: longitude, as --lat (remembered)."), false},
        {OPT_UTC_OFFSET, QStringLiteral("OFFSET"),
         QStringLiteral("camtrap-dp: UTC offset of camera clocks that do not record one, e.g. +02:00 (remembered)."),
         false},
    };
}

}  // namespace

// Unset values are written as null. Null fails the isDouble tests in remembered_camtrap_options
// and so reads back as unset; leaving the key out would not state that the value was cleared.
bool remember_camtrap_options(const CamtrapOptions &o, QString *error)
{
    QJsonObject changes;
    changes.insert(QStringLiteral("export_project"), o.project);
    changes.insert(QStringLiteral("export_contributors"), QJsonArray::fromStringList(o.contributors));
    changes.insert(QStringLiteral("export_latitude"), o.latitude ? QJsonValue(*o.latitude) : QJsonValue());
    changes.insert(QStringLiteral("export_longitude"), o.longitude ? QJsonValue(*o.longitude) : QJsonValue());
    changes.insert(QStringLiteral("export_utc_offset"), o.utc_offset ? QJsonValue(*o.utc_offset) : QJsonValue());
    return write_settings(changes, error);
}

namespace {

QString write_package(const QString &wanted, const CamtrapPackage &pkg)
{
    // The folder has to be new, so that the clean-up below deals with files of this export and not
    // with someone's earlier package.
    const QString dir = unique_path(wanted);
    // mkdir makes a single level, so the parent folder must exist already.
    if (!QDir().mkdir(dir))
        throw ExportError(QStringLiteral("Cannot create folder %1").arg(QDir::toNativeSeparators(dir)));
    const QList<QPair<QString, QByteArray>> files = {{QStringLiteral("deployments.csv"), pkg.deployments},
                                                     {QStringLiteral("media.csv"), pkg.media},
                                                     {QStringLiteral("observations.csv"), pkg.observations},
                                                     // Last: a package with a descriptor is complete.
                                                     {QStringLiteral("datapackage.json"), pkg.datapackage}};
    try {
        for (const auto &f : files)
            write_new_file(QDir(dir).filePath(f.first), f.second);
    } catch (const PlacementError &e) {
        // The whole list is gone through, although the failure may have come early; removing a
        // file that was never written just returns false. The files must go before the folder,
        // because rmdir removes only an empty one.
        for (const auto &f : files)
            QFile::remove(QDir(dir).filePath(f.first));
        QDir().rmdir(dir);
        // Callers of the export see one kind of error, whether the options were incomplete or a
        // file could not be written.
        throw ExportError(e.text());
    }
    // The folder actually made, which need not be the one asked for.
    return dir;
}

// Joins the functions above to the Exporter interface. It holds no state of its own: options
// arrive as text values with each call and are parsed again each time.
class CamtrapDpExporter : public Exporter {
public:
    QString id() const override { return FORMAT_CAMTRAP_DP; }
    QString description() const override
    {
        return QStringLiteral("a Camtrap DP package, in a new folder");
    }
    QString menu_key() const override { return QStringLiteral("exp_camtrap_dp"); }
    QString suggested_name() const override { return QStringLiteral("camtrap-dp"); }
    QString out_hint() const override { return QStringLiteral("DIR"); }
    bool needs_package_details() const override { return true; }
    QList<ExportOption> options() const override { return camtrap_export_options(); }
    ExportOptionValues remembered_options() const override
    {
        return camtrap_option_values(remembered_camtrap_options());
    }
    bool remember_options(const ExportOptionValues &values, QString *error) const override
    {
        // Values are parsed before they are stored, so an offset typed as 2 is kept as 7200 and
        // later shown as +02:00. Anything that cannot be parsed is stored as unset, which is why
        // check_options belongs before this call.
        return remember_camtrap_options(camtrap_options_from(values), error);
    }
    std::optional<QString> check_options(const ExportOptionValues &values) const override
    {
        return check_camtrap_values(values);
    }

    QString save(const ExportJob &job, const QString &out_path) const override
    {
        CamtrapOptions options = camtrap_options_from(job.request.options);
        // The model name and creation time are not among the text options, so they have to be
        // filled in from the request after parsing.
        options.model_name = job.request.model_name;
        options.created = job.request.created;
        // The package is built completely before write_package starts, since it is that call's
        // argument. If details are lacking, the error is thrown before a folder has been created.
        return write_package(out_path, build_camtrap_package(job.photos, job.root, options));
    }
};

}  // namespace

std::unique_ptr<const Exporter> make_camtrap_dp_exporter()
{
    return std::make_unique<CamtrapDpExporter>();
}

}  // namespace bw
