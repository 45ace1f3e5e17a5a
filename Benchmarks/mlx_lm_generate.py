"""mlx-lm's side of the comparison: one generation setting a process, JSON lines on stdout in
the form bench_language_model prints, so that compare_mlx_lm.py reads both alike.

Run with the interpreter of build/bench-venv (scripts/setup-bench-venv.sh).
"""

import argparse
import sys
import time
from pathlib import Path

from generation_lines import line_writer, prompt_tokens, run_repeats


def generate(model, tokenizer, prompt, new_tokens, prefill_step):
    import mlx.core as mx
    from mlx_lm.generate import stream_generate
    from mlx_lm.sample_utils import make_sampler

    # Arrival times of the tokens, so that both runtimes are timed alike: the prompt until the
    # first new token, decoding over the steps after it.
    start = time.perf_counter()
    first = last = None
    tokens = []
    final = None
    finite = True
    for response in stream_generate(
        model,
        tokenizer,
        prompt,
        max_tokens=new_tokens,
        sampler=make_sampler(temp=0.0),
        prefill_step_size=prefill_step,
    ):
        now = time.perf_counter()
        if first is None:
            first = now
        last = now
        tokens.append(response.token)
        # Random weights must keep the activations finite; log-probabilities show it.
        finite = finite and bool(mx.all(mx.isfinite(response.logprobs)).item())
        final = response
    produced = final.generation_tokens if final else 0
    return {
        "prompt_s": first - start,
        "prefill_tok_s": len(prompt) / (first - start),
        "decode_tok_s": (produced - 1) / (last - first) if produced > 1 and last > first else None,
        "tokens": produced,
        "finish_reason": final.finish_reason if final else None,
        "first_tokens": tokens[:8],
        "logits_finite": finite,
        "mlx_lm_prompt_tps": final.prompt_tps if final else None,
        "mlx_lm_generation_tps": final.generation_tps if final else None,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--model", required=True)
    parser.add_argument("--prompt", type=int, default=128)
    parser.add_argument("--new", type=int, default=16)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--threads", type=int, default=0, help="the cores the process may use (for the record)")
    # Off by default: at mlx's CPU speed for 4-bit products a warm-up costs minutes and
    # first-call costs are lost in the noise.
    parser.add_argument("--warmup", action="store_true", help="first generate from a 16-token prompt")
    parser.add_argument("--prefill-step", type=int, default=512)
    args = parser.parse_args()

    import mlx.core as mx
    import mlx_lm

    mx.set_default_device(mx.cpu)
    common = {"runtime": "mlx-lm", "threads": args.threads, "prompt": args.prompt, "new": args.new}

    line = line_writer(common)

    begin = time.perf_counter()
    model, tokenizer = mlx_lm.load(args.model)
    mx.eval(model.parameters())
    line({"kind": "load", "load_s": time.perf_counter() - begin, "mlx_version": mx.__version__,
          "mlx_lm_version": mlx_lm.__version__, "device": str(mx.default_device())})

    if args.warmup:
        generate(model, tokenizer, prompt_tokens(16), 4, args.prefill_step)
    return run_repeats(lambda prompt, new: generate(model, tokenizer, prompt, new, args.prefill_step),
                       prompt_tokens(args.prompt), args.new, args.repeats, line)


if __name__ == "__main__":
    sys.exit(main())
