/*
 * Keeps one process-wide hook, atomic so threads may reach it while it is set; null means no call.
 */
#include "core/base/fault_points.h"

#include <atomic>

namespace bw {

namespace {

std::atomic<FaultHook> g_fault_hook{nullptr};

}  // namespace

void set_fault_hook(FaultHook hook)
{
    g_fault_hook.store(hook);
}

void fault_point(const char *point)
{
    if (FaultHook hook = g_fault_hook.load())
        hook(point);
}

}  // namespace bw
