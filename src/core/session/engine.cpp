#include "core/session/engine.h"

#include "core/base/constants.h"
#include "core/session/sort_session.h"

#include <QCoreApplication>

namespace bw {

namespace {

void register_engine_types()
{
    static const bool done = [] {
        qRegisterMetaType<bw::UnfinishedRun>("bw::UnfinishedRun");
        return true;
    }();
    Q_UNUSED(done);
}

constexpr int SHUTDOWN_SORT_WAIT_MS = 3000;

}  // namespace

Engine::Engine(SortSession &session, QObject *parent) : QObject(parent), m_session(session)
{
    register_engine_types();
    register_sort_run_types();
    register_file_run_types();
}

Engine::~Engine()
{
    shutdown(SHUTDOWN_SORT_WAIT_MS);
}

void Engine::set_kind(RunKind kind)
{
    if (m_kind == kind)
        return;
    m_kind = kind;
    emit sig_busy_changed(kind);
}

bool Engine::start(Run *run)
{
    if (!run)
        return false;
    if (busy()) {
        delete run;
        return false;
    }
    run->setParent(this);
    wire(run);
    m_run = run;
    m_threads.removeAll(nullptr);
    m_threads.append(run);
    set_kind(run->kind());
    run->start();
    return true;
}

void Engine::wire(Run *run)
{
    const RunKind kind = run->kind();
    connect(
        run, &Run::sig_progress, this,
        [this, kind](int done, int total, const QString &name) { emit sig_progress(kind, done, total, name); },
        Qt::QueuedConnection);
    connect(run, &Run::sig_log, this, &Engine::sig_log, Qt::QueuedConnection);
    connect(run, &QThread::finished, this, [this, run] { ended(run); }, Qt::QueuedConnection);
}

void Engine::ended(Run *run)
{
    // A run without a typed summary (or one that never sent it) ends here.
    if (m_run == run) {
        m_run.clear();
        set_kind(RunKind::None);
    }
    run->deleteLater();
}

Engine::Start Engine::start_sort()
{
    if (busy())
        return Start::Busy;
    if (m_session.photos().empty())
        return Start::Nothing;
    SortRun *worker = m_session.make_sort_run();
    m_sort_paths.clear();
    connect(worker, &SortRun::sig_backend, this, &Engine::sig_backend, Qt::QueuedConnection);
    // After the session's own connection, so the session has the result.
    connect(
        worker, &SortRun::sig_result, this,
        [this](const QString &path, const QString &, double, const Reason &) {
            m_sort_paths.insert(path);
            emit sig_sorted(path);
        },
        Qt::QueuedConnection);
    connect(worker, &SortRun::sig_finished, this, &Engine::finish_sort, Qt::QueuedConnection);
    return start(worker) ? Start::Started : Start::Busy;
}

void Engine::finish_sort(const SortSummary &summary)
{
    m_run.clear();
    set_kind(RunKind::None);
    m_session.refresh_filing();
    // The worker counts each photo's own verdict; what the user is told must
    // match the tabs and the archive, which follow the burst filing.
    SortSummary filed = summary;
    filed.counts.clear();
    for (const QString &path : std::as_const(m_sort_paths)) {
        const QString shown = m_session.photos().shown_category(path);
        if (!shown.isEmpty())
            filed.counts[shown] += 1;
    }
    m_sort_paths.clear();
    emit sig_sort_finished(filed);
}

Engine::Start Engine::settle_unfinished_runs()
{
    for (const UnfinishedRun &run : find_unfinished_runs()) {
        const bool undo_now = run.entries > 0 && find_latest_log() == std::optional<QString>(run.journal)
                              && m_questions.undo_unfinished && m_questions.undo_unfinished(run);
        if (undo_now)
            return start_undo_of(run.journal, true) == Start::Started ? Start::UndoStarted : Start::Failed;
        try {
            const QString log = finish_run(run.journal);
            if (!log.isEmpty())
                emit sig_unfinished_run_logged(run, log);
        } catch (const SorterError &e) {
            // Archiving on would push the cut-off run out of Undo's reach.
            m_last_error = e.text();
            return Start::Failed;
        }
    }
    return Start::Started;
}

Engine::Start Engine::start_archive(const QString &target, const QString &action)
{
    if (busy())
        return Start::Busy;
    m_last_error.clear();
    const Start settled = settle_unfinished_runs();
    if (settled != Start::Started)
        return settled;
    ArchivePlan plan;
    plan.records = m_session.filed_records();
    if (plan.records.isEmpty())
        return Start::Nothing;
    for (const PhotoRecord &r : std::as_const(plan.records))
        if (r.category == CAT_EMPTY)
            ++plan.empties;
    plan.target = target;
    plan.action = action;
    if (!m_questions.confirm_archive || !m_questions.confirm_archive(plan))
        return Start::Declined;
    auto *run = new ArchiveRun(plan.records, target, action, plan.include_empty);
    connect(
        run, &ArchiveRun::sig_finished, this,
        [this, action, target](const ArchiveSummary &summary) { finish_archive(summary, action, target); },
        Qt::QueuedConnection);
    return start(run) ? Start::Started : Start::Busy;
}

void Engine::finish_archive(const ArchiveSummary &summary, const QString &action, const QString &target)
{
    m_run.clear();
    set_kind(RunKind::None);
    // An undo after the archive means the archive, not the marks before it.
    m_session.forget_last_marks();
    // The photos a move took away leave the task before anyone reads it again.
    if (action == ACTION_MOVE && m_session.drop_moved() > 0)
        emit sig_task_changed();
    emit sig_archive_finished(summary, action, target);
}

Engine::Start Engine::start_undo(bool reopen)
{
    if (busy())
        return Start::Busy;
    m_last_error.clear();
    const std::optional<QString> log = find_latest_log();
    if (!log)
        return Start::Nothing;
    UndoPlan plan;
    plan.log = *log;
    plan.entries = count_log_entries(*log);
    if (const std::optional<ArchiveLog> run = read_archive_log(*log)) {
        plan.action = run->action;
        if (!run->target_root.isEmpty())
            plan.archive_root = join_path(run->target_root, ARCHIVE_ROOT_NAME);
    }
    if (!m_questions.confirm_undo || !m_questions.confirm_undo(plan))
        return Start::Declined;
    return start_undo_of(*log, reopen);
}

Engine::Start Engine::start_undo_of(const QString &log, bool reopen)
{
    if (busy())
        return Start::Busy;
    const std::optional<ArchiveLog> run = read_archive_log(log);
    // In the order undo handles them: placed files, then sources that a move
    // deleted because the archive already held them.
    m_undo_entries = run ? run->entries + run->already : QList<ArchiveLogEntry>();
    // With no task open (a run cut off, undone at start) the task becomes the
    // run's source as it is afterwards, not only the photos that come back.
    m_undo_source = reopen && run && m_session.photos().empty() ? run->source_root : QString();
    auto *undo = new UndoRun(m_undo_source);
    connect(undo, &UndoRun::sig_finished, this, [this, undo](const UndoSummary &summary) {
        finish_undo(summary, undo->rescanned());
    }, Qt::QueuedConnection);
    return start(undo) ? Start::Started : Start::Busy;
}

void Engine::finish_undo(const UndoSummary &summary, const std::optional<ScanResult> &rescanned)
{
    m_run.clear();
    set_kind(RunKind::None);
    const QList<ArchiveLogEntry> entries = std::exchange(m_undo_entries, {});
    const QString source = std::exchange(m_undo_source, {});
    bool changed = m_session.take_back(summary, entries) > 0;
    if (!source.isEmpty() && rescanned)
        changed = m_session.join(rescanned->photos, {source}) || changed;
    if (changed)
        emit sig_task_changed();
    emit sig_undo_finished(summary);
}

Engine::Start Engine::start_export(const ExportRequest &request)
{
    if (busy())
        return Start::Busy;
    m_last_error.clear();
    // No export lists a file that is not there.
    if (m_session.drop_moved() > 0)
        emit sig_task_changed();
    if (m_session.photos().sorted_count() == 0)
        return Start::Nothing;
    ExportRequest full = m_session.complete_request(request);
    auto *run = new ExportRun(m_session.export_photos(), m_session.photos().records(), std::move(full));
    connect(run, &ExportRun::sig_finished, this, [this](const ExportSummary &summary) {
        m_run.clear();
        set_kind(RunKind::None);
        emit sig_export_finished(summary);
    }, Qt::QueuedConnection);
    return start(run) ? Start::Started : Start::Busy;
}

void Engine::cancel()
{
    if (m_run)
        m_run->cancel();
}

void Engine::shutdown(int sort_ms)
{
    for (const QPointer<Run> &run : std::as_const(m_threads)) {
        if (!run || !run->isRunning())
            continue;
        run->cancel();
        // Archive, undo and export stop between two files: they are waited
        // for, so that no file is left half way.
        if (run->kind() == RunKind::Sort)
            run->wait(sort_ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(sort_ms));
        else
            run->wait();
        if (!run->isRunning())
            continue;
        // A run that outlived its wait must not be destroyed with the engine
        // while its thread runs (QThread aborts the process then). It frees
        // itself when its thread ends; until then the application holds it.
        run->disconnect(this);
        run->setParent(QCoreApplication::instance());
        connect(run, &QThread::finished, run, &QObject::deleteLater);
        if (run->isFinished())
            run->deleteLater();
    }
    m_threads.clear();
    m_run.clear();
    if (m_kind != RunKind::None) {
        m_kind = RunKind::None;
    }
}

}  // namespace bw
