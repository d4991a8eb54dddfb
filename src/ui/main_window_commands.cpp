// The window's commands on a sorted task: category by hand, review, archive,
// undo and the results CSV.

#include "core/verdict/categories.h"
#include "core/base/constants.h"
#include "core/base/i18n.h"
#include "core/session/sort_run.h"
#include "core/store/thumbcache.h"
#include "core/media/unreadable_reason.h"
#include "platform/platform.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/result_grid.h"
#include "ui/source_panel.h"

#include <QDir>
#include <QFileInfo>
#include <QProgressBar>
#include <QSet>
#include <QStatusBar>

#include <algorithm>

namespace bw {

namespace {

// Carries out the user's commands on a sorted task and reports how the runs they start have ended.
// Marks go straight to the session, after which the summary and status bar are read from it again.
// Archive, undo and export first check that no other run is going on, then start the engine, and
// their results come back later through the matching finished handlers. Those handlers return the
// window to its idle state before they open a result box. While the close question is open, a
// result is held and the same handler is called again later.
QString hint_title()
{
    return bw::tr(QStringLiteral("dlg_hint"));
}

QString done_title()
{
    return bw::tr(QStringLiteral("dlg_done_title"));
}

}  // namespace

// The session takes the marks first, because the summary and the status bar are computed from its
// photos.
void MainWindow::set_category(const QStringList &paths, const QString &category)
{
    m_session.mark(paths, category);
    update_summary();
    update_statusbar();
    // Damage met while storing the marks set the file aside.
    show_cache_notices();
}

void MainWindow::clear_marks(const QStringList &paths)
{
    m_session.clear_marks(paths);
    update_summary();
    update_statusbar();
    show_cache_notices();
}

// Marks take precedence: the archive run is offered for undo only when the session has no mark
// step left to take back.
void MainWindow::undo_last()
{
    const std::optional<SortSession::MarkStep> &step = m_session.last_marks();
    if (!step) {
        undo_archive();
        return;
    }
    // The step is a reference to the session's own record, so the count is copied now for the
    // message shown after the undo.
    const int n = int(step->before.size());
    // An empty category stands for a step that cleared marks. It has no tab name to look up, so it
    // gets a question of its own.
    const QString text = step->category.isEmpty()
                             ? bw::tr(QStringLiteral("undo_marks_cleared"), n)
                             : bw::tr(QStringLiteral("undo_marks_set"), n, bw::tr(category_info(step->category)->tab_key));
    if (!Dialogs::confirm(this, bw::tr(QStringLiteral("undo_marks_title")), text, QMessageBox::Yes))
        return;
    m_session.undo_last_marks();
    update_summary();
    update_statusbar();
    show_cache_notices();
    statusBar()->showMessage(bw::tr(QStringLiteral("marks_undone"), n), 5000);
}

// Counts photos by the category they are shown under, so a frame filed with its burst counts under
// the burst's category. With always set, zeros are shown too, for instance after a move has taken
// every sorted photo out of the task.
void MainWindow::update_summary(bool always)
{
    const QHash<QString, int> n = m_session.photos().shown_counts();
    if (m_session.photos().sorted_count() == 0 && !always)
        return;  // the scan's line stays until there is something to count
    QString info = bw::tr(QStringLiteral("stat_counts"), n.value(CAT_ANIMAL), n.value(CAT_PERSON),
                          n.value(CAT_VEHICLE), n.value(CAT_EMPTY), n.value(CAT_REVIEW))
                   + QStringLiteral(" · ") + bw::tr(QStringLiteral("stat_unreadable"), n.value(CAT_UNREADABLE));
    // The number of reused results goes on a line above the counts, and only if there were some.
    if (m_last_cached > 0)
        info = bw::tr(QStringLiteral("prog_cached"), m_last_cached) + QLatin1Char('\n') + info;
    m_panel->set_scan_info(info);
}

void MainWindow::open_review(const QString &path)
{
    // A copy of the grid's visible paths: the review steps through this fixed list even if a
    // correction changes what the grid shows.
    QStringList paths = m_grid->visible_paths();
    // A photo that the grid does not show at the moment is put in front, so the index lookup below
    // finds it at 0 instead of returning -1.
    if (!paths.contains(path))
        paths.prepend(path);
    ImageReviewDialog dlg(paths, int(paths.indexOf(path)),
                          [this](const QString &p) { return review_info(p); }, this);
    bool corrected = false;
    // The direct connection stores the mark before the dialog's emit returns, so whatever the
    // dialog reads next through review_info already has the new category.
    connect(
        &dlg, &ImageReviewDialog::sig_reclassified, this,
        [this, &corrected](const QString &p, const QString &category) {
            corrected = true;
            set_category({p}, category);
        },
        Qt::DirectConnection);
    connect(&dlg, &ImageReviewDialog::sig_open_external, this, &MainWindow::open_external);
    connect(&dlg, &ImageReviewDialog::sig_show_in_folder, this, &MainWindow::show_in_folder);
    // Expected to return only once the review is over, since the lines below read the outcome from
    // the dialog and from the flag.
    m_run_review(dlg);
    // The grid goes on where the review ended; a look without a step keeps the selection.
    if (corrected || dlg.current_path() != path)
        m_grid->select_following(paths, dlg.current_path());
}

// The review dialog's data source, called with a path. A photo that is not in the task gives
// nullopt; an unsorted one gives an empty category and a confidence of 0.
std::optional<ReviewInfo> MainWindow::review_info(const QString &path) const
{
    const PhotoRecord *found = m_session.photos().find(path);
    if (!found)
        return std::nullopt;
    const PhotoRecord &r = *found;
    ReviewInfo info;
    info.category = r.category.value_or(QString());
    info.max_conf = r.max_conf.value_or(0.0);
    info.verdict_reason = r.reason;
    info.t_empty = m_session.t_empty();
    // The stored result is looked up only for a photo that has a confidence; for others the list
    // of detections stays empty.
    if (r.max_conf) {
        if (const std::optional<CachedResult> stored = m_session.stored_result(r.path))
            info.detections = stored->detections;
    }
    info.details = capture_details(path);
    info.unreadable_reason = unreadable_reason(path);
    return info;
}

QString MainWindow::unreadable_reason(const QString &path) const
{
    const PhotoRecord *r = m_session.photos().find(path);
    if (!r || !r->category)
        return {};
    const std::optional<CachedResult> stored = m_session.stored_result(path);
    if (!stored)
        return {};
    // A damaged photo sorted by its part read says so until a hand mark decides.
    const bool partial = stored->reason == DAMAGED_PARTIAL_REASON && !m_session.photos().is_manual(path) && !stored->manual;
    // The condition groups as (unreadable or partial) before the question mark, so a partly read
    // photo gives its reason even though it is filed under another category.
    return r->category == CAT_UNREADABLE || partial ? unreadable_reason_text(stored->reason) : QString();
}

// Only a failure is reported here, with the engine's own error text; any other outcome passes
// without a message.
void MainWindow::check_unfinished_runs()
{
    if (m_engine.settle_unfinished_runs() == Engine::Start::Failed)
        Dialogs::warning(this, bw::tr(QStringLiteral("run_unfinished_title")), m_engine.last_error());
}

// The checks run from cheap to final: no other run, something sorted, a target folder chosen. Only
// then are the panel's choices passed on and the engine started.
void MainWindow::archive_results()
{
    if (busy())
        return;
    if (m_session.photos().sorted_count() == 0) {
        Dialogs::information(this, hint_title(), bw::tr(QStringLiteral("arch_nothing")));
        return;
    }
    const QString target = m_panel->target_dir();
    if (target.isEmpty()) {
        Dialogs::warning(this, hint_title(), bw::tr(QStringLiteral("arch_need_dir")));
        return;
    }
    sync_choices();
    const Engine::Start start = m_engine.start_archive(target, m_panel->archive_action());
    // A failure is shown here with the engine's error text; the other outcomes go to started(),
    // which words the case of nothing to archive.
    if (start == Engine::Start::Failed) {
        Dialogs::warning(this, bw::tr(QStringLiteral("run_unfinished_title")), m_engine.last_error());
        return;
    }
    started(start, QStringLiteral("arch_nothing"));
}

// Answers through two channels: the return value says whether to go on, and the tick box is
// written into the plan. The plan is changed even when the answer is No, so a caller must look at
// the return value first.
bool MainWindow::confirm_archive(ArchivePlan &plan)
{
    const bool move = plan.action == ACTION_MOVE;
    MessageRequest box;
    box.parent = this;
    box.icon = move ? MsgIcon::Warning : MsgIcon::Question;
    box.title = bw::tr(QStringLiteral("arch_confirm_title"));
    const qsizetype empties = plan.empties;
    const qsizetype total = plan.records.size();
    // The first text leaves out the Empty photos: of 120 records with 30 empties it names 90, and
    // ticking the box switches to the text with 120.
    box.text = bw::tr(move ? QStringLiteral("arch_confirm_move") : QStringLiteral("arch_confirm_copy"),
                      total - empties, plan.target);
    if (empties > 0)
        box.text += QStringLiteral("\n\n") + bw::tr(QStringLiteral("arch_confirm_empty"), empties);
    // Shows the folder pattern below the target, with a translated placeholder where the category
    // folder goes; the closing slash marks it as a folder.
    const QString dest = join_path(join_path(plan.target, ARCHIVE_ROOT_NAME), bw::tr(QStringLiteral("arch_dest_category")))
                         + QLatin1Char('/');
    const QString dest_line =
        QStringLiteral("\n\n") + bw::tr(QStringLiteral("arch_confirm_dest"), QDir::toNativeSeparators(dest));
    box.text += dest_line;
    // Ticking "also archive Empty" changes the count the box gives.
    if (empties > 0)
        box.checked_text =
            bw::tr(move ? QStringLiteral("arch_confirm_move") : QStringLiteral("arch_confirm_copy"), total, plan.target)
            + QStringLiteral("\n\n") + bw::tr(QStringLiteral("arch_confirm_empty_too"), empties) + dest_line;
    box.check_box_text = bw::tr(QStringLiteral("arch_include_empty"));
    box.check_box_checked = false;
    box.buttons = QMessageBox::Yes | QMessageBox::No;
    // No is the default and the box starts unticked, so pressing Enter by reflex neither starts a
    // run nor adds the Empty photos.
    box.default_button = QMessageBox::No;
    const MessageReply reply = Dialogs::message(box);
    plan.include_empty = reply.checked;
    return reply.button == QMessageBox::Yes;
}

void MainWindow::on_archive_finished(const ArchiveSummary &summary, const QString &action, const QString &target)
{
    Q_UNUSED(action);
    // The order matters: a window that is closed or about to quit drops the summary, and only
    // otherwise may hold_summary keep it. The lambda captures copies, because the references would
    // no longer be valid when the call is repeated.
    if (m_workspace_closed || m_stopping_to_quit
        || hold_summary([this, summary, action, target] { on_archive_finished(summary, action, target); }))
        return;
    // Comes before the box opens, so the commands already match the idle state while the user
    // reads it.
    set_running(RunKind::None);
    m_progress->setFormat(bw::tr(QStringLiteral("prog_idle")));
    m_progress->setValue(0);
    // The summary and the status bar follow the grid before the box is read
    // (the engine has dropped the photos a move took away).
    update_summary(true);
    update_statusbar();

    MessageRequest box;
    box.parent = this;
    box.icon = MsgIcon::Information;
    box.title = done_title();
    // Files counted as already archived get their own wording, which differs between a move and a
    // copy; without them the shorter text is enough.
    if (summary.already > 0)
        box.text = bw::tr(action == ACTION_MOVE ? QStringLiteral("arch_done_already_moved")
                                                : QStringLiteral("arch_done_already"),
                          summary.ok, summary.fail.size(), summary.already, summary.log_csv);
    else
        box.text = bw::tr(QStringLiteral("arch_done"), summary.ok, summary.fail.size(), summary.log_csv);
    // The order fixes the index tested below: opening the folder is 0 and showing the failures is
    // 1. The second button is added only when there are failures, so index 1 implies a list that
    // is not empty.
    box.custom_buttons = {MsgButton{bw::tr(QStringLiteral("btn_open_output")), QMessageBox::ActionRole}};
    if (!summary.fail.isEmpty())
        box.custom_buttons << MsgButton{bw::tr(QStringLiteral("btn_show_failures")), QMessageBox::ActionRole};
    box.buttons = QMessageBox::Ok;
    const int pressed = Dialogs::message(box).custom_index;
    // A warning appears only when an opener is set and reports failure.
    if (pressed == 0 && m_open_folder && !m_open_folder(target))
        Dialogs::warning(this, hint_title(),
                         bw::tr(QStringLiteral("open_folder_failed"), QDir::toNativeSeparators(target)));
    if (pressed == 1) {
        // A box taller than the screen would hide its own button.
        constexpr qsizetype SHOWN = 15;
        // With 20 failures the box lists 15 and says that 5 more are in the log; with 15 or fewer
        // the extra line is left out.
        QString text = failure_texts(summary.fail.mid(0, SHOWN)).join(QLatin1Char('\n'));
        if (summary.fail.size() > SHOWN)
            text += QStringLiteral("\n\n")
                    + bw::tr(QStringLiteral("arch_failures_more"), summary.fail.size() - SHOWN, summary.log_csv);
        Dialogs::warning(this, bw::tr(QStringLiteral("arch_failures_title")), text);
    }
    update_statusbar();
}

void MainWindow::undo_archive()
{
    // Two runs on the same files at once would fight over them.
    if (busy())
        return;
    // Starting is all that happens here; the result arrives in on_undo_finished, and started()
    // reports when there is nothing to undo.
    started(m_engine.start_undo(), QStringLiteral("undo_none"));
}

// Without an archive root in the plan, the question can name only the number of entries; otherwise
// it also names the folder and depends on whether the run moved or copied.
QString MainWindow::undo_question(const UndoPlan &plan) const
{
    if (plan.archive_root.isEmpty())
        return bw::tr(QStringLiteral("undo_confirm"), plan.entries);
    // A copy run's undo deletes files: the question says which ones.
    return bw::tr(plan.action == ACTION_MOVE ? QStringLiteral("undo_confirm_move") : QStringLiteral("undo_confirm_copy"),
                  plan.entries, QDir::toNativeSeparators(plan.archive_root));
}

void MainWindow::on_undo_finished(const UndoSummary &summary)
{
    // The same gate as for an archive run: dropped when closing, held while the close question is
    // open, otherwise shown now.
    if (m_workspace_closed || m_stopping_to_quit || hold_summary([this, summary] { on_undo_finished(summary); }))
        return;
    set_running(RunKind::None);
    m_progress->setFormat(bw::tr(QStringLiteral("prog_idle")));
    m_progress->setValue(0);
    // With no task open before, the task is the run's source now: the box shows it.
    if (m_panel->current_source().isEmpty() && m_session.sources().size() == 1
        && platform::PathInfo(m_session.sources().first()).is_dir())
        m_panel->show_folder(m_session.sources().first());
    // Cancelled between two files: what was not reached stays in the log.
    const int left = summary.remaining - int(summary.failed.size());
    // The failed entries are part of the remaining ones: 7 remaining with 2 failed leaves 5 that
    // were never reached, so the run counts as stopped. Without a log this reading is skipped.
    if (left > 0 && !summary.no_log) {
        Dialogs::information(this, done_title(),
                             bw::tr(QStringLiteral("undo_stopped"), summary.reverted, left));
        return;
    }
    // A run without a log ends here even with failures, and the text gives their number.
    if (summary.failed.isEmpty() || summary.no_log) {
        Dialogs::information(this, done_title(),
                             bw::tr(QStringLiteral("undo_done"), summary.reverted, summary.failed.size()));
        return;
    }
    // What could not be undone stays in the log; the user must see why.
    Dialogs::warning(this, hint_title(),
                     bw::tr(QStringLiteral("undo_partial"), summary.reverted, summary.failed.size(),
                            failure_texts(summary.failed.mid(0, 10)).join(QLatin1Char('\n'))));
}

// The counterpart of export_as with the format fixed: no details are asked for, and an empty path
// from the save dialog ends the command before anything starts.
void MainWindow::export_csv()
{
    if (busy())
        return;
    if (m_session.photos().sorted_count() == 0) {
        Dialogs::information(this, hint_title(), bw::tr(QStringLiteral("exp_nothing")));
        return;
    }
    const QString path = Dialogs::save_file_name(this, bw::tr(QStringLiteral("csv_title")),
                                                 QStringLiteral("brushwick_results.csv"),
                                                 bw::tr(QStringLiteral("csv_filter")));
    if (path.isEmpty())
        return;
    ExportRequest request;
    request.format = FORMAT_CSV;
    request.out_path = path;
    // Read after the dialog has closed, so the run gets the panel's choices as they are at its
    // start.
    sync_choices();
    started(m_engine.start_export(request), QStringLiteral("exp_nothing"));
}

void MainWindow::on_export_finished(const ExportSummary &summary)
{
    if (m_workspace_closed || hold_summary([this, summary] { on_export_finished(summary); }))
        return;
    set_running(RunKind::None);
    // The window is idle again before this test, so a failed export also releases the commands;
    // its error replaces the message with the written count.
    if (!summary.error.isEmpty()) {
        Dialogs::critical(this, hint_title(), summary.error);
        return;
    }
    const QString key = summary.format == FORMAT_CSV ? QStringLiteral("csv_saved") : QStringLiteral("exp_saved");
    Dialogs::information(this, done_title(), bw::tr(key, summary.written));
}

}  // namespace bw
