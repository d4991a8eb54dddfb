/*
 * Turns sorted photo records into a plain CSV, a detailed CSV, a MegaDetector-style JSON file or a
 * Camtrap DP package folder. export_results is the way in: it checks the format, lets
 * gather_export join each record with its cached detections, metadata and burst, and hands that
 * one list to the writer for the format. The package path first groups photos into deployments and
 * collects what is lacking, and builds its tables only once nothing is. Problems with files or
 * missing facts surface as ExportError. The options for packages and bursts are kept in the
 * settings between exports and checked again when read back.
 */
#include "core/exporters.h"

#include "core/clip_decode.h"
#include "core/text_formats.h"
#include "core/file_placement.h"
#include "core/settings.h"
#include "core/archive.h"
#include "core/thumbcache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace bw {

namespace {

// The UTF-8 byte order mark lets spreadsheet programs recognise the encoding. The two spreadsheet
// CSVs start with it; the package tables go without.
const QByteArray CSV_BOM = QByteArrayLiteral("\xEF\xBB\xBF");
const QString CAMTRAP_BASE = QStringLiteral("https://raw.githubusercontent.com/tdwg/camtrap-dp/1.0.2/");

// A short write counts as a failure too. With a QSaveFile some errors show up only at commit(), so
// callers have to check that as well.
void write_all(QIODevice &out, const QByteArray &bytes)
{
    if (out.write(bytes) != bytes.size())
        throw ExportError(out.errorString());
}

double rounded(double v, int decimals)
{
    // Scales, rounds halves away from zero and scales back: 0.98765 at 3 decimals becomes 987.65,
    // then 988, then 0.988.
    const double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

QString number_text(double v, int decimals)
{
    // Fifteen significant digits hide the binary tail that rounding leaves, and 'g' drops trailing
    // zeros, so 51.5 at 6 decimals stays "51.5".
    return QString::number(rounded(v, decimals), 'g', 15);
}

// [x, y, width, height] in 0..1 of the shown image; nothing without a size.
std::optional<std::array<double, 4>> normalised_box(const Detection &d, const PhotoMetadata &md)
{
    // A missing size would mean dividing by zero below, so the box is given up instead.
    if (md.width <= 0 || md.height <= 0)
        return std::nullopt;
    // The detection holds two corners in pixels. In a 2000 x 1000 image the box 500, 100, 1500,
    // 600 gives corners 0.25, 0.1 and 0.75, 0.6, and so the result 0.25, 0.1, 0.5, 0.5.
    const double w = md.width, h = md.height;
    const double x1 = std::clamp(d.box[0] / w, 0.0, 1.0);
    const double y1 = std::clamp(d.box[1] / h, 0.0, 1.0);
    const double x2 = std::clamp(d.box[2] / w, 0.0, 1.0);
    const double y2 = std::clamp(d.box[3] / h, 0.0, 1.0);
    // Refuses a box whose corners are swapped. One of zero width or height still passes, so a
    // caller that can't use it has to check.
    if (!(x2 >= x1 && y2 >= y1))
        return std::nullopt;
    return std::array<double, 4>{rounded(x1, 4), rounded(y1, 4), rounded(x2 - x1, 4), rounded(y2 - y1, 4)};
}

// An empty label matches any detection, and on equal confidence the earlier one wins. The pointer
// leads into the caller's list, so it lasts only as long as that list is alive and unchanged; it
// is null when nothing qualifies.
const Detection *top_detection(const Detections &detections, const QString &label, double min_conf)
{
    const Detection *best = nullptr;
    for (const Detection &d : detections) {
        if ((label.isEmpty() || d.label == label) && d.conf >= min_conf && (!best || d.conf > best->conf))
            best = &d;
    }
    return best;
}

// Seconds into a clip of the detection that decided it; empty for photos.
QString frame_time_text(const ExportPhoto &p)
{
    // Asks with the photo's own category rather than the one its burst was filed under, since the
    // time belongs to this file's own detections.
    const std::optional<double> t = representative_time(p.detections, p.own_category);
    return t ? QString::number(*t, 'f', 2) : QString();
}

// Gives the same id for the same text on each export, which keeps ids stable between packages.
// Eight characters carry 32 bits of the hash and twelve carry 48.
QString short_hash(const QString &text, int chars)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(chars));
}

}  // namespace

QString utc_offset_text(int seconds)
{
    // The sign is written separately so that the divisions work on a positive number: -12600 gives
    // 12600, hence 3 hours and 1800 / 60 = 30 minutes, "-03:30". Seconds short of a full minute
    // are dropped.
    const int a = std::abs(seconds);
    return QStringLiteral("%1%2:%3")
        .arg(seconds < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(a / 3600, 2, 10, QLatin1Char('0'))
        .arg(a % 3600 / 60, 2, 10, QLatin1Char('0'));
}

namespace {

QString media_type(const QString &path)
{
    // Goes by the file name alone; the content is not opened. Lower case makes "IMG.JPG" and
    // "img.jpg" equal.
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg"))
        return QStringLiteral("image/jpeg");
    if (ext == QLatin1String("tif") || ext == QLatin1String("tiff"))
        return QStringLiteral("image/tiff");
    // These two suffixes are already the subtype, unlike "jpg" and "tif" above, which need their
    // longer form.
    if (ext == QLatin1String("png") || ext == QLatin1String("bmp"))
        return QStringLiteral("image/") + ext;
    static const QHash<QString, QString> videos = {{QStringLiteral("mp4"), QStringLiteral("video/mp4")},
                                                   {QStringLiteral("avi"), QStringLiteral("video/x-msvideo")},
                                                   {QStringLiteral("mov"), QStringLiteral("video/quicktime")},
                                                   {QStringLiteral("mts"), QStringLiteral("video/mp2t")},
                                                   {QStringLiteral("m2ts"), QStringLiteral("video/mp2t")}};
    if (const auto it = videos.constFind(ext); it != videos.constEnd())
        return *it;
    // An unlisted suffix is taken for an image type of that name, and a file without a suffix
    // becomes "image/unknown".
    return QStringLiteral("image/") + (ext.isEmpty() ? QStringLiteral("unknown") : ext);
}

// The media table's filePath must be relative and free of "..", "~" or a leading dot.
bool camtrap_path_ok(const QString &rel)
{
    // Two dots are refused anywhere, even inside a name such as "a..b.jpg", because the rule is
    // about the text and not about parent folders.
    return !rel.isEmpty() && !rel.startsWith(QLatin1Char('.')) && !rel.startsWith(QLatin1Char('/')) &&
           !rel.startsWith(QLatin1Char('~')) && !rel.contains(QLatin1String(".."));
}

// Categories outside the four named here, unreadable files among them, end as "unclassified".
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
    return QStringLiteral("unclassified");
}

// These three lists set the column order. The header and the rows of a table are both made from
// the same list, so a column added or moved here changes both together.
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
    // Looks up each column by name. A key in the values that is not in the field list is dropped
    // without notice, so a misspelt name shows only as an empty cell.
    QStringList cells;
    for (const QString &f : fields)
        cells << values.value(f);
    return csv_row(cells, "\n");
}

// Filled in stages: group_deployments sets folder, camera, photos and perhaps coordinates, then
// settle_deployments and span_deployment add the rest.
struct Deployment {
    QString id;
    // Once the id has been made from it, settle_deployments replaces this with the place name
    // shown in the table.
    QString folder;  // relative to the root
    QString camera;
    // Indices into the list of exported photos, so that list must keep its order until the package
    // is built.
    QList<int> photos;
    std::optional<double> latitude;
    std::optional<double> longitude;
    // Set when at least one photo has a capture time but neither an offset of its own nor a
    // fallback.
    bool offset_missing = false;
    QDateTime start;  // true instants
    QDateTime end;
    // Local time with the offset of the very photo that set the start or end, since photos in one
    // deployment may differ in offset.
    QString start_text;
    QString end_text;
};

QString camtrap_time(const QDateTime &instant, int offset)
{
    // Changing the offset moves the clock reading and leaves the instant alone: 10:00 UTC at 7200
    // seconds reads 12:00:00, followed by "+02:00". The pattern has no zone in it, so the offset
    // is appended.
    return instant.toOffsetFromUtc(offset).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + utc_offset_text(offset);
}

}  // namespace

std::optional<int> parse_utc_offset(const QString &text)
{
    // Takes "Z" or "UTC", a clock form such as "+02:00" or "+0530", or a plain number of hours
    // such as "5.5" or "-3". Anything else gives nothing, which the caller can tell apart from an
    // offset of 0.
    const QString t = text.trimmed();
    if (t.compare(QLatin1String("Z"), Qt::CaseInsensitive) == 0 || t.compare(QLatin1String("UTC"), Qt::CaseInsensitive) == 0)
        return 0;
    // Tried before the plain number, because "+0530" would otherwise be read as 530 hours. The
    // sign is required here; a number of hours may go without.
    static const QRegularExpression clock(QStringLiteral("^([+-])(\\d{2}):?(\\d{2})$"));
    int seconds = 0;
    const QRegularExpressionMatch m = clock.match(t);
    if (m.hasMatch()) {
        const int minutes = m.captured(3).toInt();
        // "+02:75" is refused rather than carried over into 3 hours 15.
        if (minutes > 59)
            return std::nullopt;
        // The sign applies to hours and minutes together: "-03:30" is 10800 + 1800 = 12600, then
        // -12600.
        seconds = (m.captured(2).toInt() * 3600 + minutes * 60) * (m.captured(1) == QLatin1String("-") ? -1 : 1);
    } else {
        bool ok = false;
        const double hours = t.toDouble(&ok);
        if (!ok || !std::isfinite(hours))
            return std::nullopt;
        // Quarter hours come out whole: 5.75 hours is 20700 seconds.
        seconds = int(std::lround(hours * 3600.0));
    }
    // No time zone lies further from UTC than 14 hours, or 50400 seconds. "+14:30" would be 52200
    // and is refused, whichever form it was typed in.
    if (std::abs(seconds) > 14 * 3600)
        return std::nullopt;
    return seconds;
}

CamtrapOptions remembered_camtrap_options()
{
    // Only the project, contributors, place and offset are restored; the model name and the
    // creation time keep their defaults and are left for the caller to set.
    CamtrapOptions o;
    o.project = setting(QStringLiteral("export_project")).toString();
    for (const QJsonValue &v : setting(QStringLiteral("export_contributors")).toArray())
        o.contributors << v.toString();
    const QJsonValue lat = setting(QStringLiteral("export_latitude"));
    const QJsonValue lon = setting(QStringLiteral("export_longitude"));
    // Coordinates count only as a pair and only within range. If either half is absent or out of
    // bounds, both stay unset, so a package can't end up with half a place.
    if (lat.isDouble() && lon.isDouble() && std::fabs(lat.toDouble()) <= 90 && std::fabs(lon.toDouble()) <= 180) {
        o.latitude = lat.toDouble();
        o.longitude = lon.toDouble();
    }
    const QJsonValue offset = setting(QStringLiteral("export_utc_offset"));
    // The same 14 hour limit as in parse_utc_offset, needed again because a stored value does not
    // pass through that parser.
    if (offset.isDouble() && std::fabs(offset.toDouble()) <= 14 * 3600)
        o.utc_offset = offset.toInt();
    return o;
}

void remember_camtrap_options(const CamtrapOptions &o)
{
    // An unset value is passed on as null instead of being left out, so that it replaces what was
    // remembered before. On reading, null fails isDouble() and counts as not set.
    QJsonObject changes;
    changes.insert(QStringLiteral("export_project"), o.project);
    changes.insert(QStringLiteral("export_contributors"), QJsonArray::fromStringList(o.contributors));
    changes.insert(QStringLiteral("export_latitude"), o.latitude ? QJsonValue(*o.latitude) : QJsonValue());
    changes.insert(QStringLiteral("export_longitude"), o.longitude ? QJsonValue(*o.longitude) : QJsonValue());
    changes.insert(QStringLiteral("export_utc_offset"), o.utc_offset ? QJsonValue(*o.utc_offset) : QJsonValue());
    write_settings(changes);
}

BurstOptions remembered_burst_options()
{
    BurstOptions b;
    b.file_together = setting(QStringLiteral("bursts_together")).toBool(false);
    // A stored gap that is negative, not finite or above BURST_GAP_MAX is ignored, and the gap
    // keeps the default from BurstOptions.
    const double gap = setting(QStringLiteral("burst_gap")).toDouble(BURST_GAP_DEFAULT);
    if (std::isfinite(gap) && gap >= 0 && gap <= BURST_GAP_MAX)
        b.gap_seconds = gap;
    return b;
}

void remember_burst_options(const BurstOptions &b)
{
    // Stored as given; the range is checked when remembered_burst_options reads it back.
    write_settings(QJsonObject{{QStringLiteral("bursts_together"), b.file_together},
                               {QStringLiteral("burst_gap"), b.gap_seconds}});
}

QString export_relative_path(const QString &path, const QString &root)
{
    // With root "/data/cards", the path "/data/cards/A/1.jpg" becomes "A/1.jpg". Cleaning first
    // removes doubled slashes and "." steps that would otherwise end up in the exported text.
    const QString clean_path = QDir::cleanPath(QDir::fromNativeSeparators(path));
    if (!root.isEmpty()) {
        const QString rel = QDir(root).relativeFilePath(clean_path);
        // A path outside the root starts with "../", and one on another Windows drive comes back
        // absolute. Neither may appear in an export, so both fall through to the bare file name,
        // as does an empty root.
        if (!rel.isEmpty() && !rel.startsWith(QLatin1String("../")) && !QDir::isAbsolutePath(rel))
            return rel;
    }
    return QFileInfo(clean_path).fileName();
}

QList<ExportPhoto> gather_export(const QList<PhotoRecord> &records, ThumbCache *cache, const BurstOptions &bursts)
{
    // Works in two passes: the first collects what is known of each photo, the second looks at all
    // of them together, because a burst can only be told from its neighbours.
    QList<ExportPhoto> out;
    for (const PhotoRecord &r : records) {
        // Photos that have not been sorted yet are left out of every format.
        if (!r.category || r.category->isEmpty())
            continue;
        ExportPhoto p;
        p.path = r.path;
        // This stays the photo's own result for good; the category it is filed under is set in the
        // second pass and may come from its burst.
        p.own_category = *r.category;
        p.conf = r.max_conf.value_or(0.0);
        if (cache) {
            try {
                if (std::optional<CachedResult> stored = cache->get_result(r.path, r.size, r.mtime)) {
                    p.detections = stored->detections;
                    p.manual = stored->manual;
                    // The stored reason is carried over only for unreadable files, so the reason
                    // column stays empty for the others.
                    if (p.own_category == CAT_UNREADABLE)
                        p.reason = stored->reason;
                }
            } catch (const std::exception &) {
                // Without the cache the export still has categories and metadata.
            }
        }
        // Called outside the try block and also when there is no cache, since capture time and
        // camera are wanted either way.
        p.meta = cached_metadata(cache, r.path, r.size, r.mtime);
        out.append(p);
    }
    // Parallel lists: index i means the same photo in each of them, in the bursts returned and in
    // the final loop. Skipping an entry in one would shift the rest.
    QStringList paths, own;
    QList<PhotoMetadata> metas;
    QList<bool> manual;
    for (const ExportPhoto &p : std::as_const(out)) {
        paths << p.path;
        own << p.own_category;
        metas << p.meta;
        manual << p.manual;
    }
    const QList<BurstInfo> info = group_bursts(paths, metas, bursts.gap_seconds);
    // Without filing together, the filed category is simply the photo's own. Burst numbers are
    // still assigned below, so the exports can show bursts even then.
    const QStringList filed = bursts.file_together ? burst_categories(own, manual, info) : own;
    for (int i = 0; i < out.size(); ++i) {
        out[i].burst = info[i];
        out[i].category = filed[i];
    }
    return out;
}

QList<PhotoRecord> filed_records(const QList<ExportPhoto> &photos, const QList<PhotoRecord> &records)
{
    // Keeps the order of the records and leaves out those that gather_export skipped. The match is
    // by path, so if a path occurs twice, the later photo's category serves both.
    QHash<QString, QString> filed;
    for (const ExportPhoto &p : photos)
        filed.insert(p.path, p.category);
    QList<PhotoRecord> out;
    // Taken by value because the category is overwritten; the caller's records stay as they were.
    for (PhotoRecord r : records) {
        const auto it = filed.constFind(r.path);
        if (it == filed.constEnd())
            continue;
        r.category = *it;
        out << r;
    }
    return out;
}

QString export_csv(const QList<PhotoRecord> &records, const QString &out_path)
{
    // QSaveFile writes to a temporary file and puts it in place at commit(). When an exception
    // leaves this function earlier, a file already at the target stays untouched.
    QSaveFile f(out_path);
    if (!f.open(QIODevice::WriteOnly))
        throw ExportError(f.errorString());
    write_results_csv(f, records);
    if (!f.commit())
        throw ExportError(f.errorString());
    return out_path;
}

void write_results_csv(QIODevice &out, const QList<PhotoRecord> &records)
{
    // The whole table is built in memory and written in one call, so there is a single place where
    // writing can fail.
    QByteArray b = CSV_BOM;
    b += csv_row({QStringLiteral("file"), QStringLiteral("category"), QStringLiteral("confidence"),
                  QStringLiteral("path")});
    for (const PhotoRecord &r : records) {
        // Unlike the detailed table, this one lists the path as recorded and not relative to a
        // root. A missing confidence is written as 0.000.
        b += csv_row({spreadsheet_safe(QFileInfo(r.path).fileName()), r.category.value_or(QString()),
                      QString::number(r.max_conf.value_or(0.0), 'f', 3), spreadsheet_safe(r.path)});
    }
    write_all(out, b);
}

void write_detailed_csv(QIODevice &out, const QList<ExportPhoto> &photos, const QString &root, double t_empty)
{
    // Each row carries both categories: "category" is the one the photo is filed under,
    // "frame_category" the one it got by itself. They differ only where a burst changed the
    // result.
    QByteArray b = CSV_BOM;
    b += csv_row({QStringLiteral("file"), QStringLiteral("category"), QStringLiteral("confidence"),
                  QStringLiteral("path"), QStringLiteral("capture_time"), QStringLiteral("time_source"),
                  QStringLiteral("camera"), QStringLiteral("burst_id"), QStringLiteral("burst_frame"),
                  QStringLiteral("frame_category"), QStringLiteral("manual"), QStringLiteral("top_label"),
                  QStringLiteral("box_count"), QStringLiteral("frame_time"), QStringLiteral("reason")});
    for (const ExportPhoto &p : photos) {
        int boxes = 0;
        // The count and the top label use the same threshold, so the label is empty exactly when
        // the count is 0.
        for (const Detection &d : p.detections)
            boxes += d.conf >= t_empty ? 1 : 0;
        const Detection *top = top_detection(p.detections, QString(), t_empty);
        // An id of 0 means the photo is in no burst, and both burst columns stay empty. Otherwise
        // the frame column reads like "2/5", the second of five.
        const bool in_burst = p.burst.id > 0;
        b += csv_row({spreadsheet_safe(QFileInfo(p.path).fileName()), p.category,
                      QString::number(p.conf, 'f', 3), spreadsheet_safe(export_relative_path(p.path, root)),
                      p.meta.time_text(), p.meta.time_source, spreadsheet_safe(p.meta.camera()),
                      in_burst ? QString::number(p.burst.id) : QString(),
                      in_burst ? QStringLiteral("%1/%2").arg(p.burst.frame).arg(p.burst.size) : QString(),
                      p.own_category, p.manual ? QStringLiteral("1") : QStringLiteral("0"),
                      top ? top->label : QString(), QString::number(boxes), frame_time_text(p), p.reason});
    }
    write_all(out, b);
}

void write_megadetector_json(QIODevice &out, const QList<ExportPhoto> &photos, const QString &root,
                             const QString &model_name, const QDateTime &completed)
{
    // These ids must agree with the detection_categories written at the end, which readers use to
    // turn them back into names.
    static const QHash<QString, QString> category_ids = {
        {CAT_ANIMAL, QStringLiteral("1")}, {CAT_PERSON, QStringLiteral("2")}, {CAT_VEHICLE, QStringLiteral("3")}};
    QJsonArray images;
    for (const ExportPhoto &p : photos) {
        QJsonObject image;
        image.insert(QStringLiteral("file"), export_relative_path(p.path, root));
        // A failed image gets a failure text and no detections key at all. An image that was read
        // but holds nothing gets an empty list instead, which keeps the two cases apart. The
        // photo's own category decides, so filing by burst has no effect on this format.
        if (p.own_category == CAT_UNREADABLE) {
            image.insert(QStringLiteral("failure"), QStringLiteral("Failure image access"));
            images.append(image);
            continue;
        }
        QJsonArray detections;
        for (const Detection &d : p.detections) {
            const auto id = category_ids.constFind(d.label);
            const auto box = normalised_box(d, p.meta);
            // Left out are labels without an id here and boxes that can't be scaled, for instance
            // when the image size is unknown.
            if (id == category_ids.constEnd() || !box)
                continue;
            QJsonObject o;
            o.insert(QStringLiteral("category"), *id);
            o.insert(QStringLiteral("conf"), rounded(d.conf, 3));
            o.insert(QStringLiteral("bbox"), QJsonArray{(*box)[0], (*box)[1], (*box)[2], (*box)[3]});
            // Present only for detections that carry a time, as those from clips do.
            if (d.frame_time)
                o.insert(QStringLiteral("frame_time"), rounded(*d.frame_time, 3));
            detections.append(o);
        }
        image.insert(QStringLiteral("detections"), detections);
        images.append(image);
    }
    QJsonObject categories;
    categories.insert(QStringLiteral("1"), CAT_ANIMAL);
    categories.insert(QStringLiteral("2"), CAT_PERSON);
    categories.insert(QStringLiteral("3"), CAT_VEHICLE);
    QJsonObject info;
    info.insert(QStringLiteral("format_version"), MEGADETECTOR_FORMAT_VERSION);
    info.insert(QStringLiteral("detector"), model_name);
    // Without a valid completion time the moment of export stands in, so the field is never empty.
    // The text carries no time zone.
    const QDateTime when = completed.isValid() ? completed : QDateTime::currentDateTime();
    info.insert(QStringLiteral("detection_completion_time"), when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    QJsonObject top;
    top.insert(QStringLiteral("images"), images);
    top.insert(QStringLiteral("detection_categories"), categories);
    top.insert(QStringLiteral("info"), info);
    write_all(out, QJsonDocument(top).toJson(QJsonDocument::Indented));
}

namespace {

// What a package would lack, gathered so that one message names all of it.
struct PackageGaps {
    // This list and the next hold relative file paths; the two after them hold deployment names,
    // in the form the message shows.
    QStringList bad_paths;
    QStringList no_time;
    QStringList missing_place;
    QStringList missing_offset;
};

// The package's deployments and what each photo takes from them.
struct DeploymentPlan {
    QList<Deployment> deployments;
    // Holds an entry only for photos with both a capture time and a known offset. require_complete
    // stops the export if one is lacking, so the row writers find an entry for each photo.
    QHash<int, int> photo_offset;  // photo index -> seconds east of UTC
};

// The package's bounding box and first and last day.
struct Coverage {
    // Starts inside out, so the first deployment sets both ends: for latitude 51.5, min(90, 51.5)
    // and max(-90, 51.5) are both 51.5.
    double min_lat = 90, max_lat = -90, min_lon = 180, max_lon = -180;
    QDateTime first, last;
    QString first_date, last_date;
};

// Who classified a photo, for its observation.
struct Classifiers {
    QString person;  // the first contributor
    QString model;
};

QStringList trimmed_contributors(const QStringList &given)
{
    // Blank names are dropped and the order is kept. That matters because the first one left is
    // named as classifier of the manually marked photos.
    QStringList contributors;
    for (const QString &c : given) {
        if (!c.trimmed().isEmpty())
            contributors << c.trimmed();
    }
    return contributors;
}

// One deployment per camera in each folder.
QList<Deployment> group_deployments(const QList<ExportPhoto> &photos, const QString &root, PackageGaps &gaps)
{
    // The map sorts by folder and then camera, so the order of the deployments does not depend on
    // the order of the photos. Within a deployment the photos keep theirs.
    QMap<QPair<QString, QString>, Deployment> by_key;
    for (int i = 0; i < photos.size(); ++i) {
        const ExportPhoto &p = photos[i];
        const QString rel = export_relative_path(p.path, root);
        // Gaps are noted and the loop goes on, so that one message can list them all.
        if (!camtrap_path_ok(rel))
            gaps.bad_paths << rel;
        if (!p.meta.has_time())
            gaps.no_time << rel;
        // Everything before the last slash: "A/B/1.jpg" gives "A/B". A photo directly in the root
        // gives an empty folder, which is named later.
        const QString folder = rel.contains(QLatin1Char('/')) ? rel.section(QLatin1Char('/'), 0, -2) : QString();
        Deployment &d = by_key[{folder, p.meta.camera()}];
        d.folder = folder;
        d.camera = p.meta.camera();
        d.photos << i;
        // The first photo with both coordinates places the whole deployment, and later ones are
        // not compared. Testing the latitude is enough because the two are always set together.
        if (!d.latitude && p.meta.latitude && p.meta.longitude) {
            d.latitude = p.meta.latitude;
            d.longitude = p.meta.longitude;
        }
    }
    return by_key.values();
}

// A deployment runs from its earliest to its latest true instant; a photo
// whose clock offset is unknown has none and marks its deployment.
void span_deployment(Deployment &d, const QList<ExportPhoto> &photos, std::optional<int> fallback_offset,
                     QHash<int, int> &photo_offset)
{
    for (int i : std::as_const(d.photos)) {
        const PhotoMetadata &md = photos[i].meta;
        // Already noted by group_deployments, so it is passed over here and does not mark the
        // offset as missing.
        if (!md.has_time())
            continue;
        // The photo's own offset goes before the one from the options, which only fills the gap.
        std::optional<int> offset = md.utc_offset;
        if (!offset)
            offset = fallback_offset;
        if (!offset) {
            d.offset_missing = true;
            continue;
        }
        photo_offset.insert(i, *offset);
        // A clock showing 12:00 at +02:00 is stored as 12:00 UTC; taking off 7200 seconds gives
        // the true 10:00 UTC.
        const QDateTime instant = md.taken.addSecs(-*offset);  // taken is carried as UTC
        // Instants are compared, not clock readings: 12:30 at +02:00 is 10:30 UTC and so earlier
        // than 12:00 at +01:00, which is 11:00 UTC.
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
        // Photos directly in the root take the root's own name, or "/" when it has none, as with
        // the top of a file system.
        const QString place = d.folder.isEmpty() ? (root_name.isEmpty() ? QStringLiteral("/") : root_name) : d.folder;
        // Has to come before the folder is replaced below, as the hash is over the relative
        // folder. The line break keeps folder and camera apart: without it "a" with "bc" and "ab"
        // with "c" would share an id.
        d.id = short_hash(d.folder + QLatin1Char('\n') + d.camera, 8);
        const QString name = d.camera.isEmpty() ? place : QStringLiteral("%1 (%2)").arg(place, d.camera);
        // Coordinates from the options serve only deployments whose photos supplied none.
        if (!d.latitude && options.latitude && options.longitude) {
            d.latitude = options.latitude;
            d.longitude = options.longitude;
        }
        if (!d.latitude)
            gaps.missing_place << name;
        span_deployment(d, photos, options.utc_offset, plan.photo_offset);
        if (d.offset_missing)
            gaps.missing_offset << name;
        // Last on purpose: from here on the field holds a name for people, no longer a path.
        d.folder = place;
    }
}

void require_complete(const CamtrapOptions &options, const QStringList &contributors, const PackageGaps &gaps)
{
    // Gathers every problem before throwing, so the user can mend them in one go. When it returns,
    // there is at least one contributor, and each deployment has coordinates, a start and an end.
    // The functions after it rely on this and don't check again.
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
    // The coordinates are read without a test, so this may run only after require_complete. Six
    // decimals keep a position to about 0.1 m.
    QByteArray table = csv_row(DEPLOYMENT_FIELDS, "\n");
    for (const Deployment &d : deployments) {
        table += table_row(DEPLOYMENT_FIELDS, {{"deploymentID", d.id},
                                               {"locationName", d.folder},
                                               {"latitude", number_text(*d.latitude, 6)},
                                               {"longitude", number_text(*d.longitude, 6)},
                                               {"deploymentStart", d.start_text},
                                               {"deploymentEnd", d.end_text},
                                               {"cameraModel", d.camera}});
    }
    return table;
}

Coverage coverage_of(const QList<Deployment> &deployments)
{
    Coverage c;
    for (const Deployment &d : deployments) {
        c.min_lat = std::min(c.min_lat, *d.latitude);
        c.max_lat = std::max(c.max_lat, *d.latitude);
        c.min_lon = std::min(c.min_lon, *d.longitude);
        c.max_lon = std::max(c.max_lon, *d.longitude);
        // The instant decides which deployment is first or last, but the day is cut from the local
        // text: "2024-05-03T23:30:00+02:00" gives "2024-05-03".
        if (!c.first.isValid() || d.start < c.first) {
            c.first = d.start;
            c.first_date = d.start_text.left(10);
        }
        if (!c.last.isValid() || d.end > c.last) {
            c.last = d.end;
            c.last_date = d.end_text.left(10);
        }
    }
    return c;
}

// A person's mark, or the machine's label with its best box of that label.
void add_classification(QHash<QString, QString> &obs, const ExportPhoto &p, const Classifiers &by)
{
    // A manual mark stands without probability or box, since those would describe the machine's
    // view and not the person's.
    if (p.manual) {
        obs.insert(QStringLiteral("classificationMethod"), QStringLiteral("human"));
        obs.insert(QStringLiteral("classifiedBy"), by.person);
        return;
    }
    obs.insert(QStringLiteral("classificationMethod"), QStringLiteral("machine"));
    obs.insert(QStringLiteral("classifiedBy"), by.model);
    if (!DET_LABELS.contains(p.category))
        return;
    // A frame filed with its burst may hold no box of the burst's label itself.
    const Detection *top = top_detection(p.detections, p.category, 0.0);
    if (!top)
        return;
    // The probability is kept even if the box below turns out to be unusable.
    obs.insert(QStringLiteral("classificationProbability"), number_text(top->conf, 4));
    const auto box = normalised_box(*top, p.meta);
    // A very thin box can round to a width or height of 0 at four decimals, for example 0.00004.
    // Then all four box columns stay empty together.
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
    // Clip time is cut to whole seconds, as the text has no fractions. With the clip taken at
    // 12:00:00 and the deciding frame at 3.75 s, the observation reads 12:00:03 while the media
    // row keeps 12:00:00.
    const QString event_stamp =
        frame_time ? camtrap_time(p.meta.taken.addSecs(-offset + qint64(std::floor(*frame_time))), offset) : stamp;
    // Start and end are the same moment, and the type follows the filed category. There is one
    // observation per file, so the fixed "_1" is enough to tell its id from the media id.
    QHash<QString, QString> obs = {{"observationID", media_id + QStringLiteral("_1")},
                                   {"deploymentID", dep},
                                   {"mediaID", media_id},
                                   {"eventStart", event_stamp},
                                   {"eventEnd", event_stamp},
                                   {"observationLevel", QStringLiteral("media")},
                                   {"observationType", observation_type(p.category)}};
    // Frames of one burst share this id and so form one event. The deployment id in front ties the
    // event to its camera and folder.
    if (p.burst.id > 0)
        obs.insert(QStringLiteral("eventID"), QStringLiteral("%1-%2").arg(dep).arg(p.burst.id));
    add_classification(obs, p, by);
    return table_row(OBSERVATION_FIELDS, obs);
}

// One media row and one observation row per photo.
void add_photo_rows(CamtrapPackage &pkg, const QList<ExportPhoto> &photos, const QString &root,
                    const DeploymentPlan &plan, const Classifiers &by)
{
    // Turns the deployments' photo lists around into a lookup by photo. Grouping puts each index
    // into exactly one deployment, so no entry is overwritten.
    QHash<int, QString> deployment_of;
    for (const Deployment &d : plan.deployments) {
        for (int i : d.photos)
            deployment_of.insert(i, d.id);
    }
    for (int i = 0; i < photos.size(); ++i) {
        const ExportPhoto &p = photos[i];
        const QString rel = export_relative_path(p.path, root);
        // Made from the relative path, so it stays the same on a later export with the same root.
        // It also links the media row to its observation.
        const QString media_id = short_hash(rel, 12);
        const QString dep = deployment_of.value(i);
        // value() would give 0, meaning UTC, for an absent photo; require_complete has ruled that
        // out by now.
        const int offset = plan.photo_offset.value(i);
        const QString stamp = camtrap_time(p.meta.taken.addSecs(-offset), offset);
        // The path points into the user's own folders, relative to the root. The images themselves
        // are not copied into the package.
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
    // Each name yields the resource name, the CSV file name and the schema address, so it has to
    // match the file names in write_package.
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
    // An exact comparison works here because both ends were taken from the same values without any
    // arithmetic.
    if (c.min_lat == c.max_lat && c.min_lon == c.max_lon)
        return QJsonObject{{"type", QStringLiteral("Point")}, {"coordinates", QJsonArray{c.min_lon, c.min_lat}}};
    // GeoJSON puts longitude before latitude, and a ring has to close: four corners
    // counterclockwise, then the first one again.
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
    // The pattern below ends in a literal "Z", which claims UTC, so a given time is converted
    // first.
    const QDateTime created = options.created.isValid() ? options.created.toUTC() : QDateTime::currentDateTimeUtc();
    QJsonObject project{{"title", options.project.trimmed()},
                        {"samplingDesign", QStringLiteral("opportunistic")},
                        {"captureMethod", QJsonArray{QStringLiteral("activityDetection")}},
                        {"individualAnimals", false},
                        {"observationLevel", QJsonArray{QStringLiteral("media")}}};
    // The package id is random and new on each export, unlike the deployment and media ids, which
    // are derived from paths. The spatial and temporal parts come from the deployments as the
    // tables show them.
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
    DeploymentPlan plan;
    plan.deployments = group_deployments(photos, root, gaps);
    settle_deployments(plan, photos, root, options, gaps);
    // Stands between planning and building: the lines below read coordinates and the first
    // contributor without looking whether they exist.
    require_complete(options, contributors, gaps);

    CamtrapPackage pkg;
    pkg.deployments = deployments_table(plan.deployments);
    // The two headers are written here, and add_photo_rows appends to them photo by photo, so both
    // tables list the photos in the same order.
    pkg.media = csv_row(MEDIA_FIELDS, "\n");
    pkg.observations = csv_row(OBSERVATION_FIELDS, "\n");
    add_photo_rows(pkg, photos, root, plan, Classifiers{contributors.first(), options.model_name});
    pkg.datapackage = package_descriptor(options, contributors, coverage_of(plan.deployments));
    return pkg;
}

namespace {

void save_file(const QString &path, const std::function<void(QIODevice &)> &write)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        throw ExportError(f.errorString());
    // If the callback throws, commit() is not reached and the temporary file is discarded, leaving
    // any earlier export in place.
    write(f);
    if (!f.commit())
        throw ExportError(f.errorString());
}

QString write_package(const QString &wanted, const CamtrapPackage &pkg)
{
    // The folder may get another name than the one wanted, which is why it is returned to the
    // caller.
    const QString dir = unique_path(wanted);
    // Creates one level only, so the parent folder must exist already.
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
        // Goes through all the names, including files not yet written, as removing an absent file
        // does no harm. The folder was made by this call, and rmdir() takes it away only if it is
        // empty.
        for (const auto &f : files)
            QFile::remove(QDir(dir).filePath(f.first));
        QDir().rmdir(dir);
        throw ExportError(e.text());
    }
    return dir;
}

}  // namespace

QString export_results(const QList<PhotoRecord> &records, ThumbCache *cache, const ExportRequest &request)
{
    // Checked before the photos are gathered, so a wrong name fails at once and writes nothing.
    if (!EXPORT_FORMATS.contains(request.format))
        throw ExportError(QStringLiteral("Unknown export format \"%1\"; known: %2.")
                              .arg(request.format, EXPORT_FORMATS.join(QStringLiteral(", "))));
    const QList<ExportPhoto> photos = gather_export(records, cache, request.bursts);
    if (request.format == FORMAT_CSV) {
        // Passes through filed_records so that the plain table shows the burst's category too, and
        // leaves out unsorted photos like the other formats.
        return export_csv(filed_records(photos, records), request.out_path);
    }
    QStringList paths;
    for (const ExportPhoto &p : photos)
        paths << p.path;
    // Taken over the exported photos only, so a skipped record elsewhere does not lengthen the
    // relative paths.
    const QString root = common_root(paths);
    if (request.format == FORMAT_CSV_DETAILED) {
        save_file(request.out_path, [&](QIODevice &f) { write_detailed_csv(f, photos, root, request.t_empty); });
        return request.out_path;
    }
    if (request.format == FORMAT_MEGADETECTOR) {
        save_file(request.out_path,
                  [&](QIODevice &f) { write_megadetector_json(f, photos, root, request.camtrap.model_name); });
        return request.out_path;
    }
    // What remains is the package format. The path returned is that of the folder actually
    // created, whereas the file formats return the requested path.
    return write_package(request.out_path, build_camtrap_package(photos, root, request.camtrap));
}

}  // namespace bw
