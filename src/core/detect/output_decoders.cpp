/*
 * Picks the decoder for a model's output and holds the arithmetic that decoders share.
 * match_layout() offers the output to each family in table order and takes the first layout
 * returned. Candidates then gathers boxes by label, turning model-input coordinates into
 * work-image pixels on the way in.
 */
#include "core/detect/output_decoder.h"

#include "core/verdict/categories.h"
#include "core/detect/detector.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace bw {

// The families, each defined in its own file.
const OutputDecoder &ultralytics_decoder();
const OutputDecoder &yolox_decoder();
const OutputDecoder &yolov5_decoder();

const QList<Family> &output_decoders()
{
    // Ultralytics first: its metadata settles a layout the others could
    // otherwise claim by shape alone.
    static const QList<Family> table = {&ultralytics_decoder(), &yolox_decoder(), &yolov5_decoder()};
    return table;
}

namespace {

QString shape_text(const std::vector<int64_t> &shape)
{
    QStringList parts;
    // A negative size is a symbolic dimension, so {1, -1, 85} reads "1 x ? x 85".
    for (int64_t d : shape)
        parts << (d < 0 ? QStringLiteral("?") : QString::number(d));
    return parts.join(QStringLiteral(" x "));
}

}  // namespace

std::optional<OutputLayout> match_layout(const ModelOutput &output, QString *why)
{
    const std::vector<int64_t> &shape = output.shape;
    const int s = output.input_side;
    const QString found = QStringLiteral("output %1 at input %2").arg(shape_text(shape)).arg(s);
    QString problem;
    // Families are asked only about one image with two positive dimensions, so recognise() can
    // count on that.
    if (shape.size() != 3 || shape[0] != 1 || shape[1] <= 0 || shape[2] <= 0) {
        problem = QStringLiteral("%1: a detector output of one image with three dimensions is needed").arg(found);
    } else {
        QStringList known;
        for (Family family : output_decoders()) {
            if (std::optional<OutputLayout> layout = family->recognise(output))
                return layout;
            known << QStringLiteral("%1: %2").arg(family->name(), family->expected(s));
        }
        problem = QStringLiteral("%1 fits no known layout (%2)").arg(found, known.join(QStringLiteral("; ")));
    }
    if (why)
        *why = problem;
    return std::nullopt;
}

QString family_name(Family family)
{
    return family ? family->name() : QString();
}

int family_revision(Family family)
{
    return family ? family->revision() : 0;
}

InputFormat input_format(Family family)
{
    return family ? family->input_format() : InputFormat{};
}

int64_t grid_cells(int s, bool p6)
{
    int64_t total = 0;
    // The strides ascend, so the break drops only 64. Side 640 gives 80² + 40² + 20² = 8400 cells,
    // and 8500 with `p6`.
    for (int stride : {8, 16, 32, 64}) {
        if (stride == 64 && !p6)
            break;
        total += int64_t(s / stride) * int64_t(s / stride);
    }
    return total;
}

ClassScore best_class_of_row(const float *row, size_t n_classes)
{
    const float obj = row[4];
    // Class 0 is read unconditionally, so `n_classes` must be at least 1. The strict comparison
    // below keeps the first of equal scores.
    ClassScore best{0, obj * row[5]};
    for (size_t c = 1; c < n_classes; ++c) {
        const float v = obj * row[5 + c];
        if (v > best.score)
            best = {int(c), v};
    }
    return best;
}

// The mapping is held by reference and must outlive this object.
Candidates::Candidates(const ClassMapping &mapping, const LetterboxGeometry &geo)
    : m_mapping(mapping)
    , m_left(float(geo.left))
    , m_top(float(geo.top))
    , m_scale(float(geo.scale))
    , m_by_label(size_t(DET_LABELS.size()))
{
}

std::optional<float> first_bad_score(const float *values, size_t n)
{
    // Rounding may carry a product of probabilities a hair past 1.
    constexpr float SLACK = 1e-4f;
    for (size_t i = 0; i < n; ++i) {
        const float v = values[i];
        // Written as a negated range test because NaN fails both comparisons and so counts as bad.
        if (!(v >= -SLACK && v <= 1.0f + SLACK))
            return v;
    }
    return std::nullopt;
}

std::optional<float> first_bad_row_score(const float *data, size_t rows, size_t row_width, size_t first)
{
    for (size_t r = 0; r < rows; ++r) {
        // Both counts are unsigned, so `first` must not exceed `row_width`.
        if (std::optional<float> bad = first_bad_score(data + r * row_width + first, row_width - first))
            return bad;
    }
    return std::nullopt;
}

void Candidates::add(int cls, float score, float cx, float cy, float bw, float bh)
{
    const int label = m_mapping.label_of_class[size_t(cls)];
    if (label == NO_LABEL)
        return;
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(bw) || !std::isfinite(bh))
        throw ModelFault(QStringLiteral("the model gave a box whose position is not a number"));
    // Brings a score within the slack of first_bad_score(), such as 1.00005, back to 1.
    score = std::clamp(score, 0.0f, 1.0f);
    if (m_mapping.coco && cls == COCO_BOAT && score < float(BOAT_MIN_CONF))
        return;
    // With scale 0.5 and left offset 20, a box centred at 120 and 40 wide spans (100 - 20) / 0.5 =
    // 160 to (140 - 20) / 0.5 = 240.
    const Box box{score, (cx - bw / 2.0f - m_left) / m_scale, (cy - bh / 2.0f - m_top) / m_scale,
                  (cx + bw / 2.0f - m_left) / m_scale, (cy + bh / 2.0f - m_top) / m_scale};
    if (m_by_label[size_t(label)].empty())
        m_order.push_back(label);
    m_by_label[size_t(label)].push_back(box);
}

}  // namespace bw
