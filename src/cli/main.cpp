// brushwick-cli: the sorting, archive, undo and export workflow of the window,
// for scripts and for checking results without a display.

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "core/base/constants.h"
#include "core/detect/model_catalog.h"
#include "platform/platform.h"

#include <QCoreApplication>

#include <cstdio>
#include <optional>

namespace bw::cli {

namespace {

QString command_help(const Command &cmd, const QCommandLineParser &parser)
{
    QString text = parser.helpText();
    // Qt's usage line names neither the command nor its arguments the way we want.
    const int eol = int(text.indexOf(QLatin1Char('\n')));
    text = text.mid(eol + 1);
    return QStringLiteral("Usage: %1 %2 %3\n").arg(PROG, cmd.name, cmd.usage) + text;
}

// Each command's synopsis and summary, in two columns.
QString command_list()
{
    constexpr int SYNOPSIS_WIDTH = 30;
    const QString indent(2 + SYNOPSIS_WIDTH, QLatin1Char(' '));
    QString out;
    for (const Command &c : command_table()) {
        const QString summary = QString(c.summary).replace(QLatin1Char('\n'), QLatin1Char('\n') + indent);
        out += QStringLiteral("  ") + c.synopsis.leftJustified(SYNOPSIS_WIDTH) + summary + QLatin1Char('\n');
    }
    return out;
}

QString overall_help()
{
    return QStringLiteral("Usage: %1 COMMAND [options]\n"
                          "\n"
                          "Sorts trail-camera photos with the engine, cache and archive of %2.\n"
                          "\n"
                          "Commands:\n")
               .arg(PROG, APP_NAME) +
           command_list() +
           QStringLiteral("\n"
                          "Run \"%1 COMMAND --help\" for the options of a command.\n"
                          "\n"
                          "Cached results of unchanged photos are reused. Models are looked up in\n"
                          "BRUSHWICK_MODELS_DIR when set, else in \"models\" beside the program; --model\n"
                          "chooses one, otherwise coco-yolox-s.onnx (or the first .onnx file) is used.\n"
                          "\n"
                          "Exit codes: 0 done; 1 failed or stopped; 2 wrong usage; 3 done, but some\n"
                          "photos or files failed; 130 interrupted.\n")
               .arg(PROG);
}

// The overall help and the version; nullopt when the arguments name a command.
std::optional<int> answer_without_command(const QStringList &args)
{
    const QString first = args.value(1);
    if (args.size() < 2 || first == QLatin1String("--help") || first == QLatin1String("-h") ||
        first == QLatin1String("help")) {
        if (args.size() < 2) {
            err_text(overall_help());
            return int(EXIT_USAGE);
        }
        out_text(overall_help());
        return int(EXIT_DONE);
    }
    if (first == QLatin1String("--version")) {
        out_line(QStringLiteral("%1 %2").arg(PROG, APP_VERSION));
        return int(EXIT_DONE);
    }
    return std::nullopt;
}

void add_command_options(QCommandLineParser &parser, const Command &cmd)
{
    if (cmd.takes_paths)
        parser.addPositionalArgument(QStringLiteral("PATH"), QStringLiteral("Photo files or folders (searched recursively)."),
                                     QStringLiteral("PATH..."));
    if (cmd.sorts)
        add_sort_options(parser);
    if (cmd.bursts)
        add_burst_options(parser);
    if (cmd.add_options)
        cmd.add_options(parser);
}

// The command's own arguments into `opt`; an exit code when it must stop.
std::optional<int> read_command_line(const Command &cmd, const QCommandLineParser &parser, SortOptions &opt,
                                     const UsageError &usage_error)
{
    opt.paths = parser.positionalArguments();
    if (!cmd.takes_paths && !opt.paths.isEmpty())
        return usage_error(QStringLiteral("\"%1\" takes no paths.").arg(cmd.name));
    if (cmd.takes_paths && opt.paths.isEmpty())
        return usage_error(QStringLiteral("Name at least one photo file or folder."));
    if (cmd.sorts) {
        // Said as it is: a scan of a mistyped path would only find no photos.
        for (const QString &path : std::as_const(opt.paths)) {
            if (!platform::PathInfo(path).exists())
                return usage_error(QStringLiteral("%1 does not exist.").arg(path));
        }
        if (const std::optional<int> stop = read_sort_options(parser, opt, usage_error))
            return stop;
    }
    if (cmd.bursts) {
        if (const auto e = read_bursts(parser, opt.bursts))
            return usage_error(*e);
    }
    return std::nullopt;
}

// The child that inspect_model starts: the model's facts as JSON on stdout.
// Run apart so that a model that loads or runs for ever can be abandoned.
int inspect_for_parent(const QString &argument)
{
    const QByteArray json = model_info_json(inspect_model_here(path_of_inspect_argument(argument)));
    std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
    return EXIT_DONE;
}

int run(const QStringList &args)
{
    if (args.size() == 3 && args[1] == INSPECT_OPTION)
        return inspect_for_parent(args[2]);
    if (const std::optional<int> answered = answer_without_command(args))
        return *answered;
    const Command *cmd = find_command(args.value(1));
    if (!cmd) {
        err_line(QStringLiteral("Unknown command \"%1\". Run \"%2 --help\".").arg(args.value(1), PROG));
        return EXIT_USAGE;
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(cmd->description);
    parser.addHelpOption();
    add_command_options(parser, *cmd);

    QStringList rest = args.mid(2);
    rest.prepend(args.first());
    const auto usage_error = [&](const QString &text) {
        err_line(text);
        err_line(QStringLiteral("Run \"%1 %2 --help\" for its options.").arg(PROG, cmd->name));
        return int(EXIT_USAGE);
    };
    if (!parser.parse(rest))
        return usage_error(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        out_text(command_help(*cmd, parser));
        return EXIT_DONE;
    }
    SortOptions opt;
    if (const std::optional<int> stop = read_command_line(*cmd, parser, opt, usage_error))
        return *stop;
    install_interrupt_handler();
    return cmd->run(parser, opt);
}

}  // namespace

}  // namespace bw::cli

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brushwick-cli"));
    QCoreApplication::setApplicationVersion(bw::APP_VERSION);
#ifdef _WIN32
    const QStringList args = QCoreApplication::arguments();
#else
    // Qt's own list replaces the bytes of a name that are not UTF-8.
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << bw::platform::from_native(QByteArray(argv[i]));
#endif
    const int code = bw::cli::run(args);
    std::fflush(stdout);
    return code;
}
