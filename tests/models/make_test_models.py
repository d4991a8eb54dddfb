#!/usr/bin/env python3
"""Writes tiny ONNX models with the detector's input/output contract.

Each model takes one 1x3xSxS float input and returns a constant output (baked in
here) plus 0 * sum(input), so the runtime really consumes the input while the
test knows every output row exactly. Models land in OUT/<name>/coco-yolox-s.onnx
so that BRUSHWICK_MODELS_DIR=OUT/<name> selects one.

The family models (OUT/families, OUT/refused) add a probe: one score of the
output is the mean of the first input plane times a factor, so a test sees
which colour came first and at what scale.

OUT/reader holds models for the file reader only (weights listed as inputs,
a sparse weight, texts and types of every kind), and OUT/facts.json what
python-onnx's own protobuf parser reads back from every saved model: names,
element types, shapes and metadata, for the reader's tests to compare with.

Usage: make_test_models.py OUT
"""

import json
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


def model(s, out, input_dims=None, probe=None, metadata=None, output_dims=None):
    """Model with input 1x3xSxS (or input_dims) whose first output is `out`.

    probe: (index into out, factor); that element becomes mean(plane 0) * factor.
    metadata: custom key -> text, as the exporters write them.
    output_dims: declared output shape (symbolic names allowed)."""
    dims = input_dims if input_dims is not None else [1, 3, s, s]
    inp = helper.make_tensor_value_info("images", TensorProto.FLOAT, dims)
    outv = helper.make_tensor_value_info("output", TensorProto.FLOAT,
                                         output_dims if output_dims is not None else list(out.shape))
    nodes = [
        helper.make_node("ReduceSum", ["images"], ["total"], keepdims=0),
        helper.make_node("Mul", ["total", "zero"], ["nothing"]),
    ]
    inits = [
        numpy_helper.from_array(np.asarray(out, dtype=np.float32), "rows"),
        numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"),
    ]
    if probe is None:
        nodes.append(helper.make_node("Add", ["rows", "nothing"], ["output"]))
    else:
        index, factor = probe
        mask = np.zeros(out.shape, dtype=np.float32)
        mask[index] = factor
        inits += [
            numpy_helper.from_array(mask, "mask"),
            numpy_helper.from_array(np.array([0], dtype=np.int64), "p_start"),
            numpy_helper.from_array(np.array([1], dtype=np.int64), "p_end"),
            numpy_helper.from_array(np.array([1], dtype=np.int64), "p_axis"),
        ]
        nodes += [
            helper.make_node("Slice", ["images", "p_start", "p_end", "p_axis"], ["plane0"]),
            helper.make_node("ReduceMean", ["plane0"], ["plane0_mean"], keepdims=0),
            helper.make_node("Mul", ["mask", "plane0_mean"], ["probed"]),
            helper.make_node("Add", ["rows", "probed"], ["rows_probed"]),
            helper.make_node("Add", ["rows_probed", "nothing"], ["output"]),
        ]
    graph = helper.make_graph(nodes, "brushwick_test", [inp], [outv], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    m.ir_version = 7
    if metadata:
        helper.set_model_props(m, metadata)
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


# Family models work at 320: grids of 40x40, 20x20 and 10x10 cells.
FS = 320
CELLS = grid_rows(FS)
NAMES_DICT = "{0: 'animal', 1: 'person', 2: 'vehicle'}"


def yolox_probe():
    """YOLOX, 80 COCO classes: a person over the middle half whose score is
    the first plane's mean / 255 (the blue value when fed B,G,R)."""
    out = np.zeros((1, CELLS, COLS), dtype=np.float32)
    r = row_index(FS, 32, 5, 5)
    out[0, r] = row(0.0, 0.0, math.log(5.0), math.log(5.0), 1.0, {})
    return model(FS, out, probe=((0, r, 5), 1.0 / 255.0))


def yolov5_rows(classes):
    return np.zeros((1, 3 * CELLS, 5 + classes), dtype=np.float32)


def yolov5_probe():
    """YOLOv5 layout, classes animal/person/vehicle in a Python dict.

    animal: objectness 0.9, class score = first plane's mean (red, 0..1), box
    (80,80)-(240,240); person 0.8 at (16,16)-(48,48) and a weaker person
    0.5 on it (suppressed); a vehicle at objectness 0.04 (under the floor)."""
    out = yolov5_rows(3)
    out[0, 100] = [160, 160, 160, 160, 0.9, 0, 0, 0]
    out[0, 2000] = [32, 32, 32, 32, 0.8, 0, 1.0, 0]
    out[0, 2001] = [34, 34, 32, 32, 0.5, 0, 1.0, 0]
    out[0, 6299] = [300, 300, 20, 20, 0.04, 0, 0, 1.0]
    return model(FS, out, probe=((0, 100, 5), 1.0),
                 metadata={"stride": "32", "names": NAMES_DICT})


def ultralytics_rows(classes):
    return np.zeros((1, 4 + classes, CELLS), dtype=np.float32)


def ultralytics_probe(symbolic=False, factor=1.0):
    """Ultralytics layout (attribute-major), names as a Python list.

    anchor 0: animal, score = first plane's mean (red, 0..1), box
    (80,80)-(240,240); anchor 5: vehicle 0.75 at (240,16)-(304,80);
    anchor 7: person 0.03 (under the floor)."""
    out = ultralytics_rows(3)
    out[0, :4, 0] = [160, 160, 160, 160]
    out[0, :, 5] = [272, 48, 64, 64, 0, 0, 0.75]
    out[0, :, 7] = [100, 100, 10, 10, 0, 0.03, 0]
    meta = {"author": "Ultralytics", "task": "detect", "stride": "32", "imgsz": "[320, 320]",
            "names": "['animal', 'person', 'vehicle']"}
    dims = None
    if symbolic:
        dims = [1, 7, "anchors"]
    return model(FS, out, probe=((0, 4, 0), factor), metadata=meta, output_dims=dims)


def species(with_names):
    """Ultralytics layout with species names that need a labels file:
    deer 0.9 at (80,80)-(240,240), fox 0.7 at (16,16)-(48,48), hiker 0.6 at
    (272,16)-(304,48), tree 0.95 over everything."""
    out = ultralytics_rows(4)
    out[0, :, 0] = [160, 160, 160, 160, 0.9, 0, 0, 0]
    out[0, :, 1] = [32, 32, 32, 32, 0, 0.7, 0, 0]
    out[0, :, 2] = [288, 32, 32, 32, 0, 0, 0.6, 0]
    out[0, :, 3] = [160, 160, 320, 320, 0, 0, 0, 0.95]
    meta = {"author": "Ultralytics", "imgsz": "[320, 320]"}
    if with_names:
        meta["names"] = "{0: 'deer', 1: 'fox', 2: 'hiker', 3: 'tree'}"
    return model(FS, out, metadata=meta)


# Hostile models: each breaks one assumption of the detector. All but the
# endless ones answer with single_person's rows at 416 unless said otherwise.

def retyped_output(m, elem_type):
    """`m` with its output cast to another element type."""
    g = m.graph
    for node in g.node:
        if "output" in node.output:
            node.output[list(node.output).index("output")] = "output_float"
    g.node.append(helper.make_node("Cast", ["output_float"], ["output"], to=elem_type))
    g.output[0].type.tensor_type.elem_type = elem_type
    onnx.checker.check_model(m)
    return m


def person_rows(s, obj=1.0):
    out = empty_rows(s)
    c = s // 2 // 32
    t = s / 2 / 32 - c
    side = math.log(s / 2 / 32)
    out[0, row_index(s, 32, c, c)] = row(t, t, side, side, obj, {0: 0.8})
    return out


def endless(s, symbolic_output, on_photos_only=False):
    """A Loop without a trip count whose condition stays true: it never ends.

    on_photos_only: the condition is "the input is not one flat colour", so a
    blank image passes and a photo runs for ever."""
    body = helper.make_graph(
        [helper.make_node("Identity", ["cond_in"], ["cond_out"]),
         helper.make_node("Identity", ["x_in"], ["x_out"])],
        "forever",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
         helper.make_tensor_value_info("x_in", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info("x_out", TensorProto.FLOAT, [1])])
    out = person_rows(s)
    dims = ["batch", "rows", "cols"] if symbolic_output else list(out.shape)
    nodes = [
        helper.make_node("ReduceSum", ["images"], ["total"], keepdims=0),
        helper.make_node("Mul", ["total", "zero"], ["nothing"]),
    ]
    cond = "keep_going"
    if on_photos_only:
        nodes += [
            helper.make_node("ReduceMax", ["images"], ["hi"], keepdims=0),
            helper.make_node("ReduceMin", ["images"], ["lo"], keepdims=0),
            helper.make_node("Sub", ["hi", "lo"], ["spread"]),
            helper.make_node("Greater", ["spread", "zero"], ["not_flat"]),
        ]
        cond = "not_flat"
    nodes += [
        helper.make_node("Loop", ["", cond, "x0"], ["x_end"], body=body),
        helper.make_node("Mul", ["x_end", "zero"], ["loop_nothing"]),
        helper.make_node("Add", ["rows", "nothing"], ["rows_used"]),
        helper.make_node("Add", ["rows_used", "loop_nothing"], ["output"]),
    ]
    inits = [
        numpy_helper.from_array(out, "rows"),
        numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"),
        numpy_helper.from_array(np.array(True), "keep_going"),
        numpy_helper.from_array(np.array([1.0], dtype=np.float32), "x0"),
    ]
    graph = helper.make_graph(nodes, "brushwick_endless",
                              [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, s, s])],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, dims)], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    m.ir_version = 7
    onnx.checker.check_model(m)
    return m


def hostile():
    s = 416
    nan_rows = np.full((1, grid_rows(s), COLS), np.nan, dtype=np.float32)
    giant = 2 ** 32 + 640
    ultra = {"author": "Ultralytics", "names": "['animal', 'person', 'vehicle']"}
    return {
        "double-out.onnx": retyped_output(single_person(s), TensorProto.DOUBLE),
        "half-out.onnx": retyped_output(single_person(s), TensorProto.FLOAT16),
        "int-out.onnx": retyped_output(single_person(s), TensorProto.INT64),
        "nan-out.onnx": model(s, nan_rows),
        "score-25.onnx": model(s, person_rows(s, obj=25.0)),
        "score-inf.onnx": model(s, person_rows(s, obj=np.inf)),
        "input-12000.onnx": model(640, empty_rows(640), input_dims=[1, 3, 12000, 12000]),
        "imgsz-40000.onnx": model(FS, ultralytics_rows(3), input_dims=[1, 3, "height", "width"],
                                  metadata=dict(ultra, imgsz="[40000, 40000]")),
        "input-2p32.onnx": model(640, empty_rows(640), input_dims=[1, 3, giant, giant]),
        "endless.onnx": endless(s, False),
        "endless-symbolic.onnx": endless(s, True),
        "endless-on-photos.onnx": endless(s, False, on_photos_only=True),
        # Class score = twice the red plane's mean: 0.89 on a blank grey
        # image, above 1 on a photo mostly redder than R=146.
        "bright-overflow.onnx": ultralytics_probe(factor=2.0),
    }


# Models for the file reader: each shows one way the facts are laid out.

def weights_listed_as_inputs():
    """IR 3, when every weight was a graph input too: only "data" is fed."""
    w = numpy_helper.from_array(np.ones((4, 4), dtype=np.float32), "w")
    b = numpy_helper.from_array(np.zeros((4,), dtype=np.float32), "b")
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["data", "w"], ["mm"]), helper.make_node("Add", ["mm", "b"], ["out"])],
        "weights_listed",
        [helper.make_tensor_value_info("w", TensorProto.FLOAT, [4, 4]),
         helper.make_tensor_value_info("data", TensorProto.FLOAT, ["n", 4]),
         helper.make_tensor_value_info("b", TensorProto.FLOAT, [4])],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, ["n", 4])], [w, b])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 8)], producer_name="old-exporter")
    m.ir_version = 3
    onnx.checker.check_model(m)
    return m


def sparse_weight_listed():
    """A sparse weight that is also listed as an input, beside a dense one that is not."""
    values = numpy_helper.from_array(np.array([1.0, 2.0], dtype=np.float32), "sw")
    indices = numpy_helper.from_array(np.array([0, 5], dtype=np.int64), "sw_indices")
    sparse = helper.make_sparse_tensor(values, indices, [2, 3])
    dense = numpy_helper.from_array(np.ones((2, 3), dtype=np.float32), "dw")
    graph = helper.make_graph(
        [helper.make_node("Add", ["x", "sw"], ["y0"]), helper.make_node("Add", ["y0", "dw"], ["y"])],
        "sparse_listed",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3]),
         helper.make_tensor_value_info("sw", TensorProto.FLOAT, [2, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3])], [dense],
        sparse_initializer=[sparse])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    m.ir_version = 7
    return m


def described():
    """Texts and types of every kind: a non-ASCII name and metadata, a float16
    input without a shape, a dimension that is neither number nor symbol, a
    giant and a negative declared dimension, a sequence output."""
    half = helper.make_tensor_value_info("图像", TensorProto.FLOAT16, None)
    mixed = helper.make_tensor_value_info("mixed", TensorProto.DOUBLE, ["batch", 2 ** 32 + 640, 0, -7, 1])
    mixed.type.tensor_type.shape.dim.add()
    seq = helper.make_tensor_sequence_value_info("boxes", TensorProto.FLOAT, None)
    out = helper.make_tensor_value_info("scores", TensorProto.INT64, [])
    graph = helper.make_graph([helper.make_node("Identity", ["mixed"], ["scores"]),
                               helper.make_node("SequenceEmpty", [], ["boxes"])],
                              "described", [half, mixed], [out, seq])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                          producer_name="pytorch", producer_version="2.1")
    m.ir_version = 8
    helper.set_model_props(m, {"names": "{0: '鹿', 1: 'fox'}", "imgsz": "[1280, 1280]", "": "empty key",
                               "long": "x" * 100000})
    return m


def reader_models():
    return {
        "weights-listed.onnx": weights_listed_as_inputs(),
        "sparse-listed.onnx": sparse_weight_listed(),
        "described.onnx": described(),
    }


def tensor_facts(value_info):
    t = value_info.type
    facts = {"name": value_info.name, "elem_type": 0, "has_shape": False, "dims": [], "params": []}
    if t.WhichOneof("value") != "tensor_type":
        return facts
    facts["elem_type"] = t.tensor_type.elem_type
    if t.tensor_type.HasField("shape"):
        facts["has_shape"] = True
        for d in t.tensor_type.shape.dim:
            kind = d.WhichOneof("value")
            facts["dims"].append(max(d.dim_value, -1) if kind == "dim_value" else -1)
            facts["params"].append(d.dim_param if kind == "dim_param" else "")
    return facts


def file_facts(path):
    """The facts as the protobuf library parses them from the saved file."""
    m = onnx.load(path, load_external_data=False)
    g = m.graph
    weights = {t.name for t in g.initializer} | {s.values.name for s in g.sparse_initializer}
    return {
        "ir_version": m.ir_version,
        "producer": m.producer_name,
        "inputs": [tensor_facts(v) for v in g.input if v.name not in weights],
        "outputs": [tensor_facts(v) for v in g.output],
        "metadata": {p.key: p.value for p in m.metadata_props},
    }


def write_facts(root):
    facts = {}
    for folder, _, files in os.walk(root):
        for f in files:
            if f.endswith(".onnx"):
                path = os.path.join(folder, f)
                facts[os.path.relpath(path, root).replace(os.sep, "/")] = file_facts(path)
    tmp = os.path.join(root, "facts.json.tmp")
    with open(tmp, "w", encoding="utf-8") as out:
        json.dump(facts, out, ensure_ascii=False, indent=1, sort_keys=True)
    os.replace(tmp, os.path.join(root, "facts.json"))


def save(m, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    onnx.save(m, tmp)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    families = {
        "yolox-probe.onnx": yolox_probe(),
        "md5-style.onnx": yolov5_probe(),
        "v8-style.onnx": ultralytics_probe(),
    }
    for name, m in families.items():
        save(m, os.path.join(root, "families", name))
    others = {
        "v8-symbolic.onnx": ultralytics_probe(symbolic=True),
        "species.onnx": species(True),
        "species-unnamed.onnx": species(False),
        "odd-layout.onnx": model(FS, np.zeros((1, 7, 13), dtype=np.float32)),
        "trees-only.onnx": model(FS, ultralytics_rows(2), metadata={"author": "Ultralytics",
                                                                    "names": "['tree', 'rock']"}),
    }
    for name, m in others.items():
        save(m, os.path.join(root, "more", name))
    for name, m in hostile().items():
        save(m, os.path.join(root, "hostile", name))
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
    for name, m in reader_models().items():
        save(m, os.path.join(root, "reader", name))
    write_facts(root)


if __name__ == "__main__":
    main()
