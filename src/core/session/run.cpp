#include "core/session/run.h"

#include "core/base/errors.h"

#include <exception>

namespace bw {

QString failure_text_in_flight()
{
    try {
        throw;
    } catch (const Error &e) {
        return e.text();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

Run::Run(RunKind kind, QObject *parent) : QThread(parent), m_kind(kind)
{
    static const int id = qRegisterMetaType<bw::RunKind>("bw::RunKind");
    Q_UNUSED(id);
}

Run::~Run()
{
    // Derived classes have ended the thread already (end_thread); this covers
    // a run that never started.
    wait();
}

void Run::cancel()
{
    m_cancel.store(true);
    on_cancel();
}

ProgressFn Run::progress_fn()
{
    return [this](int done, int total, const QString &name) { emit sig_progress(done, total, name); };
}

CancelFn Run::cancel_fn() const
{
    return [this] { return m_cancel.load(); };
}

void Run::end_thread(bool cancel_first)
{
    if (cancel_first)
        cancel();
    wait();
}

void Run::run()
{
    // The thread's boundary: whoever waits for the run's end waits for its
    // summary, so every way out of work() ends in exactly one report.
    try {
        work();
    } catch (...) {
        fail(failure_text_in_flight());
    }
    report();
}

}  // namespace bw
