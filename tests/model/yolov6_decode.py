#!/usr/bin/python3
"""Runs a standard single-output YOLOv6 export with OpenCV DNN on one network input and decodes
its 1 x 8400 x 85 output independently of the application:

  yolov6_decode.py NETWORK.onnx INPUT.bin

INPUT.bin: 1 x 3 x 640 x 640 float32 (the application's preprocess_output.bin). Prints a JSON
list of the detections, in anchor order: [class, cx, cy, w, h, confidence] with confidence =
class score x objectness above 0.5 (best class, the first on ties) after class-aware suppression
at IoU 0.5 with the application's rule for boxes inside boxes (postproc/box.h). A float16 network is first turned into float32 here,
value by value, since OpenCV DNN runs no float16 graphs.
"""
import json
import sys
import tempfile

import cv2
import numpy as np
import onnx
from onnx import TensorProto, numpy_helper


def as_float32(model):
    for i, t in enumerate(model.graph.initializer):
        if t.data_type == TensorProto.FLOAT16:
            model.graph.initializer[i].CopyFrom(numpy_helper.from_array(numpy_helper.to_array(t).astype(np.float32), t.name))
    for info in list(model.graph.input) + list(model.graph.output):
        if info.type.tensor_type.elem_type == TensorProto.FLOAT16:
            info.type.tensor_type.elem_type = TensorProto.FLOAT
    return model


def duplicate(a, b):
    """The suppression rule of postproc/box.h: IoU above 0.5, or boxes that share area and one of
    which lies inside the other (up to one square pixel)."""
    ax0, ay0, ax1, ay1 = a[0] - a[2] / 2, a[1] - a[3] / 2, a[0] + a[2] / 2, a[1] + a[3] / 2
    bx0, by0, bx1, by1 = b[0] - b[2] / 2, b[1] - b[3] / 2, b[0] + b[2] / 2, b[1] + b[3] / 2
    iw, ih = min(ax1, bx1) - max(ax0, bx0), min(ay1, by1) - max(ay0, by0)
    inter = iw * ih if iw >= 0 and ih >= 0 else 0.0
    area_a, area_b = a[2] * a[3], b[2] * b[3]
    contained = inter > 0 and (inter >= area_a - 1 or inter >= area_b - 1)
    return inter / (area_a + area_b - inter) > 0.5 or contained


def decode(table):
    """Per anchor the best class (first on ties) when above 0.5, in anchor order; then each
    entry against every later one of its class, in list order: of a duplicate pair the lower
    confidence loses (the later one on ties), and an entry that lost compares no further."""
    conf = table[:, 5:] * table[:, 4:5]
    cls = conf.argmax(axis=1)
    best = conf[np.arange(len(conf)), cls]
    keep = [int(k) for k in np.nonzero(best > 0.5)[0]]
    alive = {k: True for k in keep}
    boxes = table[:, :4].astype(np.float64)
    for n, i in enumerate(keep):
        if not alive[i]:
            continue
        for j in keep[n + 1:]:
            if not alive[j] or cls[j] != cls[i] or not duplicate(boxes[i], boxes[j]):
                continue
            if best[j] < best[i]:
                alive[j] = False
            else:
                alive[i] = False
                break
    return [[int(cls[k])] + [float(v) for v in table[k, :4]] + [float(best[k])] for k in keep if alive[k]]


def main():
    model = as_float32(onnx.load(sys.argv[1]))
    picture = np.fromfile(sys.argv[2], dtype=np.float32).reshape(1, 3, 640, 640)
    with tempfile.NamedTemporaryFile(suffix=".onnx") as f:
        onnx.save(model, f.name)
        net = cv2.dnn.readNetFromONNX(f.name)
    net.setInput(picture)
    table = net.forward()[0]
    print(json.dumps(decode(table)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
