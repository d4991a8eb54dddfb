/*
 * Reduces one photo's detections to a single category with a confidence, and keeps the table from
 * which category folders and colours are looked up. A photo counts as empty when even its best
 * detection stays under t_empty; otherwise the detections that pass both t_sure and their label's
 * floor compete by confidence. When none of them wins, the photo goes to review.
 */
#include "classifier.h"

#include <algorithm>
#include <functional>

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

// The member pointer picks which text of each row becomes the value, so one function serves both
// maps below.
QHash<QString, QString> column(QString CategoryInfo::*field)
{
    QHash<QString, QString> out;
    for (const CategoryInfo &row : category_table())
        out.insert(row.id, row.*field);
    return out;
}

}  // namespace

const QHash<QString, QString> CAT_FOLDERS = column(&CategoryInfo::folder);
const QHash<QString, QString> CAT_COLORS = column(&CategoryInfo::color);

// A label without a floor of its own gets 0.0, which leaves t_sure as its only threshold.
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

std::pair<QString, double> classify(const Detections &detections, double t_empty, double t_sure)
{
    return classify(detections, t_empty, t_sure, coco_floors());
}

std::pair<QString, double> classify(const Detections &detections, double t_empty, double t_sure,
                                    const QHash<QString, double> &floors)
{
    if (detections.isEmpty())
        return {CAT_EMPTY, 0.0};

    // Taken over all detections, also those whose label or size rules them out below, so such a
    // photo can land in review instead of empty.
    double top = detections.first().conf;
    for (const Detection &d : detections)
        top = std::max(top, d.conf);
    if (top < t_empty)
        return {CAT_EMPTY, top};

    QString best_label;
    double best_conf = 0.0;
    QList<double> sure_vehicles;
    for (const Detection &d : detections) {
        const double c = d.conf;
        // Written as the positive test so that a NaN confidence is never sure.
        if (!(DET_LABELS.contains(d.label) && c >= t_sure && c >= floors.value(d.label, 0.0)))
            continue;
        if (d.label == CAT_VEHICLE) {
            // Counted before the area test: many small sure cars decide together below.
            sure_vehicles.append(c);
            if (d.area_ratio < VEHICLE_MIN_AREA)
                continue;
        }
        // The strict test lets the earlier of two equally confident detections keep its place.
        if (c > best_conf) {
            best_label = d.label;
            best_conf = c;
        }
    }

    // The second highest confidence speaks for the group, so one strong car cannot carry it alone.
    // If three cars are enough, 0.9, 0.7 and 0.6 give 0.7, which beats a person at 0.65 but not an
    // animal at 0.8. Reading at(1) needs a minimum count of at least two.
    if (sure_vehicles.size() >= VEHICLE_AGG_MIN_COUNT) {
        std::sort(sure_vehicles.begin(), sure_vehicles.end(), std::greater<double>());
        const double second = sure_vehicles.at(1);
        if (second > best_conf) {
            best_label = CAT_VEHICLE;
            best_conf = second;
        }
    }

    if (best_label.isEmpty())
        return {CAT_REVIEW, top};
    return {best_label, best_conf};
}

}  // namespace bw
