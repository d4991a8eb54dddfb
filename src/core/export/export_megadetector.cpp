/*
 * Turns the photos' detections into one JSON document with an image list, a table of category ids
 * and a block about the run. Each photo with a result becomes one image entry, with pixel boxes
 * converted to fractions of the image size. The ids in the entries and the table that explains
 * them come from the same map, so they always agree.
 */
#include "core/export/export_util.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace bw {

namespace {

// Builds the entry of one photo. The caller passes only photos that have a result and sets
// name_detector when the results come from more than one model.
QJsonObject image_entry(const ExportPhoto &p, const QString &root, const QHash<QString, QString> &category_ids,
                        bool name_detector)
{
    QJsonObject image;
    image.insert(QStringLiteral("file"), export_relative_path(p.path, root));
    // Results of several models: each image says whose its detections are.
    if (name_detector && !p.model.isEmpty())
        image.insert(QStringLiteral("detector"), p.model);
    // The frame's own category decides, since the filed one may be that of its burst. Such an
    // entry carries a failure text and no detections key at all.
    if (p.own_category == CAT_UNREADABLE) {
        image.insert(QStringLiteral("failure"), QStringLiteral("Failure image access"));
        return image;
    }
    QJsonArray detections;
    for (const Detection &d : p.detections) {
        const auto id = category_ids.constFind(d.label);
        const auto box = normalised_box(d, p.meta);
        // A detection is left out when its label is not one of the three, or when no box can be
        // given, as for a photo of unknown width or height.
        if (id == category_ids.constEnd() || !box)
            continue;
        QJsonObject o;
        o.insert(QStringLiteral("category"), *id);
        o.insert(QStringLiteral("conf"), rounded(d.conf, 3));
        // Left, top, width and height as fractions, not two corners: a box over the right half of
        // the image is 0.5, 0, 0.5, 1.
        o.insert(QStringLiteral("bbox"), QJsonArray{(*box)[0], (*box)[1], (*box)[2], (*box)[3]});
        if (d.frame_time)
            o.insert(QStringLiteral("frame_time"), rounded(*d.frame_time, 3));
        detections.append(o);
    }
    // Written even when empty, so a photo where nothing was found differs from one that could not
    // be read.
    image.insert(QStringLiteral("detections"), detections);
    return image;
}

}  // namespace

void write_megadetector_json(QIODevice &out, const QList<ExportPhoto> &photos, const QString &root,
                             const QString &model_name, const QDateTime &completed)
{
    // The format's own numbering of the three labels.
    static const QHash<QString, QString> category_ids = {
        {CAT_ANIMAL, QStringLiteral("1")}, {CAT_PERSON, QStringLiteral("2")}, {CAT_VEHICLE, QStringLiteral("3")}};
    const QStringList models = export_models(photos);
    QJsonArray images;
    for (const ExportPhoto &p : photos) {
        // Only what a model gave is written: a photo known by its category alone has no entry.
        if (p.has_result)
            images.append(image_entry(p, root, category_ids, models.size() > 1));
    }
    QJsonObject categories;
    // The map is turned round for readers, from id to label. QHash has no fixed order, but
    // QJsonObject keeps its keys sorted, so the output does not change between runs.
    for (auto it = category_ids.begin(); it != category_ids.end(); ++it)
        categories.insert(it.value(), it.key());
    QJsonObject info;
    info.insert(QStringLiteral("format_version"), MEGADETECTOR_FORMAT_VERSION);
    // The given model_name serves only when no result names a model. Results of a.pt and b.pt give
    // "a.pt, b.pt" here, and each image then names its own.
    info.insert(QStringLiteral("detector"), models.isEmpty() ? model_name : models.join(QStringLiteral(", ")));
    const QDateTime when = completed.isValid() ? completed : QDateTime::currentDateTime();
    info.insert(QStringLiteral("detection_completion_time"), when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    QJsonObject top;
    top.insert(QStringLiteral("images"), images);
    top.insert(QStringLiteral("detection_categories"), categories);
    top.insert(QStringLiteral("info"), info);
    write_all(out, QJsonDocument(top).toJson(QJsonDocument::Indented));
}

namespace {

class MegadetectorExporter : public FileExporter {
public:
    QString id() const override { return FORMAT_MEGADETECTOR; }
    QString description() const override
    {
        return QStringLiteral("the batch-output JSON that image-review tools import");
    }
    QString menu_key() const override { return QStringLiteral("exp_megadetector"); }
    QString suggested_name() const override { return QStringLiteral("brushwick_detections.json"); }
    QString filter_key() const override { return QStringLiteral("exp_json_filter"); }
    QString out_hint() const override { return QStringLiteral("FILE.json"); }

    void write(QIODevice &out, const ExportJob &job) const override
    {
        write_megadetector_json(out, job.photos, job.root, job.request.model_name, job.request.created);
    }
};

}  // namespace

std::unique_ptr<const Exporter> make_megadetector_exporter()
{
    return std::make_unique<MegadetectorExporter>();
}

}  // namespace bw
