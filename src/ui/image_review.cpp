#include "ui/image_review.h"

#include "core/classifier.h"
#include "core/i18n.h"

#include <QColor>
#include <QEvent>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QImageIOHandler>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace bw {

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

QFont tag_font(const QFont &base)
{
    QFont f = base;
    f.setPixelSize(13);
    f.setBold(true);
    return f;
}

QString tag_text(const Detection &d)
{
    return QStringLiteral("%1 %2").arg(d.label, QString::number(d.conf, 'f', 2));
}

QColor box_color(const QString &label)
{
    const auto it = CAT_COLORS.constFind(label);
    return it == CAT_COLORS.constEnd() ? NO_CATEGORY_COLOR : QColor(*it);
}

bool quarter_turn(QImageIOHandler::Transformations t)
{
    return t.testFlag(QImageIOHandler::TransformationRotate90);
}

}  // namespace

PreviewImage decode_preview(const QString &path, int max_side)
{
    PreviewImage out;
    QImageReader reader(path);
    reader.setAutoTransform(true);

    // size() and setScaledSize() work in the orientation stored in the file;
    // the turn is applied after scaling.
    const QSize stored = reader.size();
    if (stored.isValid() && !stored.isEmpty()) {
        const int longer = std::max(stored.width(), stored.height());
        if (longer > max_side) {
            const double r = double(max_side) / longer;
            const QSize target(int(stored.width() * r), int(stored.height() * r));
            reader.setScaledSize(stored.scaled(target, Qt::KeepAspectRatio));
        }
        // Detection boxes are in the turned frame (the detector's decoder
        // applies EXIF orientation too), so the full size must be turned alike.
        out.full_size = quarter_turn(reader.transformation()) ? stored.transposed() : stored;
    }
    out.image = reader.read();
    return out;
}

// ---------------------------------------------------------------------------

ReviewCanvas::ReviewCanvas(QWidget *parent) : QWidget(parent)
{
    setMinimumSize(480, 360);
}

void ReviewCanvas::set_image(const QPixmap &pixmap, int w, int h, const Detections &detections)
{
    pm = pixmap;
    orig_w = w;
    orig_h = h;
    dets = detections;
    update();
}

QRectF ReviewCanvas::image_rect() const
{
    if (pm.isNull() || pm.width() <= 0 || pm.height() <= 0)
        return {};
    const double W = width();
    const double H = height();
    const double scale = std::min(W / pm.width(), H / pm.height());
    const double dw = pm.width() * scale;
    const double dh = pm.height() * scale;
    return QRectF((W - dw) / 2.0, (H - dh) / 2.0, dw, dh);
}

QRectF ReviewCanvas::box_rect(int i) const
{
    const QRectF img = image_rect();
    if (img.isEmpty() || orig_w == 0 || orig_h == 0 || i < 0 || i >= dets.size())
        return {};
    const double fx = img.width() / orig_w;
    const double fy = img.height() / orig_h;
    const auto &b = dets.at(i).box;
    return QRectF(img.x() + b[0] * fx, img.y() + b[1] * fy, (b[2] - b[0]) * fx, (b[3] - b[1]) * fy);
}

QRectF ReviewCanvas::tag_rect(int i) const
{
    const QRectF box = box_rect(i);
    if (box.isNull())
        return {};
    const QFontMetricsF fm(tag_font(font()));
    const double tw = fm.horizontalAdvance(tag_text(dets.at(i))) + 8;
    const double th = fm.height() + 4;
    const double above = box.top() - th;
    return QRectF(box.left(), above > 0 ? above : box.top(), tw, th);
}

void ReviewCanvas::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), CANVAS_BG);

    const QRectF img = image_rect();
    if (img.isEmpty()) {
        p.setPen(PLACEHOLDER_FG);
        p.drawText(rect(), Qt::AlignCenter, PLACEHOLDER);
        return;
    }

    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawPixmap(img, pm, QRectF(pm.rect()));

    if (dets.isEmpty() || orig_w == 0 || orig_h == 0)
        return;

    p.setFont(tag_font(p.font()));
    for (int i = 0; i < dets.size(); ++i) {
        const Detection &d = dets.at(i);
        const QColor color = box_color(d.label);
        const QRectF box = box_rect(i);
        p.setPen(QPen(color, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRect(box);

        const QRectF tag = tag_rect(i);
        p.fillRect(tag, color);
        p.setPen(QColor(QStringLiteral("#ffffff")));
        p.drawText(tag, Qt::AlignCenter, tag_text(d));
    }
}

// ---------------------------------------------------------------------------

ImageReviewDialog::ImageReviewDialog(const QStringList &photo_paths, int index, ReviewInfoFn info,
                                     QWidget *parent)
    : QDialog(parent), paths(photo_paths), info_get(std::move(info))
{
    idx = paths.isEmpty() ? -1 : std::clamp(index, 0, int(paths.size()) - 1);

    setWindowTitle(bw::tr("rev_title"));
    resize(1024, 720);

    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);

    canvas = new ReviewCanvas(this);
    lay->addWidget(canvas, 1);

    lbl_info = new QLabel(this);
    lbl_info->setProperty("cssClass", QStringLiteral("dim"));
    lbl_info->setStyleSheet(QStringLiteral("padding:6px 10px; background:#202225;"));
    lay->addWidget(lbl_info);

    show_current();
}

QString ImageReviewDialog::current_path() const
{
    return idx >= 0 && idx < paths.size() ? paths.at(idx) : QString();
}

void ImageReviewDialog::step(int d)
{
    if (paths.isEmpty())
        return;
    const int n = int(paths.size());
    idx = ((idx + d) % n + n) % n;
    show_current();
}

void ImageReviewDialog::reclassify(const QString &category)
{
    if (idx < 0 || idx >= paths.size())
        return;
    // Keep our own copy: a slot may do anything, including re-entering us.
    const QString path = paths.at(idx);
    emit sig_reclassified(path, category);
    if (idx < paths.size() - 1)
        ++idx;
    show_current();
}

void ImageReviewDialog::show_current()
{
    // Drop the picture shown before decoding the next, so that never two are held.
    canvas->set_image(QPixmap(), 0, 0, {});

    if (idx < 0 || idx >= paths.size()) {
        lbl_info->clear();
        setWindowTitle(bw::tr("rev_title"));
        return;
    }

    const QString path = paths.at(idx);
    const std::optional<ReviewInfo> answer = info_get ? info_get(path) : std::nullopt;
    const ReviewInfo info = answer.value_or(ReviewInfo{});

    PreviewImage preview = decode_preview(path);
    QPixmap pixmap;
    if (!preview.image.isNull())
        pixmap = QPixmap::fromImage(std::move(preview.image));
    canvas->set_image(pixmap, preview.full_size.width(), preview.full_size.height(), info.detections);

    const QString name = QFileInfo(path).fileName();
    const QString category = info.category.isEmpty() ? QStringLiteral("-") : info.category;
    const QString line = QString::number(idx + 1) + QLatin1Char('/') + QString::number(paths.size()) +
                         INFO_SEP + name + INFO_SEP + category + INFO_SEP +
                         bw::tr("rev_conf", info.max_conf) +
                         (info.details.isEmpty() ? QString() : INFO_SEP + info.details);
    lbl_info->setText(line + QLatin1Char('\n') + bw::tr("rev_hint"));
    setWindowTitle(QStringLiteral("%1 - %2").arg(bw::tr("rev_title"), name));
}

bool ImageReviewDialog::event(QEvent *e)
{
    // Claim our keys before any application-wide shortcut can take them
    // (Ctrl+A must reclassify, not select all behind the dialog).
    if (e->type() == QEvent::ShortcutOverride) {
        const int key = static_cast<QKeyEvent *>(e)->key();
        if (KEY_CATS.contains(key) || key == Qt::Key_Left || key == Qt::Key_Right) {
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
    if (cat != KEY_CATS.constEnd()) {
        reclassify(*cat);
    } else if (key == Qt::Key_Left) {
        step(-1);
    } else if (key == Qt::Key_Right) {
        step(+1);
    } else {
        QDialog::keyPressEvent(e);
        return;
    }
    e->accept();
}

}  // namespace bw
