// The window's side of the runs: it connects to the engine, shows progress,
// holds commands back while a run goes on, and closes without leaving a run
// half way. The engine starts, cancels and ends the runs.

#include "core/base/i18n.h"
#include "core/store/thumbcache.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/result_grid.h"
#include "ui/source_panel.h"

#include <QAction>
#include <QCloseEvent>
#include <QDir>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

namespace bw {

namespace {

constexpr int RUN_WAIT_MS = 3000;

}  // namespace

void MainWindow::connect_engine()
{
    connect(&m_engine, &Engine::sig_busy_changed, this, &MainWindow::set_running);
    connect(&m_engine, &Engine::sig_progress, this,
            [this](RunKind run, int done, int total, const QString &) { on_progress(run, done, total); });
    connect(&m_engine, &Engine::sig_log, this, &MainWindow::show_sort_log);
    connect(&m_engine, &Engine::sig_backend, this, &MainWindow::on_backend);
    connect(&m_engine, &Engine::sig_sort_finished, this, &MainWindow::on_sort_finished);
    connect(&m_engine, &Engine::sig_archive_finished, this, &MainWindow::on_archive_finished);
    connect(&m_engine, &Engine::sig_undo_finished, this, &MainWindow::on_undo_finished);
    connect(&m_engine, &Engine::sig_export_finished, this, &MainWindow::on_export_finished);
    connect(&m_engine, &Engine::sig_task_changed, this, [this] {
        if (m_workspace_closed)
            return;
        refresh_capture_view();
        update_summary(true);
        update_statusbar();
    });
    Engine::Questions questions;
    questions.undo_unfinished = [this](const UnfinishedRun &run) {
        return Dialogs::confirm(this, bw::tr(QStringLiteral("run_unfinished_title")),
                                bw::tr(QStringLiteral("run_unfinished"), QDir::toNativeSeparators(run.target_root),
                                       run.entries));
    };
    questions.confirm_archive = [this](ArchivePlan &plan) { return confirm_archive(plan); };
    questions.confirm_undo = [this](const UndoPlan &plan) {
        return Dialogs::confirm(this, bw::tr(QStringLiteral("dlg_confirm")), undo_question(plan));
    };
    m_engine.set_questions(std::move(questions));
}

void MainWindow::set_running(RunKind run)
{
    const bool running = run != RunKind::None;
    m_btn_start->setEnabled(!running);
    if (!running && m_act_start)
        m_btn_start->setToolTip(shortcut_tooltip(bw::tr(QStringLiteral("tip_start")), m_act_start->shortcut()));
    m_btn_cancel->setEnabled(running);
    // Escape cancels only while something runs; otherwise it belongs to the focused control.
    if (m_act_cancel)
        m_act_cancel->setEnabled(running);
    // Every command that reads or changes the task waits for the run: an export
    // during a sort would mix old and new results, during an archive or undo it
    // would list photos that are on their way.
    QList<QAction *> commands{m_act_start, m_act_scan, m_act_open, m_act_archive, m_act_undo, m_act_export};
    commands << m_export_as_actions;
    for (QAction *act : std::as_const(commands))
        if (act)
            act->setEnabled(!running);
    set_panel_inputs_enabled(!running);
    for (QPushButton *b : {m_btn_archive, m_btn_undo, m_btn_export_csv, m_btn_export_as})
        if (b)
            b->setEnabled(!running);
    // On the window only, so dialogs opened during a run show the normal cursor.
    setCursor(running ? Qt::WaitCursor : Qt::ArrowCursor);
    if (running) {
        m_progress->setValue(0);
        if (run == RunKind::Sort)
            m_progress->setFormat(bw::tr(QStringLiteral("prog_loading_engine")));
    }
}

void MainWindow::on_progress(RunKind run, int done, int total)
{
    if (m_stopping_to_quit)
        return;  // "stopping" stays in sight
    switch (run) {
    case RunKind::Sort: on_sort_progress(done, total, QString()); return;
    case RunKind::Archive:
        m_progress->setValue(int(done * 100.0 / std::max(1, total)));
        m_progress->setFormat(bw::tr(QStringLiteral("prog_archiving"), done, total));
        return;
    case RunKind::Undo:
        m_progress->setValue(int(done * 100.0 / std::max(1, total)));
        m_progress->setFormat(bw::tr(QStringLiteral("prog_undoing"), done, total));
        return;
    case RunKind::Export:
    case RunKind::None: return;
    }
}

void MainWindow::cancel_work()
{
    m_engine.cancel();
    m_btn_cancel->setEnabled(false);
}

bool MainWindow::started(Engine::Start start, const QString &nothing_key)
{
    switch (start) {
    case Engine::Start::Started:
    case Engine::Start::UndoStarted: return true;
    case Engine::Start::Nothing:
        Dialogs::information(this, bw::tr(QStringLiteral("dlg_hint")), bw::tr(nothing_key));
        return false;
    case Engine::Start::Failed:
        Dialogs::warning(this, bw::tr(QStringLiteral("dlg_hint")), m_engine.last_error());
        return false;
    case Engine::Start::Busy:
    case Engine::Start::Declined: return false;
    }
    return false;
}

// ---- close ----

void MainWindow::quit()
{
    close();
}

bool MainWindow::hold_summary(std::function<void()> show)
{
    if (!m_asking_to_close)
        return false;
    m_held_summary = std::move(show);
    return true;
}

bool MainWindow::ask_to_quit(RunKind run)
{
    // A run that ends while the question is open keeps its summary until the answer.
    m_asking_to_close = true;
    const char *key = run == RunKind::Archive ? "dlg_quit_archiving"
                      : run == RunKind::Undo  ? "dlg_quit_undoing"
                                              : "dlg_quit_busy";
    const bool quit = Dialogs::question(this, bw::tr(QStringLiteral("dlg_confirm")), bw::tr(QString::fromLatin1(key)))
                      == QMessageBox::Yes;
    m_asking_to_close = false;
    std::function<void()> held = std::move(m_held_summary);
    m_held_summary = nullptr;
    if (!quit && held)
        held();
    return quit;
}

bool MainWindow::stop_then_close(RunKind run)
{
    Run *worker = m_engine.run();
    if (!worker || worker->kind() != run || !worker->isRunning())
        return false;
    // Files are never left half way: the run stops between two files, closes
    // its journal and writes its log; the window stays until then.
    m_stopping_to_quit = true;
    m_engine.cancel();
    m_btn_cancel->setEnabled(false);
    m_act_cancel->setEnabled(false);
    m_progress->setFormat(bw::tr(QStringLiteral("prog_stopping")));
    connect(worker, &QThread::finished, this, [this] {
        m_force_close = true;
        close();
    });
    return true;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!m_force_close && !m_stopping_to_quit && !confirm_unsaved_marks()) {
        event->ignore();
        return;
    }
    const RunKind run = current_run();
    if (run != RunKind::None && !m_force_close) {
        if (m_stopping_to_quit || !ask_to_quit(run) || (run != RunKind::Sort && stop_then_close(run))) {
            event->ignore();
            return;
        }
    }
    save_settings();
    stop_runs_and_close_workspace();
    QMainWindow::closeEvent(event);
}

void MainWindow::stop_runs_and_close_workspace()
{
    m_workspace_closed = true;
    m_engine.shutdown(RUN_WAIT_MS);
    shutdown_workspace();
}

void MainWindow::shutdown_workspace()
{
    // Grid first (its thumbnail loader uses the cache), then the cache.
    m_mark_retry->stop();
    m_grid->shutdown();
    m_cache->close();
}

}  // namespace bw
