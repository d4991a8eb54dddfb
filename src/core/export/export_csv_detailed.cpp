/*
 * Writes one row per photo with what the program knows about it: filing, capture data, burst
 * position and the boxes that count. The whole text is built in memory and written once. The
 * exporter class only hands over the job's photos, common root and confidence threshold.
 */
#include "core/export/export_util.h"
#include "core/base/text_formats.h"

#include <QFileInfo>

namespace bw {

void write_detailed_csv(QIODevice &out, const QList<ExportPhoto> &photos, const QString &root, double t_empty)
{
    QByteArray b = CSV_BOM;
    // Names here and values in the loop below are matched by position alone, sixteen of each. A
    // new column needs its entry at the end of both lists.
    b += csv_row({QStringLiteral("file"), QStringLiteral("category"), QStringLiteral("confidence"),
                  QStringLiteral("path"), QStringLiteral("capture_time"), QStringLiteral("time_source"),
                  QStringLiteral("camera"), QStringLiteral("burst_id"), QStringLiteral("burst_frame"),
                  QStringLiteral("frame_category"), QStringLiteral("manual"), QStringLiteral("top_label"),
                  QStringLiteral("box_count"), QStringLiteral("frame_time"), QStringLiteral("reason"),
                  // New columns go last, so that readers by position keep theirs.
                  QStringLiteral("utc_offset")});
    for (const ExportPhoto &p : photos) {
        int boxes = 0;
        // Only boxes at or above t_empty count: confidences 0.9, 0.3 and 0.1 with a threshold of
        // 0.2 give box_count 2.
        for (const Detection &d : p.detections)
            boxes += d.conf >= t_empty ? 1 : 0;
        // The empty label means any label. The threshold is the one used for the count, so top is
        // null exactly when boxes is 0, and top_label is then empty.
        const Detection *top = top_detection(p.detections, QString(), t_empty);
        const bool in_burst = p.burst.id > 0;
        // The path is relative to root, unlike the full path of the plain results CSV. Outside a
        // burst both burst fields stay empty; the second frame of five reads 2/5.
        b += csv_row({spreadsheet_safe(QFileInfo(p.path).fileName()), p.category,
                      p.has_result ? QString::number(p.conf, 'f', 3) : QString(), spreadsheet_safe(export_relative_path(p.path, root)),
                      p.meta.clock_text(), p.meta.time_source, spreadsheet_safe(p.meta.camera()),
                      in_burst ? QString::number(p.burst.id) : QString(),
                      in_burst ? QStringLiteral("%1/%2").arg(p.burst.frame).arg(p.burst.size) : QString(),
                      p.own_category, p.manual ? QStringLiteral("1") : QStringLiteral("0"),
                      top ? top->label : QString(), QString::number(boxes), frame_time_text(p), p.reason,
                      p.meta.offset_text()});
    }
    write_all(out, b);
}

namespace {

class DetailedCsvExporter : public FileExporter {
public:
    QString id() const override { return FORMAT_CSV_DETAILED; }
    QString description() const override
    {
        return QStringLiteral("a detailed CSV with capture time, camera, burst and boxes");
    }
    QString menu_key() const override { return QStringLiteral("exp_csv_detailed"); }
    QString suggested_name() const override { return QStringLiteral("brushwick_detailed.csv"); }
    QString filter_key() const override { return QStringLiteral("csv_filter"); }
    QString out_hint() const override { return QStringLiteral("FILE.csv"); }

    void write(QIODevice &out, const ExportJob &job) const override
    {
        write_detailed_csv(out, job.photos, job.root, job.request.t_empty);
    }
};

}  // namespace

std::unique_ptr<const Exporter> make_detailed_csv_exporter()
{
    return std::make_unique<DetailedCsvExporter>();
}

}  // namespace bw
