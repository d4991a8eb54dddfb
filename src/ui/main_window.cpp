/*
 * Builds the main window and connects the source panel, the photo session, the sorting engine and
 * the result grid. Paths from the panel, a drop or the start-up arguments meet in
 * add_source_paths, which lists them on a worker thread and loads the result into the session; the
 * grid reads that same photo set directly. A run starts with start_sorting, which copies the
 * panel's choices into the session before it starts the engine, and ends in on_sort_finished,
 * which resets the controls and reports. The constructor creates the widgets first, because
 * shortcuts, tab order and restored settings all use them.
 */
#include "ui/main_window.h"

#include "core/verdict/categories.h"
#include "core/base/constants.h"
#include "core/detect/detector.h"
#include "core/base/i18n.h"
#include "core/detect/model_catalog.h"
#include "core/base/settings.h"
#include "core/session/sort_run.h"
#include "core/store/thumbcache.h"
#include "platform/platform.h"
#include "ui/dialogs.h"
#include "ui/guide_dialog.h"
#include "ui/result_grid.h"
#include "ui/source_panel.h"
#include "ui/theme.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QCoreApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonObject>
#include <QKeySequence>
#include <QScreen>
#include <QScrollArea>
#include <QSet>
#include <QMimeData>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QTabBar>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace bw {

namespace {

constexpr int LEFT_COLUMN_WIDTH = 320;
// Room for the left column's vertical scroll bar (10 pixels in the theme, plus its margin).
constexpr int LEFT_SCROLL_ROOM = 14;
// 320 + 14 = 334 pixels. The panel itself stays 320 wide whether or not the scroll bar shows, so
// its contents don't shift when the bar appears.
constexpr int LEFT_SLOT_WIDTH = LEFT_COLUMN_WIDTH + LEFT_SCROLL_ROOM;
// Fits a 1280 x 720 screen at 150 % (853 x 480 logical pixels, less the taskbar) with room to spare.
constexpr QSize MINIMUM_WINDOW(820, 460);
constexpr QSize PREFERRED_WINDOW(1366, 800);

// settings.json keys beside "language".
constexpr const char *KEY_SOURCE = "source";
constexpr const char *KEY_TARGET = "target";
constexpr const char *KEY_ACTION = "action";
constexpr const char *KEY_T_EMPTY = "t_empty";
constexpr const char *KEY_T_SURE = "t_sure";
constexpr const char *KEY_GEOMETRY = "geometry";
constexpr int LOG_NOTICE_MS = 5000;
// 1024 x 1024: sizes are shown in binary megabytes.
constexpr qint64 BYTES_PER_MB = 1048576;

// Wall-clock time with millisecond resolution, not a monotonic clock. A difference of two readings
// can be zero or negative when the system clock is set back, so callers must clamp it before
// dividing.
double now_seconds()
{
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

// Restores the override cursor however the scan ends.
class WaitCursor {
public:
    // Qt keeps override cursors on a stack, so each set needs exactly one matching restore.
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    // A copy would restore a second time and take away a cursor that someone else had set.
    WaitCursor(const WaitCursor &) = delete;
    WaitCursor &operator=(const WaitCursor &) = delete;
};

QString hint_title()
{
    return bw::tr(QStringLiteral("dlg_hint"));
}

}  // namespace

QString resource_path(const QString &name)
{
    return join_path(resource_dir(), name);
}

// The session is built from the cache and the engine from the session, so the class must declare
// these three members in that order: C++ initialises by declaration order, not by the order
// written here. The review dialog and the platform calls are held as callable members, so another
// callable can take their place without changing the code that uses them.
MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent),
      m_cache(std::make_shared<ThumbCache>()),
      m_session(m_cache),
      m_engine(m_session),
      m_start_successor(&platform::start_detached_self),
      m_run_review([](ImageReviewDialog &dlg) { dlg.exec(); }),
      m_open_folder(&platform::open_folder),
      m_open_external(&platform::open_with_default_app),
      m_show_in_folder(&platform::show_in_folder)
{
    setWindowTitle(APP_NAME);
    setMinimumSize(MINIMUM_WINDOW);
    resize(fitting_size(PREFERRED_WINDOW, MINIMUM_WINDOW));
    setAcceptDrops(true);

    auto *central = new QWidget(this);
    auto *root = new QVBoxLayout(central);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(build_top_bar());

    m_splitter = new QSplitter(Qt::Horizontal, central);
    m_splitter->addWidget(build_left_column());
    m_splitter->addWidget(build_right_pane());
    // Extra width goes to the right pane; the left column has a fixed width and could not use it.
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setChildrenCollapsible(false);
    // Without explicit sizes the splitter's first layout under the style sheet
    // gives the fixed-width column a wider slot and leaves a blank strip beside it.
    m_splitter->setSizes({LEFT_SLOT_WIDTH, width() - LEFT_SLOT_WIDTH});
    root->addWidget(m_splitter, 1);
    setCentralWidget(central);

    // Created stopped. on_unsaved_marks_changed starts it when marks are waiting to be saved and
    // stops it when none are left.
    m_mark_retry = new QTimer(this);
    m_mark_retry->setInterval(MARK_RETRY_MS);
    connect(m_mark_retry, &QTimer::timeout, this, [this] { m_session.retry_unsaved_marks(); });
    connect(&m_session, &SortSession::sig_unsaved_marks_changed, this, &MainWindow::on_unsaved_marks_changed);

    m_btn_start->setEnabled(true);
    connect_engine();
    build_shortcuts();
    set_tab_order();
    restore_settings();

    update_statusbar();
}

// The central widget has to be deleted by hand: left to QMainWindow, it would be destroyed in the
// base class destructor, which runs after this class's members are gone, while the grid still
// points to the cache and the photo set. takeCentralWidget gives up ownership, so it is not
// deleted twice.
MainWindow::~MainWindow()
{
    // Destroyed without a close (never in the program, possible in tests): the
    // same steps, so no running thread dies with its parent.
    if (!m_workspace_closed)
        stop_runs_and_close_workspace();
    // The views read the photo set, a member: they go first.
    delete takeCentralWidget();
}

QWidget *MainWindow::build_top_bar()
{
    auto *bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("TopBar"));
    bar->setFixedHeight(52);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(8);

    m_lbl_icon = new QLabel(bar);
    m_lbl_icon->setFixedSize(24, 24);  // keeps its place when there is no icon
    const QPixmap icon = windowIcon().pixmap(24, 24);
    if (!icon.isNull())
        m_lbl_icon->setPixmap(icon);
    row->addWidget(m_lbl_icon);

    auto *title = new QLabel(APP_NAME, bar);
    title->setProperty("cssClass", QStringLiteral("title"));
    row->addWidget(title);

    auto *subtitle = new QLabel(bw::tr(QStringLiteral("app_subtitle")), bar);
    subtitle->setProperty("cssClass", QStringLiteral("dim"));
    row->addWidget(subtitle);

    m_btn_help = new QPushButton(bw::tr(QStringLiteral("tb_help")), bar);
    m_btn_help->setProperty("cssClass", QStringLiteral("flat"));
    m_btn_help->setObjectName(QStringLiteral("HelpButton"));
    m_btn_help->setMenu(build_help_menu(m_btn_help));
    row->addWidget(m_btn_help);

    // Without an address there is no button at all, so other code must test m_btn_website before
    // using it, as set_tab_order does.
    if (!OFFICIAL_WEBSITE.isEmpty()) {
        m_btn_website = new QPushButton(bw::tr(QStringLiteral("tb_website")), bar);
        m_btn_website->setProperty("cssClass", QStringLiteral("flat"));
        connect(m_btn_website, &QPushButton::clicked, this, [] { platform::open_url(OFFICIAL_WEBSITE); });
        row->addWidget(m_btn_website);
    }

    row->addStretch(1);

    m_btn_cancel = new QPushButton(bw::tr(QStringLiteral("btn_cancel")), bar);
    // Nothing runs yet. The Escape action is a separate object and is disabled separately in
    // build_shortcuts.
    m_btn_cancel->setEnabled(false);
    connect(m_btn_cancel, &QPushButton::clicked, this, &MainWindow::cancel_work);
    row->addWidget(m_btn_cancel);

    m_btn_start = new QPushButton(bw::tr(QStringLiteral("btn_start")), bar);
    m_btn_start->setProperty("cssClass", QStringLiteral("primary"));
    connect(m_btn_start, &QPushButton::clicked, this, &MainWindow::start_sorting);
    row->addWidget(m_btn_start);
    return bar;
}

// Runs while the top bar is being built, before the command actions exist. The commands submenu is
// therefore left empty here and filled at the end of build_shortcuts.
QMenu *MainWindow::build_help_menu(QPushButton *button)
{
    auto *help_menu = new QMenu(button);
    QMenu *lang_menu = help_menu->addMenu(bw::tr(QStringLiteral("help_language")));
    m_lang_group = new QActionGroup(this);
    // Checking one language clears the mark on the others, which switch_language relies on when it
    // sets the mark itself.
    m_lang_group->setExclusive(true);
    const QString current = get_language();
    for (const LanguageOption &lang : SUPPORTED) {
        QAction *act = lang_menu->addAction(lang.label);
        act->setCheckable(true);
        act->setData(lang.code);
        act->setChecked(lang.code == current);
        m_lang_group->addAction(act);
        // The handler outlives this loop, so it carries its own copy of the code.
        const QString code = lang.code;
        connect(act, &QAction::triggered, this, [this, code] { switch_language(code); });
    }
    help_menu->addSeparator();
    m_act_guide = help_menu->addAction(bw::tr(QStringLiteral("help_guide")));
    m_act_guide->setShortcut(QKeySequence::HelpContents);
    connect(m_act_guide, &QAction::triggered, this, &MainWindow::show_guide);
    addAction(m_act_guide);  // F1 anywhere in the window, not only in the open menu
    m_commands_menu = help_menu->addMenu(bw::tr(QStringLiteral("help_commands")));
    help_menu->addSeparator();
    QAction *about = help_menu->addAction(bw::tr(QStringLiteral("help_about")));
    connect(about, &QAction::triggered, this, &MainWindow::show_about);
    return help_menu;
}

// Wraps the source panel in a scroll area, so that a low window scrolls the column instead of
// forcing the window to be taller. Only vertical scrolling is offered, since the panel's width is
// fixed.
QWidget *MainWindow::build_left_column()
{
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("LeftColumn"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidgetResizable(true);
    scroll->setFixedWidth(LEFT_SLOT_WIDTH);
    m_panel = new SourcePanel(scroll);
    m_panel->setFixedWidth(LEFT_COLUMN_WIDTH);
    scroll->setWidget(m_panel);
    // setWidget turns on the panel's own fill, which paints the light system colour.
    m_panel->setAutoFillBackground(false);
    // Connected only now: a scan request made while the panel lists a drive at
    // construction must not reach anything, so nothing is scanned at start-up.
    connect(m_panel, &SourcePanel::sig_scan, this, &MainWindow::scan_source);
    // On a small screen the column scrolls: the control that takes the focus comes into view.
    // Its group comes along where there is room, so the control is seen with its heading.
    connect(qApp, &QApplication::focusChanged, scroll, [scroll](QWidget *, QWidget *now) {
        // The new focus widget is null when the application loses the focus, and it may also lie
        // elsewhere in the window; neither should move this column.
        if (!now || !scroll->widget() || !scroll->widget()->isAncestorOf(now))
            return;
        QWidget *group = now;
        // Climbs to the nearest enclosing group box. For a control outside such a box the climb
        // ends at null and only the control itself is scrolled to.
        while (group && !qobject_cast<QGroupBox *>(group))
            group = group->parentWidget();
        // The 20 covers the margin of 10 asked for above and below the group. A group 300 pixels
        // high is brought in whole when the viewport has at least 320; in a lower one it is passed
        // over.
        if (group && group->height() + 20 <= scroll->viewport()->height())
            scroll->ensureWidgetVisible(group, 0, 10);
        // Runs in either case. On its own it serves a control with no group, or one whose group is
        // too tall to fit.
        scroll->ensureWidgetVisible(now);
    });
    return scroll;
}

QWidget *MainWindow::build_right_pane()
{
    auto *pane = new QWidget(this);
    m_right_layout = new QVBoxLayout(pane);
    m_right_layout->setContentsMargins(8, 8, 8, 0);
    m_right_layout->setSpacing(6);

    m_action_row = new QHBoxLayout();
    m_action_row->addStretch(1);
    m_btn_export_csv = new QPushButton(bw::tr(QStringLiteral("btn_export_csv")), pane);
    m_btn_undo = new QPushButton(bw::tr(QStringLiteral("btn_undo")), pane);
    m_btn_archive = new QPushButton(bw::tr(QStringLiteral("btn_archive")), pane);
    m_action_row->addWidget(m_btn_export_csv);
    m_action_row->addWidget(m_btn_undo);
    m_action_row->addWidget(m_btn_archive);
    m_right_layout->addLayout(m_action_row);
    add_capture_controls(pane);

    // The grid receives bare pointers to the cache and to the session's photo set and does not own
    // them through these, so it must be destroyed before either of them.
    m_grid = new ResultGrid(m_cache.get(), &m_session.photos(), pane);
    add_filter_bar(pane);
    connect(m_grid, &ResultGrid::sig_open_review, this, &MainWindow::open_review);
    connect(m_grid, &ResultGrid::sig_open_external, this, &MainWindow::open_external);
    connect(m_grid, &ResultGrid::sig_show_in_folder, this, &MainWindow::show_in_folder);
    connect(m_grid, &ResultGrid::sig_set_category, this, &MainWindow::set_category);
    connect(m_grid, &ResultGrid::sig_clear_marks, this, &MainWindow::clear_marks);
    // Supplies extra tooltip lines for a photo: why it could not be read or was read only in part,
    // then whether its mark is still unsaved. With neither, the result is an empty string. It is
    // evaluated when called, so it follows the session's current state.
    m_grid->set_tip_note([this](const QString &path) {
        QStringList notes;
        const QString reason = unreadable_reason(path);
        // A reason alone does not make a photo unreadable: it may have been sorted from the part
        // that could be read, so the category shown decides the wording.
        if (!reason.isEmpty())
            notes << (m_session.photos().shown_category(path) == CAT_UNREADABLE
                          ? bw::tr(QStringLiteral("tip_unreadable_why"), reason)
                          : bw::tr(QStringLiteral("tip_partly_read"), reason));
        if (m_session.is_unsaved_mark(path))
            notes << bw::tr(QStringLiteral("tip_mark_unsaved"), m_session.unsaved_reason());
        return notes.join(QLatin1Char('\n'));
    });
    // Uses the same test as the tooltip line above, so the cell and its tooltip agree about an
    // unsaved mark.
    m_grid->set_unsaved_check([this](const QString &path) { return m_session.is_unsaved_mark(path); });
    connect(m_grid, &ResultGrid::sig_selection_changed, this, [this] { update_statusbar(); });
    m_right_layout->addWidget(m_grid, 1);

    connect(m_btn_export_csv, &QPushButton::clicked, this, &MainWindow::export_csv);
    connect(m_btn_undo, &QPushButton::clicked, this, &MainWindow::undo_archive);
    connect(m_btn_archive, &QPushButton::clicked, this, &MainWindow::archive_results);

    auto *strip = new QWidget(pane);
    strip->setStyleSheet(QStringLiteral("background-color:#26292d;"));
    auto *strip_row = new QHBoxLayout(strip);
    strip_row->setContentsMargins(12, 4, 12, 4);
    m_progress = new QProgressBar(strip);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setFormat(bw::tr(QStringLiteral("prog_idle")));
    strip_row->addWidget(m_progress);
    m_right_layout->addWidget(strip);
    return pane;
}

// Creates an action that works through its shortcut anywhere in the window, because it is added to
// the window itself and not only to a menu. The action and the button are independent objects:
// disabling one leaves the other usable, so code that blocks a command must switch both. The
// button may be null for a command without one.
QAction *MainWindow::add_command(const QString &text, const QKeySequence &keys, QPushButton *button,
                                 std::function<void()> run)
{
    auto *act = new QAction(text, this);
    act->setShortcut(keys);
    act->setShortcutContext(Qt::WindowShortcut);
    connect(act, &QAction::triggered, this, [run = std::move(run)] { run(); });
    addAction(act);
    if (button)
        button->setToolTip(shortcut_tooltip(button->toolTip().isEmpty() ? button->text() : button->toolTip(), keys));
    return act;
}

QString MainWindow::shortcut_tooltip(const QString &text, const QKeySequence &keys)
{
    return QStringLiteral("%1 (%2)").arg(text, keys.toString(QKeySequence::NativeText));
}

void MainWindow::build_shortcuts()
{
    // The tips must be set before the commands are created: add_command appends the keys to the
    // tip it finds, and setting a tip afterwards would wipe them out. A button without a tip would
    // get its own label instead.
    m_btn_start->setToolTip(bw::tr(QStringLiteral("tip_start")));
    m_btn_archive->setToolTip(bw::tr(QStringLiteral("tip_archive")));
    m_btn_undo->setToolTip(bw::tr(QStringLiteral("tip_undo")));
    m_btn_export_csv->setToolTip(bw::tr(QStringLiteral("tip_export")));
    m_btn_cancel->setToolTip(bw::tr(QStringLiteral("tip_cancel")));
    m_panel->btn_scan()->setToolTip(bw::tr(QStringLiteral("tip_scan")));
    m_panel->btn_folder()->setToolTip(bw::tr(QStringLiteral("tip_folder")));

    const auto command = [this](const char *key, const QKeySequence &keys, QPushButton *button,
                                std::function<void()> run) {
        return add_command(bw::tr(QString::fromLatin1(key)), keys, button, std::move(run));
    };
    m_act_open = command("src_folder", QKeySequence::Open, m_panel->btn_folder(), [this] { m_panel->choose_folder(); });
    m_act_scan = command("src_scan", QKeySequence(Qt::Key_F5), m_panel->btn_scan(), [this] { scan_source(); });
    // The key given here is the one named in the tooltip. setShortcuts then replaces the whole
    // list, so Ctrl+Return has to be repeated there or it would stop working.
    m_act_start = command("btn_start", QKeySequence(Qt::CTRL | Qt::Key_Return), m_btn_start, [this] { start_sorting(); });
    // Keypad Enter too: laptops without a Return key beside the digits send it.
    m_act_start->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
    m_act_cancel = command("btn_cancel", QKeySequence(Qt::Key_Escape), m_btn_cancel, [this] { cancel_work(); });
    // Matches the disabled Cancel button: with nothing running, Escape has nothing to cancel.
    m_act_cancel->setEnabled(false);
    m_act_archive = command("btn_archive", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A), m_btn_archive,
                            [this] { archive_results(); });
    m_act_undo = command("btn_undo", QKeySequence(), m_btn_undo, [this] { undo_archive(); });
    // The standard Undo key belongs to undo_last. Undoing an archive is the separate command
    // above, which has no key and has to be chosen from the button or the menu.
    m_act_undo_last = new QAction(bw::tr(QStringLiteral("act_undo_last")), this);
    m_act_undo_last->setShortcut(QKeySequence::Undo);
    addAction(m_act_undo_last);
    connect(m_act_undo_last, &QAction::triggered, this, [this] { undo_last(); });
    m_act_export = command("btn_export_csv", QKeySequence(Qt::CTRL | Qt::Key_E), m_btn_export_csv, [this] { export_csv(); });
    // Ctrl+Q on every system (Windows has no standard key for quitting).
    m_act_quit = command("act_quit", QKeySequence(Qt::CTRL | Qt::Key_Q), nullptr, [this] { quit(); });
    // Called before the menu is filled, because the block below adds m_export_as_actions as they
    // stand at that moment.
    build_export_menu();
    if (m_commands_menu) {
        m_commands_menu->addActions({m_act_open, m_act_scan, m_act_start, m_act_cancel, m_act_archive, m_act_undo, m_act_export});
        // insertAction places the new entry in front of the given one, so undo_last comes between
        // archiving and undoing the archive.
        m_commands_menu->insertAction(m_act_undo, m_act_undo_last);
        m_commands_menu->addActions(m_export_as_actions);
        m_commands_menu->addSeparator();
        m_commands_menu->addAction(m_act_quit);
    }
}

void MainWindow::set_tab_order()
{
    // As on the screen: source, detection, archive, the run; then the commands
    // over the grid, its tabs and the grid; the help links last.
    QList<QWidget *> chain = m_panel->tab_chain();
    chain << m_btn_start << m_btn_cancel << m_btn_export_csv << m_btn_export_as << m_btn_undo << m_btn_archive
          << m_cmb_grid_order << m_chk_bursts << m_spin_burst_gap << m_grid->tab_bar() << m_grid->list_view()
          << m_btn_help;
    if (m_btn_website)
        chain << m_btn_website;
    // setTabOrder links two widgets at a time, and the pairs must be given from first to last: for
    // a, b, c it is a-b, then b-c. Another order would break links already made.
    for (qsizetype i = 1; i < chain.size(); ++i)
        setTabOrder(chain[i - 1], chain[i]);
}

// Puts the remembered choices back into the panel without scanning: the source folder is only
// shown, and start_sorting scans it later if the user has not. The widgets must exist before this
// runs.
void MainWindow::restore_settings()
{
    const QJsonObject saved = read_settings();
    const QString source = saved.value(QLatin1String(KEY_SOURCE)).toString();
    // The folder may have gone since the last run, for instance with a removed card; then the box
    // is left as it is.
    if (!source.isEmpty() && QFileInfo(source).isDir())
        m_panel->show_folder(source);
    m_panel->set_target_dir(saved.value(QLatin1String(KEY_TARGET)).toString());
    m_panel->set_archive_action(saved.value(QLatin1String(KEY_ACTION)).toString());
    const QJsonValue t_empty = saved.value(QLatin1String(KEY_T_EMPTY));
    const QJsonValue t_sure = saved.value(QLatin1String(KEY_T_SURE));
    // The thresholds are taken only as a pair and only when both are numbers. A missing value
    // would convert to 0, and one restored beside one default might not fit together.
    if (t_empty.isDouble() && t_sure.isDouble())
        m_panel->set_thresholds(t_empty.toDouble(), t_sure.toDouble());
    const QByteArray geometry =
        QByteArray::fromBase64(saved.value(QLatin1String(KEY_GEOMETRY)).toString().toLatin1());
    // With nothing stored, the size chosen in the constructor stays.
    if (!geometry.isEmpty())
        restoreGeometry(geometry);
}

void MainWindow::save_settings()
{
    QJsonObject changes{
        {QLatin1String(KEY_TARGET), m_panel->target_dir()},
        {QLatin1String(KEY_ACTION), m_panel->archive_action()},
        {QLatin1String(KEY_T_EMPTY), m_panel->t_empty()},
        {QLatin1String(KEY_T_SURE), m_panel->t_sure()},
        {QLatin1String(KEY_GEOMETRY), QString::fromLatin1(saveGeometry().toBase64())},
    };
    // A drive's root is not worth keeping: the next card may be another one.
    const QString source = m_panel->current_source();
    // An empty source is left out of the changes rather than written as an empty string.
    if (!source.isEmpty())
        changes.insert(QLatin1String(KEY_SOURCE), source);
    write_settings(changes);  // a failure only costs the remembered choices
}

void MainWindow::set_panel_inputs_enabled(bool enabled)
{
    m_panel->set_inputs_enabled(enabled);
}

// Rebuilds the whole line from current state, so callers need not say what changed. The photo
// count is always present; the selection, the backend name and the unsaved marks appear only when
// there is something to tell. The grid is tested because this can be called before it exists.
void MainWindow::update_statusbar()
{
    QString text = bw::tr(QStringLiteral("stat_photos"), m_session.photos().size());
    const qsizetype selected = m_grid ? m_grid->selected_paths().size() : 0;
    if (selected > 0)
        text += QStringLiteral("  |  ") + bw::tr(QStringLiteral("stat_selected"), selected);
    if (!m_backend.isEmpty())
        text += QStringLiteral("  |  ") + bw::tr(QStringLiteral("stat_backend"), m_backend);
    if (m_session.unsaved_marks() > 0)
        text += QStringLiteral("  |  ")
                + bw::tr(QStringLiteral("stat_marks_unsaved"), m_session.unsaved_marks(), m_session.unsaved_reason());
    statusBar()->showMessage(text);
}

bool MainWindow::event(QEvent *event)
{
    // Menus send an empty status tip for every item the mouse passes; QMainWindow
    // would show it and wipe the photo count until the next update. No action
    // here has a status tip, so an empty one carries nothing worth showing.
    if (event->type() == QEvent::StatusTip && static_cast<QStatusTipEvent *>(event)->tip().isEmpty())
        return true;
    return QMainWindow::event(event);
}

void MainWindow::show_guide()
{
    // One guide at a time, beside the window: it can stay open while working.
    if (!m_guide) {
        m_guide = new GuideDialog(this);
        // The dialog deletes itself when closed, so m_guide has to turn null by itself at that
        // moment; the test above would otherwise reuse a deleted dialog.
        m_guide->setAttribute(Qt::WA_DeleteOnClose);
    }
    // Also reached when the guide is already open, where it brings the existing dialog to the
    // front.
    m_guide->show();
    m_guide->raise();
    m_guide->activateWindow();
}

void MainWindow::show_about()
{
    Dialogs::about(this, bw::tr(QStringLiteral("about_title")), bw::tr(QStringLiteral("about_text")));
}

void MainWindow::switch_language(const QString &code)
{
    const QString previous = get_language();
    if (code == previous)
        return;
    set_language(code);
    if (get_language() != code)
        return;  // not a supported code: nothing changed, nothing to restart for
    // The exclusive group removes the old mark, so only the new language has to be checked.
    for (QAction *act : m_lang_group->actions())
        if (act->data().toString() == code)
            act->setChecked(true);
    // Already in the new language, since the switch took effect in memory;
    // Qt's own button texts are still those of the language it started in.
    MessageRequest box;
    box.parent = this;
    box.icon = MsgIcon::Question;
    box.title = bw::tr(QStringLiteral("lang_switch_title"));
    box.text = bw::tr(QStringLiteral("lang_switch_msg"));
    box.buttons = QMessageBox::Yes | QMessageBox::No;
    box.default_button = QMessageBox::Yes;
    box.button_texts = {{QMessageBox::Yes, bw::tr(QStringLiteral("btn_restart_now"))},
                        {QMessageBox::No, bw::tr(QStringLiteral("btn_restart_later"))}};
    // Any answer other than Yes counts as later and goes on to the code below.
    if (Dialogs::message(box).button == QMessageBox::Yes) {
        restart_app();
        return;
    }
    // No restart: this window keeps speaking one language until the next start,
    // which takes the stored choice.
    set_language(previous);
    write_setting(QStringLiteral("language"), code);
}

void MainWindow::restart_app()
{
    // Before the successor starts, so that it finds them.
    save_settings();
    if (m_start_successor)
        m_start_successor();  // a failed start is ignored; this window closes anyway
    // Must be set before close(), which delivers the close event at once, before it returns.
    m_force_close = true;
    close();
}

// Paths that do not exist are dropped. One single folder is treated like a source chosen by hand;
// one file, or several paths of any kind, go straight to add_source_paths, since the Source box
// holds just one folder.
void MainWindow::load_startup_paths(const QStringList &args)
{
    QStringList existing;
    for (const QString &arg : args)
        if (!arg.isEmpty() && QFileInfo::exists(arg))
            existing.append(arg);
    if (existing.size() == 1 && QFileInfo(existing.first()).isDir()) {
        // Shown in the Source box, so that Scan Source rescans what the grid shows.
        m_panel->show_folder(QFileInfo(existing.first()).absoluteFilePath());
        // Reads the folder back from the panel, which is why it has to be shown there first.
        scan_source();
        return;
    }
    if (!existing.isEmpty())
        add_source_paths(existing);
}

void MainWindow::scan_source()
{
    const QString source = m_panel->current_source();
    // Without a source in the box, the task's own paths (dropped or given) are scanned again.
    const QStringList paths = source.isEmpty() ? m_session.sources() : QStringList{source};
    if (paths.isEmpty()) {
        m_panel->set_scan_info(bw::tr(QStringLiteral("src_none")));
        return;
    }
    add_source_paths(paths);
}

// Replaces the current task with the photos found under the paths. Every early return comes before
// the session is loaded, so a failed scan, an empty result or a declined question leaves the
// previous task untouched.
void MainWindow::add_source_paths(const QStringList &paths)
{
    // The scan below runs an event loop of its own, so a second request can arrive while the first
    // is still waiting in it.
    if (busy() || m_scanning)
        return;
    std::optional<ScanResult> scanned = scan_off_thread(paths);
    if (!scanned)
        return;  // the previous task stays; the scan skips what it cannot read itself
    ScanResult &scan = *scanned;

    if (scan.photos.isEmpty()) {
        m_panel->set_scan_info(bw::tr(QStringLiteral("src_none")));
        return;
    }
    if (scan.photos.size() > WARN_IMPORT
        && !Dialogs::confirm(this, bw::tr(QStringLiteral("src_many_title")),
                             bw::tr(QStringLiteral("src_many_msg"), scan.photos.size())))
        return;

    m_last_cached = 0;
    // The photo list is moved into the session and scan.photos must not be used after this;
    // show_scan_info therefore takes the count from the session.
    m_session.load(std::move(scan.photos), paths);
    // Needs the newly loaded photos, so it follows load. The number returned is reported in the
    // panel as already known.
    const int known = m_session.show_cached();
    show_scan_info(scan, known);
    m_progress->setValue(0);
    m_progress->setFormat(bw::tr(QStringLiteral("prog_idle")));
    update_statusbar();
}

std::optional<ScanResult> MainWindow::scan_off_thread(const QStringList &paths)
{
    // A card with thousands of photos takes seconds to list: the window keeps
    // painting meanwhile, with a busy bar, and takes no input until it is done.
    const WaitCursor wait;
    m_scanning = true;
    // Read before the range changes: setRange(0, 0) resets a value that lies outside the new
    // range. That empty range is also what makes Qt draw the busy animation.
    const int shown = m_progress->value();
    m_progress->setRange(0, 0);
    // Lives on this stack and is written by the worker through a reference, so the function must
    // not return before the thread has ended. It stays empty if the scan throws.
    std::optional<ScanResult> result;
    QEventLoop loop;
    QThread *thread = QThread::create([&result, paths] {
        try {
            result = scan_paths(paths);
        } catch (...) {
            // The thread's boundary: the caller reports no result as a failed scan.
            result.reset();
        }
    });
    // Connected before the thread starts: a very short scan could otherwise finish unnoticed, and
    // the loop would never quit.
    connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    // Paint, timer and queued events are still handled here, so other code in this window can run
    // in the middle of a scan; m_scanning tells it so.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The finished signal is sent while the thread is still winding down. Deleting a QThread that
    // has not fully ended aborts the program, so wait() has to come first.
    thread->wait();
    delete thread;
    // The range goes back first, because setValue ignores a value outside the current range.
    m_progress->setRange(0, 100);
    m_progress->setValue(shown);
    m_scanning = false;
    return result;
}

// Writes one line for the photos and their size, then one each for clips, known photos and skipped
// files, leaving out those that have nothing to report.
void MainWindow::show_scan_info(const ScanResult &scan, int known)
{
    QString info = bw::tr(QStringLiteral("src_scanned"), m_session.photos().size(), scan.total_bytes / BYTES_PER_MB);
    if (scan.video_count > 0)
        info += QLatin1Char('\n') + bw::tr(QStringLiteral("src_clips"), scan.video_count);
    if (known > 0)
        info += QLatin1Char('\n') + bw::tr(QStringLiteral("src_known"), known);
    if (!scan.skipped.isEmpty()) {
        constexpr int NAMED = 5;
        QStringList names;
        // mid stops at the end of a shorter list. With 7 skipped files the line names five and
        // adds an ellipsis, while the count given still says 7.
        for (const QString &path : scan.skipped.mid(0, NAMED))
            names << platform::display_name(QFileInfo(path).fileName());
        if (scan.skipped.size() > NAMED)
            names << QStringLiteral("\u2026");
        info += QLatin1Char('\n') + bw::tr(QStringLiteral("src_skipped"), int(scan.skipped.size()),
                                           names.join(QStringLiteral(", ")));
    }
    m_panel->set_scan_info(info);
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    QStringList paths;
    // The drag was accepted for URLs of any kind, so links that are not local files are sorted out
    // here. If none remain, the drop is left unaccepted and the task stays as it is.
    for (const QUrl &url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    add_source_paths(paths);
}

// ---- sorting run ----

QString MainWindow::duration_text(double elapsed)
{
    // Negative times count as zero and fractions of a second are cut off: 125.9 gives 2 minutes
    // and 5 seconds, shown as 2:05. Hours are not split off, so 3725 seconds reads 62:05.
    const double secs = std::max(0.0, elapsed);
    const double minutes = std::floor(secs / 60.0);
    const int seconds = int(secs - minutes * 60.0);
    return QStringLiteral("%1:%2").arg(qint64(minutes)).arg(seconds, 2, 10, QLatin1Char('0'));
}

void MainWindow::start_sorting()
{
    if (busy())
        return;
    // A source in the box that was not scanned yet (a remembered card) is scanned first.
    if (m_session.photos().empty() && !m_panel->current_source().isEmpty())
        scan_source();
    // Tested again because the scan just made may have found nothing, failed or been declined. The
    // text then depends on whether there was a source at all: nothing found in it, or choose one
    // first.
    if (m_session.photos().empty()) {
        const bool chosen = !m_panel->current_source().isEmpty() || !m_session.sources().isEmpty();
        Dialogs::information(this, hint_title(),
                             bw::tr(chosen ? QStringLiteral("src_none") : QStringLiteral("src_choose_first")));
        return;
    }
    sync_choices();
    // Taken before the engine starts, since on_sort_progress measures speed and remaining time
    // from it.
    m_sort_t0 = now_seconds();
    m_engine.start_sort();
}

// The session works from its own copies of the panel's choices, so this has to run before the
// engine starts or the run would use older ones.
void MainWindow::sync_choices()
{
    m_session.set_model(m_panel->model_path());
    m_session.set_closer(m_panel->closer());
    m_session.set_thresholds(m_panel->t_empty(), m_panel->t_sure());
    m_session.set_low_priority(m_panel->low_priority());
}

void MainWindow::show_sort_log(const QString &text)
{
    statusBar()->showMessage(text, LOG_NOTICE_MS);
}

void MainWindow::on_unsaved_marks_changed()
{
    m_grid->repaint_cells();
    if (m_session.unsaved_marks() > 0) {
        // A running timer is left alone: starting it again would reset its interval, and frequent
        // changes could keep putting off the retry.
        if (!m_mark_retry->isActive())
            m_mark_retry->start();
        // The number of waiting marks may have changed even if the timer was already running.
        update_statusbar();
    } else if (m_mark_retry->isActive()) {
        // An active timer means marks had been waiting, so the notice that they are saved appears
        // once and not on each signal with a count of zero.
        m_mark_retry->stop();
        // Comes before the notice: both write to the same status bar, and the other way round the
        // notice would be overwritten at once.
        update_statusbar();
        statusBar()->showMessage(bw::tr(QStringLiteral("marks_saved")), LOG_NOTICE_MS);
    }
}

void MainWindow::show_cache_notices()
{
    const QStringList notices = m_cache->take_notices();
    if (!notices.isEmpty())
        Dialogs::warning(this, hint_title(), notices.join(QStringLiteral("\n\n")));
}

bool MainWindow::confirm_unsaved_marks()
{
    // Returns true when the caller may go on. Waiting marks get one more attempt at saving, and
    // the user is asked only if that fails; the count and reason in the question are read after
    // the attempt, so they describe what is still unsaved.
    if (m_session.unsaved_marks() == 0 || m_session.retry_unsaved_marks())
        return true;
    return Dialogs::confirm(this, bw::tr(QStringLiteral("dlg_confirm")),
                            bw::tr(QStringLiteral("dlg_quit_unsaved_marks"), m_session.unsaved_marks(),
                                   m_session.unsaved_reason()));
}

void MainWindow::on_sort_progress(int done, int total, const QString & /*name*/)
{
    // Multiplying by 100.0 avoids integer division and overflow, and max covers a total of zero.
    // The result is cut, not rounded: 199 of 200 gives 99.5 and shows as 99, so the bar is not
    // full before the last photo.
    m_progress->setValue(int(done * 100.0 / std::max(1, total)));
    // The lower bound keeps the division below finite when the first report comes within the same
    // millisecond or the clock was set back.
    const double elapsed = std::max(0.01, now_seconds() - m_sort_t0);
    const QString speed = QString::number(done / elapsed, 'f', 1);
    // The remaining time assumes that the average so far holds. With 3 of 12 photos done after 6
    // seconds the speed is 0.5 a second, and 9 * 6 / 3 = 18 seconds are left, shown as 0:18.
    QString text = bw::tr(QStringLiteral("prog_sort"), done, total, speed);
    // The first photos include loading the engine; a few more make the rate worth quoting.
    if (done >= 3 && done < total)
        text += QStringLiteral(" · ") + bw::tr(QStringLiteral("prog_remaining"), duration_text((total - done) * elapsed / done));
    m_progress->setFormat(text);
}

void MainWindow::on_backend(const QString &name)
{
    m_backend = name;
    update_statusbar();
}

// Closes a run, whether it was completed, cancelled or stopped by an error. hold_summary is given
// a closure with its own copy of the summary that calls this method again; when it returns true,
// nothing further happens in this call.
void MainWindow::on_sort_finished(const SortSummary &summary)
{
    // A summary queued before the close arrives after it: no box for a closed window.
    if (m_workspace_closed || hold_summary([this, summary] { on_sort_finished(summary); }))
        return;
    // Comes before the message boxes: they run their own event loops, and the window behind them
    // would otherwise still be in its running state.
    set_running(RunKind::None);

    // A run stopped by an error gets an error box and nothing else; the steps below, from the
    // summary to the cache notices, are skipped.
    if (summary.stop != SortStop::None) {
        m_progress->setFormat(bw::tr(QStringLiteral("prog_idle")));
        if (summary.stop == SortStop::MissingModel)
            Dialogs::critical(this, bw::tr(QStringLiteral("model_missing_title")),
                              bw::tr(QStringLiteral("model_missing_msg"), summary.error));
        else
            Dialogs::critical(this, hint_title(), bw::tr(QStringLiteral("log_fail"), summary.error));
        return;
    }

    // After a cancel the bar keeps the value it had reached. The number shown adds cached photos
    // to processed ones, as both have a result.
    if (summary.cancelled) {
        m_progress->setFormat(bw::tr(QStringLiteral("prog_cancel"), summary.processed + summary.cached));
    } else {
        m_progress->setValue(100);
        m_progress->setFormat(bw::tr(QStringLiteral("prog_done"), summary.total, duration_text(summary.elapsed)));
    }

    m_last_cached = summary.cached;
    update_summary();
    if (grid_by_time())
        apply_grid_order();  // the engine filed the bursts already
    update_statusbar();
    // Shown before the final box, because that one can lead straight into archiving.
    show_cache_notices();

    if (!summary.cancelled)
        show_sort_done(summary);
}

void MainWindow::show_sort_done(const SortSummary &summary)
{
    MessageRequest box;
    box.parent = this;
    box.icon = MsgIcon::Information;
    box.title = bw::tr(QStringLiteral("dlg_done_title"));
    box.text = bw::tr(QStringLiteral("dlg_sort_done_msg_all"), summary.total, duration_text(summary.elapsed),
                      summary.counts.value(CAT_ANIMAL), summary.counts.value(CAT_PERSON),
                      summary.counts.value(CAT_VEHICLE), summary.counts.value(CAT_EMPTY),
                      summary.counts.value(CAT_REVIEW), summary.counts.value(CAT_UNREADABLE));
    // Photos gone or failing are in no count above: they are named here.
    if (!summary.errors.isEmpty()) {
        constexpr int SHOWN = 5;
        QStringList lines;
        // At most five failures are listed, so 7 failures give five lines and a row of dots, while
        // the count in the message stays 7. A failure without a path belongs to no single photo,
        // so its text stands alone without a file name.
        for (const PhotoFailure &f : summary.errors.mid(0, SHOWN)) {
            const QString name = platform::display_name(QFileInfo(f.path).fileName());
            lines << (f.path.isEmpty() ? f.text() : name + QStringLiteral(": ") + f.reason);
        }
        if (summary.errors.size() > SHOWN)
            lines << QStringLiteral("...");
        const int n = int(summary.errors.size());
        box.text += QStringLiteral("\n\n") + bw::tr(QStringLiteral("dlg_sort_not_sorted"), n, lines.join(QLatin1Char('\n')));
    }
    // Archiving is a deliberate click: Enter and Escape both mean OK.
    box.custom_buttons = {MsgButton{bw::tr(QStringLiteral("btn_archive_now")), QMessageBox::ActionRole}};
    box.buttons = QMessageBox::Ok;
    box.default_button = QMessageBox::Ok;
    box.escape_button = QMessageBox::Ok;
    // Index 0 is the archive button, the one entry in custom_buttons.
    if (Dialogs::message(box).custom_index == 0)
        archive_results();
}

}  // namespace bw
