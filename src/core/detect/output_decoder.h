#pragma once

// Detector families. Each family reads one layout of a model's output and is
// an OutputDecoder in a file of its own (decoder_*.cpp); the table in
// output_decoders.cpp lists them, and the first that recognises a model's
// output reads it. Nothing here needs the runtime, so the rules are testable
// on plain values.

#include "core/detect/model_family.h"

#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace bw {

class OutputDecoder;
// A family is the decoder that reads it; null for none.
using Family = const OutputDecoder *;

struct InputFormat {
    bool bgr = false;         // planes B,G,R instead of R,G,B
    bool unit_range = false;  // values 0..1 instead of 0..255
};

// Where the resized work image lies in the square model input.
struct LetterboxGeometry {
    double scale = 1.0;  // work image -> model input
    int nw = 0;          // resized width and height
    int nh = 0;
    int left = 0;        // offset of the resized image in the square input
    int top = 0;
};

// What a model file shows of its output before any photo is run.
struct ModelOutput {
    std::vector<int64_t> shape;        // the first output, batch included
    int input_side = 0;                // of the square input
    QHash<QString, QString> metadata;  // the file's custom metadata
};

// How one model's output is read, as its family recognised it.
struct OutputLayout {
    Family family = nullptr;
    int classes = 0;
    int64_t rows = 0;    // candidate boxes per image
    int64_t values = 0;  // floats per image
    int input_side = 0;
};

// Boxes above the candidate floor in work-image pixels, grouped by label,
// labels in order of first occurrence. A family hands in each box as it finds
// it in the model input; the letterbox is undone here, once for all families.
class Candidates {
public:
    struct Box {
        float score;
        float x1, y1, x2, y2;
    };

    Candidates(const ClassMapping &mapping, const LetterboxGeometry &geo);

    // A box by its centre and size in the model input; throws ModelFault for
    // a coordinate that is not a finite number.
    void add(int cls, float score, float cx, float cy, float bw, float bh);

    const std::vector<int> &labels() const { return m_order; }
    const std::vector<Box> &of(int label) const { return m_by_label[size_t(label)]; }

private:
    const ClassMapping &m_mapping;
    const float m_left;
    const float m_top;
    const float m_scale;
    std::vector<std::vector<Box>> m_by_label;
    std::vector<int> m_order;
};

class OutputDecoder {
public:
    virtual ~OutputDecoder() = default;
    // "YOLOX", "YOLOv5", "YOLOv8+": shown to users and part of the cache's
    // model identity.
    virtual QString name() const = 0;
    // Bumped whenever the family's pre-processing or decoding changes its results.
    virtual int revision() const = 0;
    virtual InputFormat input_format() const = 0;
    // The layout when this family reads `output`, else nothing.
    virtual std::optional<OutputLayout> recognise(const ModelOutput &output) const = 0;
    // The layout it reads at input side s, for the message that refuses a model.
    virtual QString expected(int s) const = 0;
    // Hands the boxes of one image's output (layout.values floats) that reach
    // PRE_NMS_CONF to `out`.
    virtual void collect(const float *data, const OutputLayout &layout, Candidates &out) const = 0;
    // The first score of one image's output that is no probability (NaN,
    // infinite, outside 0..1), else nothing. Such an output is a model fault:
    // read as it is, it would file the photo wrongly.
    virtual std::optional<float> bad_score(const float *data, const OutputLayout &layout) const = 0;
};

// The first of `n` values that is no probability, else nothing.
std::optional<float> first_bad_score(const float *values, size_t n);
// The same for the scores of row-major rows: per row of `row_width` values,
// those from column `first` on.
std::optional<float> first_bad_row_score(const float *data, size_t rows, size_t row_width, size_t first);

// For families whose rows hold box, objectness and class scores: the row's
// best class and its score (objectness x class score); the first of equals.
struct ClassScore {
    int cls = 0;
    float score = 0.0f;
};
ClassScore best_class_of_row(const float *row, size_t n_classes);

// The families in the order they are asked.
const QList<Family> &output_decoders();

// The layout of the first family that recognises `output`; otherwise
// nothing, and `why` names what was found and what each family reads.
std::optional<OutputLayout> match_layout(const ModelOutput &output, QString *why);

// For callers that hold a family that may be null.
QString family_name(Family family);
int family_revision(Family family);
InputFormat input_format(Family family);

// Cells of the grids for strides 8, 16, 32 (and 64 when `p6`) at input side s.
int64_t grid_cells(int s, bool p6 = false);

}  // namespace bw
