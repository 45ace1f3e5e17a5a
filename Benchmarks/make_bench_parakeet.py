"""Writes a random-weight transducer with Parakeet TDT 0.6B v3's architecture and sizes, int8
dynamically quantized as the published sherpa-onnx files are, so that load time, memory and
decoding cost can be measured without the real weights.

  make_bench_parakeet.py [FOLDER] [--layers N]

FOLDER defaults to ~/.cache/corvel-bench/parakeet-tdt-0.6b-v3-random; an existing complete
model there is reused. --layers below 24 writes a small model for trying the pipeline out
(its sizes are not checked).

Shape (nvidia/parakeet-tdt-0.6b-v3): FastConformer encoder, 128 mel features, depthwise-striding
subsampling by 8 with 256 channels, 24 layers of d_model 1024, 8 heads with relative positions,
feed-forward 4096, convolution kernel 9; prediction network of 2 LSTM layers of 640 over an
8192-token vocabulary plus blank; joiner of 640 with 8192 + 1 token and 5 duration outputs
(durations 0..4).
"""
import argparse
import os
import shutil
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from onnxruntime.quantization import QuantType, quantize_dynamic

FEAT, D_MODEL, HEADS, FF, KERNEL, LAYERS = 128, 1024, 8, 4096, 9, 24
SUB_CHANNELS, SUB = 256, 8
PRED_HIDDEN, PRED_LAYERS, JOINT = 640, 2, 640
VOCAB, DURATIONS = 8192, 5
POS_MAX_LEN = 5000  # NeMo's relative positional encoding keeps 2 * 5000 - 1 positions

# The published files' sizes in bytes, which the written ones must come within 5 % of.
PUBLISHED = {"encoder.int8.onnx": 652282294, "decoder.int8.onnx": 11845274, "joiner.int8.onnx": 6355277}

# As sherpa-onnx's export of the published model sets them on the encoder.
METADATA = {
    "vocab_size": VOCAB,
    "normalize_type": "per_feature",
    "pred_rnn_layers": PRED_LAYERS,
    "pred_hidden": PRED_HIDDEN,
    "subsampling_factor": SUB,
    "model_type": "EncDecRNNTBPEModel",
    "version": "2",
    "model_author": "NeMo",
    "url": "https://huggingface.co/nvidia/parakeet-tdt-0.6b-v3",
    "comment": "Random weights in the published shape, for benchmarks only",
    "feat_dim": FEAT,
}

rng = np.random.default_rng(26)  # reseeded for each file


class Graph:
    """Nodes and initializers with generated names."""

    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, hint, array):
        name = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def weight(self, hint, shape, fan_in):
        return self.const(hint, (rng.standard_normal(shape, dtype=np.float32) / np.sqrt(fan_in)).astype(np.float32))

    def op(self, op_type, inputs, hint=None, outputs=1, **attrs):
        names = [self.name(hint or op_type.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, inputs, names, **attrs))
        return names[0] if outputs == 1 else names

    def linear(self, x, fan_in, fan_out, bias=True, hint="linear"):
        y = self.op("MatMul", [x, self.weight(hint + "_w", (fan_in, fan_out), fan_in)])
        return self.op("Add", [y, self.const(hint + "_b", np.zeros(fan_out, np.float32))]) if bias else y

    def layer_norm(self, x, dim):
        return self.op("LayerNormalization", [x, self.const("ln_g", np.ones(dim, np.float32)),
                                              self.const("ln_b", np.zeros(dim, np.float32))], axis=-1)

    def swish(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])

    def ints(self, values):
        return self.const("i", np.array(values, np.int64))

    def scalar(self, value):
        return self.const("f", np.array(value, np.float32))


def save(graph, inputs, outputs, path, external=False):
    model = helper.make_model(helper.make_graph(graph.nodes, "graph", inputs, outputs, graph.inits),
                              opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    if external:
        onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True,
                        location=os.path.basename(path) + ".weights")
        onnx.checker.check_model(path)
    else:
        onnx.checker.check_model(model)
        onnx.save(model, path)


def feed_forward(g, x):
    h = g.swish(g.linear(g.layer_norm(x, D_MODEL), D_MODEL, FF, hint="ff1"))
    h = g.linear(h, FF, D_MODEL, hint="ff2")
    return g.op("Add", [x, g.op("Mul", [h, g.scalar(0.5)])])


def heads(g, x, t):
    """(B, T, D) -> (B, H, T, D / H); t is the time axis length as a 1-D tensor."""
    shape = g.op("Concat", [g.ints([0]), t, g.ints([HEADS, D_MODEL // HEADS])], axis=0)
    return g.op("Transpose", [g.op("Reshape", [x, shape])], perm=[0, 2, 1, 3])


def self_attention(g, x, pos, t):
    """NeMo's relative-position multi-head attention (Transformer-XL style with rel_shift)."""
    dk = D_MODEL // HEADS
    h = g.layer_norm(x, D_MODEL)
    q = heads(g, g.linear(h, D_MODEL, D_MODEL, hint="q"), t)
    k = heads(g, g.linear(h, D_MODEL, D_MODEL, hint="k"), t)
    v = heads(g, g.linear(h, D_MODEL, D_MODEL, hint="v"), t)
    p_len = g.op("Sub", [g.op("Mul", [t, g.ints([2])]), g.ints([1])])
    p = g.linear(pos, D_MODEL, D_MODEL, bias=False, hint="pos")
    p = g.op("Transpose", [heads(g, p, p_len)], perm=[0, 1, 3, 2])  # (1, H, dk, P)
    bias_u = g.weight("pos_bias_u", (1, HEADS, 1, dk), dk)
    bias_v = g.weight("pos_bias_v", (1, HEADS, 1, dk), dk)
    ac = g.op("MatMul", [g.op("Add", [q, bias_u]), g.op("Transpose", [k], perm=[0, 1, 3, 2])])
    bd = g.op("MatMul", [g.op("Add", [q, bias_v]), p])  # (B, H, T, 2T - 1)
    # rel_shift: pad one column on the left, view as (P + 1, T), drop the first row, view back.
    bd = g.op("Pad", [bd, g.ints([0, 0, 0, 1, 0, 0, 0, 0])])
    bd = g.op("Reshape", [bd, g.op("Concat", [g.ints([0, 0, -1]), t], axis=0)])
    bd = g.op("Slice", [bd, g.ints([1]), g.ints([2**62]), g.ints([2])])
    bd = g.op("Reshape", [bd, g.op("Concat", [g.ints([0, 0]), t, g.ints([-1])], axis=0)])
    bd = g.op("Slice", [bd, g.ints([0]), t, g.ints([3])])
    scores = g.op("Mul", [g.op("Add", [ac, bd]), g.scalar(1.0 / np.sqrt(dk))])
    att = g.op("MatMul", [g.op("Softmax", [scores], axis=-1), v])
    att = g.op("Reshape", [g.op("Transpose", [att], perm=[0, 2, 1, 3]), g.ints([0, 0, D_MODEL])])
    return g.op("Add", [x, g.linear(att, D_MODEL, D_MODEL, hint="out")])


def convolution(g, x):
    """Pointwise conv to 2 D, GLU, depthwise conv (batch norm folded in), swish, pointwise conv."""
    h = g.op("Transpose", [g.layer_norm(x, D_MODEL)], perm=[0, 2, 1])  # (B, D, T)
    h = g.op("Conv", [h, g.weight("pw1_w", (2 * D_MODEL, D_MODEL, 1), D_MODEL),
                      g.const("pw1_b", np.zeros(2 * D_MODEL, np.float32))], kernel_shape=[1])
    a, gate = g.op("Split", [h, g.ints([D_MODEL, D_MODEL])], outputs=2, axis=1)
    h = g.op("Mul", [a, g.op("Sigmoid", [gate])])
    h = g.op("Conv", [h, g.weight("dw_w", (D_MODEL, 1, KERNEL), KERNEL), g.const("dw_b", np.zeros(D_MODEL, np.float32))],
             kernel_shape=[KERNEL], pads=[KERNEL // 2, KERNEL // 2], group=D_MODEL)
    h = g.swish(h)
    h = g.op("Conv", [h, g.weight("pw2_w", (D_MODEL, D_MODEL, 1), D_MODEL),
                      g.const("pw2_b", np.zeros(D_MODEL, np.float32))], kernel_shape=[1])
    return g.op("Add", [x, g.op("Transpose", [h], perm=[0, 2, 1])])


def subsampled_length(g, length):
    for _ in range(3):  # each stride-2 convolution with kernel 3 and padding 1
        length = g.op("Add", [g.op("Div", [g.op("Sub", [length, g.ints(1)]), g.ints(2)]), g.ints(1)])
    return length


def encoder(path, layers):
    g = Graph()
    x = g.op("Unsqueeze", [g.op("Transpose", ["audio_signal"], perm=[0, 2, 1]), g.ints([1])])  # (B, 1, T, F)
    conv2d = dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])
    zeros = lambda: g.const("sub_b", np.zeros(SUB_CHANNELS, np.float32))
    x = g.op("Relu", [g.op("Conv", [x, g.weight("sub0_w", (SUB_CHANNELS, 1, 3, 3), 9), zeros()], **conv2d)])
    for i in (1, 2):
        x = g.op("Conv", [x, g.weight(f"sub{i}_dw", (SUB_CHANNELS, 1, 3, 3), 9), zeros()], group=SUB_CHANNELS, **conv2d)
        x = g.op("Relu", [g.op("Conv", [x, g.weight(f"sub{i}_pw", (SUB_CHANNELS, SUB_CHANNELS, 1, 1), SUB_CHANNELS),
                                        zeros()], kernel_shape=[1, 1])])
    x = g.op("Reshape", [g.op("Transpose", [x], perm=[0, 2, 1, 3]), g.ints([0, 0, -1])])  # (B, T/8, 256 * F/8)
    x = g.linear(x, SUB_CHANNELS * (FEAT // SUB), D_MODEL, hint="sub_out")
    x = g.op("Mul", [x, g.scalar(np.sqrt(D_MODEL))])  # xscaling

    t = g.op("Slice", [g.op("Shape", [x]), g.ints([1]), g.ints([2])])
    angles = np.arange(POS_MAX_LEN - 1, -POS_MAX_LEN, -1, dtype=np.float32)[:, None] / np.power(
        10000.0, np.arange(0, D_MODEL, 2, dtype=np.float32) / D_MODEL)
    pe = np.zeros((1, 2 * POS_MAX_LEN - 1, D_MODEL), np.float32)
    pe[0, :, 0::2], pe[0, :, 1::2] = np.sin(angles), np.cos(angles)
    center = g.ints([POS_MAX_LEN])
    pos = g.op("Slice", [g.const("pe", pe), g.op("Sub", [center, t]), g.op("Add", [g.ints([POS_MAX_LEN - 1]), t]),
                         g.ints([1])])

    for _ in range(layers):
        x = feed_forward(g, x)
        x = self_attention(g, x, pos, t)
        x = convolution(g, x)
        x = feed_forward(g, x)
        x = g.layer_norm(x, D_MODEL)
    g.nodes.append(helper.make_node("Transpose", [x], ["outputs"], perm=[0, 2, 1]))
    g.nodes.append(helper.make_node("Identity", [subsampled_length(g, "length")], ["encoded_lengths"]))
    save(g, [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", FEAT, "T"]),
             helper.make_tensor_value_info("length", TensorProto.INT64, ["N"])],
         [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", D_MODEL, "T2"]),
          helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["N"])], path, external=True)


def decoder(path):
    g = Graph()
    h = g.op("Transpose", [g.op("Gather", [g.weight("embed", (VOCAB + 1, PRED_HIDDEN), 1), "targets"])], perm=[1, 0, 2])
    h0 = g.op("Split", ["states.1", g.ints([1] * PRED_LAYERS)], outputs=PRED_LAYERS, axis=0)
    c0 = g.op("Split", ["onnx::Slice_3", g.ints([1] * PRED_LAYERS)], outputs=PRED_LAYERS, axis=0)
    hs, cs = [], []
    for layer in range(PRED_LAYERS):
        y, hn, cn = g.op("LSTM", [h, g.weight("lstm_w", (1, 4 * PRED_HIDDEN, PRED_HIDDEN), PRED_HIDDEN),
                                  g.weight("lstm_r", (1, 4 * PRED_HIDDEN, PRED_HIDDEN), PRED_HIDDEN),
                                  g.const("lstm_b", np.zeros((1, 8 * PRED_HIDDEN), np.float32)), "",
                                  h0[layer], c0[layer]], outputs=3, hidden_size=PRED_HIDDEN)
        h = g.op("Squeeze", [y, g.ints([1])])
        hs.append(hn)
        cs.append(cn)
    g.nodes += [helper.make_node("Transpose", [h], ["outputs"], perm=[1, 2, 0]),
                helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
                helper.make_node("Concat", hs, ["states"], axis=0),
                helper.make_node("Concat", cs, ["cells"], axis=0)]
    state = lambda name: helper.make_tensor_value_info(name, TensorProto.FLOAT, [PRED_LAYERS, "N", PRED_HIDDEN])
    save(g, [helper.make_tensor_value_info("targets", TensorProto.INT32, ["N", 1]),
             helper.make_tensor_value_info("target_length", TensorProto.INT32, ["N"]), state("states.1"),
             state("onnx::Slice_3")],
         [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", PRED_HIDDEN, 1]),
          helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["N"]), state("states"), state("cells")],
         path)


def joiner(path):
    g = Graph()
    out = VOCAB + 1 + DURATIONS
    e = g.linear(g.op("Transpose", ["encoder_outputs"], perm=[0, 2, 1]), D_MODEL, JOINT, hint="enc")
    d = g.linear(g.op("Transpose", ["decoder_outputs"], perm=[0, 2, 1]), PRED_HIDDEN, JOINT, hint="pred")
    h = g.op("Relu", [g.op("Add", [g.op("Unsqueeze", [e, g.ints([2])]), g.op("Unsqueeze", [d, g.ints([1])])])])
    # Unbiased, this random model emits a token about every other frame (6 a second), near
    # what speech gives a trained one; favouring blank even by 2 makes it emit none.
    bias = np.zeros(out, np.float32)
    logits = g.op("MatMul", [h, g.weight("out_w", (JOINT, out), JOINT)])
    g.nodes.append(helper.make_node("Add", [logits, g.const("out_b", bias)], ["outputs"]))
    save(g, [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["N", D_MODEL, 1]),
             helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT, ["N", PRED_HIDDEN, 1])],
         [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", 1, 1, out])], path)


def add_metadata(path, metadata):
    model = onnx.load(path)
    del model.metadata_props[:]
    for key, value in metadata.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, str(value)
    onnx.save(model, path)


def write_missing(folder, layers):
    """Writes each file that is not there yet; each is renamed into place only when complete."""
    os.makedirs(folder, exist_ok=True)
    global rng
    for seed, (name, build, weight_type) in enumerate((("encoder", lambda p: encoder(p, layers), QuantType.QUInt8),
                                                      ("decoder", decoder, QuantType.QInt8),
                                                      ("joiner", joiner, QuantType.QInt8))):
        target = os.path.join(folder, f"{name}.int8.onnx")
        if os.path.isfile(target):
            continue
        rng = np.random.default_rng(26 + seed)  # each file the same whichever others are written
        work = tempfile.mkdtemp(prefix=f".{name}-", dir=folder)
        try:
            plain, quantized = os.path.join(work, f"{name}.onnx"), os.path.join(work, f"{name}.int8.onnx")
            print(f"writing {name}", flush=True)
            build(plain)
            quantize_dynamic(model_input=plain, model_output=quantized, weight_type=weight_type)
            if name == "encoder":
                add_metadata(quantized, METADATA)
            os.rename(quantized, target)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    tokens = os.path.join(folder, "tokens.txt")
    if not os.path.isfile(tokens):
        with open(tokens + ".partial", "w", encoding="utf-8") as out:
            for i in range(VOCAB):
                out.write(f"\u2581w{i} {i}\n")
            out.write(f"<blk> {VOCAB}\n")
        os.rename(tokens + ".partial", tokens)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", nargs="?",
                        default=os.path.expanduser("~/.cache/corvel-bench/parakeet-tdt-0.6b-v3-random"))
    parser.add_argument("--layers", type=int, default=LAYERS)
    args = parser.parse_args()
    write_missing(args.folder, args.layers)
    ok = True
    for name, published in PUBLISHED.items():
        size = os.path.getsize(os.path.join(args.folder, name))
        off = (size - published) / published
        within = abs(off) <= 0.05
        ok = ok and within
        print(f"{name}: written {size:,} bytes, published {published:,} ({off:+.1%}){'' if within else '  OUT OF RANGE'}")
    print(args.folder)
    if args.layers == LAYERS and not ok:
        sys.exit("the written model is not within 5 % of the published sizes")


if __name__ == "__main__":
    main()
