#include "ui/main_window.h"

#include "core/constants.h"
#include "core/i18n.h"
#include "platform/platform.h"
#include "ui/dialogs.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QVBoxLayout>

namespace bw {

namespace {

constexpr int LEFT_COLUMN_WIDTH = 320;
constexpr int RUN_WAIT_MS = 3000;

}  // namespace

QString resource_path(const QString &name)
{
    return join_path(resource_dir(), name);
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), start_successor(&platform::start_detached_self)
{
    // The workspace (cache, task) is opened here, before any widget is built.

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
    root->addWidget(splitter, 1);
    setCentralWidget(central);

    btn_start->setEnabled(true);
    btn_start->setToolTip(QString());

    update_statusbar();
}

MainWindow::~MainWindow() = default;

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
    row->addWidget(btn_start);
    return bar;
}

QWidget *MainWindow::build_left_column()
{
    // The source panel takes this place once the workspace is built.
    panel = new QWidget(this);
    panel->setFixedWidth(LEFT_COLUMN_WIDTH);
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

    // The result grid takes this place once the workspace is built.
    grid = new QWidget(pane);
    right_layout->addWidget(grid, 1);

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

void MainWindow::set_panel_inputs_enabled(bool /*enabled*/)
{
    // The source panel's set_inputs_enabled goes here once the panel exists.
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

void MainWindow::add_source_paths(const QStringList & /*paths*/)
{
    // Scanning and loading the task belong to the workspace code.
}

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
    if (busy()) {
        cancel_work();
        sort_worker.wait(RUN_WAIT_MS);
        arch_worker.wait(RUN_WAIT_MS);
    }
    // An undo cannot be cancelled, and cutting it off half-way would leave files
    // neither in the archive nor back at their source, so it is waited for.
    undo_worker.wait(-1);
    release_lingering_worker(sort_worker);
    release_lingering_worker(arch_worker);

    shutdown_workspace();
    QMainWindow::closeEvent(event);
}

void MainWindow::release_lingering_worker(WorkerHandle &worker)
{
    // A worker that outlived its wait must not be destroyed with the window while
    // its thread runs (QThread aborts the process then): detach it and let it
    // delete itself when its thread ends.
    QThread *thread = worker.thread();
    if (!thread || !thread->isRunning())
        return;
    thread->setParent(nullptr);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
}

void MainWindow::shutdown_workspace()
{
    // Grid first (its thumbnail loader uses the cache), then the cache.
}

}  // namespace bw
