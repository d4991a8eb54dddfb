#pragma once

#include "core/export/exporters.h"
#include "core/session/photo_set.h"
#include "core/session/engine.h"
#include "core/session/sort_session.h"
#include "core/media/scanner.h"
#include "core/archive/archive.h"
#include "ui/image_review.h"
#include "ui/guide_dialog.h"
#include "ui/package_form.h"

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPair>
#include <QString>
#include <QStringList>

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
class QTimer;
class QVBoxLayout;

namespace bw {

class FilterBar;
class ResultGrid;
class SourcePanel;
class ThumbCache;
struct SortSummary;

// Path of `name` inside the resource directory.
QString resource_path(const QString &name);

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The run going on, from its start until its end has been taken: the one
    // thing that decides whether a command may start.
    RunKind current_run() const { return m_engine.current(); }
    bool busy() const { return m_engine.busy(); }
    // Enables every command to match the run going on (None: no run).
    void set_running(RunKind run);
    // Asks the run going on to stop, then disables Cancel; never waits.
    void cancel_work();
    void update_statusbar();
    void show_about();
    // Help > Guide (F1): the offline guide, beside the window.
    void show_guide();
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
    void on_backend(const QString &name);
    void on_sort_finished(const bw::SortSummary &summary);
    void show_sort_done(const bw::SortSummary &summary);

    // Commands on a sorted task.
    // Marks the photos; a mark the cache does not take shows as not saved
    // (status bar, the badge and tooltip in the grid) and is retried every
    // MARK_RETRY_MS until it is stored.
    void set_category(const QStringList &paths, const QString &category);
    static constexpr int MARK_RETRY_MS = 2000;
    // Tells what became of the cache file (set aside, read-only) once, in a box.
    void show_cache_notices();
    // Quitting with marks not saved: one more attempt, then the question;
    // true when nothing is lost or the answer is to quit anyway.
    bool confirm_unsaved_marks();
    void open_review(const QString &path);
    std::optional<ReviewInfo> review_info(const QString &path) const;
    void archive_results();
    void on_archive_finished(const bw::ArchiveSummary &summary, const QString &action, const QString &target);
    void undo_archive();
    // Ctrl+Z: the last action of the window, the last marks or else the
    // last archive run, said before it is undone.
    void undo_last();
    void clear_marks(const QStringList &paths);
    void on_export_finished(const bw::ExportSummary &summary);
    // The left panel's summary from the task as it is now, so it follows
    // reclassification; the scan's line stays until something is sorted,
    // unless `always`.
    void update_summary(bool always = false);
    // Asks about archive runs that were cut off (crash, power cut) before their
    // logs were written: undo now, or keep the files and write the log.
    void check_unfinished_runs();
    void on_undo_finished(const bw::UndoSummary &summary);
    void export_csv();
    // Quits; the same as closing the window.
    void quit();

    // Capture time, bursts and exports (main_window_capture.cpp).
    void export_as(const QString &format);
    // Groups the photos into bursts, marks them in the grid and, with "File
    // bursts together", shows every frame under its burst's category.
    void refresh_bursts();
    // The burst marks of the grid as the session files the photos.
    void show_burst_marks();
    // Shows the grid in name or capture-time order.
    void apply_grid_order();
    BurstOptions burst_options() const;
    // The export formats of the registry that have a menu entry, in its order:
    // format id and the menu's text.
    static QList<QPair<QString, QString>> export_formats();
    // "2024-05-01 06:30:12 · ACME Cam · frame 2 of 5"; empty when nothing is known.
    QString capture_details(const QString &path) const;
    // Why the photo is Unreadable, in words, as the cache keeps it; empty for any other photo.
    QString unreadable_reason(const QString &path) const;

    // "{m}:{ss}" of a run's elapsed seconds; minutes are not limited.
    static QString duration_text(double elapsed);
    // "text (shortcut)" in the platform's notation.
    static QString shortcut_tooltip(const QString &text, const QKeySequence &keys);

    // The current task.
    const PhotoSet &photos() const { return m_session.photos(); }
    SortSession &session() { return m_session; }
    // Runs every run of the window; a test may start a run of its own through it.
    Engine &engine() { return m_engine; }
    const std::shared_ptr<ThumbCache> &cache() const { return m_cache; }
    QString backend() const { return m_backend; }
    // When the running sort started (seconds since 1970), for its speed and remaining time.
    void set_sort_start(double seconds) { m_sort_t0 = seconds; }
    // The window closes without asking (set by a restart).
    bool force_close() const { return m_force_close; }

    // Starts the successor process of a restart; replaceable so tests do not
    // spawn real processes.
    void set_start_successor(std::function<bool()> run) { m_start_successor = std::move(run); }
    // Runs the review dialog modally; replaceable so tests can drive it.
    void set_run_review(std::function<void(ImageReviewDialog &)> run) { m_run_review = std::move(run); }
    // Opens a folder in the file browser (result ignored); replaceable for tests.
    void set_open_folder(std::function<bool(const QString &)> run) { m_open_folder = std::move(run); }
    // Opens a photo with the default viewer / shows it selected in the file
    // manager (false: it could not); replaceable for tests.
    void set_open_external(std::function<bool(const QString &)> run) { m_open_external = std::move(run); }
    void set_show_in_folder(std::function<bool(const QString &)> run) { m_show_in_folder = std::move(run); }
    // Asks for the package details of a Camtrap DP export; false when cancelled.
    // Replaceable so tests can answer it.
    void set_ask_package_details(std::function<bool(CamtrapOptions &)> run) { m_ask_package_details = std::move(run); }

    // Widgets that the window's commands use.
    QPushButton *btn_start() const { return m_btn_start; }
    QPushButton *btn_cancel() const { return m_btn_cancel; }
    QPushButton *btn_export_csv() const { return m_btn_export_csv; }
    QPushButton *btn_undo() const { return m_btn_undo; }
    QPushButton *btn_archive() const { return m_btn_archive; }
    QPushButton *btn_help() const { return m_btn_help; }
    // Null when no website is configured for the build.
    QPushButton *btn_website() const { return m_btn_website; }
    QAction *act_guide() const { return m_act_guide; }
    GuideDialog *guide() const { return m_guide; }
    QPushButton *btn_export_as() const { return m_btn_export_as; }
    QProgressBar *progress() const { return m_progress; }
    SourcePanel *panel() const { return m_panel; }
    ResultGrid *grid() const { return m_grid; }
    FilterBar *filter_bar() const { return m_filter_bar; }
    QActionGroup *lang_group() const { return m_lang_group; }
    QLabel *lbl_icon() const { return m_lbl_icon; }
    QComboBox *cmb_grid_order() const { return m_cmb_grid_order; }
    QCheckBox *chk_bursts() const { return m_chk_bursts; }
    QDoubleSpinBox *spin_burst_gap() const { return m_spin_burst_gap; }
    QMenu *commands_menu() const { return m_commands_menu; }
    QAction *act_open() const { return m_act_open; }
    QAction *act_scan() const { return m_act_scan; }
    QAction *act_start() const { return m_act_start; }
    QAction *act_cancel() const { return m_act_cancel; }
    QAction *act_archive() const { return m_act_archive; }
    QAction *act_undo() const { return m_act_undo; }
    QAction *act_export() const { return m_act_export; }
    QAction *act_quit() const { return m_act_quit; }
    // One action per export format, in the Export As menu's order.
    const QList<QAction *> &export_as_actions() const { return m_export_as_actions; }

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    QWidget *build_top_bar();
    QMenu *build_help_menu(QPushButton *button);
    QWidget *build_left_column();
    QWidget *build_right_pane();
    // The Export As menu, one command with its shortcut per format.
    void build_export_menu();
    void set_panel_inputs_enabled(bool enabled);
    QAction *add_command(const QString &text, const QKeySequence &keys, QPushButton *button,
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
    void show_sort_log(const QString &text);
    void connect_engine();
    void on_progress(RunKind run, int done, int total);
    // The session's choices from the panel, before a run reads them.
    void sync_choices();
    void on_unsaved_marks_changed();
    // The close question for the run going on; true when the answer is to quit.
    bool ask_to_quit(RunKind run);
    // Stops an archive or undo run after its current file and closes the window
    // when its thread has ended; false when it has already ended.
    bool stop_then_close(RunKind run);
    // While the close question is open a finished run's summary waits: true
    // when `show` was kept for later.
    bool hold_summary(std::function<void()> show);
    // "Undo the last archive?" with what the undo does to the run's files.
    QString undo_question(const UndoPlan &plan) const;
    bool confirm_archive(ArchivePlan &plan);
    // The message for an engine start that did not start anything; false then.
    bool started(Engine::Start start, const QString &nothing_key);
    // scan_paths on a thread of its own; nullopt when the scan failed as a whole.
    std::optional<ScanResult> scan_off_thread(const QStringList &paths);
    void show_scan_info(const ScanResult &scan, int known = 0);

    void add_capture_controls(QWidget *pane);
    // The filter bar over the grid (main_window_find.cpp).
    void add_filter_bar(QWidget *pane);
    void apply_photo_filter();
    // The cameras and dates the task's photos have, for the filter bar.
    void fill_filter_choices();
    void open_external(const QString &path);
    void show_in_folder(const QString &path);
    // Bursts and, in capture-time order, the grid's order again.
    void refresh_capture_view();
    bool grid_by_time() const;
    const PhotoMetadata &metadata_of(const PhotoRecord &r) const;

    // Before any widget: the grid shows the session's photos, and the cache
    // serves the grid's loader and the session.
    std::shared_ptr<ThumbCache> m_cache;
    SortSession m_session;
    Engine m_engine;

    QString m_backend;
    // Quitting waits for an archive or undo run to stop between two files.
    bool m_stopping_to_quit = false;
    double m_sort_t0 = 0.0;
    bool m_force_close = false;
    std::function<bool()> m_start_successor;
    std::function<void(ImageReviewDialog &)> m_run_review;
    std::function<bool(const QString &)> m_open_folder;
    std::function<bool(const QString &)> m_open_external;
    std::function<bool(const QString &)> m_show_in_folder;
    std::function<bool(CamtrapOptions &)> m_ask_package_details;
    // What the photos of the export at hand lack, for the form to ask.
    PackageNeeds m_package_needs;

    QPushButton *m_btn_start = nullptr;
    QPushButton *m_btn_cancel = nullptr;
    QPushButton *m_btn_export_csv = nullptr;
    QPushButton *m_btn_undo = nullptr;
    QPushButton *m_btn_archive = nullptr;
    QProgressBar *m_progress = nullptr;
    SourcePanel *m_panel = nullptr;  // left column
    ResultGrid *m_grid = nullptr;    // grid area of the right pane
    FilterBar *m_filter_bar = nullptr;  // above the grid
    QPushButton *m_btn_help = nullptr;
    QPushButton *m_btn_website = nullptr;
    QActionGroup *m_lang_group = nullptr;
    QLabel *m_lbl_icon = nullptr;
    QComboBox *m_cmb_grid_order = nullptr;
    QCheckBox *m_chk_bursts = nullptr;
    QDoubleSpinBox *m_spin_burst_gap = nullptr;
    QPushButton *m_btn_export_as = nullptr;
    QAction *m_act_open = nullptr;
    QAction *m_act_scan = nullptr;
    QAction *m_act_start = nullptr;
    QAction *m_act_cancel = nullptr;
    QAction *m_act_archive = nullptr;
    QAction *m_act_undo = nullptr;
    QAction *m_act_undo_last = nullptr;  // Ctrl+Z: marks or archive
    QAction *m_act_export = nullptr;
    QAction *m_act_quit = nullptr;
    QAction *m_act_guide = nullptr;
    QPointer<GuideDialog> m_guide;
    QList<QAction *> m_export_as_actions;
    QMenu *m_commands_menu = nullptr;


    QSplitter *m_splitter = nullptr;
    QVBoxLayout *m_right_layout = nullptr;
    QHBoxLayout *m_action_row = nullptr;
    bool m_workspace_closed = false;
    bool m_scanning = false;  // a scan runs; other scan requests meanwhile are ignored
    // Cached results reused by the last run, kept for the summary line.
    int m_last_cached = 0;
    QTimer *m_mark_retry = nullptr;
    // While the "cancel and quit?" question is open, a finished run's summary waits here.
    bool m_asking_to_close = false;
    std::function<void()> m_held_summary;
};

}  // namespace bw
