"""Writes a tiny NeMo-style TDT transducer (random weights) that sherpa-onnx loads like
Parakeet: encoder.int8.onnx, decoder.int8.onnx, joiner.int8.onnx, tokens.txt."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FEAT, ENC, HIDDEN, VOCAB, DURATIONS, SUB = 80, 16, 8, 6, 5, 8
rng = np.random.default_rng(42)


def save(graph, path, meta=None):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    for key, value in (meta or {}).items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def encoder(path):
    nodes = [
        helper.make_node("Conv", ["audio_signal", "w"], ["outputs"], strides=[SUB], kernel_shape=[SUB]),
        helper.make_node("Div", ["length", "sub"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", FEAT, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["N"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", ENC, "T2"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["N"])],
        [const("w", rng.normal(0, 0.5, (ENC, FEAT, SUB)).astype(np.float32)), const("sub", np.array(SUB, np.int64))])
    save(graph, path, {"vocab_size": VOCAB, "subsampling_factor": SUB, "normalize_type": "per_feature",
                       "pred_rnn_layers": 1, "pred_hidden": HIDDEN, "feat_dim": FEAT, "url": "tiny-tdt-test"})


def decoder(path):
    nodes = [
        helper.make_node("Gather", ["embedding", "targets"], ["embedded"]),          # (1, 1, H)
        helper.make_node("Transpose", ["embedded"], ["outputs"], perm=[0, 2, 1]),    # (1, H, 1)
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        helper.make_node("Identity", ["states.1"], ["states"]),
        helper.make_node("Identity", ["onnx::Slice_3"], ["cells"]),
    ]
    graph = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("states.1", TensorProto.FLOAT, [1, 1, HIDDEN]),
         helper.make_tensor_value_info("onnx::Slice_3", TensorProto.FLOAT, [1, 1, HIDDEN])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, HIDDEN, 1]),
         helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("states", TensorProto.FLOAT, [1, 1, HIDDEN]),
         helper.make_tensor_value_info("cells", TensorProto.FLOAT, [1, 1, HIDDEN])],
        [const("embedding", rng.normal(0, 1, (VOCAB + 1, HIDDEN)).astype(np.float32))])
    save(graph, path)


def joiner(path):
    out = VOCAB + 1 + DURATIONS
    nodes = [
        helper.make_node("Transpose", ["encoder_outputs"], ["e"], perm=[0, 2, 1]),
        helper.make_node("Transpose", ["decoder_outputs"], ["d"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["e", "we"], ["le"]),
        helper.make_node("MatMul", ["d", "wd"], ["ld"]),
        helper.make_node("Add", ["le", "ld"], ["sum"]),
        helper.make_node("Add", ["sum", "bias"], ["logits"]),
        helper.make_node("Reshape", ["logits", "shape"], ["outputs"]),
    ]
    graph = helper.make_graph(
        nodes, "joiner",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, ENC, 1]),
         helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT, [1, HIDDEN, 1])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, out])],
        [const("we", rng.normal(0, 1, (ENC, out)).astype(np.float32)),
         const("wd", rng.normal(0, 1, (HIDDEN, out)).astype(np.float32)),
         const("bias", np.zeros(out, np.float32)),
         const("shape", np.array([1, 1, 1, out], np.int64))])
    save(graph, path)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    encoder(os.path.join(folder, "encoder.int8.onnx"))
    decoder(os.path.join(folder, "decoder.int8.onnx"))
    joiner(os.path.join(folder, "joiner.int8.onnx"))
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as tokens:
        for i, symbol in enumerate(["\u2581a", "\u2581be", "c", "\u2581do", "e", "\u2581fa"]):
            tokens.write(f"{symbol} {i}\n")
        tokens.write(f"<blk> {VOCAB}\n")


if __name__ == "__main__":
    main(sys.argv[1])
