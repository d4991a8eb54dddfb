/*
 * Carries out the archive, undo and export runs, each filling its own summary. work() stores the
 * outcome in m_summary, fail() puts the reason for a failure there instead, and report() emits
 * what it holds. The constructors copy or take over their input and register the summary types, so
 * that a queued sig_finished can carry them.
 */
#include "core/session/file_runs.h"

#include "core/base/errors.h"
#include "platform/platform.h"

namespace bw {

void register_file_run_types()
{
    // The static is initialised once, even when threads race to it; later calls register nothing
    // again.
    static const bool done = [] {
        qRegisterMetaType<bw::ArchiveSummary>("bw::ArchiveSummary");
        qRegisterMetaType<bw::UndoSummary>("bw::UndoSummary");
        qRegisterMetaType<bw::ExportSummary>("bw::ExportSummary");
        return true;
    }();
    Q_UNUSED(done);
}

ArchiveRun::ArchiveRun(const QList<PhotoRecord> &records, const QString &target, const QString &action,
                       bool include_empty, QObject *parent)
    : Run(RunKind::Archive, parent), m_target(target), m_action(action), m_include_empty(include_empty)
{
    register_file_run_types();
    m_records.reserve(records.size());
    // Only path and category are taken over; the copies' other fields keep their defaults.
    for (const PhotoRecord &r : records) {
        PhotoRecord copy;
        copy.path = r.path;
        copy.category = r.category;
        m_records << copy;
    }
}

ArchiveRun::~ArchiveRun()
{
    // Has to happen here: work() uses this class's members, which are gone by the time the base
    // destructor runs.
    end_thread();
}

void ArchiveRun::work()
{
    m_summary = archive(m_records, m_target, m_action, m_include_empty, progress_fn(), cancel_fn());
}

void ArchiveRun::fail(const QString &why)
{
    m_summary = ArchiveSummary{};
    m_summary.fail << PhotoFailure::of_run(why);
}

void ArchiveRun::report()
{
    emit sig_finished(m_summary);
}

UndoRun::UndoRun(const QString &rescan, QObject *parent) : Run(RunKind::Undo, parent), m_rescan(rescan)
{
    register_file_run_types();
}

UndoRun::~UndoRun()
{
    // An undo run is never cut off half-way by its owner going away.
    end_thread(false);
}

void UndoRun::work()
{
    m_summary = undo_latest(QString(), progress_fn(), cancel_fn());
    // Scanned after the undo, so that photos it moved back are found; without such a folder
    // m_rescanned stays nullopt.
    if (!m_rescan.isEmpty() && platform::PathInfo(m_rescan).is_dir())
        m_rescanned = scan_paths({m_rescan});
}

void UndoRun::fail(const QString &why)
{
    m_summary = UndoSummary{};
    m_summary.failed << PhotoFailure::of_run(why);
}

void UndoRun::report()
{
    emit sig_finished(m_summary);
}

ExportRun::ExportRun(QList<ExportPhoto> photos, QList<PhotoRecord> inputs, ExportRequest request, QObject *parent)
    : Run(RunKind::Export, parent), m_photos(std::move(photos)), m_inputs(std::move(inputs)),
      m_request(std::move(request))
{
    register_file_run_types();
    // Read from m_request, since `request` has been moved from by now.
    m_summary.format = m_request.format;
}

ExportRun::~ExportRun()
{
    end_thread();
}

void ExportRun::work()
{
    m_summary.written = export_photos_as(m_photos, m_inputs, m_request);
}

void ExportRun::fail(const QString &why)
{
    // The format stays, as only the constructor sets it.
    m_summary.written.clear();
    m_summary.error = why;
}

void ExportRun::report()
{
    emit sig_finished(m_summary);
}

}  // namespace bw
