#include "cli/commands.h"
#include "cli/output.h"
#include "cli/sort_run.h"
#include "core/detect/detector.h"
#include "core/detect/model_catalog.h"
#include "core/session/sort_session.h"
#include "core/base/settings.h"
#include "core/store/thumbcache.h"

#include <QFileInfo>

#include <tuple>

namespace bw::cli {

namespace {

// The text broken into lines of at most `width` characters between words.
QString wrapped(const QString &text, int width)
{
    QStringList lines{QString()};
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (!lines.last().isEmpty() && lines.last().size() + 1 + word.size() > width)
            lines.append(QString());
        lines.last() += (lines.last().isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    return lines.join(QLatin1Char('\n'));
}

// Package details given on the command line replace the remembered ones and
// are remembered in turn; a Camtrap DP export names what is still missing.
std::optional<QString> read_camtrap_options(const QCommandLineParser &parser, CamtrapOptions &o)
{
    o = remembered_camtrap_options();
    if (parser.isSet(QStringLiteral("project")))
        o.project = parser.value(QStringLiteral("project")).trimmed();
    if (parser.isSet(QStringLiteral("contributor")))
        o.contributors = parser.values(QStringLiteral("contributor"));
    for (const auto &[name, limit, value] : {std::tuple{QStringLiteral("lat"), 90.0, &o.latitude},
                                             std::tuple{QStringLiteral("lon"), 180.0, &o.longitude}}) {
        double v = 0.0;
        if (!read_number(parser, name, {-limit, limit}, v))
            return QStringLiteral("--%1 must be decimal degrees from %2 to %3, got \"%4\".")
                .arg(name)
                .arg(-limit)
                .arg(limit)
                .arg(parser.value(name));
        if (parser.isSet(name))
            *value = v;
    }
    if (o.latitude.has_value() != o.longitude.has_value())
        return QStringLiteral("Give --lat and --lon together.");
    if (parser.isSet(QStringLiteral("utc-offset"))) {
        const std::optional<int> offset = parse_utc_offset(parser.value(QStringLiteral("utc-offset")));
        if (!offset)
            return QStringLiteral("--utc-offset must be like +02:00, -05:30 or 2, got \"%1\".")
                .arg(parser.value(QStringLiteral("utc-offset")));
        o.utc_offset = offset;
    }
    return std::nullopt;
}

// The format, the output and the package details; an exit code when they are wrong.
std::optional<int> read_request(const QCommandLineParser &parser, ExportRequest &request, QString &out)
{
    request.format = parser.isSet(QStringLiteral("format")) ? parser.value(QStringLiteral("format")).trimmed()
                                                             : FORMAT_CSV;
    const Exporter *exporter = find_exporter(request.format);
    if (!exporter) {
        err_line(QStringLiteral("Unknown export format \"%1\"; choose one of: %2.")
                     .arg(request.format, export_format_ids().join(QStringLiteral(", "))));
        return int(EXIT_USAGE);
    }
    out = parser.value(QStringLiteral("out")).trimmed();
    if (out.isEmpty()) {
        err_line(QStringLiteral("Please name the output with --out %1.").arg(exporter->out_hint()));
        return int(EXIT_USAGE);
    }
    if (const auto e = read_camtrap_options(parser, request.camtrap)) {
        err_line(*e);
        return int(EXIT_USAGE);
    }
    return std::nullopt;
}

// Package details given on the command line are remembered; a settings file
// that cannot be written is said, and the export's exit code is partial.
bool remember_given_details(const QCommandLineParser &parser, const CamtrapOptions &options)
{
    for (const char *name : {"project", "contributor", "lat", "lon", "utc-offset"}) {
        if (!parser.isSet(QString::fromLatin1(name)))
            continue;
        QString error;
        if (remember_camtrap_options(options, &error))
            return true;
        err_line(QStringLiteral("Cannot remember the package details in %1: %2").arg(settings_path(), error));
        return false;
    }
    return true;
}

int run_export(const QCommandLineParser &parser, const SortOptions &opt)
{
    ExportRequest request;
    QString out;
    if (const std::optional<int> stop = read_request(parser, request, out))
        return *stop;
    request.out_path = QFileInfo(out).absoluteFilePath();
    // Said before a sort that could take minutes.
    if (dynamic_cast<const FileExporter *>(find_exporter(request.format))) {
        try {
            check_export_target(request.out_path);
        } catch (const ExportError &e) {
            err_line(QStringLiteral("Export failed: %1").arg(e.text()));
            return EXIT_FAILED;
        }
    }
    // Before the export, which may still name what is missing.
    const bool remembered = remember_given_details(parser, request.camtrap);
    int sort_exit = EXIT_DONE;
    SortSession session;
    if (!sort_quietly(opt, session, QStringLiteral("Nothing to export: no photo received a category."), sort_exit))
        return sort_exit;
    request.t_empty = opt.t_empty;
    try {
        const QString written = session.export_to(request);
        err_line(request.format == FORMAT_CSV ? QStringLiteral("CSV exported:")
                                              : QStringLiteral("%1 exported:").arg(request.format));
        err_line(written);
    } catch (const ExportError &e) {
        err_line(QStringLiteral("Export failed: %1").arg(e.text()));
        return EXIT_FAILED;
    }
    if (!remembered && sort_exit == EXIT_DONE)
        return EXIT_PARTIAL;
    return sort_exit;
}

void add_export_options(QCommandLineParser &parser)
{
    parser.addOption({QStringLiteral("out"),
                      QStringLiteral("The file to write; for camtrap-dp a new folder (a free name beside it "
                                     "when taken)."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("format"), export_format_choices() + QLatin1Char('.'), QStringLiteral("NAME")});
    parser.addOption({QStringLiteral("project"), QStringLiteral("camtrap-dp: project title (remembered)."),
                      QStringLiteral("TITLE")});
    parser.addOption({QStringLiteral("contributor"),
                      QStringLiteral("camtrap-dp: a contributor's name; repeat for more (remembered)."),
                      QStringLiteral("NAME")});
    parser.addOption({QStringLiteral("lat"),
                      QStringLiteral("camtrap-dp: latitude of cameras whose photos carry no GPS (remembered)."),
                      QStringLiteral("DEG")});
    parser.addOption(
        {QStringLiteral("lon"), QStringLiteral("camtrap-dp: longitude, as --lat (remembered)."), QStringLiteral("DEG")});
    parser.addOption({QStringLiteral("utc-offset"),
                      QStringLiteral("camtrap-dp: UTC offset of camera clocks that do not record one, e.g. "
                                     "+02:00 (remembered)."),
                      QStringLiteral("OFFSET")});
}

}  // namespace

Command export_command()
{
    Command c;
    c.name = QStringLiteral("export");
    c.usage = QStringLiteral("[options] PATH... --out FILE");
    c.synopsis = QStringLiteral("export PATH... --out FILE");
    // The formats are those of the registry, whatever it holds when asked.
    QStringList ids = export_format_ids();
    const QString last = ids.takeLast();
    const QString formats = ids.isEmpty() ? last : ids.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
    c.summary = wrapped(QStringLiteral("Sort, then write the results (--format %1)").arg(formats), 58);
    c.description = QStringLiteral("Sorts the photos (reusing cached results), then writes the results in one of\n"
                                   "these formats (--format):\n%1\n"
                                   "Paths in them are relative to the photos' common folder.")
                        .arg(export_formats_help(2));
    c.takes_paths = true;
    c.sorts = true;
    c.bursts = true;
    c.add_options = add_export_options;
    c.run = run_export;
    return c;
}

}  // namespace bw::cli
