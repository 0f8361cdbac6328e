#!/usr/bin/python3
"""Writes networks that the model tool must refuse, into DIR:

  four_outputs.onnx  the six-output form of a YOLOv6 network without two of its outputs
  wrong_grid.onnx    a standard export whose top scale has stride 64 (grid 10: 8100 anchors)
  81_classes.onnx    a standard export with 81 classes (1 x 8400 x 86)
  dynamic_size.onnx  a standard export whose input height and width are left open
  classifier.onnx    an image classifier (640 x 640 input, 1000 class probabilities)
  no_sigmoid.onnx    a standard export whose class scores are raw logits (no sigmoid)

The YOLOv6 ones are the generator's tiny size, so that they are written in a second or two.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/yolov6_network"))
import generate_yolov6_network as gen  # noqa: E402


def export(bld, scores, distances):
    head = len(bld.nodes)
    out = gen.single_output_tail(bld, scores, distances)
    bld.nodes[-1].output[0] = "outputs"
    bld.values["outputs"] = bld.values[out]
    model = gen.make_model(bld, ["outputs"], False)
    del bld.nodes[head:]
    return model


def standard(**options):
    return export(*gen.build("tiny", False, 50, 1, **options))


def four_outputs():
    bld, scores, distances = gen.build("tiny", False, 50, 1)
    return gen.make_model(bld, gen.six_outputs(bld, distances)[:2] + scores[:2], False)


def dynamic_size():
    model = standard()
    for info in (model.graph.input[0], model.graph.output[0]):
        dims = info.type.tensor_type.shape.dim
        for k, name in ((2, "height"), (3, "width")) if info is model.graph.input[0] else ((1, "anchors"),):
            dims[k].ClearField("dim_value")
            dims[k].dim_param = name
    return model


def no_sigmoid():
    bld, scores, distances = gen.build("tiny", False, 50, 1)
    logits = []
    for s in scores:  # the sigmoid's input instead of its output
        node = next(n for n in bld.nodes if n.output[0] == s)
        logits.append(node.input[0])
    return export(bld, logits, distances)


def classifier():
    rng = np.random.default_rng(3)
    inits = [numpy_helper.from_array(rng.normal(0, 0.1, (16, 3, 3, 3)).astype(np.float32), "conv.weight"),
             numpy_helper.from_array(rng.normal(0, 0.1, (1000, 16)).astype(np.float32), "fc.weight"),
             numpy_helper.from_array(np.zeros(1000, np.float32), "fc.bias")]
    nodes = [helper.make_node("Conv", ["images", "conv.weight"], ["features"], kernel_shape=[3, 3], strides=[2, 2]),
             helper.make_node("Relu", ["features"], ["relu"]),
             helper.make_node("GlobalAveragePool", ["relu"], ["pooled"]),
             helper.make_node("Flatten", ["pooled"], ["flat"]),
             helper.make_node("Gemm", ["flat", "fc.weight", "fc.bias"], ["logits"], transB=1),
             helper.make_node("Softmax", ["logits"], ["probs"], axis=1)]
    graph = helper.make_graph(nodes, "classifier",
                              [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 640, 640])],
                              [helper.make_tensor_value_info("probs", TensorProto.FLOAT, [1, 1000])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return model


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    networks = {"four_outputs": four_outputs, "wrong_grid": lambda: standard(strides=(8, 16, 64)),
                "81_classes": lambda: standard(classes=81), "dynamic_size": dynamic_size,
                "classifier": classifier, "no_sigmoid": no_sigmoid}
    for name, make in networks.items():
        model = make()
        onnx.checker.check_model(model)
        onnx.save(model, os.path.join(out, name + ".onnx"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
