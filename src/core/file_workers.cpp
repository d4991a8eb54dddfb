/*
 * Runs archive() and undo_latest() on worker threads and turns their callbacks and results into
 * signals. Each run() emits sig_finished once as its last step, whether the call returned or
 * threw, so a receiver needs no separate error path. Failures of the run as a whole arrive as one
 * entry in an otherwise default summary.
 */
#include "core/file_workers.h"

namespace bw {

void register_file_worker_types()
{
    qRegisterMetaType<bw::ArchiveSummary>("bw::ArchiveSummary");
    qRegisterMetaType<bw::UndoSummary>("bw::UndoSummary");
}

ArchiveWorker::ArchiveWorker(const QList<PhotoRecord> &records, const QString &target, const QString &action,
                             bool include_empty, QObject *parent)
    : QThread(parent), m_target(target), m_action(action), m_include_empty(include_empty)
{
    register_file_worker_types();
    m_records.reserve(records.size());
    // Only path and category are carried over; the other fields of each copy keep their defaults,
    // so archive() cannot rely on them here.
    for (const PhotoRecord &r : records) {
        PhotoRecord copy;
        copy.path = r.path;
        copy.category = r.category;
        m_records << copy;
    }
}

ArchiveWorker::~ArchiveWorker()
{
    // The flag must be set before wait(), or destruction would last for the whole remaining run.
    // The wait itself is needed because run() uses members and Qt aborts when a running QThread is
    // destroyed.
    cancel();
    wait();
}

void ArchiveWorker::cancel()
{
    // Nothing sets the flag back to false, so a cancelled worker cannot be started again for a
    // full run.
    m_cancel.store(true);
}

void ArchiveWorker::run()
{
    ArchiveSummary summary;
    try {
        summary = archive(
            m_records, m_target, m_action, m_include_empty,
            [this](int done, int total, const QString &name) { emit sig_progress(done, total, name); },
            [this] { return m_cancel.load(); });
    } catch (const Error &e) {
        summary = ArchiveSummary{};
        summary.fail << PhotoFailure::of_run(e.text());
    } catch (const std::exception &e) {
        summary = ArchiveSummary{};
        summary.fail << PhotoFailure::of_run(QString::fromUtf8(e.what()));
    } catch (...) {
        // The thread's boundary: the window waits for sig_finished.
        summary = ArchiveSummary{};
        summary.fail << PhotoFailure::of_run(QStringLiteral("unknown error"));
    }
    // Emitted while the thread is still running, so a receiver that deletes the worker may block
    // briefly in its destructor.
    emit sig_finished(summary);
}

UndoWorker::UndoWorker(QObject *parent) : QThread(parent)
{
    register_file_worker_types();
}

UndoWorker::~UndoWorker()
{
    // An undo run is never cut off half-way.
    wait();
}

void UndoWorker::run()
{
    UndoSummary summary;
    try {
        summary = undo_latest(QString(), [this](int done, int total, const QString &name) {
            emit sig_progress(done, total, name);
        });
    } catch (const Error &e) {
        summary = UndoSummary{};
        summary.failed << PhotoFailure::of_run(e.text());
    } catch (const std::exception &e) {
        summary = UndoSummary{};
        summary.failed << PhotoFailure::of_run(QString::fromUtf8(e.what()));
    } catch (...) {
        // The thread's boundary: the window waits for sig_finished.
        summary = UndoSummary{};
        summary.failed << PhotoFailure::of_run(QStringLiteral("unknown error"));
    }
    emit sig_finished(summary);
}

}  // namespace bw
