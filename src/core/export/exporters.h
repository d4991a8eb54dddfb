#pragma once

// Results for the next tool in the chain: the results CSV, a detailed CSV, the
// batch-output JSON that image-review tools import, and a Camtrap DP package.
// All read the same records (categories as the grid shows them) plus what the
// cache holds. Each format is an Exporter in a file of its own, listed in the
// registry (export_registry.cpp) that the window's menu and the command line read.

#include "core/capture/bursts.h"
#include "core/verdict/categories.h"
#include "core/verdict/detection.h"
#include "core/base/errors.h"
#include "core/media/metadata.h"
#include "core/media/scanner.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QIODevice;

namespace bw {

class ThumbCache;

inline const QString FORMAT_CSV = QStringLiteral("csv");
inline const QString FORMAT_CSV_DETAILED = QStringLiteral("csv-detailed");
inline const QString FORMAT_MEGADETECTOR = QStringLiteral("megadetector");
inline const QString FORMAT_CAMTRAP_DP = QStringLiteral("camtrap-dp");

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
    // False when the program has no result for the photo, only a category
    // (one an archive log gave back): no confidence and no boxes are written.
    bool has_result = true;
    bool manual = false;
    Detections detections;
    // The name of the model that made the result (its file name); empty when unknown.
    QString model;
    PhotoMetadata meta;
    BurstInfo burst;
    // The verdict's reason_code, or for an Unreadable photo why it is so
    // (unreadable_reason_id); empty when unknown.
    QString reason;
};

// Path below root with "/" separators; the file name when it is not below.
QString export_relative_path(const QString &path, const QString &root);

// The Camtrap DP package's details, as its exporter reads them from its options.
struct CamtrapOptions {
    QString project;                 // project title
    QStringList contributors;        // names
    std::optional<double> latitude;  // for deployments without GPS in their photos
    std::optional<double> longitude;
    std::optional<int> utc_offset;   // seconds east of UTC, for camera times without one
    // The model named where a photo's result names none (see ExportPhoto::model).
    QString model_name;
    QDateTime created;               // when the package is made (UTC); now when invalid
};

// The values of an exporter's own options by option name (see Exporter::options),
// as the command line gives them: text, several for a repeatable option.
using ExportOptionValues = QHash<QString, QStringList>;

// The package details as the Camtrap DP exporter's options, and back.
ExportOptionValues camtrap_option_values(const CamtrapOptions &options);
CamtrapOptions camtrap_options_from(const ExportOptionValues &values);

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
    // The format's own options (see Exporter::options).
    ExportOptionValues options;
    // What the session decides (SortSession::complete_request):
    BurstOptions bursts;
    double t_empty = T_EMPTY_DEFAULT;
    // The model named where no photo's result names one.
    QString model_name;
    QDateTime created;  // when the export is made (UTC); now when invalid
};

// "+02:00", "-0530", "2", "-5.5", "Z": seconds east of UTC, within +-14 h.
std::optional<int> parse_utc_offset(const QString &text);
QString utc_offset_text(int seconds);

// The package details and burst choice last used (settings.json); the model
// name and creation time are not remembered. The remember_ functions return
// false, with the reason in `error`, when settings.json could not be written.
CamtrapOptions remembered_camtrap_options();
// Contributors' names as typed or pasted: separated by ";", the full-width
// "；", "," or line breaks; trimmed, empty ones dropped.
QStringList split_contributors(const QString &text);
bool remember_camtrap_options(const CamtrapOptions &options, QString *error = nullptr);
BurstOptions remembered_burst_options();
bool remember_burst_options(const BurstOptions &options, QString *error = nullptr);

// The one door of every export: writes the photos (as a sort session files
// them, SortSession::export_photos) with the exporter the request names. Files
// are written whole under a temporary name, synced and renamed into place, so
// a failure leaves the file before as it was. A camtrap-dp package goes into a
// new folder (the first free variant of out_path). An out_path that is one of
// `inputs` (the task's photos) or lies in the data folder is refused. Returns
// what was written. Throws ExportError; see check_export_target too.
QString export_photos_as(const QList<ExportPhoto> &photos, const QList<PhotoRecord> &inputs,
                         const ExportRequest &request);

// Refuses, with ExportError naming it, an output file that exists as
// anything but a regular file: a device node, a FIFO, a folder, or a link of
// any kind (written through it would replace what it leads to; replaced, the
// link would be lost). Names Windows keeps for devices ("NUL") are refused too.
void check_export_target(const QString &out_path);

// The models that made the photos' results, each once, in the photos' order.
QStringList export_models(const QList<ExportPhoto> &photos);

// What an exporter writes from: the photos as filed, their common folder and
// the request.
struct ExportJob {
    QList<ExportPhoto> photos;
    QString root;
    ExportRequest request;
};

// An option of one export format beyond its output: the command line's
// --NAME VALUE, the window's form fields.
struct ExportOption {
    QString name;        // "project"
    QString value_name;  // "TITLE"
    QString help;        // one line for the command line's help
    bool repeatable = false;
};

// One export format.
class Exporter {
public:
    virtual ~Exporter() = default;
    // The name --format takes: "csv-detailed".
    virtual QString id() const = 0;
    // One line for the command line's help.
    virtual QString description() const = 0;
    // Catalog key of its entry in the window's Export As menu; empty: not
    // there (the results CSV has a button of its own).
    virtual QString menu_key() const { return {}; }
    // The name the save dialog offers, and the catalog key of its filter;
    // no filter for a format that makes a folder.
    virtual QString suggested_name() const = 0;
    virtual QString filter_key() const { return {}; }
    // What --out names, for the command line's messages: FILE.csv, DIR.
    virtual QString out_hint() const = 0;
    // The window asks for the package details (project, people, place) first.
    virtual bool needs_package_details() const { return false; }
    // Its own options, and the values last used of them (settings.json), which
    // values given later replace one option at a time.
    virtual QList<ExportOption> options() const { return {}; }
    virtual ExportOptionValues remembered_options() const { return {}; }
    // False, with the reason, when settings.json cannot be written.
    virtual bool remember_options(const ExportOptionValues &, QString * /*error*/) const { return true; }
    // What is wrong with the values, naming the option; nullopt when they can be used.
    virtual std::optional<QString> check_options(const ExportOptionValues &) const { return std::nullopt; }
    // Writes the job to out_path; returns what was written. Throws ExportError.
    virtual QString save(const ExportJob &job, const QString &out_path) const = 0;
};

// A format written as one file, whole under a temporary name and renamed into place.
class FileExporter : public Exporter {
public:
    QString save(const ExportJob &job, const QString &out_path) const override;
    // The file's exact bytes; throws ExportError when the device refuses a write.
    virtual void write(QIODevice &out, const ExportJob &job) const = 0;
};

// Every format: the built-in ones in menu and help order, then those
// registered later. Register at start-up, before any export runs.
QList<const Exporter *> exporters();
// nullptr for an unknown id.
const Exporter *find_exporter(const QString &id);
// Adds a format for the rest of the process; false (and nothing added) when
// its id is taken.
bool register_exporter(std::unique_ptr<const Exporter> exporter);
QStringList export_format_ids();
// "csv (default), csv-detailed, megadetector or camtrap-dp".
QString export_format_choices();
// One line per format, its id and its description, each line indented.
QString export_formats_help(int indent);

}  // namespace bw
