// The window's runs as a whole: which one is going on, the commands it holds
// back, cancelling, and closing the window without leaving a run half way.

#include "core/base/i18n.h"
#include "core/store/thumbcache.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/result_grid.h"
#include "ui/source_panel.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace bw {

namespace {

constexpr int RUN_WAIT_MS = 3000;

}  // namespace

void MainWindow::set_running(RunKind run)
{
    m_run = run;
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
}

WorkerHandle &MainWindow::worker_of(RunKind run)
{
    switch (run) {
    case RunKind::Archive: return m_arch_worker;
    case RunKind::Undo: return m_undo_worker;
    case RunKind::Sort:
    case RunKind::None: break;
    }
    return m_sort_worker;
}

void MainWindow::cancel_work()
{
    for (WorkerHandle *worker : {&m_sort_worker, &m_arch_worker, &m_undo_worker})
        if (worker->running())
            worker->cancel();
    m_btn_cancel->setEnabled(false);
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
    WorkerHandle &worker = worker_of(run);
    if (!worker.running())
        return false;
    // Files are never left half way: the run stops between two files, closes
    // its journal and writes its log; the window stays until then.
    m_stopping_to_quit = true;
    worker.cancel();
    m_btn_cancel->setEnabled(false);
    m_act_cancel->setEnabled(false);
    m_progress->setFormat(bw::tr(QStringLiteral("prog_stopping")));
    connect(worker.thread(), &QThread::finished, this, [this] {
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
    cancel_work();
    m_sort_worker.wait(RUN_WAIT_MS);
    // Archive and undo stop between two files: they are waited for, so that no
    // file is left neither in the archive nor back at its source.
    m_arch_worker.wait(-1);
    m_undo_worker.wait(-1);
    release_lingering_worker(m_sort_worker);

    shutdown_workspace();
    m_workspace_closed = true;
}

void MainWindow::release_lingering_worker(WorkerHandle &worker)
{
    // A worker that outlived its wait must not be destroyed with the window while
    // its thread runs (QThread aborts the process then). It frees itself when its
    // thread ends; until then the application holds it, and destroys it at exit,
    // which waits for the thread, so an archive is never cut off without its log.
    // A sorting worker's share keeps the closed cache alive for its late calls.
    QThread *thread = worker.thread();
    if (!thread || !thread->isRunning())
        return;
    thread->setParent(QCoreApplication::instance());
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->isFinished())
        thread->deleteLater();
}

void MainWindow::shutdown_workspace()
{
    // Grid first (its thumbnail loader uses the cache), then the cache.
    m_mark_retry->stop();
    m_grid->shutdown();
    m_cache->close();
}

}  // namespace bw
