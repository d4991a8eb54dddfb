/*
 * Lets the user browse to a folder and pick it, with a tree on the left and the open folder's
 * subfolders and photos on the right. Place buttons, typed paths, Up and double clicks go through
 * reveal(), which walks the tree and then calls open_folder(); a selection made in the tree calls
 * open_folder() directly. That fills the grid with placeholders and starts a PreviewDecoder
 * thread, whose images preview_step() collects on a timer. stop_timer() has to end that thread
 * before the grid is filled anew or the dialog goes. choose() hands out m_cur, the folder last
 * opened.
 */
#include "ui/folder_dialog.h"

#include "core/base/i18n.h"
#include "core/media/scanner.h"
#include "platform/platform.h"
#include "ui/thumb_loader.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMutex>
#include <QMutexLocker>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <utility>

namespace bw {

namespace {

// The folder's full path. An item without it is the dummy child that only makes the expand arrow
// appear, and fill() recognises it by that.
constexpr int ROLE_TREE_PATH = Qt::UserRole;
// Set once fill() has taken on the folder, so its subfolders are listed into the tree once per
// dialog.
constexpr int ROLE_TREE_FILLED = Qt::UserRole + 1;
const QChar SEP = QDir::separator();

// Lower-cased names compared by code point, so that names outside the basic plane
// sort where their code points say and not by their UTF-16 halves.
void sort_by_name(QList<NamedPath> &entries)
{
    QList<QPair<QList<uint>, NamedPath>> keyed;
    keyed.reserve(entries.size());
    // The key is built once per entry instead of in every comparison. Keys compare element by
    // element, so "img10" comes before "img2"; names equal in lower case keep the order the folder
    // gave.
    for (const NamedPath &e : entries)
        keyed.append({e.first.toLower().toUcs4(), e});
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    entries.clear();
    for (const auto &k : keyed)
        entries.append(k.second);
}

QString join(const QString &folder, const QString &name)
{
    // A root already ends in a separator, so "C:\" and "Photos" give "C:\Photos" with one
    // backslash, not two.
    if (folder.endsWith(SEP) || folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + SEP + name;
}

// Folders reached only through a symbolic link (or a Windows junction) are skipped:
// the tree shows each folder once, where it really is.
bool is_real_dir(const QFileInfo &fi)
{
    return fi.isDir() && !fi.isSymLink() && !fi.isJunction();
}

// Folders (MediaKind::None) or the files a scan would sort as this kind.
QList<NamedPath> list_entries(const QString &path, MediaKind kind)
{
    const bool dirs = kind == MediaKind::None;
    QList<NamedPath> out;
    if (path.isEmpty())
        return out;
    const QDir::Filters filters = QDir::NoDotAndDotDot | QDir::Hidden | QDir::System |
                                  (dirs ? (QDir::Dirs | QDir::NoSymLinks) : QDir::Files);
    // The iterator ends quietly where the folder cannot be read, keeping what it got.
    QDirIterator it(path, filters);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        // For folders is_real_dir() also rejects junctions, which the filters above do not name. A
        // file reached through a link still counts, because isFile() follows links.
        if (dirs ? !is_real_dir(fi) : !(fi.isFile() && media_kind(fi.fileName()) == kind))
            continue;
        out.append({fi.fileName(), join(path, fi.fileName())});
    }
    // The iterator promises no order, so the list is sorted here for both the tree and the grid.
    sort_by_name(out);
    return out;
}

const QImage &picker_placeholder()
{
    // Drawn on the first call and kept, so the reference handed out stays valid while the program
    // runs.
    static const QImage image = [] {
        QImage img(FolderPickerDialog::THUMB, FolderPickerDialog::THUMB, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(QStringLiteral("#2b2e33")));
        p.drawRoundedRect(QRectF(0, 0, FolderPickerDialog::THUMB - 1, FolderPickerDialog::THUMB - 1), 8, 8);
        return img;
    }();
    return image;
}

QString parent_of(const QString &path)
{
    QDir d(path);
    // At a root the path comes back unchanged, and callers read that as having no parent:
    // open_folder() disables Up by it and go_up() stays where it is.
    if (!d.cdUp())
        return path;
    return platform::normalize_path(d.absolutePath());
}

}  // namespace

QList<NamedPath> list_dirs(const QString &path)
{
    return list_entries(path, MediaKind::None);
}

// Stops at the first real folder instead of listing and sorting them all, since fill() asks this
// for every child it adds. The filters match those of list_entries(), so a child gets its arrow
// only where list_dirs() would find something.
bool has_subdir(const QString &path)
{
    if (path.isEmpty())
        return false;
    QDirIterator it(path, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    while (it.hasNext()) {
        it.next();
        if (is_real_dir(it.fileInfo()))
            return true;
    }
    return false;
}

QList<NamedPath> list_images(const QString &path)
{
    return list_entries(path, MediaKind::Photo);
}

QList<NamedPath> list_clips(const QString &path)
{
    return list_entries(path, MediaKind::Clip);
}

// Decodes the previews of one folder in order, off the GUI thread; the dialog
// collects what is ready at each tick. A null image keeps the placeholder.
class PreviewDecoder : public QThread {
public:
    explicit PreviewDecoder(std::deque<NamedPath> jobs) : m_jobs(std::move(jobs)) {}
    ~PreviewDecoder() override
    {
        // The thread must end before the members go, because run() uses them until wait() returns.
        // The wait lasts as long as the image in hand; jobs not yet started are dropped.
        m_stop.store(true);
        wait();
    }

    QList<QPair<QString, QImage>> take_ready()
    {
        QMutexLocker lock(&m_mutex);
        // Swapping in an empty list keeps the lock short and hands out each result once.
        return std::exchange(m_ready, {});
    }

protected:
    void run() override
    {
        for (const NamedPath &job : m_jobs) {
            if (m_stop.load())
                return;
            // Decoded outside the lock, so take_ready() does not wait for a slow file. Asking for
            // twice the thumbnail size leaves detail for the smooth scaling that follows.
            QImage image = read_reduced(job.second, 2 * FolderPickerDialog::THUMB);
            if (!image.isNull())
                image = image.scaled(FolderPickerDialog::THUMB, FolderPickerDialog::THUMB, Qt::KeepAspectRatio,
                                     Qt::SmoothTransformation);
            QMutexLocker lock(&m_mutex);
            // Failed images are reported too, as null: preview_step() expects one answer per job
            // and would otherwise not count down to zero. The result stays a QImage here because
            // QPixmap belongs to the GUI thread.
            m_ready.append({job.second, image});
        }
    }

private:
    const std::deque<NamedPath> m_jobs;
    std::atomic<bool> m_stop{false};
    QMutex m_mutex;
    QList<QPair<QString, QImage>> m_ready;
};

// ---------------------------------------------------------------------------

FolderPickerDialog::FolderPickerDialog(const QString &start_dir, QWidget *parent) : QDialog(parent)
{
    setWindowTitle(bw::tr(QStringLiteral("fd_title")));
    resize(880, 560);
    setMinimumSize(760, 480);
    m_folder_icon = style()->standardIcon(QStyle::SP_DirIcon);
    m_ph_icon = QIcon(QPixmap::fromImage(picker_placeholder()));

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);
    outer->setSpacing(8);
    outer->addLayout(build_places_row());
    outer->addWidget(build_browser(), 1);
    outer->addLayout(build_buttons_row());
    connect_signals();

    // Roots come first, since reveal() looks for its starting node among them. A start folder that
    // is empty or does not exist gives way to the home folder.
    load_roots();
    reveal((!start_dir.isEmpty() && QFileInfo(start_dir).isDir()) ? start_dir : QDir::homePath());
}

QHBoxLayout *FolderPickerDialog::build_places_row()
{
    auto *top = new QHBoxLayout;
    top->addWidget(new QLabel(bw::tr(QStringLiteral("fd_places")), this));
    const QList<QPair<QString, QString>> places = {{QStringLiteral("fd_desktop"), QStringLiteral("Desktop")},
                                                   {QStringLiteral("fd_pictures"), QStringLiteral("Pictures")},
                                                   {QStringLiteral("fd_documents"), QStringLiteral("Documents")}};
    for (const auto &place : places) {
        auto *btn = new QPushButton(bw::tr(place.first), this);
        btn->setProperty("cssClass", QStringLiteral("flat"));
        btn->setAutoDefault(false);
        const QString folder = join(QDir::toNativeSeparators(QDir::homePath()), place.second);
        // Checked once, while the dialog is built; a folder created later leaves its button
        // disabled.
        if (QFileInfo(folder).isDir())
            connect(btn, &QPushButton::clicked, this, [this, folder] { reveal(folder); });
        else
            btn->setEnabled(false);
        m_quick_buttons.append(btn);
        top->addWidget(btn);
    }
    top->addStretch(1);
    m_edt_path = new QLineEdit(this);
    m_edt_path->setPlaceholderText(bw::tr(QStringLiteral("fd_path_hint")));
    m_edt_path->setMinimumWidth(260);
    top->addWidget(m_edt_path, 1);
    m_btn_up = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogToParent), bw::tr(QStringLiteral("fd_up")), this);
    m_btn_up->setAutoDefault(false);
    top->addWidget(m_btn_up);
    return top;
}

QSplitter *FolderPickerDialog::build_browser()
{
    auto *splitter = new QSplitter(Qt::Horizontal, this);
    m_tree = new QTreeWidget(splitter);
    m_tree->setColumnCount(1);
    m_tree->setHeaderHidden(true);
    m_tree->setIndentation(14);
    m_tree->setIconSize(QSize(18, 18));
    auto *right = new QWidget(splitter);
    auto *right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(0, 0, 0, 0);
    right_layout->setSpacing(6);
    m_list = new QListWidget(right);
    m_list->setObjectName(QStringLiteral("PickerGrid"));
    m_list->setViewMode(QListView::IconMode);
    m_list->setResizeMode(QListView::Adjust);
    m_list->setMovement(QListView::Static);
    m_list->setUniformItemSizes(true);
    m_list->setIconSize(QSize(THUMB, THUMB));
    m_list->setGridSize(QSize(THUMB + 20, THUMB + 42));
    m_list->setSpacing(6);
    m_list->setWordWrap(false);
    right_layout->addWidget(m_list, 1);
    m_lbl_stats = new QLabel(right);
    m_lbl_stats->setProperty("cssClass", QStringLiteral("dim"));
    right_layout->addWidget(m_lbl_stats);
    splitter->addWidget(m_tree);
    splitter->addWidget(right);
    // Extra width goes to the grid, and the tree keeps its own.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({260, 620});
    return splitter;
}

QHBoxLayout *FolderPickerDialog::build_buttons_row()
{
    auto *bottom = new QHBoxLayout;
    bottom->addStretch(1);
    m_btn_cancel = new QPushButton(bw::tr(QStringLiteral("btn_cancel")), this);
    m_btn_choose = new QPushButton(bw::tr(QStringLiteral("fd_choose")), this);
    m_btn_choose->setProperty("cssClass", QStringLiteral("primary"));
    // Return in the path field or a list must never press a button.
    m_btn_cancel->setAutoDefault(false);
    m_btn_choose->setAutoDefault(false);
    bottom->addWidget(m_btn_cancel);
    bottom->addWidget(m_btn_choose);
    return bottom;
}

void FolderPickerDialog::connect_signals()
{
    connect(m_edt_path, &QLineEdit::returnPressed, this, &FolderPickerDialog::apply_typed_path);
    connect(m_btn_up, &QPushButton::clicked, this, &FolderPickerDialog::go_up);
    // Children are read when a node is first expanded, so opening the dialog does not walk whole
    // drives.
    connect(m_tree, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem *item) { fill(item); });
    connect(m_tree, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem *item) { on_current_item_changed(item); });
    connect(m_list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem *item) {
        // Despite its name the role holds the folder's path, not a flag. It is empty for photos,
        // so a double click on one does nothing.
        const QString dir = item->data(ROLE_IS_DIR).toString();
        if (!dir.isEmpty())
            reveal(dir);
    });
    connect(m_btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_btn_choose, &QPushButton::clicked, this, &FolderPickerDialog::choose);
}

FolderPickerDialog::~FolderPickerDialog()
{
    stop_timer();
}

void FolderPickerDialog::done(int result)
{
    // accept() and reject() both end in done(), so decoding stops when the dialog closes, even if
    // the object lives on.
    stop_timer();
    QDialog::done(result);
}

void FolderPickerDialog::load_roots()
{
    for (const QString &root : platform::drive_roots()) {
        // A root that cannot be opened as a folder at this moment, such as a drive without a disc,
        // is left out.
        if (!QFileInfo(root).isDir())
            continue;
        QString text = root;
        // "C:\" shows as C:; other roots ("/", a home or mount folder) show as they are.
        if (text.size() > 1 && (text.endsWith(QLatin1Char('\\')) || text.endsWith(QLatin1Char('/'))))
            text.chop(1);
        auto *item = new QTreeWidgetItem(m_tree, {text});
        item->setData(0, ROLE_TREE_PATH, root);
        item->setIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
        // Filled at once: a root gets no dummy child, so without this it would show no arrow to
        // expand it by.
        fill(item);
    }
}

void FolderPickerDialog::fill(QTreeWidgetItem *item)
{
    if (!item || item->data(0, ROLE_TREE_FILLED).toBool())
        return;
    // Marked before listing, and kept even when the folder proves empty or unreadable, so later
    // calls return at once. Folders created afterwards do not appear under this node.
    item->setData(0, ROLE_TREE_FILLED, true);
    if (item->childCount() > 0 && !item->child(0)->data(0, ROLE_TREE_PATH).isValid())
        delete item->takeChild(0);
    for (const NamedPath &d : list_dirs(item->data(0, ROLE_TREE_PATH).toString())) {
        auto *child = new QTreeWidgetItem(item, {d.first});
        child->setData(0, ROLE_TREE_PATH, d.second);
        child->setIcon(0, m_folder_icon);
        if (has_subdir(d.second))
            new QTreeWidgetItem(child);  // dummy: shows the expand arrow until filled
    }
}

QTreeWidgetItem *FolderPickerDialog::root_item_for(const QString &path) const
{
    // The root that holds the path most closely (on Linux "/" and the home folder
    // both hold a folder in the home).
    const QString key = platform::path_key(path);
    QTreeWidgetItem *best = nullptr;
    int best_len = -1;
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = m_tree->topLevelItem(i);
        QString root = platform::path_key(item->data(0, ROLE_TREE_PATH).toString());
        // Adding the separator keeps a root "/data" from holding "/database". The last test
        // accepts a root named without its final separator, so "D:" belongs to "D:\".
        const bool holds = key == root || key.startsWith(root.endsWith(SEP) ? root : root + SEP) ||
                           (root.endsWith(SEP) && key + SEP == root);
        if (holds && root.size() > best_len) {
            best = item;
            best_len = int(root.size());
        }
    }
    // Null when no root holds the path, as can happen with a network path; reveal() then opens the
    // target without the tree.
    return best;
}

void FolderPickerDialog::reveal(const QString &path)
{
    const QString target = platform::normalize_path(path);
    QTreeWidgetItem *node = root_item_for(target);
    const QString root = node ? node->data(0, ROLE_TREE_PATH).toString() : QString();

    // Set while this method moves the selection, so on_current_item_changed() does not open the
    // folder as well. The grid is filled once, by the open_folder() call at the end.
    m_syncing = true;
    QString reached = root;
    // With root "C:\" and target "C:\Photos\2024" the rest is "Photos\2024", two segments. Each
    // step fills the node and looks for the child with the same path key, so reached becomes
    // "C:\Photos", then "C:\Photos\2024", and matched ends at 2. A segment that is not found ends
    // the walk with node at the deepest match.
    QString rest = target.mid(root.size());
    while (rest.startsWith(SEP))
        rest.remove(0, 1);
    while (rest.endsWith(SEP))
        rest.chop(1);
    const QStringList segments = rest.isEmpty() ? QStringList() : rest.split(SEP, Qt::SkipEmptyParts);
    int matched = 0;
    for (const QString &segment : segments) {
        if (!node)
            break;
        fill(node);
        const QString expected = platform::path_key(join(reached, segment));
        QTreeWidgetItem *next = nullptr;
        for (int i = 0; i < node->childCount(); ++i) {
            QTreeWidgetItem *child = node->child(i);
            if (platform::path_key(child->data(0, ROLE_TREE_PATH).toString()) == expected) {
                next = child;
                break;
            }
        }
        if (!next)
            break;
        node = next;
        // Taken from the tree, so a fully matched path is opened with the names as the folder
        // lists them, not as they were typed.
        reached = node->data(0, ROLE_TREE_PATH).toString();
        ++matched;
    }
    if (node) {
        // Only the folders above the node are expanded. Each was filled during the walk, so the
        // fill() that expanding triggers returns at once.
        for (QTreeWidgetItem *up = node->parent(); up; up = up->parent())
            up->setExpanded(true);
        m_tree->setCurrentItem(node);
    }
    m_syncing = false;

    // The tree cannot walk through a link, junction or network path; the folder that
    // was asked for is still the one to open, with the deepest node found selected.
    if (node && matched == segments.size() && QFileInfo(reached).isDir())
        open_folder(reached);
    else if (QFileInfo(target).isDir())
        open_folder(target);
    else if (!reached.isEmpty() && QFileInfo(reached).isDir())
        open_folder(reached);
    else if (!root.isEmpty() && QFileInfo(root).isDir())
        open_folder(root);
}

void FolderPickerDialog::on_current_item_changed(QTreeWidgetItem *item)
{
    if (m_syncing || !item)
        return;
    const QString path = item->data(0, ROLE_TREE_PATH).toString();
    if (!path.isEmpty())
        open_folder(path);
}

void FolderPickerDialog::open_folder(const QString &path)
{
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return;
    m_cur = path;
    m_edt_path->setText(path);
    m_btn_up->setEnabled(parent_of(path) != path);

    // Ends the old decoder first, so no result for the previous folder can reach the new items.
    // m_thumb_items holds bare pointers to items that clear() deletes, so it has to be emptied
    // along with the grid.
    stop_timer();
    m_list->clear();
    m_thumb_items.clear();

    const QList<NamedPath> dirs = list_dirs(path);
    const QList<NamedPath> images = list_images(path);
    for (const NamedPath &d : dirs) {
        auto *item = new QListWidgetItem(m_folder_icon, d.first, m_list);
        item->setData(ROLE_IS_DIR, d.second);
    }
    // Photos beyond MAX_PREVIEW get no entry in the grid, but m_stats below still counts them all.
    const int shown = std::min<int>(int(images.size()), MAX_PREVIEW);
    std::deque<NamedPath> jobs;
    for (int i = 0; i < shown; ++i) {
        auto *item = new QListWidgetItem(m_ph_icon, images[i].first, m_list);
        item->setData(ROLE_IS_DIR, QString());
        jobs.push_back(images[i]);
        m_thumb_items.insert(images[i].second, item);
    }
    m_stats = {int(dirs.size()), int(images.size()), int(list_clips(path).size())};
    m_previews_left = shown;
    show_stats(shown > 0);
    if (shown > 0) {
        m_decoder = std::make_unique<PreviewDecoder>(std::move(jobs));
        m_decoder->start();
        m_thumb_timer = new QTimer(this);
        m_thumb_timer->setInterval(TICK_MS);
        connect(m_thumb_timer, &QTimer::timeout, this, &FolderPickerDialog::preview_step);
        m_thumb_timer->start();
    }
}

void FolderPickerDialog::show_stats(bool loading)
{
    // English needs the singular for one; Chinese has one form.
    const auto counted = [](const char *key, int n) {
        // One folder and three photos use the keys "fd_dirs_1" and "fd_photos"; zero takes the
        // plain key too.
        return bw::tr(QString::fromLatin1(key) + (n == 1 ? QStringLiteral("_1") : QString()), n);
    };
    QString text = counted("fd_dirs", m_stats.dirs) + QStringLiteral(" \u00b7 ") + counted("fd_photos", m_stats.photos);
    // Clips are sorted too; a folder of photos only does not mention them.
    if (m_stats.clips > 0)
        text += QStringLiteral(", ") + counted("fd_clips", m_stats.clips);
    if (loading)
        text += QStringLiteral(" \u00b7 ") + bw::tr(QStringLiteral("fd_loading"));
    m_lbl_stats->setText(text);
}

void FolderPickerDialog::stop_timer()
{
    m_decoder.reset();  // stops after the preview in hand
    if (!m_thumb_timer)
        return;
    m_thumb_timer->stop();
    // Deleted later because preview_step() gets here from the timer's own timeout signal, and a
    // sender must not be destroyed while it is emitting. With the pointer cleared a second call
    // does nothing, as when the destructor follows done().
    m_thumb_timer->deleteLater();
    m_thumb_timer = nullptr;
}

void FolderPickerDialog::preview_step()
{
    if (!m_decoder)
        return;
    for (const auto &[path, image] : m_decoder->take_ready()) {
        // Counted for null images as well: of three photos with one unreadable, three answers
        // arrive and two icons change.
        --m_previews_left;
        QListWidgetItem *item = m_thumb_items.value(path);
        if (item && !image.isNull())
            item->setIcon(QIcon(QPixmap::fromImage(image)));
    }
    if (m_previews_left <= 0) {
        // All answers are in, so the thread and timer end and the loading note leaves the label.
        stop_timer();
        show_stats(false);
    }
}

void FolderPickerDialog::apply_typed_path()
{
    // Return leads one of three ways: the folder already open is chosen, another existing folder
    // is revealed, and anything else, empty text included, puts an error in the label until
    // show_stats() next writes it.
    QString text = m_edt_path->text().trimmed();
    // Windows Explorer copies paths in quotes, which would make the folder test below fail.
    while (text.startsWith(QLatin1Char('"')))
        text.remove(0, 1);
    while (text.endsWith(QLatin1Char('"')))
        text.chop(1);
    // Enter on the folder already shown chooses it.
    if (!m_cur.isEmpty() && !text.isEmpty() && platform::path_key(platform::normalize_path(text)) == platform::path_key(m_cur))
        choose();
    else if (!text.isEmpty() && QFileInfo(text).isDir())
        reveal(text);
    else
        m_lbl_stats->setText(bw::tr(QStringLiteral("fd_bad_path")));
}

void FolderPickerDialog::go_up()
{
    if (m_cur.isEmpty())
        return;
    const QString parent = parent_of(m_cur);
    // Going through reveal() moves the tree's selection along with the grid.
    if (parent != m_cur)
        reveal(parent);
}

void FolderPickerDialog::choose()
{
    if (m_cur.isEmpty())
        return;
    // Takes the folder last opened, not text still being typed in the path field. It is set before
    // accept(), so it is in place when the dialog reports its result.
    m_chosen = m_cur;
    accept();
}

}  // namespace bw
