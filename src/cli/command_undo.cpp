#include "cli/commands.h"
#include "cli/output.h"
#include "core/archive/archive.h"

namespace bw::cli {

namespace {

int run_undo(const QCommandLineParser &, const SortOptions &)
{
    const std::optional<QString> log = find_latest_log();
    if (!log) {
        err_line(QStringLiteral("No archive log found in %1.").arg(log_dir()));
        return EXIT_FAILED;
    }
    // One arg() call: a "%1" in the log's path must not take the count.
    err_line(QStringLiteral("Undoing %1 (%2 file actions)").arg(*log, QString::number(count_log_entries(*log))));
    ProgressBar bar(QStringLiteral("Undoing"));
    UndoSummary summary;
    try {
        summary = undo_latest(QString(), [&](int done, int total, const QString &) { bar.update(done, total); });
    } catch (const SorterError &e) {
        bar.finish();
        err_line(QStringLiteral("Undo failed: %1").arg(e.text()));
        return EXIT_FAILED;
    }
    bar.finish();
    for (const QString &aside : summary.set_aside)
        err_line(QStringLiteral("A damaged journal (no run recorded in it) was set aside as %1.").arg(aside));
    // Refused entries are kept by a safety rule (the copy may be the only one
    // left); they are neither reverted nor errors.
    err_line(QStringLiteral("Undo finished: %1 reverted, %2 refused, %3 failed.")
                 .arg(summary.reverted)
                 .arg(summary.refused)
                 .arg(summary.failed.size() - summary.refused));
    for (const PhotoFailure &f : summary.failed)
        err_line(QStringLiteral("  ") + f.text());
    if (summary.remaining > 0)
        err_line(QStringLiteral("%1 entries stay in the log %2 for a later undo.")
                     .arg(QString::number(summary.remaining), *log));
    return summary.failed.isEmpty() ? EXIT_DONE : EXIT_PARTIAL;
}

}  // namespace

Command undo_command()
{
    Command c;
    c.name = QStringLiteral("undo");
    c.synopsis = c.name;
    c.summary = QStringLiteral("Revert the latest archive run");
    c.description = QStringLiteral("Reverts the file actions of the latest archive run and deletes its logs.");
    c.run = run_undo;
    return c;
}

}  // namespace bw::cli
