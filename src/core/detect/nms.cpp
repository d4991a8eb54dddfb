#include "core/detect/nms.h"

#include <algorithm>
#include <limits>

namespace bw {

namespace {

// Corner, width and height in doubles, the width taken as a float difference,
// as the boxes were handed to OpenCV.
struct Rect {
    double x, y, w, h;
    bool empty() const { return w <= 0 || h <= 0; }
    double area() const { return w * h; }
};

Rect rect_of(const ScoredBox &b)
{
    return {double(b.x1), double(b.y1), double(b.x2 - b.x1), double(b.y2 - b.y1)};
}

// Rounding as in OpenCV's Rect intersection, so that boxes at the threshold
// fall on the same side.
double intersection_area(const Rect &a, const Rect &b)
{
    if (a.empty() || b.empty())
        return 0.0;
    const Rect &x_lo = a.x < b.x ? a : b;
    const Rect &x_hi = a.x < b.x ? b : a;
    const Rect &y_lo = a.y < b.y ? a : b;
    const Rect &y_hi = a.y < b.y ? b : a;
    if ((x_lo.x < 0 && x_lo.x + x_lo.w < x_hi.x) || (y_lo.y < 0 && y_lo.y + y_lo.h < y_hi.y))
        return 0.0;
    const double w = std::min(x_lo.w - (x_hi.x - x_lo.x), x_hi.w);
    const double h = std::min(y_lo.h - (y_hi.y - y_lo.y), y_hi.h);
    return (w <= 0 || h <= 0) ? 0.0 : w * h;
}

// Intersection over union; two boxes without area count as one and the same.
float overlap(const ScoredBox &box, const ScoredBox &kept)
{
    const Rect a = rect_of(box);
    const Rect b = rect_of(kept);
    const double aa = a.area();
    const double ab = b.area();
    if (aa + ab <= std::numeric_limits<double>::epsilon())
        return 1.f;
    const double inter = intersection_area(a, b);
    return 1.f - float(1.0 - inter / (aa + ab - inter));
}

}  // namespace

std::vector<int> nms_keep(const std::vector<ScoredBox> &boxes, float score_floor, float max_iou)
{
    std::vector<int> order;
    for (int i = 0; i < int(boxes.size()); ++i) {
        if (boxes[size_t(i)].score > score_floor)
            order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return boxes[size_t(a)].score > boxes[size_t(b)].score; });
    std::vector<int> keep;
    for (const int i : order) {
        const bool clear = std::all_of(keep.begin(), keep.end(), [&](int k) {
            return overlap(boxes[size_t(i)], boxes[size_t(k)]) <= max_iou;
        });
        if (clear)
            keep.push_back(i);
    }
    return keep;
}

}  // namespace bw
