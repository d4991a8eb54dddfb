/*
 * Checks the main window's commands from end to end, among them marking, reviewing, archiving by
 * copy or move, undo, CSV export and quitting, on files in a temporary folder. load() writes photo
 * files, scans them and hands out results without a detector; archive_and_wait() queues the
 * answers, starts the archive and waits until the window is idle. The dialog script answers the
 * boxes and keeps them in order, so cases count messages to show both what was asked and what was
 * not. Runs need the event loop to finish, so their outcome is checked only after a wait.
 */
#include "test_support.h"
#include "fake_run.h"
#include "core/archive/archive.h"
#include "core/verdict/categories.h"
#include "core/base/i18n.h"
#include "core/detect/detector.h"
#include "core/base/settings.h"
#include "core/store/thumbcache.h"
#include "platform/platform.h"
#include "ui/dialogs.h"
#include "ui/image_review.h"
#include "ui/main_window.h"
#include "ui/result_grid.h"
#include "ui/source_panel.h"
#include "dialog_script.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonObject>
#include <QJsonDocument>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QListView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTemporaryDir>
#include <QCheckBox>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

#include <sqlite3.h>

#include <atomic>
#include <memory>

using namespace bw;

namespace {

// Lists the files below a folder with their full paths, sorted, because the iterator promises no
// order. A folder that does not exist gives an empty list, so a count of 0 also covers an archive
// that was never made.
QStringList files_under(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    out.sort();
    return out;
}

}  // namespace

class TestCommands : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void set_category_changes_record_cache_and_grid();
    void ctrl_z_undoes_the_last_action();
    void open_review_puts_a_hidden_photo_first();
    void grid_goes_on_where_the_review_ended_data();
    void grid_goes_on_where_the_review_ended();
    void review_info();
    void unreadable_reason_in_review_and_tooltip();
    void archive_refused_data();
    void archive_refused();
    void copy_archive_without_empty();
    void move_archive_then_undo();
    void results_and_exports_after_move_and_undo_data();
    void results_and_exports_after_move_and_undo();
    void start_on_an_unscanned_source_data();
    void start_on_an_unscanned_source();
    void ticking_empty_changes_the_count_in_the_real_box();
    void undo_without_log();
    void interrupted_run_offered_at_start_data();
    void interrupted_run_offered_at_start();
    void undo_is_not_started_twice();
    void quitting_during_a_move_leaves_no_file_half_way();
    void cancelled_undo_says_what_is_left();
    void open_folder_without_a_file_browser_says_so();
    void archive_summary_names_failures_and_photos_already_there();
    void export_csv();
    void unsaved_mark_shows_and_is_retried();
    void cache_set_aside_is_told_once();

private:
    // n photo files loaded as the task, each with the given category (empty: none).
    void load(const QStringList &categories);
    // Returns whether an archive run started and ended in time; a declined or refused archive
    // gives false. close_with_custom is the index of the custom button that closes the result box,
    // and -1 leaves the box to its ordinary answer.
    bool archive_and_wait(QMessageBox::StandardButton answer, bool include_empty, int close_with_custom = -1);

    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<DialogScript> dialogs_;
    std::unique_ptr<MainWindow> win_;
    // Folders the window asked to have opened, in order, recorded in place of a real file browser.
    QStringList opened_;
    QString src_;
    QString target_;
};

// Starts each case with an empty source folder and a window without a task. The target folder is
// only named here, not made, so archiving has to create it.
void TestCommands::init()
{
    tmp_ = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp_->isValid());
    // Archive logs follow APPDATA: each test starts without any.
    qputenv("APPDATA", tmp_->filePath(QStringLiteral("appdata")).toUtf8());
    src_ = tmp_->filePath(QStringLiteral("card/DCIM"));
    target_ = tmp_->filePath(QStringLiteral("target"));
    QDir().mkpath(src_);
    dialogs_ = std::make_unique<DialogScript>();
    win_ = std::make_unique<MainWindow>();
    // The same test object serves all cases, so the list has to be emptied by hand.
    opened_.clear();
    // Returning true tells the window that the folder was opened; one case below installs a seam
    // that returns false.
    win_->set_open_folder([this](const QString &p) {
        opened_ << p;
        return true;
    });
    win_->show();
}

// The window goes first, while the script can still answer it, and the folder last, when the
// window no longer uses the files in it.
void TestCommands::cleanup()
{
    win_.reset();
    dialogs_.reset();
    tmp_.reset();
}

// The categories are matched to the photos by position. That works because the numbers are padded
// to three digits, IMG_000 and so on, so that the order by path is the order of writing.
void TestCommands::load(const QStringList &categories)
{
    for (int i = 0; i < categories.size(); ++i) {
        QFile f(QStringLiteral("%1/IMG_%2.jpg").arg(src_).arg(i, 3, 10, QLatin1Char('0')));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Photos differ, also from those of earlier cases: a hand mark
        // follows a photo's content.
        f.write(QByteArray(100 + i, 'p') + f.fileName().toUtf8());
    }
    // Each file was closed at the end of its turn in the loop, so the scan sees it in full.
    win_->add_source_paths({src_});
    QCOMPARE(win_->photos().records().size(), categories.size());
    // Photos without a category stay unsorted. The others get a confidence that tells them apart:
    // 0.50 for the first, 0.51 for the second, and so on.
    for (int i = 0; i < categories.size(); ++i)
        if (!categories[i].isEmpty())
            win_->session().take_result(win_->photos().records()[i].path, categories[i], 0.5 + i / 100.0);
}

// Both answers have to be queued before archive_results(), which asks its question at once: the
// first is for the confirmation, the second for the result box at the end.
bool TestCommands::archive_and_wait(QMessageBox::StandardButton answer, bool include_empty, int close_with_custom)
{
    MessageReply confirm;
    confirm.button = answer;
    confirm.checked = include_empty;
    dialogs_->push_reply(confirm);
    if (close_with_custom >= 0)
        dialogs_->push_custom(close_with_custom);
    win_->archive_results();
    // Once confirmed, the run is under way when archive_results() returns. Any other state means
    // that it was declined or refused, and there is nothing to wait for.
    if (win_->current_run() != RunKind::Archive)
        return false;
    // Waiting turns the event loop, which the run needs to report its end. The button is checked
    // as well, so the window is ready for the next command when this returns.
    return QTest::qWaitFor([this] { return !win_->busy() && win_->btn_archive()->isEnabled(); }, 30000);
}

// Ctrl+Z undoes what was done last, and says which before acting: the marks
// just made (Backspace takes marks off, and that is undone as well), and
// after an archive the archive.
void TestCommands::ctrl_z_undoes_the_last_action()
{
    MainWindow &w = *win_;
    load({QStringLiteral("person"), QStringLiteral("animal")});
    const PhotoRecord &r = w.photos().records()[0];
    // A copy of the path, by which the photo is looked up again after each change.
    const QString first = r.path;
    // As a sort leaves it: the detector's verdict in the cache.
    w.cache()->put_result(r.path, r.size, r.mtime, CAT_PERSON, 0.5, {});
    w.panel()->edt_outdir()->setText(target_);
    QVERIFY(archive_and_wait(QMessageBox::Yes, false, 1));
    QCOMPARE(QDir(target_ + QStringLiteral("/Brushwicked/People")).entryList(QDir::Files).size(), 1);

    // The mark is newer than the archive, so the first Ctrl+Z has to take this one.
    w.set_category({first}, CAT_VEHICLE);
    dialogs_->push_button(QMessageBox::Yes);
    QTest::keyClick(&w, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(dialogs_->messages.last().text,
             bw::tr(QStringLiteral("undo_marks_set"), 1, bw::tr(category_info(CAT_VEHICLE)->tab_key)));
    // The verdict from before the mark is back, the record no longer counts as marked by hand, and
    // the label is gone from the cache too. Were the label left there, a later scan could bring
    // the mark back.
    QCOMPARE(w.photos().find(first)->category, std::optional<QString>(CAT_PERSON));
    QVERIFY(!w.photos().is_manual(first));
    QVERIFY(!w.cache()->labels().get(photo_key(*w.photos().find(first))));

    // Backspace on the selected photo: back to the detector's verdict.
    w.set_category({first}, CAT_EMPTY);
    // Backspace acts on the grid's selection, so the photo's row is looked up by path and selected
    // first.
    QAbstractItemModel *m = w.grid()->list_view()->model();
    for (int row = 0; row < m->rowCount(); ++row)
        if (m->index(row, 0).data(ROLE_PATH).toString() == first)
            w.grid()->list_view()->selectionModel()->select(m->index(row, 0), QItemSelectionModel::ClearAndSelect);
    QTest::keyClick(w.grid()->list_view(), Qt::Key_Backspace);
    // Taking the mark off does not leave the photo unsorted: the detector's verdict put into the
    // cache at the start comes back.
    QCOMPARE(w.photos().find(first)->category, std::optional<QString>(CAT_PERSON));
    QVERIFY(!w.photos().is_manual(first));
    // Undoing the Backspace sets the mark again, so the photo is Empty once more and not Person.
    dialogs_->push_button(QMessageBox::Yes);
    QTest::keyClick(&w, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(dialogs_->messages.last().text, bw::tr(QStringLiteral("undo_marks_cleared"), 1));
    QCOMPARE(w.photos().find(first)->category, std::optional<QString>(CAT_EMPTY));

    // The marks are back as they were: the next Ctrl+Z is the archive's.
    dialogs_->push_button(QMessageBox::No);
    QTest::keyClick(&w, Qt::Key_Z, Qt::ControlModifier);
    // Answered No, so the archive stays; only the question matters here.
    QVERIFY2(dialogs_->messages.last().text.startsWith(QStringLiteral("Undo the last archive")),
             qPrintable(dialogs_->messages.last().text));
}

void TestCommands::set_category_changes_record_cache_and_grid()
{
    MainWindow &w = *win_;
    load({QStringLiteral("animal"), QString(), QStringLiteral("person")});
    // Copied, because the record itself is about to change while its path, size and time are still
    // needed to ask the cache.
    const PhotoRecord sorted = w.photos().records()[0];
    w.cache()->put_result(sorted.path, sorted.size, sorted.mtime, QStringLiteral("animal"), 0.5, {});
    const QString unsorted = w.photos().records()[1].path;

    // One path is not in the task. It must neither stop the others from being marked nor add a
    // record, which the count of three below confirms.
    w.set_category({sorted.path, tmp_->filePath(QStringLiteral("not-in-task.jpg")), unsorted},
                   QStringLiteral("vehicle"));

    QCOMPARE(w.photos().records()[0].category.value_or(QString()), QStringLiteral("vehicle"));
    QCOMPARE(w.photos().records()[0].max_conf.value_or(-1), 0.5);  // unchanged
    QCOMPARE(w.photos().records()[1].category.value_or(QString()), QStringLiteral("vehicle"));
    // A hand mark is no detection, so a photo without a confidence does not get one.
    QVERIFY(!w.photos().records()[1].max_conf);
    const std::optional<CachedResult> stored = w.cache()->get_result(sorted.path, sorted.size, sorted.mtime);
    QVERIFY(stored);
    QCOMPARE(stored->category, QStringLiteral("vehicle"));
    // The entry is flagged as set by hand but keeps the detector's 0.5, so the figure outlives the
    // change of category.
    QVERIFY(stored->manual);
    QCOMPARE(stored->max_conf, 0.5);
    // A photo not sorted yet keeps its mark too, for the sort to come.
    const std::optional<CachedResult> marked =
        w.cache()->get_result(unsorted, w.photos().records()[1].size, w.photos().records()[1].mtime);
    QVERIFY(marked && marked->manual);
    QCOMPARE(marked->category, QStringLiteral("vehicle"));
    // The animal and the unsorted photo are both vehicles now, which empties Animals, and the
    // person was not touched.
    QCOMPARE(w.grid()->count(QStringLiteral("vehicle")), 2);
    QCOMPARE(w.grid()->count(QStringLiteral("animal")), 0);
    QCOMPARE(w.grid()->count(QStringLiteral("person")), 1);
    QCOMPARE(w.photos().records().size(), 3);
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("3 photos"));
}

void TestCommands::open_review_puts_a_hidden_photo_first()
{
    MainWindow &w = *win_;
    load({QStringLiteral("animal"), QStringLiteral("person"), QStringLiteral("animal")});
    const QString a = w.photos().records()[0].path, b = w.photos().records()[1].path, c = w.photos().records()[2].path;
    // On the Animals tab a and c are shown while b, a person, is hidden.
    w.grid()->tab_bar()->setCurrentIndex(int(FILTERS.indexOf(CAT_ANIMAL)));
    QCOMPARE(w.grid()->visible_paths(), (QStringList{a, c}));

    QStringList order;
    int start = -1;
    // The seam stands in for showing the dialog: the lambda gets the finished dialog and steps
    // through it as a user would.
    w.set_run_review([&](ImageReviewDialog &dlg) {
        start = dlg.current_index();
        order.clear();
        for (int i = 0; i < 3; ++i) {
            order << dlg.current_path();
            dlg.step(1);
        }
    });
    w.open_review(b);  // selected while the filter hides it
    // The hidden photo is put before the visible ones, so the review runs over b, a, c and starts
    // at 0.
    QCOMPARE(start, 0);
    QCOMPARE(order, (QStringList{b, a, c}));

    w.open_review(c);
    // c is visible, so nothing is added: the list is a and c, c has index 1, and one step on wraps
    // round to a.
    QCOMPARE(start, 1);
    QCOMPARE(order.mid(0, 2), (QStringList{c, a}));  // wraps within [a, c]

    // Reclassifying in the dialog reaches the record and the grid at once.
    w.set_run_review([](ImageReviewDialog &dlg) { dlg.reclassify(QStringLiteral("vehicle")); });
    // b is hidden by the tab here as well, so the change has to reach a photo the grid does not
    // show.
    w.open_review(b);
    QCOMPARE(w.photos().records()[1].category.value_or(QString()), QStringLiteral("vehicle"));
    QCOMPARE(w.grid()->count(QStringLiteral("vehicle")), 1);
    QCOMPARE(w.grid()->count(QStringLiteral("person")), 0);
}

void TestCommands::grid_goes_on_where_the_review_ended_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("steps");  // E: corrected to Empty, >: next photo
    QTest::addColumn<int>("selected");
    // Four photos are under Review, numbered from 0. Two corrections take 0 and 1 off the tab, so
    // the selection lands on 2; correcting the last leaves none after it, so it falls back to 2.
    QTest::newRow("E E from the first") << 0 << "EE" << 2;
    QTest::newRow("E on the last: the one before") << 3 << "E" << 2;
    QTest::newRow("stepped without a correction") << 0 << ">" << 1;
    QTest::newRow("only looked") << 1 << "" << 1;
}

// Triage in the review dialog over the Review tab: back in the grid, the
// selection is where the review ended, never on a photo the tab no longer shows.
void TestCommands::grid_goes_on_where_the_review_ended()
{
    QFETCH(int, start);
    QFETCH(QString, steps);
    QFETCH(int, selected);
    MainWindow &w = *win_;
    load({CAT_REVIEW, CAT_REVIEW, CAT_REVIEW, CAT_REVIEW});
    // A copy taken before the corrections, so the numbers in the table still name the same photos
    // afterwards.
    const QList<PhotoRecord> photos = w.photos().records();
    w.grid()->tab_bar()->setCurrentIndex(int(FILTERS.indexOf(CAT_REVIEW)));
    QListView *list = w.grid()->list_view();
    list->selectionModel()->setCurrentIndex(list->model()->index(start, 0), QItemSelectionModel::ClearAndSelect);
    // A correction also moves the dialog on to the next photo. That is why the row EE can correct
    // two photos without a step between them.
    w.set_run_review([&](ImageReviewDialog &dlg) {
        for (const QChar step : steps) {
            if (step == QLatin1Char('E'))
                dlg.reclassify(CAT_EMPTY);
            else
                dlg.step(1);
        }
    });
    w.open_review(photos[start].path);
    // The selection and the current index are separate things in Qt: the first decides what
    // commands act on, the second where the arrow keys go on from. Both have to be on the photo.
    QCOMPARE(w.grid()->selected_paths(), QStringList{photos[selected].path});
    QCOMPARE(list->currentIndex().data(ROLE_PATH).toString(), photos[selected].path);
}

void TestCommands::review_info()
{
    MainWindow &w = *win_;
    load({QStringLiteral("animal"), QString()});
    const PhotoRecord r = w.photos().records()[0];
    Detection fox;
    fox.label = QStringLiteral("animal");
    fox.conf = 0.7;
    fox.box = {10, 20, 30, 40};
    // The cache gets 0.7 while load() gave the record 0.5, so the checks can tell which of the two
    // a value comes from.
    w.cache()->put_result(r.path, r.size, r.mtime, QStringLiteral("animal"), 0.7, {fox});

    std::optional<ReviewInfo> info = w.review_info(r.path);
    QVERIFY(info);
    QCOMPARE(info->category, QStringLiteral("animal"));
    // Category and confidence come from the record, here 0.5, and only the boxes from the cache.
    QCOMPARE(info->max_conf, r.max_conf.value_or(-1));
    QCOMPARE(info->detections.size(), 1);
    QCOMPARE(info->detections[0].box[2], 30.0);

    // An unsorted photo still has an info, with no category, a confidence of 0 and no boxes. A
    // path outside the task, further down, has none at all.
    info = w.review_info(w.photos().records()[1].path);
    QVERIFY(info);
    QVERIFY(info->category.isEmpty());
    QCOMPARE(info->max_conf, 0.0);
    QVERIFY(info->detections.isEmpty());

    QVERIFY(!w.review_info(tmp_->filePath(QStringLiteral("elsewhere.jpg"))));

    // The file changed since the scan: the stored boxes belong to another picture.
    QFile f(r.path);
    QVERIFY(f.open(QIODevice::Append));
    f.write("more");
    f.close();
    // The file has grown by the four bytes just written, and the cache holds boxes for the new
    // size. The record still has the size from the scan, so the two no longer match and no boxes
    // are given.
    w.cache()->put_result(r.path, r.size + 4, r.mtime, QStringLiteral("animal"), 0.7, {fox});
    QVERIFY(w.review_info(r.path)->detections.isEmpty());

    // A closed cache costs the boxes only.
    w.close();
    // Closing the window closes its cache, but the records stay in memory, so the category is
    // still there.
    info = w.review_info(r.path);
    QVERIFY(info);
    QCOMPARE(info->category, QStringLiteral("animal"));
    QVERIFY(info->detections.isEmpty());
}

// The reason the cache keeps for an Unreadable photo is shown in the
// language of the moment; a photo without one shows none.
void TestCommands::unreadable_reason_in_review_and_tooltip()
{
    MainWindow &w = *win_;
    load({QStringLiteral("unreadable"), QStringLiteral("unreadable")});
    const PhotoRecord damaged = w.photos().records()[0];
    const PhotoRecord unknown = w.photos().records()[1];
    // Stored through results() so that a reason can be passed along. What is kept is the word
    // damaged and not a text, which lets each language have its own wording.
    w.cache()->results().put(photo_key(damaged), w.cache()->current_model(),
                             CachedResult{CAT_UNREADABLE, 0.0, {}, false, QStringLiteral("damaged")});
    w.cache()->put_result(unknown.path, unknown.size, unknown.mtime, CAT_UNREADABLE, 0.0, {});
    // Looks the row up by path, so it does not depend on the order of the grid. The fixed text for
    // a missing row makes such a failure easy to tell from an empty tooltip.
    const auto tooltip = [&](const QString &path) {
        const QAbstractItemModel *m = w.grid()->list_view()->model();
        for (int row = 0; row < m->rowCount(); ++row) {
            if (m->index(row, 0).data(ROLE_PATH).toString() == path)
                return m->index(row, 0).data(Qt::ToolTipRole).toString();
        }
        return QStringLiteral("<no row>");
    };
    // The language is shared by the whole program, so the one found here is put back at the end.
    const QString language = get_language();
    set_language(LANG_ZH);
    QCOMPARE(w.review_info(damaged.path)->unreadable_reason, QStringLiteral("文件已损坏"));
    QCOMPARE(tooltip(damaged.path), platform::display_name(damaged.path) + QStringLiteral("\n无法读取：文件已损坏"));
    set_language(LANG_EN);
    const ReviewInfo info = *w.review_info(damaged.path);
    QCOMPARE(deciding_text(info), QStringLiteral("damaged file"));
    QCOMPARE(tooltip(damaged.path), platform::display_name(damaged.path) + QStringLiteral("\nUnreadable: damaged file"));
    QVERIFY(w.review_info(unknown.path)->unreadable_reason.isEmpty());
    // Without a reason the tooltip is just the name: no second line and no empty label.
    QCOMPARE(tooltip(unknown.path), platform::display_name(unknown.path));
    set_language(language);
}

void TestCommands::archive_refused_data()
{
    QTest::addColumn<bool>("sorted");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("text");
    // This row has a usable target, so only the lack of sorted photos can cause the refusal.
    QTest::newRow("nothing sorted") << false << QStringLiteral("/tmp/x") << int(MsgIcon::Information)
                                    << QStringLiteral("Nothing to archive yet — run sorting first.");
    // Blanks alone count as no folder.
    QTest::newRow("no target folder") << true << QStringLiteral("   ") << int(MsgIcon::Warning)
                                      << QStringLiteral("Please choose a target folder first.");
}

void TestCommands::archive_refused()
{
    QFETCH(bool, sorted);
    QFETCH(QString, target);
    QFETCH(int, icon);
    QFETCH(QString, text);
    MainWindow &w = *win_;
    // The second photo is unsorted in both rows, so a single sorted photo is enough to get past
    // the first check.
    load({sorted ? QStringLiteral("animal") : QString(), QString()});
    w.panel()->edt_outdir()->setText(target);
    w.archive_results();
    // Exactly one message: the confirmation is not asked when the archive cannot start.
    QCOMPARE(dialogs_->messages.size(), 1);
    QCOMPARE(int(dialogs_->messages[0].icon), icon);
    QCOMPARE(dialogs_->messages[0].title, QStringLiteral("Hint"));
    QCOMPARE(dialogs_->messages[0].text, text);
    QVERIFY(!w.busy());
    QVERIFY(w.btn_start()->isEnabled());
}

void TestCommands::copy_archive_without_empty()
{
    MainWindow &w = *win_;
    QStringList cats;
    // Photos 0 to 2 are empty, the odd ones from 3 to 9 are four animals and the even ones from 4
    // to 8 three people. That makes 7 to copy, or 10 with the empty ones.
    for (int i = 0; i < 10; ++i)
        cats << (i < 3 ? CAT_EMPTY : (i % 2 ? CAT_ANIMAL : CAT_PERSON));
    cats << QString();  // never sorted: not part of the archive
    load(cats);
    // The blanks around the path have to be dropped, since the question below names the target
    // without them.
    w.panel()->edt_outdir()->setText(QStringLiteral("  ") + target_ + QStringLiteral(" "));
    QVERIFY(w.panel()->radio_copy()->isChecked());

    QVERIFY(archive_and_wait(QMessageBox::Yes, false, 0));  // then Open Folder
    QCOMPARE(dialogs_->messages.size(), 2);
    const MessageRequest &q = dialogs_->messages[0];
    QCOMPARE(q.icon, MsgIcon::Question);
    QCOMPARE(q.parent, &w);
    QCOMPARE(q.title, QStringLiteral("Confirm Archive"));
    // The number really copied, what stays behind, and where the copies go.
    QCOMPARE(q.text, QStringLiteral("Copy 7 photos to:\n%1\n\n"
                                    "Empty photos (3) stay where they are unless you tick the box below.\n\n"
                                    "Each photo goes into the folder of its category:\n%1/Brushwicked/<Category>/")
                         .arg(target_));
    // Ticked, the box says the same in as many lines, so it keeps its size.
    QCOMPARE(q.checked_text, QStringLiteral("Copy 10 photos to:\n%1\n\n"
                                            "Empty photos (3) are archived too, into their own folder.\n\n"
                                            "Each photo goes into the folder of its category:\n%1/Brushwicked/<Category>/")
                                 .arg(target_));
    QCOMPARE(q.check_box_text, QStringLiteral("Also archive Empty photos (not recommended)"));
    QVERIFY(!q.check_box_checked);
    QCOMPARE(q.buttons, QMessageBox::Yes | QMessageBox::No);
    // No is the default, so pressing Enter by accident starts nothing.
    QCOMPARE(q.default_button, QMessageBox::No);

    const QStringList archived = files_under(QDir(target_).filePath(ARCHIVE_ROOT_NAME));
    // Neither the three empty photos nor the unsorted one were copied.
    QCOMPARE(archived.size(), 7);
    const std::optional<QString> log = find_latest_log();
    QVERIFY(log);
    const MessageRequest &done = dialogs_->messages[1];
    QCOMPARE(done.icon, MsgIcon::Information);
    QCOMPARE(done.title, QStringLiteral("Done"));
    QVERIFY2(done.text.startsWith(QStringLiteral("Archive finished: 7 succeeded, 0 failed.\nLog: ")), qPrintable(done.text));
    QVERIFY(done.text.endsWith(QStringLiteral(".csv")));
    // Nothing failed, so there is no button for showing failures.
    QCOMPARE(done.custom_buttons.size(), 1);
    QCOMPARE(done.custom_buttons[0].text, QStringLiteral("Open Folder"));
    QCOMPARE(done.custom_buttons[0].role, QMessageBox::ActionRole);
    QCOMPARE(done.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(opened_, QStringList{target_});  // the chosen folder, not a category folder

    // A copy leaves the task and the grid as they were.
    QCOMPARE(w.photos().records().size(), 11);
    QCOMPARE(w.grid()->total(), 11);
    QCOMPARE(w.grid()->count(CAT_EMPTY), 3);
    QCOMPARE(w.progress()->format(), QStringLiteral("Ready"));
    QCOMPARE(w.progress()->value(), 0);
    QVERIFY(w.btn_start()->isEnabled());

    // Declining the confirmation starts nothing; OK on the result box opens nothing.
    w.archive_results();
    // No reply is queued for this question, so the script gives the default answer.
    QCOMPARE(dialogs_->messages.size(), 3);  // answered No by default
    QVERIFY(!w.busy());
    QCOMPARE(opened_.size(), 1);

    // Undoing a copy deletes the copies: the question says so, and where.
    w.undo_archive();
    QCOMPARE(dialogs_->messages.size(), 4);
    // The number comes from the log of the copy and not from the task, which still has eleven
    // photos.
    QCOMPARE(dialogs_->messages[3].text,
             QStringLiteral("Undo the last archive?\n\nIts 7 copies will be deleted from %1/Brushwicked. "
                            "The originals stay where they are.")
                 .arg(target_));
    QVERIFY(!w.busy());  // answered No
}

void TestCommands::open_folder_without_a_file_browser_says_so()
{
    MainWindow &w = *win_;
    load({CAT_ANIMAL});
    w.panel()->edt_outdir()->setText(target_);
    // Replaces the seam from init() with one that fails, as on a system without a file browser.
    w.set_open_folder([](const QString &) { return false; });
    QVERIFY(archive_and_wait(QMessageBox::Yes, false, 0));
    // The confirmation, the result box whose button was pressed, and the warning. The folder is
    // named in it, so the user can still find the copies.
    QCOMPARE(dialogs_->messages.size(), 3);
    const MessageRequest &m = dialogs_->messages[2];
    QCOMPARE(m.icon, MsgIcon::Warning);
    QCOMPARE(m.text, QStringLiteral("No file browser could be opened. The folder is:\n") + target_);
}

void TestCommands::archive_summary_names_failures_and_photos_already_there()
{
    MainWindow &w = *win_;
    load({CAT_ANIMAL, CAT_ANIMAL, CAT_PERSON});
    w.panel()->edt_outdir()->setText(target_);
    QVERIFY(archive_and_wait(QMessageBox::Yes, false));
    QCOMPARE(dialogs_->messages.size(), 2);
    QCOMPARE(dialogs_->messages[1].custom_buttons.size(), 1);  // nothing failed: nothing to show

    // Again, with one photo gone from the card meanwhile.
    const QString gone = w.photos().records()[0].path;
    QVERIFY(QFile::remove(gone));
    QVERIFY(archive_and_wait(QMessageBox::Yes, false, 1));  // then Show failures
    // Two boxes from the first archive, then the confirmation, the result and the list of
    // failures, which makes five; the result is therefore at 3 and the list at 4.
    QCOMPARE(dialogs_->messages.size(), 5);
    const MessageRequest &done = dialogs_->messages[3];
    // The missing photo counts as failed. The other two are already in the archive with the same
    // content, so they count neither as copied nor as failed.
    QVERIFY2(done.text.startsWith(QStringLiteral("Archive finished: 0 succeeded, 1 failed, 2 already in the archive "
                                                 "(same content, not copied again).\nLog: ")),
             qPrintable(done.text));
    QCOMPARE(done.custom_buttons.size(), 2);
    QCOMPARE(done.custom_buttons[1].text, QStringLiteral("Show failures"));
    const MessageRequest &failures = dialogs_->messages[4];
    QCOMPARE(failures.icon, MsgIcon::Warning);
    QCOMPARE(failures.title, QStringLiteral("Photos not archived"));
    QVERIFY2(failures.text.startsWith(QDir::toNativeSeparators(gone) + QStringLiteral(" :: ")), qPrintable(failures.text));
    QVERIFY(opened_.isEmpty());
    // Still the three files of the first run: the second made no duplicates.
    QCOMPARE(files_under(target_).size(), 3);
}

void TestCommands::move_archive_then_undo()
{
    MainWindow &w = *win_;
    QStringList cats;
    for (int i = 0; i < 10; ++i)
        cats << (i < 3 ? CAT_EMPTY : CAT_ANIMAL);
    load(cats);
    // Copied before the move, because the records of moved photos leave the task and their paths
    // are needed to check the undo.
    QList<PhotoRecord> before = w.photos().records();
    w.panel()->edt_outdir()->setText(target_);
    w.panel()->radio_move()->setChecked(true);
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("10 photos"));

    QVERIFY(archive_and_wait(QMessageBox::Yes, false));
    const MessageRequest &q = dialogs_->messages[0];
    // A move relocates the originals, so its question is a warning, where a copy only gets a plain
    // question.
    QCOMPARE(q.icon, MsgIcon::Warning);
    QVERIFY2(q.text.startsWith(QStringLiteral("MOVE 7 photos to:\n%1\n\nOriginal files will be relocated!\n\n"
                                              "Empty photos (3) stay")
                                   .arg(target_)),
             qPrintable(q.text));
    QVERIFY(dialogs_->messages[1].text.startsWith(QStringLiteral("Archive finished: 7 succeeded, 0 failed.")));
    QVERIFY(opened_.isEmpty());

    // The moved photos left the task and the grid; the empties keep their badges.
    QCOMPARE(w.photos().records().size(), 3);
    for (qsizetype i = 0; i < w.photos().records().size(); ++i) {
        // The three empty photos were first in the order, so each remaining record has to equal
        // the one at the same place before.
        QCOMPARE(w.photos().records()[i].path, before[i].path);
        // find() has to point into the present list. After records are removed, positions
        // remembered from before would lead to the wrong photo or past the end.
        QCOMPARE(w.photos().find(w.photos().records()[i].path), &w.photos().records()[i]);
    }
    QCOMPARE(w.grid()->total(), 3);
    QCOMPARE(w.grid()->count(CAT_EMPTY), 3);
    QCOMPARE(w.grid()->count(CAT_ANIMAL), 0);
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("3 photos"));
    QCOMPARE(files_under(QDir(target_).filePath(ARCHIVE_ROOT_NAME)).size(), 7);
    QCOMPARE(w.panel()->scan_info(),
             QStringLiteral("Animals 0 · People 0 · Vehicles 0 · Empty 3 · Review 0 · Unreadable 0"));

    // The camera wrote a new photo under one of the moved names meanwhile: ours
    // comes back beside it, and still with its category.
    const QString taken = before[9].path;
    bw::test::write_file(taken, "new shot");

    dialogs_->push_button(QMessageBox::Yes);
    // Messages are counted from here: one more for the question, which is asked at once, and
    // another when the undo has ended.
    const qsizetype asked = dialogs_->messages.size();
    w.undo_archive();
    QCOMPARE(dialogs_->messages.size(), asked + 1);
    const MessageRequest &u = dialogs_->messages.last();
    QCOMPARE(u.icon, MsgIcon::Question);
    QCOMPARE(u.title, QStringLiteral("Confirm"));
    QCOMPARE(u.text, QStringLiteral("Undo the last archive?\n\nIts 7 photos will be moved from %1/Brushwicked "
                                    "back to where they were.")
                         .arg(target_));
    QCOMPARE(u.default_button, QMessageBox::No);
    // A run like the others: it can be cancelled, and nothing is exported meanwhile.
    QCOMPARE(w.current_run(), RunKind::Undo);
    QVERIFY(w.btn_cancel()->isEnabled());
    QVERIFY(!w.btn_export_csv()->isEnabled());
    QVERIFY(QTest::qWaitFor([&] { return dialogs_->messages.size() == asked + 2; }, 30000));
    // All seven count as reverted, also the one whose old name was taken.
    QCOMPARE(dialogs_->messages.last().text, QStringLiteral("Undo finished: 7 reverted, 0 failed."));
    QVERIFY(!w.busy());
    QCOMPARE(dialogs_->messages.last().title, QStringLiteral("Done"));
    // Each old path exists again; at the taken one it is the camera's new photo that stands there,
    // and ours has a name beside it.
    for (const PhotoRecord &r : std::as_const(before))
        QVERIFY2(QFileInfo::exists(r.path), qPrintable(r.path));

    // Undo puts the grid back: every photo that came back is in the task again,
    // in path order, with the category it was archived under.
    QCOMPARE(w.photos().records().size(), 10);
    // Ten again: the three that stayed and the seven that came back, one of them under a new name.
    QCOMPARE(w.grid()->total(), 10);
    QCOMPARE(w.grid()->count(CAT_ANIMAL), 7);
    QCOMPARE(w.grid()->count(CAT_EMPTY), 3);
    QVERIFY(!w.photos().contains(taken));  // the camera's new photo was never part of the task
    for (qsizetype i = 0; i < w.photos().records().size(); ++i) {
        QCOMPARE(w.photos().find(w.photos().records()[i].path), &w.photos().records()[i]);
        QVERIFY(QFileInfo(w.photos().records()[i].path).isFile());
        // Strictly ascending paths, so this also rules out a photo that came back twice.
        if (i > 0)
            QVERIFY(w.photos().records()[i - 1].path < w.photos().records()[i].path);
    }
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("10 photos"));
    QCOMPARE(w.panel()->scan_info(),
             QStringLiteral("Animals 7 · People 0 · Vehicles 0 · Empty 3 · Review 0 · Unreadable 0"));
}

void TestCommands::results_and_exports_after_move_and_undo_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("results CSV") << FORMAT_CSV;
    QTest::newRow("detailed CSV") << FORMAT_CSV_DETAILED;
    QTest::newRow("detection JSON") << FORMAT_MEGADETECTOR;
}

// Photos an undo brings back keep their results: the review's figures and
// boxes and every export are as before the move.
void TestCommands::results_and_exports_after_move_and_undo()
{
    QFETCH(QString, format);
    MainWindow &w = *win_;
    for (int i = 0; i < 4; ++i) {
        // Real images, unlike the bytes load() writes, each 64 by 48.
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        QVERIFY(image.save(QStringLiteral("%1/IMG_%2.jpg").arg(src_).arg(i), "JPG"));
    }
    w.add_source_paths({src_});
    const QString model = QStringLiteral("a.onnx|1|2|yolox-r1|plain@") + ENGINE_REV;
    // Cache and session are told the same model, so that the results stored under it are the ones
    // the review and the exports look up.
    w.cache()->use_model(model);
    w.session().take_run_model(model);
    for (const PhotoRecord &r : w.photos().records()) {
        Detection d;
        d.label = CAT_ANIMAL;
        d.conf = 0.81;
        d.box = {4, 4, 40, 30};
        d.area_ratio = 0.3;
        w.cache()->results().put(photo_key(r), model, CachedResult{CAT_ANIMAL, 0.81, {d}, false, {}});
        // The reason goes to the session with the result. It has to survive the move and the undo
        // as well, which is checked at the end.
        w.session().take_result(r.path, CAT_ANIMAL, 0.81, Reason{Why::sure, d, 0.5});
    }
    const auto exported = [&](const QString &name) {
        const QString out = tmp_->filePath(name);
        dialogs_->push_file(out);
        // The plain CSV has a command of its own; the other formats go through export_as().
        if (format == FORMAT_CSV)
            w.export_csv();
        else
            w.export_as(format);
        const bool ended = QTest::qWaitFor([&] { return !w.busy(); }, 30000);
        Q_UNUSED(ended);
        QFile f(out);
        // A file that cannot be read gives an empty text, which the check on the first export
        // catches.
        const QString text = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        // The completion time is the export's own.
        return QString(text).remove(QRegularExpression(QStringLiteral("\"detection_completion_time\": \"[^\"]*\"")));
    };
    const QString before = exported(QStringLiteral("before"));
    // Makes sure that the first export really holds the result. Without it, two empty exports
    // would be equal and the comparison at the end would pass. The JSON writes 0.81, the CSV
    // formats write 0.810.
    QVERIFY2(before.contains(format == FORMAT_MEGADETECTOR ? QStringLiteral("\"conf\": 0.81") : QStringLiteral(",0.810,")),
             qPrintable(before));
    const std::optional<ReviewInfo> review = w.review_info(w.photos().records()[0].path);

    w.panel()->edt_outdir()->setText(target_);
    w.panel()->radio_move()->setChecked(true);
    QVERIFY(archive_and_wait(QMessageBox::Yes, false));
    // All four are animals, so the move empties the task and the undo has to restore each record
    // from nothing.
    QCOMPARE(w.photos().size(), 0);
    // The counts follow the grid at once, before the box is answered.
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("0 photos"));
    QCOMPARE(w.panel()->scan_info(),
             QStringLiteral("Animals 0 · People 0 · Vehicles 0 · Empty 0 · Review 0 · Unreadable 0"));
    dialogs_->push_button(QMessageBox::Yes);
    const qsizetype asked = dialogs_->messages.size();
    w.undo_archive();
    // The question and the result make two messages; the second one marks the end of the undo.
    QVERIFY(QTest::qWaitFor([&] { return dialogs_->messages.size() == asked + 2; }, 30000));
    QCOMPARE(w.photos().size(), 4);

    const std::optional<ReviewInfo> again = w.review_info(w.photos().records()[0].path);
    QVERIFY(review && again);
    QCOMPARE(again->max_conf, review->max_conf);
    QCOMPARE(again->detections.size(), 1);
    QCOMPARE(again->verdict_reason.why, Why::sure);
    // The whole text is compared, so a changed figure, box, name or order of photos would show.
    QCOMPARE(exported(QStringLiteral("after")), before);
}

void TestCommands::start_on_an_unscanned_source_data()
{
    QTest::addColumn<QString>("source");  // remembered in the settings: "card", "empty" or none
    QTest::addColumn<QString>("told");
    QTest::addColumn<int>("photos");
    // Without a model the sort stops with a message, which proves that it was reached after the
    // scan. The other two rows end earlier, with no photos.
    QTest::newRow("a remembered card is scanned, then sorted") << "card" << "model_missing_title" << 2;
    QTest::newRow("a folder without photos") << "empty" << "src_none" << 0;
    QTest::newRow("no source chosen") << "" << "src_choose_first" << 0;
}

// After a restart the box shows the remembered source, not yet scanned.
void TestCommands::start_on_an_unscanned_source()
{
    QFETCH(QString, source);
    QFETCH(QString, told);
    QFETCH(int, photos);
    bw::test::write_file(src_ + QStringLiteral("/IMG_1.jpg"), "photo one");
    bw::test::write_file(src_ + QStringLiteral("/IMG_2.jpg"), "photo two");
    QDir().mkpath(tmp_->filePath(QStringLiteral("empty")));
    const QString folder = source == QLatin1String("card") ? src_ : source.isEmpty() ? QString() : tmp_->filePath(source);
    // Written before the new window is made, because the window takes its source from the settings
    // when it starts.
    QVERIFY(write_settings(QJsonObject{{QStringLiteral("source"), folder}}));
    // No model: the sort, once it starts, says so.
    qputenv("BRUSHWICK_MODELS_DIR", tmp_->filePath(QStringLiteral("no-models")).toUtf8());
    win_ = std::make_unique<MainWindow>();
    MainWindow &w = *win_;
    // The source is filled in but the task is empty: nothing is scanned until sorting is started.
    QCOMPARE(w.panel()->current_source(), folder);
    QCOMPARE(w.photos().size(), 0);

    w.start_sorting();
    // Scan and sort follow one another, so the wait is for a message as well as for an idle
    // window.
    QVERIFY(QTest::qWaitFor([&] { return !w.busy() && !dialogs_->messages.isEmpty(); }, 30000));
    // Cleared at once, since the environment outlives this case and would hide the models from
    // later ones.
    qunsetenv("BRUSHWICK_MODELS_DIR");
    const MessageRequest &m = dialogs_->messages.first();
    // The missing model is recognised by the title of its box, the other two by their text.
    QCOMPARE(told == QLatin1String("model_missing_title") ? m.title : m.text, bw::tr(told));
    QCOMPARE(w.photos().size(), photos);
}

void TestCommands::ticking_empty_changes_the_count_in_the_real_box()
{
    MainWindow &w = *win_;
    load({CAT_EMPTY, CAT_ANIMAL, CAT_ANIMAL});
    w.panel()->edt_outdir()->setText(target_);
    dialogs_.reset();  // the real box
    QStringList seen;
    // archive_results() blocks in the box, so the steps have to be queued beforehand; the timer
    // fires inside the box's own event loop.
    QTimer::singleShot(0, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box && box->checkBox());
        const QSize size = box->size();
        // Only the first line of the question is kept, the one with the count: two animals, three
        // with the empty photo, and two again once the tick is off.
        seen << box->text().section(QLatin1Char('\n'), 0, 0);
        box->checkBox()->setChecked(true);
        seen << box->text().section(QLatin1Char('\n'), 0, 0);
        // The buttons stay under the pointer.
        QCOMPARE(box->size(), size);
        box->checkBox()->setChecked(false);
        seen << box->text().section(QLatin1Char('\n'), 0, 0);
        QCOMPARE(box->size(), size);
        // Closes the box, which lets archive_results() return; No means that nothing is copied.
        box->button(QMessageBox::No)->click();
    });
    w.archive_results();
    QCOMPARE(seen, (QStringList{"Copy 2 photos to:", "Copy 3 photos to:", "Copy 2 photos to:"}));
    QVERIFY(!w.busy());
}

void TestCommands::undo_without_log()
{
    win_->undo_archive();
    QCOMPARE(dialogs_->messages.size(), 1);
    QCOMPARE(dialogs_->messages[0].icon, MsgIcon::Information);
    QCOMPARE(dialogs_->messages[0].title, QStringLiteral("Hint"));
    QCOMPARE(dialogs_->messages[0].text, QStringLiteral("No archive log found."));
    QVERIFY(!win_->busy());
}

void TestCommands::interrupted_run_offered_at_start_data()
{
    QTest::addColumn<bool>("undo_now");
    QTest::newRow("undo it") << true;
    QTest::newRow("keep the files") << false;
}

// A move cut off after its first file: its journal is all that records it.
void TestCommands::interrupted_run_offered_at_start()
{
    QFETCH(bool, undo_now);
    const QString src = bw::test::write_file(tmp_->filePath("card/a.jpg"), "photo");
    const QString stayed = bw::test::write_file(tmp_->filePath("card/b.jpg"), "never reached");
    const QString dst = bw::test::write_file(target_ + "/Brushwicked/Animals/a.jpg", "photo");
    // Leaves the files as a move does that was cut off after the first one: a.jpg only in the
    // archive, b.jpg only on the card.
    QFile::remove(src);
    // One compact JSON object per line: a header that describes the run, then one entry for a file
    // on its way. No line says that the file was finished, so the program has to find out from the
    // disk.
    const QByteArray journal =
        QJsonDocument(QJsonObject{{"journal", 1}, {"time", "20240101_000000"}, {"action", "move"},
                                  {"target_root", target_}, {"source_root", tmp_->filePath("card")},
                                  {"include_empty", false}})
            .toJson(QJsonDocument::Compact)
        + "\n"
        + QJsonDocument(QJsonObject{{"pending", QJsonObject{{"src", src}, {"dst", dst}, {"category", "animal"}}}})
              .toJson(QJsonDocument::Compact)
        + "\n";
    bw::test::write_file(log_dir() + "/archive_20240101_000000.journal", journal);

    dialogs_->push_button(undo_now ? QMessageBox::Yes : QMessageBox::No);
    // Called directly, so the question is asked at a known moment.
    win_->check_unfinished_runs();
    QCOMPARE(dialogs_->messages.size(), 1);
    QCOMPARE(dialogs_->messages[0].title, QStringLiteral("Interrupted Archive"));
    if (undo_now) {
        QVERIFY(QTest::qWaitFor([&] { return dialogs_->messages.size() == 2; }, 30000));
        QCOMPARE(dialogs_->messages[1].text, QStringLiteral("Undo finished: 1 reverted, 0 failed."));
        QVERIFY(QFileInfo::exists(src));
        // Once everything is back the log is gone too, so there is nothing left to undo.
        QVERIFY(!find_latest_log());
        // The task is the card as it is now: the photo back and the one that never left.
        QCOMPARE(win_->photos().paths(), (QStringList{src, stayed}));
        // This photo was never sorted in this window; its category comes from the journal.
        QCOMPARE(win_->photos().find(src)->category.value_or(QString()), CAT_ANIMAL);
        QCOMPARE(win_->statusBar()->currentMessage(), QStringLiteral("2 photos"));
    } else {
        // Keeping the files turns the journal into an ordinary log with one entry, so the move can
        // still be undone later.
        QVERIFY(QFileInfo::exists(dst));
        QCOMPARE(QFileInfo(*find_latest_log()).suffix(), QStringLiteral("json"));
        QCOMPARE(count_log_entries(*find_latest_log()), 1);
    }
    // Either answer settles the journal, so the question would not come again at the next start.
    QVERIFY(find_unfinished_runs().isEmpty());
}

void TestCommands::undo_is_not_started_twice()
{
    MainWindow &w = *win_;
    load({CAT_ANIMAL});
    w.panel()->edt_outdir()->setText(target_);
    QVERIFY(archive_and_wait(QMessageBox::Yes, false));
    // Emptied, so that a message raised while the undo runs would stand alone.
    dialogs_->messages.clear();

    auto *undo = new bw::test::FakeRun(RunKind::Undo);
    // Long enough, at 300 ms, for both commands below to come while the run is still going.
    undo->run_ms = 300;
    QVERIFY(w.engine().start(undo));
    w.undo_archive();
    w.archive_results();
    QVERIFY(dialogs_->messages.isEmpty());  // ignored while one runs
    // The run is left to end before cleanup() takes the window away.
    QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), 5000);
}

// A real move, and the window closed while it runs: the run stops between two
// files, its journal is closed into a log, and every photo is either back at
// its source or in the archive and in that log.
void TestCommands::quitting_during_a_move_leaves_no_file_half_way()
{
    MainWindow &w = *win_;
    // Enough files that the move is likely still going when the window is closed.
    load(QStringList(300, CAT_ANIMAL));
    w.panel()->edt_outdir()->setText(target_);
    w.panel()->radio_move()->setChecked(true);
    dialogs_->push_button(QMessageBox::Yes);  // move
    w.archive_results();
    QCOMPARE(w.current_run(), RunKind::Archive);
    // Closing before the first file has moved would test nothing, so the case waits for some
    // progress.
    QTRY_VERIFY_WITH_TIMEOUT(w.progress()->value() > 0, 30000);  // some files on their way
    dialogs_->push_button(QMessageBox::Yes);  // quit
    w.close();
    // The window does not vanish at once: it stays until the run has stopped, so its disappearance
    // marks the end.
    QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 30000);
    QVERIFY(!w.busy());

    const int left = int(files_under(src_).size());
    const int archived = int(files_under(QDir(target_).filePath(ARCHIVE_ROOT_NAME)).size());
    // Together they make 300 whatever the moment of the stop, so no photo was lost and none is in
    // both places.
    QCOMPARE(left + archived, 300);
    QVERIFY(find_unfinished_runs().isEmpty());
    // The number in the archive depends on timing. At 0 there may be no log, so the log is only
    // opened when something was moved.
    if (archived > 0)
        QCOMPARE(count_log_entries(*find_latest_log()), archived);
}

void TestCommands::cancelled_undo_says_what_is_left()
{
    MainWindow &w = *win_;
    // Puts the window into the state of a running undo without any files, so that the summary
    // below can be handed to it directly.
    w.set_running(RunKind::Undo);
    UndoSummary stopped;
    stopped.reverted = 4;
    stopped.failed << PhotoFailure{QStringLiteral("/x/a.jpg"), QStringLiteral("refused")};
    stopped.remaining = 7;  // the refused one and six not reached
    // 7 remaining less 1 refused gives the 6 in the text: the refused one was reached, so it does
    // not count among those that were not.
    w.on_undo_finished(stopped);
    QVERIFY(!w.busy());
    QCOMPARE(dialogs_->messages.size(), 1);
    QCOMPARE(dialogs_->messages[0].text,
             QStringLiteral("Undo stopped: 4 reverted. 6 file actions were not reached; they stay in the log for the "
                            "next Undo."));
}

void TestCommands::export_csv()
{
    MainWindow &w = *win_;
    load({QString(), QString()});
    // Neither photo has a category, so the export ends with a hint and never asks for a file.
    w.export_csv();
    QTRY_VERIFY(!w.busy());
    QCOMPARE(dialogs_->messages.size(), 1);
    QCOMPARE(dialogs_->messages[0].text, QStringLiteral("Nothing to export yet — run sorting first."));
    QVERIFY(dialogs_->files.isEmpty());

    // A reclassified photo that was never sorted has no confidence, and none is written.
    w.set_category({w.photos().records()[1].path}, CAT_PERSON);
    w.export_csv();  // the save dialog is cancelled
    QTRY_VERIFY(!w.busy());
    QCOMPARE(dialogs_->files.size(), 1);
    const FileRequest &f = dialogs_->files[0];
    QCOMPARE(f.kind, FileDialogKind::SaveFileName);
    QCOMPARE(f.parent, &w);
    QCOMPARE(f.caption, QStringLiteral("Export CSV"));
    QCOMPARE(f.dir, QStringLiteral("brushwick_results.csv"));
    QCOMPARE(f.filter, QStringLiteral("CSV files (*.csv)"));
    // Cancelling the save dialog is no failure and no success, so no new message appears.
    QCOMPARE(dialogs_->messages.size(), 1);

    const QString out = tmp_->filePath(QStringLiteral("results.csv"));
    dialogs_->push_file(out);
    w.export_csv();
    QTRY_VERIFY(!w.busy());
    QCOMPARE(dialogs_->messages.size(), 2);
    QCOMPARE(dialogs_->messages[1].icon, MsgIcon::Information);
    QCOMPARE(dialogs_->messages[1].text, QStringLiteral("CSV exported:\n") + out);
    QFile csv(out);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(csv.readAll());
    // The field after the category is empty and not 0, so a mark without a confidence cannot be
    // taken for a very unsure detection.
    QVERIFY2(text.contains(QStringLiteral("IMG_001.jpg,person,,")), qPrintable(text));
    QVERIFY(!text.contains(QStringLiteral("IMG_000.jpg")));

    // The folder does not exist, so writing has to fail, and the error has to be shown in place of
    // the success text.
    dialogs_->push_file(tmp_->filePath(QStringLiteral("no/such/folder/results.csv")));
    w.export_csv();
    QTRY_VERIFY(!w.busy());
    QCOMPARE(dialogs_->messages.size(), 3);
    const MessageRequest &err = dialogs_->messages[2];
    QCOMPARE(err.icon, MsgIcon::Critical);
    QCOMPARE(err.title, QStringLiteral("Hint"));
    QVERIFY(!err.text.isEmpty());
    QVERIFY(!err.text.startsWith(QStringLiteral("CSV exported")));
}

// The data of the grid's cell showing the photo.
static QVariant cell_data(MainWindow &w, const QString &path, int role)
{
    const QAbstractItemModel *m = w.grid()->list_view()->model();
    for (int row = 0; row < m->rowCount(); ++row) {
        if (m->index(row, 0).data(ROLE_PATH).toString() == path)
            return m->index(row, 0).data(role);
    }
    return {};
}

// A mark the cache does not take shows as not saved (grid and status bar),
// is stored by the retry once the lock goes, and quitting before asks.
void TestCommands::unsaved_mark_shows_and_is_retried()
{
    MainWindow &w = *win_;
    load({QStringLiteral("person"), QStringLiteral("empty")});
    const PhotoRecord first = w.photos().records()[0];
    const PhotoRecord second = w.photos().records()[1];
    const QString cache_db = w.cache()->db_path();
    const QString db = w.cache()->marks_path();
    sqlite3 *other = nullptr;
    // A second connection to the marks file stands in for another program. BEGIN IMMEDIATE takes
    // the write lock at once, so the window's own writes are refused until the ROLLBACK.
    QCOMPARE(sqlite3_open(QFile::encodeName(db).constData(), &other), SQLITE_OK);
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    w.set_category({first.path}, CAT_ANIMAL);
    const QString busy = bw::tr(QStringLiteral("cache_write_busy"));
    // The record takes the mark although storing it failed; only the second photo, which was not
    // marked, is free of the unsaved flag.
    QCOMPARE(w.photos().records()[0].category.value_or(QString()), CAT_ANIMAL);
    QVERIFY(cell_data(w, first.path, ROLE_UNSAVED).toBool());
    QVERIFY(!cell_data(w, second.path, ROLE_UNSAVED).toBool());
    const QString tip = cell_data(w, first.path, Qt::ToolTipRole).toString();
    QVERIFY2(tip.endsWith(bw::tr(QStringLiteral("tip_mark_unsaved"), busy)), qPrintable(tip));
    QVERIFY2(w.statusBar()->currentMessage().contains(bw::tr(QStringLiteral("stat_marks_unsaved"), 1, busy)),
             qPrintable(w.statusBar()->currentMessage()));
    // Confirms that the lock did its work: nothing reached the file yet.
    QVERIFY(!w.cache()->labels().get(photo_key(first)));

    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    // The window tries again by itself on a timer. Three periods leave room for a try that comes
    // late.
    QVERIFY(QTest::qWaitFor([&] { return w.session().unsaved_marks() == 0; }, 3 * MainWindow::MARK_RETRY_MS));
    QVERIFY(!cell_data(w, first.path, ROLE_UNSAVED).toBool());
    QCOMPARE(w.statusBar()->currentMessage(), bw::tr(QStringLiteral("marks_saved")));
    QCOMPARE(w.cache()->labels().get(photo_key(first)), std::optional<QString>(CAT_ANIMAL));

    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    w.set_category({second.path}, CAT_VEHICLE);
    // No to quitting with an unsaved mark: close() returns false and the window stays open.
    dialogs_->push_button(QMessageBox::No);
    QVERIFY(!w.close());
    QVERIFY(w.isVisible());
    QCOMPARE(dialogs_->messages.last().text, bw::tr(QStringLiteral("dlg_quit_unsaved_marks"), 1, busy));
    // The lock goes before the second close(), so that the attempt made while closing can succeed.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    const qsizetype asked = dialogs_->messages.size();
    QVERIFY(w.close());  // its last attempt stores the mark: nothing to ask
    QCOMPARE(dialogs_->messages.size(), asked);
    // A cache opened anew reads from disk, so the mark was really stored and not just held in
    // memory.
    ThumbCache reopened(cache_db);
    QCOMPARE(reopened.labels().get(photo_key(second)), std::optional<QString>(CAT_VEHICLE));
}

// A damaged cache set aside at start-up is said once, naming where it went.
void TestCommands::cache_set_aside_is_told_once()
{
    const QString db = win_->cache()->db_path();
    // The window has to let go of the database before its file is overwritten.
    win_.reset();
    // 8192 bytes of x lack the header of a SQLite file, so the new window cannot open it as a
    // database.
    test::write_file(db, QByteArray(8192, 'x'));
    win_ = std::make_unique<MainWindow>();
    const QString aside = win_->cache()->recovered_from();
    // The damaged file is kept beside the database under a longer name instead of being deleted.
    QVERIFY(aside.startsWith(db + QStringLiteral(".damaged-")));
    win_->show_cache_notices();
    QCOMPARE(dialogs_->messages.size(), 1);
    QCOMPARE(dialogs_->messages[0].icon, MsgIcon::Warning);
    const QString told = dialogs_->messages[0].text;
    QVERIFY2(told.contains(QDir::toNativeSeparators(aside)), qPrintable(told));
    // The second call finds nothing new to tell, so the count stays at one.
    win_->show_cache_notices();
    QCOMPARE(dialogs_->messages.size(), 1);
    QFile::remove(aside);
}

QTEST_MAIN(TestCommands)
#include "test_commands.moc"
