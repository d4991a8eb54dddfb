/*
 * Shows photos and clips one at a time with detection boxes over them, and turns keys into
 * reclassifying, stepping, zooming and panning. The dialog asks a callback what is known about the
 * current path, decodes the picture, hands pixmap and boxes to the canvas, then builds the info
 * line from the same answer. The canvas stores only pixmap, full size, zoom and pan; painting, box
 * placement and anchored zooming all derive their geometry from image_rect(), so they agree. A
 * zoom of 0 means fitted. The info line counts the boxes hidden on the canvas, so it has to be
 * rebuilt after the frame or the show-all switch changes.
 */
#include "ui/image_review.h"

#include "core/verdict/categories.h"
#include "core/base/i18n.h"
#include "core/media/image_decode.h"
#include "core/base/settings.h"
#include "ui/theme.h"
#include "platform/platform.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QScreen>

#include <QColor>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace bw {

// Read by both event(), which claims these keys, and keyPressEvent(), which acts on them, so an
// entry added here works in both.
const QHash<int, QString> KEY_CATS = {
    {Qt::Key_A, CAT_ANIMAL},
    {Qt::Key_P, CAT_PERSON},
    {Qt::Key_V, CAT_VEHICLE},
    {Qt::Key_E, CAT_EMPTY},
};

namespace {

const QColor CANVAS_BG(QStringLiteral("#17181b"));
const QColor PLACEHOLDER_FG(QStringLiteral("#6d7278"));
const QColor NO_CATEGORY_COLOR(QStringLiteral("#8b949e"));
const QString PLACEHOLDER = QStringLiteral("\u2026");
const QString INFO_SEP = QStringLiteral("  \u00b7  ");
// Only claims the keys from application shortcuts in event(); what each one does is decided in
// keyPressEvent(), so a new view key needs an entry in both places.
const QList<int> VIEW_KEYS = {Qt::Key_H, Qt::Key_Plus, Qt::Key_Equal, Qt::Key_Minus, Qt::Key_0, Qt::Key_1};

// A fixed pixel size, whatever the widget's font size. layout_tags() measures with this font and
// paintEvent() draws with it; if the two differed, text would not fit its tag.
QFont tag_font(const QFont &base)
{
    QFont f = base;
    f.setPixelSize(13);
    f.setBold(true);
    return f;
}

QString category_text(const QString &category)
{
    const CategoryInfo *info = category_info(category);
    // A category without an entry is shown by its raw name.
    return info ? bw::tr(info->tab_key) : category;
}

constexpr double ZOOM_STEP = 1.25;
// The lower limit is above 0 because a zoom of 0 stands for "fitted"; clamping can therefore never
// switch a zoomed picture back to fitting. At 0.02 a photo 5000 pixels wide is drawn 100 wide.
constexpr double ZOOM_MIN = 0.02;
constexpr double ZOOM_MAX = 8.0;

QColor box_color(const QString &label)
{
    const auto it = CAT_COLORS.constFind(label);
    return it == CAT_COLORS.constEnd() ? NO_CATEGORY_COLOR : QColor(*it);
}

}  // namespace

QString deciding_text(const ReviewInfo &info)
{
    // An unreadable photo is explained by its unreadable_reason alone; the verdict reason is not
    // consulted.
    if (info.category == CAT_UNREADABLE)
        return info.unreadable_reason;
    if (info.category.isEmpty())
        return {};
    const QString why = reason_text(info.verdict_reason);
    // With one of the two texts missing the other stands alone, and with both missing the result
    // is empty; only two real texts are joined by "; ".
    if (info.unreadable_reason.isEmpty() || why.isEmpty())
        return why.isEmpty() ? info.unreadable_reason : why;
    return why + QStringLiteral("; ") + info.unreadable_reason;
}

// ---------------------------------------------------------------------------

ReviewCanvas::ReviewCanvas(QWidget *parent) : QWidget(parent)
{
    setMinimumSize(480, 360);
}

// Leaves zoom, pan and threshold as they were, so that stepping through a clip's frames keeps the
// view; a caller showing another photo must call fit(). The message is cleared, so set_message()
// has to come after this call.
void ReviewCanvas::set_image(const QPixmap &pixmap, int w, int h, const Detections &detections)
{
    m_pm = pixmap;
    m_orig_w = w;
    m_orig_h = h;
    m_dets = detections;
    m_message.clear();
    update();
}

void ReviewCanvas::set_threshold(double threshold)
{
    m_threshold = threshold;
    update();
}

void ReviewCanvas::set_show_all(bool all)
{
    m_all_boxes = all;
    update();
}

bool ReviewCanvas::box_hidden(int i) const
{
    // An index out of range counts as hidden, which lets box_rect() pass any index through here
    // before it reads m_dets. A confidence equal to the threshold is still shown.
    return i < 0 || i >= m_dets.size() || (!m_all_boxes && m_dets.at(i).conf < m_threshold);
}

int ReviewCanvas::hidden_count() const
{
    int n = 0;
    for (int i = 0; i < m_dets.size(); ++i)
        n += box_hidden(i) ? 1 : 0;
    return n;
}

void ReviewCanvas::set_message(const QString &text)
{
    m_message = text;
    update();
}

// The scale at which the fitted picture appears, in the unit of m_zoom: screen pixels per
// full-size pixel, not per pixmap pixel. A 4000 x 3000 photo decoded to 1600 x 1200 on an 800 x
// 600 canvas gives 0.5 * 1600 / 4000 = 0.2.
double ReviewCanvas::fit_scale() const
{
    if (m_pm.isNull() || m_pm.width() <= 0 || m_pm.height() <= 0)
        return 1.0;
    const double full_w = m_orig_w > 0 ? m_orig_w : m_pm.width();
    return std::min(width() / double(m_pm.width()), height() / double(m_pm.height())) * m_pm.width() / full_w;
}

void ReviewCanvas::fit()
{
    m_zoom = 0.0;
    m_pan = QPointF();
    update();
}

void ReviewCanvas::set_zoom(double zoom, const QPointF &anchor)
{
    // Taken before m_zoom changes, since the anchor's place in the photo must be measured in the
    // view the user sees.
    const QRectF before = image_rect();
    if (before.isEmpty())
        return;
    const double z = std::clamp(zoom, ZOOM_MIN, ZOOM_MAX);
    // The photo point under the anchor stays under it.
    const QPointF rel((anchor.x() - before.x()) / before.width(), (anchor.y() - before.y()) / before.height());
    m_zoom = z;
    // With the pan at zero, image_rect() gives the centred rectangle at the new zoom, and the pan
    // is then whatever brings the anchored point back. Example: 4000 x 3000 fitted on 800 x 600,
    // anchor (200, 150), is a quarter in; at zoom 0.4 the centred picture is 1600 x 1200 at (-400,
    // -300), that point falls on (0, 0), and the pan becomes (200, 150).
    m_pan = QPointF();
    const QRectF centred = image_rect();
    m_pan = anchor - QPointF(centred.x() + rel.x() * centred.width(), centred.y() + rel.y() * centred.height());
    update();
}

void ReviewCanvas::zoom_by(double factor, const QPointF &anchor)
{
    // A fitted picture has m_zoom 0, which no factor could change, so zooming starts from the
    // scale it is fitted at: 0.2 becomes 0.25 after one step of 1.25.
    set_zoom((m_zoom > 0.0 ? m_zoom : fit_scale()) * factor, anchor);
}

void ReviewCanvas::pan_by(const QPointF &delta)
{
    if (m_zoom <= 0.0)
        return;
    const QPointF before = m_pan;
    m_pan += delta;
    // Measured with the new pan already applied; each edge that has crossed the middle is then
    // pushed back by its excess. On a canvas 800 wide, a left edge moved from 300 to 460 passes
    // the middle at 400 by 60, so the pan loses 60. Left and right cannot both apply, since the
    // right edge is never left of the left one.
    const QRectF img = image_rect();
    const QPointF mid = QRectF(rect()).center();
    if (img.left() > mid.x())
        m_pan.rx() -= img.left() - mid.x();
    if (img.right() < mid.x())
        m_pan.rx() += mid.x() - img.right();
    if (img.top() > mid.y())
        m_pan.ry() -= img.top() - mid.y();
    if (img.bottom() < mid.y())
        m_pan.ry() += mid.y() - img.bottom();
    // At the limit the correction can undo the whole move, and then nothing needs repainting.
    if (m_pan != before)
        update();
}

void ReviewCanvas::wheelEvent(QWheelEvent *event)
{
    // A wheel notch is 120 units in Qt. Finer devices send fractions of it, and the power makes
    // them add up: two half steps zoom as far as one whole step. One step back gives a factor of
    // 0.8.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps != 0.0)
        zoom_by(std::pow(ZOOM_STEP, steps), event->position());
    event->accept();
}

void ReviewCanvas::mousePressEvent(QMouseEvent *event)
{
    // A fitted picture has no pan to change, so a drag begins only when zoomed; m_drag_from being
    // set is what marks a drag in progress.
    if (event->button() == Qt::LeftButton && m_zoom > 0.0) {
        m_drag_from = event->position();
        setCursor(Qt::ClosedHandCursor);
    }
    QWidget::mousePressEvent(event);
}

void ReviewCanvas::mouseMoveEvent(QMouseEvent *event)
{
    if (m_drag_from) {
        m_pan += event->position() - *m_drag_from;
        // The start moves along with the pointer, so each event adds only the distance since the
        // last one.
        m_drag_from = event->position();
        update();
    }
    QWidget::mouseMoveEvent(event);
}

void ReviewCanvas::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_drag_from && event->button() == Qt::LeftButton) {
        m_drag_from.reset();
        unsetCursor();
    }
    QWidget::mouseReleaseEvent(event);
}

QRectF ReviewCanvas::image_rect() const
{
    if (m_pm.isNull() || m_pm.width() <= 0 || m_pm.height() <= 0)
        return {};
    const double W = width();
    const double H = height();
    if (m_zoom > 0.0) {
        const double full_w = m_orig_w > 0 ? m_orig_w : m_pm.width();
        // The zoom refers to the full-size photo, so the width comes from m_orig_w, or the
        // pixmap's when that is unknown, and the height follows the pixmap's proportions. A 4000 x
        // 3000 photo at zoom 0.5 is 2000 x 1500; on an 800 x 600 canvas without pan it starts at
        // (-600, -450).
        const double dw = full_w * m_zoom;
        const double dh = dw * m_pm.height() / m_pm.width();
        return QRectF((W - dw) / 2.0 + m_pan.x(), (H - dh) / 2.0 + m_pan.y(), dw, dh);
    }
    const double scale = std::min(W / m_pm.width(), H / m_pm.height());
    const double dw = m_pm.width() * scale;
    const double dh = m_pm.height() * scale;
    return QRectF((W - dw) / 2.0, (H - dh) / 2.0, dw, dh);
}

QRectF ReviewCanvas::box_rect(int i) const
{
    const QRectF img = image_rect();
    if (img.isEmpty() || m_orig_w == 0 || m_orig_h == 0 || box_hidden(i))
        return {};
    // Boxes hold left, top, right and bottom in full-size pixels, so they are scaled by the drawn
    // size over the full size, whatever size the pixmap was decoded at. With the picture at x -600
    // and half size, a box from 1400 to 1800 is drawn from 100 to 300.
    const double fx = img.width() / m_orig_w;
    const double fy = img.height() / m_orig_h;
    const auto &b = m_dets.at(i).box;
    return QRectF(img.x() + b[0] * fx, img.y() + b[1] * fy, (b[2] - b[0]) * fx, (b[3] - b[1]) * fy);
}

QRectF ReviewCanvas::tag_rect(int i) const
{
    // Covers hidden boxes and bad indexes before the layout is computed. The whole layout is
    // needed for a single tag, because its place depends on the stronger ones.
    if (box_rect(i).isNull())
        return {};
    return layout_tags().value(i);
}

QList<QRectF> ReviewCanvas::layout_tags() const
{
    // Indexed like m_dets, not in the order of placing; hidden boxes keep a null rectangle.
    QList<QRectF> tags(m_dets.size());
    QList<int> order;
    for (int i = 0; i < m_dets.size(); ++i)
        if (!box_rect(i).isNull())
            order.append(i);
    // A stable sort keeps detections of equal confidence in their own order, so tags do not swap
    // places between paints.
    std::stable_sort(order.begin(), order.end(), [this](int a, int b) { return m_dets.at(a).conf > m_dets.at(b).conf; });

    const QFontMetricsF fm(tag_font(font()));
    const double th = fm.height() + 4;
    QList<QRectF> placed;
    auto free_at = [&placed](const QRectF &r) {
        // Rectangles that merely touch do not intersect in Qt, so tags may sit edge to edge.
        return std::none_of(placed.begin(), placed.end(), [&r](const QRectF &p) { return p.intersects(r); });
    };
    for (int i : order) {
        const QRectF box = box_rect(i);
        const double tw = fm.horizontalAdvance(detection_text(m_dets.at(i))) + 8;
        const double above = box.top() - th;
        // Above the box when there is room, else inside its top; then inside
        // its bottom, below it, and finally further down until a free place.
        const QList<double> tops = {above > 0 ? above : box.top(), box.top(), box.bottom() - th, box.bottom()};
        QRectF tag;
        for (double top : tops) {
            const QRectF r(box.left(), top, tw, th);
            if (free_at(r)) {
                tag = r;
                break;
            }
        }
        // Goes down from the first choice one tag height at a time: 100, 120 and so on for a first
        // top of 80. A null tag means none was found yet; a placed one is never null, as its width
        // is at least the padding of 8.
        for (int step = 1; tag.isNull() && step <= 50; ++step) {
            const QRectF r(box.left(), tops.first() + step * th, tw, th);
            if (free_at(r))
                tag = r;
        }
        // After 50 steps the search gives up and the tag takes its first choice, even over
        // another, so that each visible box still gets a label.
        if (tag.isNull())
            tag = QRectF(box.left(), tops.first(), tw, th);
        placed.append(tag);
        tags[i] = tag;
    }
    return tags;
}

void ReviewCanvas::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), CANVAS_BG);

    const QRectF img = image_rect();
    // No picture: the message, or the placeholder while none is set, takes its place.
    if (img.isEmpty()) {
        p.setPen(PLACEHOLDER_FG);
        p.drawText(rect().adjusted(20, 20, -20, -20), Qt::AlignCenter | Qt::TextWordWrap,
                   m_message.isEmpty() ? PLACEHOLDER : m_message);
        return;
    }

    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawPixmap(img, m_pm, QRectF(m_pm.rect()));

    if (m_dets.isEmpty() || m_orig_w == 0 || m_orig_h == 0)
        return;

    p.setFont(tag_font(p.font()));
    const QList<QRectF> tags = layout_tags();
    for (int i = 0; i < m_dets.size(); ++i) {
        if (box_hidden(i))
            continue;
        const Detection &d = m_dets.at(i);
        const QColor color = box_color(d.label);
        const QRectF box = box_rect(i);
        p.setPen(QPen(color, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRect(box);
    }
    // Tags after every box, so that no box line crosses a label.
    for (int i = 0; i < m_dets.size(); ++i) {
        if (box_hidden(i))
            continue;
        const Detection &d = m_dets.at(i);
        const QColor color = box_color(d.label);
        const QRectF tag = tags.at(i);
        p.fillRect(tag, color);
        p.setPen(QColor(QStringLiteral("#ffffff")));
        p.drawText(tag, Qt::AlignCenter, detection_text(d));
    }
}

// ---------------------------------------------------------------------------

QSize review_dialog_size(const QSize &available)
{
    // 1024 x 720 fits a 1280 x 720 screen; a large screen shows photos large.
    const QSize least(1024, 720);
    const QSize share(int(available.width() * 0.85), int(available.height() * 0.88));
    const QSize room(available.width() - 16, available.height() - 48);
    // The order of the limits matters: at least 1024 x 720 or the share, then cut to the room, and
    // last a floor that wins even over the room. A 1920 x 1080 area gives 1632 x 950; 1280 x 720
    // gives 1088 x 633, raised to 1088 x 720 and cut to 1088 x 672.
    return least.expandedTo(share).boundedTo(room).expandedTo(QSize(480, 360));
}

namespace {

QSize remembered_review_size()
{
    const QJsonArray saved = setting(REVIEW_SIZE_KEY).toArray();
    // A missing or malformed setting, or a size under 320 x 240, gives an invalid QSize, which
    // tells the constructor to work out a first size. Elements that are not numbers read as 0 and
    // are turned down the same way.
    if (saved.size() != 2)
        return {};
    const QSize size(saved.at(0).toInt(), saved.at(1).toInt());
    return size.width() >= 320 && size.height() >= 240 ? size : QSize();
}

}  // namespace

ImageReviewDialog::ImageReviewDialog(const QStringList &photo_paths, int index, ReviewInfoFn info,
                                     QWidget *parent)
    : QDialog(parent), m_paths(photo_paths), m_info_get(std::move(info))
{
    // An index outside the list is moved to the nearest photo; -1 stands for an empty list.
    m_idx = m_paths.isEmpty() ? -1 : std::clamp(index, 0, int(m_paths.size()) - 1);

    setWindowTitle(bw::tr("rev_title"));
    const QScreen *screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    const QSize available = screen ? screen->availableGeometry().size() : QSize(1280, 720);
    const QSize remembered = remembered_review_size();
    // A size remembered on a larger screen is cut to this one.
    resize(remembered.isValid() ? remembered.boundedTo(QSize(available.width() - 16, available.height() - 48))
                                : review_dialog_size(available));

    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);

    m_canvas = new ReviewCanvas(this);
    lay->addWidget(m_canvas, 1);

    m_lbl_info = new QLabel(this);
    m_lbl_info->setProperty("cssClass", QStringLiteral("dim"));
    m_lbl_info->setStyleSheet(QStringLiteral("padding:6px 10px; background:#202225;"));
    m_lbl_info->setWordWrap(true);
    lay->addWidget(m_lbl_info);

    // Calls the info callback from within the constructor, so whatever it uses must be ready
    // before the dialog is created.
    show_current();
}

QString ImageReviewDialog::current_path() const
{
    return m_idx >= 0 && m_idx < m_paths.size() ? m_paths.at(m_idx) : QString();
}

void ImageReviewDialog::step(int d)
{
    if (m_paths.isEmpty())
        return;
    const int n = int(m_paths.size());
    // The remainder of a negative number is negative in C++, hence the second round: from photo 0
    // of 5, a step of -1 gives (-1 + 5) % 5 = 4.
    m_idx = ((m_idx + d) % n + n) % n;
    show_current();
}

void ImageReviewDialog::reclassify(const QString &category)
{
    if (m_idx < 0 || m_idx >= m_paths.size())
        return;
    // Keep our own copy: a slot may do anything, including re-entering us.
    const QString path = m_paths.at(m_idx);
    emit sig_reclassified(path, category);
    // Uses m_idx as it is after the signal, since a slot may have moved it. On the last photo the
    // index stays, and show_current() asks for its info again, so a category changed by the slot
    // appears.
    if (m_idx < m_paths.size() - 1)
        ++m_idx;
    show_current();
}

void ImageReviewDialog::step_frame(int d)
{
    if (m_clip_frames.empty())
        return;
    // At either end the clamp returns the current frame, and nothing is decoded or redrawn.
    const int k = std::clamp(m_frame_idx + d, 0, int(m_clip_frames.size()) - 1);
    if (k == m_frame_idx)
        return;
    m_frame_idx = k;
    show_frame();
    show_info();
}

void ImageReviewDialog::show_frame()
{
    const ClipFrame &frame = m_clip_frames.at(size_t(m_frame_idx));
    // Each box belongs to the sampled frame nearest its time.
    Detections on_frame;
    for (const Detection &d : m_shown_info.detections) {
        // A detection without a frame_time belongs to no frame and is not drawn.
        if (d.frame_time && frame_at(m_clip_frames, d.frame_time) == m_frame_idx)
            on_frame.append(d);
    }
    const double zoom = m_canvas->zoom();
    // The boxes refer to the clip's full size, not to that of the reduced frame, so the full size
    // is what the canvas gets.
    m_canvas->set_image(QPixmap::fromImage(to_qimage(frame.image)), m_clip_full.width, m_clip_full.height, on_frame);
    m_canvas->set_threshold(m_shown_info.t_empty);
    if (zoom <= 0)
        m_canvas->fit();
}

void ImageReviewDialog::show_current()
{
    // Drop the picture shown before decoding the next, so that never two are held.
    m_canvas->set_image(QPixmap(), 0, 0, {});
    m_clip_frames.clear();
    m_frame_idx = -1;

    if (m_idx < 0 || m_idx >= m_paths.size()) {
        m_lbl_info->clear();
        setWindowTitle(bw::tr("rev_title"));
        return;
    }

    const QString path = m_paths.at(m_idx);
    // No callback and an unknown photo end alike: a default ReviewInfo without category or boxes,
    // and the picture is still shown.
    const std::optional<ReviewInfo> answer = m_info_get ? m_info_get(path) : std::nullopt;
    const ReviewInfo info = answer.value_or(ReviewInfo{});

    if (is_clip(path)) {
        // Must be set before show_frame(), which takes the boxes and the threshold from it.
        m_shown_info = info;
        ClipOptions options;
        options.max_side = PREVIEW_CLIP_SIDE;
        DecodedClip clip = decode_clip(path, options);
        m_clip_frames = std::move(clip.frames);
        m_clip_full = clip.full;
        // Opens the clip at the frame nearest the time that represents its verdict, instead of at
        // the first one. A negative index means there is no frame to show, and the decoder's
        // detail is shown instead.
        m_frame_idx = frame_at(m_clip_frames, representative_time(info.detections, info.category));
        m_canvas->fit();
        if (m_frame_idx >= 0)
            show_frame();
        else
            m_canvas->set_message(bw::tr(QStringLiteral("rev_unreadable"), clip.detail));
        show_info();
        return;
    }

    ScreenImage preview = decode_for_screen(path, PREVIEW_MAX_SIDE);
    QPixmap pixmap;
    // The image is given up to the pixmap to spare a copy; only preview.full and preview.error are
    // read afterwards.
    if (!preview.image.isNull())
        pixmap = QPixmap::fromImage(std::move(preview.image));
    m_canvas->set_image(pixmap, preview.full.width(), preview.full.height(), info.detections);
    m_canvas->set_threshold(info.t_empty);
    m_canvas->fit();
    // After set_image(), which would clear the message.
    if (pixmap.isNull())
        m_canvas->set_message(bw::tr(QStringLiteral("rev_unreadable"), preview.error));

    m_shown_info = info;
    show_info();
}

void ImageReviewDialog::show_info()
{
    const QString path = current_path();
    const ReviewInfo &info = m_shown_info;
    const QString name = platform::display_name(QFileInfo(path).fileName());
    const QString category = info.category.isEmpty() ? QStringLiteral("-") : category_text(info.category);
    QString line = QString::number(m_idx + 1) + QLatin1Char('/') + QString::number(m_paths.size()) +
                   INFO_SEP + name + INFO_SEP + category + INFO_SEP + bw::tr("rev_conf", info.max_conf);
    const QString decided = deciding_text(info);
    if (!decided.isEmpty())
        line += INFO_SEP + decided;
    // Counts the boxes the canvas hides now: for a clip those of the frame shown, and none once
    // all boxes are asked for. The text names the threshold with two decimals, such as 0.20.
    if (m_canvas->hidden_count() > 0)
        line += INFO_SEP + bw::tr(m_canvas->hidden_count() == 1 ? QStringLiteral("rev_hidden_one") : QStringLiteral("rev_hidden"),
                                  m_canvas->hidden_count(),
                                  QString::number(info.t_empty, 'f', 2));
    if (!info.details.isEmpty())
        line += INFO_SEP + info.details;
    // Only clips have a frame index of 0 or more, so photos get no frame part.
    if (m_frame_idx >= 0)
        line += INFO_SEP + bw::tr(QStringLiteral("rev_clip_frame"), m_frame_idx + 1, int(m_clip_frames.size()),
                                  clip_length_text(m_clip_frames.at(size_t(m_frame_idx)).time));
    m_lbl_info->setText(line + QLatin1Char('\n') + bw::tr("rev_hint") + INFO_SEP + bw::tr("rev_hint_view"));
    setWindowTitle(QStringLiteral("%1 - %2").arg(bw::tr("rev_title"), name));
}

bool ImageReviewDialog::event(QEvent *e)
{
    // Claim our keys before any application-wide shortcut can take them
    // (Ctrl+A must reclassify, not select all behind the dialog).
    if (e->type() == QEvent::ShortcutOverride) {
        const int key = static_cast<QKeyEvent *>(e)->key();
        if (KEY_CATS.contains(key) || VIEW_KEYS.contains(key) || key == Qt::Key_Left || key == Qt::Key_Right ||
            key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_Comma || key == Qt::Key_Period) {
            // Accepting the override makes Qt deliver the key as an ordinary press, which reaches
            // keyPressEvent(). Modifiers are not looked at, so combinations with Ctrl are claimed
            // too.
            e->accept();
            return true;
        }
    }
    return QDialog::event(e);
}

void ImageReviewDialog::keyPressEvent(QKeyEvent *e)
{
    const int key = e->key();
    const auto cat = KEY_CATS.constFind(key);
    // Ctrl (or Shift) with an arrow moves a zoomed picture a fifth of the view;
    // the plain arrows keep stepping through the photos.
    const bool pan_modifier = e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier);
    const bool arrow = key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
    // Tested first, or Ctrl+Left would step to another photo. With a fitted picture this branch is
    // skipped: Ctrl+Left then steps, and Up and Down go to QDialog.
    if (arrow && pan_modifier && m_canvas->zoom() > 0.0) {
        const double dx = m_canvas->width() / 5.0;
        const double dy = m_canvas->height() / 5.0;
        // The view moves toward the arrow, so the picture moves against it.
        m_canvas->pan_by(key == Qt::Key_Left    ? QPointF(dx, 0)
                         : key == Qt::Key_Right ? QPointF(-dx, 0)
                         : key == Qt::Key_Up    ? QPointF(0, dy)
                                                : QPointF(0, -dy));
    } else if (key == Qt::Key_Up || key == Qt::Key_Down) {
        QDialog::keyPressEvent(e);
        return;
    } else if (cat != KEY_CATS.constEnd()) {
        reclassify(*cat);
    } else if (key == Qt::Key_Left) {
        step(-1);
    } else if (key == Qt::Key_Right) {
        step(+1);
    } else if (key == Qt::Key_Comma) {
        step_frame(-1);
    } else if (key == Qt::Key_Period) {
        step_frame(+1);
    } else if (key == Qt::Key_H) {
        m_canvas->set_show_all(!m_canvas->show_all());
        // The switch changes how many boxes are hidden, which the info line states.
        show_info();
    } else if (key == Qt::Key_Plus || key == Qt::Key_Equal) {
        // Keys have no pointer position, so they zoom about the middle of the canvas.
        m_canvas->zoom_by(ZOOM_STEP, QRectF(m_canvas->rect()).center());
    } else if (key == Qt::Key_Minus) {
        m_canvas->zoom_by(1.0 / ZOOM_STEP, QRectF(m_canvas->rect()).center());
    } else if (key == Qt::Key_0) {
        m_canvas->fit();
    } else if (key == Qt::Key_1) {
        m_canvas->set_zoom(1.0, QRectF(m_canvas->rect()).center());
    } else {
        QDialog::keyPressEvent(e);
        return;
    }
    e->accept();
}

QMenu *ImageReviewDialog::make_context_menu()
{
    auto *menu = new QMenu(this);
    const QString path = current_path();
    if (path.isEmpty())
        return menu;
    connect(menu->addAction(bw::tr(QStringLiteral("mnu_open_viewer"))), &QAction::triggered, this,
            [this, path] { emit sig_open_external(path); });
    connect(menu->addAction(bw::tr(QStringLiteral("mnu_show_in_folder"))), &QAction::triggered, this,
            [this, path] { emit sig_show_in_folder(path); });
    return menu;
}

void ImageReviewDialog::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = make_context_menu();
    menu->exec(event->globalPos());
    // exec() returns only when the menu has closed. The menu is a child of the dialog, so without
    // the delete one would pile up per right click until the dialog goes.
    delete menu;
}

// Accepting and rejecting a QDialog, including closing its window, both end here, so the size is
// saved whichever way the review is left. It is stored as width, then height, the order
// remembered_review_size() reads.
void ImageReviewDialog::done(int result)
{
    // The size the user gave it, for the next review; a maximised one is the screen's.
    if (!isMaximized() && !isFullScreen())
        write_setting(REVIEW_SIZE_KEY, QJsonArray{width(), height()});
    QDialog::done(result);
}

}  // namespace bw
