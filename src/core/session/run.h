#pragma once

// One run of work on a thread of its own: a sort, an archive, an undo or an
// export. The base holds what every run shares: the thread, the cancel flag,
// progress and log signals, and the boundary that no exception crosses. A
// run's summary travels in its own typed signal, emitted before the thread
// ends; the engine (engine.h) starts runs one at a time and takes their ends.

#include "core/archive/archive.h"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>

namespace bw {

enum class RunKind { None, Sort, Archive, Undo, Export };

class Run : public QThread {
    Q_OBJECT
public:
    ~Run() override;

    RunKind kind() const { return m_kind; }

    // Asks the run to stop; returns at once, from any thread. A file run
    // stops between two files, a sort before its next photo (inference in
    // progress is cut short where the runtime allows).
    void cancel();
    bool cancel_requested() const { return m_cancel.load(); }

signals:
    void sig_progress(int done, int total, const QString &name);
    void sig_log(const QString &text);

protected:
    explicit Run(RunKind kind, QObject *parent = nullptr);

    // The run's work, on its thread. Whatever it throws reaches fail().
    virtual void work() = 0;
    // The summary of a run that failed as a whole; `why` is for the user.
    virtual void fail(const QString &why) = 0;
    // Emits the run's typed summary; called once, last, on the run's thread.
    virtual void report() = 0;
    // After the flag is set, from the cancelling thread: reach what blocks.
    virtual void on_cancel() {}

    // For the plain functions of the core, which take callbacks.
    ProgressFn progress_fn();
    CancelFn cancel_fn() const;

    // Derived destructors call this first: their members must outlive the
    // thread. `cancel_first`: whether to ask the run to stop before waiting.
    void end_thread(bool cancel_first = true);

private:
    void run() final;

    RunKind m_kind;
    std::atomic<bool> m_cancel{false};
};

// The exception being handled, as one line for the user.
QString failure_text_in_flight();

}  // namespace bw

Q_DECLARE_METATYPE(bw::RunKind)
