#pragma once

// Test seam: named points in file actions and decoding where a crash, a kill
// or a vanishing file would leave a distinct state. Production code never sets
// a hook; tests use it to kill, truncate or interrupt exactly there.

namespace bw {

using FaultHook = void (*)(const char *point);
void set_fault_hook(FaultHook hook);
void fault_point(const char *point);

}  // namespace bw
