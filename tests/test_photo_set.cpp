#include "test_support.h"
#include "core/verdict/categories.h"
#include "core/session/photo_set.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace bw;

namespace {

PhotoRecord record(const QString &path, std::optional<QString> category = std::nullopt,
                   std::optional<double> conf = std::nullopt)
{
    PhotoRecord r;
    r.path = path;
    r.size = 10;
    r.mtime = 1.0;
    r.category = std::move(category);
    r.max_conf = conf;
    return r;
}

QStringList paths_of(const QList<PhotoRecord> &records)
{
    QStringList out;
    for (const PhotoRecord &r : records)
        out << r.path;
    return out;
}

// The path index must point at the record of the same path, for every record.
bool index_matches(const PhotoSet &set)
{
    for (const PhotoRecord &r : set.records())
        if (set.find(r.path) != &r)
            return false;
    return true;
}

}  // namespace

class TestPhotoSet : public QObject {
    Q_OBJECT

private slots:
    void reset_orders_by_path_once_each();
    void results_and_marks_data();
    void results_and_marks();
    void counts_follow_every_change();
    void filed_categories_are_shown_and_signalled();
    void photos_leave_and_come_back();
};

void TestPhotoSet::reset_orders_by_path_once_each()
{
    PhotoSet set;
    QSignalSpy reset(&set, &PhotoSet::sig_reset);
    set.reset({record("/c/b.jpg", CAT_ANIMAL, 0.9), record("/c/a.jpg"), record("/c/b.jpg", CAT_EMPTY)});
    QCOMPARE(reset.size(), 1);
    QCOMPARE(set.paths(), QStringList({"/c/a.jpg", "/c/b.jpg"}));
    QCOMPARE(*set.find("/c/b.jpg")->category, CAT_ANIMAL);  // the first of a repeated path
    QVERIFY(index_matches(set));
    QVERIFY(!set.find("/c/z.jpg"));

    // A new task forgets the old one's results, marks and filing.
    set.set_category({"/c/a.jpg"}, CAT_PERSON);
    set.set_filed({{"/c/b.jpg", CAT_PERSON}});
    set.reset({record("/c/a.jpg")});
    QVERIFY(!set.find("/c/a.jpg")->category);
    QVERIFY(!set.is_manual("/c/a.jpg"));
    QCOMPARE(set.shown_category("/c/b.jpg"), QString());
    QCOMPARE(set.counts().value(CAT_PERSON), 0);
    QCOMPARE(set.shown_count(CAT_PERSON), 0);
}

void TestPhotoSet::results_and_marks_data()
{
    // One change on a photo that had "animal" at 0.8: a result, a mark by
    // hand, or a result the cache serves for a mark by hand.
    QTest::addColumn<QString>("via");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("category");
    QTest::addColumn<double>("conf");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<double>("conf_after");
    QTest::addColumn<int>("changes");

    QTest::newRow("result") << "result" << "/p/a.jpg" << CAT_PERSON << 0.6 << true << 0.6 << 1;
    QTest::newRow("same result again") << "result" << "/p/a.jpg" << CAT_ANIMAL << 0.8 << true << 0.8 << 0;
    QTest::newRow("new confidence only") << "result" << "/p/a.jpg" << CAT_ANIMAL << 0.7 << true << 0.7 << 1;
    QTest::newRow("result outside the task") << "result" << "/p/x.jpg" << CAT_PERSON << 0.6 << false << 0.8 << 0;
    QTest::newRow("by hand keeps the confidence") << "hand" << "/p/a.jpg" << CAT_VEHICLE << 0.0 << true << 0.8 << 1;
    QTest::newRow("by hand outside the task") << "hand" << "/p/x.jpg" << CAT_VEHICLE << 0.0 << false << 0.8 << 0;
    QTest::newRow("a mark from the cache stays one") << "cached mark" << "/p/a.jpg" << CAT_PERSON << 0.6 << true
                                                     << 0.6 << 1;
}

void TestPhotoSet::results_and_marks()
{
    QFETCH(QString, via);
    QFETCH(QString, path);
    QFETCH(QString, category);
    QFETCH(double, conf);
    QFETCH(bool, taken);
    QFETCH(double, conf_after);
    QFETCH(int, changes);

    PhotoSet set;
    set.reset({record("/p/a.jpg", CAT_ANIMAL, 0.8), record("/p/b.jpg")});
    QSignalSpy changed(&set, &PhotoSet::sig_changed);
    const Why why = via == QLatin1String("result") ? Why::sure : Why::manual;
    if (via == QLatin1String("hand"))
        QCOMPARE(set.set_category({path}, category), taken ? QStringList{path} : QStringList());
    else
        QCOMPARE(set.set_result(path, category, conf, Reason{why, std::nullopt, 0.0}), taken);

    const PhotoRecord &a = *set.find("/p/a.jpg");
    QCOMPARE(*a.category, taken ? category : CAT_ANIMAL);
    QCOMPARE(*a.max_conf, conf_after);
    QCOMPARE(set.is_manual("/p/a.jpg"), why == Why::manual && taken);
    QCOMPARE(a.reason.why, taken ? why : Why::none);
    QCOMPARE(int(changed.size()), changes);
    if (changes > 0)
        QCOMPARE(changed[0], QVariantList({"/p/a.jpg", CAT_ANIMAL, category}));
    QVERIFY(!set.contains("/p/x.jpg"));

    // A later result replaces the mark by hand, as it does in the cache.
    set.set_result("/p/a.jpg", CAT_EMPTY, 0.1);
    QVERIFY(!set.is_manual("/p/a.jpg"));
    QCOMPARE(set.find("/p/a.jpg")->reason.why, Why::none);
}

void TestPhotoSet::counts_follow_every_change()
{
    PhotoSet set;
    QHash<QString, int> none;
    for (const QString &cat : ALL_CATS)
        none.insert(cat, 0);
    QCOMPARE(set.counts(), none);  // every category, zero included, before any task

    set.reset({record("/a.jpg", CAT_ANIMAL, 0.9), record("/b.jpg"), record("/c.jpg"), record("/d.jpg")});
    QCOMPARE(set.counts().value(CAT_ANIMAL), 1);
    set.set_result("/b.jpg", CAT_ANIMAL, 0.7);
    set.set_result("/c.jpg", QStringLiteral("bogus"), 0.5);  // not a category: counted nowhere
    set.set_category({"/a.jpg", "/nowhere.jpg"}, CAT_EMPTY);
    QCOMPARE(set.counts().value(CAT_ANIMAL), 1);
    QCOMPARE(set.counts().value(CAT_EMPTY), 1);
    QCOMPARE(set.sorted_count(), 2);
    QCOMPARE(paths_of(set.sorted()), QStringList({"/a.jpg", "/b.jpg", "/c.jpg"}));
    QCOMPARE(set.shown_count(CAT_ANIMAL), 1);
    set.set_result("/b.jpg", QString(), 0.0);  // no category: in no count, not sorted
    QCOMPARE(set.counts().value(CAT_ANIMAL), 0);
    QCOMPARE(paths_of(set.sorted()), QStringList({"/a.jpg", "/c.jpg"}));
}

void TestPhotoSet::filed_categories_are_shown_and_signalled()
{
    PhotoSet set;
    set.reset({record("/a.jpg", CAT_ANIMAL, 0.9), record("/b.jpg", CAT_EMPTY, 0.05), record("/c.jpg", CAT_EMPTY, 0.1)});
    QSignalSpy changed(&set, &PhotoSet::sig_changed);

    // A burst filed together: b is shown and filed as an animal, its own result stays.
    set.set_filed({{"/b.jpg", CAT_ANIMAL}, {"/gone.jpg", CAT_ANIMAL}});
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed[0], QVariantList({"/b.jpg", CAT_EMPTY, CAT_ANIMAL}));
    QCOMPARE(set.shown_category("/b.jpg"), CAT_ANIMAL);
    QCOMPARE(*set.find("/b.jpg")->category, CAT_EMPTY);
    QCOMPARE(set.shown_count(CAT_ANIMAL), 2);
    QCOMPARE(set.shown_count(CAT_EMPTY), 1);
    QCOMPARE(set.counts().value(CAT_EMPTY), 2);
    const QList<PhotoRecord> filed = set.filed(set.sorted());
    QCOMPARE(*filed[1].category, CAT_ANIMAL);
    QCOMPARE(*filed[2].category, CAT_EMPTY);

    // A change of a filed photo's own result does not change where it is shown.
    changed.clear();
    set.set_result("/b.jpg", CAT_REVIEW, 0.3);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed[0], QVariantList({"/b.jpg", CAT_ANIMAL, CAT_ANIMAL}));
    QCOMPARE(set.shown_count(CAT_ANIMAL), 2);

    // Filing by their own results again gives every photo back its own category.
    changed.clear();
    set.set_filed({});
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed[0], QVariantList({"/b.jpg", CAT_ANIMAL, CAT_REVIEW}));
    QCOMPARE(set.shown_count(CAT_ANIMAL), 1);
    QCOMPARE(set.shown_count(CAT_REVIEW), 1);
}

void TestPhotoSet::photos_leave_and_come_back()
{
    QTemporaryDir dir;
    const QString kept = dir.filePath("a.jpg");
    const QString moved = dir.filePath("b.jpg");
    const QString later = dir.filePath("c.jpg");
    bw::test::write_file(kept, "x");

    PhotoSet set;
    set.reset({record(kept, CAT_EMPTY, 0.1), record(moved, CAT_ANIMAL, 0.9), record(later, CAT_ANIMAL, 0.8)});
    set.set_category({moved}, CAT_PERSON);
    set.set_filed({{later, CAT_PERSON}});
    QSignalSpy reset(&set, &PhotoSet::sig_reset);

    // After a move archive only the photo still on disk stays.
    QCOMPARE(set.drop_missing(), 2);
    QCOMPARE(reset.size(), 1);
    QCOMPARE(set.paths(), QStringList({kept}));
    QVERIFY(index_matches(set));
    QCOMPARE(set.counts().value(CAT_ANIMAL), 0);
    QCOMPARE(set.counts().value(CAT_EMPTY), 1);
    QCOMPARE(set.shown_count(CAT_PERSON), 0);
    QVERIFY(!set.is_manual(moved));
    QCOMPARE(set.drop_missing(), 0);
    QCOMPARE(reset.size(), 1);  // nothing gone, nothing to tell

    // An undo brings them back, in path order, each once; a photo already there stays as it is.
    QVERIFY(set.add({record(later, CAT_ANIMAL), record(moved, CAT_PERSON), record(later), record(kept, CAT_REVIEW)}));
    QCOMPARE(reset.size(), 2);
    QCOMPARE(set.paths(), QStringList({kept, moved, later}));
    QVERIFY(index_matches(set));
    QCOMPARE(*set.find(kept)->category, CAT_EMPTY);
    QCOMPARE(*set.find(later)->category, CAT_ANIMAL);
    QCOMPARE(set.counts().value(CAT_PERSON), 1);
    QVERIFY(!set.add({record(kept)}));
    QCOMPARE(reset.size(), 2);
}

QTEST_GUILESS_MAIN(TestPhotoSet)
#include "test_photo_set.moc"
