/*
 * Builds the four-column results CSV in memory and puts it out in one write. Ready records come in
 * through export_csv, which saves them to a path; an export job comes in through the exporter
 * class, which first turns its photos into records. Both end in the same writer, so columns and
 * number format cannot drift apart.
 */
#include "core/export/export_util.h"
#include "core/base/text_formats.h"

#include <QFileInfo>

namespace bw {

QString export_csv(const QList<PhotoRecord> &records, const QString &out_path)
{
    save_file(out_path, [&](QIODevice &f) { write_results_csv(f, records); });
    return out_path;
}

void write_results_csv(QIODevice &out, const QList<PhotoRecord> &records)
{
    // With the byte order mark, spreadsheet programs take the file as UTF-8 and show accented
    // names correctly.
    QByteArray b = CSV_BOM;
    b += csv_row({QStringLiteral("file"), QStringLiteral("category"), QStringLiteral("confidence"),
                  QStringLiteral("path")});
    for (const PhotoRecord &r : records) {
        // A max_conf of 0.87654 is written as 0.877. An unset one leaves the field empty, which
        // readers can tell from a real 0.000.
        b += csv_row({spreadsheet_safe(QFileInfo(r.path).fileName()), r.category.value_or(QString()),
                      r.max_conf ? QString::number(*r.max_conf, 'f', 3) : QString(), spreadsheet_safe(r.path)});
    }
    write_all(out, b);
}

namespace {

class CsvExporter : public FileExporter {
public:
    QString id() const override { return FORMAT_CSV; }
    QString description() const override { return QStringLiteral("the results CSV: file, category, confidence, full path"); }
    QString suggested_name() const override { return QStringLiteral("brushwick_results.csv"); }
    QString filter_key() const override { return QStringLiteral("csv_filter"); }
    QString out_hint() const override { return QStringLiteral("FILE.csv"); }

    void write(QIODevice &out, const ExportJob &job) const override
    {
        // Each photo under the category it is filed as.
        QList<PhotoRecord> rows;
        rows.reserve(job.photos.size());
        for (const ExportPhoto &p : job.photos) {
            PhotoRecord r;
            r.path = p.path;
            r.category = p.category;
            // Without a result, conf is only its default 0.0, so max_conf stays unset.
            if (p.has_result)
                r.max_conf = p.conf;
            rows << r;
        }
        write_results_csv(out, rows);
    }
};

}  // namespace

std::unique_ptr<const Exporter> make_csv_exporter()
{
    return std::make_unique<CsvExporter>();
}

}  // namespace bw
