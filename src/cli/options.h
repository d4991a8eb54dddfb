#pragma once

// The options the commands share: one reader for numbers, the thresholds,
// the model and the burst choice, and the exit codes.

#include "core/media/clip_decode.h"
#include "core/base/constants.h"
#include "core/export/exporters.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace bw::cli {

inline const QString PROG = QStringLiteral("brushwick-cli");

enum Exit : int {
    EXIT_DONE = 0,
    EXIT_FAILED = 1,  // the run stopped or could not start
    EXIT_USAGE = 2,
    EXIT_PARTIAL = 3,  // done, but some photos or files failed
    EXIT_INTERRUPTED = 130,
};

struct SortOptions {
    QStringList paths;
    double t_empty = T_EMPTY_DEFAULT;
    double t_sure = T_SURE_DEFAULT;
    bool low_priority = false;
    BurstOptions bursts;
    std::optional<QString> model;  // resolved; nullopt when no model was found
    bool closer = false;
    double clip_interval = CLIP_SAMPLE_INTERVAL_DEFAULT;
};

struct NumberRange {
    double low;
    double high;
    bool above_low = false;  // `low` itself is refused
};

// The option's value when it is set and a finite number inside the range;
// `value` is left alone when the option is not set. False for a value that
// is not such a number.
bool read_number(const QCommandLineParser &parser, const QString &name, NumberRange range, double &value);

// Prints the message and the hint to the command's help; the usage exit code.
using UsageError = std::function<int(const QString &)>;

void add_sort_options(QCommandLineParser &parser);
void add_burst_options(QCommandLineParser &parser);

// Thresholds, model, look and clip interval of a sorting command; an exit
// code when the command must stop.
std::optional<int> read_sort_options(const QCommandLineParser &parser, SortOptions &opt, const UsageError &usage_error);
// The burst choice, remembered when given; an error text for wrong values.
std::optional<QString> read_bursts(const QCommandLineParser &parser, BurstOptions &bursts);

}  // namespace bw::cli
