/*
 * Implements the export command: it reads the format, output and format options, sorts the photos,
 * then lets the engine write the results. Formats come from the registry of exporters, which also
 * supplies the command's options, help and error texts, so nearly nothing here depends on a
 * particular format. Option values are merged with the remembered ones and stored before the sort,
 * and a target that cannot be used is refused at that point too. The outcome arrives through a
 * signal connected before start_export, and is read once wait_for_run returns.
 */
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/sort_run.h"
#include "core/detect/detector.h"
#include "core/detect/model_catalog.h"
#include "core/session/engine.h"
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
    // Starts with one empty line, so last() is valid from the first word on and an empty text
    // gives an empty string.
    QStringList lines{QString()};
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // The 1 stands for the joining space. At width 10, "sort then" takes 9 characters and
        // adding "write" would make 15, so "write" starts a new line. A word longer than the width
        // stays whole on its own line.
        if (!lines.last().isEmpty() && lines.last().size() + 1 + word.size() > width)
            lines.append(QString());
        lines.last() += (lines.last().isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    return lines.join(QLatin1Char('\n'));
}

// Every option some format declares, each name once, in registry order.
QList<ExportOption> all_format_options()
{
    QList<ExportOption> all;
    QStringList names;
    for (const Exporter *e : exporters()) {
        for (const ExportOption &o : e->options()) {
            // The first format to declare a name supplies its help text. The parser accepts an
            // option name only once, so formats sharing one must not add it twice.
            if (!names.contains(o.name)) {
                names << o.name;
                all << o;
            }
        }
    }
    return all;
}

// Each format's options given on the command line replace its remembered
// ones, are checked by the format and remembered in turn; the chosen
// format's become the request's. An exit code when a value is wrong;
// `remembered` false when settings.json could not be written.
std::optional<int> read_format_options(const QCommandLineParser &parser, const Exporter &chosen,
                                       ExportOptionValues &values, bool &remembered)
{
    // The chosen format starts from its remembered values, which are used as they are when none of
    // its options is given.
    values = chosen.remembered_options();
    remembered = true;
    // Goes through every format, not just the chosen one: an option shared by two formats is
    // remembered for both, and one belonging to another format is still checked and stored.
    for (const Exporter *e : exporters()) {
        ExportOptionValues given;
        for (const ExportOption &o : e->options())
            if (parser.isSet(o.name))
                given.insert(o.name, parser.values(o.name));
        // Without this, formats with no option on the command line would be checked and written
        // again for nothing.
        if (given.isEmpty())
            continue;
        // Given values win and the others stay: remembered a=1, b=2 with b=3 given becomes a=1,
        // b=3.
        ExportOptionValues merged = e->remembered_options();
        for (auto it = given.cbegin(); it != given.cend(); ++it)
            merged.insert(it.key(), it.value());
        // Checked as a merged whole and before it is stored, so a refused set is never remembered.
        if (const std::optional<QString> wrong = e->check_options(merged)) {
            err_line(*wrong);
            return int(EXIT_USAGE);
        }
        if (e == &chosen)
            values = merged;
        QString error;
        // After one failed write the others are not tried, so the message appears once. The export
        // still goes ahead; run_export lowers the exit code at the end.
        if (remembered && !e->remember_options(merged, &error)) {
            err_line(QStringLiteral("Cannot remember the package details in %1: %2").arg(settings_path(), error));
            remembered = false;
        }
    }
    return std::nullopt;
}

// The format, the output and the format's options; an exit code when they are wrong.
std::optional<int> read_request(const QCommandLineParser &parser, ExportRequest &request, QString &out,
                                bool &remembered)
{
    request.format = parser.isSet(QStringLiteral("format")) ? parser.value(QStringLiteral("format")).trimmed()
                                                             : FORMAT_CSV;
    // Looked up before the output is checked, because the message about a missing --out takes its
    // hint from the exporter.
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
    return read_format_options(parser, *exporter, request.options, remembered);
}

int run_export(const QCommandLineParser &parser, const SortOptions &opt)
{
    ExportRequest request;
    QString out;
    // Remembered before the export, which may still name what is missing.
    bool remembered = true;
    if (const std::optional<int> stop = read_request(parser, request, out, remembered))
        return *stop;
    // Made absolute here, so the check below and the export itself work on the same full path.
    request.out_path = QFileInfo(out).absoluteFilePath();
    // Said before a sort that could take minutes.
    if (dynamic_cast<const FileExporter *>(find_exporter(request.format))) {
        try {
            // Reports an unusable target by throwing ExportError. Only exporters derived from
            // FileExporter get this check; the others go straight on to the sort.
            check_export_target(request.out_path);
        } catch (const ExportError &e) {
            err_line(QStringLiteral("Export failed: %1").arg(e.text()));
            return EXIT_FAILED;
        }
    }
    int sort_exit = EXIT_DONE;
    SortSession session;
    Engine engine(session);
    if (!sort_quietly(opt, engine, QStringLiteral("Nothing to export: no photo received a category."), sort_exit))
        return sort_exit;
    // Both texts are empty at first, so if no finished signal arrives, the test after the wait
    // sees an empty `written` and reports a failure.
    ExportSummary summary;
    QObject context;
    QObject::connect(&engine, &Engine::sig_export_finished, &context, [&](const ExportSummary &s) { summary = s; });
    if (engine.start_export(request) != Engine::Start::Started) {
        err_line(QStringLiteral("Nothing to export: no photo received a category."));
        return EXIT_FAILED;
    }
    wait_for_run(engine);
    // Success needs both an empty error and a written path.
    if (!summary.error.isEmpty() || summary.written.isEmpty()) {
        err_line(QStringLiteral("Export failed: %1").arg(summary.error));
        return EXIT_FAILED;
    }
    err_line(request.format == FORMAT_CSV ? QStringLiteral("CSV exported:")
                                          : QStringLiteral("%1 exported:").arg(request.format));
    err_line(summary.written);
    // Values that could not be remembered turn a clean finish into EXIT_PARTIAL; a sort that
    // already ended with another code keeps that one.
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
    // The options of all formats are added, since the parser has to know them before --format has
    // been read.
    for (const ExportOption &o : all_format_options())
        parser.addOption({o.name, o.help, o.value_name});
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
    // Taken off so that it can follow "or": three ids a, b, c read "a, b or c", and a single id
    // stands alone. takeLast needs at least one id in the list.
    const QString last = ids.takeLast();
    const QString formats = ids.isEmpty() ? last : ids.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
    // Wrapped here because the length of the format list depends on the registry.
    c.summary = wrapped(QStringLiteral("Sort, then write the results (--format %1)").arg(formats), 58);
    c.description = QStringLiteral("Sorts the photos (reusing cached results), then writes the results in one of\n"
                                   "these formats (--format):\n%1\n"
                                   "The results CSV (csv) gives each photo's full path; the other formats give\n"
                                   "paths relative to the photos' common folder.")
                        .arg(export_formats_help(2));
    c.takes_paths = true;
    c.sorts = true;
    c.bursts = true;
    c.add_options = add_export_options;
    c.run = run_export;
    return c;
}

}  // namespace bw::cli
