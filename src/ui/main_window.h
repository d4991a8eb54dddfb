#pragma once

#include "core/exporters.h"
#include "core/scanner.h"
#include "core/archive.h"
#include "ui/image_review.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QAction;
class QActionGroup;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QKeySequence;
class QMenu;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QSplitter;
class QVBoxLayout;

namespace bw {

class ResultGrid;
class SourcePanel;
class ThumbCache;
struct SortSummary;

// Path of `name` inside the resource directory.
QString resource_path(const QString &name);

// One run's worker as the window frame sees it: whether its thread runs, how to
// ask it to stop, and waiting for it. Works with any QThread subclass that has
// a cancel() method (SortWorker, ArchiveWorker) and with plain QThreads.
class WorkerHandle {
public:
    template <class W>
    void reset(W *worker)
    {
        thread_ = worker;
        if constexpr (has_cancel<W>(0)) {
            QPointer<W> guarded(worker);
            cancel_ = [guarded] {
                if (guarded)
                    guarded->cancel();
            };
        } else {
            cancel_ = nullptr;
        }
    }
    void clear()
    {
        thread_.clear();
        cancel_ = nullptr;
    }

    QThread *thread() const { return thread_.data(); }
    template <class W>
    W *get() const
    {
        return qobject_cast<W *>(thread_.data());
    }
    bool exists() const { return !thread_.isNull(); }
    bool running() const { return thread_ && thread_->isRunning(); }
    void cancel() const
    {
        if (cancel_)
            cancel_();
    }
    // True when the thread has ended (or there is none) within `ms` milliseconds;
    // a negative `ms` waits without limit.
    bool wait(int ms) const
    {
        if (!thread_)
            return true;
        return thread_->wait(ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(ms));
    }

private:
    template <class W>
    static constexpr auto has_cancel(int) -> decltype(std::declval<W &>().cancel(), bool())
    {
        return true;
    }
    template <class W>
    static constexpr bool has_cancel(...)
    {
        return false;
    }

    QPointer<QThread> thread_;
    std::function<void()> cancel_;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // True while the sorting or the archive worker's thread runs (undo does not count).
    bool busy() const;
    void set_running(bool running);
    // Asks running sort and archive workers to stop, then disables Cancel; never waits.
    void cancel_work();
    void update_statusbar();
    void show_about();
    void switch_language(const QString &code);
    // Starts a new instance and closes this window without asking.
    void restart_app();

    // Command-line preload: the arguments after the program name; those naming
    // existing files or folders are loaded as the first task.
    void load_startup_paths(const QStringList &args);

    // Workspace: loading a task.
    void scan_source();
    void add_source_paths(const QStringList &paths);

    // Sorting run.
    void start_sorting();
    void on_sort_progress(int done, int total, const QString &name);
    void on_sort_result(const QString &path, const QString &category, double conf);
    void on_backend(const QString &name);
    void on_sort_finished(const bw::SortSummary &summary);
    void show_sort_done(const bw::SortSummary &summary);

    // Commands on a sorted task.
    void set_category(const QStringList &paths, const QString &category);
    void open_review(const QString &path);
    std::optional<ReviewInfo> review_info(const QString &path) const;
    void archive_results();
    void on_archive_finished(const bw::ArchiveSummary &summary, const QString &action, const QString &target);
    void rebuild_grid();
    void undo_archive();
    // Per category of the task (every category, zero included), for the summaries.
    QHash<QString, int> category_counts() const;
    // The left panel's summary from the task as it is now, so it follows reclassification.
    void update_summary();
    // Asks about archive runs that were cut off (crash, power cut) before their
    // logs were written: undo now, or keep the files and write the log.
    void check_unfinished_runs();
    void on_undo_finished(const bw::UndoSummary &summary);
    // Photos that an undo brought back join the task again, with the category
    // the cache or the log gives them.
    void take_back_restored(const bw::UndoSummary &summary);
    void export_csv();

    // "{m}:{ss}" of a run's elapsed seconds; minutes are not limited.
    static QString duration_text(double elapsed);

    // Waits for workers that were still running when their window closed, then
    // frees them; main() calls it after the event loop so no run is cut off.
    static void wait_for_lingering_workers();

    // The current task and its index by path (path -> index into photos); both
    // are replaced together.
    QList<PhotoRecord> photos;
    QHash<QString, qsizetype> by_path;

    // Shared, so that a sorting worker still running after the window closed
    // keeps the (closed) cache object alive until its thread ends.
    std::shared_ptr<ThumbCache> cache;

    WorkerHandle sort_worker;
    WorkerHandle arch_worker;
    WorkerHandle undo_worker;
    QString backend;
    double sort_t0 = 0.0;
    bool force_close = false;

    // Starts the successor process of a restart; replaceable so tests do not
    // spawn real processes.
    std::function<bool()> start_successor;
    // Runs the review dialog modally; replaceable so tests can drive it.
    std::function<void(ImageReviewDialog &)> run_review;
    // Opens a folder in the file browser (result ignored); replaceable for tests.
    std::function<bool(const QString &)> open_folder;

    // Widgets that the window's commands use.
    QPushButton *btn_start = nullptr;
    QPushButton *btn_cancel = nullptr;
    QPushButton *btn_export_csv = nullptr;
    QPushButton *btn_undo = nullptr;
    QPushButton *btn_archive = nullptr;
    QProgressBar *progress = nullptr;
    SourcePanel *panel = nullptr;  // left column
    ResultGrid *grid = nullptr;    // grid area of the right pane

    // Top bar internals.
    QPushButton *btn_help = nullptr;
    QPushButton *btn_website = nullptr;
    QActionGroup *lang_group = nullptr;
    QLabel *lbl_icon = nullptr;

    // Capture time, bursts and exports (main_window_capture.cpp).
    void export_as(const QString &format);
    // Groups the photos into bursts, marks them in the grid and, with "File
    // bursts together", shows every frame under its burst's category.
    void refresh_bursts();
    // Rebuilds the grid in name or capture-time order.
    void apply_grid_order();
    BurstOptions burst_options() const;
    // The records as filed: the burst's category where bursts are filed together.
    QList<PhotoRecord> filed(const QList<PhotoRecord> &records);
    // "2024-05-01 06:30:12 · ACME Cam · frame 2 of 5"; empty when nothing is known.
    QString capture_details(const QString &path) const;
    QComboBox *cmb_grid_order = nullptr;
    QCheckBox *chk_bursts = nullptr;
    QDoubleSpinBox *spin_burst_gap = nullptr;
    QPushButton *btn_export_as = nullptr;
    // Asks for the package details of a Camtrap DP export; false when cancelled.
    // Replaceable so tests can answer it.
    std::function<bool(CamtrapOptions &)> ask_package_details;
    // The window's commands with their shortcuts (also in the Help menu's Commands).
    QAction *act_open = nullptr;
    QAction *act_scan = nullptr;
    QAction *act_start = nullptr;
    QAction *act_cancel = nullptr;
    QAction *act_archive = nullptr;
    QAction *act_undo = nullptr;
    QAction *act_export = nullptr;
    QMenu *commands_menu = nullptr;

    // "text (shortcut)" in the platform's notation.
    static QString shortcut_tooltip(const QString &text, const QKeySequence &keys);

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    QWidget *build_top_bar();
    QWidget *build_left_column();
    QWidget *build_right_pane();
    void set_panel_inputs_enabled(bool enabled);
    QAction *add_command(const QString &text_key, const QKeySequence &keys, QPushButton *button,
                         std::function<void()> run);
    void build_shortcuts();
    void restore_settings();
    void save_settings();
    void set_tab_order();
    // Close steps of the workspace: stop the grid's loader, then close the cache.
    void shutdown_workspace();
    // Cancels and waits for the runs, then the close steps; also run by the
    // destructor when the window was never closed.
    void stop_runs_and_close_workspace();
    void release_lingering_worker(WorkerHandle &worker, bool uses_cache);
    QList<PhotoRecord> sorted_records() const;
    void show_sort_log(const QString &text);
    void start_undo(const QString &log);

    void add_capture_controls(QWidget *pane);
    // Bursts and, in capture-time order, the grid's order again.
    void refresh_capture_view();
    bool grid_by_time() const;
    const PhotoMetadata &metadata_of(const PhotoRecord &r) const;
    mutable QHash<QString, PhotoMetadata> metadata_;  // filled on first use
    QHash<QString, BurstInfo> bursts_;
    QHash<QString, QString> filed_;  // path -> burst category, where it differs from the photo's own

    QSplitter *splitter = nullptr;
    QVBoxLayout *right_layout = nullptr;
    QHBoxLayout *action_row = nullptr;
    bool workspace_closed = false;
    // Cached results reused by the last run, kept for the summary line.
    int last_cached = 0;
    // The paths the task was scanned from: Scan Source rescans them when the box has no source.
    QStringList task_paths;
    // While the "cancel and quit?" question is open, a finished run's summary waits here.
    bool asking_to_close = false;
    std::function<void()> held_summary;
    // Entries of the run being undone, read before the undo deletes its log.
    QList<ArchiveLogEntry> undo_entries;
};

}  // namespace bw
