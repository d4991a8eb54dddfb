#include "ui/main_window.h"

#include "core/classifier.h"
#include "core/constants.h"
#include "core/detector.h"
#include "core/i18n.h"
#include "core/model_catalog.h"
#include "core/settings.h"
#include "core/tasks.h"
#include "core/thumbcache.h"
#include "platform/platform.h"
#include "ui/dialogs.h"
#include "ui/result_grid.h"
#include "ui/source_panel.h"
#include "ui/theme.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonObject>
#include <QKeySequence>
#include <QScreen>
#include <QScrollArea>
#include <QSet>
#include <QMimeData>
#include <QFrame>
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
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace bw {

namespace {

constexpr int LEFT_COLUMN_WIDTH = 320;
// Room for the left column's vertical scroll bar (10 pixels in the theme, plus its margin).
constexpr int LEFT_SCROLL_ROOM = 14;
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
constexpr int RUN_WAIT_MS = 3000;
constexpr int LOG_NOTICE_MS = 5000;
constexpr qint64 BYTES_PER_MB = 1048576;

double now_seconds()
{
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

// Restores the override cursor however the scan ends.
class WaitCursor {
public:
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor &) = delete;
    WaitCursor &operator=(const WaitCursor &) = delete;
};

QString hint_title()
{
    return bw::tr(QStringLiteral("dlg_hint"));
}

QString done_title()
{
    return bw::tr(QStringLiteral("dlg_done_title"));
}

bool has_category(const PhotoRecord &r)
{
    return r.category.has_value() && !r.category->isEmpty();
}

// Workers whose thread outlived the window's close; main() waits for them.
QList<QPointer<QThread>> &lingering_workers()
{
    static QList<QPointer<QThread>> list;
    return list;
}

}  // namespace

QString resource_path(const QString &name)
{
    return join_path(resource_dir(), name);
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent),
      // Before any widget: the grid's loader and every command use this one cache.
      cache(std::make_shared<ThumbCache>()),
      start_successor(&platform::start_detached_self),
      run_review([](ImageReviewDialog &dlg) { dlg.exec(); }),
      open_folder(&platform::open_folder)
{
    register_sort_worker_types();
    register_file_worker_types();

    setWindowTitle(APP_NAME);
    setMinimumSize(MINIMUM_WINDOW);
    resize(fitting_size(PREFERRED_WINDOW, MINIMUM_WINDOW));
    setAcceptDrops(true);

    auto *central = new QWidget(this);
    auto *root = new QVBoxLayout(central);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(build_top_bar());

    splitter = new QSplitter(Qt::Horizontal, central);
    splitter->addWidget(build_left_column());
    splitter->addWidget(build_right_pane());
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setChildrenCollapsible(false);
    // Without explicit sizes the splitter's first layout under the style sheet
    // gives the fixed-width column a wider slot and leaves a blank strip beside it.
    splitter->setSizes({LEFT_SLOT_WIDTH, width() - LEFT_SLOT_WIDTH});
    root->addWidget(splitter, 1);
    setCentralWidget(central);

    btn_start->setEnabled(true);
    build_shortcuts();
    set_tab_order();
    restore_settings();

    update_statusbar();
}

MainWindow::~MainWindow()
{
    // Destroyed without a close (never in the program, possible in tests): the
    // same steps, so no running thread dies with its parent.
    if (!workspace_closed)
        stop_runs_and_close_workspace();
}

QWidget *MainWindow::build_top_bar()
{
    auto *bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("TopBar"));
    bar->setFixedHeight(52);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(8);

    lbl_icon = new QLabel(bar);
    lbl_icon->setFixedSize(24, 24);  // keeps its place when there is no icon
    const QPixmap icon = windowIcon().pixmap(24, 24);
    if (!icon.isNull())
        lbl_icon->setPixmap(icon);
    row->addWidget(lbl_icon);

    auto *title = new QLabel(APP_NAME, bar);
    title->setProperty("cssClass", QStringLiteral("title"));
    row->addWidget(title);

    auto *subtitle = new QLabel(bw::tr(QStringLiteral("app_subtitle")), bar);
    subtitle->setProperty("cssClass", QStringLiteral("dim"));
    row->addWidget(subtitle);

    btn_help = new QPushButton(bw::tr(QStringLiteral("tb_help")), bar);
    btn_help->setProperty("cssClass", QStringLiteral("flat"));
    btn_help->setObjectName(QStringLiteral("HelpButton"));
    auto *help_menu = new QMenu(btn_help);
    QMenu *lang_menu = help_menu->addMenu(bw::tr(QStringLiteral("help_language")));
    lang_group = new QActionGroup(this);
    lang_group->setExclusive(true);
    const QString current = get_language();
    for (const LanguageOption &lang : SUPPORTED) {
        QAction *act = lang_menu->addAction(lang.label);
        act->setCheckable(true);
        act->setData(lang.code);
        act->setChecked(lang.code == current);
        lang_group->addAction(act);
        const QString code = lang.code;
        connect(act, &QAction::triggered, this, [this, code] { switch_language(code); });
    }
    help_menu->addSeparator();
    commands_menu = help_menu->addMenu(bw::tr(QStringLiteral("help_commands")));
    help_menu->addSeparator();
    QAction *about = help_menu->addAction(bw::tr(QStringLiteral("help_about")));
    connect(about, &QAction::triggered, this, &MainWindow::show_about);
    btn_help->setMenu(help_menu);
    row->addWidget(btn_help);

    btn_website = new QPushButton(bw::tr(QStringLiteral("tb_website")), bar);
    btn_website->setProperty("cssClass", QStringLiteral("flat"));
    connect(btn_website, &QPushButton::clicked, this, [] { platform::open_url(OFFICIAL_WEBSITE); });
    row->addWidget(btn_website);

    row->addStretch(1);

    btn_cancel = new QPushButton(bw::tr(QStringLiteral("btn_cancel")), bar);
    btn_cancel->setEnabled(false);
    connect(btn_cancel, &QPushButton::clicked, this, &MainWindow::cancel_work);
    row->addWidget(btn_cancel);

    btn_start = new QPushButton(bw::tr(QStringLiteral("btn_start")), bar);
    btn_start->setProperty("cssClass", QStringLiteral("primary"));
    connect(btn_start, &QPushButton::clicked, this, &MainWindow::start_sorting);
    row->addWidget(btn_start);
    return bar;
}

QWidget *MainWindow::build_left_column()
{
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("LeftColumn"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidgetResizable(true);
    scroll->setFixedWidth(LEFT_SLOT_WIDTH);
    panel = new SourcePanel(scroll);
    panel->setFixedWidth(LEFT_COLUMN_WIDTH);
    scroll->setWidget(panel);
    // setWidget turns on the panel's own fill, which paints the light system colour.
    panel->setAutoFillBackground(false);
    // Connected only now: a scan request made while the panel lists a drive at
    // construction must not reach anything, so nothing is scanned at start-up.
    connect(panel, &SourcePanel::sig_scan, this, &MainWindow::scan_source);
    return scroll;
}

QWidget *MainWindow::build_right_pane()
{
    auto *pane = new QWidget(this);
    right_layout = new QVBoxLayout(pane);
    right_layout->setContentsMargins(8, 8, 8, 0);
    right_layout->setSpacing(6);

    action_row = new QHBoxLayout();
    action_row->addStretch(1);
    btn_export_csv = new QPushButton(bw::tr(QStringLiteral("btn_export_csv")), pane);
    btn_undo = new QPushButton(bw::tr(QStringLiteral("btn_undo")), pane);
    btn_archive = new QPushButton(bw::tr(QStringLiteral("btn_archive")), pane);
    action_row->addWidget(btn_export_csv);
    action_row->addWidget(btn_undo);
    action_row->addWidget(btn_archive);
    right_layout->addLayout(action_row);
    add_capture_controls(pane);

    grid = new ResultGrid(cache.get(), pane);
    connect(grid, &ResultGrid::sig_open_review, this, &MainWindow::open_review);
    connect(grid, &ResultGrid::sig_set_category, this, &MainWindow::set_category);
    connect(grid, &ResultGrid::sig_selection_changed, this, [this] { update_statusbar(); });
    right_layout->addWidget(grid, 1);

    connect(btn_export_csv, &QPushButton::clicked, this, &MainWindow::export_csv);
    connect(btn_undo, &QPushButton::clicked, this, &MainWindow::undo_archive);
    connect(btn_archive, &QPushButton::clicked, this, &MainWindow::archive_results);

    auto *strip = new QWidget(pane);
    strip->setStyleSheet(QStringLiteral("background-color:#26292d;"));
    auto *strip_row = new QHBoxLayout(strip);
    strip_row->setContentsMargins(12, 4, 12, 4);
    progress = new QProgressBar(strip);
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setFormat(bw::tr(QStringLiteral("prog_idle")));
    strip_row->addWidget(progress);
    right_layout->addWidget(strip);
    return pane;
}

bool MainWindow::busy() const
{
    return sort_worker.running() || arch_worker.running();
}

void MainWindow::set_running(bool running)
{
    btn_start->setEnabled(!running);
    if (!running && act_start)
        btn_start->setToolTip(shortcut_tooltip(bw::tr(QStringLiteral("tip_start")), act_start->shortcut()));
    btn_cancel->setEnabled(running);
    // Escape cancels only while something runs; otherwise it belongs to the focused control.
    if (act_cancel)
        act_cancel->setEnabled(running);
    for (QAction *act : {act_start, act_scan, act_open, act_archive, act_undo, act_export})
        if (act)
            act->setEnabled(!running);
    set_panel_inputs_enabled(!running);
    btn_archive->setEnabled(!running);
    btn_undo->setEnabled(!running);
    btn_export_csv->setEnabled(!running);
    // On the window only, so dialogs opened during a run show the normal cursor.
    setCursor(running ? Qt::WaitCursor : Qt::ArrowCursor);
}

QAction *MainWindow::add_command(const QString &text_key, const QKeySequence &keys, QPushButton *button,
                                 std::function<void()> run)
{
    auto *act = new QAction(bw::tr(text_key), this);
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
    btn_start->setToolTip(bw::tr(QStringLiteral("tip_start")));
    btn_archive->setToolTip(bw::tr(QStringLiteral("tip_archive")));
    btn_undo->setToolTip(bw::tr(QStringLiteral("tip_undo")));
    btn_export_csv->setToolTip(bw::tr(QStringLiteral("tip_export")));
    btn_cancel->setToolTip(bw::tr(QStringLiteral("tip_cancel")));
    panel->btn_scan->setToolTip(bw::tr(QStringLiteral("tip_scan")));
    panel->btn_folder->setToolTip(bw::tr(QStringLiteral("tip_folder")));

    act_open = add_command(QStringLiteral("src_folder"), QKeySequence::Open, panel->btn_folder,
                           [this] { panel->choose_folder(); });
    act_scan = add_command(QStringLiteral("src_scan"), QKeySequence(Qt::Key_F5), panel->btn_scan,
                           [this] { scan_source(); });
    act_start = add_command(QStringLiteral("btn_start"), QKeySequence(Qt::CTRL | Qt::Key_Return), btn_start,
                            [this] { start_sorting(); });
    // Keypad Enter too: laptops without a Return key beside the digits send it.
    act_start->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
    act_cancel = add_command(QStringLiteral("btn_cancel"), QKeySequence(Qt::Key_Escape), btn_cancel,
                             [this] { cancel_work(); });
    act_cancel->setEnabled(false);
    act_archive = add_command(QStringLiteral("btn_archive"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A),
                              btn_archive, [this] { archive_results(); });
    act_undo = add_command(QStringLiteral("btn_undo"), QKeySequence::Undo, btn_undo, [this] { undo_archive(); });
    act_export = add_command(QStringLiteral("btn_export_csv"), QKeySequence(Qt::CTRL | Qt::Key_E), btn_export_csv,
                             [this] { export_csv(); });
    if (commands_menu)
        commands_menu->addActions({act_open, act_scan, act_start, act_cancel, act_archive, act_undo, act_export});
}

void MainWindow::set_tab_order()
{
    // Source, detection, archive, then the run; the grid and its commands after.
    QList<QWidget *> chain = panel->tab_chain();
    chain << btn_start << btn_cancel << grid->tab_bar() << grid->list_view() << btn_export_csv << btn_undo
          << btn_archive << btn_help << btn_website;
    for (qsizetype i = 1; i < chain.size(); ++i)
        setTabOrder(chain[i - 1], chain[i]);
}

void MainWindow::restore_settings()
{
    const QJsonObject saved = read_settings();
    const QString source = saved.value(QLatin1String(KEY_SOURCE)).toString();
    if (!source.isEmpty() && QFileInfo(source).isDir())
        panel->show_folder(source);
    panel->set_target_dir(saved.value(QLatin1String(KEY_TARGET)).toString());
    panel->set_archive_action(saved.value(QLatin1String(KEY_ACTION)).toString());
    const QJsonValue t_empty = saved.value(QLatin1String(KEY_T_EMPTY));
    const QJsonValue t_sure = saved.value(QLatin1String(KEY_T_SURE));
    if (t_empty.isDouble() && t_sure.isDouble())
        panel->set_thresholds(t_empty.toDouble(), t_sure.toDouble());
    const QByteArray geometry =
        QByteArray::fromBase64(saved.value(QLatin1String(KEY_GEOMETRY)).toString().toLatin1());
    if (!geometry.isEmpty())
        restoreGeometry(geometry);
}

void MainWindow::save_settings()
{
    QJsonObject changes{
        {QLatin1String(KEY_TARGET), panel->target_dir()},
        {QLatin1String(KEY_ACTION), panel->archive_action()},
        {QLatin1String(KEY_T_EMPTY), panel->t_empty()},
        {QLatin1String(KEY_T_SURE), panel->t_sure()},
        {QLatin1String(KEY_GEOMETRY), QString::fromLatin1(saveGeometry().toBase64())},
    };
    // A drive's root is not worth keeping: the next card may be another one.
    const QString source = panel->current_source();
    if (!source.isEmpty())
        changes.insert(QLatin1String(KEY_SOURCE), source);
    write_settings(changes);  // a failure only costs the remembered choices
}

void MainWindow::set_panel_inputs_enabled(bool enabled)
{
    panel->set_inputs_enabled(enabled);
}

void MainWindow::cancel_work()
{
    if (sort_worker.running())
        sort_worker.cancel();
    if (arch_worker.running())
        arch_worker.cancel();
    btn_cancel->setEnabled(false);
}

void MainWindow::update_statusbar()
{
    QString text = bw::tr(QStringLiteral("stat_photos"), photos.size());
    const qsizetype selected = grid ? grid->selected_paths().size() : 0;
    if (selected > 0)
        text += QStringLiteral("  |  ") + bw::tr(QStringLiteral("stat_selected"), selected);
    if (!backend.isEmpty())
        text += QStringLiteral("  |  ") + bw::tr(QStringLiteral("stat_backend"), backend);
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
    for (QAction *act : lang_group->actions())
        if (act->data().toString() == code)
            act->setChecked(true);
    // Already in the new language, since the switch took effect in memory.
    if (Dialogs::question(this, bw::tr(QStringLiteral("lang_switch_title")),
                          bw::tr(QStringLiteral("lang_switch_msg")), QMessageBox::Yes)
        == QMessageBox::Yes) {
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
    if (start_successor)
        start_successor();  // a failed start is ignored; this window closes anyway
    force_close = true;
    close();
}

void MainWindow::load_startup_paths(const QStringList &args)
{
    QStringList existing;
    for (const QString &arg : args)
        if (!arg.isEmpty() && QFileInfo::exists(arg))
            existing.append(arg);
    if (existing.size() == 1 && QFileInfo(existing.first()).isDir()) {
        // Shown in the Source box, so that Scan Source rescans what the grid shows.
        panel->show_folder(QFileInfo(existing.first()).absoluteFilePath());
        scan_source();
        return;
    }
    if (!existing.isEmpty())
        add_source_paths(existing);
}

void MainWindow::scan_source()
{
    const QString source = panel->current_source();
    // Without a source in the box, the task's own paths (dropped or given) are scanned again.
    const QStringList paths = source.isEmpty() ? task_paths : QStringList{source};
    if (paths.isEmpty()) {
        panel->set_scan_info(bw::tr(QStringLiteral("src_none")));
        return;
    }
    add_source_paths(paths);
}

void MainWindow::add_source_paths(const QStringList &paths)
{
    if (busy())
        return;

    ScanResult scan;
    try {
        const WaitCursor wait;
        scan = scan_paths(paths);
    } catch (...) {
        return;  // the previous task stays; the scan skips what it cannot read itself
    }

    if (scan.photos.isEmpty()) {
        panel->set_scan_info(bw::tr(QStringLiteral("src_none")));
        return;
    }
    if (scan.photos.size() > WARN_IMPORT
        && !Dialogs::confirm(this, bw::tr(QStringLiteral("src_many_title")),
                             bw::tr(QStringLiteral("src_many_msg"), scan.photos.size())))
        return;

    task_paths = paths;
    last_cached = 0;
    photos = std::move(scan.photos);
    by_path.clear();
    by_path.reserve(photos.size());
    for (qsizetype i = 0; i < photos.size(); ++i)
        by_path.insert(photos[i].path, i);

    grid->clear_all();
    for (const PhotoRecord &r : std::as_const(photos))
        grid->add_photo(r.path, r.mtime);

    QString info = bw::tr(QStringLiteral("src_scanned"), photos.size(), scan.total_bytes / BYTES_PER_MB);
    if (scan.video_count > 0)
        info += QLatin1Char('\n') + bw::tr(QStringLiteral("src_videos"), scan.video_count);
    panel->set_scan_info(info);

    progress->setValue(0);
    progress->setFormat(bw::tr(QStringLiteral("prog_idle")));
    update_statusbar();
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    QStringList paths;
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
    const double secs = std::max(0.0, elapsed);
    const double minutes = std::floor(secs / 60.0);
    const int seconds = int(secs - minutes * 60.0);
    return QStringLiteral("%1:%2").arg(qint64(minutes)).arg(seconds, 2, 10, QLatin1Char('0'));
}

void MainWindow::start_sorting()
{
    if (photos.isEmpty()) {
        Dialogs::information(this, hint_title(), bw::tr(QStringLiteral("src_none")));
        return;
    }
    set_running(true);
    sort_t0 = now_seconds();
    progress->setValue(0);
    progress->setFormat(bw::tr(QStringLiteral("prog_loading_engine")));

    const std::optional<QString> model = resolve_model(panel->model_path());
    const bool closer = panel->closer();
    // Results of another model, mode or engine revision would be reused as if current.
    try {
        const QString id = model_identity(model.value_or(QString()), closer);
        if (cache->get_meta(QStringLiteral("model_id")) != std::optional<QString>(id)) {
            cache->clear_results();
            cache->set_meta(QStringLiteral("model_id"), id);
        }
    } catch (...) {
        // a cache failure here costs only the reuse check; the run goes on
    }

    auto *worker = new SortWorker(photos, cache.get(), panel->t_empty(), panel->t_sure(), panel->low_priority(), this);
    worker->set_detector_options(DetectorOptions{model.value_or(QString()), closer, 0});
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &SortWorker::sig_progress, this, &MainWindow::on_sort_progress, Qt::QueuedConnection);
    connect(worker, &SortWorker::sig_result, this, &MainWindow::on_sort_result, Qt::QueuedConnection);
    connect(worker, &SortWorker::sig_backend, this, &MainWindow::on_backend, Qt::QueuedConnection);
    connect(worker, &SortWorker::sig_finished, this, &MainWindow::on_sort_finished, Qt::QueuedConnection);
    connect(worker, &SortWorker::sig_log, this, &MainWindow::show_sort_log, Qt::QueuedConnection);
    sort_worker.reset(worker);
    worker->start();
}

void MainWindow::show_sort_log(const QString &text)
{
    statusBar()->showMessage(text, LOG_NOTICE_MS);
}

void MainWindow::on_sort_progress(int done, int total, const QString & /*name*/)
{
    progress->setValue(int(done * 100.0 / std::max(1, total)));
    const double elapsed = std::max(0.01, now_seconds() - sort_t0);
    const QString speed = QString::number(done / elapsed, 'f', 1);
    QString text = bw::tr(QStringLiteral("prog_sort"), done, total, speed);
    // The first photos include loading the engine; a few more make the rate worth quoting.
    if (done >= 3 && done < total)
        text += QStringLiteral(" · ") + bw::tr(QStringLiteral("prog_remaining"), duration_text((total - done) * elapsed / done));
    progress->setFormat(text);
}

void MainWindow::on_sort_result(const QString &path, const QString &category, double conf)
{
    const auto it = by_path.constFind(path);
    if (it != by_path.constEnd()) {
        PhotoRecord &r = photos[*it];
        r.category = category;
        r.max_conf = conf;
    }
    grid->set_result(path, category, conf);
}

void MainWindow::on_backend(const QString &name)
{
    backend = name;
    update_statusbar();
}

void MainWindow::on_sort_finished(const SortSummary &summary)
{
    // A summary queued before the close arrives after it: no box for a closed window.
    if (workspace_closed)
        return;
    if (asking_to_close) {
        held_summary = [this, summary] { on_sort_finished(summary); };
        return;
    }
    set_running(false);

    if (!summary.error.isEmpty()) {
        progress->setFormat(bw::tr(QStringLiteral("prog_idle")));
        if (is_missing_model_error(summary.error))
            Dialogs::critical(this, bw::tr(QStringLiteral("model_missing_title")),
                              bw::tr(QStringLiteral("model_missing_msg"), summary.error));
        else
            Dialogs::critical(this, hint_title(), bw::tr(QStringLiteral("log_fail"), summary.error));
        return;
    }

    if (summary.cancelled) {
        progress->setFormat(bw::tr(QStringLiteral("prog_cancel"), summary.processed + summary.cached));
    } else {
        progress->setValue(100);
        progress->setFormat(bw::tr(QStringLiteral("prog_done"), summary.total, duration_text(summary.elapsed)));
    }

    last_cached = summary.cached;
    update_summary();
    refresh_capture_view();
    update_statusbar();

    if (!summary.cancelled)
        show_sort_done(summary);
}

void MainWindow::show_sort_done(const SortSummary &summary)
{
    MessageRequest box;
    box.parent = this;
    box.icon = MsgIcon::Information;
    box.title = bw::tr(QStringLiteral("dlg_sort_done_title"));
    box.text = bw::tr(QStringLiteral("dlg_sort_done_msg_all"), summary.total, duration_text(summary.elapsed),
                      summary.counts.value(CAT_ANIMAL), summary.counts.value(CAT_PERSON),
                      summary.counts.value(CAT_VEHICLE), summary.counts.value(CAT_EMPTY),
                      summary.counts.value(CAT_REVIEW), summary.counts.value(CAT_UNREADABLE));
    // Archiving is a deliberate click: Enter and Escape both mean OK.
    box.custom_buttons = {MsgButton{bw::tr(QStringLiteral("btn_archive_now")), QMessageBox::ActionRole}};
    box.buttons = QMessageBox::Ok;
    box.default_button = QMessageBox::Ok;
    box.escape_button = QMessageBox::Ok;
    if (Dialogs::message(box).custom_index == 0)
        archive_results();
}

// ---- commands on a sorted task ----

void MainWindow::set_category(const QStringList &paths, const QString &category)
{
    for (const QString &path : paths) {
        const auto it = by_path.constFind(path);
        if (it == by_path.constEnd())
            continue;
        PhotoRecord &r = photos[*it];
        r.category = category;
        try {
            cache->update_category(path, category);
        } catch (...) {
            // the record and the grid still change; only the stored mark is lost
        }
        grid->set_result(path, category, r.max_conf.value_or(0.0));
    }
    refresh_bursts();
    update_summary();
    update_statusbar();
}

QHash<QString, int> MainWindow::category_counts() const
{
    QHash<QString, int> counts;
    for (const QString &cat : ALL_CATS)
        counts.insert(cat, 0);
    for (const PhotoRecord &r : photos)
        if (has_category(r) && counts.contains(*r.category))
            ++counts[*r.category];
    return counts;
}

void MainWindow::update_summary()
{
    const QHash<QString, int> n = category_counts();
    int sorted = 0;
    for (int v : n)
        sorted += v;
    if (sorted == 0)
        return;  // the scan's line stays until there is something to count
    QString info = bw::tr(QStringLiteral("stat_counts"), n.value(CAT_ANIMAL), n.value(CAT_PERSON),
                          n.value(CAT_VEHICLE), n.value(CAT_EMPTY), n.value(CAT_REVIEW))
                   + QStringLiteral(" · ") + bw::tr(QStringLiteral("stat_unreadable"), n.value(CAT_UNREADABLE));
    if (last_cached > 0)
        info = bw::tr(QStringLiteral("prog_cached"), last_cached) + QLatin1Char('\n') + info;
    panel->set_scan_info(info);
}

void MainWindow::open_review(const QString &path)
{
    QStringList paths = grid->visible_paths();
    if (!paths.contains(path))
        paths.prepend(path);
    ImageReviewDialog dlg(paths, int(paths.indexOf(path)),
                          [this](const QString &p) { return review_info(p); }, this);
    connect(&dlg, &ImageReviewDialog::sig_reclassified, this,
            [this](const QString &p, const QString &category) { set_category({p}, category); },
            Qt::DirectConnection);
    run_review(dlg);
}

std::optional<ReviewInfo> MainWindow::review_info(const QString &path) const
{
    const auto it = by_path.constFind(path);
    if (it == by_path.constEnd())
        return std::nullopt;
    const PhotoRecord &r = photos[*it];
    ReviewInfo info;
    info.category = r.category.value_or(QString());
    info.max_conf = r.max_conf.value_or(0.0);
    info.t_empty = panel->t_empty();
    info.t_sure = panel->t_sure();
    try {
        if (std::optional<CachedResult> stored = cache->get_result(r.path, r.size, r.mtime))
            info.detections = stored->detections;
    } catch (...) {
        // no boxes then
    }
    info.details = capture_details(path);
    return info;
}

QList<PhotoRecord> MainWindow::sorted_records() const
{
    QList<PhotoRecord> out;
    for (const PhotoRecord &r : photos)
        if (has_category(r))
            out.append(r);
    return out;
}

void MainWindow::check_unfinished_runs()
{
    for (const UnfinishedRun &run : find_unfinished_runs()) {
        const bool undo_now = run.entries > 0 && !undo_worker.running()
                              && find_latest_log() == std::optional<QString>(run.journal)
                              && Dialogs::confirm(this, bw::tr(QStringLiteral("run_unfinished_title")),
                                                  bw::tr(QStringLiteral("run_unfinished"),
                                                         QDir::toNativeSeparators(run.target_root), run.entries));
        if (undo_now) {
            start_undo(run.journal);
            return;
        }
        try {
            finish_run(run.journal);
        } catch (const SorterError &e) {
            Dialogs::warning(this, bw::tr(QStringLiteral("run_unfinished_title")), e.text());
        }
    }
}

void MainWindow::archive_results()
{
    // A run cut off earlier must keep its place for Undo before a new one starts.
    check_unfinished_runs();
    if (undo_worker.running())
        return;
    const QList<PhotoRecord> records = filed(sorted_records());
    if (records.isEmpty()) {
        Dialogs::information(this, hint_title(), bw::tr(QStringLiteral("arch_nothing")));
        return;
    }
    const QString target = panel->target_dir();
    if (target.isEmpty()) {
        Dialogs::warning(this, hint_title(), bw::tr(QStringLiteral("arch_need_dir")));
        return;
    }
    const QString action = panel->archive_action();
    const bool move = action == ACTION_MOVE;

    MessageRequest box;
    box.parent = this;
    box.icon = move ? MsgIcon::Warning : MsgIcon::Question;
    box.title = bw::tr(QStringLiteral("arch_confirm_title"));
    qsizetype empties = 0;
    for (const PhotoRecord &r : records)
        if (*r.category == CAT_EMPTY)
            ++empties;
    box.text = bw::tr(move ? QStringLiteral("arch_confirm_move") : QStringLiteral("arch_confirm_copy"),
                      records.size() - empties, target);
    if (empties > 0)
        box.text += QStringLiteral("\n\n") + bw::tr(QStringLiteral("arch_confirm_empty"), empties);
    const QString dest = join_path(join_path(target, ARCHIVE_ROOT_NAME), bw::tr(QStringLiteral("arch_dest_category")))
                         + QLatin1Char('/');
    const QString dest_line =
        QStringLiteral("\n\n") + bw::tr(QStringLiteral("arch_confirm_dest"), QDir::toNativeSeparators(dest));
    box.text += dest_line;
    // Ticking "also archive Empty" changes the count the box gives.
    if (empties > 0)
        box.checked_text =
            bw::tr(move ? QStringLiteral("arch_confirm_move") : QStringLiteral("arch_confirm_copy"), records.size(), target)
            + dest_line;
    box.check_box_text = bw::tr(QStringLiteral("arch_include_empty"));
    box.check_box_checked = false;
    box.buttons = QMessageBox::Yes | QMessageBox::No;
    box.default_button = QMessageBox::No;
    const MessageReply reply = Dialogs::message(box);
    if (reply.button != QMessageBox::Yes)
        return;

    set_running(true);
    progress->setValue(0);

    auto *worker = new ArchiveWorker(records, target, action, reply.checked, this);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(
        worker, &ArchiveWorker::sig_progress, this,
        [this](int done, int total, const QString &) {
            progress->setValue(int(done * 100.0 / std::max(1, total)));
            progress->setFormat(bw::tr(QStringLiteral("prog_archiving"), done, total));
        },
        Qt::QueuedConnection);
    connect(
        worker, &ArchiveWorker::sig_finished, this,
        [this, action, target](const ArchiveSummary &summary) { on_archive_finished(summary, action, target); },
        Qt::QueuedConnection);
    arch_worker.reset(worker);
    worker->start();
}

void MainWindow::on_archive_finished(const ArchiveSummary &summary, const QString &action, const QString &target)
{
    if (workspace_closed)
        return;
    if (asking_to_close) {
        held_summary = [this, summary, action, target] { on_archive_finished(summary, action, target); };
        return;
    }
    set_running(false);
    progress->setFormat(bw::tr(QStringLiteral("prog_idle")));
    progress->setValue(0);

    if (action == ACTION_MOVE) {
        QList<PhotoRecord> kept;
        kept.reserve(photos.size());
        for (const PhotoRecord &r : std::as_const(photos))
            if (platform::PathInfo(r.path).exists())
                kept.append(r);
        if (kept.size() != photos.size()) {
            photos = std::move(kept);
            by_path.clear();
            for (qsizetype i = 0; i < photos.size(); ++i)
                by_path.insert(photos[i].path, i);
            rebuild_grid();
        }
        update_summary();
    }

    MessageRequest box;
    box.parent = this;
    box.icon = MsgIcon::Information;
    box.title = done_title();
    box.text = bw::tr(QStringLiteral("arch_done"), summary.ok, summary.fail.size(), summary.log_csv);
    box.custom_buttons = {MsgButton{bw::tr(QStringLiteral("btn_open_output")), QMessageBox::ActionRole}};
    box.buttons = QMessageBox::Ok;
    if (Dialogs::message(box).custom_index == 0 && open_folder)
        open_folder(target);  // the folder the user chose; a failure is ignored
    update_statusbar();
}

void MainWindow::rebuild_grid()
{
    grid->clear_all();
    for (const PhotoRecord &r : std::as_const(photos)) {
        grid->add_photo(r.path, r.mtime);
        if (has_category(r))
            grid->set_result(r.path, *r.category, r.max_conf.value_or(0.0));
    }
    refresh_capture_view();
}

void MainWindow::undo_archive()
{
    // Two undo runs on the same logs at once would fight over the same files.
    if (undo_worker.running())
        return;
    const std::optional<QString> log = find_latest_log();
    if (!log) {
        Dialogs::information(this, hint_title(), bw::tr(QStringLiteral("undo_none")));
        return;
    }
    const int n = count_log_entries(*log);
    if (!Dialogs::confirm(this, bw::tr(QStringLiteral("dlg_confirm")), bw::tr(QStringLiteral("undo_confirm"), n)))
        return;
    start_undo(*log);
}

void MainWindow::start_undo(const QString &log)
{
    const std::optional<ArchiveLog> run = read_archive_log(log);
    undo_entries = run ? run->entries : QList<ArchiveLogEntry>();
    auto *worker = new UndoWorker(this);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &UndoWorker::sig_finished, this, &MainWindow::on_undo_finished, Qt::QueuedConnection);
    undo_worker.reset(worker);
    worker->start();
}

void MainWindow::take_back_restored(const UndoSummary &summary)
{
    // The undo handles entries in log order and lists each move it brought back
    // (a taken name gives a free one beside it), so the moves that did not fail,
    // in order, pair up with the restored paths.
    QSet<QString> failed_dst;
    for (const QString &f : summary.failed)
        failed_dst.insert(f.section(QStringLiteral(" :: "), 0, 0));
    QList<const ArchiveLogEntry *> moved_back;
    for (const ArchiveLogEntry &e : std::as_const(undo_entries))
        if (e.action == ACTION_MOVE && !failed_dst.contains(e.dst))
            moved_back.append(&e);

    bool changed = false;
    for (qsizetype i = 0; i < summary.restored.size(); ++i) {
        const QString &path = summary.restored[i];
        const platform::PathInfo fi(path);
        if (by_path.contains(path) || !fi.is_file())
            continue;
        PhotoRecord r;
        r.path = path;
        r.size = fi.size();
        r.mtime = fi.mtime_ms() / 1000.0;
        std::optional<CachedResult> stored;
        try {
            stored = cache->get_result(r.path, r.size, r.mtime);
        } catch (...) {
            // the log still knows the category
        }
        if (stored) {
            r.category = stored->category;
            r.max_conf = stored->max_conf;
        } else if (i < moved_back.size() && QFileInfo(moved_back[i]->src).path() == QFileInfo(path).path()) {
            r.category = moved_back[i]->category;
        }
        photos.append(r);
        changed = true;
    }
    undo_entries.clear();
    if (!changed)
        return;
    std::sort(photos.begin(), photos.end(),
              [](const PhotoRecord &a, const PhotoRecord &b) { return a.path < b.path; });
    by_path.clear();
    for (qsizetype i = 0; i < photos.size(); ++i)
        by_path.insert(photos[i].path, i);
    rebuild_grid();
    update_summary();
    update_statusbar();
}

void MainWindow::on_undo_finished(const UndoSummary &summary)
{
    if (workspace_closed)
        return;
    take_back_restored(summary);
    if (summary.failed.isEmpty() || summary.failed == QStringList{QStringLiteral("no-log")}) {
        Dialogs::information(this, done_title(),
                             bw::tr(QStringLiteral("undo_done"), summary.reverted, summary.failed.size()));
        return;
    }
    // What could not be undone stays in the log; the user must see why.
    Dialogs::warning(this, hint_title(),
                     bw::tr(QStringLiteral("undo_partial"), summary.reverted, summary.failed.size(),
                            summary.failed.mid(0, 10).join(QLatin1Char('\n'))));
}

void MainWindow::export_csv()
{
    const QList<PhotoRecord> records = filed(sorted_records());
    if (records.isEmpty()) {
        Dialogs::information(this, hint_title(), bw::tr(QStringLiteral("arch_nothing")));
        return;
    }
    const QString path = Dialogs::save_file_name(this, bw::tr(QStringLiteral("csv_title")),
                                                 QStringLiteral("brushwick_results.csv"),
                                                 bw::tr(QStringLiteral("csv_filter")));
    if (path.isEmpty())
        return;
    try {
        bw::export_csv(records, path);
    } catch (const SorterError &e) {
        Dialogs::critical(this, hint_title(), e.text());
        return;
    }
    Dialogs::information(this, done_title(), bw::tr(QStringLiteral("csv_saved"), path));
}

// ---- close ----

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (busy() && !force_close) {
        // A run that ends while the question is open keeps its summary until the answer.
        asking_to_close = true;
        const bool quit = Dialogs::question(this, bw::tr(QStringLiteral("dlg_confirm")),
                                            bw::tr(QStringLiteral("dlg_quit_busy")))
                          == QMessageBox::Yes;
        asking_to_close = false;
        if (!quit) {
            event->ignore();
            std::function<void()> held = std::move(held_summary);
            held_summary = nullptr;
            if (held)
                held();
            return;
        }
        held_summary = nullptr;
    }
    save_settings();
    stop_runs_and_close_workspace();
    QMainWindow::closeEvent(event);
}

void MainWindow::stop_runs_and_close_workspace()
{
    if (busy()) {
        cancel_work();
        sort_worker.wait(RUN_WAIT_MS);
        arch_worker.wait(RUN_WAIT_MS);
    }
    // An undo cannot be cancelled, and cutting it off half-way would leave files
    // neither in the archive nor back at their source, so it is waited for.
    undo_worker.wait(-1);
    release_lingering_worker(sort_worker, true);
    release_lingering_worker(arch_worker, false);

    shutdown_workspace();
    workspace_closed = true;
}

void MainWindow::release_lingering_worker(WorkerHandle &worker, bool uses_cache)
{
    // A worker that outlived its wait must not be destroyed with the window while
    // its thread runs (QThread aborts the process then): detach it and let it
    // delete itself when its thread ends. A sorting worker also holds a share of
    // the cache, so its late calls meet a closed cache (CacheError, which it
    // reports as its own failure) and never a destroyed one.
    QThread *thread = worker.thread();
    if (!thread || !thread->isRunning())
        return;
    thread->setParent(nullptr);
    if (uses_cache) {
        std::shared_ptr<ThumbCache> share = cache;
        connect(thread, &QThread::finished, thread, [share] {});
    }
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->isFinished())
        thread->deleteLater();
    lingering_workers().append(QPointer<QThread>(thread));
}

void MainWindow::wait_for_lingering_workers()
{
    // They were cancelled and stop before their next item; an archive cut off by
    // the process end would leave no log of what it did.
    QList<QPointer<QThread>> workers;
    workers.swap(lingering_workers());
    for (const QPointer<QThread> &thread : std::as_const(workers)) {
        if (!thread)
            continue;
        thread->wait();
        delete thread.data();
    }
}

void MainWindow::shutdown_workspace()
{
    // Grid first (its thumbnail loader uses the cache), then the cache.
    grid->shutdown();
    try {
        cache->close();
    } catch (...) {
        // closing twice, or a failure on close: nothing left to protect
    }
}

}  // namespace bw
