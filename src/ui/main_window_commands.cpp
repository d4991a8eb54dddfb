// The window's commands on a sorted task: category by hand, review, archive,
// undo and the results CSV.

#include "core/verdict/categories.h"
#include "core/base/constants.h"
#include "core/base/i18n.h"
#include "core/session/tasks.h"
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

QString hint_title()
{
    return bw::tr(QStringLiteral("dlg_hint"));
}

QString done_title()
{
    return bw::tr(QStringLiteral("dlg_done_title"));
}

}  // namespace

void MainWindow::set_category(const QStringList &paths, const QString &category)
{
    m_session.mark(paths, category);
    update_summary();
    update_statusbar();
    // Damage met while storing the marks set the file aside.
    show_cache_notices();
}

void MainWindow::update_summary(bool always)
{
    const QHash<QString, int> n = m_session.photos().counts();
    if (m_session.photos().sorted_count() == 0 && !always)
        return;  // the scan's line stays until there is something to count
    QString info = bw::tr(QStringLiteral("stat_counts"), n.value(CAT_ANIMAL), n.value(CAT_PERSON),
                          n.value(CAT_VEHICLE), n.value(CAT_EMPTY), n.value(CAT_REVIEW))
                   + QStringLiteral(" · ") + bw::tr(QStringLiteral("stat_unreadable"), n.value(CAT_UNREADABLE));
    if (m_last_cached > 0)
        info = bw::tr(QStringLiteral("prog_cached"), m_last_cached) + QLatin1Char('\n') + info;
    m_panel->set_scan_info(info);
}

void MainWindow::open_review(const QString &path)
{
    QStringList paths = m_grid->visible_paths();
    if (!paths.contains(path))
        paths.prepend(path);
    ImageReviewDialog dlg(paths, int(paths.indexOf(path)),
                          [this](const QString &p) { return review_info(p); }, this);
    bool corrected = false;
    connect(
        &dlg, &ImageReviewDialog::sig_reclassified, this,
        [this, &corrected](const QString &p, const QString &category) {
            corrected = true;
            set_category({p}, category);
        },
        Qt::DirectConnection);
    m_run_review(dlg);
    // The grid goes on where the review ended; a look without a step keeps the selection.
    if (corrected || dlg.current_path() != path)
        m_grid->select_following(paths, dlg.current_path());
}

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
    info.t_empty = m_panel->t_empty();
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
    if (!r || r->category != CAT_UNREADABLE)
        return {};
    const std::optional<CachedResult> stored = m_session.stored_result(path);
    return stored ? unreadable_reason_text(stored->reason) : QString();
}

void MainWindow::check_unfinished_runs()
{
    for (const UnfinishedRun &run : find_unfinished_runs()) {
        const bool undo_now = run.entries > 0 && !m_undo_worker.running()
                              && find_latest_log() == std::optional<QString>(run.journal)
                              && Dialogs::confirm(this, bw::tr(QStringLiteral("run_unfinished_title")),
                                                  bw::tr(QStringLiteral("run_unfinished"),
                                                         QDir::toNativeSeparators(run.target_root), run.entries));
        if (undo_now) {
            start_undo(run.journal);
            return;
        }
        try {
            finish_run(run.journal);
        } catch (const SorterError &e) {
            Dialogs::warning(this, bw::tr(QStringLiteral("run_unfinished_title")), e.text());
        }
    }
}

void MainWindow::archive_results()
{
    if (busy())
        return;
    // A run cut off earlier must keep its place for Undo before a new one starts.
    check_unfinished_runs();
    if (busy())
        return;
    const QList<PhotoRecord> records = m_session.filed_records();
    if (records.isEmpty()) {
        Dialogs::information(this, hint_title(), bw::tr(QStringLiteral("arch_nothing")));
        return;
    }
    const QString target = m_panel->target_dir();
    if (target.isEmpty()) {
        Dialogs::warning(this, hint_title(), bw::tr(QStringLiteral("arch_need_dir")));
        return;
    }
    const QString action = m_panel->archive_action();
    bool include_empty = false;
    if (!confirm_archive(records, target, action, include_empty))
        return;

    set_running(RunKind::Archive);
    m_progress->setValue(0);

    auto *worker = new ArchiveWorker(records, target, action, include_empty, this);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(
        worker, &ArchiveWorker::sig_progress, this,
        [this](int done, int total, const QString &) {
            if (m_stopping_to_quit)
                return;  // "stopping" stays in sight
            m_progress->setValue(int(done * 100.0 / std::max(1, total)));
            m_progress->setFormat(bw::tr(QStringLiteral("prog_archiving"), done, total));
        },
        Qt::QueuedConnection);
    connect(
        worker, &ArchiveWorker::sig_finished, this,
        [this, action, target](const ArchiveSummary &summary) { on_archive_finished(summary, action, target); },
        Qt::QueuedConnection);
    m_arch_worker.reset(worker);
    worker->start();
}

bool MainWindow::confirm_archive(const QList<PhotoRecord> &records, const QString &target, const QString &action,
                                 bool &include_empty)
{
    const bool move = action == ACTION_MOVE;
    MessageRequest box;
    box.parent = this;
    box.icon = move ? MsgIcon::Warning : MsgIcon::Question;
    box.title = bw::tr(QStringLiteral("arch_confirm_title"));
    qsizetype empties = 0;
    for (const PhotoRecord &r : records)
        if (*r.category == CAT_EMPTY)
            ++empties;
    box.text = bw::tr(move ? QStringLiteral("arch_confirm_move") : QStringLiteral("arch_confirm_copy"),
                      records.size() - empties, target);
    if (empties > 0)
        box.text += QStringLiteral("\n\n") + bw::tr(QStringLiteral("arch_confirm_empty"), empties);
    const QString dest = join_path(join_path(target, ARCHIVE_ROOT_NAME), bw::tr(QStringLiteral("arch_dest_category")))
                         + QLatin1Char('/');
    const QString dest_line =
        QStringLiteral("\n\n") + bw::tr(QStringLiteral("arch_confirm_dest"), QDir::toNativeSeparators(dest));
    box.text += dest_line;
    // Ticking "also archive Empty" changes the count the box gives.
    if (empties > 0)
        box.checked_text =
            bw::tr(move ? QStringLiteral("arch_confirm_move") : QStringLiteral("arch_confirm_copy"), records.size(), target)
            + QStringLiteral("\n\n") + bw::tr(QStringLiteral("arch_confirm_empty_too"), empties) + dest_line;
    box.check_box_text = bw::tr(QStringLiteral("arch_include_empty"));
    box.check_box_checked = false;
    box.buttons = QMessageBox::Yes | QMessageBox::No;
    box.default_button = QMessageBox::No;
    const MessageReply reply = Dialogs::message(box);
    include_empty = reply.checked;
    return reply.button == QMessageBox::Yes;
}

void MainWindow::on_archive_finished(const ArchiveSummary &summary, const QString &action, const QString &target)
{
    if (m_workspace_closed || m_stopping_to_quit
        || hold_summary([this, summary, action, target] { on_archive_finished(summary, action, target); }))
        return;
    set_running(RunKind::None);
    m_progress->setFormat(bw::tr(QStringLiteral("prog_idle")));
    m_progress->setValue(0);

    // The summary and the status bar follow the grid before the box is read.
    if (action == ACTION_MOVE) {
        if (m_session.drop_moved() > 0)
            refresh_capture_view();
        update_summary(true);
    }
    update_statusbar();

    MessageRequest box;
    box.parent = this;
    box.icon = MsgIcon::Information;
    box.title = done_title();
    box.text = bw::tr(QStringLiteral("arch_done"), summary.ok, summary.fail.size(), summary.log_csv);
    box.custom_buttons = {MsgButton{bw::tr(QStringLiteral("btn_open_output")), QMessageBox::ActionRole}};
    box.buttons = QMessageBox::Ok;
    if (Dialogs::message(box).custom_index == 0 && m_open_folder && !m_open_folder(target))
        Dialogs::warning(this, hint_title(),
                         bw::tr(QStringLiteral("open_folder_failed"), QDir::toNativeSeparators(target)));
    update_statusbar();
}

void MainWindow::undo_archive()
{
    // Two runs on the same files at once would fight over them.
    if (busy())
        return;
    const std::optional<QString> log = find_latest_log();
    if (!log) {
        Dialogs::information(this, hint_title(), bw::tr(QStringLiteral("undo_none")));
        return;
    }
    if (!Dialogs::confirm(this, bw::tr(QStringLiteral("dlg_confirm")), undo_question(*log)))
        return;
    start_undo(*log);
}

QString MainWindow::undo_question(const QString &log) const
{
    const int n = count_log_entries(log);
    const std::optional<ArchiveLog> run = read_archive_log(log);
    if (!run || run->target_root.isEmpty())
        return bw::tr(QStringLiteral("undo_confirm"), n);
    const QString archive = QDir::toNativeSeparators(join_path(run->target_root, ARCHIVE_ROOT_NAME));
    // A copy run's undo deletes files: the question says which ones.
    return bw::tr(run->action == ACTION_MOVE ? QStringLiteral("undo_confirm_move") : QStringLiteral("undo_confirm_copy"),
                  n, archive);
}

void MainWindow::start_undo(const QString &log)
{
    const std::optional<ArchiveLog> run = read_archive_log(log);
    m_undo_entries = run ? run->entries : QList<ArchiveLogEntry>();
    // With no task open (a run cut off, undone at start) the task becomes the
    // run's source as it is afterwards, not only the photos that come back.
    m_undo_source = run && m_session.photos().empty() ? run->source_root : QString();
    auto *worker = new UndoWorker(this);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(
        worker, &UndoWorker::sig_progress, this,
        [this](int done, int total, const QString &) {
            if (m_stopping_to_quit)
                return;
            m_progress->setValue(int(done * 100.0 / std::max(1, total)));
            m_progress->setFormat(bw::tr(QStringLiteral("prog_undoing"), done, total));
        },
        Qt::QueuedConnection);
    connect(worker, &UndoWorker::sig_finished, this, &MainWindow::on_undo_finished, Qt::QueuedConnection);
    m_undo_worker.reset(worker);
    set_running(RunKind::Undo);
    m_progress->setValue(0);
    worker->start();
}

void MainWindow::take_back_restored(const UndoSummary &summary)
{
    const QList<ArchiveLogEntry> entries = std::exchange(m_undo_entries, {});
    const QString source = std::exchange(m_undo_source, {});
    bool joined = m_session.take_back(summary, entries) > 0;
    if (!source.isEmpty() && platform::PathInfo(source).is_dir()) {
        if (const std::optional<ScanResult> scan = scan_off_thread({source}))
            joined = m_session.join(scan->photos, {source}) || joined;
        if (m_panel->current_source().isEmpty())
            m_panel->show_folder(source);
    }
    if (!joined)
        return;
    refresh_capture_view();
    update_summary();
    update_statusbar();
}

void MainWindow::on_undo_finished(const UndoSummary &summary)
{
    if (m_workspace_closed || m_stopping_to_quit || hold_summary([this, summary] { on_undo_finished(summary); }))
        return;
    set_running(RunKind::None);
    m_progress->setFormat(bw::tr(QStringLiteral("prog_idle")));
    m_progress->setValue(0);
    take_back_restored(summary);
    // Cancelled between two files: what was not reached stays in the log.
    const int left = summary.remaining - int(summary.failed.size());
    if (left > 0 && !summary.no_log) {
        Dialogs::information(this, done_title(),
                             bw::tr(QStringLiteral("undo_stopped"), summary.reverted, left));
        return;
    }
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

void MainWindow::export_csv()
{
    if (busy())
        return;
    const QList<PhotoRecord> records = m_session.filed_records();
    if (records.isEmpty()) {
        Dialogs::information(this, hint_title(), bw::tr(QStringLiteral("arch_nothing")));
        return;
    }
    const QString path = Dialogs::save_file_name(this, bw::tr(QStringLiteral("csv_title")),
                                                 QStringLiteral("brushwick_results.csv"),
                                                 bw::tr(QStringLiteral("csv_filter")));
    if (path.isEmpty())
        return;
    try {
        bw::export_csv(records, path);
    } catch (const ExportError &e) {
        Dialogs::critical(this, hint_title(), e.text());
        return;
    }
    Dialogs::information(this, done_title(), bw::tr(QStringLiteral("csv_saved"), path));
}

}  // namespace bw
