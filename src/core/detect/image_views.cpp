/*
 * Prepares one image for a model and brings the found boxes back: it shrinks the photo, fits it
 * into the square input tensor, maps boxes to image pixels and joins the boxes of several views.
 * letterbox() takes its placement from letterbox_geometry() and returns it, so a caller can undo
 * the same scale and borders. For the closer look, tile_rects() cuts the views, scale_boxes() can
 * shift each tile's boxes into the whole image, and merge_views() expects them already there. The
 * functions share no state.
 */
#include "core/detect/detector.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bw {

namespace {

QString size_text(cv::Size s)
{
    return QStringLiteral("%1 x %2").arg(s.width).arg(s.height);
}

}  // namespace

cv::Size reduced_size(cv::Size image)
{
    const int longer = std::max(image.width, image.height);
    if (longer <= MAX_INFER_SIDE)
        return image;
    // A 4000 x 3000 image gives r = 0.4 and 1600 x 1200. Truncating a thin one, 4000 x 2, gives a
    // height of int(0.8) = 0, which letterbox() refuses.
    const double r = double(MAX_INFER_SIDE) / longer;
    return {int(image.width * r), int(image.height * r)};
}

LetterboxGeometry letterbox_geometry(cv::Size work, int s)
{
    LetterboxGeometry g;
    // The smaller ratio makes both sides fit: 1600 x 1200 into 640 gives min(0.4, 0.533) = 0.4, so
    // nw = 640, nh = 480, left = 0 and top = 80.
    g.scale = std::min(double(s) / work.width, double(s) / work.height);
    // Default rounding mode: halves go to the even neighbour (426.5 -> 426).
    g.nw = std::min(s, int(std::nearbyint(work.width * g.scale)));
    g.nh = std::min(s, int(std::nearbyint(work.height * g.scale)));
    g.left = (s - g.nw) / 2;
    g.top = (s - g.nh) / 2;
    return g;
}

LetterboxGeometry letterbox(const cv::Mat &work, int s, float *tensor, InputFormat format)
{
    CV_Assert(work.type() == CV_8UC3);
    const LetterboxGeometry g = letterbox_geometry(work.size(), s);
    if (g.nw <= 0 || g.nh <= 0) {
        throw std::runtime_error(QStringLiteral("image %1 is too narrow to scale to the detector input")
                                     .arg(size_text(work.size()))
                                     .toStdString());
    }
    // This copies only the Mat header, so without a resize the pixels are read straight from
    // `work`; nothing below writes to them.
    cv::Mat resized = work;
    if (g.nw != work.cols || g.nh != work.rows)
        cv::resize(work, resized, cv::Size(g.nw, g.nh), 0, 0, cv::INTER_LINEAR);

    const size_t plane = size_t(s) * size_t(s);
    // Source byte k (B, G, R) goes to plane dst[k].
    const std::array<size_t, 3> dst = format.bgr ? std::array<size_t, 3>{0, 1, 2} : std::array<size_t, 3>{2, 1, 0};
    const float unit = format.unit_range ? 1.0f / 255.0f : 1.0f;
    float *p0 = tensor + dst[0] * plane;
    float *p1 = tensor + dst[1] * plane;
    float *p2 = tensor + dst[2] * plane;
    // The whole tensor is filled first and the image written over it, so the caller need not clear
    // it. The grey takes the same unit as the pixels: 114, or about 0.447 in the 0..1 range.
    std::fill(tensor, tensor + 3 * plane, float(LETTERBOX_GREY) * unit);
    for (int y = 0; y < g.nh; ++y) {
        const uchar *src = resized.ptr<uchar>(y);
        const size_t base = size_t(g.top + y) * size_t(s) + size_t(g.left);
        for (int x = 0; x < g.nw; ++x) {
            p0[base + size_t(x)] = float(src[3 * x]) * unit;
            p1[base + size_t(x)] = float(src[3 * x + 1]) * unit;
            p2[base + size_t(x)] = float(src[3 * x + 2]) * unit;
        }
    }
    return g;
}

void scale_boxes(Detections &detections, double fx, double fy, cv::Size bound, cv::Point2d offset)
{
    const double w = double(bound.width);
    const double h = double(bound.height);
    for (Detection &d : detections) {
        // The offset is in the view's own pixels, so it is added before scaling. A box wholly
        // outside the bound is not dropped but collapses to zero width or height on its border.
        d.box[0] = std::clamp((d.box[0] + offset.x) * fx, 0.0, w);
        d.box[2] = std::clamp((d.box[2] + offset.x) * fx, 0.0, w);
        d.box[1] = std::clamp((d.box[1] + offset.y) * fy, 0.0, h);
        d.box[3] = std::clamp((d.box[3] + offset.y) * fy, 0.0, h);
    }
}

std::vector<cv::Rect> tile_rects(cv::Size image)
{
    // A 1000 x 500 image gives 600 x 300 tiles at x = 0 or 400 and y = 0 or 200, so neighbours
    // overlap by 200 and 100 pixels.
    const int w = std::max(1, int(std::lround(image.width * TILE_FRACTION)));
    const int h = std::max(1, int(std::lround(image.height * TILE_FRACTION)));
    const int right = image.width - w;
    const int bottom = image.height - h;
    return {{0, 0, w, h}, {right, 0, w, h}, {0, bottom, w, h}, {right, bottom, w, h}};
}

namespace {

double overlap_area(const Detection &a, const Detection &b)
{
    const double w = std::min(a.box[2], b.box[2]) - std::max(a.box[0], b.box[0]);
    const double h = std::min(a.box[3], b.box[3]) - std::max(a.box[1], b.box[1]);
    // Both signs are checked because two negative gaps, from boxes apart in both directions, would
    // multiply to a positive area.
    return w > 0 && h > 0 ? w * h : 0.0;
}

double box_area(const Detection &d)
{
    return std::max(0.0, d.box[2] - d.box[0]) * std::max(0.0, d.box[3] - d.box[1]);
}

// Within this many pixels of an inner view edge a box counts as cut off there.
constexpr double CUT_MARGIN = 2.0;
// A cut-off box covered this much by another box of its label is a part of it.
constexpr double PART_COVERED = 0.5;

bool is_cut(const Detection &d, const cv::Rect &area, cv::Size image)
{
    const auto near = [](double v, int edge) { return std::abs(v - edge) <= CUT_MARGIN; };
    // A view edge that is also the image's edge does not count, as nothing was cut off there. For
    // a tile spanning 0..600 of a 1000 pixel wide image, a box ending at 599 is cut, one starting
    // at 0 is not.
    return (area.x > 0 && near(d.box[0], area.x)) || (area.y > 0 && near(d.box[1], area.y))
           || (area.x + area.width < image.width && near(d.box[2], area.x + area.width))
           || (area.y + area.height < image.height && near(d.box[3], area.y + area.height));
}

}  // namespace

Detections merge_views(const std::vector<Detections> &views, const std::vector<cv::Rect> &areas, cv::Size image)
{
    struct Item {
        const Detection *det;
        bool cut;
    };
    std::vector<Item> items;
    for (size_t v = 0; v < views.size(); ++v) {
        for (const Detection &d : views[v])
            items.push_back({&d, v < areas.size() && is_cut(d, areas[v], image)});
    }
    // Whole boxes claim their object first, so a confident fragment cannot
    // push out the box of the entire animal.
    std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
        if (a.cut != b.cut)
            return !a.cut;
        return a.det->conf > b.det->conf;
    });
    Detections kept;
    for (const Item &item : items) {
        const Detection &d = *item.det;
        const double area = box_area(d);
        bool suppressed = false;
        for (const Detection &k : kept) {
            if (k.label != d.label)
                continue;
            const double inter = overlap_area(d, k);
            const double uni = area + box_area(k) - inter;
            // The second test catches fragments that IoU misses: a cut 40 x 100 box inside a whole
            // 100 x 100 one has an IoU of only 0.4, but is fully covered and so dropped.
            if ((uni > 0 && inter / uni > NMS_IOU) || (item.cut && area > 0 && inter / area >= PART_COVERED)) {
                suppressed = true;
                break;
            }
        }
        if (!suppressed)
            kept.append(d);
    }
    // Cut boxes were added after all whole ones, so the order by confidence has to be restored.
    std::stable_sort(kept.begin(), kept.end(), [](const Detection &a, const Detection &b) { return a.conf > b.conf; });
    return kept;
}

}  // namespace bw
