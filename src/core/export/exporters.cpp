/*
 * Takes an export request from its format name to the written result. It finds the exporter,
 * checks the target when the format is a single file, gathers photos, common root and request into
 * a job, and lets the exporter save it. Beside that it keeps the burst settings and gives the
 * writers relative paths and model names. The checks must come before saving, which replaces an
 * existing file.
 */
#include "core/export/exporters.h"

#include "core/archive/archive.h"
#include "core/base/constants.h"
#include "core/detect/detector.h"
#include "core/export/export_util.h"
#include "core/base/i18n.h"
#include "core/detect/model_catalog.h"
#include "core/base/settings.h"
#include "platform/platform.h"

#include <QRegularExpression>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace bw {

BurstOptions remembered_burst_options()
{
    BurstOptions b;
    b.file_together = setting(QStringLiteral("bursts_together")).toBool(false);
    const double gap = setting(QStringLiteral("burst_gap")).toDouble(BURST_GAP_DEFAULT);
    // A stored gap that is NaN, infinite, negative or above the maximum is ignored, and the
    // default from BurstOptions stays.
    if (std::isfinite(gap) && gap >= 0 && gap <= BURST_GAP_MAX)
        b.gap_seconds = gap;
    return b;
}

bool remember_burst_options(const BurstOptions &b, QString *error)
{
    return write_settings(QJsonObject{{QStringLiteral("bursts_together"), b.file_together},
                                      {QStringLiteral("burst_gap"), b.gap_seconds}},
                          error);
}

QString export_relative_path(const QString &path, const QString &root)
{
    const QString clean_path = QDir::cleanPath(QDir::fromNativeSeparators(path));
    if (!root.isEmpty()) {
        const QString rel = QDir(root).relativeFilePath(clean_path);
        // A path outside root comes back with a leading "../", or absolute when it is on another
        // Windows drive. With root /data/cam, /data/cam/a/1.jpg gives a/1.jpg, while
        // /data/other/2.jpg gives just 2.jpg.
        if (!rel.isEmpty() && !rel.startsWith(QLatin1String("../")) && !QDir::isAbsolutePath(rel))
            return rel;
    }
    return QFileInfo(clean_path).fileName();
}

QStringList export_models(const QList<ExportPhoto> &photos)
{
    QStringList models;
    // Photos without a result are skipped even if they name a model. The list keeps first
    // appearance, so a, b, a gives a, b.
    for (const ExportPhoto &p : photos)
        if (p.has_result && !p.model.isEmpty() && !models.contains(p.model))
            models << p.model;
    return models;
}

// Joins a format's write to the shared saving step, so a single-file format supplies only its
// bytes.
QString FileExporter::save(const ExportJob &job, const QString &out_path) const
{
    save_file(out_path, [&](QIODevice &f) { write(f, job); });
    return out_path;
}

namespace {

// An export must never take the place of what it is made from: a photo of the
// run, the cache, the settings or anything else in the data folder.
void check_not_an_input(const QString &out_path, const QList<PhotoRecord> &records)
{
    const QString data = platform::canonical_path(user_data_dir());
    // The folder is resolved, not the file, since the output may not exist yet.
    const QString folder = platform::canonical_path(QFileInfo(out_path).absolutePath());
    const bool in_data_folder =
        !data.isEmpty() && !folder.isEmpty() && (folder == data || folder.startsWith(data + QLatin1Char('/')));
    // One match is enough to refuse, either by path key or by the files being the same under
    // different paths.
    const bool is_photo = std::any_of(records.begin(), records.end(), [&](const PhotoRecord &r) {
        return platform::path_key(r.path) == platform::path_key(out_path) || platform::same_file(r.path, out_path);
    });
    if (in_data_folder || is_photo)
        throw ExportError(bw::tr(QStringLiteral("export_over_input"), QDir::toNativeSeparators(out_path)));
}

}  // namespace

void check_export_target(const QString &out_path)
{
    const platform::PathInfo info(out_path);
    // A link counts as taken even if exists() denies it, as for one whose target is gone.
    const bool taken = info.exists() || info.is_symlink();
    const bool regular = info.is_file() && !info.is_symlink();
    // A free name passes the first test but must still be usable as a file name.
    if ((taken && !regular) || !platform::name_usable(QFileInfo(out_path).fileName()))
        throw ExportError(bw::tr(QStringLiteral("file_not_regular"), QDir::toNativeSeparators(out_path)));
}

QString export_photos_as(const QList<ExportPhoto> &photos, const QList<PhotoRecord> &inputs,
                         const ExportRequest &request)
{
    // Looked up first, so an unknown format fails before any path is examined, with the known ids
    // in the message.
    const Exporter *exporter = find_exporter(request.format);
    if (!exporter)
        throw ExportError(QStringLiteral("Unknown export format \"%1\"; known: %2.")
                              .arg(request.format, export_format_ids().join(QStringLiteral(", "))));
    // A package goes into a new folder of its own; only a file can land on an input.
    if (dynamic_cast<const FileExporter *>(exporter)) {
        check_export_target(request.out_path);
        check_not_an_input(request.out_path, inputs);
    }
    ExportJob job;
    job.photos = photos;
    QStringList paths;
    // Qt lists share their data until changed. Looping over a non-const one could detach it and
    // copy every photo, which as_const prevents.
    for (const ExportPhoto &p : std::as_const(job.photos))
        paths << p.path;
    // The root comes from all exported photos together, so relative paths in one export share the
    // same base.
    job.root = common_root(paths);
    job.request = request;
    return exporter->save(job, request.out_path);
}

}  // namespace bw
