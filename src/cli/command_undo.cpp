/*
 * Reverts the latest archive run and reports the outcome. The engine reports through a question
 * callback and two signals, which run_undo ties to local variables before it starts the undo. It
 * then waits for the run to end and turns the collected summary into messages and an exit code.
 */
#include "cli/commands.h"
#include "cli/output.h"
#include "core/archive/archive.h"
#include "core/session/engine.h"
#include "core/session/sort_session.h"
#include "cli/sort_run.h"

namespace bw::cli {

namespace {

int run_undo(const QCommandLineParser &, const SortOptions &)
{
    SortSession session;
    Engine engine(session);
    QString log;
    Engine::Questions questions;
    // Agrees at once, without asking the user. The call is also where the log's path is learned,
    // which the closing message about remaining entries needs.
    questions.confirm_undo = [&](const UndoPlan &plan) {
        log = plan.log;
        // One arg() call: a "%1" in the log's path must not take the count.
        err_line(QStringLiteral("Undoing %1 (%2 file actions)").arg(plan.log, QString::number(plan.entries)));
        return true;
    };
    engine.set_questions(std::move(questions));
    // The connections below hang on this object. It is declared after the engine and so destroyed
    // before it, which cuts them while the engine still exists.
    QObject context;
    ProgressBar bar(QStringLiteral("Undoing"));
    QObject::connect(&engine, &Engine::sig_progress, &context,
                     [&bar](RunKind, int done, int total, const QString &) { bar.update(done, total); });
    UndoSummary summary;
    QObject::connect(&engine, &Engine::sig_undo_finished, &context, [&](const UndoSummary &s) { summary = s; });
    if (engine.start_undo(false) == Engine::Start::Nothing) {
        err_line(QStringLiteral("No archive log found in %1.").arg(log_dir()));
        return EXIT_FAILED;
    }
    // The summary is filled by the finished signal, so nothing may read it before this returns.
    wait_for_run(engine);
    bar.finish();
    // A lone failure with run scope and nothing reverted means the undo as a whole failed, so its
    // reason is printed in place of counts.
    if (summary.reverted == 0 && summary.failed.size() == 1 && summary.failed.first().scope == PhotoFailure::Scope::Run) {
        err_line(QStringLiteral("Undo failed: %1").arg(summary.failed.first().reason));
        return EXIT_FAILED;
    }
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
                     .arg(QString::number(summary.remaining), log));
    // Refusals are in the failed list, so an undo with refusals alone also ends as EXIT_PARTIAL.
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
