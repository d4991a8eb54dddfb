#pragma once

// Results for the next tool in the chain: a detailed CSV, the batch-output JSON
// that image-review tools import, and a Camtrap DP package. All read the same
// records (categories as the grid shows them) plus what the cache holds.

#include "core/bursts.h"
#include "core/classifier.h"
#include "core/detection.h"
#include "core/errors.h"
#include "core/metadata.h"
#include "core/scanner.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class QIODevice;

namespace bw {

class ThumbCache;

inline const QString FORMAT_CSV = QStringLiteral("csv");
inline const QString FORMAT_CSV_DETAILED = QStringLiteral("csv-detailed");
inline const QString FORMAT_MEGADETECTOR = QStringLiteral("megadetector");
inline const QString FORMAT_CAMTRAP_DP = QStringLiteral("camtrap-dp");
inline const QStringList EXPORT_FORMATS = {FORMAT_CSV, FORMAT_CSV_DETAILED, FORMAT_MEGADETECTOR, FORMAT_CAMTRAP_DP};

inline const QString MEGADETECTOR_FORMAT_VERSION = QStringLiteral("1.4");
inline const QString CAMTRAP_DP_VERSION = QStringLiteral("1.0.2");

struct BurstOptions {
    bool file_together = false;
    double gap_seconds = BURST_GAP_DEFAULT;
};

// One photo as every export sees it.
struct ExportPhoto {
    QString path;
    QString category;      // as filed: the burst's when bursts are filed together
    QString own_category;  // the frame's own result
    double conf = 0.0;
    bool manual = false;
    Detections detections;
    PhotoMetadata meta;
    BurstInfo burst;
    QString reason;  // why an Unreadable photo is so (unreadable_reason_id); empty otherwise
};

// Records with a category, in their order, with detections and manual marks
// from the cache and metadata from the cache or the file (stored when read).
// cache may be null.
QList<ExportPhoto> gather_export(const QList<PhotoRecord> &records, ThumbCache *cache, const BurstOptions &bursts);
// The records with the category each photo is filed under.
QList<PhotoRecord> filed_records(const QList<ExportPhoto> &photos, const QList<PhotoRecord> &records);

// Path below root with "/" separators; the file name when it is not below.
QString export_relative_path(const QString &path, const QString &root);

struct CamtrapOptions {
    QString project;                 // project title
    QStringList contributors;        // names
    std::optional<double> latitude;  // for deployments without GPS in their photos
    std::optional<double> longitude;
    std::optional<int> utc_offset;   // seconds east of UTC, for camera times without one
    QString model_name;              // who classified: the detector's model file
    QDateTime created;               // when the package is made (UTC); now when invalid
};

struct CamtrapPackage {
    QByteArray datapackage;
    QByteArray deployments;
    QByteArray media;
    QByteArray observations;
};

// Writes the results CSV (created or replaced atomically) and returns out_path.
// Throws ExportError with the system's description on failure.
QString export_csv(const QList<PhotoRecord> &records, const QString &out_path);
// The results CSV's exact bytes; throws ExportError when the device refuses a write.
void write_results_csv(QIODevice &out, const QList<PhotoRecord> &records);

// Exact bytes; t_empty decides which boxes count in box_count and top_label.
void write_detailed_csv(QIODevice &out, const QList<ExportPhoto> &photos, const QString &root,
                        double t_empty = T_EMPTY_DEFAULT);
void write_megadetector_json(QIODevice &out, const QList<ExportPhoto> &photos, const QString &root,
                             const QString &model_name, const QDateTime &completed = QDateTime());
// Throws ExportError naming what the standard requires and the photos cannot
// give: project, contributors, and per deployment coordinates and UTC offset.
CamtrapPackage build_camtrap_package(const QList<ExportPhoto> &photos, const QString &root,
                                     const CamtrapOptions &options);

struct ExportRequest {
    QString format = FORMAT_CSV;
    QString out_path;  // a file; for camtrap-dp a folder to create
    BurstOptions bursts;
    CamtrapOptions camtrap;
    double t_empty = T_EMPTY_DEFAULT;
};

// "+02:00", "-0530", "2", "-5.5", "Z": seconds east of UTC, within +-14 h.
std::optional<int> parse_utc_offset(const QString &text);
QString utc_offset_text(int seconds);

// The package details and burst choice last used (settings.json); the model
// name and creation time are not remembered.
CamtrapOptions remembered_camtrap_options();
void remember_camtrap_options(const CamtrapOptions &options);
BurstOptions remembered_burst_options();
void remember_burst_options(const BurstOptions &options);

// Writes one export of the records; files are written whole under a temporary
// name and renamed into place. A camtrap-dp package goes into a new folder
// (the first free variant of out_path). Returns what was written. Throws
// ExportError.
QString export_results(const QList<PhotoRecord> &records, ThumbCache *cache, const ExportRequest &request);

}  // namespace bw
