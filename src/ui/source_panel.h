#pragma once

#include "core/detect/model_catalog.h"
#include "core/media/scanner.h"

#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QThread;

namespace bw {

class FolderPickerDialog;

// `text` with a word joiner between the characters of each Chinese term and a
// no-break space between a label and its count, so a label wraps only between terms.
QString keep_words_whole(const QString &text);

// Left column of the main window: photo source, detection thresholds, archive settings.
// It only gathers choices; the window reads them through the accessors.
class SourcePanel : public QWidget {
    Q_OBJECT
public:
    using DriveLister = std::function<QList<RemovableDrive>()>;

    // list_drives defaults to list_removable_drives; tests pass their own.
    explicit SourcePanel(QWidget *parent = nullptr, DriveLister list_drives = {});
    ~SourcePanel() override;

    void refresh_drives();
    QString current_source() const;
    double t_empty() const;
    double t_sure() const;
    bool low_priority() const;
    // The chosen model file; empty when none is listed (the default applies).
    QString model_path() const;
    bool closer() const;
    // Lists the models folder again, keeping the remembered choice. Models not
    // seen before are loaded off the GUI thread; sig_models_listed follows.
    void refresh_models();
    bool models_pending() const;
    QString target_dir() const;
    QString archive_action() const;  // "copy" or "move"
    void set_scan_info(const QString &text);
    // The text last given to set_scan_info (the label shows it wrapped whole).
    QString scan_info() const { return m_scan_info; }
    void set_inputs_enabled(bool enabled);
    // Focusable inputs in reading order: source, detection, archive.
    QList<QWidget *> tab_chain() const;
    // Shows a folder as the source without scanning it (a remembered or given one).
    void show_folder(const QString &path);
    void set_thresholds(double t_empty, double t_sure);
    void set_target_dir(const QString &dir);
    void set_archive_action(const QString &action);
    static QString default_target_dir();

    // "Choose Folder...": runs the folder picker, then use_folder with its choice.
    void choose_folder();
    // Selects the entry of a chosen folder, adding it once; scans when the entry changes.
    void use_folder(const QString &path);
    // "Browse": the directory dialog for the target folder.
    void browse_target();

    // Runs the folder picker modally and returns its result; replaceable so tests
    // can answer it.
    void set_run_picker(std::function<int(FolderPickerDialog &)> run) { m_run_picker = std::move(run); }

    // The panel's controls, for the window's commands and for tests.
    QComboBox *cmb_drives() const { return m_cmb_drives; }
    QPushButton *btn_refresh() const { return m_btn_refresh; }
    QPushButton *btn_folder() const { return m_btn_folder; }
    QPushButton *btn_scan() const { return m_btn_scan; }
    QLabel *lbl_scan_info() const { return m_lbl_scan_info; }
    QSlider *slider_tempty() const { return m_slider_tempty; }
    QSlider *slider_tsure() const { return m_slider_tsure; }
    QLabel *lbl_tempty_val() const { return m_lbl_tempty_val; }
    QLabel *lbl_tsure_val() const { return m_lbl_tsure_val; }
    QCheckBox *chk_low() const { return m_chk_low; }
    QComboBox *cmb_model() const { return m_cmb_model; }
    QCheckBox *chk_closer() const { return m_chk_closer; }
    QLineEdit *edt_outdir() const { return m_edt_outdir; }
    QPushButton *btn_browse() const { return m_btn_browse; }
    QRadioButton *radio_copy() const { return m_radio_copy; }
    QRadioButton *radio_move() const { return m_radio_move; }

signals:
    void sig_scan();
    void sig_params_changed();
    void sig_models_listed();

private:
    QGroupBox *build_source_group();
    QGroupBox *build_detection_group();
    QGroupBox *build_archive_group();
    void connect_signals();
    void set_tooltips();
    void on_drive_changed(int index);
    void on_tempty_changed(int v);
    void on_tsure_changed(int v);
    void show_model_tip();
    void show_models(const QStringList &paths, const QList<std::optional<ModelInfo>> &infos);
    void update_slider_tips();

    DriveLister m_list_drives;
    QButtonGroup *m_grp_action = nullptr;
    QString m_scan_info;
    QThread *m_inspector = nullptr;
    std::shared_ptr<std::atomic<bool>> m_stop_inspecting;
    bool m_models_shown = false;
    std::function<int(FolderPickerDialog &)> m_run_picker;
    QComboBox *m_cmb_drives = nullptr;
    QPushButton *m_btn_refresh = nullptr;
    QPushButton *m_btn_folder = nullptr;
    QPushButton *m_btn_scan = nullptr;
    QLabel *m_lbl_scan_info = nullptr;
    QSlider *m_slider_tempty = nullptr;
    QSlider *m_slider_tsure = nullptr;
    QLabel *m_lbl_tempty_val = nullptr;
    QLabel *m_lbl_tsure_val = nullptr;
    QCheckBox *m_chk_low = nullptr;
    QComboBox *m_cmb_model = nullptr;
    QCheckBox *m_chk_closer = nullptr;
    QLineEdit *m_edt_outdir = nullptr;
    QPushButton *m_btn_browse = nullptr;
    QRadioButton *m_radio_copy = nullptr;
    QRadioButton *m_radio_move = nullptr;
};

}  // namespace bw
