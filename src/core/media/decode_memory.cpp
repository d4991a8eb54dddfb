/*
 * Keeps one process-wide count of the bytes that running decodes have claimed, and makes a decode
 * wait while its claim does not fit. take adds a share and the destructor returns it and wakes the
 * waiters, all under one mutex.
 */
#include "core/media/decode_memory.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace bw {

namespace {

struct Pool {
    std::mutex mutex;
    std::condition_variable freed;
    qint64 budget = DECODE_MEMORY_BUDGET;
    qint64 used = 0;
    qint64 peak = 0;
};

Pool &pool()
{
    static Pool p;
    return p;
}

}  // namespace

DecodeMemoryShare::~DecodeMemoryShare()
{
    if (m_bytes == 0)
        return;
    Pool &p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.used -= m_bytes;
    }
    // Wakes all, since waiters ask for different amounts and a small one may fit where a large one
    // does not.
    p.freed.notify_all();
}

bool DecodeMemoryShare::take(qint64 bytes, const std::function<bool()> *cancelled)
{
    Q_ASSERT(m_bytes == 0);
    Pool &p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    // With a budget of 448 and 300 in use, a claim of 200 waits until use falls to 248 or less.
    while (p.used > 0 && p.used + bytes > p.budget) {
        // Runs with the mutex held, so the callback must not call back into these functions.
        if (cancelled && *cancelled && (*cancelled)())
            return false;
        // Woken when a share goes; the timeout only lets a cancel through.
        p.freed.wait_for(lock, std::chrono::milliseconds(50));
    }
    p.used += bytes;
    p.peak = std::max(p.peak, p.used);
    m_bytes = bytes;
    return true;
}

qint64 decode_memory_budget()
{
    std::lock_guard<std::mutex> lock(pool().mutex);
    return pool().budget;
}

void set_decode_memory_budget(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(pool().mutex);
    pool().budget = bytes;
    // The peak restarts from the shares still held, not from zero.
    pool().peak = pool().used;
}

qint64 decode_memory_in_use()
{
    std::lock_guard<std::mutex> lock(pool().mutex);
    return pool().used;
}

qint64 decode_memory_peak()
{
    std::lock_guard<std::mutex> lock(pool().mutex);
    return pool().peak;
}

}  // namespace bw
