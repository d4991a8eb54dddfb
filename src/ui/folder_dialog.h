#pragma once

#include <QDialog>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QPair>
#include <QString>

#include <deque>
#include <memory>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSplitter;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace bw {

class PreviewDecoder;

// (name, full path) of a directory entry.
using NamedPath = QPair<QString, QString>;

// Folder listings for the picker; file-system errors end a listing quietly with what
// was read. Symbolic links to folders are not followed; links to image files count.
QList<NamedPath> list_dirs(const QString &path);
bool has_subdir(const QString &path);
QList<NamedPath> list_images(const QString &path);
QList<NamedPath> list_clips(const QString &path);

// Modal source-folder chooser: folder tree on the left, subfolders and image
// previews of the open folder on the right. The result is the open folder.
class FolderPickerDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int THUMB = 96;
    static constexpr int MAX_PREVIEW = 300;
    static constexpr int ROLE_IS_DIR = Qt::UserRole;
    static constexpr int TICK_MS = 30;

    explicit FolderPickerDialog(const QString &start_dir = {}, QWidget *parent = nullptr);
    ~FolderPickerDialog() override;

    QString selected_dir() const { return m_chosen; }
    QString current_dir() const { return m_cur; }

    // Opens a folder in the tree and on the right (start folder, quick access, Up,
    // double-click, typed path).
    void reveal(const QString &path);
    void open_folder(const QString &path);
    void go_up();
    void choose();
    void apply_typed_path();
    // One timer tick: shows the previews decoded so far (they are decoded on a
    // thread of their own, so a folder of large photos never holds up the dialog).
    void preview_step();

    int pending_previews() const { return m_previews_left; }
    bool previews_running() const { return m_thumb_timer != nullptr; }

    QTreeWidget *tree() const { return m_tree; }
    QListWidget *list() const { return m_list; }
    QLineEdit *edt_path() const { return m_edt_path; }
    QLabel *lbl_stats() const { return m_lbl_stats; }
    QPushButton *btn_up() const { return m_btn_up; }
    QPushButton *btn_choose() const { return m_btn_choose; }
    QPushButton *btn_cancel() const { return m_btn_cancel; }

public slots:
    void done(int result) override;

private:
    QHBoxLayout *build_places_row();
    QSplitter *build_browser();
    QHBoxLayout *build_buttons_row();
    void connect_signals();
    void load_roots();
    void fill(QTreeWidgetItem *item);
    void on_current_item_changed(QTreeWidgetItem *item);
    void stop_timer();
    void show_stats(bool loading);
    QTreeWidgetItem *root_item_for(const QString &path) const;

    QString m_cur;
    QString m_chosen;
    std::unique_ptr<PreviewDecoder> m_decoder;
    int m_previews_left = 0;
    QHash<QString, QListWidgetItem *> m_thumb_items;  // by full path
    QTimer *m_thumb_timer = nullptr;
    struct Counts {
        int dirs = 0;
        int photos = 0;
        int clips = 0;
    };
    Counts m_stats;
    bool m_syncing = false;
    QIcon m_folder_icon;
    QIcon m_ph_icon;
    QTreeWidget *m_tree = nullptr;
    QListWidget *m_list = nullptr;
    QLineEdit *m_edt_path = nullptr;
    QLabel *m_lbl_stats = nullptr;
    QPushButton *m_btn_up = nullptr;
    QPushButton *m_btn_choose = nullptr;
    QPushButton *m_btn_cancel = nullptr;
    QList<QPushButton *> m_quick_buttons;  // Desktop, Pictures, Documents
};

}  // namespace bw
