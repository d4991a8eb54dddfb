#include "core/detect/detector.h"
#include "core/detect/output_decoder.h"

namespace bw {

namespace {

// Ultralytics YOLOv8 and later: 1 x (4 + classes) x cells, attribute-major,
// boxes as centre and size in input pixels, no objectness; fed R,G,B 0..1.
class UltralyticsDecoder : public OutputDecoder {
public:
    QString name() const override { return QStringLiteral("YOLOv8+"); }
    int revision() const override { return 1; }
    InputFormat input_format() const override { return {false, true}; }

    std::optional<OutputLayout> recognise(const ModelOutput &output) const override
    {
        const int64_t a = output.shape[1];
        const int64_t b = output.shape[2];
        const int s = output.input_side;
        // Boxes along the last axis when the exporter says so, or when the
        // first axis is far too short to hold one row per grid cell.
        const bool grid = b == grid_cells(s) || b == grid_cells(s, true);
        if (a >= 5 && b > a && (written_by_ultralytics(output) || grid))
            return OutputLayout{this, int(a - 4), b, a * b, s};
        return std::nullopt;
    }

    QString expected(int s) const override { return QStringLiteral("1 x (4 + classes) x %1").arg(grid_cells(s)); }

    std::optional<float> bad_score(const float *data, const OutputLayout &layout) const override
    {
        // Attribute-major: the class scores follow the four box rows.
        return first_bad_score(data + 4 * size_t(layout.rows), size_t(layout.classes) * size_t(layout.rows));
    }

    void collect(const float *data, const OutputLayout &layout, Candidates &out) const override
    {
        const float pre_conf = float(PRE_NMS_CONF);
        const size_t rows = size_t(layout.rows);
        const size_t n_classes = size_t(layout.classes);
        for (size_t r = 0; r < rows; ++r) {
            int best_cls = 0;
            float best = data[4 * rows + r];
            for (size_t c = 1; c < n_classes; ++c) {
                const float v = data[(4 + c) * rows + r];
                if (v > best) {
                    best = v;
                    best_cls = int(c);
                }
            }
            if (!(best >= pre_conf))
                continue;
            out.add(best_cls, best, data[r], data[rows + r], data[2 * rows + r], data[3 * rows + r]);
        }
    }

private:
    static bool written_by_ultralytics(const ModelOutput &output)
    {
        return output.metadata.value(QStringLiteral("author")).contains(QLatin1String("Ultralytics"), Qt::CaseInsensitive)
               || output.metadata.contains(QStringLiteral("imgsz"));
    }
};

}  // namespace

const OutputDecoder &ultralytics_decoder()
{
    static const UltralyticsDecoder decoder;
    return decoder;
}

}  // namespace bw
