#!/usr/bin/python3
"""Writes the reference detector: an ONNX network whose weights are set by hand so that it finds
the synthetic scene's objects (tools/scene_objects.json) exactly.

Input "images": 1 x 3 x 640 x 640 float, RGB in 0..1, channel-major.
Outputs, in this order: box distances 4 x g x g for g = 80, 40, 20 ("dfl80", "dfl40", "dfl20"),
then class scores 80 x g x g ("cls80", "cls40", "cls20"); distances in grid cells (left, top,
right, bottom from the cell centre), scores as probabilities.

How it finds an object: the objects are squares of one saturated colour whose sides span an odd
number n of grid cells and whose centres are cell centres, so they cover whole cells.
  1. Average each cell of the stride's grid (AveragePool): a covered cell has the object's colour.
  2. Per object colour, a 1x1 convolution measures the distance of the cell colour from it
     (sum over channels of |x - colour|, linear because the colour is 0 or 1 per channel) and
     maps it to a match in 0..1 (Clip): 1 up to MATCH_FULL, 0 from MATCH_NONE on. Dark green
     (the converted zero rows below the picture), greys and browns are >= 0.45 away.
  3. An n x n box sum of the matches counts n*n only in the cell under the object's centre; a
     neighbouring cell counts at most n*(n-1). A sigmoid centred between the two gives a score
     near 1 at the centre and well below 0.5 everywhere else.
  4. The distances are constant n/2 cells, the box of every object found.
The other two scales never fire (scores 0, distances 0).
"""
import argparse
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

INPUT_SIZE = 640
CLASSES = 80
STRIDES = (8, 16, 32)
MATCH_FULL = 0.15  # colour distance still counted as a full match (conversion rounding)
MATCH_NONE = 0.30  # colour distance from which a cell does not match at all
CENTRE_MARGIN = 5.0  # sigmoid input at the centre cell (+) and at its neighbours (-)


def load_objects(path):
    with open(path, encoding="utf-8") as f:
        scene = json.load(f)
    stride = int(scene["grid_stride"])
    size = int(scene["object_size"])
    if stride not in STRIDES or size % stride or (size // stride) % 2 == 0:
        raise ValueError(f"{path}: objects must span an odd number of cells of a grid of stride 8, 16 or 32")
    objects = scene["objects"]
    classes = [int(o["class"]) for o in objects]
    colours = [tuple(int(c) for c in o["rgb"]) for o in objects]
    if not objects or any(not 0 <= c < CLASSES for c in classes) or len(set(classes)) != len(classes):
        raise ValueError(f"{path}: object classes must be distinct ids 0..79")
    if any(len(rgb) != 3 or any(c not in (0, 255) for c in rgb) for rgb in colours) or len(set(colours)) != len(colours):
        raise ValueError(f"{path}: object colours must be distinct saturated RGB triples (0 or 255)")
    return stride, size // stride, classes, [np.array(rgb, dtype=np.float32) / 255.0 for rgb in colours]


def build(stride, cells, classes, colours):
    nodes, inits = [], []

    def const(name, array):
        inits.append(numpy_helper.from_array(np.asarray(array, dtype=np.float32), name))
        return name

    def node(op, inputs, output, **attrs):
        if op == "Conv":  # OpenCV DNN wants the kernel shape spelled out
            attrs.setdefault("kernel_shape", [1, 1])
        nodes.append(helper.make_node(op, inputs, [output], name=output, **attrs))
        return output

    pooled = {
        s: node("AveragePool", ["images"], f"cells{s}", kernel_shape=[s, s], strides=[s, s]) for s in STRIDES
    }
    dfl, cls = {}, {}
    for s in STRIDES:
        if s == stride:
            continue
        dfl[s] = node("Conv", [pooled[s], const(f"dfl{s}_w", np.zeros((4, 3, 1, 1))), const(f"dfl{s}_b", np.zeros(4))], f"dfl{INPUT_SIZE // s}")
        cls[s] = node("Conv", [pooled[s], const(f"cls{s}_w", np.zeros((CLASSES, 3, 1, 1))), const(f"cls{s}_b", np.zeros(CLASSES))], f"cls{INPUT_SIZE // s}")

    k = len(colours)
    # Distance of a cell colour x from colour t: sum_c (t_c ? 1 - x_c : x_c) = w . x + b.
    w = np.stack([np.where(t > 0.5, -1.0, 1.0) for t in colours])
    b = np.array([float((t > 0.5).sum()) for t in colours])
    scale = 1.0 / (MATCH_NONE - MATCH_FULL)
    match_w = (-w * scale).reshape(k, 3, 1, 1)
    match_b = (MATCH_NONE - b) * scale
    raw = node("Conv", [pooled[stride], const("match_w", match_w), const("match_b", match_b)], "match_raw")
    # Opset 10's Clip (bounds as attributes): OpenCV DNN 4.6 reads no bounds given as inputs.
    match = node("Clip", [raw], "match", min=0.0, max=1.0)
    # Box sum scaled so that n*n -> +margin and n*(n-1) -> -margin.
    slope = 2.0 * CENTRE_MARGIN / cells
    centre = cells * cells - cells / 2.0
    count_w = np.full((k, 1, cells, cells), slope)
    count_b = np.full(k, -slope * centre)
    logit = node("Conv", [match, const("count_w", count_w), const("count_b", count_b)], "centre_logit",
                 group=k, pads=[cells // 2] * 4, kernel_shape=[cells, cells])
    scatter_w = np.zeros((CLASSES, k, 1, 1))
    scatter_b = np.full(CLASSES, -30.0)  # classes without an object: sigmoid ~ 1e-13
    for i, c in enumerate(classes):
        scatter_w[c, i, 0, 0] = 1.0
        scatter_b[c] = 0.0
    class_logit = node("Conv", [logit, const("scatter_w", scatter_w), const("scatter_b", scatter_b)], "class_logit")
    cls[stride] = node("Sigmoid", [class_logit], f"cls{INPUT_SIZE // stride}")
    dfl[stride] = node("Conv", [pooled[stride], const("box_w", np.zeros((4, 3, 1, 1))), const("box_b", np.full(4, cells / 2.0))], f"dfl{INPUT_SIZE // stride}")

    def out(name, channels, s):
        g = INPUT_SIZE // s
        return helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, channels, g, g])

    outputs = [out(dfl[s], 4, s) for s in STRIDES] + [out(cls[s], CLASSES, s) for s in STRIDES]
    graph = helper.make_graph(
        nodes, "visicam_reference_detector",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, INPUT_SIZE, INPUT_SIZE])],
        outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 10)], producer_name="visicam")
    model.ir_version = 5
    onnx.checker.check_model(model)
    return model


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objects", required=True, help="scene object definitions (scene_objects.json)")
    parser.add_argument("--output", required=True, help="ONNX file to write")
    args = parser.parse_args()
    try:
        model = build(*load_objects(args.objects))
    except (OSError, ValueError, KeyError, TypeError) as e:
        print(f"generate_reference_detector: {e}", file=sys.stderr)
        return 1
    onnx.save(model, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
