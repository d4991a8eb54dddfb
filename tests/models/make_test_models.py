#!/usr/bin/env python3
"""Writes tiny ONNX models with the detector's input/output contract.

Each model takes one 1x3xSxS float input and returns a constant output (baked in
here) plus 0 * sum(input), so the runtime really consumes the input while the
test knows every output row exactly. Models land in OUT/<name>/coco-yolox-s.onnx
so that BRUSHWICK_MODELS_DIR=OUT/<name> selects one.

Usage: make_test_models.py OUT
"""

import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
MODEL_FILE = "coco-yolox-s.onnx"
STRIDES = (8, 16, 32)
COLS = 85


def grid_rows(s):
    return sum((s // st) ** 2 for st in STRIDES)


def row_index(s, stride, gx, gy):
    """Output row of grid cell (gx, gy) of the given stride."""
    base = 0
    for st in STRIDES:
        n = s // st
        if st == stride:
            return base + gy * n + gx
        base += n * n
    raise ValueError(stride)


def row(tx, ty, tw, th, obj, scores):
    """One output row; scores maps class index -> class probability."""
    r = np.zeros(COLS, dtype=np.float32)
    r[:5] = [tx, ty, tw, th, obj]
    for cls, p in scores.items():
        r[5 + cls] = p
    return r


def model(s, out, input_dims=None):
    """Model with input 1x3xSxS (or input_dims) whose first output is `out`."""
    dims = input_dims if input_dims is not None else [1, 3, s, s]
    inp = helper.make_tensor_value_info("images", TensorProto.FLOAT, dims)
    outv = helper.make_tensor_value_info("output", TensorProto.FLOAT, list(out.shape))
    nodes = [
        helper.make_node("ReduceSum", ["images"], ["total"], keepdims=0),
        helper.make_node("Mul", ["total", "zero"], ["nothing"]),
        helper.make_node("Add", ["rows", "nothing"], ["output"]),
    ]
    inits = [
        numpy_helper.from_array(np.asarray(out, dtype=np.float32), "rows"),
        numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"),
    ]
    graph = helper.make_graph(nodes, "brushwick_test", [inp], [outv], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    m.ir_version = 7
    onnx.checker.check_model(m)
    return m


def empty_rows(s):
    return np.zeros((1, grid_rows(s), COLS), dtype=np.float32)


LN2 = math.log(2.0)
LN4 = math.log(4.0)


def scene416():
    """Rows for the decoding tests; boxes are given in 416x416 input pixels."""
    s = 416
    out = empty_rows(s)

    def put(stride, gx, gy, r):
        out[0, row_index(s, stride, gx, gy)] = r

    # person 0.9, box (144,144)-(272,272): centre 6.5*32, side 4*32
    put(32, 6, 6, row(0.5, 0.5, LN4, LN4, 1.0, {0: 0.9}))
    # car 0.9, box (56,56)-(120,120)
    put(16, 5, 5, row(0.5, 0.5, LN4, LN4, 1.0, {2: 0.9}))
    # truck 0.8 on the same object, box (58,58)-(122,122): suppressed by the car
    put(8, 11, 11, row(0.25, 0.25, 3 * LN2, 3 * LN2, 1.0, {7: 0.8}))
    # person 0.7 over the car, box (56,56)-(120,120): another label, kept
    put(8, 10, 10, row(1.0, 1.0, 3 * LN2, 3 * LN2, 1.0, {0: 0.7}))
    # boat 0.59, box (16,16)-(48,48): under the boat floor
    put(32, 1, 1, row(0.0, 0.0, 0.0, 0.0, 1.0, {8: 0.59}))
    # boat 0.6 (objectness 0.75 x 0.8), box (336,16)-(368,48)
    put(32, 11, 1, row(0.0, 0.0, 0.0, 0.0, 0.75, {8: 0.8}))
    # dog 0.5 (bird 0.4 also scored), box (96,0)-(128,32): top edge of the input
    put(32, 3, 0, row(0.5, 0.5, 0.0, 0.0, 1.0, {14: 0.4, 16: 0.5}))
    # below the candidate floor: 0.2 x 0.2 = 0.04
    put(32, 8, 8, row(0.5, 0.5, 0.0, 0.0, 0.2, {0: 0.2}))
    # traffic light 0.95: class without a label
    put(32, 9, 9, row(0.5, 0.5, 0.0, 0.0, 1.0, {9: 0.95}))
    # horse 0.65, box (336,336)-(464,464): crosses the right and bottom edges
    put(32, 12, 12, row(0.5, 0.5, LN4, LN4, 1.0, {17: 0.65}))
    # person and car tied at 0.55: the lower class index (person) wins,
    # box (184,352)-(200,368)
    put(8, 24, 45, row(0.0, 0.0, LN2, LN2, 1.0, {0: 0.55, 2: 0.55}))
    return model(s, out)


def single_person(s, input_dims=None):
    """One person 0.8 whose box is the middle half of the input."""
    out = empty_rows(s)
    c = s // 2 // 32
    t = s / 2 / 32 - c  # centre s/2 = (t + c) * 32
    side = math.log(s / 2 / 32)  # exp(side) * 32 = s/2
    out[0, row_index(s, 32, c, c)] = row(t, t, side, side, 1.0, {0: 0.8})
    return model(s, out, input_dims)


def wrong_shapes():
    s = 640
    good = single_person(s)
    rows = numpy_helper.to_array(good.graph.initializer[0])
    return {
        "transposed": model(s, np.ascontiguousarray(rows.transpose(0, 2, 1))),
        "short_rows": model(s, rows[:, :-1, :]),
        "five_cols": model(s, rows[:, :, :5]),
        "batch_two": model(s, np.concatenate([rows, rows], axis=0)),
    }


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    models = {
        "fixed416": single_person(416),
        "fixed640": single_person(640),
        "symbolic": single_person(640, [1, 3, "height", "width"]),
        "scene416": scene416(),
    }
    models.update(wrong_shapes())
    for name, m in models.items():
        folder = os.path.join(root, name)
        os.makedirs(folder, exist_ok=True)
        tmp = os.path.join(folder, MODEL_FILE + ".tmp")
        onnx.save(m, tmp)
        os.replace(tmp, os.path.join(folder, MODEL_FILE))


if __name__ == "__main__":
    main()
