#include "cli/commands.h"
#include "cli/output.h"
#include "cli/sort_run.h"
#include "cli/terminal.h"
#include "core/archive/archive.h"
#include "core/session/sort_session.h"
#include "core/store/thumbcache.h"

#include <QFileInfo>

#include <cstdio>
#include <iostream>
#include <string>

namespace bw::cli {

namespace {

bool confirm_move(int count, const QString &target)
{
    err_line(QStringLiteral("MOVE %1 photos to:").arg(count));
    err_line(target);
    err_line(QString());
    std::fputs("Original files will be relocated! Continue? [y/N] ", stderr);
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer))
        return false;
    const QString a = QString::fromStdString(answer).trimmed().toLower();
    return a == QLatin1String("y") || a == QLatin1String("yes");
}

// An archive run that was killed left a journal; archiving on would push it
// out of Undo's reach, so its log is written first (nothing is moved).
bool finish_unfinished_runs()
{
    for (const UnfinishedRun &run : find_unfinished_runs()) {
        try {
            const QString log = finish_run(run.journal);
            if (log.isEmpty())
                continue;
            err_line(QStringLiteral("An earlier archive run into %1 was interrupted after %2 file actions; its log is "
                                    "now %3 (\"%4 undo\" reverts it once this run is undone).")
                         .arg(run.target_root, QString::number(run.entries), log, PROG));
        } catch (const SorterError &e) {
            err_line(QStringLiteral("Archive failed: %1").arg(e.text()));
            return false;
        }
    }
    return true;
}

// The archive itself, on the bar; its summary on stderr. The exit code.
int archive_records(const QList<PhotoRecord> &records, const QString &target, bool move, bool include_empty,
                    int sort_exit, const PhotoFailures &unreachable)
{
    ProgressBar bar(QStringLiteral("Archiving"));
    ArchiveSummary summary;
    try {
        summary = archive(
            records, target, move ? ACTION_MOVE : ACTION_COPY, include_empty,
            [&](int done, int total, const QString &) { bar.update(done, total); }, [] { return interrupted(); });
    } catch (const SorterError &e) {
        bar.finish();
        err_line(QStringLiteral("Archive failed: %1").arg(e.text()));
        return EXIT_FAILED;
    }
    bar.finish();
    for (const QString &aside : summary.set_aside)
        err_line(QStringLiteral("A damaged journal (no run recorded in it) was set aside as %1.").arg(aside));
    // Photos the scan could not reach fail like the rest: a move must never
    // look complete while one stays on the card.
    const PhotoFailures failed = unreachable + summary.fail;
    if (summary.not_attempted > 0)
        err_line(QStringLiteral("Archive stopped: %1 succeeded, %2 failed, %3 not attempted (the log could not be "
                                "written).")
                     .arg(summary.ok)
                     .arg(failed.size())
                     .arg(summary.not_attempted));
    else if (summary.already > 0)
        err_line(QStringLiteral("Archive finished: %1 succeeded, %2 failed, %3 already in the archive (same content, "
                                "%4).")
                     .arg(summary.ok)
                     .arg(failed.size())
                     .arg(summary.already)
                     .arg(move ? QStringLiteral("not copied again, removed from the source")
                               : QStringLiteral("not copied again")));
    else
        err_line(QStringLiteral("Archive finished: %1 succeeded, %2 failed.").arg(summary.ok).arg(failed.size()));
    for (const PhotoFailure &f : failed)
        err_line(QStringLiteral("  ") + f.text());
    for (const QString &log : {summary.log_json, summary.log_csv}) {
        if (!log.isEmpty() && QFileInfo::exists(log))
            err_line(QStringLiteral("Log: %1").arg(log));
    }
    if (interrupted())
        return EXIT_INTERRUPTED;
    if (summary.not_attempted > 0)
        return EXIT_FAILED;
    return failed.isEmpty() && sort_exit == EXIT_DONE ? EXIT_DONE : EXIT_PARTIAL;
}

int run_archive(const QCommandLineParser &parser, const SortOptions &opt)
{
    const QString target = parser.value(QStringLiteral("target")).trimmed();
    if (target.isEmpty()) {
        err_line(QStringLiteral("Please choose a target folder with --target DIR."));
        return EXIT_USAGE;
    }
    const bool move = parser.isSet(QStringLiteral("move"));
    const bool yes = parser.isSet(QStringLiteral("yes"));
    // Refused before sorting: nobody could answer the question afterwards.
    if (move && !yes && !stdin_is_terminal()) {
        err_line(QStringLiteral("Refusing to move photos without confirmation: add --yes, or run on a terminal."));
        return EXIT_USAGE;
    }

    int sort_exit = EXIT_DONE;
    SortSession session;
    PhotoFailures unreachable;
    if (!sort_quietly(opt, session, QStringLiteral("Nothing to archive yet: no photo received a category."), sort_exit,
                      &unreachable))
        return sort_exit;
    const QList<PhotoRecord> records = session.filed_records();
    if (move && !yes && !confirm_move(int(records.size()), target)) {
        err_line(QStringLiteral("Archive cancelled."));
        return EXIT_FAILED;
    }
    if (!finish_unfinished_runs())
        return EXIT_FAILED;
    return archive_records(records, target, move, parser.isSet(QStringLiteral("include-empty")), sort_exit,
                           unreachable);
}

void add_archive_options(QCommandLineParser &parser)
{
    parser.addOption({QStringLiteral("target"), QStringLiteral("Target folder of the archive."), QStringLiteral("DIR")});
    parser.addOption({QStringLiteral("move"), QStringLiteral("Move the photos instead of copying them.")});
    parser.addOption({QStringLiteral("include-empty"), QStringLiteral("Also archive the empty photos.")});
    parser.addOption({QStringLiteral("yes"), QStringLiteral("Do not ask before moving.")});
}

}  // namespace

Command archive_command()
{
    Command c;
    c.name = QStringLiteral("archive");
    c.usage = QStringLiteral("[options] PATH... --target DIR");
    c.synopsis = QStringLiteral("archive PATH... --target DIR");
    c.summary = QStringLiteral("Sort, then copy (or move) the photos into category folders");
    c.description = QStringLiteral("Sorts the photos (reusing cached results), then copies them into one folder\n"
                                   "per category under DIR/Brushwicked and writes the archive logs. Empty photos\n"
                                   "stay behind unless --include-empty is given.");
    c.takes_paths = true;
    c.sorts = true;
    c.bursts = true;
    c.add_options = add_archive_options;
    c.run = run_archive;
    return c;
}

}  // namespace bw::cli
