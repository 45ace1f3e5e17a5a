"""llama.cpp's side of the comparison (llama-cpp-python): one generation setting a process, JSON
lines on stdout in the form bench_language_model prints, so that compare_mlx_lm.py reads all alike.

  llama_cpp_generate.py --write-gguf --model-dir DIR --type q4_0
      writes DIR/model-q4_0.gguf (kept while complete): random weights of the shape of the
      folder bench_language_model writes, in llama.cpp's nearest 4-bit format
  llama_cpp_generate.py --model-dir DIR --type q4_0 --prompt P --new N --threads T --repeats R

Run with the interpreter of build/bench-venv (scripts/setup-bench-venv.sh).
"""

import argparse
import os
import sys
import time

from generation_lines import REGULAR_TOKENS, emit, line_writer, prompt_tokens, run_repeats

END_OF_TEXT, IM_START, IM_END = 151643, 151644, 151645
HIDDEN, LAYERS, HEADS, KV_HEADS, INTERMEDIATE, VOCABULARY = 1536, 28, 12, 2, 8960, 151936
CONTEXT = 32768
KV_WIDTH = KV_HEADS * (HIDDEN // HEADS)
BLOCK = 32  # weights a Q4_0 / Q4_1 block holds
# Bumped whenever the file written changes, so that an older one is written anew.
FORMAT_STAMP = "qwen2.5-1.5b gguf random v1"


def gguf_path(model_dir, qtype):
    return os.path.join(model_dir, f"model-{qtype}.gguf")


# ---- Writing the model ----------------------------------------------------------------------

def byte_chars():
    """GPT-2's byte-to-character map, as the hub tokenizer and ours use it."""
    visible = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    chars, n = {}, 0
    for b in range(256):
        if b in visible:
            chars[b] = chr(b)
        else:
            chars[b] = chr(256 + n)
            n += 1
    return [chars[b] for b in range(256)]


def vocabulary():
    """The layout of bench_language_model's tokenizer: bytes, byte pairs, then three-byte tokens
    each made by a merge; the ChatML specials; padding up to the model's vocabulary size."""
    import gguf

    c = byte_chars()
    tokens, merges = list(c), []
    for a in range(256):
        for b in range(256):
            tokens.append(c[a] + c[b])
            merges.append(f"{c[a]} {c[b]}")
    k = 0
    while len(tokens) < REGULAR_TOKENS:
        left, right = c[k // 65536 % 256] + c[k // 256 % 256], c[k % 256]
        tokens.append(left + right)
        merges.append(f"{left} {right}")
        k += 1
    types = [gguf.TokenType.NORMAL] * len(tokens)
    for name in ("<|endoftext|>", "<|im_start|>", "<|im_end|>"):
        tokens.append(name)
        types.append(gguf.TokenType.CONTROL)
    while len(tokens) < VOCABULARY:
        tokens.append(f"[PAD{len(tokens)}]")
        types.append(gguf.TokenType.UNUSED)
    return tokens, types, merges


def quantized_rows(rng, qtype, rows, columns, live_rows):
    """Random blocks of rows x columns weights: uniform 4-bit values around zero, scaled so that
    each product's output keeps its input's scale, as bench_language_model's weights are.
    Rows from live_rows on are zero: greedy decoding never picks a special or padding token."""
    import numpy as np

    blocks = columns // BLOCK
    scale = 1.0 / (4.61 * np.sqrt(columns))
    d = (scale * (0.9 + 0.2 * rng.random((rows, blocks)))).astype(np.float16)
    nibbles = rng.integers(0, 256, size=(rows, blocks, BLOCK // 2), dtype=np.uint8)
    if qtype == "q4_0":  # w = d (q - 8)
        header = d.view(np.uint8).reshape(rows, blocks, 2)
    else:  # q4_1: w = d q + m, m = -7.5 d
        m = (-d.astype(np.float32) * (7.5 + (rng.random((rows, blocks)) - 0.5))).astype(np.float16)
        header = np.concatenate([d.view(np.uint8).reshape(rows, blocks, 2), m.view(np.uint8).reshape(rows, blocks, 2)], axis=2)
    data = np.concatenate([header, nibbles], axis=2)
    if live_rows is not None and live_rows < rows:
        data[live_rows:] = 0
    return data.reshape(rows, -1)


def write_gguf(model_dir, qtype):
    import gguf
    import numpy as np

    path = gguf_path(model_dir, qtype)
    stamp = path + ".stamp"
    if os.path.exists(path) and os.path.exists(stamp) and open(stamp).read() == FORMAT_STAMP:
        return False
    if os.path.exists(stamp):
        os.remove(stamp)
    raw = {"q4_0": gguf.GGMLQuantizationType.Q4_0, "q4_1": gguf.GGMLQuantizationType.Q4_1}[qtype]
    file_type = {"q4_0": gguf.LlamaFileType.MOSTLY_Q4_0, "q4_1": gguf.LlamaFileType.MOSTLY_Q4_1}[qtype]

    w = gguf.GGUFWriter(path, "qwen2")
    w.add_name("bench qwen2.5-1.5b random")
    w.add_context_length(CONTEXT)
    w.add_embedding_length(HIDDEN)
    w.add_block_count(LAYERS)
    w.add_feed_forward_length(INTERMEDIATE)
    w.add_head_count(HEADS)
    w.add_head_count_kv(KV_HEADS)
    w.add_rope_freq_base(1000000.0)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_file_type(file_type)
    tokens, types, merges = vocabulary()
    w.add_tokenizer_model("gpt2")
    w.add_tokenizer_pre("qwen2")
    w.add_token_list(tokens)
    w.add_token_types(types)
    w.add_token_merges(merges)
    w.add_bos_token_id(END_OF_TEXT)
    w.add_eos_token_id(IM_END)
    w.add_pad_token_id(END_OF_TEXT)
    w.add_add_bos_token(False)

    # Each tensor is made as it is written: the whole model never sits in memory (the largest,
    # the embedding, is 130 MiB). The tied output head is token_embd, as in the hub model.
    plan = []  # (name, kind, shape, live rows)
    def linear(name, out, inp, bias, live=None):
        plan.append((name + ".weight", "q", (out, inp), live))
        if bias:
            plan.append((name + ".bias", "bias", (out,), None))
    def norm(name):
        plan.append((name + ".weight", "norm", (HIDDEN,), None))
    linear("token_embd", VOCABULARY, HIDDEN, False, REGULAR_TOKENS)
    norm("output_norm")
    for i in range(LAYERS):
        p = f"blk.{i}"
        norm(p + ".attn_norm")
        linear(p + ".attn_q", HIDDEN, HIDDEN, True)
        linear(p + ".attn_k", KV_WIDTH, HIDDEN, True)
        linear(p + ".attn_v", KV_WIDTH, HIDDEN, True)
        linear(p + ".attn_output", HIDDEN, HIDDEN, False)
        norm(p + ".ffn_norm")
        linear(p + ".ffn_gate", INTERMEDIATE, HIDDEN, False)
        linear(p + ".ffn_up", INTERMEDIATE, HIDDEN, False)
        linear(p + ".ffn_down", HIDDEN, INTERMEDIATE, False)

    block_bytes = gguf.GGML_QUANT_SIZES[raw][1]
    for name, kind, shape, _ in plan:
        if kind == "q":
            nbytes = shape[0] * shape[1] // BLOCK * block_bytes
            # Given as bytes a row: the writer turns that into the weights' shape.
            w.add_tensor_info(name, (shape[0], nbytes // shape[0]), np.dtype(np.uint8), nbytes, raw_dtype=raw)
        else:
            w.add_tensor_info(name, shape, np.dtype(np.float32), shape[0] * 4)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_ti_data_to_file()
    for index, (name, kind, shape, live) in enumerate(plan):
        rng = np.random.default_rng(index + 1)
        if kind == "q":
            w.write_tensor_data(quantized_rows(rng, qtype, shape[0], shape[1], live))
        elif kind == "norm":
            w.write_tensor_data((1.0 + (rng.random(shape) - 0.5) * 0.1).astype(np.float32))
        else:
            w.write_tensor_data(((rng.random(shape) - 0.5) * 0.04).astype(np.float32))
    w.close()
    with open(stamp, "w") as f:
        f.write(FORMAT_STAMP)
    return True


# ---- Generation -----------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--model-dir", required=True)
    parser.add_argument("--type", default="q4_0", choices=["q4_0", "q4_1"])
    parser.add_argument("--write-gguf", action="store_true")
    parser.add_argument("--prompt", type=int, default=128)
    parser.add_argument("--new", type=int, default=16)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=0, help="0: all cores")
    # By default llama.cpp maps the file and, for its repacked 4-bit layouts, also copies the
    # weights: both count in its peak RSS, though the mapped pages are the kernel's to drop.
    parser.add_argument("--no-mmap", action="store_true", help="read the weights instead of mapping the file")
    args = parser.parse_args()

    if args.write_gguf:
        begin = time.perf_counter()
        written = write_gguf(args.model_dir, args.type)
        emit({"kind": "gguf", "path": gguf_path(args.model_dir, args.type), "written": written,
              "seconds": time.perf_counter() - begin})
        return 0

    import llama_cpp

    threads = args.threads or os.cpu_count()
    common = {"runtime": f"llama.cpp {args.type}", "threads": threads, "prompt": args.prompt, "new": args.new}

    line = line_writer(common)

    # The context holds the prompt and the new tokens: llama.cpp allocates its whole KV cache
    # up front, and a larger one would only add to its memory.
    n_ctx = (args.prompt + args.new + 16 + 255) // 256 * 256
    begin = time.perf_counter()
    llm = llama_cpp.Llama(model_path=gguf_path(args.model_dir, args.type), n_ctx=n_ctx, n_batch=n_ctx, n_ubatch=512,
                          n_threads=threads, n_threads_batch=threads, logits_all=False, use_mmap=not args.no_mmap, verbose=False)
    line({"kind": "load", "load_s": time.perf_counter() - begin, "llama_cpp_version": llama_cpp.__version__,
          "n_ctx": n_ctx})

    ctx = llm._ctx.ctx
    sampler = llama_cpp.llama_sampler_init_greedy()
    memory = llama_cpp.llama_get_memory(ctx)

    def decode(ids):
        arr = (llama_cpp.llama_token * len(ids))(*ids)
        if llama_cpp.llama_decode(ctx, llama_cpp.llama_batch_get_one(arr, len(ids))) != 0:
            raise RuntimeError("llama_decode failed")
        return llama_cpp.llama_sampler_sample(sampler, ctx, -1)

    def generate(prompt, new_tokens):
        llama_cpp.llama_memory_clear(memory, True)
        llama_cpp.llama_sampler_reset(sampler)
        start = time.perf_counter()
        token = decode(prompt)
        first = time.perf_counter()
        tokens = [token]
        # Ours and mlx-lm's runs end only at the asked count here: the dead rows keep greedy
        # decoding off the end-of-answer tokens, which is checked, not assumed.
        while len(tokens) < new_tokens and not llama_cpp.llama_vocab_is_eog(llm._model.vocab, token):
            token = decode([token])
            tokens.append(token)
        last = time.perf_counter()
        produced = len(tokens)
        return {"prompt_s": first - start, "prefill_tok_s": len(prompt) / (first - start),
                "decode_tok_s": (produced - 1) / (last - first) if produced > 1 else None,
                "tokens": produced, "first_tokens": tokens[:8]}

    generate(prompt_tokens(16), 4)  # warm-up, as ours does
    return run_repeats(generate, prompt_tokens(args.prompt), args.new, args.repeats, line)


if __name__ == "__main__":
    sys.exit(main())
