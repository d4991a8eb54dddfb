/*
 * Tests a photo grid by changing a PhotoSet and reading back what the ResultGrid built on it
 * shows: tab labels with counts, visible rows, selection and emitted signals. Results go into the
 * set and the grid follows; user actions go the other way, as signals that a spy or a lambda
 * catches, and the set changes from them only where a test connects the two. Thumbnails arrive
 * either by direct on_thumb calls, with paths that do not exist, or from a real loader thread over
 * temporary files and a cache. Each test builds its own set before its grid, so the grid is
 * destroyed first. The data functions feed rows to the test of the same name without the suffix.
 */
#include "core/base/i18n.h"
#include "core/session/photo_set.h"
#include "core/store/thumbcache.h"
#include "test_support.h"
#include "ui/filter_bar.h"
#include "ui/result_grid.h"
#include "core/verdict/categories.h"
#include "ui/thumb_loader.h"

#include <QApplication>
#include <QFile>
#include <QImageReader>
#include <QListView>
#include <QMenu>
#include <QSignalSpy>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QLabel>
#include <QtTest>

using namespace bw;

namespace {

// Labels come out in tab order, so a position in this list is also the index for setCurrentIndex:
// 1 is Animals, 2 is People, 5 is Review.
QStringList tab_texts(const ResultGrid &grid)
{
    QStringList out;
    for (int i = 0; i < grid.tab_bar()->count(); ++i)
        out.append(grid.tab_bar()->tabText(i));
    return out;
}

// Paths that the loader cannot read, so that only the test delivers thumbnails.
QString ghost(int i)
{
    // Padding to three digits makes ghost(7) end in p007.jpg. The digit just before the suffix is
    // what keys_on_the_grid reads back as the row.
    return QStringLiteral("/nonexistent/bw-grid/p%1.jpg").arg(i, 3, 10, QLatin1Char('0'));
}

// The default mtime has to match the 1.0 that tests later pass to on_thumb, because the grid drops
// a thumbnail made for another mtime.
PhotoRecord record(const QString &path, double mtime = 1.0)
{
    PhotoRecord r;
    r.path = path;
    r.mtime = mtime;
    return r;
}

// The first n ghosts as a task.
QList<PhotoRecord> ghosts(int n)
{
    QList<PhotoRecord> out;
    for (int i = 0; i < n; ++i)
        out.append(record(ghost(i)));
    return out;
}

// A file of the same name is overwritten, which the cache test uses to change a photo behind its
// stored thumbnail. The suffix in the name picks the image format.
QString write_image(const QString &dir, const QString &name, QSize size, QColor colour)
{
    QImage img(size, QImage::Format_RGB32);
    img.fill(colour);
    const QString path = dir + QLatin1Char('/') + name;
    img.save(path);
    return path;
}

// Rows are those of the view's model, so they count the photos visible under the current tab, not
// positions in the set. The current index does not move; tests that depend on it set it
// separately.
void select_rows(ResultGrid &grid, int first, int last)
{
    QAbstractItemModel *m = grid.list_view()->model();
    grid.list_view()->selectionModel()->select(QItemSelection(m->index(first, 0), m->index(last, 0)),
                                               QItemSelectionModel::ClearAndSelect);
}

// Opens the grid's context menu; `act` runs on the open menu (or is never called
// when no menu opens). Returns whether a menu opened.
bool run_context_menu(ResultGrid &grid, const std::function<void(QMenu *)> &act, QPoint at = QPoint(10, 10))
{
    bool opened = false;
    // Queued before the request is emitted, because a menu that runs its own event loop would
    // block the emit until it closes. The timer then fires inside that loop and finds the menu as
    // the active popup.
    QTimer::singleShot(0, [&] {
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            opened = true;
            act(menu);
            // Triggering an action from code does not close the menu, so it is closed here to let
            // the emit return.
            menu->close();
        }
    });
    emit grid.list_view()->customContextMenuRequested(at);
    // When no menu opened, the timer is still pending. It has to run before this function returns,
    // since its lambda refers to local variables by reference.
    QCoreApplication::processEvents();
    return opened;
}

// Compares the exact English text at one menu level, so a submenu needs its own call. Returns null
// when nothing matches.
QAction *find_action(QMenu *menu, const QString &text)
{
    for (QAction *a : menu->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

}  // namespace

class TestResultGrid : public QObject {
    Q_OBJECT
private slots:
    void keys_on_the_grid_data();
    void keys_on_the_grid();
    void correction_moves_on_to_the_next_photo_data();
    void correction_moves_on_to_the_next_photo();
    void empty_tab_says_so();
    void counts_follow_add_set_clear();
    void refreshed_tabs_follow_the_language();
    void filters_hide_and_show();
    void selection_survives_tab_change_and_menu_acts_on_it();
    void narrowing_holds_in_every_tab_and_its_count();
    void menu_opens_the_photo_outside();
    void marks_come_off_by_key_and_menu();
    void photo_filter_data();
    void photo_filter();
    void empty_selection_opens_no_menu();
    void stale_thumbnails_are_dropped();
    void loader_feeds_the_grid();
    void evicted_thumbnail_is_loaded_again();
    void thumbnail_is_centred_on_placeholder();
    void loader_queue_handshake();
    void loader_stops_at_once_when_idle();
    void loader_uses_cache_first_and_survives_failing_cache();
    void reduced_decode_keeps_exif_orientation_data();
    void reduced_decode_keeps_exif_orientation();
};

void TestResultGrid::counts_follow_add_set_clear()
{
    PhotoSet set;
    ResultGrid grid(nullptr, &set);
    // Before the first reset the labels carry no counts. After one, even an empty set shows them,
    // as in "All (0)" at the end of this test.
    QCOMPARE(tab_texts(grid), QStringList({"All", "Animals", "People", "Vehicles", "Empty", "Review", "Unreadable"}));
    QCOMPARE(grid.tab_bar()->tabToolTip(3), QStringLiteral("Cars, bicycles, motorcycles, buses, trucks, trains, boats, aircraft"));

    // Four records go in but two share a path, so the total is 3. The differing mtime does not
    // make the repeat a second photo.
    set.reset(ghosts(3) << record(ghost(0), 2.0));  // same path again: ignored
    QCOMPARE(tab_texts(grid), QStringList({"All (3)", "Animals (0)", "People (0)", "Vehicles (0)", "Empty (0)",
                                           "Review (0)", "Unreadable (0)"}));

    set.set_result(ghost(0), "animal", 0.9);
    QCOMPARE(grid.tab_bar()->tabText(1), QStringLiteral("Animals (1)"));
    // The same category again, with another confidence, must not count the photo twice.
    set.set_result(ghost(0), "animal", 0.8);
    QCOMPARE(grid.count("animal"), 1);
    // A change of category moves the photo between counts: Animals falls from 1 to 0 as People
    // rises from 0 to 1.
    set.set_result(ghost(0), "person", 0.8);
    QCOMPARE(tab_texts(grid).mid(1, 2), QStringList({"Animals (0)", "People (1)"}));
    set.set_result(ghost(1), "empty", 0.1);
    set.set_result(ghost(1), "", 0.0);  // no category: counts only in All
    QCOMPARE(grid.count("empty"), 0);
    set.set_result(ghost(2), "bogus", 0.5);  // not a category: counted nowhere, no badge
    // A result for a path outside the set is ignored, so neither All nor Animals grows.
    set.set_result("/not/in/grid.jpg", "animal", 0.9);
    QCOMPARE(tab_texts(grid), QStringList({"All (3)", "Animals (0)", "People (1)", "Vehicles (0)", "Empty (0)",
                                           "Review (0)", "Unreadable (0)"}));

    // The chosen tab belongs to the grid and not to the task, so it must outlast a reset to an
    // empty set.
    grid.tab_bar()->setCurrentIndex(2);
    set.reset({});
    QCOMPARE(grid.tab_bar()->currentIndex(), 2);
    QCOMPARE(grid.total(), 0);
    QVERIFY(grid.visible_paths().isEmpty());
    QCOMPARE(tab_texts(grid), QStringList({"All (0)", "Animals (0)", "People (0)", "Vehicles (0)", "Empty (0)",
                                           "Review (0)", "Unreadable (0)"}));
}

void TestResultGrid::refreshed_tabs_follow_the_language()
{
    // A language switch answered "no restart": tabs refreshed afterwards speak the
    // new language, the others keep their text until their own refresh.
    PhotoSet set;
    ResultGrid grid(nullptr, &set);
    set.reset({record(ghost(0))});
    set_language(LANG_ZH);
    set.set_result(ghost(0), "animal", 0.9);
    // The labels are copied and English restored before anything is compared. A failing QCOMPARE
    // leaves the function at once and would otherwise leave the later tests running in Chinese.
    const QStringList texts = tab_texts(grid);
    set_language(LANG_EN);
    const QHash<QString, QString> &zh = catalog(LANG_ZH);
    QCOMPARE(texts.at(1), zh.value(QStringLiteral("tab_animal")) + QStringLiteral(" (1)"));
    // The result changed the Animals count but not the People count, so this label still has its
    // English text from the reset.
    QCOMPARE(texts.at(2), QStringLiteral("People (0)"));

    set.reset({});
    QCOMPARE(tab_texts(grid).at(1), QStringLiteral("Animals (0)"));
}

void TestResultGrid::filters_hide_and_show()
{
    PhotoSet set;
    ResultGrid grid(nullptr, &set);
    QCOMPARE(grid.current_filter(), QStringLiteral("all"));
    grid.tab_bar()->setCurrentIndex(1);
    QCOMPARE(grid.current_filter(), QStringLiteral("animal"));

    set.reset(ghosts(6));
    QVERIFY(grid.visible_paths().isEmpty());  // new photos start hidden under Animals
    // Set in the order 4, 1 yet shown as 1, 4: the rows keep the order of the set, whatever order
    // results arrive in.
    set.set_result(ghost(4), "animal", 0.9);
    set.set_result(ghost(1), "animal", 0.9);
    QCOMPARE(grid.visible_paths(), QStringList({ghost(1), ghost(4)}));
    // The view's model counts only the photos let through by the tab, here 2 of 6, so row numbers
    // shift with the filter.
    QCOMPARE(grid.list_view()->model()->rowCount(), 2);
    set.set_result(ghost(1), "person", 0.9);
    QCOMPARE(grid.visible_paths(), QStringList({ghost(4)}));

    set.set_result(ghost(5), "review", 0.3);
    set.set_result(ghost(2), "review", 0.3);
    grid.tab_bar()->setCurrentIndex(5);
    QCOMPARE(grid.visible_paths(), QStringList({ghost(2), ghost(5)}));  // order added, not order set

    grid.tab_bar()->setCurrentIndex(0);
    QCOMPARE(grid.visible_paths().size(), 6);
    const QModelIndex first = grid.list_view()->model()->index(0, 0);
    // The cell shows the bare file name; the full path is in the tooltip.
    QCOMPARE(first.data(Qt::DisplayRole).toString(), QStringLiteral("p000.jpg"));
    QCOMPARE(first.data(Qt::ToolTipRole).toString(), ghost(0));
    QCOMPARE(first.data(ROLE_MTIME).toDouble(), 1.0);
}

// The filter bar's narrowing hides photos in every tab and the counts follow
// it, also as results arrive and as a photo's confidence alone changes.
void TestResultGrid::narrowing_holds_in_every_tab_and_its_count()
{
    PhotoSet set;
    ResultGrid grid(nullptr, &set);
    set.reset(ghosts(5));
    set.set_result(ghost(0), "animal", 0.9);
    set.set_result(ghost(1), "animal", 0.4);
    set.set_result(ghost(2), "vehicle", 0.95);
    // The predicate gets a path and looks the record up itself, so the set must already hold a new
    // confidence when the grid asks again. A photo without a result reads as -1.0 and fails the
    // 0.8 limit.
    const auto sure = [&set](const QString &path) {
        const PhotoRecord *r = set.find(path);
        return r && r->max_conf.value_or(-1.0) >= 0.8;
    };
    grid.set_narrowing(sure);
    // Confidences are 0.9, 0.4, 0.95 and two photos without a result, so photos 0 and 2 pass. All
    // counts what passes the narrowing, not the five photos in the set.
    QCOMPARE(tab_texts(grid).mid(0, 4), QStringList({"All (2)", "Animals (1)", "People (0)", "Vehicles (1)"}));
    QCOMPARE(grid.visible_paths(), QStringList({ghost(0), ghost(2)}));
    grid.tab_bar()->setCurrentIndex(1);
    QCOMPARE(grid.visible_paths(), QStringList({ghost(0)}));

    set.set_result(ghost(1), "animal", 0.85);  // its confidence lets it through now
    QCOMPARE(grid.visible_paths(), QStringList({ghost(0), ghost(1)}));
    QCOMPARE(tab_texts(grid).mid(0, 2), QStringList({"All (3)", "Animals (2)"}));
    set.set_result(ghost(0), "person", 0.3);  // and this one goes
    QCOMPARE(grid.visible_paths(), QStringList({ghost(1)}));
    QCOMPARE(tab_texts(grid).mid(0, 3), QStringList({"All (2)", "Animals (1)", "People (0)"}));
    // This photo had no result and was hidden. It now joins photo 1, at 0.85, which makes two
    // animals.
    set.set_result(ghost(4), "animal", 0.99);
    QCOMPARE(grid.count("animal"), 2);

    // A new task keeps the narrowing.
    set.reset(ghosts(3));
    // The new task has no results yet, so the predicate rejects all three photos and even All
    // drops to 0.
    QCOMPARE(tab_texts(grid).mid(0, 2), QStringList({"All (0)", "Animals (0)"}));
    set.set_result(ghost(2), "animal", 0.9);
    QCOMPARE(tab_texts(grid).mid(0, 2), QStringList({"All (1)", "Animals (1)"}));

    // An empty function lifts the narrowing: the two photos without a result are counted in All
    // again.
    grid.set_narrowing({});
    QCOMPARE(tab_texts(grid).mid(0, 2), QStringList({"All (3)", "Animals (1)"}));
    grid.tab_bar()->setCurrentIndex(0);
    QCOMPARE(grid.visible_paths().size(), 3);
}

// Beside the review, the menu opens the photo under the pointer in the default
// viewer or shows it in its folder; the window does the opening.
void TestResultGrid::menu_opens_the_photo_outside()
{
    PhotoSet set;
    ResultGrid grid(nullptr, &set);
    grid.resize(800, 600);
    grid.show();
    // visualRect gives useful positions only in a view that has been shown and laid out.
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    set.reset(ghosts(3));
    QTRY_COMPARE(grid.list_view()->model()->rowCount(), 3);
    // Rows 1 and 2 are selected while the pointer will be over row 0, so the result tells whether
    // the pointer or the selection decides.
    select_rows(grid, 1, 2);
    QSignalSpy open_spy(&grid, &ResultGrid::sig_open_external);
    QSignalSpy show_spy(&grid, &ResultGrid::sig_show_in_folder);
    QStringList texts;
    const QPoint on_first = grid.list_view()->visualRect(grid.list_view()->model()->index(0, 0)).center();
    QVERIFY(run_context_menu(
        grid,
        [&](QMenu *menu) {
            for (QAction *a : menu->actions())
                texts << a->text();
            find_action(menu, "Open with the Default Viewer")->trigger();
        },
        on_first));
    QVERIFY2(texts.contains(QStringLiteral("Show in Folder")), qPrintable(texts.join(QLatin1Char('|'))));
    QCOMPARE(open_spy.size(), 1);
    QCOMPARE(open_spy[0][0].toString(), ghost(0));  // the cell at the pointer
    // Off every cell, the first photo selected.
    QVERIFY(run_context_menu(
        grid, [&](QMenu *menu) { find_action(menu, "Show in Folder")->trigger(); }, QPoint(790, 590)));
    QCOMPARE(show_spy.size(), 1);
    // Opening the first menu over an unselected cell left the selection alone, so row 1 is still
    // the first selected.
    QCOMPARE(show_spy[0][0].toString(), ghost(1));
}

// Backspace and "Back to the detector's verdict" ask to take the selected
// photos' marks off; the menu offers it only where a selected photo has one.
void TestResultGrid::marks_come_off_by_key_and_menu()
{
    PhotoSet set;
    ResultGrid grid(nullptr, &set);
    grid.resize(800, 600);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    set.reset(ghosts(3));
    QTRY_COMPARE(grid.list_view()->model()->rowCount(), 3);
    // Gives photo 1 a category by hand, as a correction does. It is the only marked photo in this
    // test.
    set.set_category({ghost(1)}, CAT_ANIMAL);
    QSignalSpy spy(&grid, &ResultGrid::sig_clear_marks);
    const QString entry = QStringLiteral("Back to the detector's verdict");
    // Selects the rows, opens the menu and reads whether the entry can be used. If no menu opened,
    // the answer would stay false.
    const auto enabled_for = [&](int first, int last) {
        select_rows(grid, first, last);
        bool enabled = false;
        run_context_menu(grid, [&](QMenu *menu) { enabled = find_action(menu, entry)->isEnabled(); });
        return enabled;
    };
    QVERIFY(!enabled_for(0, 0));
    // One marked photo in a mixed selection is enough to enable the entry.
    QVERIFY(enabled_for(0, 1));

    select_rows(grid, 1, 2);
    grid.list_view()->setFocus();
    QTest::keyClick(grid.list_view(), Qt::Key_Backspace);
    QCOMPARE(spy.size(), 1);
    // The signal carries the whole selection, including photo 2, which has no mark. A receiver
    // must cope with such paths.
    QCOMPARE(spy[0][0].toStringList(), (QStringList{ghost(1), ghost(2)}));
    // Nothing here connects the signal to the set, so photo 1 keeps its mark after the key press
    // and the menu entry can be triggered too.
    QVERIFY(run_context_menu(grid, [&](QMenu *menu) { find_action(menu, entry)->trigger(); }));
    QCOMPARE(spy.size(), 2);
}

void TestResultGrid::photo_filter_data()
{
    QTest::addColumn<double>("conf_min");
    QTest::addColumn<double>("conf_max");
    QTest::addColumn<QDate>("from");
    QTest::addColumn<QDate>("to");
    QTest::addColumn<QString>("camera");
    QTest::addColumn<double>("conf");  // negative: no result yet
    QTest::addColumn<QString>("taken");  // empty: no known time
    QTest::addColumn<bool>("passes");
    // A null date leaves that end of the range open.
    const QDate none;
    const QDate may1(2024, 5, 1), may3(2024, 5, 3);
    // The camera is matched against make and model joined by a space: "ACME" and "Trail 2" in the
    // test below.
    const QString acme = QStringLiteral("ACME Trail 2");
    // The full range 0 to 1 counts as not set, so even a photo without a result passes. Raising
    // the minimum to 0.1, as a later row does, is enough to reject it.
    QTest::newRow("nothing set lets all through") << 0.0 << 1.0 << none << none << QString() << -1.0 << QString() << true;
    QTest::newRow("in the range") << 0.5 << 0.9 << none << none << QString() << 0.7 << QString() << true;
    // 0.9004 is above 0.9 as a number but passes, because the bounds are compared at the precision
    // shown to the user. 0.93 differs even at that precision and fails.
    QTest::newRow("on a bound as shown") << 0.5 << 0.9 << none << none << QString() << 0.9004 << QString() << true;
    QTest::newRow("above the range") << 0.5 << 0.9 << none << none << QString() << 0.93 << QString() << false;
    QTest::newRow("no result, confidence set") << 0.1 << 1.0 << none << none << QString() << -1.0 << QString() << false;
    // The end date includes its whole day: 23:59 on 3 May passes with 3 May as the last day. In
    // the next row, 23:59 on the eve of the first day fails.
    QTest::newRow("last day counts whole") << 0.0 << 1.0 << may1 << may3 << QString() << 0.5 << "2024-05-03T23:59:00" << true;
    QTest::newRow("before the first day") << 0.0 << 1.0 << may1 << none << QString() << 0.5 << "2024-04-30T23:59:00" << false;
    // A photo of unknown time cannot be placed in a range, so one set date is enough to reject it.
    QTest::newRow("no time, dates set") << 0.0 << 1.0 << none << may3 << QString() << 0.5 << QString() << false;
    QTest::newRow("its camera") << 0.0 << 1.0 << none << none << acme << 0.5 << QString() << true;
    QTest::newRow("another camera") << 0.0 << 1.0 << none << none << QStringLiteral("Other 1") << 0.5 << QString() << false;
}

// What the filter bar lets through: each range fails only what it is set for.
void TestResultGrid::photo_filter()
{
    QFETCH(double, conf_min);
    QFETCH(double, conf_max);
    QFETCH(QDate, from);
    QFETCH(QDate, to);
    QFETCH(QString, camera);
    QFETCH(double, conf);
    QFETCH(QString, taken);
    QFETCH(bool, passes);
    PhotoFilter f{conf_min, conf_max, from, to, camera};
    PhotoMetadata meta;
    meta.make = QStringLiteral("ACME");
    meta.model = QStringLiteral("Trail 2");
    if (!taken.isEmpty()) {
        meta.taken = QDateTime::fromString(taken, Qt::ISODate);
        // Changes the label of the time, not its clock reading, so 23:59 stays 23:59 and the day
        // bounds do not depend on the time zone of the machine.
        meta.taken.setTimeSpec(Qt::UTC);
        meta.time_source = QStringLiteral("exif");
    }
    const std::optional<double> c = conf < 0 ? std::nullopt : std::optional<double>(conf);
    // The filter has two halves, one for the result and one for the metadata, and a photo must
    // pass both. Each failing row breaks just one of them.
    QCOMPARE(f.passes_conf(c) && f.passes_meta(meta), passes);
}

void TestResultGrid::selection_survives_tab_change_and_menu_acts_on_it()
{
    PhotoSet set;
    ResultGrid grid(nullptr, &set);
    set.reset(ghosts(8));
    set.set_result(ghost(7), "animal", 0.9);
    select_rows(grid, 0, 4);
    QCOMPARE(grid.selected_paths().size(), 5);

    grid.tab_bar()->setCurrentIndex(1);  // the five hide and stay selected
    QCOMPARE(grid.visible_paths(), QStringList({ghost(7)}));
    // selected_paths includes photos that the tab hides, so a correction can reach photos that are
    // not on screen.
    QCOMPARE(grid.selected_paths(), QStringList({ghost(0), ghost(1), ghost(2), ghost(3), ghost(4)}));

    QSignalSpy set_spy(&grid, &ResultGrid::sig_set_category);
    QSignalSpy open_spy(&grid, &ResultGrid::sig_open_review);
    QStringList labels;
    const bool opened = run_context_menu(grid, [&](QMenu *menu) {
        QAction *sub = find_action(menu, "Set Category");
        // A failure here leaves the lambda but not the test. The labels then stay empty, and the
        // comparison after the menu reports it.
        QVERIFY(sub && sub->menu());
        for (QAction *a : sub->menu()->actions())
            labels.append(a->text());
        find_action(sub->menu(), "Vehicles")->trigger();
    });
    QVERIFY(opened);
    // Review and Unreadable have tabs but are not offered as categories to set by hand.
    QCOMPARE(labels, QStringList({"Animals", "People", "Vehicles", "Empty"}));
    QCOMPARE(set_spy.size(), 1);
    QCOMPARE(set_spy[0][0].toStringList().size(), 5);
    QCOMPARE(set_spy[0][1].toString(), QStringLiteral("vehicle"));

    QVERIFY(run_context_menu(grid, [](QMenu *menu) { find_action(menu, "Open Preview")->trigger(); }));
    QCOMPARE(open_spy.size(), 1);
    // Preview takes the first selected photo even though the Animals tab hides it.
    QCOMPARE(open_spy[0][0].toString(), ghost(0));

    // A shown photo that a new category hides stays selected as well.
    grid.list_view()->selectionModel()->select(grid.list_view()->model()->index(0, 0), QItemSelectionModel::Select);
    set.set_result(ghost(7), "person", 0.9);
    QVERIFY(grid.visible_paths().isEmpty());
    // The five hidden photos plus photo 7, which has just been hidden by its new category.
    QCOMPARE(grid.selected_paths().size(), 6);
    set.set_result(ghost(7), "animal", 0.9);
    // The view's own selection model holds visible rows only, so it has 1 entry here. The hidden
    // part is kept apart from it, which is why tests ask selected_paths instead.
    QCOMPARE(grid.list_view()->selectionModel()->selectedIndexes().size(), 1);

    // A new selection that clears drops the hidden ones too.
    select_rows(grid, 0, 0);
    QCOMPARE(grid.selected_paths(), QStringList({ghost(7)}));
    grid.tab_bar()->setCurrentIndex(0);
    // Back under All, the five dropped photos must not come back; photo 7 keeps its selection
    // across the change of tab.
    QCOMPARE(grid.selected_paths(), QStringList({ghost(7)}));

    emit grid.list_view()->doubleClicked(grid.list_view()->model()->index(3, 0));
    // A double click opens the photo that was clicked, although photo 7 is the selected one.
    QCOMPARE(open_spy.last()[0].toString(), ghost(3));
}

void TestResultGrid::empty_selection_opens_no_menu()
{
    PhotoSet set;
    ResultGrid grid(nullptr, &set);
    set.reset({record(ghost(0))});
    QVERIFY(!run_context_menu(grid, [](QMenu *) {}));
}

void TestResultGrid::stale_thumbnails_are_dropped()
{
    PhotoSet set;
    ResultGrid grid(nullptr, &set);
    QImage red(100, 100, QImage::Format_RGB32);
    red.fill(Qt::red);

    set.reset({record(ghost(0), 10.0)});
    set.reset({});
    // Plays a loader result that arrives late, after the task was replaced.
    grid.on_thumb(ghost(0), red, 10.0);  // photo no longer in the grid
    QVERIFY(grid.thumbnail(ghost(0)).isNull());

    set.reset({record(ghost(0), 20.0)});
    grid.on_thumb(ghost(0), red, 10.0);  // made for the old version of the file
    QVERIFY(grid.thumbnail(ghost(0)).isNull());
    // File times are compared with a small tolerance, so a difference of 1e-7 still counts as the
    // same version of the file.
    grid.on_thumb(ghost(0), red, 20.0 + 1e-7);
    QVERIFY(!grid.thumbnail(ghost(0)).isNull());
}

void TestResultGrid::loader_feeds_the_grid()
{
    QTemporaryDir tmp;
    const QString corrupt = tmp.path() + "/corrupt.jpg";
    {
        QFile f(corrupt);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not an image");
    }
    const QString good = write_image(tmp.path(), "good.png", QSize(640, 480), Qt::yellow);
    // The order of these declarations matters: the grid is destroyed first, then the set, the
    // cache and last the directory, so the cache outlives the grid that uses it.
    ThumbCache cache(tmp.path() + "/cache.db");
    PhotoSet set;
    ResultGrid grid(&cache, &set);
    // "gone.jpg" vanished since the scan; it comes before "good.png" in path order.
    set.reset({record(corrupt), record(tmp.path() + "/gone.jpg"), record(good)});
    QTRY_VERIFY_WITH_TIMEOUT(!grid.thumbnail(good).isNull(), 10000);
    // Loaded in the order shown: the two before it were tried and keep the placeholder.
    QVERIFY(grid.thumbnail(corrupt).isNull());
    QVERIFY(grid.thumbnail(tmp.path() + "/gone.jpg").isNull());
    // The good photo was the last in the queue, so nothing may be left once its thumbnail is
    // there.
    QCOMPARE(grid.loader()->pending(), 0);
    QVERIFY(grid.shutdown());
}

void TestResultGrid::evicted_thumbnail_is_loaded_again()
{
    PhotoSet set;
    ResultGrid grid(nullptr, &set);
    auto *model = qobject_cast<GridModel *>(grid.list_view()->model());
    QVERIFY(model);
    // The source size does not matter for the memory used, since each thumbnail is drawn onto a
    // full cell. With 160-pixel cells of 4 bytes a pixel, that is 160 * 160 * 4 / 1024 = 100 KB.
    QImage tiny(4, 4, QImage::Format_RGB32);
    tiny.fill(Qt::white);
    // More thumbnails than the memory budget holds: the oldest are dropped from memory.
    const int n = GridModel::THUMB_MEMORY_KB / (THUMB_SIZE * THUMB_SIZE * 4 / 1024) + 50;
    // n is the number of cells that fit in the budget plus 50, so delivering them all must push
    // out the earliest ones.
    set.reset(ghosts(n));
    for (int i = 0; i < n; ++i)
        grid.on_thumb(ghost(i), tiny, 1.0);
    QVERIFY(grid.thumbnail(ghost(0)).isNull());
    QVERIFY(!grid.thumbnail(ghost(n - 1)).isNull());

    model->flush();  // as the event loop would have done by the time anything paints
    // The spy starts after the filling, so it counts only requests caused by the reads below.
    QSignalSpy need(model, &GridModel::sig_need_thumb);
    const QModelIndex first = model->index(0, 0);
    // Reading the decoration of a dropped thumbnail does two things: it returns the placeholder at
    // once and asks for a reload by signal.
    QVERIFY(!first.data(Qt::DecorationRole).isNull());  // the placeholder meanwhile
    first.data(Qt::DecorationRole);                     // asked once, not on every paint
    QCOMPARE(need.size(), 1);
    QCOMPARE(need[0][0].toString(), ghost(0));
    // A second delivery is accepted just like the first, so dropping a thumbnail loses nothing for
    // good.
    grid.on_thumb(ghost(0), tiny, 1.0);
    QVERIFY(!grid.thumbnail(ghost(0)).isNull());
}

void TestResultGrid::thumbnail_is_centred_on_placeholder()
{
    PhotoSet set;
    ResultGrid grid(nullptr, &set);
    set.reset({record(ghost(0))});
    QImage small(100, 80, QImage::Format_RGB32);
    small.fill(Qt::red);
    grid.on_thumb(ghost(0), small, 1.0);
    const QImage cell = grid.thumbnail(ghost(0)).toImage();
    // The result is the whole cell, not just the photo. 100 x 80 is scaled by 1.6 to 160 x 128,
    // which leaves (160 - 128) / 2 = 16 rows on each side.
    QCOMPARE(cell.size(), QSize(160, 160));
    // Enlarged to 160 x 128, so 16 rows of placeholder above and below.
    QCOMPARE(QColor(cell.pixel(80, 8)), QColor("#2b2e33"));
    // The outermost row has its own colour, so the placeholder's edge stays visible around a photo
    // that does not fill the cell.
    QCOMPARE(QColor(cell.pixel(80, 0)), QColor("#4a4f56"));
    QCOMPARE(QColor(cell.pixel(80, 16)), QColor(Qt::red));
    // The photo covers rows 16 to 16 + 128 - 1 = 143, so both of its edge rows are checked.
    QCOMPARE(QColor(cell.pixel(80, 143)), QColor(Qt::red));
    QCOMPARE(QColor(cell.pixel(80, 150)), QColor("#2b2e33"));
}

void TestResultGrid::loader_queue_handshake()
{
    ThumbLoader loader(nullptr);  // never started: the queue is observed as it stands
    loader.enqueue("/a.jpg", 1.0);
    loader.enqueue("/b.jpg", 1.0);
    // The path alone decides what is a duplicate; the newer mtime does not add a second entry.
    loader.enqueue("/a.jpg", 2.0);  // already queued
    QCOMPARE(loader.pending(), 2);
    loader.clear();
    QCOMPARE(loader.pending(), 0);
    loader.enqueue("/a.jpg", 1.0);  // clear forgot it: accepted again
    QCOMPARE(loader.pending(), 1);
    // Unlike clear, stop is final: it empties the queue and also closes it to later requests.
    loader.stop();
    QCOMPARE(loader.pending(), 0);
    loader.enqueue("/c.jpg", 1.0);  // nothing is accepted after stop
    QCOMPARE(loader.pending(), 0);
}

void TestResultGrid::loader_stops_at_once_when_idle()
{
    ThumbLoader loader(nullptr);
    loader.start();
    QTest::qWait(20);  // let it reach its wait on the empty queue
    loader.stop();
    // stop has to wake a thread that sleeps on the empty queue. Without that wake-up, wait would
    // run out its five seconds and return false.
    QVERIFY(loader.wait(5000));

    PhotoSet set;
    ResultGrid grid(nullptr, &set);
    // The same for the loader inside a grid that was never given a photo.
    QVERIFY(grid.shutdown());
}

void TestResultGrid::loader_uses_cache_first_and_survives_failing_cache()
{
    QTemporaryDir tmp;
    const QString big = write_image(tmp.path(), "big.png", QSize(1000, 500), Qt::blue);
    const QString corrupt = tmp.path() + "/corrupt.jpg";
    {
        QFile f(corrupt);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("\xff\xd8\xff\xe0 not really a jpeg");
    }
    ThumbCache cache(tmp.path() + "/cache.db");

    // Through the running thread: the corrupt file yields nothing, the photo yields a
    // 320-pixel thumbnail that is stored.
    {
        ThumbLoader loader(&cache);
        QSignalSpy spy(&loader, &ThumbLoader::sig_thumb);
        loader.start();
        // The corrupt file goes first, so by the time the other thumbnail arrives it has been
        // tried, and a count of one signal shows that it produced none.
        loader.enqueue(corrupt, 5.0);
        loader.enqueue(big, 5.0);
        // Waiting runs the event loop, which is needed to deliver a signal sent from the loader's
        // thread.
        QVERIFY(spy.wait(10000));
        loader.stop();
        // The thread must have ended before the loader goes out of scope, because Qt aborts when a
        // running QThread is destroyed.
        QVERIFY(loader.wait(5000));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy[0][0].toString(), big);
        // The longer side is brought down to 320 and the shape kept: 1000 x 500 becomes 320 x 160.
        QCOMPARE(spy[0][1].value<QImage>().size(), QSize(320, 160));
        QCOMPARE(spy[0][2].toDouble(), 5.0);
    }
    // Entries are found by path and mtime. The 5.0 is the value passed to enqueue, not the real
    // time of the file.
    QVERIFY(cache.thumbs().get(big, 5.0).has_value());
    QVERIFY(!cache.thumbs().get(corrupt, 5.0).has_value());

    // Cache first: the stored thumbnail wins over the (now different) file.
    write_image(tmp.path(), "big.png", QSize(1000, 500), Qt::green);
    // The file is green now, but path and mtime still match the stored entry, so blue comes back.
    // The limit of 200 leaves room for JPEG loss.
    QImage again = ThumbLoader::load_one(&cache, big, 5.0);
    QVERIFY(qBlue(again.pixel(10, 10)) > 200);
    // A broken stored thumbnail is replaced by a fresh decode.
    cache.thumbs().put(big, 5.0, QByteArray("garbage"));
    again = ThumbLoader::load_one(&cache, big, 5.0);
    QVERIFY(qGreen(again.pixel(10, 10)) > 200);
    QImage stored;
    // The fresh decode was also written back, so the broken entry does not cost a decode each
    // time.
    QVERIFY(stored.loadFromData(*cache.thumbs().get(big, 5.0), "JPEG"));

    // A cache that fails on every call costs only the caching.
    cache.close();
    // With the cache closed, both lookup and storing fail, and the picture still comes from the
    // file.
    again = ThumbLoader::load_one(&cache, big, 5.0);
    QCOMPARE(again.size(), QSize(320, 160));
    QVERIFY(ThumbLoader::load_one(&cache, corrupt, 5.0).isNull());
}

void TestResultGrid::reduced_decode_keeps_exif_orientation_data()
{
    QTest::addColumn<QString>("file");
    // Orientations 6 and 8 are quarter turns that swap width and height, so a decode that ignored
    // them would show up in the aspect ratio.
    QTest::newRow("orientation 6") << "edge_exif_orientation6.jpg";
    QTest::newRow("orientation 8") << "edge_exif_orientation8.jpg";
    QTest::newRow("truncated") << "edge_truncated.jpg";
    QTest::newRow("16-bit png") << "edge_16bit_rgb.png";
    QTest::newRow("tiny") << "edge_tiny_140x139.JPG";
}

void TestResultGrid::reduced_decode_keeps_exif_orientation()
{
    BW_REQUIRE_SHARED();
    QFETCH(QString, file);
    const QString path = bw::test::shared_dir() + "/data/edge/" + file;
    QImageReader full_reader(path);
    // Makes the reader apply the EXIF orientation, so that the full image can serve as the
    // reference for the reduced one.
    full_reader.setAutoTransform(true);
    const QImage full = full_reader.read();
    if (full.isNull())
        QSKIP("this file does not decode in full either");
    const QImage small = read_reduced(path, THUMB_STORE_MAX);
    QVERIFY(!small.isNull());
    QVERIFY(std::max(small.width(), small.height()) <= THUMB_STORE_MAX);
    // Same shape as the full, turned image: portrait stays portrait.
    const double full_aspect = double(full.width()) / full.height();
    const double small_aspect = double(small.width()) / small.height();
    // The tolerance covers rounding to whole pixels: 1000 x 667 reduced to 320 x 213 changes the
    // ratio from 1.499 to 1.502. A missed turn would give about 0.67 against 1.5.
    QVERIFY2(std::abs(full_aspect - small_aspect) < 0.02,
             qPrintable(QStringLiteral("%1x%2 vs %3x%4").arg(full.width()).arg(full.height()).arg(small.width()).arg(small.height())));
}

void TestResultGrid::keys_on_the_grid_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("expected");  // "open:<row>", "<category>:<rows>" or "" for nothing
    // Rows 1 and 2 are selected and row 2 is current, so "open:2" shows that Return follows the
    // current photo and not the first selected one.
    QTest::newRow("Return opens the current photo") << int(Qt::Key_Return) << 0 << "open:2";
    // The keypad's Enter arrives with a modifier of its own, so the grid cannot simply demand that
    // no modifier is set.
    QTest::newRow("keypad Enter too") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << "open:2";
    QTest::newRow("A") << int(Qt::Key_A) << 0 << "animal:1,2";
    QTest::newRow("P") << int(Qt::Key_P) << 0 << "person:1,2";
    QTest::newRow("V") << int(Qt::Key_V) << 0 << "vehicle:1,2";
    QTest::newRow("E") << int(Qt::Key_E) << 0 << "empty:1,2";
    QTest::newRow("Ctrl+A selects, never reclassifies") << int(Qt::Key_A) << int(Qt::ControlModifier) << "";
    QTest::newRow("other letters") << int(Qt::Key_X) << 0 << "";
}

void TestResultGrid::correction_moves_on_to_the_next_photo_data()
{
    QTest::addColumn<QString>("tab");
    QTest::addColumn<QString>("categories");  // one letter per photo
    // Rows count within the tab, while the last column numbers photos in the set. With "ARA" under
    // Review, row 0 is photo 1.
    QTest::addColumn<int>("first");            // rows selected before the keys
    QTest::addColumn<int>("last");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("after");        // categories after the keys
    QTest::addColumn<int>("selected");         // photo selected at the end, -1 none

    // The first E takes photo 1 out of Review and hands the selection to 2, the second hands it to
    // 3 and the third to 4, which is left selected and unchanged.
    QTest::newRow("Review, E E E through the tab") << "review" << "RRRRR" << 1 << 1 << "EEE" << "REEER" << 4;
    QTest::newRow("Review, A then E") << "review" << "RRRR" << 0 << 0 << "AE" << "AERR" << 2;
    QTest::newRow("last of the tab: the one before") << "review" << "RRRR" << 3 << 3 << "E" << "RRRE" << 2;
    QTest::newRow("two selected: the one after both") << "review" << "RRRR" << 1 << 2 << "E" << "REER" << 3;
    // Photos 1 and 3 are animals and not shown under Review, so the selection goes from 0 to 2 and
    // then to 4.
    QTest::newRow("photos of other tabs are passed over") << "review" << "RARAR" << 0 << 0 << "EE" << "EAEAR" << 4;
    // The first E empties the tab; the second finds nothing selected and must change nothing.
    QTest::newRow("the tab's only photo: nothing left") << "review" << "ARA" << 0 << 0 << "EE" << "AEA" << -1;
    // Under All no correction hides a photo, so both keys act on photo 1 and the later one, A,
    // wins.
    QTest::newRow("All: the photo stays selected") << "all" << "RRR" << 1 << 1 << "EA" << "RAR" << 1;
    QTest::newRow("a key that keeps the tab") << "empty" << "EE" << 0 << 0 << "E" << "EE" << 0;
}

// Working through a tab by keys: a photo that a correction takes out of the
// tab hands the selection (and the focus) to the next one, so the next key
// acts on it.
void TestResultGrid::correction_moves_on_to_the_next_photo()
{
    QFETCH(QString, tab);
    QFETCH(QString, categories);
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(QString, keys);
    QFETCH(QString, after);
    QFETCH(int, selected);
    // Read in both directions: letters to categories for the setup, and categories back to letters
    // for the comparison at the end.
    const QHash<QChar, QString> cat{{'R', CAT_REVIEW}, {'A', CAT_ANIMAL}, {'E', CAT_EMPTY}};
    PhotoSet set;
    ResultGrid grid(nullptr, &set);
    // Closes the circle that the grid leaves open: a key makes it emit a request, the set applies
    // it, and the grid then reacts to the changed set. Without this link no key would change a
    // category.
    connect(&grid, &ResultGrid::sig_set_category, &set,
            [&set](const QStringList &paths, const QString &c) { set.set_category(paths, c); });
    grid.resize(800, 600);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    set.reset(ghosts(int(categories.size())));
    for (int i = 0; i < categories.size(); ++i)
        set.set_result(ghost(i), cat.value(categories[i]), 0.5);
    grid.tab_bar()->setCurrentIndex(int(FILTERS.indexOf(tab)));
    select_rows(grid, first, last);
    // Moves the current index without touching the selection, since selecting rows from code
    // leaves it where it was.
    grid.list_view()->selectionModel()->setCurrentIndex(grid.list_view()->model()->index(last, 0),
                                                        QItemSelectionModel::NoUpdate);
    grid.list_view()->setFocus();

    // For capital letters the Unicode value equals the Qt key code, so 'E' can be cast to
    // Qt::Key_E. No selection is made between keys; the grid has to move it.
    for (const QChar k : keys)
        QTest::keyClick(grid.list_view(), Qt::Key(k.unicode()));

    QString now;
    for (int i = 0; i < categories.size(); ++i)
        now += cat.key(set.find(ghost(i))->category.value_or(QString()));
    QCOMPARE(now, after);
    const QStringList expected = selected < 0 ? QStringList() : QStringList{ghost(selected)};
    QCOMPARE(grid.selected_paths(), expected);
    if (selected >= 0) {
        // The current index must move along with the selection, because Return opens the current
        // photo.
        QCOMPARE(grid.list_view()->currentIndex().data(ROLE_PATH).toString(), ghost(selected));
        QVERIFY(grid.list_view()->hasFocus());
    }
}

void TestResultGrid::keys_on_the_grid()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, expected);
    PhotoSet set;
    ResultGrid grid(nullptr, &set);
    grid.resize(800, 600);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    set.reset(ghosts(4));
    QTRY_COMPARE(grid.list_view()->model()->rowCount(), 4);
    select_rows(grid, 1, 2);
    grid.list_view()->selectionModel()->setCurrentIndex(grid.list_view()->model()->index(2, 0),
                                                        QItemSelectionModel::NoUpdate);
    QStringList got;
    connect(&grid, &ResultGrid::sig_open_review, &grid, [&](const QString &p) {
        // Takes the row from the file name: the last five characters of p002.jpg are "2.jpg", and
        // the first of them is the row. This holds for rows 0 to 9.
        got << QStringLiteral("open:%1").arg(p.right(5).left(1));
    });
    connect(&grid, &ResultGrid::sig_set_category, &grid, [&](const QStringList &paths, const QString &cat) {
        QStringList rows;
        for (const QString &p : paths)
            rows << p.right(5).left(1);
        got << cat + QLatin1Char(':') + rows.join(QLatin1Char(','));
    });
    QTest::keyClick(grid.list_view(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // Everything emitted is joined, so a key that caused two signals, or one where none is
    // expected, fails the comparison.
    QCOMPARE(got.join(QLatin1Char('|')), expected);
}

void TestResultGrid::empty_tab_says_so()
{
    PhotoSet set;
    ResultGrid grid(nullptr, &set);
    grid.resize(800, 600);
    grid.show();
    // isVisible is true only when the parent windows are shown too, so the note can be tested only
    // in a visible grid.
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    QVERIFY(!grid.empty_note()->isVisible());  // no task: nothing to say
    set.reset({record(ghost(0))});
    set.set_result(ghost(0), CAT_ANIMAL, 0.8);
    grid.tab_bar()->setCurrentIndex(int(FILTERS.indexOf(CAT_PERSON)));
    QVERIFY(grid.empty_note()->isVisible());
    QCOMPARE(grid.empty_note()->text(), QStringLiteral("No photos in this category"));
    // The note must go as soon as a result fills the current tab, without a change of tab.
    set.set_result(ghost(0), CAT_PERSON, 0.8);
    QVERIFY(!grid.empty_note()->isVisible());
    // The same correction emptied the Animals tab, so the note is due there now.
    grid.tab_bar()->setCurrentIndex(int(FILTERS.indexOf(CAT_ANIMAL)));
    QVERIFY(grid.empty_note()->isVisible());
}

// Creates the QApplication that widgets need and runs the test slots. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestResultGrid)
#include "test_result_grid.moc"
