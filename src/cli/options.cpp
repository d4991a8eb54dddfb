/*
 * Defines the sorting and burst options and turns their parsed values into SortOptions and
 * BurstOptions. The add functions must run before the command line is parsed, and the matching
 * read functions after it. read_number checks the numeric values for both groups and leaves a
 * setting as it was when its option is not given. Problems travel up as message text until the
 * caller's usage_error turns them into an exit code.
 */
#include "cli/options.h"

#include "cli/output.h"
#include "core/capture/bursts.h"
#include "core/detect/detector.h"
#include "core/detect/model_catalog.h"

#include <cmath>

namespace bw::cli {

namespace {

const QCommandLineOption OPT_T_EMPTY(QStringLiteral("t-empty"),
                                     QStringLiteral("Photos whose best detection is below X are empty (default %1).")
                                         .arg(T_EMPTY_DEFAULT),
                                     QStringLiteral("X"));
const QCommandLineOption OPT_T_SURE(QStringLiteral("t-sure"),
                                    QStringLiteral("Detections from Y up are certain (default %1).").arg(T_SURE_DEFAULT),
                                    QStringLiteral("Y"));
const QCommandLineOption OPT_LOW(QStringLiteral("low-priority"),
                                 QStringLiteral("Pause briefly before each detection, leaving room to other work."));
const QCommandLineOption OPT_BURSTS(QStringLiteral("bursts"),
                                    QStringLiteral("File bursts together: every frame of a burst takes the strongest "
                                                   "category found in it (remembered)."));
const QCommandLineOption OPT_NO_BURSTS(QStringLiteral("no-bursts"),
                                       QStringLiteral("File every photo by its own result (remembered)."));
const QCommandLineOption OPT_BURST_GAP(QStringLiteral("burst-gap"),
                                       QStringLiteral("Frames of one camera and folder at most S seconds apart form "
                                                      "a burst (default %1, remembered).")
                                           .arg(BURST_GAP_DEFAULT),
                                       QStringLiteral("S"));
const QCommandLineOption OPT_MODEL(QStringLiteral("model"),
                                   QStringLiteral("The model: a file name in the models folder (see \"models\") or a "
                                                  "path to an .onnx file."),
                                   QStringLiteral("NAME|PATH"));
const QCommandLineOption OPT_CLOSER(QStringLiteral("closer"),
                                    QStringLiteral("Look closer: the whole photo and four overlapping parts (about "
                                                   "five times slower; finds more small animals)."));
const QCommandLineOption OPT_CLIP_INTERVAL(QStringLiteral("clip-interval"),
                                           QStringLiteral("Look at one frame of a video clip every S seconds, at most "
                                                          "%1 frames a clip, the first and last always (default %2).")
                                               .arg(CLIP_MAX_FRAMES)
                                               .arg(CLIP_SAMPLE_INTERVAL_DEFAULT),
                                           QStringLiteral("S"));

// The window's sliders cannot leave T_MIN..T_MAX nor cross; the same rules here.
std::optional<QString> read_thresholds(const QCommandLineParser &parser, SortOptions &opt)
{
    // Pairs each option with the field it fills, so one loop checks both and writes straight into
    // opt.
    for (const auto &[option, value] : {std::pair{&OPT_T_EMPTY, &opt.t_empty}, std::pair{&OPT_T_SURE, &opt.t_sure}}) {
        const QString name = option->names().first();
        if (!read_number(parser, name, {T_MIN, T_MAX}, *value))
            return QStringLiteral("--%1 must be a number from %2 to %3, got \"%4\".")
                .arg(name)
                .arg(T_MIN)
                .arg(T_MAX)
                .arg(parser.value(name));
    }
    // Compared only after both are read, so a single given threshold is also held against the
    // standing value of the other. Equal values pass.
    if (opt.t_empty > opt.t_sure)
        return QStringLiteral("--t-empty (%1) must not be above --t-sure (%2).").arg(opt.t_empty).arg(opt.t_sure);
    return std::nullopt;
}

}  // namespace

// Returns true both for an accepted number and for an option that is not set; in the second case,
// as on failure, value keeps what it held. A caller must therefore put the default into value
// first.
bool read_number(const QCommandLineParser &parser, const QString &name, NumberRange range, double &value)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const double v = parser.value(name).toDouble(&ok);
    if (!ok || !std::isfinite(v) || v < range.low || v > range.high || (range.above_low && v == range.low))
        return false;
    value = v;
    return true;
}

void add_sort_options(QCommandLineParser &parser)
{
    parser.addOption(OPT_T_EMPTY);
    parser.addOption(OPT_T_SURE);
    parser.addOption(OPT_LOW);
    parser.addOption(OPT_MODEL);
    parser.addOption(OPT_CLOSER);
    parser.addOption(OPT_CLIP_INTERVAL);
}

void add_burst_options(QCommandLineParser &parser)
{
    parser.addOption(OPT_BURSTS);
    parser.addOption(OPT_NO_BURSTS);
    parser.addOption(OPT_BURST_GAP);
}

// nullopt means go on; a number is the exit code to stop with. Bad values count as wrong usage,
// but a model that is not found returns EXIT_FAILED.
std::optional<int> read_sort_options(const QCommandLineParser &parser, SortOptions &opt, const UsageError &usage_error)
{
    if (const auto e = read_thresholds(parser, opt))
        return usage_error(*e);
    opt.low_priority = parser.isSet(OPT_LOW);
    opt.closer = parser.isSet(OPT_CLOSER);
    // The third value excludes the lower bound: 0 is refused, 0.5 and 3600 are accepted, 3601 is
    // refused.
    if (!read_number(parser, OPT_CLIP_INTERVAL.names().first(), {0.0, 3600.0, true}, opt.clip_interval))
        return usage_error(QStringLiteral("--clip-interval takes seconds above 0."));
    const QString name = parser.value(OPT_MODEL).trimmed();
    opt.model = resolve_model(name);
    // Only a model that was asked for stops the run here. Without --model, opt.model may stay
    // empty and is passed on like that.
    if (parser.isSet(OPT_MODEL) && !opt.model) {
        err_line(QStringLiteral("Model \"%1\" not found: give a path to an .onnx file or a name from \"%2 models\" "
                                "(folder %3).")
                     .arg(name, PROG, models_dir()));
        return int(EXIT_FAILED);
    }
    return std::nullopt;
}

std::optional<QString> read_bursts(const QCommandLineParser &parser, BurstOptions &bursts)
{
    // Starts from the remembered values, so an option that is not given keeps its earlier setting.
    // This has to come before read_number, which writes the gap only when --burst-gap is set.
    bursts = remembered_burst_options();
    if (parser.isSet(OPT_BURSTS) && parser.isSet(OPT_NO_BURSTS))
        return QStringLiteral("Choose either --bursts or --no-bursts.");
    if (!read_number(parser, OPT_BURST_GAP.names().first(), {0.0, BURST_GAP_MAX}, bursts.gap_seconds))
        return QStringLiteral("--burst-gap must be seconds from 0 to %1, got \"%2\".")
            .arg(BURST_GAP_MAX)
            .arg(parser.value(OPT_BURST_GAP));
    if (parser.isSet(OPT_BURSTS))
        bursts.file_together = true;
    if (parser.isSet(OPT_NO_BURSTS))
        bursts.file_together = false;
    // Stores only when a burst option was given, and only after the checks above, so a refused gap
    // is not remembered. The whole struct is stored: --burst-gap alone writes the earlier
    // file_together back with the new gap.
    if (parser.isSet(OPT_BURSTS) || parser.isSet(OPT_NO_BURSTS) || parser.isSet(OPT_BURST_GAP))
        remember_burst_options(bursts);
    return std::nullopt;
}

}  // namespace bw::cli
