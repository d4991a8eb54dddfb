/*
 * Holds the table of categories and decides which of them a photo's detections amount to. The
 * decision runs in stages: no detections or only faint ones give empty, then the strongest sure
 * detection wins unless a pair of vehicles beats it, and when nothing is sure the photo goes to
 * review with the reason. The folder and colour maps and the default floors are derived from the
 * shared table and labels, so they follow a change made there.
 */
#include "core/verdict/categories.h"

#include <algorithm>
#include <cmath>

namespace bw {

const QList<CategoryInfo> &category_table()
{
    static const QList<CategoryInfo> table = {
        {CAT_ANIMAL, QStringLiteral("Animals"), QStringLiteral("tab_animal"), QStringLiteral("A"), QStringLiteral("#57ab5a")},
        {CAT_PERSON, QStringLiteral("People"), QStringLiteral("tab_person"), QStringLiteral("P"), QStringLiteral("#d8a23a")},
        {CAT_VEHICLE, QStringLiteral("Vehicles"), QStringLiteral("tab_vehicle"), QStringLiteral("V"), QStringLiteral("#4c8dff")},
        {CAT_EMPTY, QStringLiteral("Empty"), QStringLiteral("tab_empty"), QStringLiteral("E"), QStringLiteral("#6d7278")},
        {CAT_REVIEW, QStringLiteral("Review"), QStringLiteral("tab_review"), QStringLiteral("?"), QStringLiteral("#e07b39")},
        {CAT_UNREADABLE, QStringLiteral("Unreadable"), QStringLiteral("tab_unreadable"), QStringLiteral("!"),
         QStringLiteral("#8b949e")},
    };
    return table;
}

const CategoryInfo *category_info(const QString &id)
{
    for (const CategoryInfo &row : category_table()) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

namespace {

QHash<QString, QString> column(QString CategoryInfo::*field)
{
    QHash<QString, QString> out;
    for (const CategoryInfo &row : category_table())
        out.insert(row.id, row.*field);
    return out;
}

}  // namespace

// Filled during static initialisation. The table is a function-local static, so it is built on
// this first call, but initialisers of globals in other source files cannot count on these maps
// being ready.
const QHash<QString, QString> CAT_FOLDERS = column(&CategoryInfo::folder);
const QHash<QString, QString> CAT_COLORS = column(&CategoryInfo::color);

double class_sure_min(const QString &label)
{
    if (label == CAT_ANIMAL)
        return 0.55;
    if (label == CAT_PERSON)
        return 0.5;
    if (label == CAT_VEHICLE)
        return 0.55;
    return 0.0;
}

const QHash<QString, double> &coco_floors()
{
    static const QHash<QString, double> floors = [] {
        QHash<QString, double> f;
        for (const QString &label : DET_LABELS)
            f.insert(label, class_sure_min(label));
        return f;
    }();
    return floors;
}

namespace {

// The most confident detection, a NaN never ahead of a number, the first of
// equals; with one of the labels only when `labelled`. Null when there is none.
const Detection *strongest(const Detections &detections, bool labelled)
{
    const Detection *best = nullptr;
    for (const Detection &d : detections) {
        if (labelled && !DET_LABELS.contains(d.label))
            continue;
        // The strict comparison keeps the first of equals. Any comparison with NaN is false, so
        // without the last test a leading NaN would stay best even against 0.9.
        if (!best || d.conf > best->conf || (std::isnan(best->conf) && !std::isnan(d.conf)))
            best = &d;
    }
    return best;
}

// Nothing was sure: why not, told of the strongest detection with a label,
// else of the strongest of all.
Verdict review_verdict(const Detections &detections, double top, double t_sure, const QHash<QString, double> &floors)
{
    Verdict v{CAT_REVIEW, top, {Why::no_label, std::nullopt, 0.0}};
    const Detection *seen = strongest(detections, true);
    if (!seen) {
        // Not null here: classify() has already returned for an empty list, and without the label
        // filter any non-empty list has a strongest entry.
        v.reason.deciding = *strongest(detections, false);
        return v;
    }
    v.reason.deciding = *seen;
    const double floor = floors.value(seen->label, 0.0);
    // The tests run in the order classify() applies them, negated so that a NaN confidence lands
    // here. With t_sure 0.5, an animal at 0.52 passes this one and fails its floor of 0.55, giving
    // below_floor with limit 0.55.
    if (!(seen->conf >= t_sure)) {
        v.reason.why = Why::below_sure;
        v.reason.limit = t_sure;
    } else if (!(seen->conf >= floor)) {
        v.reason.why = Why::below_floor;
        v.reason.limit = floor;
    } else {
        // Sure, so only its size kept it from deciding alone.
        v.reason.why = Why::small_vehicle;
        v.reason.limit = VEHICLE_MIN_AREA;
    }
    return v;
}

}  // namespace

Verdict classify(const Detections &detections, double t_empty, double t_sure)
{
    return classify(detections, t_empty, t_sure, coco_floors());
}

Verdict classify(const Detections &detections, double t_empty, double t_sure, const QHash<QString, double> &floors)
{
    if (detections.isEmpty())
        return {CAT_EMPTY, 0.0, {Why::nothing_seen, std::nullopt, 0.0}};

    const Detection &strongest_of_all = *strongest(detections, false);
    const double top = strongest_of_all.conf;
    // Labels are ignored here, so an unknown label at 0.4 keeps a photo from being empty and sends
    // it to review if nothing else is sure. A confidence equal to t_empty is not empty.
    if (top < t_empty)
        return {CAT_EMPTY, top, {Why::below_empty, strongest_of_all, t_empty}};

    qsizetype best = -1;
    double best_conf = 0.0;
    QList<qsizetype> sure_vehicles;
    for (qsizetype i = 0; i < detections.size(); ++i) {
        const Detection &d = detections[i];
        const double c = d.conf;
        // Written as the positive test so that a NaN confidence is never sure.
        if (!(DET_LABELS.contains(d.label) && c >= t_sure && c >= floors.value(d.label, 0.0)))
            continue;
        if (d.label == CAT_VEHICLE) {
            // Counted before the area test: many small sure cars decide together below.
            sure_vehicles.append(i);
            if (d.area_ratio < VEHICLE_MIN_AREA)
                continue;
        }
        if (c > best_conf) {
            best = i;
            best_conf = c;
        }
    }

    Why why = Why::sure;
    // A pair is only as sure as its second-best member. Small vehicles at 0.8 and 0.7 beat a
    // person at 0.6 and give vehicle with 0.7; a person at 0.75 would keep the decision. Reading
    // index 1 relies on VEHICLE_AGG_MIN_COUNT being at least 2.
    if (sure_vehicles.size() >= VEHICLE_AGG_MIN_COUNT) {
        std::stable_sort(sure_vehicles.begin(), sure_vehicles.end(),
                         [&](qsizetype a, qsizetype b) { return detections[a].conf > detections[b].conf; });
        const qsizetype second = sure_vehicles.at(1);
        if (detections[second].conf > best_conf) {
            best = second;
            best_conf = detections[second].conf;
            why = Why::vehicle_pair;
        }
    }

    if (best < 0)
        return review_verdict(detections, top, t_sure, floors);
    return {detections[best].label, best_conf, {why, detections[best], 0.0}};
}

}  // namespace bw
