#include "ui/main_window.h"

#include "core/classifier.h"
#include "core/constants.h"
#include "core/detector.h"
#include "core/i18n.h"
#include "core/model_catalog.h"
#include "core/tasks.h"
#include "core/thumbcache.h"
#include "platform/platform.h"
#include "ui/dialogs.h"
#include "ui/result_grid.h"
#include "ui/source_panel.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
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
    resize(1366, 800);
    setMinimumSize(1180, 680);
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
    splitter->setSizes({LEFT_COLUMN_WIDTH, width() - LEFT_COLUMN_WIDTH});
    root->addWidget(splitter, 1);
    setCentralWidget(central);

    btn_start->setEnabled(true);
    btn_start->setToolTip(QString());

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
    panel = new SourcePanel(this);
    panel->setFixedWidth(LEFT_COLUMN_WIDTH);
    // Connected only now: a scan request made while the panel lists a drive at
    // construction must not reach anything, so nothing is scanned at start-up.
    connect(panel, &SourcePanel::sig_scan, this, &MainWindow::scan_source);
    return panel;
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
    if (!running)
        btn_start->setToolTip(QString());
    btn_cancel->setEnabled(running);
    set_panel_inputs_enabled(!running);
    btn_archive->setEnabled(!running);
    btn_undo->setEnabled(!running);
    btn_export_csv->setEnabled(!running);
    // On the window only, so dialogs opened during a run show the normal cursor.
    setCursor(running ? Qt::WaitCursor : Qt::ArrowCursor);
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
    if (code == get_language())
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
        == QMessageBox::Yes)
        restart_app();
}

void MainWindow::restart_app()
{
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
    if (!existing.isEmpty())
        add_source_paths(existing);
}

void MainWindow::scan_source()
{
    const QString source = panel->current_source();
    if (source.isEmpty()) {
        panel->set_scan_info(bw::tr(QStringLiteral("src_none")));
        return;
    }
    add_source_paths({source});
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
    if (!scan.unopenable.isEmpty())
        info += QLatin1Char('\n')
                + bw::tr(QStringLiteral("src_unopenable"), scan.unopenable.size(),
                         QFileInfo(scan.unopenable.first()).fileName());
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
    progress->setFormat(bw::tr(QStringLiteral("prog_sort"), done, total, speed));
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

    QString info = bw::tr(QStringLiteral("stat_counts"), summary.counts.value(CAT_ANIMAL),
                          summary.counts.value(CAT_PERSON), summary.counts.value(CAT_VEHICLE),
                          summary.counts.value(CAT_EMPTY), summary.counts.value(CAT_REVIEW));
    if (summary.cached > 0)
        info = bw::tr(QStringLiteral("prog_cached"), summary.cached) + QLatin1Char('\n') + info;
    panel->set_scan_info(info);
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
    box.text = bw::tr(QStringLiteral("dlg_sort_done_msg"), summary.total, duration_text(summary.elapsed),
                      summary.counts.value(CAT_ANIMAL), summary.counts.value(CAT_PERSON),
                      summary.counts.value(CAT_VEHICLE), summary.counts.value(CAT_EMPTY),
                      summary.counts.value(CAT_REVIEW));
    box.custom_buttons = {MsgButton{bw::tr(QStringLiteral("btn_archive_now")), QMessageBox::AcceptRole}};
    box.buttons = QMessageBox::Ok;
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
    update_statusbar();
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
            auto *worker = new UndoWorker(this);
            connect(worker, &QThread::finished, worker, &QObject::deleteLater);
            connect(worker, &UndoWorker::sig_finished, this, &MainWindow::on_undo_finished, Qt::QueuedConnection);
            undo_worker.reset(worker);
            worker->start();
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
    box.text = bw::tr(move ? QStringLiteral("arch_confirm_move") : QStringLiteral("arch_confirm_copy"), records.size(),
                      target);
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
    set_running(false);
    progress->setFormat(bw::tr(QStringLiteral("prog_idle")));
    progress->setValue(0);

    if (action == ACTION_MOVE) {
        QList<PhotoRecord> kept;
        kept.reserve(photos.size());
        for (const PhotoRecord &r : std::as_const(photos))
            if (QFileInfo::exists(r.path))
                kept.append(r);
        if (kept.size() != photos.size()) {
            photos = std::move(kept);
            by_path.clear();
            for (qsizetype i = 0; i < photos.size(); ++i)
                by_path.insert(photos[i].path, i);
            rebuild_grid();
        }
    }

    MessageRequest box;
    box.parent = this;
    box.icon = MsgIcon::Information;
    box.title = hint_title();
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

    auto *worker = new UndoWorker(this);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &UndoWorker::sig_finished, this, &MainWindow::on_undo_finished, Qt::QueuedConnection);
    undo_worker.reset(worker);
    worker->start();
}

void MainWindow::on_undo_finished(const UndoSummary &summary)
{
    if (workspace_closed)
        return;
    if (summary.failed.isEmpty() || summary.failed == QStringList{QStringLiteral("no-log")}) {
        Dialogs::information(this, hint_title(),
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
    Dialogs::information(this, hint_title(), bw::tr(QStringLiteral("csv_saved"), path));
}

// ---- close ----

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (busy() && !force_close) {
        if (Dialogs::question(this, bw::tr(QStringLiteral("dlg_confirm")),
                              bw::tr(QStringLiteral("dlg_quit_busy")))
            != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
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
