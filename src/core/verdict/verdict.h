#pragma once

// Why a photo got its category: the rule of classify() that decided, the
// detection it is about and the limit that detection met or missed. Made once
// by classify() and carried with the result, so that the review, the grid and
// the exports say the same thing and never work it out again.

#include "core/verdict/detection.h"

#include <QMetaType>
#include <QString>

#include <optional>

namespace bw {

enum class Why {
    none,           // no verdict: no result yet, an unreadable file
    manual,         // set by hand
    nothing_seen,   // Empty: no detection at all
    below_empty,    // Empty: the strongest detection is under the empty threshold
    sure,           // the deciding detection reached the certain threshold and its label's floor
    vehicle_pair,   // Vehicle: two or more sure vehicles, small ones counted; the second strongest decides
    below_sure,     // Review: the strongest labelled detection is under the certain threshold
    below_floor,    // Review: it reached the certain threshold, not its label's floor
    small_vehicle,  // Review: it is a sure vehicle too small to count alone
    no_label,       // Review: no detection has one of the three labels
};

struct Reason {
    Why why = Why::none;
    // The detection the reason is about; none when nothing was seen.
    std::optional<Detection> deciding;
    // What `deciding` was measured against: the empty or certain threshold,
    // the label's floor, the least area of a vehicle; 0 otherwise.
    double limit = 0.0;
};

struct Verdict {
    QString category;
    double conf = 0.0;
    Reason reason;
};

// "animal 0.87": the label in the program's language and the confidence.
QString detection_text(const Detection &d);

// The reason for people, in the program's language: "Decided by animal 0.87",
// "Seen: animal 0.60 — below this model's floor for animal (0.70)". Empty for
// Why::none.
QString reason_text(const Reason &reason);
// A stable token for files: "sure", "below_floor"; empty for Why::none.
QString reason_code(Why why);

}  // namespace bw

Q_DECLARE_METATYPE(bw::Reason)
