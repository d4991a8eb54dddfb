#pragma once

// Archive and undo runs on their own threads. Both report only through signals,
// which reach the GUI thread queued and in the order of emission.

#include "core/scanner.h"
#include "core/sorter.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>

Q_DECLARE_METATYPE(bw::ArchiveSummary)
Q_DECLARE_METATYPE(bw::UndoSummary)

namespace bw {

// Registers ArchiveSummary and UndoSummary for queued connections; the worker
// constructors call it, so callers rarely need to.
void register_file_worker_types();

class ArchiveWorker : public QThread {
    Q_OBJECT
public:
    // Keeps its own copy of each record's path and category, so reclassifying
    // on the GUI thread during the run does not reach it.
    ArchiveWorker(const QList<PhotoRecord> &records, const QString &target, const QString &action,
                  bool include_empty, QObject *parent = nullptr);
    ~ArchiveWorker() override;

    // Stops the run before its next photo; the logs are still written.
    void cancel();

signals:
    void sig_progress(int done, int total, const QString &name);
    void sig_finished(const bw::ArchiveSummary &summary);

protected:
    void run() override;

private:
    QList<PhotoRecord> m_records;
    QString m_target;
    QString m_action;
    bool m_include_empty;
    std::atomic<bool> m_cancel{false};
};

class UndoWorker : public QThread {
    Q_OBJECT
public:
    explicit UndoWorker(QObject *parent = nullptr);
    ~UndoWorker() override;

signals:
    void sig_progress(int done, int total, const QString &name);
    void sig_finished(const bw::UndoSummary &summary);

protected:
    void run() override;
};

}  // namespace bw
