#pragma once

// A run that does nothing until it is released, cancelled or its time is up:
// it stands in for a sort, archive or undo wherever a test needs "a run goes on".

#include "core/session/run.h"

#include <QElapsedTimer>

#include <atomic>

namespace bw::test {

class FakeRun final : public Run {
public:
    explicit FakeRun(RunKind kind, QObject *parent = nullptr) : Run(kind, parent) {}
    ~FakeRun() override
    {
        release = true;
        end_thread(false);
    }

    std::atomic<bool> ignore_cancel{false};  // the file in hand takes its time
    std::atomic<bool> release{false};
    int run_ms = -1;  // ends on its own after this long when >= 0
    std::atomic<bool> cancelled{false};

protected:
    void work() override
    {
        QElapsedTimer t;
        t.start();
        while (!release && !(cancel_requested() && !ignore_cancel) && (run_ms < 0 || t.elapsed() < run_ms))
            msleep(5);
    }
    void fail(const QString &) override {}
    void report() override {}
    void on_cancel() override { cancelled = true; }
};

}  // namespace bw::test
