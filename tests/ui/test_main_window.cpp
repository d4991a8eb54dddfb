#include "test_support.h"
#include "fake_run.h"
#include "core/base/constants.h"
#include "core/verdict/categories.h"
#include "core/base/i18n.h"
#include "core/base/settings.h"
#include "core/session/sort_run.h"
#include "ui/dialogs.h"
#include "ui/folder_dialog.h"
#include "ui/guide_dialog.h"
#include "ui/result_grid.h"
#include "ui/main_window.h"
#include "ui/source_panel.h"
#include "ui/theme.h"
#include "dialog_script.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QTabBar>
#include <QTextBrowser>
#include <QSplitter>
#include <QStatusBar>
#include <QLineEdit>
#include <QListView>
#include <QRadioButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace bw;

namespace {

using bw::test::FakeRun;

// A run of the given kind going on in the window's engine until released or cancelled.
FakeRun *start_fake(MainWindow &w, RunKind kind)
{
    auto *run = new FakeRun(kind);
    if (!w.engine().start(run))
        return nullptr;
    return run;
}

void stop_fake(FakeRun *run)
{
    if (!run)
        return;
    run->release = true;
    run->wait();
}

// Loads a task of n small photos from a fresh folder that `dir` keeps.
void load_photos(MainWindow &w, QTemporaryDir &dir, int n)
{
    for (int i = 0; i < n; ++i)
        bw::test::write_file(dir.filePath(QStringLiteral("p%1.jpg").arg(i)), "x");
    w.add_source_paths({dir.path()});
}

QString settings_text()
{
    QFile f(join_path(user_data_dir(), SETTINGS_FILE));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void guide_speaks_the_window_language_data();
    void guide_speaks_the_window_language();
    void init();
    void cleanup();

    void initial_state();
    void left_column_is_320_wide_under_the_theme();
    void statusbar_text();
    void set_running_switches_controls();
    void busy_and_cancel_reach_only_running_runs();
    void exports_wait_for_the_run_data();
    void exports_wait_for_the_run();
    void same_language_does_nothing();
    void other_language_answered_no();
    void language_switch_with_unwritable_settings();
    void restart_closes_without_asking_and_stops_runs();
    void close_while_idle();
    void close_while_busy_declined_data();
    void close_while_busy_declined();
    void close_while_busy_accepted();
    void close_waits_for_archive_and_undo_to_stop_data();
    void close_waits_for_archive_and_undo_to_stop();
    void close_with_a_worker_that_does_not_stop();
    void about_box();
    void run_ending_while_asked_to_quit_data();
    void run_ending_while_asked_to_quit();
    void sort_done_box_never_archives_on_a_key_data();
    void sort_done_box_never_archives_on_a_key();
    void shortcuts_reach_their_commands_data();
    void shortcuts_reach_their_commands();
    void keyboard_goes_through_the_screen_in_order();
    void settings_round_trip();
    void old_settings_file_still_works();

private:
    std::unique_ptr<QTemporaryDir> appdata_;
    std::unique_ptr<DialogScript> dialogs_;
    std::unique_ptr<MainWindow> win_;
    int successor_starts_ = 0;
};

void TestMainWindow::guide_speaks_the_window_language_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("words");
    // What the guide must cover: the way from scan to archive, categories and
    // thresholds, the review keys, archive and undo, exports, models.
    QTest::newRow("en") << LANG_EN
                        << QStringList{"Start Sorting", "Empty below", "Certain above", "0.15", "0.5", "A</b> / <b>P",
                                       "Brushwicked", "Undo Last Archive", "Camtrap DP", "Timelapse",
                                       "coco-yolox-s.onnx", "BRUSHWICK_MODELS_DIR", ".onnx.labels.json"};
    QTest::newRow("zh") << LANG_ZH
                        << QStringList{QString::fromUtf8("开始分拣"), QString::fromUtf8("低于此值为空镜"),
                                       QString::fromUtf8("高于此值为确定"), "0.15", "0.5", "A</b> / <b>P", "Brushwicked",
                                       QString::fromUtf8("撤销上次归档"), "Camtrap DP", "Timelapse",
                                       "coco-yolox-s.onnx", "BRUSHWICK_MODELS_DIR", ".onnx.labels.json"};
}

// Help > Guide opens the offline page of the window's language, once.
void TestMainWindow::guide_speaks_the_window_language()
{
    QFETCH(QString, language);
    QFETCH(QStringList, words);
    const QString html = guide_html(language);
    for (const QString &w : words)
        QVERIFY2(html.contains(w), qPrintable(language + ": " + w));
    // Names the program's own buttons as the window shows them.
    QVERIFY(html.contains(catalog(language).value(QStringLiteral("btn_archive"))));
    QVERIFY(html.contains(catalog(language).value(QStringLiteral("det_closer"))));

    set_language(language);
    win_->act_guide()->trigger();
    QVERIFY(win_->guide());
    QVERIFY(win_->guide()->isVisible());
    QCOMPARE(win_->guide()->windowTitle(), catalog(language).value(QStringLiteral("guide_title")));
    QVERIFY(win_->guide()->browser()->toPlainText().contains(QStringLiteral("Brushwicked")));
    const GuideDialog *first = win_->guide();
    win_->act_guide()->trigger();
    QCOMPARE(win_->guide(), first);
    QCOMPARE(win_->act_guide()->shortcut(), QKeySequence(QKeySequence::HelpContents));
    set_language(LANG_EN);
}

void TestMainWindow::init()
{
    appdata_ = std::make_unique<QTemporaryDir>();
    QVERIFY(appdata_->isValid());
    qputenv("APPDATA", appdata_->path().toUtf8());
    QCOMPARE(load_saved(), LANG_EN);  // a fresh folder: English, in memory only
    dialogs_ = std::make_unique<DialogScript>();
    win_ = std::make_unique<MainWindow>();
    successor_starts_ = 0;
    win_->set_start_successor([this] {
        ++successor_starts_;
        return true;
    });
    win_->show();
}

void TestMainWindow::cleanup()
{
    win_.reset();
    dialogs_.reset();
    appdata_.reset();
}

void TestMainWindow::initial_state()
{
    MainWindow &w = *win_;
    QCOMPARE(w.windowTitle(), QStringLiteral("Olvenar Brushwick"));
    // Small enough for a 1280 x 720 screen at 150 %.
    QVERIFY(w.minimumSize().width() <= 853 && w.minimumSize().height() <= 480);
    QVERIFY2(w.minimumSizeHint().width() <= 853 && w.minimumSizeHint().height() <= 480,
             qPrintable(QStringLiteral("%1 x %2").arg(w.minimumSizeHint().width()).arg(w.minimumSizeHint().height())));
    QVERIFY(w.acceptDrops());

    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("0 photos"));
    QCOMPARE(w.progress()->value(), 0);
    QCOMPARE(w.progress()->format(), QStringLiteral("Ready"));
    QCOMPARE(w.progress()->minimum(), 0);
    QCOMPARE(w.progress()->maximum(), 100);
    QVERIFY(w.btn_start()->isEnabled());
    QVERIFY(w.btn_start()->toolTip().endsWith(QStringLiteral("(Ctrl+Return)")));
    QVERIFY(!w.btn_cancel()->isEnabled());
    QVERIFY(!w.busy());

    auto *top = w.findChild<QFrame *>(QStringLiteral("TopBar"));
    QVERIFY(top);
    QCOMPARE(top->height(), 52);
    QCOMPARE(w.panel()->width(), 320);
    QCOMPARE(w.btn_start()->property("cssClass").toString(), QStringLiteral("primary"));
    QCOMPARE(w.btn_help()->property("cssClass").toString(), QStringLiteral("flat"));
    // A website entry only where the build names a real page.
    QCOMPARE(w.btn_website() != nullptr, !OFFICIAL_WEBSITE.isEmpty());
    if (w.btn_website())
        QCOMPARE(w.btn_website()->property("cssClass").toString(), QStringLiteral("flat"));

    // Without an application icon the icon label is empty but the title follows it.
    QVERIFY(w.lbl_icon()->pixmap().isNull());

    const QList<QAction *> langs = w.lang_group()->actions();
    QCOMPARE(langs.size(), SUPPORTED.size());
    QVERIFY(w.lang_group()->isExclusive());
    for (int i = 0; i < langs.size(); ++i) {
        QCOMPARE(langs[i]->text(), SUPPORTED[i].label);
        QCOMPARE(langs[i]->isChecked(), SUPPORTED[i].code == LANG_EN);
    }
    QVERIFY(dialogs_->messages.isEmpty());
}

void TestMainWindow::left_column_is_320_wide_under_the_theme()
{
    apply_theme(*qApp);
    const auto unthemed = qScopeGuard([] { qApp->setStyleSheet(QString()); });
    MainWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto *splitter = w.findChild<QSplitter *>();
    QVERIFY(splitter);
    QCOMPARE(w.panel()->width(), 320);
    // The column's slot in the splitter is its scroll area: no blank strip beside it.
    auto *column = w.findChild<QScrollArea *>(QStringLiteral("LeftColumn"));
    QVERIFY(column);
    QCOMPARE(column->widget(), w.panel());
    QCOMPARE(splitter->sizes().value(0), column->width());
    QVERIFY(column->width() - w.panel()->width() <= 16);
}

void TestMainWindow::statusbar_text()
{
    MainWindow &w = *win_;
    QTemporaryDir dir;
    load_photos(w, dir, 3);
    w.update_statusbar();
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("3 photos"));

    w.on_backend(QStringLiteral("CPU"));
    w.update_statusbar();
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("3 photos  |  Engine: CPU"));

    // A timed notice replaces the text; the next update brings it back.
    w.statusBar()->showMessage(QStringLiteral("notice"), 5000);
    w.update_statusbar();
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("3 photos  |  Engine: CPU"));

    // The mouse passing over menu items (Help menu, the grid's context menu) sends
    // their empty status tips up to the window; the text stays.
    const QList<QAction *> help_items = w.btn_help()->menu()->actions();
    QVERIFY(!help_items.isEmpty());
    QVERIFY(help_items.last()->showStatusText(w.btn_help()));
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("3 photos  |  Engine: CPU"));
}

void TestMainWindow::set_running_switches_controls()
{
    MainWindow &w = *win_;
    const QList<QPushButton *> actions{w.btn_archive(), w.btn_undo(), w.btn_export_csv(), w.btn_export_as()};

    w.btn_start()->setToolTip(QStringLiteral("stale"));
    w.set_running(RunKind::Sort);
    QVERIFY(!w.btn_start()->isEnabled());
    QVERIFY(w.btn_cancel()->isEnabled());
    for (QPushButton *b : actions)
        QVERIFY2(!b->isEnabled(), qPrintable(b->text()));
    QCOMPARE(w.cursor().shape(), Qt::WaitCursor);
    // The menu, the website link and drops stay usable during a run.
    QVERIFY(w.btn_help()->isEnabled());
    QVERIFY(!w.btn_website() || w.btn_website()->isEnabled());
    QVERIFY(w.acceptDrops());

    w.set_running(RunKind::None);
    QVERIFY(w.btn_start()->isEnabled());
    QVERIFY(w.btn_start()->toolTip().endsWith(QStringLiteral("(Ctrl+Return)")));
    QVERIFY(!w.btn_cancel()->isEnabled());
    for (QPushButton *b : actions)
        QVERIFY2(b->isEnabled(), qPrintable(b->text()));
    QCOMPARE(w.cursor().shape(), Qt::ArrowCursor);
}

void TestMainWindow::busy_and_cancel_reach_only_running_runs()
{
    MainWindow &w = *win_;
    QVERIFY(!w.busy());
    FakeRun *undo = start_fake(w, RunKind::Undo);
    QVERIFY(undo);
    QVERIFY(w.busy());
    QCOMPARE(w.current_run(), RunKind::Undo);
    // One run at a time: a second one is refused (and deleted) while it goes on.
    QPointer<QObject> second = new FakeRun(RunKind::Sort);
    QVERIFY(!w.engine().start(static_cast<FakeRun *>(second.data())));
    QVERIFY(second.isNull());

    w.cancel_work();
    QVERIFY(undo->cancelled);  // stops between two files
    QVERIFY(!w.btn_cancel()->isEnabled());
    QVERIFY(!w.btn_start()->isEnabled());  // the rest of the running state stays
    QVERIFY(undo->wait(5000));
    // The run goes on for the window until its end has been taken.
    QVERIFY(w.busy());
    QTRY_VERIFY(!w.busy());
    QVERIFY(w.btn_start()->isEnabled());
}

void TestMainWindow::exports_wait_for_the_run_data()
{
    QTest::addColumn<int>("run");
    QTest::newRow("sorting") << int(RunKind::Sort);
    QTest::newRow("archiving") << int(RunKind::Archive);
    QTest::newRow("undoing") << int(RunKind::Undo);
}

// No export while a run changes the results or moves the files: not from the
// buttons, the menu, the shortcuts or a direct call; afterwards all of them work.
void TestMainWindow::exports_wait_for_the_run()
{
    QFETCH(int, run);
    MainWindow &w = *win_;
    QTemporaryDir dir;
    load_photos(w, dir, 2);
    w.session().take_result(w.photos().records()[0].path, CAT_ANIMAL, 0.9);
    const QList<QAction *> formats = w.export_as_actions();
    QCOMPARE(formats.size(), MainWindow::export_formats().size());
    QCOMPARE(w.btn_export_as()->menu()->actions(), formats);
    int package_forms = 0;
    w.set_ask_package_details([&](CamtrapOptions &) {
        ++package_forms;
        return false;
    });
    const QStringList keys{"Ctrl+E", "Ctrl+1", "Ctrl+2", "Ctrl+3"};
    const auto press_all = [&] {
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.grid()->list_view()->setFocus();
        for (const QString &k : keys)
            QTest::keySequence(&w, QKeySequence(k));
        w.export_csv();
        for (const auto &format : MainWindow::export_formats())
            w.export_as(format.first);
    };

    FakeRun *fake = start_fake(w, RunKind(run));
    QVERIFY(fake);
    for (QPushButton *b : {w.btn_export_csv(), w.btn_export_as()})
        QVERIFY2(!b->isEnabled(), qPrintable(b->text()));
    for (QAction *a : formats)
        QVERIFY2(!a->isEnabled(), qPrintable(a->text()));
    press_all();
    QVERIFY(dialogs_->files.isEmpty());
    QVERIFY(dialogs_->messages.isEmpty());
    QCOMPARE(package_forms, 0);

    stop_fake(fake);
    QTRY_VERIFY(!w.busy());
    for (QAction *a : formats)
        QVERIFY(a->isEnabled());
    press_all();
    // Every key and call reached its save dialog (cancelled: nothing written).
    QStringList captions;
    for (const FileRequest &f : std::as_const(dialogs_->files))
        captions << f.caption;
    QCOMPARE(captions, (QStringList{"Export CSV", "Export As...", "Export As...", "Export CSV", "Export As...",
                                    "Export As..."}));
    // Camtrap DP asks for the package details first; the test's form says no.
    QCOMPARE(package_forms, 2);
}

void TestMainWindow::same_language_does_nothing()
{
    MainWindow &w = *win_;
    QAction *en = w.lang_group()->actions().at(0);
    en->trigger();
    QVERIFY(dialogs_->messages.isEmpty());
    QVERIFY(!QFile::exists(join_path(user_data_dir(), SETTINGS_FILE)));
    QVERIFY(en->isChecked());
    QCOMPARE(get_language(), LANG_EN);
    QCOMPARE(successor_starts_, 0);
}

void TestMainWindow::other_language_answered_no()
{
    MainWindow &w = *win_;
    dialogs_->push_button(QMessageBox::No);
    QAction *zh = w.lang_group()->actions().at(1);
    zh->trigger();

    // Stored for the next start; this window stays in one language.
    QCOMPARE(settings_text(), QStringLiteral("{\"language\": \"zh\"}"));
    QCOMPARE(get_language(), LANG_EN);
    QVERIFY(zh->isChecked());
    QVERIFY(!w.lang_group()->actions().at(0)->isChecked());

    QCOMPARE(dialogs_->messages.size(), 1);
    const MessageRequest &q = dialogs_->messages.first();
    QCOMPARE(q.icon, MsgIcon::Question);
    QCOMPARE(q.parent, &w);
    QCOMPARE(q.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(q.default_button, QMessageBox::Yes);
    // Asked in the new language; the existing widgets keep the old one.
    QCOMPARE(q.title, catalog(LANG_ZH).value(QStringLiteral("lang_switch_title")));
    QCOMPARE(q.text, catalog(LANG_ZH).value(QStringLiteral("lang_switch_msg")));
    // Qt's translation loaded at start is English: the buttons say ours.
    const QList<std::pair<QMessageBox::StandardButton, QString>> buttons = {
        {QMessageBox::Yes, catalog(LANG_ZH).value(QStringLiteral("btn_restart_now"))},
        {QMessageBox::No, catalog(LANG_ZH).value(QStringLiteral("btn_restart_later"))}};
    QCOMPARE(q.button_texts, buttons);
    QCOMPARE(w.btn_start()->text(), QStringLiteral("Start Sorting"));
    QCOMPARE(w.progress()->format(), QStringLiteral("Ready"));

    QCOMPARE(successor_starts_, 0);
    QVERIFY(w.isVisible());
    // Texts made from now on match the ones already shown.
    w.update_statusbar();
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("0 photos"));
    QCOMPARE(load_saved(), LANG_ZH);
}

void TestMainWindow::language_switch_with_unwritable_settings()
{
    // APPDATA names a plain file, so the data folder cannot be created.
    const QString blocker = join_path(appdata_->path(), QStringLiteral("not_a_folder"));
    {
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    qputenv("APPDATA", blocker.toUtf8());

    dialogs_->push_button(QMessageBox::No);
    win_->switch_language(LANG_ZH);
    QCOMPARE(get_language(), LANG_EN);  // No restart: the window stays in its language
    QCOMPARE(dialogs_->messages.size(), 1);
    QVERIFY(win_->lang_group()->actions().at(1)->isChecked());
    QVERIFY(win_->isVisible());
}

void TestMainWindow::restart_closes_without_asking_and_stops_runs()
{
    MainWindow &w = *win_;
    FakeRun *sort = start_fake(w, RunKind::Sort);

    dialogs_->push_button(QMessageBox::Yes);
    w.switch_language(LANG_ZH);

    QCOMPARE(successor_starts_, 1);
    QCOMPARE(dialogs_->messages.size(), 1);  // only the restart question, no quit question
    QVERIFY(w.force_close());
    QVERIFY(!w.isVisible());
    QVERIFY(sort->cancelled);
    QVERIFY(sort->isFinished());
}

void TestMainWindow::close_while_idle()
{
    QVERIFY(win_->close());
    QVERIFY(!win_->isVisible());
    QVERIFY(dialogs_->messages.isEmpty());
}

void TestMainWindow::close_while_busy_declined_data()
{
    QTest::addColumn<int>("run");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("question");
    const QString sorting = QStringLiteral("Sorting is in progress. Cancel and quit?");
    const QString archiving = QStringLiteral("Archiving is in progress. Stop after the current file and quit?");
    const QString undoing = QStringLiteral("Undo is in progress. Stop after the current file and quit?");
    QTest::newRow("sorting, No") << int(RunKind::Sort) << int(QMessageBox::No) << sorting;
    QTest::newRow("sorting, Escape") << int(RunKind::Sort) << int(QMessageBox::NoButton) << sorting;
    QTest::newRow("archiving, No") << int(RunKind::Archive) << int(QMessageBox::No) << archiving;
    QTest::newRow("undoing, No") << int(RunKind::Undo) << int(QMessageBox::No) << undoing;
}

// The question names the run going on; declined, nothing stops.
void TestMainWindow::close_while_busy_declined()
{
    QFETCH(int, run);
    QFETCH(int, answer);
    QFETCH(QString, question);
    MainWindow &w = *win_;
    FakeRun *worker = start_fake(w, RunKind(run));

    dialogs_->push_button(QMessageBox::StandardButton(answer));
    QVERIFY(!w.close());
    QVERIFY(w.isVisible());
    QVERIFY(!worker->cancelled);
    QVERIFY(worker->isRunning());

    QCOMPARE(dialogs_->messages.size(), 1);
    const MessageRequest &q = dialogs_->messages.first();
    QCOMPARE(q.icon, MsgIcon::Question);
    QCOMPARE(q.title, QStringLiteral("Confirm"));
    QVERIFY2(q.text.startsWith(question), qPrintable(q.text));
    QCOMPARE(q.default_button, QMessageBox::No);
    stop_fake(worker);
}

void TestMainWindow::close_while_busy_accepted()
{
    MainWindow &w = *win_;
    FakeRun *sort = start_fake(w, RunKind::Sort);

    dialogs_->push_button(QMessageBox::Yes);
    QVERIFY(w.close());
    QVERIFY(!w.isVisible());
    QVERIFY(sort->cancelled);
    QVERIFY(sort->isFinished());
}

void TestMainWindow::close_waits_for_archive_and_undo_to_stop_data()
{
    QTest::addColumn<int>("run");
    QTest::newRow("archiving") << int(RunKind::Archive);
    QTest::newRow("undoing") << int(RunKind::Undo);
}

// Quitting never abandons a file run half way: it is asked to stop after its
// file, and the window stays, saying so, until the run has stopped.
void TestMainWindow::close_waits_for_archive_and_undo_to_stop()
{
    QFETCH(int, run);
    MainWindow &w = *win_;
    auto *worker = new FakeRun(RunKind(run));
    worker->ignore_cancel = true;  // the file in hand takes its time
    QVERIFY(w.engine().start(worker));

    dialogs_->push_button(QMessageBox::Yes);
    QVERIFY(!w.close());
    QVERIFY(worker->cancelled);
    QTest::qWait(100);
    QVERIFY(w.isVisible());
    QCOMPARE(w.progress()->format(), QStringLiteral("Stopping after the current file..."));
    QVERIFY(!w.btn_cancel()->isEnabled());
    // Asked again meanwhile: no second question, still waiting.
    QVERIFY(!w.close());
    QCOMPARE(dialogs_->messages.size(), 1);

    worker->release = true;
    QTRY_VERIFY(!w.isVisible());
    QVERIFY(worker->isFinished());
    QCOMPARE(dialogs_->messages.size(), 1);  // no summary box on the way out
}

void TestMainWindow::close_with_a_worker_that_does_not_stop()
{
    // The close goes on after its wait; destroying the window must then not
    // destroy the still-running thread with it (that aborts the process).
    MainWindow &w = *win_;
    auto *stubborn = new FakeRun(RunKind::Sort);
    stubborn->ignore_cancel = true;
    QVERIFY(w.engine().start(stubborn));
    QPointer<QThread> guard(stubborn);

    dialogs_->push_button(QMessageBox::Yes);
    QVERIFY(w.close());
    QVERIFY(stubborn->isRunning());
    win_.reset();
    QVERIFY(guard);  // survived the window

    stubborn->release = true;
    QVERIFY(stubborn->wait(5000));
    QTRY_VERIFY(guard.isNull());  // deletes itself once its thread has ended
}

void TestMainWindow::about_box()
{
    win_->show_about();
    QCOMPARE(dialogs_->messages.size(), 1);
    const MessageRequest &a = dialogs_->messages.first();
    QCOMPARE(a.icon, MsgIcon::About);
    QCOMPARE(a.parent, win_.get());
    QCOMPARE(a.title, QStringLiteral("About Olvenar Brushwick"));
    QCOMPARE(a.text, bw::tr(QStringLiteral("about_text")));
    QVERIFY(!a.text.isEmpty());
}

void TestMainWindow::run_ending_while_asked_to_quit_data()
{
    QTest::addColumn<bool>("quit");
    QTest::newRow("stays open") << false;
    QTest::newRow("quits") << true;
}

// The run ends while "cancel and quit?" is open: its summary waits for the
// answer, then shows only when the window stays.
void TestMainWindow::run_ending_while_asked_to_quit()
{
    QFETCH(bool, quit);
    MainWindow &w = *win_;
    QTemporaryDir dir;
    load_photos(w, dir, 2);
    FakeRun *sort = start_fake(w, RunKind::Sort);

    QStringList asked;
    Dialogs::set_message_handler([&](const MessageRequest &req) {
        asked << req.title;
        MessageReply reply;
        if (req.title == QStringLiteral("Confirm")) {
            SortSummary done;
            done.total = 2;
            done.counts.insert(CAT_ANIMAL, 2);
            stop_fake(sort);
            w.on_sort_finished(done);
            reply.button = quit ? QMessageBox::Yes : QMessageBox::No;
        }
        return reply;
    });
    QCOMPARE(w.close(), quit);
    Dialogs::set_message_handler({});
    if (quit) {
        QCOMPARE(asked, QStringList{QStringLiteral("Confirm")});
        QVERIFY(!w.isVisible());
    } else {
        QCOMPARE(asked, (QStringList{QStringLiteral("Confirm"), QStringLiteral("Done")}));
        QVERIFY(w.btn_start()->isEnabled());
        QVERIFY(!w.btn_cancel()->isEnabled());
        QVERIFY(w.progress()->format().startsWith(QStringLiteral("Done: 2 photos")));
    }
}

void TestMainWindow::sort_done_box_never_archives_on_a_key_data()
{
    QTest::addColumn<bool>("focus_archive");
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << false << int(Qt::Key_Return);
    QTest::newRow("keypad Enter") << false << int(Qt::Key_Enter);
    QTest::newRow("Escape") << false << int(Qt::Key_Escape);
    QTest::newRow("Return on Archive Now") << true << int(Qt::Key_Return);
    QTest::newRow("Escape on Archive Now") << true << int(Qt::Key_Escape);
}

// The real message box, driven by keys: none of them starts an archive.
void TestMainWindow::sort_done_box_never_archives_on_a_key()
{
    QFETCH(bool, focus_archive);
    QFETCH(int, key);
    dialogs_.reset();  // the real boxes
    bool archive_asked = false;
    QTimer::singleShot(0, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        QPushButton *ok = qobject_cast<QPushButton *>(box->button(QMessageBox::Ok));
        QVERIFY(ok && ok->isDefault());
        QAbstractButton *archive = nullptr;
        for (QAbstractButton *b : box->buttons())
            if (b->text() == QStringLiteral("Archive Now..."))
                archive = b;
        QVERIFY(archive);
        if (focus_archive)
            archive->setFocus();
        // Any further box would be the archive's: answer it and note it.
        Dialogs::set_message_handler([&](const MessageRequest &) {
            archive_asked = true;
            return MessageReply{};
        });
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : box, Qt::Key(key));
    });
    SortSummary done;
    done.total = 1;
    win_->show_sort_done(done);
    Dialogs::set_message_handler({});
    QVERIFY(!archive_asked);
    QVERIFY(!QApplication::activeModalWidget());
}

void TestMainWindow::shortcuts_reach_their_commands_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("reached");
    QTest::newRow("open folder") << "Ctrl+O" << "picker";
    QTest::newRow("scan") << "F5" << "scan";
    QTest::newRow("start") << "Ctrl+Return" << "Sorting Finished";
    QTest::newRow("archive") << "Ctrl+Shift+A" << "Confirm Archive";
    QTest::newRow("undo archive") << "Ctrl+Z" << "No archive log found.";
    QTest::newRow("export") << "Ctrl+E" << "Export CSV";
    QTest::newRow("export as detailed CSV") << "Ctrl+1" << "Export As...";
    QTest::newRow("cancel while running") << "Esc" << "cancelled";
    QTest::newRow("Esc while idle") << "Esc" << "";
}

void TestMainWindow::shortcuts_reach_their_commands()
{
    QFETCH(QString, keys);
    QFETCH(QString, reached);
    MainWindow &w = *win_;
    QTemporaryDir dir;
    const QString photo = dir.filePath(QStringLiteral("a.jpg"));
    QFile f(photo);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    // A start with nothing to sort says so instead of running.
    if (keys != QStringLiteral("Ctrl+Return")) {
        w.add_source_paths({dir.path()});
        w.session().take_result(w.photos().records()[0].path, CAT_ANIMAL, 0.9);
    }
    w.panel()->edt_outdir()->setText(dir.filePath(QStringLiteral("out")));
    QStringList seen;
    w.panel()->set_run_picker([&](FolderPickerDialog &) {
        seen << QStringLiteral("picker");
        return int(QDialog::Rejected);
    });
    // Stands in for the run: a sort start shows up as a worker.
    FakeRun *running = nullptr;
    if (reached == QStringLiteral("cancelled"))
        running = start_fake(w, RunKind::Sort);
    w.panel()->set_scan_info(QString());

    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    w.grid()->list_view()->setFocus();
    QTest::keySequence(&w, QKeySequence(keys));

    for (const MessageRequest &m : std::as_const(dialogs_->messages))
        seen << (m.title == QStringLiteral("Hint") ? m.text : m.title);
    for (const FileRequest &r : std::as_const(dialogs_->files))
        seen << r.caption;
    if (!w.panel()->scan_info().isEmpty())
        seen << QStringLiteral("scan");
    if (running && running->cancelled)
        seen << QStringLiteral("cancelled");
    stop_fake(running);

    if (reached == QStringLiteral("Sorting Finished")) {
        // Start with no source chosen says what to do.
        QCOMPARE(seen, QStringList{bw::tr(QStringLiteral("src_choose_first"))});
    } else if (reached.isEmpty()) {
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QLatin1Char('|'))));
    } else {
        QCOMPARE(seen.value(0), reached);
    }
}

// Tab follows the screen: the left column top down, the run, the commands over
// the grid, its tabs and the grid; a control reached in the scrolled column
// comes into view.
void TestMainWindow::keyboard_goes_through_the_screen_in_order()
{
    MainWindow &w = *win_;
    SourcePanel *p = w.panel();
    QList<QWidget *> expected{p->cmb_drives(),    p->btn_refresh(),      p->btn_folder(),    p->btn_scan(),
                                    p->slider_tempty(), p->slider_tsure(),     p->cmb_model(),     p->chk_closer(),
                                    p->chk_low(),       p->edt_outdir(),       p->btn_browse(),    p->radio_copy(),
                                    p->radio_move(),    w.btn_start(),         w.btn_cancel(),     w.btn_export_csv(),
                                    w.btn_export_as(),  w.btn_undo(),          w.btn_archive(),    w.cmb_grid_order(),
                                    w.chk_bursts(),     w.spin_burst_gap(),    w.grid()->tab_bar(), w.grid()->list_view(),
                                    w.btn_help()};
    if (w.btn_website())
        expected << w.btn_website();
    QList<QWidget *> order;
    QWidget *at = expected.first();
    for (int guard = 0; guard < 1000 && order.size() < expected.size(); ++guard, at = at->nextInFocusChain())
        if (expected.contains(at) && !order.contains(at))
            order << at;
    QCOMPARE(order, expected);

    // A window as short as a small screen gives it: the column scrolls to the focus.
    w.resize(1280, 560);
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    auto *column = w.findChild<QScrollArea *>(QStringLiteral("LeftColumn"));
    QVERIFY(column && column->verticalScrollBar()->maximum() > 0);
    p->radio_move()->setFocus(Qt::TabFocusReason);
    const QRect shown = column->viewport()->rect();
    QTRY_VERIFY(shown.contains(QRect(p->radio_move()->mapTo(column->viewport(), QPoint(0, 0)), p->radio_move()->size())));
    p->cmb_drives()->setFocus(Qt::BacktabFocusReason);
    QTRY_COMPARE(column->verticalScrollBar()->value(), 0);
}

void TestMainWindow::settings_round_trip()
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("card"));
    const QString target = dir.filePath(QStringLiteral("archive"));
    QVERIFY(QDir().mkpath(source));
    {
        MainWindow &w = *win_;
        w.panel()->show_folder(source);
        w.panel()->edt_outdir()->setText(target);
        w.panel()->radio_move()->setChecked(true);
        w.panel()->slider_tsure()->setValue(70);
        w.panel()->slider_tempty()->setValue(20);
        w.setGeometry(QRect(QPoint(30, 40), QSize(900, 560)));
        QVERIFY(w.close());
    }

    MainWindow again;
    QCOMPARE(again.panel()->current_source(), source);
    QCOMPARE(again.panel()->target_dir(), target);
    QCOMPARE(again.panel()->archive_action(), QStringLiteral("move"));
    QCOMPARE(again.panel()->t_empty(), 0.20);
    QCOMPARE(again.panel()->t_sure(), 0.70);
    QCOMPARE(again.size(), QSize(900, 560));
    QVERIFY(again.photos().records().isEmpty());  // shown, not scanned: a start never scans
    QVERIFY(again.close());

    // A language switch keeps them too: they are written before the successor starts.
    QFile::remove(settings_path());
    win_ = std::make_unique<MainWindow>();
    bool kept_before_start = false;
    win_->set_start_successor([&] {
        kept_before_start = settings_text().contains(QStringLiteral("\"target\": "));
        return true;
    });
    win_->panel()->edt_outdir()->setText(target);
    dialogs_->push_button(QMessageBox::Yes);
    win_->switch_language(LANG_ZH);
    const QString text = settings_text();
    QVERIFY2(text.startsWith(QStringLiteral("{\"language\": \"zh\", ")), qPrintable(text));
    QVERIFY(kept_before_start);
    set_language(LANG_EN);
}

void TestMainWindow::old_settings_file_still_works()
{
    win_.reset();
    QVERIFY(QDir().mkpath(user_data_dir()));
    QFile f(settings_path());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("{\"language\": \"en\"}");
    f.close();
    MainWindow w;
    QCOMPARE(w.panel()->target_dir(), SourcePanel::default_target_dir());
    QCOMPARE(w.panel()->archive_action(), QStringLiteral("copy"));
    QCOMPARE(w.panel()->t_empty(), 0.15);
    QCOMPARE(w.panel()->t_sure(), 0.5);
    QVERIFY(w.close());
    // Written back with the language first and the choices beside it.
    QVERIFY(settings_text().startsWith(QStringLiteral("{\"language\": \"en\", ")));
}

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
