#pragma once

#include "core/verdict/detection.h"
#include "core/verdict/verdict.h"

#include <QColor>
#include <QHash>
#include <QString>
#include <QStringList>

namespace bw {

inline const QString CAT_ANIMAL = QStringLiteral("animal");
inline const QString CAT_PERSON = QStringLiteral("person");
inline const QString CAT_VEHICLE = QStringLiteral("vehicle");
inline const QString CAT_EMPTY = QStringLiteral("empty");
inline const QString CAT_REVIEW = QStringLiteral("review");
inline const QString CAT_UNREADABLE = QStringLiteral("unreadable");
inline const QStringList ALL_CATS = {CAT_ANIMAL, CAT_PERSON, CAT_VEHICLE, CAT_EMPTY, CAT_REVIEW, CAT_UNREADABLE};

inline const QString FILTER_ALL = QStringLiteral("all");
inline const QStringList FILTERS = {FILTER_ALL, CAT_ANIMAL, CAT_PERSON, CAT_VEHICLE, CAT_EMPTY, CAT_REVIEW, CAT_UNREADABLE};

// Categories a user may assign by hand (context menu, review keys).
inline const QStringList MANUAL_CATS = {CAT_ANIMAL, CAT_PERSON, CAT_VEHICLE, CAT_EMPTY};
// The labels a detection can carry, in the one order every model mapping,
// list and table of them follows.
inline const QStringList DET_LABELS = {CAT_ANIMAL, CAT_PERSON, CAT_VEHICLE};

struct CategoryInfo {
    QString id;
    QString folder;    // archive folder name
    QString tab_key;   // catalog key of the tab label
    QString badge;     // badge letter
    QString color;     // "#rrggbb"
};

// The one category table, in ALL_CATS order.
const QList<CategoryInfo> &category_table();
// Row for an id; nullptr for anything that is not a category.
const CategoryInfo *category_info(const QString &id);

extern const QHash<QString, QString> CAT_FOLDERS;
extern const QHash<QString, QString> CAT_COLORS;

inline constexpr double T_EMPTY_DEFAULT = 0.15;
inline constexpr double T_SURE_DEFAULT = 0.5;
inline constexpr double T_MIN = 0.05;
inline constexpr double T_MAX = 0.9;
inline constexpr double VEHICLE_MIN_AREA = 0.03;
inline constexpr int VEHICLE_AGG_MIN_COUNT = 2;
// Per-label floor a sure detection must also reach; 0 for anything else.
double class_sure_min(const QString &label);

// Turns one photo's detections into its category, confidence and the reason,
// with the COCO detector's per-label floors.
Verdict classify(const Detections &detections, double t_empty = T_EMPTY_DEFAULT, double t_sure = T_SURE_DEFAULT);
// The same with the floors of the model that made the detections: label ->
// lowest sure confidence, absent labels have none.
Verdict classify(const Detections &detections, double t_empty, double t_sure, const QHash<QString, double> &floors);
// The floors classify() uses by default.
const QHash<QString, double> &coco_floors();

}  // namespace bw
