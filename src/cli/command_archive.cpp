/*
 * Implements the archive command: it checks the options, sorts the photos, then has the engine
 * copy or move them into the target while this code only answers its questions and listens to its
 * signals. Questions and signal handlers must be in place before start_archive, because the plan
 * is confirmed during the start and the summary arrives through a signal. wait_for_run then holds
 * the command until the run is over. The sort's exit code and the photos its scan could not reach
 * are carried along to the end, so that the final report and exit code cover both stages.
 */
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/sort_run.h"
#include "cli/terminal.h"
#include "core/archive/archive.h"
#include "core/session/engine.h"
#include "core/session/sort_session.h"
#include "core/store/thumbcache.h"

#include <QFileInfo>

#include <cstdio>
#include <iostream>
#include <string>

namespace bw::cli {

namespace {

// Only "y" or "yes" agrees; an empty line or any other answer declines. The question goes to
// stderr, which keeps it out of redirected output.
bool confirm_move(int count, const QString &target)
{
    err_line(QStringLiteral("MOVE %1 photos to:").arg(count));
    err_line(target);
    err_line(QString());
    std::fputs("Original files will be relocated! Continue? [y/N] ", stderr);
    // The question has no line end, so it is flushed to be visible before the wait for input.
    std::fflush(stderr);
    std::string answer;
    // End of input counts as a no, so a closed stdin never starts a move.
    if (!std::getline(std::cin, answer))
        return false;
    // Spaces and letter case do not matter: " YES " is accepted.
    const QString a = QString::fromStdString(answer).trimmed().toLower();
    return a == QLatin1String("y") || a == QLatin1String("yes");
}

// The archive's summary on stderr. The exit code.
int report_archive(const ArchiveSummary &summary, bool move, int sort_exit, const PhotoFailures &unreachable)
{
    for (const QString &aside : summary.set_aside)
        err_line(QStringLiteral("A damaged journal (no run recorded in it) was set aside as %1.").arg(aside));
    // Photos the scan could not reach fail like the rest: a move must never
    // look complete while one stays on the card.
    const PhotoFailures failed = unreachable + summary.fail;
    // The order decides which message wins: a stopped run is reported as stopped even when some
    // photos were already in the archive. In each case the failed number includes the unreachable
    // photos, so it can be larger than the archive's own count.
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
    // Either path may be empty or name a file that was never written, so only logs found on disk
    // are announced.
    for (const QString &log : {summary.log_json, summary.log_csv}) {
        if (!log.isEmpty() && QFileInfo::exists(log))
            err_line(QStringLiteral("Log: %1").arg(log));
    }
    // The exit codes go from strongest to weakest: an interruption hides a stopped run, and a
    // stopped run hides single failures.
    if (interrupted())
        return EXIT_INTERRUPTED;
    if (summary.not_attempted > 0)
        return EXIT_FAILED;
    // Done needs both stages to be complete. Ten photos copied without a failure still give
    // EXIT_PARTIAL when the sort itself ended with anything but EXIT_DONE.
    return failed.isEmpty() && sort_exit == EXIT_DONE ? EXIT_DONE : EXIT_PARTIAL;
}

int run_archive(const QCommandLineParser &parser, const SortOptions &opt)
{
    // Trimmed first, so a target of spaces alone is refused like a missing one.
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
    Engine engine(session);
    PhotoFailures unreachable;
    // On false, sort_quietly has left the code to exit with in `sort_exit`. On true the value is
    // kept, since a sort that was only partly successful still allows archiving.
    if (!sort_quietly(opt, engine, QStringLiteral("Nothing to archive yet: no photo received a category."), sort_exit,
                      &unreachable))
        return sort_exit;

    const bool include_empty = parser.isSet(QStringLiteral("include-empty"));
    Engine::Questions questions;
    // Never undone from here: the cut-off run gets its log, and Undo keeps its place.
    questions.undo_unfinished = [](const UnfinishedRun &) { return false; };
    // The plan is passed by reference, so the choice about empty photos is written into it before
    // the engine goes on.
    questions.confirm_archive = [&](ArchivePlan &plan) {
        plan.include_empty = include_empty;
        // A copy, or a move with --yes, passes without a question; only a move without --yes gets
        // as far as confirm_move.
        if (!move || yes || confirm_move(int(plan.records.size()), target))
            return true;
        err_line(QStringLiteral("Archive cancelled."));
        return false;
    };
    engine.set_questions(std::move(questions));
    // Owns the connections below: when it is destroyed at the end of the function they are cut, so
    // no handler outlives the locals it refers to.
    QObject context;
    QObject::connect(&engine, &Engine::sig_unfinished_run_logged, &context,
                     [](const UnfinishedRun &run, const QString &log) {
                         err_line(QStringLiteral("An earlier archive run into %1 was interrupted after %2 file actions; "
                                                 "its log is now %3 (\"%4 undo\" reverts it once this run is undone).")
                                      .arg(run.target_root, QString::number(run.entries), log, PROG));
                     });
    ProgressBar bar(QStringLiteral("Archiving"));
    QObject::connect(&engine, &Engine::sig_progress, &context,
                     [&bar](RunKind, int done, int total, const QString &) { bar.update(done, total); });
    // Stays empty until the finished signal arrives, which lets the code after the wait tell a run
    // without a summary from one that archived nothing.
    std::optional<ArchiveSummary> summary;
    QObject::connect(&engine, &Engine::sig_archive_finished, &context,
                     [&](const ArchiveSummary &s, const QString &, const QString &) { summary = s; });
    switch (engine.start_archive(target, move ? ACTION_MOVE : ACTION_COPY)) {
    case Engine::Start::Started: break;
    // Nothing is printed here, because confirm_archive has already said that the archive was
    // cancelled.
    case Engine::Start::Declined: return EXIT_FAILED;
    case Engine::Start::Failed:
        err_line(QStringLiteral("Archive failed: %1").arg(engine.last_error()));
        return EXIT_FAILED;
    default:
        err_line(QStringLiteral("Nothing to archive yet: no photo received a category."));
        return EXIT_FAILED;
    }
    // The locals captured by reference above are used during this wait, so the function must not
    // return before it ends.
    wait_for_run(engine);
    // Ends the progress bar before the report, so that the messages do not land on its line.
    bar.finish();
    if (!summary)
        return EXIT_FAILED;
    // A run that failed as a whole has no log, no success and a first failure of scope Run. It
    // gets one line with the reason instead of a summary with counts; if any of these differs,
    // report_archive lists the failures.
    if (summary->log_json.isEmpty() && summary->ok == 0 && !summary->fail.isEmpty()
        && summary->fail.first().scope == PhotoFailure::Scope::Run) {
        err_line(QStringLiteral("Archive failed: %1").arg(summary->fail.first().reason));
        return EXIT_FAILED;
    }
    return report_archive(*summary, move, sort_exit, unreachable);
}

void add_archive_options(QCommandLineParser &parser)
{
    // The value name makes this option take a value; the three below have none and are plain
    // switches. run_archive looks all four up by these same names, so a rename must be made in
    // both places.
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
    // The command only carries these two functions: the options have to be added to the parser
    // before it parses, and run_archive expects the parsed result.
    c.add_options = add_archive_options;
    c.run = run_archive;
    return c;
}

}  // namespace bw::cli
