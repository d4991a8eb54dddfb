/*
 * Gives the tests their folders, their files on disk and a way to export through a real
 * SortSession. The folder paths are fixed at build time by macros. The file helpers end the
 * program on a failed write, so tests need not check their own setup. The "lines" exporter is a
 * small format that tests can select by its id.
 */
#include "test_support.h"

#include "core/session/sort_session.h"

#include "core/export/exporters.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>

namespace bw::test {

QString shared_dir()
{
    const QString dir = QStringLiteral(BRUSHWICK_SHARED_DIR);
    // A folder without a "data" folder inside counts as absent.
    return QFileInfo(dir + QStringLiteral("/data")).isDir() ? QDir(dir).absolutePath() : QString();
}

QString test_models_dir() { return QStringLiteral(BRUSHWICK_TEST_MODELS_DIR); }

QString bin_dir() { return QStringLiteral(BRUSHWICK_BIN_DIR); }

QString write_file(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // QFile buffers writes, so an error may show only at flush().
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.flush())
        qFatal("cannot write %s", qPrintable(path));
    return QDir::toNativeSeparators(path);
}

void remove_tree(const QString &dir)
{
    if (dir.isEmpty())
        return;
    // Children go first, because a folder must be empty before it can be removed.
    for (const platform::DirEntry &e : platform::list_dir(dir)) {
        const QString path = dir + QLatin1Char('/') + e.name;
        if (e.is_dir)
            remove_tree(path);
        else
            platform::remove_file(path);
    }
    platform::remove_dir(dir);
}

namespace {

class LinesExporter : public FileExporter {
public:
    QString id() const override { return QStringLiteral("lines"); }
    QString description() const override { return QStringLiteral("one line per photo: file and category"); }
    QString menu_key() const override { return QStringLiteral("exp_lines"); }
    QString suggested_name() const override { return QStringLiteral("lines.txt"); }
    QString out_hint() const override { return QStringLiteral("FILE.txt"); }

    void write(QIODevice &out, const ExportJob &job) const override
    {
        for (const ExportPhoto &p : job.photos)
            out.write(QStringLiteral("%1 %2\n").arg(QFileInfo(p.path).fileName(), p.category).toUtf8());
    }
};

}  // namespace

QString register_lines_exporter()
{
    // The static is initialised on the first call only, so later calls do not register the format
    // again.
    static const bool once = register_exporter(std::make_unique<LinesExporter>());
    Q_UNUSED(once);
    return QStringLiteral("lines");
}

QString export_through_session(const QList<PhotoRecord> &records, const ExportRequest &request)
{
    SortSession session;
    session.load(records, {});
    session.set_bursts(request.bursts);
    // Both thresholds are set together, so the sure one is handed back as it was.
    session.set_thresholds(request.t_empty, session.t_sure());
    // Records without a category get no result; a missing confidence goes in as 0.
    for (const PhotoRecord &r : records)
        if (r.category)
            session.take_result(r.path, *r.category, r.max_conf.value_or(0.0));
    return session.export_to(request);
}

ExportOptionValues complete_package_details()
{
    CamtrapOptions o;
    o.project = QStringLiteral("P");
    o.contributors = {QStringLiteral("Ann")};
    o.latitude = 0.5;
    o.longitude = 0.5;
    o.utc_offset = 0;
    return camtrap_option_values(o);
}

}  // namespace bw::test
