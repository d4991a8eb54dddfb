/*
 * Words a verdict's reason for the user and gives each kind of reason a fixed code that does not
 * pass through translation. The wording is put together from the deciding detection and the limit
 * it was measured against, and each case hands on only the parts its message uses.
 */
#include "core/verdict/verdict.h"

#include "core/verdict/categories.h"
#include "core/base/i18n.h"

namespace bw {

QString detection_text(const Detection &d)
{
    // Only known labels have a catalog key; any other label is shown as it stands.
    const QString label = DET_LABELS.contains(d.label) ? bw::tr(QStringLiteral("det_") + d.label) : d.label;
    // Both values go in with one arg() call, so a percent sign in a label is not taken for a
    // placeholder. Two decimals round: 0.549 reads as 0.55.
    return QStringLiteral("%1 %2").arg(label, QString::number(d.conf, 'f', 2));
}

QString reason_text(const Reason &reason)
{
    // Nothing decides when there were no detections, so the optional must be tested before it is
    // read.
    const QString seen = reason.deciding ? detection_text(*reason.deciding) : QString();
    const QString limit = QString::number(reason.limit, 'f', 2);
    switch (reason.why) {
    case Why::none:
        return {};
    case Why::manual:
        return bw::tr(QStringLiteral("why_manual"));
    case Why::nothing_seen:
        return bw::tr(QStringLiteral("why_nothing_seen"));
    case Why::below_empty:
        return bw::tr(QStringLiteral("rev_nothing"), limit);
    case Why::sure:
        return bw::tr(QStringLiteral("rev_decided"), seen);
    case Why::vehicle_pair:
        return bw::tr(QStringLiteral("why_vehicle_pair"), seen);
    case Why::below_sure:
        // The inner text explains the shortfall and becomes the argument of the outer message,
        // which the review reasons share.
        return bw::tr(QStringLiteral("rev_seen"), bw::tr(QStringLiteral("rev_below_sure"), seen, limit));
    case Why::below_floor:
        return bw::tr(QStringLiteral("rev_seen"), bw::tr(QStringLiteral("why_below_floor"), seen, limit));
    case Why::small_vehicle:
        return bw::tr(QStringLiteral("rev_seen"), bw::tr(QStringLiteral("rev_small_vehicle"), seen));
    case Why::no_label:
        return bw::tr(QStringLiteral("rev_seen"), bw::tr(QStringLiteral("why_no_label"), seen));
    }
    return {};
}

QString reason_code(Why why)
{
    switch (why) {
    case Why::none: return {};
    case Why::manual: return QStringLiteral("manual");
    case Why::nothing_seen: return QStringLiteral("nothing_seen");
    case Why::below_empty: return QStringLiteral("below_empty");
    case Why::sure: return QStringLiteral("sure");
    case Why::vehicle_pair: return QStringLiteral("vehicle_pair");
    case Why::below_sure: return QStringLiteral("below_certain");
    case Why::below_floor: return QStringLiteral("below_floor");
    case Why::small_vehicle: return QStringLiteral("small_vehicle");
    case Why::no_label: return QStringLiteral("no_label");
    }
    return {};
}

}  // namespace bw
