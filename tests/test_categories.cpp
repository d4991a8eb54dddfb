/*
 * Checks that detections with a label, a confidence and an area ratio lead to the right category
 * and to the right explanation. Rows write the detections as short text, parse() turns that text
 * into a list, and classify() is run on the list with the two thresholds and, in one test, a set
 * of class floors. The verdict is compared with the category, confidence, reason, deciding
 * detection and limit of the row. Separate tests hold the wording of the reasons, the floors and
 * the table of categories to fixed values, so a changed threshold, folder name or sentence fails
 * here.
 */
#include "core/verdict/categories.h"
#include "core/base/i18n.h"

#include <QRegularExpression>
#include <QTest>

#include <cmath>
#include <limits>

using namespace bw;

namespace {

// "vehicle 0.90 0.02; animal 0.70": label, confidence, optional area ratio.
// A confidence ending in "f" is a single-precision detector value widened to
// double, the way real detections arrive; "nan" is a NaN confidence.
Detections parse(const QString &text)
{
    // Empty parts are skipped, so an empty text gives an empty list; the "no detections" row
    // relies on that.
    Detections out;
    const QStringList items = text.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &item : items) {
        // simplified() drops the blank left after each ";", so the label is field 0. Every item
        // needs at least a label and a confidence, because fields 0 and 1 are read without a size
        // check.
        const QStringList f = item.simplified().split(QLatin1Char(' '));
        Detection d;
        // Fields are separated by blanks, so an empty label cannot be written directly; "-" stands
        // for it.
        d.label = f.at(0) == QLatin1String("-") ? QString() : f.at(0);
        QString conf = f.at(1);
        // The "f" suffix matters at a limit: 0.55f widens to about 0.55000001, just above 0.55,
        // while 0.53f widens to about 0.52999997, just under 0.53.
        if (conf == QLatin1String("nan"))
            d.conf = std::numeric_limits<double>::quiet_NaN();
        else if (conf.endsWith(QLatin1Char('f')))
            d.conf = double(conf.chopped(1).toFloat());
        else
            d.conf = conf.toDouble();
        // Without a third field the area keeps the default of Detection, which the "missing area"
        // row expects to pass the minimum.
        if (f.size() > 2)
            d.area_ratio = f.at(2).toDouble();
        out.append(d);
    }
    return out;
}

}  // namespace

// Qt Test runs each slot once for every row of the slot with the same name plus "_data", or just
// once where there is none. A new test must be a private slot to be found.
class TestClassifier : public QObject {
    Q_OBJECT
private slots:
    // Every rule of classify: the category, the confidence, why, the detection
    // the reason is about (its index; -1 for none) and the limit it met or missed.
    void classify_cases_data()
    {
        // The values of a row must follow these columns in order and type: a limit is written 0.0
        // and not 0, since an int does not fit a double column. QFETCH later looks the columns up
        // by these names.
        QTest::addColumn<QString>("detections");
        QTest::addColumn<double>("t_empty");
        QTest::addColumn<double>("t_sure");
        QTest::addColumn<QString>("category");
        QTest::addColumn<double>("conf");
        QTest::addColumn<QString>("why");
        QTest::addColumn<int>("deciding");
        QTest::addColumn<double>("limit");

        const double te = T_EMPTY_DEFAULT;
        const double ts = T_SURE_DEFAULT;
        // Empty threshold
        QTest::newRow("no detections") << "" << te << ts << CAT_EMPTY << 0.0 << "nothing_seen" << -1 << 0.0;
        QTest::newRow("weak only") << "person 0.10" << te << ts << CAT_EMPTY << 0.10 << "below_empty" << 0 << te;
        // The empty test is strict: 0.15 is not below 0.15, so the photo goes on to the certainty
        // test and fails there against 0.50.
        QTest::newRow("top equal to t_empty is not empty")
            << "person 0.15" << te << ts << CAT_REVIEW << 0.15 << "below_certain" << 0 << ts;
        // The strongest detection of any label counts: 0.25 at index 1 is under 0.30, so the
        // person is named and not the first entry.
        QTest::newRow("raised t_empty uses top of all")
            << "animal 0.20; person 0.25" << 0.30 << ts << CAT_EMPTY << 0.25 << "below_empty" << 1 << 0.30;
        QTest::newRow("top found anywhere in list")
            << "person 0.10; animal 0.52" << te << ts << CAT_REVIEW << 0.52 << "below_floor" << 1 << 0.55;
        // Certainty threshold and class floors
        QTest::newRow("animal below its floor") << "animal 0.52" << te << ts << CAT_REVIEW << 0.52 << "below_floor" << 0
                                                << 0.55;
        QTest::newRow("person at t_sure inclusive") << "person 0.50" << te << ts << CAT_PERSON << 0.50 << "sure" << 0
                                                    << 0.0;
        // Lowering the threshold does not lower the floor: 0.40 passes 0.30 but misses the 0.55 of
        // animals.
        QTest::newRow("floor still applies at low t_sure")
            << "animal 0.40" << te << 0.30 << CAT_REVIEW << 0.40 << "below_floor" << 0 << 0.55;
        // Below the threshold itself the reason is "below_certain"; "below_floor" is kept for a
        // confidence that meets the threshold but not the floor of its label.
        QTest::newRow("high t_sure") << "animal 0.70" << te << 0.80 << CAT_REVIEW << 0.70 << "below_certain" << 0
                                     << 0.80;
        QTest::newRow("widened float at the floor")
            << "animal 0.55f" << te << ts << CAT_ANIMAL << double(0.55f) << "sure" << 0 << 0.0;
        // Compared in double precision, the widened value lies just under 0.53, so a detection
        // shown as 0.53 still misses a limit of 0.53.
        QTest::newRow("widened float under slider value")
            << "person 0.53f" << te << 53 / 100.0 << CAT_REVIEW << double(0.53f) << "below_certain" << 0 << 0.53;
        QTest::newRow("unknown label counts for top only")
            << "- 0.90" << te << ts << CAT_REVIEW << 0.90 << "no_label" << 0 << 0.0;
        QTest::newRow("unknown label never wins")
            << "dog 0.95; person 0.60" << te << ts << CAT_PERSON << 0.60 << "sure" << 1 << 0.0;
        // Confidence and explanation come from different detections here: 0.95 is the top of the
        // whole list, while the reason names the animal at index 1, which missed 0.55.
        QTest::newRow("a labelled detection explains, not a stronger unknown")
            << "dog 0.95; animal 0.52" << te << ts << CAT_REVIEW << 0.95 << "below_floor" << 1 << 0.55;
        // Ties and order
        QTest::newRow("equal confidence keeps first")
            << "person 0.80; animal 0.80" << te << ts << CAT_PERSON << 0.80 << "sure" << 0 << 0.0;
        QTest::newRow("higher later detection wins")
            << "person 0.60; animal 0.80" << te << ts << CAT_ANIMAL << 0.80 << "sure" << 1 << 0.0;
        // The animal misses its floor of 0.55 and the person meets 0.50, so the verdict carries
        // 0.51 although 0.54 was the top.
        QTest::newRow("winner may be below top")
            << "animal 0.54; person 0.51" << te << ts << CAT_PERSON << 0.51 << "sure" << 1 << 0.0;
        // Vehicle floor and area
        QTest::newRow("vehicle below its floor")
            << "vehicle 0.54; vehicle 0.53" << te << ts << CAT_REVIEW << 0.54 << "below_floor" << 0 << 0.55;
        QTest::newRow("small single vehicle")
            << "vehicle 0.90 0.02" << te << ts << CAT_REVIEW << 0.90 << "small_vehicle" << 0 << VEHICLE_MIN_AREA;
        QTest::newRow("area at minimum passes") << "vehicle 0.90 0.03" << te << ts << CAT_VEHICLE << 0.90 << "sure" << 0
                                                << 0.0;
        QTest::newRow("missing area counts as whole frame")
            << "vehicle 0.90" << te << ts << CAT_VEHICLE << 0.90 << "sure" << 0 << 0.0;
        // The small vehicle is sure by confidence but cannot win by its area, so the weaker person
        // at index 1 decides.
        QTest::newRow("small vehicle yields to smaller conf")
            << "vehicle 0.90 0.01; person 0.60" << te << ts << CAT_PERSON << 0.60 << "sure" << 1 << 0.0;
        // Vehicle aggregation
        QTest::newRow("two small vehicles give the second")
            << "vehicle 0.90 0.02; vehicle 0.80 0.01" << te << ts << CAT_VEHICLE << 0.80 << "vehicle_pair" << 1 << 0.0;
        QTest::newRow("equal sure vehicles count separately")
            << "vehicle 0.80 0.01; vehicle 0.80 0.01" << te << ts << CAT_VEHICLE << 0.80 << "vehicle_pair" << 1 << 0.0;
        // The second highest sure vehicle decides, whatever the list order: sorted they are 0.95,
        // 0.70, 0.60, so 0.70 wins, and the index still refers to the unsorted input.
        QTest::newRow("aggregate sorts unsorted input")
            << "vehicle 0.60 0.01; vehicle 0.95 0.01; vehicle 0.70 0.01" << te << ts << CAT_VEHICLE << 0.70
            << "vehicle_pair" << 2 << 0.0;
        QTest::newRow("aggregate beats animal") << "vehicle 0.90 0.02; animal 0.70; vehicle 0.75 0.02" << te << ts
                                                << CAT_VEHICLE << 0.75 << "vehicle_pair" << 2 << 0.0;
        // The pair is worth its second vehicle, 0.75. That only equals the animal, and a pair must
        // be strictly stronger to replace the winner found so far.
        QTest::newRow("aggregate tie keeps loop winner") << "vehicle 0.90 0.02; animal 0.75; vehicle 0.75 0.02" << te
                                                         << ts << CAT_ANIMAL << 0.75 << "sure" << 1 << 0.0;
        // The large vehicle is sure at 0.60, but the two small ones are worth 0.92 as a pair,
        // which is higher.
        QTest::newRow("aggregate beats large vehicle") << "vehicle 0.95 0.01; vehicle 0.92 0.01; vehicle 0.60 0.20"
                                                       << te << ts << CAT_VEHICLE << 0.92 << "vehicle_pair" << 1 << 0.0;
        QTest::newRow("aggregate loses to stronger person") << "vehicle 0.95 0.01; person 0.90; vehicle 0.60 0.01"
                                                            << te << ts << CAT_PERSON << 0.90 << "sure" << 1 << 0.0;
        // Only sure vehicles count towards a pair: 0.54 misses the floor of 0.55, so one small
        // vehicle is left and the photo goes to review.
        QTest::newRow("unsure vehicle does not aggregate") << "vehicle 0.90 0.01; vehicle 0.54 0.01" << te << ts
                                                           << CAT_REVIEW << 0.90 << "small_vehicle" << 0
                                                           << VEHICLE_MIN_AREA;
        QTest::newRow("aggregate respects raised t_sure") << "vehicle 0.90 0.01; vehicle 0.70 0.01" << te << 0.80
                                                          << CAT_REVIEW << 0.90 << "small_vehicle" << 0
                                                          << VEHICLE_MIN_AREA;
        // Damaged input must not crash or decide
        QTest::newRow("NaN confidence is never sure")
            << "vehicle nan; vehicle nan; person 0.80" << te << ts << CAT_PERSON << 0.80 << "sure" << 2 << 0.0;
        QTest::newRow("a NaN never explains a review")
            << "animal 0.20; animal nan" << te << ts << CAT_REVIEW << 0.20 << "below_certain" << 0 << ts;
        // Each comparison with NaN is false, so a search for the maximum that simply started with
        // the first entry would never leave it. The 0.10 at index 1 must be found.
        QTest::newRow("a NaN first is not the strongest")
            << "animal nan; animal 0.10" << te << ts << CAT_EMPTY << 0.10 << "below_empty" << 1 << te;
    }

    void classify_cases()
    {
        QFETCH(QString, detections);
        QFETCH(double, t_empty);
        QFETCH(double, t_sure);
        QFETCH(QString, category);
        QFETCH(double, conf);
        QFETCH(QString, why);
        QFETCH(int, deciding);
        QFETCH(double, limit);

        // Kept in a variable because the deciding index of the row is looked up in this same list
        // below.
        const Detections dets = parse(detections);
        const Verdict v = classify(dets, t_empty, t_sure);
        QCOMPARE(v.category, category);
        // Exact: the returned value is one of the inputs, never recomputed.
        QVERIFY2(v.conf == conf, qPrintable(QString::number(v.conf, 'g', 17)));
        // The code and the enumerator can differ in name: Why::below_sure is written
        // "below_certain". Rows hold the code.
        QCOMPARE(reason_code(v.reason.why), why);
        QCOMPARE(v.reason.limit, limit);
        QCOMPARE(v.reason.deciding.has_value(), deciding >= 0);
        // Guards both the optional and the index, since -1 is no position in the list.
        if (deciding >= 0) {
            QCOMPARE(v.reason.deciding->label, dets[deciding].label);
            QVERIFY(v.reason.deciding->conf == dets[deciding].conf);
            QCOMPARE(v.reason.deciding->area_ratio, dets[deciding].area_ratio);
        }
    }

    void classify_defaults_are_the_standard_thresholds()
    {
        const Detections dets = parse(QStringLiteral("animal 0.52"));
        const Verdict by_default = classify(dets);
        // Literal numbers on purpose: the constants would follow a changed default and hide it.
        const Verdict given = classify(dets, 0.15, 0.5);
        QCOMPARE(by_default.category, given.category);
        QCOMPARE(by_default.conf, given.conf);
        QCOMPARE(by_default.reason.why, given.reason.why);
        QCOMPARE(classify(parse(QStringLiteral("person 0.12"))).category, CAT_EMPTY);
    }

    // Floors belong to the model: COCO's by default, a labels file's, or none.
    void classify_with_a_model_s_floors_data()
    {
        QTest::addColumn<QString>("detections");
        QTest::addColumn<QString>("floors");  // "label value ..."; "coco" for the default
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("why");
        QTest::addColumn<double>("limit");
        QTest::newRow("COCO floor keeps 0.52 in review") << "animal 0.52" << "coco" << CAT_REVIEW << "below_floor" << 0.55;
        QTest::newRow("no floors: the sure threshold alone") << "animal 0.52" << "" << CAT_ANIMAL << "sure" << 0.0;
        // The animal at 0.6 misses its floor of 0.7. The person has no floor in this set, so 0.55
        // only has to meet the sure threshold of 0.5.
        QTest::newRow("a set floor above the threshold") << "animal 0.6; person 0.55" << "animal 0.7" << CAT_PERSON
                                                         << "sure" << 0.0;
        QTest::newRow("the model's floor, not COCO's, explains")
            << "animal 0.6" << "animal 0.7" << CAT_REVIEW << "below_floor" << 0.7;
        QTest::newRow("floor of another label does not apply") << "vehicle 0.51" << "animal 0.9" << CAT_VEHICLE << "sure"
                                                               << 0.0;
    }
    void classify_with_a_model_s_floors()
    {
        QFETCH(QString, detections);
        QFETCH(QString, floors);
        QFETCH(QString, category);
        QFETCH(QString, why);
        QFETCH(double, limit);
        QHash<QString, double> f = coco_floors();
        if (floors != QLatin1String("coco")) {
            f.clear();
            const QStringList parts = floors.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            // Reads label and value in pairs; a label left without a value at the end is dropped.
            for (int i = 0; i + 1 < parts.size(); i += 2)
                f.insert(parts[i], parts[i + 1].toDouble());
        }
        const Verdict v = classify(parse(detections), T_EMPTY_DEFAULT, T_SURE_DEFAULT, f);
        QCOMPARE(v.category, category);
        QCOMPARE(reason_code(v.reason.why), why);
        QCOMPARE(v.reason.limit, limit);
    }

    // Each reason in words, with the detection and the limit it names.
    void reason_texts_data()
    {
        // The enum travels through the row as an int and is cast back to Why in the test.
        QTest::addColumn<int>("why");
        QTest::addColumn<QString>("deciding");  // as parse() reads it; empty for none
        QTest::addColumn<double>("limit");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << int(Why::none) << "" << 0.0 << "";
        QTest::newRow("by hand") << int(Why::manual) << "" << 0.0 << "Set by hand";
        QTest::newRow("nothing seen") << int(Why::nothing_seen) << "" << 0.0 << "Nothing detected";
        QTest::newRow("under the empty threshold") << int(Why::below_empty) << "animal 0.1" << 0.15
                                                   << "Nothing detected above 0.15";
        QTest::newRow("sure") << int(Why::sure) << "animal 0.87" << 0.0 << "Decided by animal 0.87";
        // Confidences and limits are shown with two decimals, so 0.8 must come out as 0.80.
        QTest::newRow("vehicle pair") << int(Why::vehicle_pair) << "vehicle 0.8" << 0.0
                                      << "Decided by vehicle 0.80, one of several sure vehicles";
        QTest::newRow("under the certain threshold") << int(Why::below_sure) << "animal 0.42" << 0.5
                                                     << "Seen: animal 0.42 — below the certain threshold 0.50";
        QTest::newRow("under the label's floor") << int(Why::below_floor) << "animal 0.6" << 0.7
                                                 << "Seen: animal 0.60 — below the label's own minimum 0.70";
        QTest::newRow("small vehicle") << int(Why::small_vehicle) << "vehicle 0.68 0.01" << VEHICLE_MIN_AREA
                                       << "Seen: small vehicle 0.68 — probably a logo";
        QTest::newRow("no label") << int(Why::no_label) << "dog 0.9" << 0.0
                                  << "Seen: dog 0.90 — not an animal, person or vehicle";
    }
    void reason_texts()
    {
        QFETCH(int, why);
        QFETCH(QString, deciding);
        QFETCH(double, limit);
        QFETCH(QString, text);
        Reason r{Why(why), std::nullopt, limit};
        // An empty text parses to an empty list, on which first() must not be called.
        if (!deciding.isEmpty())
            r.deciding = parse(deciding).first();
        QCOMPARE(reason_text(r), text);
    }

    void class_floors()
    {
        QCOMPARE(class_sure_min(CAT_ANIMAL), 0.55);
        QCOMPARE(class_sure_min(CAT_PERSON), 0.5);
        QCOMPARE(class_sure_min(CAT_VEHICLE), 0.55);
        // Categories without a floor, and an unknown label, give 0.0, which holds nothing back.
        QCOMPARE(class_sure_min(CAT_EMPTY), 0.0);
        QCOMPARE(class_sure_min(QString()), 0.0);
    }

    // Folder names and identifiers end up on disk and in logs, so they are a format.
    void category_table_is_consistent()
    {
        // The sizes are compared first, because the loop uses the same index for the table,
        // ALL_CATS, the folders and the badges.
        const QList<CategoryInfo> &table = category_table();
        QCOMPARE(table.size(), ALL_CATS.size());
        const QStringList folders = {QStringLiteral("Animals"), QStringLiteral("People"), QStringLiteral("Vehicles"),
                                     QStringLiteral("Empty"), QStringLiteral("Review"), QStringLiteral("Unreadable")};
        const QString badges = QStringLiteral("APVE?!");
        const QRegularExpression colour(QStringLiteral("^#[0-9a-f]{6}$"));
        for (int i = 0; i < table.size(); ++i) {
            const CategoryInfo &row = table.at(i);
            QCOMPARE(row.id, ALL_CATS.at(i));
            QCOMPARE(row.folder, folders.at(i));
            QCOMPARE(row.badge, QString(badges.at(i)));
            QCOMPARE(row.tab_key, QStringLiteral("tab_") + row.id);
            QVERIFY2(colour.match(row.color).hasMatch(), qPrintable(row.color));
            QCOMPARE(CAT_FOLDERS.value(row.id), row.folder);
            QCOMPARE(CAT_COLORS.value(row.id), row.color);
            // Compares addresses: the lookup must return the row inside the shared table, not a
            // copy.
            QCOMPARE(category_info(row.id), &row);
            for (const LanguageOption &lang : SUPPORTED)
                QVERIFY2(!catalog(lang.code).value(row.tab_key).isEmpty(), qPrintable(row.tab_key));
        }
        QCOMPARE(CAT_COLORS.value(CAT_VEHICLE), QStringLiteral("#4c8dff"));
        // With the loop above this shows that the folder map has no entries beyond the known
        // categories.
        QCOMPARE(CAT_FOLDERS.size(), ALL_CATS.size());
        QCOMPARE(category_info(FILTER_ALL), nullptr);
        // The lookup is case sensitive; identifiers are lower case.
        QCOMPARE(category_info(QStringLiteral("Animal")), nullptr);
        // The filters are the "all" entry followed by the categories in table order, so a new
        // category has to be added to both.
        QCOMPARE(FILTERS.mid(1), ALL_CATS);
        QCOMPARE(FILTERS.first(), FILTER_ALL);
    }
};

// Runs without a GUI application, so no display is needed. The moc file is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestClassifier)
#include "test_categories.moc"
