/*
 * Prints what can be said of each model file in the models folder, or why it cannot be used.
 * run_models inspects the files one after another and counts the usable ones, and that count
 * decides the exit code. An interrupt ends the listing between two models.
 */
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "core/detect/detector.h"
#include "core/detect/model_catalog.h"

namespace bw::cli {

namespace {

// One line per model of the models folder: what it is and what it finds.
int run_models(const QCommandLineParser &, const SortOptions &)
{
    const QStringList files = model_files();
    if (files.isEmpty()) {
        err_line(QStringLiteral("No models (.onnx files) in %1.").arg(models_dir()));
        return EXIT_FAILED;
    }
    out_line(QStringLiteral("Models in %1:").arg(models_dir()));
    const std::optional<QString> fallback = default_model();
    int usable = 0;
    for (const QString &path : files) {
        // The inspection gets the interrupt test itself, so it need not run to its end. The test
        // is repeated right after it, before the result is read, so that a broken-off inspection
        // is not listed as an unusable model.
        const ModelInfo info = inspect_model(path, interrupted);
        if (interrupted())
            return EXIT_INTERRUPTED;
        const QString mark = fallback && *fallback == path ? QStringLiteral(" (default)") : QString();
        if (!info.usable()) {
            out_line(QStringLiteral("%1%2: cannot be used: %3").arg(info.file_name, mark, info.error));
            continue;
        }
        ++usable;
        out_line(QStringLiteral("%1%2: %3, input %4, %5 classes (names from %6); %7")
                     .arg(info.file_name, mark, family_name(info.family))
                     .arg(info.input_size)
                     .arg(info.mapping.names.size())
                     .arg(info.mapping.source, info.mapping_text()));
    }
    // One usable model is enough: three files of which two cannot be used still give EXIT_DONE.
    return usable > 0 ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace

Command models_command()
{
    Command c;
    c.name = QStringLiteral("models");
    c.synopsis = c.name;
    c.summary = QStringLiteral("List the models found, with family, input size and classes");
    c.description = QStringLiteral("Lists the .onnx models of the models folder: family, input size and how their\n"
                                   "classes map to animal, person and vehicle, or why one cannot be used.");
    c.run = run_models;
    return c;
}

}  // namespace bw::cli
