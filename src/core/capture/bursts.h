#pragma once

// Bursts: the frames one camera takes in quick succession. A trigger fires
// several frames, and the animal may be in only one of them.

#include "core/media/metadata.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace bw {

inline constexpr double BURST_GAP_DEFAULT = 10.0;  // seconds
inline constexpr double BURST_GAP_MAX = 3600.0;

struct BurstInfo {
    int id = 0;     // 1.. in folder, camera and time order; 0 when the photo stands alone
    int frame = 0;  // 1-based position in its burst
    int size = 0;   // frames in the burst (at least 2 when id > 0)
};

// Photos of the same folder and camera whose camera times follow each other
// within gap_seconds form a burst. Photos without a camera time (none, or only
// the file's modification time) never join one. One result per input, in
// input order.
QList<BurstInfo> group_bursts(const QStringList &paths, const QList<PhotoMetadata> &metadata, double gap_seconds);

// The category a burst is filed under: animal over person over vehicle over
// review over empty. Unreadable and unknown ids never win; empty when none counts.
QString strongest_category(const QStringList &categories);

// Every frame of a burst takes its burst's strongest category, except frames
// set by hand and unreadable ones, which keep their own. One per input.
QStringList burst_categories(const QStringList &own, const QList<bool> &manual, const QList<BurstInfo> &bursts);

}  // namespace bw
