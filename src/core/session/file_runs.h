#pragma once

// The runs that act on files: archive, undo and export. Each keeps its own
// copy of what it works on, so changes on the GUI thread meanwhile do not
// reach it.

#include "core/archive/archive.h"
#include "core/export/exporters.h"
#include "core/session/run.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

namespace bw {

// Registers the summaries for queued connections; the runs' constructors call it.
void register_file_run_types();

class ArchiveRun final : public Run {
    Q_OBJECT
public:
    ArchiveRun(const QList<PhotoRecord> &records, const QString &target, const QString &action, bool include_empty,
               QObject *parent = nullptr);
    ~ArchiveRun() override;

    QString action() const { return m_action; }
    QString target() const { return m_target; }

signals:
    void sig_finished(const bw::ArchiveSummary &summary);

protected:
    void work() override;
    void fail(const QString &why) override;
    void report() override;

private:
    QList<PhotoRecord> m_records;
    QString m_target;
    QString m_action;
    bool m_include_empty;
    ArchiveSummary m_summary;
};

class UndoRun final : public Run {
    Q_OBJECT
public:
    // Reverts the latest archive run. `rescan`: a folder scanned once the
    // undo is done (the run's source, when no task is open); empty for none.
    explicit UndoRun(const QString &rescan = QString(), QObject *parent = nullptr);
    ~UndoRun() override;

    // The scan of `rescan` after the undo; nullopt without one. Read once the
    // summary has arrived.
    const std::optional<ScanResult> &rescanned() const { return m_rescanned; }

signals:
    void sig_finished(const bw::UndoSummary &summary);

protected:
    void work() override;
    void fail(const QString &why) override;
    void report() override;

private:
    QString m_rescan;
    UndoSummary m_summary;
    std::optional<ScanResult> m_rescanned;
};

struct ExportSummary {
    QString written;  // what was written; empty on failure
    QString error;    // why nothing was written; empty on success
    QString format;
};

class ExportRun final : public Run {
    Q_OBJECT
public:
    // `inputs`: the files the export must never replace (the task's photos).
    ExportRun(QList<ExportPhoto> photos, QList<PhotoRecord> inputs, ExportRequest request, QObject *parent = nullptr);
    ~ExportRun() override;

signals:
    void sig_finished(const bw::ExportSummary &summary);

protected:
    void work() override;
    void fail(const QString &why) override;
    void report() override;

private:
    QList<ExportPhoto> m_photos;
    QList<PhotoRecord> m_inputs;
    ExportRequest m_request;
    ExportSummary m_summary;
};

}  // namespace bw

Q_DECLARE_METATYPE(bw::ArchiveSummary)
Q_DECLARE_METATYPE(bw::UndoSummary)
Q_DECLARE_METATYPE(bw::ExportSummary)
