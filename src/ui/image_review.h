#pragma once

#include "core/verdict/categories.h"
#include "core/media/clip_decode.h"
#include "core/verdict/detection.h"

#include <QDialog>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QMenu;
class QMouseEvent;
class QWheelEvent;

namespace bw {

// Longest side, in pixels, at which a photo is decoded for display.
inline constexpr int PREVIEW_MAX_SIDE = 1600;
// The same for a clip's frames, all of which are held while it is shown.
inline constexpr int PREVIEW_CLIP_SIDE = 960;

// Reclassification keys (Qt::Key codes) and the category each assigns.
extern const QHash<int, QString> KEY_CATS;

// What the caller knows about one photo of the review sequence.
struct ReviewInfo {
    QString category;        // empty when the photo has none
    double max_conf = 0.0;
    Detections detections;   // boxes in full-size pixels, EXIF orientation applied
    QString details = {};    // capture time, camera, place in a burst; empty when unknown
    // Boxes under it are hidden until all are asked for (the window's empty threshold).
    double t_empty = T_EMPTY_DEFAULT;
    // Why the photo has its category, as its result brought it.
    Reason verdict_reason = {};
    // Why an Unreadable photo is so, or that a damaged one was sorted by the
    // part read, in words; empty when neither.
    QString unreadable_reason = {};
};

// Why a photo has its category, for the info line: the reason its result
// carries, in words. Empty for a photo without a category or reason.
QString deciding_text(const ReviewInfo &info);

// Answers for a path; std::nullopt when the photo is unknown.
using ReviewInfoFn = std::function<std::optional<ReviewInfo>(const QString &path)>;

// Paints one picture fitted into the widget with detection boxes over it.
class ReviewCanvas : public QWidget {
    Q_OBJECT
public:
    explicit ReviewCanvas(QWidget *parent = nullptr);

    // A null pixmap means "no picture"; orig_w/orig_h is the full size that
    // the boxes' coordinates refer to (0 when unknown: no boxes are drawn).
    void set_image(const QPixmap &pm, int orig_w, int orig_h, const Detections &dets);

    // Boxes under `threshold` are hidden unless all are asked for.
    void set_threshold(double threshold);
    void set_show_all(bool all);
    bool show_all() const { return m_all_boxes; }
    bool box_hidden(int i) const;
    int hidden_count() const;
    // Shown in place of a picture that could not be decoded.
    void set_message(const QString &text);

    // 0 fits the picture into the canvas; otherwise screen pixels per pixel of the full-size photo.
    double zoom() const { return m_zoom; }
    void fit();
    // Zooms by `factor`, keeping the photo point under `anchor` (widget coordinates) in place.
    void zoom_by(double factor, const QPointF &anchor);
    void set_zoom(double zoom, const QPointF &anchor);
    // Moves a zoomed picture by `delta` widget pixels; it never leaves the
    // canvas's middle, so it cannot be lost off screen. Nothing when fitted.
    void pan_by(const QPointF &delta);

    const QPixmap &picture() const { return m_pm; }
    int full_width() const { return m_orig_w; }
    int full_height() const { return m_orig_h; }
    const Detections &detections() const { return m_dets; }

    // Geometry of the current paint, in widget coordinates. image_rect() is
    // empty without a picture; box_rect()/tag_rect() are empty when boxes
    // are not drawn or i is out of range.
    QRectF image_rect() const;
    QRectF box_rect(int i) const;
    QRectF tag_rect(int i) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    // Tag rectangles of every box (null for hidden ones), placed so that none
    // covers another: the stronger detections choose first.
    QList<QRectF> layout_tags() const;
    double fit_scale() const;

    QPixmap m_pm;
    int m_orig_w = 0;
    int m_orig_h = 0;
    Detections m_dets;
    double m_threshold = 0.0;
    bool m_all_boxes = false;
    QString m_message;
    double m_zoom = 0.0;
    QPointF m_pan;
    std::optional<QPointF> m_drag_from;
};

// The review's first size on a screen with `available` room: most of a large
// screen, all of a small one, never below what the info lines need.
QSize review_dialog_size(const QSize &available);
// Where the review's size is remembered in settings.json.
inline const QString REVIEW_SIZE_KEY = QStringLiteral("review_size");

// Modal one-photo-at-a-time review over a fixed sequence of paths. Changes
// nothing itself: reclassifications are reported through sig_reclassified.
class ImageReviewDialog : public QDialog {
    Q_OBJECT
public:
    ImageReviewDialog(const QStringList &paths, int index, ReviewInfoFn info_get,
                      QWidget *parent = nullptr);

    int current_index() const { return m_idx; }
    QString current_path() const;
    ReviewCanvas *review_canvas() const { return m_canvas; }
    QLabel *info_label() const { return m_lbl_info; }

    // Moves by d (wrapping around) and shows the photo there.
    void step(int d);
    // Reports `category` for the photo shown and moves on, not past the last.
    void reclassify(const QString &category);
    // Moves by d among a clip's sampled frames, stopping at either end.
    void step_frame(int d);
    // The clip frame shown (-1 for a photo) and how many there are.
    int current_frame() const { return m_frame_idx; }
    int frame_count() const { return int(m_clip_frames.size()); }

    // The menu of the photo shown (the right button opens it); the caller owns it.
    QMenu *make_context_menu();

signals:
    void sig_reclassified(const QString &path, const QString &category);
    // The photo shown, to open with the default viewer / show in its folder.
    void sig_open_external(const QString &path);
    void sig_show_in_folder(const QString &path);

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void done(int result) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void show_current();
    // The info and key-hint lines of the photo shown.
    void show_info();
    // The clip frame at m_frame_idx with the boxes found on it.
    void show_frame();

    QStringList m_paths;
    int m_idx = -1;
    ReviewInfoFn m_info_get;
    ReviewCanvas *m_canvas = nullptr;
    QLabel *m_lbl_info = nullptr;
    ReviewInfo m_shown_info;
    std::vector<ClipFrame> m_clip_frames;
    cv::Size m_clip_full;
    int m_frame_idx = -1;
};

}  // namespace bw
