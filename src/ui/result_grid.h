#pragma once

#include <QAbstractListModel>
#include <QCache>
#include <QHash>
#include <QIcon>
#include <QItemSelectionModel>
#include <QPixmap>
#include <QSet>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QListView;
class QTabBar;

namespace bw {

class PhotoSet;
class ThumbCache;
class ThumbLoader;

inline constexpr int THUMB_SIZE = 160;
inline constexpr int CELL_W = THUMB_SIZE + 28;
inline constexpr int CELL_H = THUMB_SIZE + 44;
inline constexpr int ROLE_PATH = Qt::UserRole;
inline constexpr int ROLE_CAT = Qt::UserRole + 1;
inline constexpr int ROLE_MTIME = Qt::UserRole + 2;
inline constexpr int ROLE_BURST = Qt::UserRole + 3;  // burst mark text, empty outside a burst
inline constexpr int ROLE_CONF = Qt::UserRole + 4;
inline constexpr int ROLE_BURST_TIP = Qt::UserRole + 5;  // what the burst mark means for this photo
inline constexpr int ROLE_UNSAVED = Qt::UserRole + 6;    // the photo's hand mark is not stored yet

// 160 x 160 dark square with a 1-pixel frame; a new image on every call.
QImage make_placeholder();

// Paints the default item, then the category's letter badge in the top right
// corner, hollow while the hand mark behind it is not saved.
class BadgeDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // Over the burst mark, its own tooltip.
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;
    static void paint_burst_mark(QPainter *painter, const QStyleOptionViewItem &option, const QString &mark);
    // Where the burst's bar and its "2/5" tag are drawn in a cell (the confidence
    // figure is above the tag, the category badge at the right).
    static QRect burst_bar_rect(const QRect &cell);
    static QRect burst_tag_rect(const QRect &cell, const QString &mark, const QFont &font);
    // Where a confidence figure ("0.87") is drawn in a cell.
    static QRect figure_rect(const QRect &cell, const QString &figure, const QFont &font);
};

// All photos of the grid in the order shown; exposes only the rows that pass the
// current filter, so hidden photos cost the view nothing. Categories and
// confidences are read from the photo set, never kept here.
class GridModel : public QAbstractListModel {
    Q_OBJECT
public:
    struct Entry {
        QString path;
        QString name;
        double mtime = 0.0;
        bool has_thumb = false;   // a thumbnail was delivered (its pixmap may be evicted)
        bool reloading = false;   // evicted thumbnail asked for again
        QString burst;            // burst mark ("2/5"), empty outside a burst
        QString burst_tip;
        bool let_through = true;  // the filter bar's narrowing lets it through
        QString counted;          // the category it is counted under while narrowed
    };
    // Memory for decoded thumbnails, in KiB (about 900 cells of 160 x 160).
    static constexpr int THUMB_MEMORY_KB = 96 * 1024;

    explicit GridModel(const PhotoSet *set, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // Storage index of a path; -1 when absent.
    int find(const QString &path) const;
    // A cell's tooltip: the path and why the photo has its category.
    QString tooltip(const QString &path) const;
    const Entry &entry(int id) const { return m_entries[size_t(id)]; }
    int size() const { return int(m_entries.size()); }
    int id_at_row(int row) const { return m_rows[size_t(row)]; }
    int row_of(int id) const;  // -1 when the photo is hidden by the filter

    int append(const QString &path, double mtime);
    // The photo's category or confidence changed in the set; it was shown under `old_cat`.
    void category_changed(int id, const QString &old_cat);
    void set_thumb(int id, const QPixmap &pixmap);
    void set_burst(int id, const QString &mark, const QString &tip);
    // A line added under the path in a photo's tooltip; empty for none.
    void set_tip_note(std::function<QString(const QString &path)> note) { m_tip_note = std::move(note); }
    // Whether a photo's hand mark is not stored yet.
    void set_unsaved_check(std::function<bool(const QString &path)> check) { m_unsaved = std::move(check); }
    QPixmap thumb(int id) const;
    void set_filter(const QString &filter);
    QString filter() const { return m_filter; }
    // Photos the filter bar lets through, whatever the tab (null: all). Asked
    // again for a photo whenever its result or filing changes.
    void set_narrowing(std::function<bool(const QString &path)> narrowing);
    bool narrowed() const { return bool(m_narrowing); }
    // While narrowed: the photos let through under a shown category, and in all.
    int narrowed_count(const QString &category) const { return m_counts.value(category, 0); }
    int narrowed_total() const { return m_narrowed_total; }
    void clear();

    // Commits appended photos to the view in one insertion.
    void flush();

signals:
    // An evicted thumbnail scrolled into view again and must be loaded once more.
    void sig_need_thumb(const QString &path, double mtime);

private:
    bool passes(const Entry &e) const;
    bool passes(const QString &cat) const;
    // The entry's narrowing asked again and its count moved with it.
    void renarrow(Entry &e);
    void uncount(Entry &e);
    void count_in(Entry &e);
    void rebuild_rows();

    const PhotoSet *m_set;
    mutable std::vector<Entry> m_entries;
    QHash<QString, int> m_index;
    std::vector<int> m_rows;       // ids of shown photos, ascending
    std::vector<int> m_pending;    // shown ids appended but not yet announced to the view
    QString m_filter;
    QIcon m_placeholder;
    mutable QCache<int, QPixmap> m_thumbs;  // bounded: 20,000 pixmaps would not fit in memory
    bool m_flush_queued = false;
    std::function<QString(const QString &path)> m_tip_note;
    std::function<bool(const QString &path)> m_unsaved;
    std::function<bool(const QString &path)> m_narrowing;
    QHash<QString, int> m_counts;  // while narrowed, photos let through per shown category
    int m_narrowed_total = 0;
};

// Keeps photos that a tab change hid selected, as the user left them, until the
// user's next selection that clears.
class GridSelectionModel : public QItemSelectionModel {
    Q_OBJECT
public:
    using QItemSelectionModel::QItemSelectionModel;
    void select(const QItemSelection &selection, QItemSelectionModel::SelectionFlags command) override;
    void select(const QModelIndex &index, QItemSelectionModel::SelectionFlags command) override;
    QSet<int> hidden_selected;  // storage ids
    bool restoring = false;     // the grid itself reselects; keeps hidden_selected
};

class ResultGrid : public QWidget {
    Q_OBJECT
public:
    // Shows the photos of `set` and follows its changes; the set must outlive the grid.
    ResultGrid(ThumbCache *cache, const PhotoSet *set, QWidget *parent = nullptr);
    ~ResultGrid() override;

    // Shows the set's photos in this order (paths outside the set are skipped).
    void show_order(const QStringList &paths);
    // The burst mark drawn on a photo's cell and its tooltip; empty removes it.
    void set_burst_mark(const QString &path, const QString &mark, const QString &tip = {});
    // Asked for a line under the path when a photo's tooltip is shown (why it is Unreadable).
    void set_tip_note(std::function<QString(const QString &path)> note);
    // Asked whether a photo's hand mark is not stored yet, which its badge then shows.
    void set_unsaved_check(std::function<bool(const QString &path)> check);
    // Shows only the photos `narrowing` lets through (null: all); the tab
    // counts follow it.
    void set_narrowing(std::function<bool(const QString &path)> narrowing);
    // Draws the cells again, after what the notes and checks answer changed.
    void repaint_cells();
    QString burst_mark(const QString &path) const;
    QString current_filter() const;
    QStringList visible_paths() const;
    QStringList selected_paths() const;
    // Selects, makes current and focuses the photo the user goes on with after
    // `last` of `sequence`: `last` itself while this tab shows it, else the
    // next photo of the sequence that it shows, else the one before.
    void select_following(const QStringList &sequence, const QString &last);
    // Stops the loader and waits up to 2000 ms; true when it has ended.
    bool shutdown();

    int total() const;
    int count(const QString &category) const;
    QTabBar *tab_bar() const { return m_tabs; }
    QListView *list_view() const { return m_list; }
    ThumbLoader *loader() const { return m_loader; }
    // The thumbnail shown for a path (null while it shows the placeholder).
    QPixmap thumbnail(const QString &path) const;

    // The line shown over an empty tab (hidden when the tab shows photos).
    QLabel *empty_note() const { return m_empty_note; }

signals:
    void sig_open_review(const QString &path);
    void sig_set_category(const QStringList &paths, const QString &category);
    // Backspace or the menu: the photos' hand marks go.
    void sig_clear_marks(const QStringList &paths);
    void sig_selection_changed(int selected);
    // The context menu's "open with the default viewer" and "show in folder".
    void sig_open_external(const QString &path);
    void sig_show_in_folder(const QString &path);

protected:
    // Enter opens the current photo, A/P/V/E reclassify the selection.
    bool eventFilter(QObject *watched, QEvent *event) override;

public slots:
    void on_thumb(const QString &path, const QImage &image, double mtime);

private:
    QTabBar *build_tabs();
    QListView *build_list();
    void connect_view();
    void build_empty_note();
    void keep_selection_across_resets();
    void start_loader(ThumbCache *cache);
    void add_photo(const QString &path, double mtime);
    void clear_all();
    void on_changed(const QString &path, const QString &old_cat, const QString &new_cat);
    // Refreshes the texts of the tabs of these filters (all tabs when empty).
    void refresh_tabs(const QStringList &only = {});
    void apply_filter();
    void show_context_menu(const QPoint &pos);
    // Reclassifies the selection; when that takes it out of the tab, the next
    // photo is selected, so that a tab can be worked through key after key.
    void correct(const QStringList &paths, const QString &category);
    void remember_selection();
    void restore_selection();
    void detach_loader();
    void update_empty_note();
    void spread_columns();

    QTabBar *m_tabs = nullptr;
    QListView *m_list = nullptr;
    GridModel *m_model = nullptr;
    GridSelectionModel *m_selection = nullptr;
    ThumbLoader *m_loader = nullptr;
    const PhotoSet *m_set;
    QStringList m_label_keys;  // catalog key of each tab
    bool m_loader_gave_up = false;
    QLabel *m_empty_note = nullptr;
};

}  // namespace bw
