#pragma once

// The engine runs the work of a sort session: it starts, cancels and reports
// every run (sort, archive, undo, export), one at a time, asks its questions
// through the front end's callbacks, and does the steps before and after a
// run: the unfinished-run rule, dropping photos a move took away, taking back
// those an undo brought back. The window and the command line connect to its
// signals and only display and ask.

#include "core/archive/archive.h"
#include "core/export/exporters.h"
#include "core/session/file_runs.h"
#include "core/session/run.h"
#include "core/session/sort_run.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace bw {

class SortSession;

// What an archive about to start will do, for its confirmation.
struct ArchivePlan {
    QList<PhotoRecord> records;  // as filed
    int empties = 0;             // of `records`, filed Empty (left out unless include_empty)
    QString target;
    QString action;              // ACTION_COPY or ACTION_MOVE
    bool include_empty = false;  // the answer may set it
};

// The archive run an undo would revert.
struct UndoPlan {
    QString log;
    int entries = 0;
    QString action;        // empty when the log does not say
    QString archive_root;  // target/Brushwicked; empty when unknown
};

class Engine : public QObject {
    Q_OBJECT
public:
    // The front end's answers. A question without an answer counts as No.
    struct Questions {
        // The latest archive run was cut off before its logs: true undoes it now,
        // false keeps its files and writes its log.
        std::function<bool(const UnfinishedRun &)> undo_unfinished;
        std::function<bool(ArchivePlan &)> confirm_archive;
        std::function<bool(const UndoPlan &)> confirm_undo;
    };

    enum class Start {
        Started,
        Busy,          // another run goes on
        Nothing,       // nothing to work on (no photos, nothing sorted, no log)
        Declined,      // the question was answered No
        UndoStarted,   // the unfinished-run question started an undo instead
        Failed,        // see last_error()
    };

    explicit Engine(SortSession &session, QObject *parent = nullptr);
    ~Engine() override;

    void set_questions(Questions questions) { m_questions = std::move(questions); }
    SortSession &session() { return m_session; }

    RunKind current() const { return m_kind; }
    bool busy() const { return m_kind != RunKind::None; }
    // The run going on; null when idle.
    Run *run() const { return m_run.data(); }
    // Why the last start failed, for the user.
    QString last_error() const { return m_last_error; }

    Start start_sort();
    Start start_archive(const QString &target, const QString &action);
    // `reopen`: with no task open, the run's source becomes the task afterwards.
    Start start_undo(bool reopen = true);
    Start start_export(const ExportRequest &request);
    // Starts a run made elsewhere (the typed starts above, tests); the engine
    // owns it from now on. False, and the run deleted, while another goes on.
    bool start(Run *run);

    // Runs cut off (crash, power cut) before their logs: the latest may be
    // undone at once (the question decides), the others get their logs, so
    // that Undo keeps its place. UndoStarted, Failed (a log could not be
    // written: nothing else should start) or Started (settled, nothing run).
    Start settle_unfinished_runs();

    // Asks the run going on to stop; returns at once.
    void cancel();
    // Before the front end goes away: cancels the run, waits up to `sort_ms`
    // for a sort and without limit for a file run (they stop between two
    // files); a sort that outlives its wait ends on its own and frees itself.
    void shutdown(int sort_ms);

signals:
    // RunKind::None when the engine becomes idle, after the run's summary.
    void sig_busy_changed(bw::RunKind run);
    void sig_progress(bw::RunKind run, int done, int total, const QString &name);
    void sig_log(const QString &text);
    void sig_backend(const QString &name);
    // An archive run cut off before its logs got them now (`log`, the JSON
    // log written), so that Undo keeps its place.
    void sig_unfinished_run_logged(const bw::UnfinishedRun &run, const QString &log);
    // A photo's result has reached the session.
    void sig_sorted(const QString &path);
    void sig_sort_finished(const bw::SortSummary &summary);
    void sig_archive_finished(const bw::ArchiveSummary &summary, const QString &action, const QString &target);
    void sig_undo_finished(const bw::UndoSummary &summary);
    void sig_export_finished(const bw::ExportSummary &summary);
    // Photos left or joined the task in a run's after-steps.
    void sig_task_changed();

private:
    void wire(Run *run);
    void ended(Run *run);
    void finish_sort(const SortSummary &summary);
    void finish_archive(const ArchiveSummary &summary, const QString &action, const QString &target);
    void finish_undo(const UndoSummary &summary, const std::optional<ScanResult> &rescanned);
    void set_kind(RunKind kind);
    Start start_undo_of(const QString &log, bool reopen);

    SortSession &m_session;
    Questions m_questions;
    QPointer<Run> m_run;
    RunKind m_kind = RunKind::None;
    QString m_last_error;
    // Every run whose thread may still be going, for shutdown.
    QList<QPointer<Run>> m_threads;
    // Entries of the run being undone, read before the undo deletes its log.
    QList<ArchiveLogEntry> m_undo_entries;
    // The source of the run being undone when no task was open; else empty.
    QString m_undo_source;
    // The photos whose results the sort going on has delivered.
    QSet<QString> m_sort_paths;
};

}  // namespace bw
