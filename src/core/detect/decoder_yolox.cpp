#include "core/detect/detector.h"
#include "core/detect/output_decoder.h"

#include <algorithm>
#include <cmath>

namespace bw {

namespace {

// Official YOLOX exports: 1 x cells x (5 + classes), each row a grid cell's
// offsets and log sizes, objectness, class scores; fed B,G,R 0..255.
class YoloxDecoder : public OutputDecoder {
public:
    QString name() const override { return QStringLiteral("YOLOX"); }
    int revision() const override { return 2; }  // 2: fed B,G,R as the published weights were trained
    InputFormat input_format() const override { return {true, false}; }

    std::optional<OutputLayout> recognise(const ModelOutput &output) const override
    {
        const int64_t a = output.shape[1];
        const int64_t b = output.shape[2];
        if (b >= 6 && a == grid_cells(output.input_side))
            return OutputLayout{this, int(b - 5), a, a * b, output.input_side};
        return std::nullopt;
    }

    QString expected(int s) const override { return QStringLiteral("1 x %1 x (5 + classes)").arg(grid_cells(s)); }

    std::optional<float> bad_score(const float *data, const OutputLayout &layout) const override
    {
        return first_bad_row_score(data, size_t(layout.rows), size_t(layout.classes) + 5, 4);
    }

    void collect(const float *data, const OutputLayout &layout, Candidates &out) const override
    {
        const size_t n_classes = size_t(layout.classes);
        // Rows run through the grids of the strides in turn, each row by row.
        size_t r = 0;
        for (int stride : STRIDES) {
            const int n = layout.input_side / stride;
            for (int gy = 0; gy < n; ++gy) {
                for (int gx = 0; gx < n; ++gx, ++r)
                    add_cell(data + r * (n_classes + 5), n_classes, float(gx), float(gy), float(stride), out);
            }
        }
    }

private:
    // A row's offsets count from its cell; its sizes are logs of strides.
    static void add_cell(const float *p, size_t n_classes, float gx, float gy, float stride, Candidates &out)
    {
        const float pre_conf = float(PRE_NMS_CONF);
        if (!(p[4] >= pre_conf))
            return;  // no class score can lift it above the floor
        const ClassScore best = best_class_of_row(p, n_classes);
        if (!(best.score >= pre_conf))
            return;
        const float tw = std::clamp(p[2], -SIZE_TERM_BOUND, SIZE_TERM_BOUND);
        const float th = std::clamp(p[3], -SIZE_TERM_BOUND, SIZE_TERM_BOUND);
        out.add(best.cls, best.score, (p[0] + gx) * stride, (p[1] + gy) * stride, std::exp(tw) * stride,
                std::exp(th) * stride);
    }
};

}  // namespace

const OutputDecoder &yolox_decoder()
{
    static const YoloxDecoder decoder;
    return decoder;
}

}  // namespace bw
