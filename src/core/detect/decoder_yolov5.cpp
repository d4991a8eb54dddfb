/*
 * Recognises outputs with three rows per grid cell and turns each row that scores high enough into
 * one candidate box with its best class. recognise() settles the row and class counts once;
 * bad_score() and collect() then step through the flat float array by those counts, so they need
 * data of the same shape.
 */
#include "core/detect/detector.h"
#include "core/detect/output_decoder.h"

namespace bw {

namespace {

// YOLOv5-style exports (MegaDetector v5 among them): 1 x 3*cells x (5 +
// classes), boxes as centre and size in input pixels, objectness, class
// scores; fed R,G,B 0..1.
class Yolov5Decoder : public OutputDecoder {
public:
    QString name() const override { return QStringLiteral("YOLOv5"); }
    int revision() const override { return 1; }
    InputFormat input_format() const override { return {false, true}; }

    std::optional<OutputLayout> recognise(const ModelOutput &output) const override
    {
        const int64_t a = output.shape[1];
        const int64_t b = output.shape[2];
        const int s = output.input_side;
        // Five columns hold the box and objectness, so six is the least with one class; 85 columns
        // mean 80 classes.
        if (b >= 6 && (a == 3 * grid_cells(s) || a == 3 * grid_cells(s, true)))
            return OutputLayout{this, int(b - 5), a, a * b, s};
        return std::nullopt;
    }

    QString expected(int s) const override
    {
        return QStringLiteral("1 x %1 x (5 + classes)").arg(3 * grid_cells(s));
    }

    std::optional<float> bad_score(const float *data, const OutputLayout &layout) const override
    {
        return first_bad_row_score(data, size_t(layout.rows), size_t(layout.classes) + 5, 4);
    }

    void collect(const float *data, const OutputLayout &layout, Candidates &out) const override
    {
        const float pre_conf = float(PRE_NMS_CONF);
        const size_t n_classes = size_t(layout.classes);
        const size_t attrs = n_classes + 5;
        for (size_t r = 0; r < size_t(layout.rows); ++r) {
            // Rows lie end to end: with 80 classes, row 2 starts at float 170.
            const float *p = data + r * attrs;
            // Written as a negated test so that a NaN objectness is dropped too.
            if (!(p[4] >= pre_conf))
                continue;  // no class score can lift it above the floor
            const ClassScore best = best_class_of_row(p, n_classes);
            if (best.score >= pre_conf)
                out.add(best.cls, best.score, p[0], p[1], p[2], p[3]);
        }
    }
};

}  // namespace

const OutputDecoder &yolov5_decoder()
{
    static const Yolov5Decoder decoder;
    return decoder;
}

}  // namespace bw
