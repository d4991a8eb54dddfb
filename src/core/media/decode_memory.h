#pragma once

// The memory that decodes in progress may hold together, whatever the number
// of decoding threads: each decode estimates what it will hold from the
// file's header and takes that share before the first pixel.

#include <QtGlobal>

#include <functional>

namespace bw {

// Shares of all decodes together stay within this; a single decode that
// needs more is refused.
inline constexpr qint64 DECODE_MEMORY_BUDGET = 448LL * 1024 * 1024;

// The budget in force: DECODE_MEMORY_BUDGET unless a test or a bench set
// another (before any decode starts).
qint64 decode_memory_budget();
void set_decode_memory_budget(qint64 bytes);

class DecodeMemoryShare {
public:
    DecodeMemoryShare() = default;
    ~DecodeMemoryShare();
    DecodeMemoryShare(const DecodeMemoryShare &) = delete;
    DecodeMemoryShare &operator=(const DecodeMemoryShare &) = delete;

    // Waits until `bytes` fit beside the shares of other decodes (a decode
    // alone always fits); false, holding nothing, when `cancelled` returned
    // true meanwhile. Once per share, before the decode holds anything else:
    // two decodes that each held part and waited for more would wait forever.
    bool take(qint64 bytes, const std::function<bool()> *cancelled = nullptr);
    qint64 bytes() const { return m_bytes; }

private:
    qint64 m_bytes = 0;
};

// Bytes held by all shares now, and the most held at once since the budget
// was last set (for the benches and tests that check the bound).
qint64 decode_memory_in_use();
qint64 decode_memory_peak();

}  // namespace bw
