#!/usr/bin/python3
"""Writes a YOLOv6-architecture detection network with deterministic weights, as an ONNX export
would: the standard single output (1 x 8400 x 85, decoded boxes) and the six-output form.

Architecture (the deployed, fused form: every RepVGG block is one 3x3 convolution + ReLU):
  EfficientRep backbone: stem (stride 2), four stages of a stride-2 RepVGG block and a RepBlock,
    SimSPPF at the end (1x1, three 5x5 max pools, concat, 1x1).
  Rep-PAN neck: top-down (1x1 reduce, 2x2 transposed convolution, concat, RepBlock) twice, then
    bottom-up (3x3 stride-2 convolution, concat, RepBlock) twice.
  Efficient decoupled head per scale: 1x1 stem, a 3x3 class branch and a 3x3 box branch, a 1x1
    class prediction (sigmoid) and a 1x1 box prediction: 4 distances, or with --dfl 4 x 17 bins
    followed by a softmax over the bins and a 1x1 projection convolution (weights 0..16).
  Every convolution but the predictions is followed by ReLU (a trained head's SiLU would change
  neither a shape nor the cost).

Sizes: n (width 0.25, depth 0.33: 4.32 M parameters, 11.0 GFLOPs) and s (width 0.5, depth 0.33:
17.2 M parameters, 43.9 GFLOPs); FLOPs are twice the convolutions' multiply-adds, as YOLOv6 counts
them. The DFL head adds 0.01 M parameters. The weights are random (He initialisation, so
activations keep their scale through the ReLU chain); the prediction layers are calibrated on a
synthetic picture: box distances of about two cells, and one class-score bias that lets about
--candidates anchors pass 0.5 there.

Outputs:
  single (the standard export): "outputs" 1 x 8400 x 85: cx, cy, w, h in input pixels, a column
    of ones (objectness), 80 sigmoid class scores; anchors of the stride-8 grid first.
  six: box distances 1 x 4 x g x g (left, top, right, bottom in grid cells) for g = 80, 40, 20,
    then the class scores 1 x 80 x g x g.
--float16 stores the weights, the input and the output as float16.
"""
import argparse
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

INPUT_SIZE = 640
CLASSES = 80
STRIDES = (8, 16, 32)
REG_MAX = 16
SIZES = {"n": (0.25, 0.33), "s": (0.5, 0.33), "tiny": (0.0625, 0.33)}  # tiny: for tool tests
BACKBONE_CHANNELS = (64, 128, 256, 512, 1024)
BACKBONE_REPEATS = (1, 6, 12, 18, 6)
NECK_CHANNELS = (256, 128, 128, 256, 256, 512)
NECK_REPEATS = (12, 12, 12, 12)


def width(c, factor):
    return int(np.ceil(c * factor / 8) * 8)


def depth(n, factor):
    return max(round(n * factor), 1) if n > 1 else n


def calibration_picture(rng):
    """A picture like the cameras': smooth texture, a few flat saturated squares, 0..1 RGB."""
    coarse = rng.random((3, 20, 20)).astype(np.float32)
    picture = np.repeat(np.repeat(coarse, 32, axis=1), 32, axis=2) * 0.5 + 0.25
    picture += rng.normal(0, 0.05, picture.shape).astype(np.float32)
    for _ in range(8):
        y, x = rng.integers(0, 560, 2)
        picture[:, y:y + 80, x:x + 80] = rng.integers(0, 2, (3, 1, 1))
    return np.clip(picture, 0, 1)[None]


class Builder:
    """Emits ONNX nodes and evaluates them on the calibration picture at the same time."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes, self.inits = [], []
        self.values = {}
        self.params = 0
        self.flops = 0
        self.count = 0

    def name(self, stem):
        self.count += 1
        return f"/{stem}_{self.count}"

    def const(self, stem, array, dtype=np.float32, trainable=False):
        name = self.name(stem)
        array = np.asarray(array, dtype=dtype)
        self.inits.append(numpy_helper.from_array(array, name))
        self.values[name] = array
        if trainable:
            self.params += array.size
        return name

    def node(self, op, inputs, value, stem=None, **attrs):
        out = self.name(stem or op)
        self.nodes.append(helper.make_node(op, inputs, [out], name=out, **attrs))
        self.values[out] = value.astype(np.float32) if value.dtype != np.int64 else value
        return out

    # --- layers ---
    def conv(self, x, cout, k=1, s=1, act=True, weight=None, bias=None, stem="Conv"):
        v = self.values[x]
        cin = v.shape[1]
        if weight is None:
            weight = self.rng.normal(0, np.sqrt(2.0 / (cin * k * k)), (cout, cin, k, k))
        if bias is None:
            bias = self.rng.normal(0, 0.01, cout)
        w = self.const(stem + ".weight", weight, trainable=True)
        b = self.const(stem + ".bias", bias, trainable=True)
        y = conv2d(v, self.values[w], self.values[b], s, k // 2)
        self.flops += 2 * cout * cin * k * k * y.shape[2] * y.shape[3]
        out = self.node("Conv", [x, w, b], y, stem, kernel_shape=[k, k], strides=[s, s], pads=[k // 2] * 4)
        return self.relu(out) if act else out

    def relu(self, x):
        return self.node("Relu", [x], np.maximum(self.values[x], 0))

    def sigmoid(self, x):
        return self.node("Sigmoid", [x], 1 / (1 + np.exp(-self.values[x])))

    def upsample(self, x):
        """A 2x2 stride-2 transposed convolution (the neck's upsampling)."""
        v = self.values[x]
        c = v.shape[1]
        weight = self.rng.normal(0, np.sqrt(2.0 / c), (c, c, 2, 2)).astype(np.float32)
        bias = np.zeros(c, np.float32)
        w = self.const("upsample.weight", weight, trainable=True)
        b = self.const("upsample.bias", bias, trainable=True)
        n, _, h, wd = v.shape
        y = np.einsum("nchw,cokl->nohkwl", v, weight).reshape(n, c, 2 * h, 2 * wd) + bias[None, :, None, None]
        self.flops += 2 * c * c * 4 * h * wd
        return self.node("ConvTranspose", [x, w, b], y, "upsample", kernel_shape=[2, 2], strides=[2, 2])

    def maxpool5(self, x):
        v = self.values[x]
        p = np.pad(v, ((0, 0), (0, 0), (2, 2), (2, 2)), constant_values=-np.inf)
        y = np.lib.stride_tricks.sliding_window_view(p, (5, 5), axis=(2, 3)).max(axis=(4, 5))
        return self.node("MaxPool", [x], y, kernel_shape=[5, 5], strides=[1, 1], pads=[2, 2, 2, 2])

    def concat(self, xs, axis=1):
        return self.node("Concat", xs, np.concatenate([self.values[x] for x in xs], axis=axis), axis=axis)

    def reshape(self, x, shape):
        s = self.const("shape", shape, np.int64)
        return self.node("Reshape", [x, s], self.values[x].reshape(shape))

    def transpose(self, x, perm):
        return self.node("Transpose", [x], self.values[x].transpose(perm), perm=list(perm))

    def binary(self, op, a, b):
        fn = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply}[op]
        return self.node(op, [a, b], fn(self.values[a], self.values[b]))

    def slice_last(self, x, start, end):
        starts = self.const("starts", [start], np.int64)
        ends = self.const("ends", [end], np.int64)
        axes = self.const("axes", [-1], np.int64)
        return self.node("Slice", [x, starts, ends, axes], self.values[x][..., start:end])

    def softmax(self, x, axis):
        v = self.values[x]
        e = np.exp(v - v.max(axis=axis, keepdims=True))
        return self.node("Softmax", [x], e / e.sum(axis=axis, keepdims=True), axis=axis)

    # --- blocks ---
    def rep_block(self, x, cout, n):
        x = self.conv(x, cout, 3)
        for _ in range(n - 1):
            x = self.conv(x, cout, 3)
        return x

    def sppf(self, x, cout):
        hidden = self.values[x].shape[1] // 2
        x = self.conv(x, hidden, 1)
        y1 = self.maxpool5(x)
        y2 = self.maxpool5(y1)
        y3 = self.maxpool5(y2)
        return self.conv(self.concat([x, y1, y2, y3]), cout, 1)


def conv2d(x, w, b, stride, pad):
    n, cin, h, wd = x.shape
    cout, _, k, _ = w.shape
    p = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    windows = np.lib.stride_tricks.sliding_window_view(p, (k, k), axis=(2, 3))[:, :, ::stride, ::stride]
    ho, wo = windows.shape[2], windows.shape[3]
    cols = windows.transpose(0, 2, 3, 1, 4, 5).reshape(n * ho * wo, cin * k * k)
    y = cols @ w.reshape(cout, -1).T.astype(np.float32) + b.astype(np.float32)
    return y.reshape(n, ho, wo, cout).transpose(0, 3, 1, 2)


def build(size, dfl, candidates, seed, classes=CLASSES, strides=STRIDES):
    wf, df = SIZES[size]
    ch = [width(c, wf) for c in BACKBONE_CHANNELS]
    reps = [depth(n, df) for n in BACKBONE_REPEATS]
    nch = [width(c, wf) for c in NECK_CHANNELS]
    nreps = [depth(n, df) for n in NECK_REPEATS]
    bld = Builder(seed)
    bld.values["images"] = calibration_picture(np.random.default_rng(seed + 1))

    # EfficientRep backbone
    x = bld.conv("images", ch[0], 3, 2)
    feats = []
    for i in range(1, 5):
        x = bld.conv(x, ch[i], 3, 2)
        x = bld.rep_block(x, ch[i], reps[i])
        if i == 4:
            x = bld.sppf(x, ch[i])
        feats.append(x)
    c3, c4, c5 = feats[1], feats[2], feats[3]

    # Rep-PAN neck
    fpn0 = bld.conv(c5, nch[0], 1)
    f_out0 = bld.rep_block(bld.concat([bld.upsample(fpn0), c4]), nch[0], nreps[0])
    fpn1 = bld.conv(f_out0, nch[1], 1)
    p3 = bld.rep_block(bld.concat([bld.upsample(fpn1), c3]), nch[1], nreps[1])
    n3 = bld.rep_block(bld.concat([bld.conv(p3, nch[2], 3, 2), fpn1]), nch[3], nreps[2])
    n4 = bld.rep_block(bld.concat([bld.conv(n3, nch[4], 3, 2), fpn0]), nch[5], nreps[3])

    levels = [p3, n3, n4]
    if strides[-1] == 64:  # a deliberately wrong top scale, for the tool's tests
        levels[2] = bld.conv(n4, nch[5], 3, 2)

    # Efficient decoupled head: features first, so the predictions can be calibrated together.
    branches = []
    for level in levels:
        c = bld.values[level].shape[1]
        stem = bld.conv(level, c, 1)
        branches.append((bld.conv(stem, c, 3), bld.conv(stem, c, 3)))

    # Class predictions: random weights scaled to unit logit spread, one bias for every class.
    cls_weights, logits = [], []
    for cls_feat, _ in branches:
        f = bld.values[cls_feat]
        w = bld.rng.normal(0, 1, (classes, f.shape[1], 1, 1))
        raw = conv2d(f, w, np.zeros(classes), 1, 0)
        w /= raw.std() + 1e-6
        cls_weights.append(w)
        logits.append((raw / (raw.std() + 1e-6)).max(axis=1).ravel())
    best = np.sort(np.concatenate(logits))[::-1]
    bias = -0.5 * (best[candidates - 1] + best[candidates])
    scores, distances = [], []
    for (cls_feat, reg_feat), w in zip(branches, cls_weights):
        scores.append(bld.sigmoid(bld.conv(cls_feat, classes, 1, act=False, weight=w, bias=np.full(classes, bias))))
        distances.append(box_prediction(bld, reg_feat, dfl))

    return bld, scores, distances


def box_prediction(bld, feat, dfl):
    """Distances (left, top, right, bottom; grid cells) of about two cells, 1 x 4 x g x g."""
    f = bld.values[feat]
    g = f.shape[2]
    if not dfl:
        w = bld.rng.normal(0, 1, (4, f.shape[1], 1, 1))
        raw = conv2d(f, w, np.zeros(4), 1, 0)
        w *= 0.4 / (raw.std() + 1e-6)
        return bld.conv(feat, 4, 1, act=False, weight=w, bias=np.full(4, 2.0))
    bins = REG_MAX + 1
    w = bld.rng.normal(0, 1, (4 * bins, f.shape[1], 1, 1))
    raw = conv2d(f, w, np.zeros(4 * bins), 1, 0)
    w *= 0.7 / (raw.std() + 1e-6)
    prior = np.tile(-0.5 * (np.arange(bins) - 2.0) ** 2, 4)  # bins near 2 cells most likely
    pred = bld.conv(feat, 4 * bins, 1, act=False, weight=w, bias=prior)
    x = bld.reshape(pred, [1, 4, bins, g * g])
    x = bld.transpose(x, (0, 2, 1, 3))
    x = bld.softmax(x, 1)
    proj = np.arange(bins, dtype=np.float32).reshape(1, bins, 1, 1)
    return bld.conv(x, 1, 1, act=False, weight=proj, bias=np.zeros(1), stem="proj_conv")


def anchors(scales):
    points, strides = [], []
    for s in scales:
        g = INPUT_SIZE // s
        ys, xs = np.meshgrid(np.arange(g) + 0.5, np.arange(g) + 0.5, indexing="ij")
        points.append(np.stack([xs.ravel(), ys.ravel()], -1))
        strides.append(np.full((g * g, 1), s))
    return np.concatenate(points)[None], np.concatenate(strides)[None]


def single_output_tail(bld, scores, distances):
    """The decode tail of the standard export: boxes in pixels, ones, scores -> 1 x 8400 x 85."""
    flat_cls, flat_reg, scales = [], [], []
    for sc, dist in zip(scores, distances):
        classes, g = bld.values[sc].shape[1:3]
        scales.append(INPUT_SIZE // g)
        flat_cls.append(bld.reshape(sc, [1, classes, g * g]))
        flat_reg.append(bld.reshape(dist, [1, 4, g * g]))
    cls = bld.transpose(bld.concat(flat_cls, axis=2), (0, 2, 1))
    reg = bld.transpose(bld.concat(flat_reg, axis=2), (0, 2, 1))
    points, strides = anchors(scales)
    anchor = bld.const("anchor_points", points)
    stride = bld.const("stride_tensor", np.repeat(strides, 2, axis=2))
    x1y1 = bld.binary("Sub", anchor, bld.slice_last(reg, 0, 2))
    x2y2 = bld.binary("Add", anchor, bld.slice_last(reg, 2, 4))
    centre = bld.binary("Mul", bld.binary("Add", x1y1, x2y2), bld.const("half", np.full(1, 0.5)))
    size = bld.binary("Sub", x2y2, x1y1)
    centre = bld.binary("Mul", centre, stride)
    size = bld.binary("Mul", size, stride)
    ones = bld.const("objectness", np.ones((1, points.shape[1], 1)))
    return bld.concat([centre, size, ones, cls], axis=2)


def six_outputs(bld, distances):
    out = []
    for dist in distances:
        v = bld.values[dist]
        g = int(round(np.sqrt(v.size // 4)))
        out.append(dist if v.shape == (1, 4, g, g) else bld.reshape(dist, [1, 4, g, g]))
    return out


def make_model(bld, output_names, float16):
    elem = TensorProto.FLOAT16 if float16 else TensorProto.FLOAT
    outputs = [helper.make_tensor_value_info(n, elem, list(bld.values[n].shape)) for n in output_names]
    used = {i for node in bld.nodes for i in node.input}
    inits = [t for t in bld.inits if t.name in used]
    if float16:
        inits = [numpy_helper.from_array(numpy_helper.to_array(t).astype(np.float16), t.name)
                 if t.data_type == TensorProto.FLOAT else t for t in inits]
    graph = helper.make_graph(
        bld.nodes, "yolov6",
        [helper.make_tensor_value_info("images", elem, [1, 3, INPUT_SIZE, INPUT_SIZE])], outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="visicam")
    model.ir_version = 7
    prune(model)
    onnx.checker.check_model(model)
    return model


def prune(model):
    """Drops the nodes and weights the outputs do not need."""
    needed = {o.name for o in model.graph.output}
    keep = []
    for node in reversed(model.graph.node):
        if any(o in needed for o in node.output):
            keep.append(node)
            needed.update(node.input)
    del model.graph.node[:]
    model.graph.node.extend(reversed(keep))
    inits = [t for t in model.graph.initializer if t.name in needed]
    del model.graph.initializer[:]
    model.graph.initializer.extend(inits)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=sorted(SIZES), default="n")
    parser.add_argument("--dfl", action="store_true", help="box head with 17 bins per side")
    parser.add_argument("--float16", action="store_true", help="float16 weights, input and output")
    parser.add_argument("--seed", type=int, default=6)
    parser.add_argument("--candidates", type=int, default=300,
                        help="anchors whose best class score passes 0.5 on the calibration picture")
    parser.add_argument("--single", help="write the standard single-output export here")
    parser.add_argument("--six", help="write the six-output form here")
    args = parser.parse_args()
    if not args.single and not args.six:
        parser.error("give --single FILE and/or --six FILE")
    bld, scores, distances = build(args.size, args.dfl, args.candidates, args.seed)
    head = len(bld.nodes)
    if args.six:
        six = six_outputs(bld, distances) + scores
        onnx.save(make_model(bld, six, args.float16), args.six)
    del bld.nodes[head:]
    if args.single:
        out = single_output_tail(bld, scores, distances)
        bld.nodes[-1].output[0] = "outputs"
        bld.values["outputs"] = bld.values[out]
        onnx.save(make_model(bld, ["outputs"], args.float16), args.single)
    print(f"yolov6{args.size}{' dfl' if args.dfl else ''}{' float16' if args.float16 else ''}: "
          f"{bld.params / 1e6:.2f} M parameters, {bld.flops / 1e9:.2f} GFLOPs "
          f"(2 x multiply-adds of the convolutions), seed {args.seed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
