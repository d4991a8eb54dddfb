#pragma once

#include <vector>

namespace bw {

// An axis-aligned box by its corners, with its score.
struct ScoredBox {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    float score = 0;
};

// Greedy non-maximum suppression: boxes scoring above `score_floor`, highest
// first (equal scores in input order), each kept unless its overlap
// (intersection over union) with a box kept before it exceeds `max_iou`.
// Returns the kept indices in that order. Gives the same answers as OpenCV's
// dnn::NMSBoxes, which the program used before, to the last float.
std::vector<int> nms_keep(const std::vector<ScoredBox> &boxes, float score_floor, float max_iou);

}  // namespace bw
