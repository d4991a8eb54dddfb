/*
 * Shows the photos of a PhotoSet as a grid of thumbnails under category tabs. The model gives each
 * photo an id, its position in m_entries, and m_rows lists in rising order the ids that the tab
 * and the narrowing let through; new ids wait in m_pending until flush(). The grid follows the
 * set's signals, and it reports marks and requests to open a photo as signals instead of changing
 * the set. Selected photos that get hidden are remembered by id. shutdown() has to run before the
 * thumbnail cache is closed.
 */
#include "ui/result_grid.h"

#include "core/verdict/categories.h"
#include "core/media/clip_decode.h"
#include "core/base/i18n.h"
#include "core/session/photo_set.h"
#include "platform/platform.h"
#include "ui/image_review.h"
#include "ui/thumb_loader.h"

#include <QFontMetrics>
#include <QHelpEvent>
#include <QToolTip>
#include <QKeyEvent>
#include <QLabel>

#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QTabBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace bw {

// Serves both as the picture of a photo not loaded yet and as the background on which on_thumb()
// centres a loaded one.
QImage make_placeholder()
{
    QImage image(THUMB_SIZE, THUMB_SIZE, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(QStringLiteral("#2b2e33")));
    QPainter p(&image);
    p.setPen(QColor(QStringLiteral("#4a4f56")));
    // A one pixel outline reaches one pixel beyond the given width and height, so without the -1
    // its right and bottom edges would fall outside the image.
    p.drawRect(0, 0, THUMB_SIZE - 1, THUMB_SIZE - 1);
    return image;
}

namespace {

// Drawing and measuring share this fixed pixel size, so the rectangles computed for a mark or a
// figure match the text put into them.
QFont mark_font(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(11);
    return font;
}

}  // namespace

// Used for painting and for the tooltip's hit test, so both follow a change here. The bar stops 8
// pixels short of the thumbnail's height at either end.
QRect BadgeDelegate::burst_bar_rect(const QRect &cell)
{
    return QRect(cell.left() + 2, cell.top() + 8, 3, THUMB_SIZE - 16);
}

QRect BadgeDelegate::burst_tag_rect(const QRect &cell, const QString &mark, const QFont &font)
{
    // Under the confidence figure, which keeps the top left corner.
    return QRect(cell.left() + 10, cell.top() + 30, QFontMetrics(mark_font(font)).horizontalAdvance(mark) + 8, 18);
}

// Four pixels of room on either side of the text. The box covers pixel rows 8 to 25 of the cell
// and the burst tag starts at 30, so the two do not touch.
QRect BadgeDelegate::figure_rect(const QRect &cell, const QString &figure, const QFont &font)
{
    return QRect(cell.left() + 10, cell.top() + 8, QFontMetrics(mark_font(font)).horizontalAdvance(figure) + 8, 18);
}

// A frame of a burst carries a bar along its left edge and its place in the burst.
void BadgeDelegate::paint_burst_mark(QPainter *painter, const QStyleOptionViewItem &option, const QString &mark)
{
    if (mark.isEmpty())
        return;
    // The painter is shared with the rest of the view's drawing; pen, brush and font are put back
    // at the end.
    painter->save();
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(QStringLiteral("#e0a030")));
    painter->drawRect(burst_bar_rect(option.rect));
    const QFont font = mark_font(painter->font());
    painter->setFont(font);
    const QRect tag = burst_tag_rect(option.rect, mark, font);
    painter->setBrush(QColor(0, 0, 0, 170));
    painter->drawRoundedRect(tag, 3, 3);
    painter->setPen(QColor(QStringLiteral("#e0a030")));
    painter->drawText(tag, Qt::AlignCenter, mark);
    painter->restore();
}

// Shows the burst's own tip over the bar or the tag; elsewhere in the cell the base class shows
// the photo's normal tooltip.
bool BadgeDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                              const QModelIndex &index)
{
    const QString mark = index.data(ROLE_BURST).toString();
    if (event && event->type() == QEvent::ToolTip && !mark.isEmpty()) {
        // The bar is thin: a few pixels either side of it count.
        const QRect bar = burst_bar_rect(option.rect).adjusted(-2, 0, 4, 0);
        // Widened, the bar takes in pixels 0 to 8 from the cell's left edge, although it is
        // painted on 2 to 4.
        if (bar.contains(event->pos()) || burst_tag_rect(option.rect, mark, option.font).contains(event->pos())) {
            QToolTip::showText(event->globalPos(), index.data(ROLE_BURST_TIP).toString(), view);
            return true;
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// The base class draws first and the marks go on top. The burst mark comes before the category
// test, so an unsorted frame carries it as well; the badge and the confidence need a category that
// has a colour.
void BadgeDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyledItemDelegate::paint(painter, option, index);
    paint_burst_mark(painter, option, index.data(ROLE_BURST).toString());
    const CategoryInfo *info = category_info(index.data(ROLE_CAT).toString());
    if (!info || info->color.isEmpty())
        return;
    const QRect badge(option.rect.right() - 30, option.rect.top() + 8, 20, 20);
    const bool unsaved = index.data(ROLE_UNSAVED).toBool();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    QFont font = painter->font();
    font.setBold(true);
    font.setPixelSize(12);
    painter->setFont(font);
    if (unsaved) {
        // Hollow, with a warning dot: the grid shows the mark, the cache does not hold it.
        painter->setPen(QPen(QColor(info->color), 2));
        painter->setBrush(QColor(0, 0, 0, 170));
        // The two pixel pen straddles the outline, so the box shrinks by one pixel on each side to
        // stay within the badge's area.
        painter->drawRoundedRect(badge.adjusted(1, 1, -1, -1), 4, 4);
        painter->setPen(QColor(info->color));
        painter->drawText(badge, Qt::AlignCenter, info->badge);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(QStringLiteral("#e04040")));
        painter->drawEllipse(QRect(badge.left() - 5, badge.top() - 5, 9, 9));
    } else {
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(info->color));
        painter->drawRoundedRect(badge, 4, 4);
        painter->setPen(QColor(QStringLiteral("#ffffff")));
        painter->drawText(badge, Qt::AlignCenter, info->badge);
    }

    const double conf = index.data(ROLE_CONF).toDouble();
    // The model answers -1 while there is no confidence; a confidence of exactly 0 shows no figure
    // either.
    if (conf > 0.0) {
        const QString text = QString::number(conf, 'f', 2);
        font.setBold(false);
        font.setPixelSize(11);
        painter->setFont(font);
        const QRect figure = figure_rect(option.rect, text, font);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(0, 0, 0, 170));
        painter->drawRoundedRect(figure, 4, 4);
        painter->setPen(QColor(QStringLiteral("#ffffff")));
        painter->drawText(figure, Qt::AlignCenter, text);
    }
    painter->restore();
}

// ---------------------------------------------------------------------------

GridModel::GridModel(const PhotoSet *set, QObject *parent)
    : QAbstractListModel(parent), m_set(set), m_filter(FILTER_ALL), m_placeholder(QPixmap::fromImage(make_placeholder()))
{
    // The limit is in the unit of the costs that set_thumb() passes, kilobytes of pixel data;
    // beyond it the cache drops the pixmaps used least recently.
    m_thumbs.setMaxCost(THUMB_MEMORY_KB);
}

// Photos still in m_pending are not counted. Code that needs the full number of rows calls flush()
// first.
int GridModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

// A row leads to an id and the id to the entry. Category and confidence are asked of the set each
// time, not stored for display, so a repaint shows the set's present state.
QVariant GridModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const int id = m_rows[size_t(index.row())];
    Entry &e = m_entries[size_t(id)];
    switch (role) {
    case Qt::DisplayRole:
        return e.name;
    case Qt::ToolTipRole: {
        const QString note = m_tip_note ? m_tip_note(e.path) : QString();
        return note.isEmpty() ? tooltip(e.path) : tooltip(e.path) + QLatin1Char('\n') + note;
    }
    case ROLE_PATH:
        return e.path;
    case ROLE_CAT:
        return m_set->shown_category(e.path);
    case ROLE_MTIME:
        return e.mtime;
    case ROLE_BURST:
        return e.burst;
    case ROLE_BURST_TIP:
        return e.burst_tip;
    case ROLE_UNSAVED:
        return m_unsaved && m_unsaved(e.path);
    case ROLE_CONF: {
        const PhotoRecord *r = m_set->find(e.path);
        return r ? r->max_conf.value_or(-1.0) : -1.0;  // negative until a result arrives
    }
    case Qt::DecorationRole:
        if (const QPixmap *pm = m_thumbs.object(id))
            return *pm;
        // Reached when the cache has dropped a pixmap that was once delivered. `reloading` keeps
        // further repaints from asking again until set_thumb() clears it. A photo with no
        // thumbnail yet makes no request here, as add_photo() has already queued it.
        if (e.has_thumb && !e.reloading) {
            e.reloading = true;
            emit const_cast<GridModel *>(this)->sig_need_thumb(e.path, e.mtime);
        }
        return m_placeholder;
    default:
        return {};
    }
}

QString GridModel::tooltip(const QString &path) const
{
    QString tip = platform::display_name(path);
    const PhotoRecord *r = m_set->find(path);
    const QString why = r ? reason_text(r->reason) : QString();
    if (!why.isEmpty())
        tip += QLatin1Char('\n') + why;
    return tip;
}

int GridModel::find(const QString &path) const
{
    return m_index.value(path, -1);
}

// A binary search, which relies on m_rows being in rising order. With rows {0, 2, 5}, id 5 gives
// row 2, while id 3 lands on the 5 and gives -1. An id still waiting in m_pending gives -1 too.
int GridModel::row_of(int id) const
{
    const auto it = std::lower_bound(m_rows.begin(), m_rows.end(), id);
    return (it != m_rows.end() && *it == id) ? int(it - m_rows.begin()) : -1;
}

bool GridModel::passes(const QString &cat) const
{
    return m_filter == FILTER_ALL || cat == m_filter;
}

// Two independent conditions: the narrowing's stored answer and the tab's category. The answer is
// kept in the entry, so changing tabs does not call the narrowing function again.
bool GridModel::passes(const Entry &e) const
{
    return e.let_through && passes(m_set->shown_category(e.path));
}

// Takes back what count_in() added. It uses the category remembered in the entry, because by now
// the set may already report the new one and the wrong counter would go down.
void GridModel::uncount(Entry &e)
{
    if (!m_narrowing || !e.let_through)
        return;
    if (!e.counted.isEmpty())
        --m_counts[e.counted];
    --m_narrowed_total;
}

void GridModel::renarrow(Entry &e)
{
    uncount(e);
    count_in(e);
}

// Asks the narrowing about one photo and counts it if it passes. An uncategorised photo raises the
// total but no category. Without a narrowing nothing is counted, and ResultGrid::count() turns to
// the set instead.
void GridModel::count_in(Entry &e)
{
    e.let_through = !m_narrowing || m_narrowing(e.path);
    e.counted.clear();
    if (!m_narrowing || !e.let_through)
        return;
    e.counted = m_set->shown_category(e.path);
    if (!e.counted.isEmpty())
        ++m_counts[e.counted];
    ++m_narrowed_total;
}

// An empty function switches the narrowing off. The counters restart from zero here, so entries go
// straight to count_in() with no uncount().
void GridModel::set_narrowing(std::function<bool(const QString &path)> narrowing)
{
    // rebuild_rows() walks all entries, waiting ones included; ids left in m_pending would be
    // inserted a second time by the next flush.
    flush();
    beginResetModel();
    m_narrowing = std::move(narrowing);
    m_counts.clear();
    m_narrowed_total = 0;
    for (Entry &e : m_entries)
        count_in(e);
    rebuild_rows();
    endResetModel();
}

void GridModel::rebuild_rows()
{
    m_rows.clear();
    for (int id = 0; id < int(m_entries.size()); ++id) {
        if (passes(m_entries[size_t(id)]))
            m_rows.push_back(id);
    }
}

// Ids are handed out in order and entries are removed only all together by clear(), so an id stays
// good until then. The caller makes sure that the path is not there yet.
int GridModel::append(const QString &path, double mtime)
{
    const int id = int(m_entries.size());
    Entry e;
    e.path = path;
    // Either kind of separator counts. With none both searches give -1, and mid(0) takes the whole
    // path as the name.
    const int sep = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    e.name = platform::display_name(path.mid(sep + 1));
    e.mtime = mtime;
    m_entries.push_back(std::move(e));
    m_index.insert(path, id);
    count_in(m_entries.back());
    if (passes(m_entries.back())) {
        m_pending.push_back(id);
        // Photos arrive one call at a time from a scan; the view learns of them in one
        // insertion, which keeps adding tens of thousands linear.
        if (!m_flush_queued) {
            m_flush_queued = true;
            QMetaObject::invokeMethod(this, &GridModel::flush, Qt::QueuedConnection);
        }
    }
    return id;
}

// Runs from the event loop and also directly, before code that reads or changes rows. A queued
// call that comes after a direct one finds nothing waiting and returns. Waiting ids are higher
// than those already in m_rows, so adding them at the end keeps the order.
void GridModel::flush()
{
    m_flush_queued = false;
    if (m_pending.empty())
        return;
    const int first = int(m_rows.size());
    // The last row is inclusive: 10 rows and 3 waiting ids announce rows 10 to 12.
    beginInsertRows({}, first, first + int(m_pending.size()) - 1);
    m_rows.insert(m_rows.end(), m_pending.begin(), m_pending.end());
    // Emptied before endInsertRows(), whose signal makes the grid's slots call flush() again; they
    // would otherwise insert the same ids twice.
    m_pending.clear();
    endInsertRows();
}

void GridModel::set_burst(int id, const QString &mark, const QString &tip)
{
    flush();
    Entry &e = m_entries[size_t(id)];
    if (e.burst == mark && e.burst_tip == tip)
        return;
    e.burst = mark;
    e.burst_tip = tip;
    const int row = row_of(id);
    if (row >= 0) {
        const QModelIndex i = index(row);
        emit dataChanged(i, i, {ROLE_BURST, ROLE_BURST_TIP});
    }
}

// Called when the set already holds the new state, which is why the old category is passed in.
// Comparing whether the photo was shown with whether it is shown now decides between a repaint, a
// removal and an insertion.
void GridModel::category_changed(int id, const QString &old_cat)
{
    flush();
    Entry &e = m_entries[size_t(id)];
    // Has to be read before renarrow(), which overwrites let_through with the new answer.
    const bool was_shown = e.let_through && passes(old_cat);
    renarrow(e);
    const bool shown = passes(e);
    if (was_shown && shown) {
        const QModelIndex i = index(row_of(id));
        emit dataChanged(i, i, {ROLE_CAT, ROLE_CONF});
    } else if (was_shown) {
        const int row = row_of(id);
        beginRemoveRows({}, row, row);
        m_rows.erase(m_rows.begin() + row);
        endRemoveRows();
    } else if (shown) {
        // The row is found by id so that the photo returns to its old place: id 3 joining rows {0,
        // 2, 5} goes in at row 2 and gives {0, 2, 3, 5}.
        const int row = int(std::lower_bound(m_rows.begin(), m_rows.end(), id) - m_rows.begin());
        beginInsertRows({}, row, row);
        m_rows.insert(m_rows.begin() + row, id);
        endInsertRows();
    }
}

void GridModel::set_thumb(int id, const QPixmap &pixmap)
{
    Entry &e = m_entries[size_t(id)];
    e.has_thumb = true;
    e.reloading = false;
    // Kilobytes of pixel data: a pixmap of 160 x 160 at 32 bits costs 100. The product is formed
    // in 64 bits so that a large one cannot overflow, and a tiny pixmap still costs 1.
    const int cost = std::max(1, int(qint64(pixmap.width()) * pixmap.height() * pixmap.depth() / 8 / 1024));
    // The cache owns the copy and may delete it on a later insertion, so readers return pixmaps by
    // value and do not hold on to the pointer.
    m_thumbs.insert(id, new QPixmap(pixmap), cost);
    const int row = row_of(id);
    if (row >= 0) {
        const QModelIndex i = index(row);
        emit dataChanged(i, i, {Qt::DecorationRole});
    }
}

// Gives an empty pixmap when the thumbnail is missing or was dropped from memory; unlike data(),
// it does not ask for it again.
QPixmap GridModel::thumb(int id) const
{
    const QPixmap *pm = m_thumbs.object(id);
    return pm ? *pm : QPixmap();
}

// The flush comes first for the same reason as in set_narrowing(). The let_through answers and the
// counters do not depend on the tab and stay as they are.
void GridModel::set_filter(const QString &filter)
{
    flush();
    beginResetModel();
    m_filter = filter;
    rebuild_rows();
    endResetModel();
}

// The tab's filter and the narrowing function survive and apply to the photos added next. A flush
// still queued will find m_pending empty.
void GridModel::clear()
{
    beginResetModel();
    m_entries.clear();
    m_index.clear();
    m_rows.clear();
    m_pending.clear();
    m_thumbs.clear();
    m_counts.clear();
    m_narrowed_total = 0;
    endResetModel();
}

// ---------------------------------------------------------------------------

void GridSelectionModel::select(const QItemSelection &selection, QItemSelectionModel::SelectionFlags command)
{
    // A plain click clears and selects, and thereby also drops the photos kept selected while
    // hidden. A Ctrl+click toggles without the Clear flag and leaves them.
    if (!restoring && (command & QItemSelectionModel::Clear))
        hidden_selected.clear();
    QItemSelectionModel::select(selection, command);
}

void GridSelectionModel::select(const QModelIndex &index, QItemSelectionModel::SelectionFlags command)
{
    if (!restoring && (command & QItemSelectionModel::Clear))
        hidden_selected.clear();
    QItemSelectionModel::select(index, command);
}

// ---------------------------------------------------------------------------

ResultGrid::ResultGrid(ThumbCache *cache, const PhotoSet *set, QWidget *parent) : QWidget(parent), m_set(set)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(build_tabs());
    layout->addWidget(build_list(), 1);
    // Order matters below: on a model reset the empty note is updated before the
    // selection is given back.
    connect_view();
    build_empty_note();
    keep_selection_across_resets();
    start_loader(cache);

    // A reset of the set refills the grid from nothing; changes to single photos go through
    // on_changed() and keep the entries.
    connect(m_set, &PhotoSet::sig_reset, this, [this] { show_order(m_set->paths()); });
    connect(m_set, &PhotoSet::sig_changed, this, &ResultGrid::on_changed);
    // Tabs carry counts from the first task on; before it they show the bare names.
    if (!m_set->empty())
        show_order(m_set->paths());
}

QTabBar *ResultGrid::build_tabs()
{
    m_tabs = new QTabBar(this);
    // Seven tabs with counts outgrow a small window: scroll rather than elide,
    // which would cut off the counts first.
    m_tabs->setUsesScrollButtons(true);
    m_tabs->setElideMode(Qt::ElideNone);
    m_tabs->setExpanding(false);
    // m_label_keys grows in step with FILTERS, since refresh_tabs() and current_filter() use a
    // tab's index for both. A filter without category info gets the label for all photos.
    for (const QString &filter : FILTERS) {
        const CategoryInfo *info = category_info(filter);
        m_label_keys.append(info ? info->tab_key : QStringLiteral("tab_all"));
        m_tabs->addTab(bw::tr(m_label_keys.last()));
    }
    m_tabs->setTabToolTip(int(FILTERS.indexOf(CAT_VEHICLE)), bw::tr(QStringLiteral("tab_vehicle_tip")));
    return m_tabs;
}

QListView *ResultGrid::build_list()
{
    m_model = new GridModel(m_set, this);
    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("ResultGrid"));
    m_list->setViewMode(QListView::IconMode);
    m_list->setResizeMode(QListView::Adjust);
    m_list->setMovement(QListView::Static);
    m_list->setUniformItemSizes(true);
    m_list->setIconSize(QSize(THUMB_SIZE, THUMB_SIZE));
    m_list->setGridSize(QSize(CELL_W, CELL_H));
    m_list->setSpacing(8);
    m_list->setWordWrap(false);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Lays out a big grid a slice per event so that the window keeps answering.
    m_list->setLayoutMode(QListView::Batched);
    m_list->setBatchSize(1000);
    m_list->setItemDelegate(new BadgeDelegate(m_list));
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_list->setModel(m_model);
    // Set after the model, because setModel() installs a fresh selection model of its own and
    // would replace this one.
    m_selection = new GridSelectionModel(m_model, m_list);
    m_list->setSelectionModel(m_selection);
    return m_list;
}

void ResultGrid::connect_view()
{
    connect(m_tabs, &QTabBar::currentChanged, this, [this] { apply_filter(); });
    connect(m_list, &QListView::doubleClicked, this, [this](const QModelIndex &index) {
        if (index.isValid())
            emit sig_open_review(index.data(ROLE_PATH).toString());
    });
    connect(m_list, &QWidget::customContextMenuRequested, this, &ResultGrid::show_context_menu);
    // Key presses are watched on the list and size changes on its viewport, whose width also
    // shrinks when a scroll bar appears.
    m_list->installEventFilter(this);
    m_list->viewport()->installEventFilter(this);
    // The number comes from selected_paths(), so it includes photos that are selected but hidden
    // at the moment.
    connect(m_selection, &QItemSelectionModel::selectionChanged, this,
            [this] { emit sig_selection_changed(int(selected_paths().size())); });
}

void ResultGrid::build_empty_note()
{
    m_empty_note = new QLabel(bw::tr(QStringLiteral("grid_empty_tab")), m_list->viewport());
    m_empty_note->setProperty("cssClass", QStringLiteral("dim"));
    m_empty_note->setAlignment(Qt::AlignCenter);
    m_empty_note->hide();
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(m_model, signal, this, [this] { update_empty_note(); });
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] { update_empty_note(); });
}

// Rows leave the view when a tab or a new category hides them; their selection
// is kept aside and given back when they show again. The reset that a tab change
// makes clears the selection model, which is not the user's clearing.
void ResultGrid::keep_selection_across_resets()
{
    // The selection must be read before the reset, while its rows still lead to the right ids.
    connect(m_model, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        remember_selection();
        m_selection->restoring = true;
    });
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        m_selection->restoring = false;
        restore_selection();
    });
    connect(m_model, &QAbstractItemModel::rowsInserted, this, [this] { restore_selection(); });
}

void ResultGrid::start_loader(ThumbCache *cache)
{
    m_loader = new ThumbLoader(cache, this);
    // The thumbnails come from the loader's thread; the queued connection brings them to the
    // grid's own thread, where pixmaps and the model may be touched.
    connect(m_loader, &ThumbLoader::sig_thumb, this, &ResultGrid::on_thumb, Qt::QueuedConnection);
    connect(m_model, &GridModel::sig_need_thumb, this,
            [this](const QString &path, double mtime) {
                if (m_loader)
                    m_loader->enqueue(path, mtime, true);
            });
    m_loader->start();
}

// Waits up to two seconds for the loader. If shutdown() has already waited in vain, it does not
// wait again and lets the thread go at once.
ResultGrid::~ResultGrid()
{
    if (!m_loader)
        return;
    m_loader->stop();
    if (m_loader_gave_up || !m_loader->wait(2000))
        detach_loader();
}

void ResultGrid::detach_loader()
{
    // A thread object must not die while its thread runs: let it end on its own
    // (it finishes the one decode in progress, sees stop and returns) and free itself.
    m_loader->detach_cache();
    disconnect(m_loader, nullptr, this, nullptr);
    // The grid's destructor deletes its children, so the running thread object must stop being
    // one.
    m_loader->setParent(nullptr);
    connect(m_loader, &QThread::finished, m_loader, &QObject::deleteLater);
    // The thread may have ended before the connection above was made, and then the signal will not
    // come. A second deleteLater() on the same object does no harm.
    if (m_loader->isFinished())
        m_loader->deleteLater();
    m_loader = nullptr;
}

// Handles the grid's keys before the list view sees them. A key with nothing to act on falls
// through to the view's own handling.
bool ResultGrid::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Keypad keys carry a modifier of their own; with it masked out, Enter and the digits
        // there count as pressed plain.
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && mods == Qt::NoModifier) {
            const QModelIndex current = m_list->currentIndex();
            if (current.isValid()) {
                emit sig_open_review(current.data(ROLE_PATH).toString());
                return true;
            }
        }
        if (key->key() == Qt::Key_Backspace && mods == Qt::NoModifier) {
            const QStringList paths = selected_paths();
            if (!paths.isEmpty()) {
                emit sig_clear_marks(paths);
                return true;
            }
        }
        const auto cat = KEY_CATS.constFind(key->key());
        if (cat != KEY_CATS.constEnd() && mods == Qt::NoModifier) {
            // Hidden but still selected photos are marked along with the visible ones.
            const QStringList paths = selected_paths();
            if (!paths.isEmpty()) {
                correct(paths, *cat);
                return true;
            }
        }
    }
    if (watched == m_list->viewport() && event->type() == QEvent::Resize) {
        update_empty_note();
        spread_columns();
    }
    return QWidget::eventFilter(watched, event);
}

void ResultGrid::spread_columns()
{
    // Cells share the spare width, so no empty strip is left on the right.
    // The view keeps its spacing at both ends of a row.
    const int avail = m_list->viewport()->width() - 2 * m_list->spacing() - 1;
    // Were CELL_W 180 with 1000 pixels to share, 5 columns would fit and the cells would grow to
    // 200. A viewport narrower than one cell still gets one column of full width.
    const int cols = std::max(1, avail / CELL_W);
    const QSize cell(std::max(CELL_W, avail / cols), CELL_H);
    if (m_list->gridSize() != cell)
        m_list->setGridSize(cell);
}

// The note appears when the grid has photos but the current tab or narrowing shows none; a grid
// without photos shows no note. The flush keeps waiting rows from passing for an empty tab. No
// layout manages the label, so its size is set here by hand.
void ResultGrid::update_empty_note()
{
    m_model->flush();
    m_empty_note->setGeometry(m_list->viewport()->rect());
    m_empty_note->setVisible(m_model->rowCount() == 0 && m_model->size() > 0);
}

// A path already in the grid is ignored, and the modification time it was first added with stays.
void ResultGrid::add_photo(const QString &path, double mtime)
{
    if (m_model->find(path) >= 0)
        return;
    m_model->append(path, mtime);
    if (m_loader)
        m_loader->enqueue(path, mtime);
    // An empty list refreshes all tabs. While narrowed, a new photo can raise the count of its
    // category too; otherwise adding it moves just the total.
    refresh_tabs(m_model->size() == 1 || m_model->narrowed() ? QStringList() : QStringList{FILTER_ALL});
}

// Paths for which the set has no record are skipped. Ids restart at 0, so ids kept from before
// must not be used afterwards.
void ResultGrid::show_order(const QStringList &paths)
{
    clear_all();
    for (const QString &path : paths)
        if (const PhotoRecord *r = m_set->find(path))
            add_photo(path, r->mtime);
}

// Also runs when the category stays the same and, say, the confidence is new; the narrowing must
// then be asked again, so the model is told in either case.
void ResultGrid::on_changed(const QString &path, const QString &old_cat, const QString &new_cat)
{
    const int id = m_model->find(path);
    if (id < 0)
        return;
    if (old_cat != new_cat) {
        m_model->flush();
        // This has to happen before category_changed(), because removing the row also takes it out
        // of the selection.
        const int row = m_model->row_of(id);
        const QString filter = current_filter();
        if (row >= 0 && filter != FILTER_ALL && new_cat != filter && m_selection->isRowSelected(row, {}))
            m_selection->hidden_selected.insert(id);  // hidden by its new category, still selected
    }
    m_model->category_changed(id, old_cat);
    // Narrowed, a new confidence alone may let the photo through or not.
    if (m_model->narrowed())
        refresh_tabs();
    else if (old_cat != new_cat)
        refresh_tabs({old_cat, new_cat});
    // A sorted clip's thumbnail moves from its first frame to its representative one.
    if (old_cat.isEmpty() && m_loader && is_clip(path))
        m_loader->enqueue(path, m_model->entry(id).mtime);
}

void ResultGrid::set_tip_note(std::function<QString(const QString &path)> note)
{
    m_model->set_tip_note(std::move(note));
}

void ResultGrid::set_unsaved_check(std::function<bool(const QString &path)> check)
{
    m_model->set_unsaved_check(std::move(check));
}

// Nothing signals that a photo's unsaved state has changed; painting the cells anew makes the
// delegate ask for it.
void ResultGrid::repaint_cells()
{
    m_list->viewport()->update();
}

void ResultGrid::set_burst_mark(const QString &path, const QString &mark, const QString &tip)
{
    const int id = m_model->find(path);
    if (id >= 0)
        m_model->set_burst(id, mark, tip);
}

QString ResultGrid::burst_mark(const QString &path) const
{
    const int id = m_model->find(path);
    return id >= 0 ? m_model->entry(id).burst : QString();
}

void ResultGrid::clear_all()
{
    m_model->clear();
    // Has to follow the model's clear(): that reset has just stored the selected ids, and they
    // would point to different photos once the grid is filled again.
    m_selection->hidden_selected.clear();
    if (m_loader)
        m_loader->clear();
    refresh_tabs();
}

// With no current tab the index is -1, and the grid then shows all photos.
QString ResultGrid::current_filter() const
{
    const int i = m_tabs->currentIndex();
    return (i >= 0 && i < FILTERS.size()) ? FILTERS[i] : FILTER_ALL;
}

QStringList ResultGrid::visible_paths() const
{
    m_model->flush();
    QStringList out;
    out.reserve(m_model->rowCount());
    for (int row = 0; row < m_model->rowCount(); ++row)
        out.append(m_model->entry(m_model->id_at_row(row)).path);
    return out;
}

// Joins the visible selection with the ids kept aside. Sorting by id gives the order of the grid
// whatever the order of the clicks, and an id found in both lists is given once.
QStringList ResultGrid::selected_paths() const
{
    m_model->flush();
    QList<int> ids(m_selection->hidden_selected.begin(), m_selection->hidden_selected.end());
    for (const QModelIndex &index : m_selection->selectedIndexes())
        ids.append(m_model->id_at_row(index.row()));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    QStringList out;
    out.reserve(ids.size());
    for (int id : ids)
        out.append(m_model->entry(id).path);
    return out;
}

// Marks the photos and then moves on, so that a tab can be worked through by keyboard alone. The
// selection advances only if marking has emptied the visible selection.
void ResultGrid::correct(const QStringList &paths, const QString &category)
{
    // Order and anchor are taken before the signal, as the rows may be gone when it returns. The
    // anchor is the lowest selected row of the grid, not the photo clicked last.
    const QStringList sequence = visible_paths();
    QString anchor;
    int last_row = -1;
    for (const QModelIndex &index : m_selection->selectedIndexes())
        if (index.row() > last_row)
            last_row = index.row();
    if (last_row >= 0)
        anchor = sequence.value(last_row);
    emit sig_set_category(paths, category);
    // Still shown (the All tab): the selection stays for the next key.
    if (anchor.isEmpty() || !m_selection->selectedIndexes().isEmpty())
        return;
    select_following(sequence, anchor);
}

// Looks for a photo still shown, from `last` onward and then backward from it. Of a, b, c, d with
// b and d marked away, `last` is d; nothing follows it, so c gets selected.
void ResultGrid::select_following(const QStringList &sequence, const QString &last)
{
    m_model->flush();
    const auto row_of_path = [this](const QString &path) {
        const int id = m_model->find(path);
        return id < 0 ? -1 : m_model->row_of(id);
    };
    const qsizetype at = sequence.indexOf(last);
    if (at < 0)
        return;
    int row = row_of_path(last);
    for (qsizetype i = at + 1; row < 0 && i < sequence.size(); ++i)
        row = row_of_path(sequence[i]);
    for (qsizetype i = at - 1; row < 0 && i >= 0; --i)
        row = row_of_path(sequence[i]);
    if (row < 0) {
        // Nothing left in the tab: no key may act on photos it no longer shows.
        m_selection->hidden_selected.clear();
        m_selection->clearSelection();
        return;
    }
    // A selection of the user's own: photos kept selected behind other tabs are let go.
    const QModelIndex index = m_model->index(row);
    // The Clear in this flag is what empties hidden_selected, by way of
    // GridSelectionModel::select().
    m_selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    m_list->scrollTo(index);
    m_list->setFocus(Qt::OtherFocusReason);
}

// Returns whether the loader ended within two seconds. The loader object is kept in both cases,
// and the destructor finishes with it.
bool ResultGrid::shutdown()
{
    if (!m_loader)
        return true;
    m_loader->stop();
    const bool ended = m_loader->wait(2000);
    if (!ended) {
        // Closing goes on and the cache will be closed: the late write must not reach it.
        m_loader->detach_cache();
        // Tells the destructor not to spend another two seconds waiting.
        m_loader_gave_up = true;
    }
    return ended;
}

int ResultGrid::total() const
{
    return m_model->size();
}

// While narrowed, the model's own counters apply; otherwise the set's counts do, which know
// nothing of the narrowing.
int ResultGrid::count(const QString &category) const
{
    return m_model->narrowed() ? m_model->narrowed_count(category) : m_set->shown_count(category);
}

void ResultGrid::set_narrowing(std::function<bool(const QString &path)> narrowing)
{
    m_model->set_narrowing(std::move(narrowing));
    // Switching the narrowing changes where the counts come from, so all tabs are written anew.
    refresh_tabs();
}

QPixmap ResultGrid::thumbnail(const QString &path) const
{
    const int id = m_model->find(path);
    return id < 0 ? QPixmap() : m_model->thumb(id);
}

// A result can arrive after the grid was cleared or refilled, so the path and the modification
// time must still match. A null image leaves the placeholder in place.
void ResultGrid::on_thumb(const QString &path, const QImage &image, double mtime)
{
    const int id = m_model->find(path);
    if (id < 0)
        return;
    if (std::abs(m_model->entry(id).mtime - mtime) > 1e-6)
        return;  // the grid now holds another version of the file
    if (image.isNull())
        return;
    const QImage scaled = image.scaled(THUMB_SIZE, THUMB_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage cell = make_placeholder();
    {
        // The inner block ends the painter before the image it draws on is converted to a pixmap.
        QPainter p(&cell);
        // Were THUMB_SIZE 150, a photo of 300 x 200 would be scaled to 150 x 100 and drawn 25
        // pixels from the top.
        p.drawImage((THUMB_SIZE - scaled.width()) / 2, (THUMB_SIZE - scaled.height()) / 2, scaled);
    }
    m_model->set_thumb(id, QPixmap::fromImage(cell));
}

// An empty list means all tabs. The tab for all photos shows the narrowed total or the number of
// entries, so unsorted photos count there though no category tab has them.
void ResultGrid::refresh_tabs(const QStringList &only)
{
    for (int i = 0; i < FILTERS.size(); ++i) {
        if (!only.isEmpty() && !only.contains(FILTERS[i]))
            continue;
        const int n = FILTERS[i] != FILTER_ALL ? count(FILTERS[i])
                      : m_model->narrowed()    ? m_model->narrowed_total()
                                               : m_model->size();
        // Looked up each time: after a language switch without restart, refreshed
        // tabs come in the new language.
        const QString text = QStringLiteral("%1 (%2)").arg(bw::tr(m_label_keys[i])).arg(n);
        if (m_tabs->tabText(i) != text)
            m_tabs->setTabText(i, text);
    }
}

void ResultGrid::apply_filter()
{
    m_model->set_filter(current_filter());
}

// Stores ids and not rows, since a row number means another photo after the next change of tab.
void ResultGrid::remember_selection()
{
    for (const QModelIndex &index : m_selection->selectedIndexes())
        m_selection->hidden_selected.insert(m_model->id_at_row(index.row()));
}

// Selects those remembered photos that have a row again and forgets them here, as the selection
// model holds them from then on. The others stay remembered for a later tab.
void ResultGrid::restore_selection()
{
    if (m_selection->hidden_selected.isEmpty())
        return;
    QItemSelection sel;
    QList<int> back;
    for (auto it = m_selection->hidden_selected.begin(); it != m_selection->hidden_selected.end();) {
        const int row = m_model->row_of(*it);
        if (row >= 0) {
            back.append(row);
            it = m_selection->hidden_selected.erase(it);
        } else {
            ++it;
        }
    }
    if (back.isEmpty())
        return;
    std::sort(back.begin(), back.end());
    int start = back.first();
    // Neighbouring rows are joined into ranges, which keeps a large selection small: rows 2, 3, 4,
    // 7 become 2 to 4 and 7. The loop runs one step past the end to close the last range.
    for (int i = 1; i <= back.size(); ++i) {
        if (i == back.size() || back[i] != back[i - 1] + 1) {
            sel.select(m_model->index(start), m_model->index(back[i - 1]));
            if (i < back.size())
                start = back[i];
        }
    }
    m_selection->restoring = true;
    m_selection->select(sel, QItemSelectionModel::Select);
    m_selection->restoring = false;
}

void ResultGrid::show_context_menu(const QPoint &pos)
{
    // The actions below hold copies of this list, so they work on what was selected when the menu
    // opened.
    const QStringList paths = selected_paths();
    if (paths.isEmpty())
        return;
    QMenu menu(this);
    // The shortcuts are shown for learning; the grid's own key handling runs them.
    QAction *open = menu.addAction(bw::tr(QStringLiteral("mnu_open_review")));
    open->setShortcut(QKeySequence(Qt::Key_Return));
    open->setShortcutVisibleInContextMenu(true);
    connect(open, &QAction::triggered, this, [this, paths] { emit sig_open_review(paths.first()); });
    QMenu *sub = menu.addMenu(bw::tr(QStringLiteral("mnu_set_category")));
    for (const QString &cat : MANUAL_CATS) {
        QAction *a = sub->addAction(bw::tr(category_info(cat)->tab_key));
        // KEY_CATS maps keys to categories; it is searched backward here so that the menu shows
        // the same key that eventFilter() obeys.
        a->setShortcut(QKeySequence(KEY_CATS.key(cat)));
        a->setShortcutVisibleInContextMenu(true);
        connect(a, &QAction::triggered, this, [this, paths, cat] { correct(paths, cat); });
    }
    QAction *clear = menu.addAction(bw::tr(QStringLiteral("mnu_clear_mark")));
    // One marked photo among those selected is enough to offer clearing.
    clear->setEnabled(std::any_of(paths.begin(), paths.end(), [this](const QString &p) { return m_set->is_manual(p); }));
    clear->setShortcut(QKeySequence(Qt::Key_Backspace));
    clear->setShortcutVisibleInContextMenu(true);
    connect(clear, &QAction::triggered, this, [this, paths] { emit sig_clear_marks(paths); });
    // The photo under the pointer, else the first selected one.
    const QModelIndex at = m_list->indexAt(pos);
    const QString one = at.isValid() ? at.data(ROLE_PATH).toString() : paths.first();
    menu.addSeparator();
    connect(menu.addAction(bw::tr(QStringLiteral("mnu_open_viewer"))), &QAction::triggered, this,
            [this, one] { emit sig_open_external(one); });
    connect(menu.addAction(bw::tr(QStringLiteral("mnu_show_in_folder"))), &QAction::triggered, this,
            [this, one] { emit sig_show_in_folder(one); });
    // The list view reports the position in viewport coordinates, so the viewport has to map it.
    // exec() returns once the menu is closed, which lets the menu live on the stack.
    menu.exec(m_list->viewport()->mapToGlobal(pos));
}

}  // namespace bw
