#include "ui/result_grid.h"

#include "core/classifier.h"
#include "core/clip_decode.h"
#include "core/i18n.h"
#include "core/photo_set.h"
#include "platform/platform.h"
#include "ui/image_review.h"
#include "ui/thumb_loader.h"

#include <QFontMetrics>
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

QImage make_placeholder()
{
    QImage image(THUMB_SIZE, THUMB_SIZE, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(QStringLiteral("#2b2e33")));
    QPainter p(&image);
    p.setPen(QColor(QStringLiteral("#4a4f56")));
    p.drawRect(0, 0, THUMB_SIZE - 1, THUMB_SIZE - 1);
    return image;
}

// A frame of a burst carries a bar along its left edge and its place in the burst.
void BadgeDelegate::paint_burst_mark(QPainter *painter, const QStyleOptionViewItem &option, const QString &mark)
{
    if (mark.isEmpty())
        return;
    painter->save();
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(QStringLiteral("#e0a030")));
    painter->drawRect(QRect(option.rect.left() + 2, option.rect.top() + 8, 3, THUMB_SIZE - 16));
    QFont font = painter->font();
    font.setPixelSize(11);
    painter->setFont(font);
    const QRect tag(option.rect.left() + 8, option.rect.top() + 8, QFontMetrics(font).horizontalAdvance(mark) + 8, 18);
    painter->setBrush(QColor(0, 0, 0, 170));
    painter->drawRoundedRect(tag, 3, 3);
    painter->setPen(QColor(QStringLiteral("#e0a030")));
    painter->drawText(tag, Qt::AlignCenter, mark);
    painter->restore();
}

void BadgeDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyledItemDelegate::paint(painter, option, index);
    paint_burst_mark(painter, option, index.data(ROLE_BURST).toString());
    const CategoryInfo *info = category_info(index.data(ROLE_CAT).toString());
    if (!info || info->color.isEmpty())
        return;
    const QRect badge(option.rect.right() - 30, option.rect.top() + 8, 20, 20);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(info->color));
    painter->drawRoundedRect(badge, 4, 4);
    QFont font = painter->font();
    font.setBold(true);
    font.setPixelSize(12);
    painter->setFont(font);
    painter->setPen(QColor(QStringLiteral("#ffffff")));
    painter->drawText(badge, Qt::AlignCenter, info->badge);

    const double conf = index.data(ROLE_CONF).toDouble();
    if (conf > 0.0) {
        const QString text = QString::number(conf, 'f', 2);
        font.setBold(false);
        font.setPixelSize(11);
        painter->setFont(font);
        const QRect figure(option.rect.left() + 10, option.rect.top() + 8,
                           painter->fontMetrics().horizontalAdvance(text) + 8, 18);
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
    : QAbstractListModel(parent), set_(set), filter_(FILTER_ALL), placeholder_(QPixmap::fromImage(make_placeholder()))
{
    thumbs_.setMaxCost(THUMB_MEMORY_KB);
}

int GridModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant GridModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    const int id = rows_[size_t(index.row())];
    Entry &e = entries_[size_t(id)];
    switch (role) {
    case Qt::DisplayRole:
        return e.name;
    case Qt::ToolTipRole:
        return platform::display_name(e.path);
    case ROLE_PATH:
        return e.path;
    case ROLE_CAT:
        return set_->shown_category(e.path);
    case ROLE_MTIME:
        return e.mtime;
    case ROLE_BURST:
        return e.burst;
    case ROLE_CONF: {
        const PhotoRecord *r = set_->find(e.path);
        return r ? r->max_conf.value_or(-1.0) : -1.0;  // negative until a result arrives
    }
    case Qt::DecorationRole:
        if (const QPixmap *pm = thumbs_.object(id))
            return *pm;
        if (e.has_thumb && !e.reloading) {
            e.reloading = true;
            emit const_cast<GridModel *>(this)->sig_need_thumb(e.path, e.mtime);
        }
        return placeholder_;
    default:
        return {};
    }
}

int GridModel::find(const QString &path) const
{
    return index_.value(path, -1);
}

int GridModel::row_of(int id) const
{
    const auto it = std::lower_bound(rows_.begin(), rows_.end(), id);
    return (it != rows_.end() && *it == id) ? int(it - rows_.begin()) : -1;
}

bool GridModel::passes(const QString &cat) const
{
    return filter_ == FILTER_ALL || cat == filter_;
}

bool GridModel::passes(const Entry &e) const
{
    return passes(set_->shown_category(e.path));
}

int GridModel::append(const QString &path, double mtime)
{
    const int id = int(entries_.size());
    Entry e;
    e.path = path;
    const int sep = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    e.name = platform::display_name(path.mid(sep + 1));
    e.mtime = mtime;
    entries_.push_back(std::move(e));
    index_.insert(path, id);
    if (passes(entries_.back())) {
        pending_.push_back(id);
        // Photos arrive one call at a time from a scan; the view learns of them in one
        // insertion, which keeps adding tens of thousands linear.
        if (!flush_queued_) {
            flush_queued_ = true;
            QMetaObject::invokeMethod(this, &GridModel::flush, Qt::QueuedConnection);
        }
    }
    return id;
}

void GridModel::flush()
{
    flush_queued_ = false;
    if (pending_.empty())
        return;
    const int first = int(rows_.size());
    beginInsertRows({}, first, first + int(pending_.size()) - 1);
    rows_.insert(rows_.end(), pending_.begin(), pending_.end());
    pending_.clear();
    endInsertRows();
}

void GridModel::set_burst(int id, const QString &mark)
{
    flush();
    Entry &e = entries_[size_t(id)];
    if (e.burst == mark)
        return;
    e.burst = mark;
    const int row = row_of(id);
    if (row >= 0) {
        const QModelIndex i = index(row);
        emit dataChanged(i, i, {ROLE_BURST});
    }
}

void GridModel::category_changed(int id, const QString &old_cat)
{
    flush();
    const bool was_shown = passes(old_cat);
    const bool shown = passes(entries_[size_t(id)]);
    if (was_shown && shown) {
        const QModelIndex i = index(row_of(id));
        emit dataChanged(i, i, {ROLE_CAT, ROLE_CONF});
    } else if (was_shown) {
        const int row = row_of(id);
        beginRemoveRows({}, row, row);
        rows_.erase(rows_.begin() + row);
        endRemoveRows();
    } else if (shown) {
        const int row = int(std::lower_bound(rows_.begin(), rows_.end(), id) - rows_.begin());
        beginInsertRows({}, row, row);
        rows_.insert(rows_.begin() + row, id);
        endInsertRows();
    }
}

void GridModel::set_thumb(int id, const QPixmap &pixmap)
{
    Entry &e = entries_[size_t(id)];
    e.has_thumb = true;
    e.reloading = false;
    const int cost = std::max(1, int(qint64(pixmap.width()) * pixmap.height() * pixmap.depth() / 8 / 1024));
    thumbs_.insert(id, new QPixmap(pixmap), cost);
    const int row = row_of(id);
    if (row >= 0) {
        const QModelIndex i = index(row);
        emit dataChanged(i, i, {Qt::DecorationRole});
    }
}

QPixmap GridModel::thumb(int id) const
{
    const QPixmap *pm = thumbs_.object(id);
    return pm ? *pm : QPixmap();
}

void GridModel::set_filter(const QString &filter)
{
    flush();
    beginResetModel();
    filter_ = filter;
    rows_.clear();
    for (int id = 0; id < int(entries_.size()); ++id) {
        if (passes(entries_[size_t(id)]))
            rows_.push_back(id);
    }
    endResetModel();
}

void GridModel::clear()
{
    beginResetModel();
    entries_.clear();
    index_.clear();
    rows_.clear();
    pending_.clear();
    thumbs_.clear();
    endResetModel();
}

// ---------------------------------------------------------------------------

void GridSelectionModel::select(const QItemSelection &selection, QItemSelectionModel::SelectionFlags command)
{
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

ResultGrid::ResultGrid(ThumbCache *cache, const PhotoSet *set, QWidget *parent) : QWidget(parent), set_(set)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    tabs_ = new QTabBar(this);
    // Seven tabs with counts outgrow a small window: scroll rather than elide,
    // which would cut off the counts first.
    tabs_->setUsesScrollButtons(true);
    tabs_->setElideMode(Qt::ElideNone);
    tabs_->setExpanding(false);
    for (const QString &filter : FILTERS) {
        const CategoryInfo *info = category_info(filter);
        label_keys_.append(info ? info->tab_key : QStringLiteral("tab_all"));
        tabs_->addTab(bw::tr(label_keys_.last()));
    }
    tabs_->setTabToolTip(int(FILTERS.indexOf(CAT_VEHICLE)), bw::tr(QStringLiteral("tab_vehicle_tip")));
    layout->addWidget(tabs_);

    model_ = new GridModel(set_, this);
    list_ = new QListView(this);
    list_->setObjectName(QStringLiteral("ResultGrid"));
    list_->setViewMode(QListView::IconMode);
    list_->setResizeMode(QListView::Adjust);
    list_->setMovement(QListView::Static);
    list_->setUniformItemSizes(true);
    list_->setIconSize(QSize(THUMB_SIZE, THUMB_SIZE));
    list_->setGridSize(QSize(CELL_W, CELL_H));
    list_->setSpacing(8);
    list_->setWordWrap(false);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Lays out a big grid a slice per event so that the window keeps answering.
    list_->setLayoutMode(QListView::Batched);
    list_->setBatchSize(1000);
    list_->setItemDelegate(new BadgeDelegate(list_));
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setModel(model_);
    selection_ = new GridSelectionModel(model_, list_);
    list_->setSelectionModel(selection_);
    layout->addWidget(list_, 1);


    connect(tabs_, &QTabBar::currentChanged, this, [this] { apply_filter(); });
    connect(list_, &QListView::doubleClicked, this, [this](const QModelIndex &index) {
        if (index.isValid())
            emit sig_open_review(index.data(ROLE_PATH).toString());
    });
    connect(list_, &QWidget::customContextMenuRequested, this, &ResultGrid::show_context_menu);
    list_->installEventFilter(this);
    list_->viewport()->installEventFilter(this);
    connect(selection_, &QItemSelectionModel::selectionChanged, this,
            [this] { emit sig_selection_changed(int(selected_paths().size())); });

    empty_note_ = new QLabel(bw::tr(QStringLiteral("grid_empty_tab")), list_->viewport());
    empty_note_->setProperty("cssClass", QStringLiteral("dim"));
    empty_note_->setAlignment(Qt::AlignCenter);
    empty_note_->hide();
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(model_, signal, this, [this] { update_empty_note(); });
    connect(model_, &QAbstractItemModel::modelReset, this, [this] { update_empty_note(); });

    // Rows leave the view when a tab or a new category hides them; their selection
    // is kept aside and given back when they show again. The reset that a tab change
    // makes clears the selection model, which is not the user's clearing.
    connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        remember_selection();
        selection_->restoring = true;
    });
    connect(model_, &QAbstractItemModel::modelReset, this, [this] {
        selection_->restoring = false;
        restore_selection();
    });
    connect(model_, &QAbstractItemModel::rowsInserted, this, [this] { restore_selection(); });

    loader_ = new ThumbLoader(cache, this);
    connect(loader_, &ThumbLoader::sig_thumb, this, &ResultGrid::on_thumb, Qt::QueuedConnection);
    connect(model_, &GridModel::sig_need_thumb, this,
            [this](const QString &path, double mtime) {
                if (loader_)
                    loader_->enqueue(path, mtime, true);
            });
    loader_->start();

    connect(set_, &PhotoSet::sig_reset, this, [this] { show_order(set_->paths()); });
    connect(set_, &PhotoSet::sig_changed, this, &ResultGrid::on_changed);
    // Tabs carry counts from the first task on; before it they show the bare names.
    if (!set_->empty())
        show_order(set_->paths());
}

ResultGrid::~ResultGrid()
{
    if (!loader_)
        return;
    loader_->stop();
    if (loader_gave_up_ || !loader_->wait(2000))
        detach_loader();
}

void ResultGrid::detach_loader()
{
    // A thread object must not die while its thread runs: let it end on its own
    // (it finishes the one decode in progress, sees stop and returns) and free itself.
    loader_->detach_cache();
    disconnect(loader_, nullptr, this, nullptr);
    loader_->setParent(nullptr);
    connect(loader_, &QThread::finished, loader_, &QObject::deleteLater);
    if (loader_->isFinished())
        loader_->deleteLater();
    loader_ = nullptr;
}

bool ResultGrid::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && mods == Qt::NoModifier) {
            const QModelIndex current = list_->currentIndex();
            if (current.isValid()) {
                emit sig_open_review(current.data(ROLE_PATH).toString());
                return true;
            }
        }
        const auto cat = KEY_CATS.constFind(key->key());
        if (cat != KEY_CATS.constEnd() && mods == Qt::NoModifier) {
            const QStringList paths = selected_paths();
            if (!paths.isEmpty()) {
                emit sig_set_category(paths, *cat);
                return true;
            }
        }
    }
    if (watched == list_->viewport() && event->type() == QEvent::Resize) {
        update_empty_note();
        spread_columns();
    }
    return QWidget::eventFilter(watched, event);
}

void ResultGrid::spread_columns()
{
    // Cells share the spare width, so no empty strip is left on the right.
    // The view keeps its spacing at both ends of a row.
    const int avail = list_->viewport()->width() - 2 * list_->spacing() - 1;
    const int cols = std::max(1, avail / CELL_W);
    const QSize cell(std::max(CELL_W, avail / cols), CELL_H);
    if (list_->gridSize() != cell)
        list_->setGridSize(cell);
}

void ResultGrid::update_empty_note()
{
    model_->flush();
    empty_note_->setGeometry(list_->viewport()->rect());
    empty_note_->setVisible(model_->rowCount() == 0 && model_->size() > 0);
}

void ResultGrid::add_photo(const QString &path, double mtime)
{
    if (model_->find(path) >= 0)
        return;
    model_->append(path, mtime);
    if (loader_)
        loader_->enqueue(path, mtime);
    refresh_tabs(model_->size() == 1 ? QStringList() : QStringList{FILTER_ALL});
}

void ResultGrid::show_order(const QStringList &paths)
{
    clear_all();
    for (const QString &path : paths)
        if (const PhotoRecord *r = set_->find(path))
            add_photo(path, r->mtime);
}

void ResultGrid::on_changed(const QString &path, const QString &old_cat, const QString &new_cat)
{
    const int id = model_->find(path);
    if (id < 0)
        return;
    if (old_cat != new_cat) {
        model_->flush();
        const int row = model_->row_of(id);
        const QString filter = current_filter();
        if (row >= 0 && filter != FILTER_ALL && new_cat != filter && selection_->isRowSelected(row, {}))
            selection_->hidden_selected.insert(id);  // hidden by its new category, still selected
    }
    model_->category_changed(id, old_cat);
    if (old_cat != new_cat)
        refresh_tabs({old_cat, new_cat});
    // A sorted clip's thumbnail moves from its first frame to its representative one.
    if (old_cat.isEmpty() && loader_ && is_clip(path))
        loader_->enqueue(path, model_->entry(id).mtime);
}

void ResultGrid::set_burst_mark(const QString &path, const QString &mark)
{
    const int id = model_->find(path);
    if (id >= 0)
        model_->set_burst(id, mark);
}

QString ResultGrid::burst_mark(const QString &path) const
{
    const int id = model_->find(path);
    return id >= 0 ? model_->entry(id).burst : QString();
}

void ResultGrid::clear_all()
{
    model_->clear();
    selection_->hidden_selected.clear();
    if (loader_)
        loader_->clear();
    refresh_tabs();
}

QString ResultGrid::current_filter() const
{
    const int i = tabs_->currentIndex();
    return (i >= 0 && i < FILTERS.size()) ? FILTERS[i] : FILTER_ALL;
}

QStringList ResultGrid::visible_paths() const
{
    model_->flush();
    QStringList out;
    out.reserve(model_->rowCount());
    for (int row = 0; row < model_->rowCount(); ++row)
        out.append(model_->entry(model_->id_at_row(row)).path);
    return out;
}

QStringList ResultGrid::selected_paths() const
{
    model_->flush();
    QList<int> ids(selection_->hidden_selected.begin(), selection_->hidden_selected.end());
    for (const QModelIndex &index : selection_->selectedIndexes())
        ids.append(model_->id_at_row(index.row()));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    QStringList out;
    out.reserve(ids.size());
    for (int id : ids)
        out.append(model_->entry(id).path);
    return out;
}

bool ResultGrid::shutdown()
{
    if (!loader_)
        return true;
    loader_->stop();
    const bool ended = loader_->wait(2000);
    if (!ended) {
        // Closing goes on and the cache will be closed: the late write must not reach it.
        loader_->detach_cache();
        loader_gave_up_ = true;
    }
    return ended;
}

int ResultGrid::total() const
{
    return model_->size();
}

int ResultGrid::count(const QString &category) const
{
    return set_->shown_count(category);
}

QPixmap ResultGrid::thumbnail(const QString &path) const
{
    const int id = model_->find(path);
    return id < 0 ? QPixmap() : model_->thumb(id);
}

void ResultGrid::on_thumb(const QString &path, const QImage &image, double mtime)
{
    const int id = model_->find(path);
    if (id < 0)
        return;
    if (std::abs(model_->entry(id).mtime - mtime) > 1e-6)
        return;  // the grid now holds another version of the file
    if (image.isNull())
        return;
    const QImage scaled = image.scaled(THUMB_SIZE, THUMB_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage cell = make_placeholder();
    {
        QPainter p(&cell);
        p.drawImage((THUMB_SIZE - scaled.width()) / 2, (THUMB_SIZE - scaled.height()) / 2, scaled);
    }
    model_->set_thumb(id, QPixmap::fromImage(cell));
}

void ResultGrid::refresh_tabs(const QStringList &only)
{
    for (int i = 0; i < FILTERS.size(); ++i) {
        if (!only.isEmpty() && !only.contains(FILTERS[i]))
            continue;
        const int n = FILTERS[i] == FILTER_ALL ? model_->size() : set_->shown_count(FILTERS[i]);
        // Looked up each time: after a language switch without restart, refreshed
        // tabs come in the new language.
        const QString text = QStringLiteral("%1 (%2)").arg(bw::tr(label_keys_[i])).arg(n);
        if (tabs_->tabText(i) != text)
            tabs_->setTabText(i, text);
    }
}

void ResultGrid::apply_filter()
{
    model_->set_filter(current_filter());
}

void ResultGrid::remember_selection()
{
    for (const QModelIndex &index : selection_->selectedIndexes())
        selection_->hidden_selected.insert(model_->id_at_row(index.row()));
}

void ResultGrid::restore_selection()
{
    if (selection_->hidden_selected.isEmpty())
        return;
    QItemSelection sel;
    QList<int> back;
    for (auto it = selection_->hidden_selected.begin(); it != selection_->hidden_selected.end();) {
        const int row = model_->row_of(*it);
        if (row >= 0) {
            back.append(row);
            it = selection_->hidden_selected.erase(it);
        } else {
            ++it;
        }
    }
    if (back.isEmpty())
        return;
    std::sort(back.begin(), back.end());
    int start = back.first();
    for (int i = 1; i <= back.size(); ++i) {
        if (i == back.size() || back[i] != back[i - 1] + 1) {
            sel.select(model_->index(start), model_->index(back[i - 1]));
            if (i < back.size())
                start = back[i];
        }
    }
    selection_->restoring = true;
    selection_->select(sel, QItemSelectionModel::Select);
    selection_->restoring = false;
}

void ResultGrid::show_context_menu(const QPoint &pos)
{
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
        a->setShortcut(QKeySequence(KEY_CATS.key(cat)));
        a->setShortcutVisibleInContextMenu(true);
        connect(a, &QAction::triggered, this, [this, paths, cat] { emit sig_set_category(paths, cat); });
    }
    menu.exec(list_->viewport()->mapToGlobal(pos));
}

}  // namespace bw
