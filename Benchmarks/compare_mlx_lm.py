"""Runs bench_language_model, mlx-lm (Benchmarks/mlx_lm_generate.py) and llama.cpp
(Benchmarks/llama_cpp_generate.py, on GGUF files of the same shape) one after the other, each
measurement in a process of its own under a time limit, and prints one table.
Started by Benchmarks/compare_mlx_lm.sh, which finds the programs; plain Python, no packages.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time


def parse_args():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--bench", required=True, help="the bench_language_model program")
    p.add_argument("--mlx-python", help="the interpreter of the venv with mlx-lm; none: ours only")
    p.add_argument("--mlx-script", required=True)
    p.add_argument("--llama-python", help="the interpreter of the venv with llama-cpp-python; none: no llama.cpp")
    p.add_argument("--llama-script")
    p.add_argument("--llama-types", default="q4_0,q4_1", help="GGUF formats llama.cpp runs")
    p.add_argument("--llama-timeout", type=float, default=600, help="seconds a measurement of llama.cpp may take")
    p.add_argument("--model-dir", required=True)
    p.add_argument("--fresh-model", action="store_true", help="write the model folder anew")
    p.add_argument("--prompts", default="128,512,2000", help="prompt lengths in tokens; the longest also decodes")
    p.add_argument("--cores", default="2,all", help="core sets: a count (pinned to the first cores) or all")
    p.add_argument("--short-prompt", type=int, default=4, help="the prompt before the short-context decode")
    p.add_argument("--new", type=int, default=16, help="new tokens our runtime decodes")
    p.add_argument("--mlx-new", type=int, default=4, help="new tokens mlx-lm decodes")
    p.add_argument("--repeats", type=int, default=3, help="runs of ours and of llama.cpp a measurement (the median is shown)")
    p.add_argument("--mlx-repeats", type=int, default=1)
    p.add_argument("--timeout", type=float, default=600, help="seconds a measurement of ours may take")
    p.add_argument("--mlx-timeout", type=float, default=300, help="seconds a measurement of mlx-lm may take")
    p.add_argument("--log", help="file for every JSON line the processes print")
    p.add_argument("--replay", help="a --log file of an earlier run with the same options: its table, nothing run")
    return p.parse_args()


class Runner:
    def __init__(self, args):
        self.args = args
        self.log = open(args.log, "a") if args.log and not args.replay else None
        self.env = dict(os.environ, CORVEL_BENCH_MODEL_DIR=args.model_dir)
        self.recorded = None
        if args.replay:
            with open(args.replay) as f:
                self.recorded = {tuple(e["command"]): e for e in map(json.loads, f)}

    @staticmethod
    def state_of(timed_out, code):
        return "timeout" if timed_out else ("ok" if code == 0 else f"exit {code}")

    def run(self, command, limit, cores=None):
        """Lines of JSON the command printed, and whether it finished in time (and its code)."""
        if cores is not None:
            command = ["taskset", "-c", f"0-{cores - 1}"] + command
        if self.recorded is not None:
            e = self.recorded.get(tuple(command))
            return (e["lines"], self.state_of(e["timed_out"], e["exit"])) if e else ([], "not recorded")
        started = time.monotonic()
        # A session of its own, so that a timeout ends the whole process group.
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=self.env, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=limit)
            timed_out = False
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            timed_out = True
        lines = []
        for text in out.splitlines():
            try:
                lines.append(json.loads(text))
            except json.JSONDecodeError:
                pass
        seconds = time.monotonic() - started
        if self.log:
            self.log.write(json.dumps({"command": command, "seconds": seconds, "timed_out": timed_out,
                                       "exit": proc.returncode, "lines": lines, "stderr": err[-2000:]}) + "\n")
            self.log.flush()
        state = self.state_of(timed_out, proc.returncode)
        shown = " ".join(os.path.basename(c) if os.sep in c else c for c in command)
        print(f"  {shown}: {state}, {seconds:.0f} s", file=sys.stderr, flush=True)
        if not timed_out and proc.returncode not in (0, 3):
            print(err[-1500:], file=sys.stderr)
        return lines, state


class Measurement:
    """The lines of one generation process, summarised."""

    def __init__(self, lines, state, limit):
        self.state, self.limit = state, limit
        runs = [l for l in lines if l.get("kind") == "run"]
        self.runs = runs
        self.load = next((l["load_s"] for l in lines if l.get("kind") == "load"), None)
        # The peak of a process that was stopped is not its measurement's peak.
        done = any(l.get("kind") == "done" for l in lines)
        self.rss = max((l["peak_rss_mib"] for l in lines if "peak_rss_mib" in l), default=None) if done else None
        self.prefill = [r["prefill_tok_s"] for r in runs if "prefill_tok_s" in r]
        self.decode = [r["decode_tok_s"] for r in runs if "decode_tok_s" in r]
        self.complete = bool(runs) and all(r.get("complete") for r in runs)
        self.tokens = [r.get("tokens") for r in runs]
        self.first_tokens = next((r["first_tokens"] for r in runs if "first_tokens" in r), None)

    def failed(self):
        return self.state != "ok" and not self.runs


def median(values):
    return statistics.median(values) if values else None


def cell(values, digits=2):
    """Median, with the spread over the runs where there are several."""
    if isinstance(values, str):
        return values
    if values is None or (isinstance(values, list) and not values):
        return "-"
    if not isinstance(values, list):
        return f"{values:.{digits}f}"
    m = statistics.median(values)
    text = f"{m:.{digits}f}"
    if len(values) > 1 and m:
        text += f" ±{(max(values) - min(values)) / 2 / m * 100:.0f}%"
    return text


def missing(measurement, why=None):
    if why:
        return why
    if measurement is None:
        return "not run"
    if measurement.state == "timeout":
        return f"timeout >{measurement.limit:.0f}s"
    if measurement.state != "ok":
        return measurement.state
    if not measurement.complete:
        return "short: " + ",".join(str(t) for t in measurement.tokens) + " tokens"
    return "-"


def main():
    args = parse_args()
    runner = Runner(args)
    prompts = sorted({int(p) for p in args.prompts.split(",") if p})
    longest = prompts[-1]
    cpu_count = os.cpu_count() or 1
    core_sets = []
    for c in args.cores.split(","):
        core_sets.append(None if c == "all" else min(int(c), cpu_count))

    write = [args.bench, "--write-model"]
    if args.fresh_model and not args.replay:
        stamps = [".corvel-bench-model"] + [f"model-{t}.gguf.stamp" for t in args.llama_types.split(",") if t]
        subprocess.run(["rm", "-f"] + [os.path.join(args.model_dir, s) for s in stamps], check=True)
    print("model folder:", file=sys.stderr)
    lines, state = runner.run(write, 1800)
    model = next((l for l in lines if l.get("kind") == "model"), None)
    if state != "ok" or not model:
        sys.exit("the model could not be written")
    llama_types = [t for t in args.llama_types.split(",") if t] if args.llama_python else []
    for qtype in llama_types:
        lines, state = runner.run([args.llama_python, args.llama_script, "--write-gguf", "--model-dir", args.model_dir,
                                   "--type", qtype], 1800)
        if state != "ok":
            sys.exit(f"the {qtype} GGUF could not be written")

    results = {}  # (runtime, cores) -> {name: Measurement}
    bandwidth = {}
    for cores in core_sets:
        label = "all" if cores is None else str(cores)
        threads = cores or 0
        print(f"{label} cores:", file=sys.stderr)
        lines, _ = runner.run([args.bench, "--bandwidth", "--threads", str(threads)], args.timeout, cores)
        bandwidth[label] = next((l for l in lines if l.get("kind") == "bandwidth"), None)

        ours = results.setdefault(("ours", label), {})
        def bench(prompt, new):
            command = [args.bench, "--generate", "--prompt", str(prompt), "--new", str(new),
                       "--threads", str(threads), "--repeats", str(args.repeats)]
            return Measurement(*runner.run(command, args.timeout, cores), args.timeout)
        ours["short"] = bench(args.short_prompt, args.new)
        for p in prompts:
            ours[p] = bench(p, args.new if p == longest else 1)

        for qtype in llama_types:
            llama = results.setdefault((f"llama.cpp {qtype}", label), {})
            def run_llama(prompt, new):
                command = [args.llama_python, args.llama_script, "--model-dir", args.model_dir, "--type", qtype,
                           "--prompt", str(prompt), "--new", str(new), "--threads", str(threads),
                           "--repeats", str(args.repeats)]
                return Measurement(*runner.run(command, args.llama_timeout, cores), args.llama_timeout)
            llama["short"] = run_llama(args.short_prompt, args.new)
            for p in prompts:
                llama[p] = run_llama(p, args.new if p == longest else 1)

        if not args.mlx_python:
            continue
        theirs = results.setdefault(("mlx-lm", label), {})
        def mlx(prompt, new):
            command = [args.mlx_python, args.mlx_script, "--model", args.model_dir, "--prompt", str(prompt),
                       "--new", str(new), "--repeats", str(args.mlx_repeats), "--threads",
                       str(cores or cpu_count)]
            return Measurement(*runner.run(command, args.mlx_timeout, cores), args.mlx_timeout)
        theirs["short"] = mlx(args.short_prompt, args.mlx_new)
        for p in prompts:
            # A longer prompt cannot finish where a shorter one did not.
            if theirs["short"].failed() or any(theirs.get(q) is not None and theirs[q].failed() for q in prompts if q < p):
                theirs[p] = None
                continue
            theirs[p] = mlx(p, args.mlx_new if p == longest else 1)

    print_table(args, results, bandwidth, model, prompts, core_sets)


def print_table(args, results, bandwidth, model, prompts, core_sets):
    labels = ["all" if c is None else str(c) for c in core_sets]
    longest = prompts[-1]
    # The other runtimes in the order they ran, each with a column of ours over it.
    others = []
    for runtime, _ in results:
        if runtime != "ours" and runtime not in others:
            others.append(runtime)
    rows = []

    def measured(runtime, label, key, field):
        m = results.get((runtime, label), {}).get(key)
        v = getattr(m, field) if m is not None else None
        return m, (v if v else None)

    def row_of(name, key, field, digits, ratio):
        row = [name]
        for label in labels:
            ours, mine = measured("ours", label, key, field)
            row.append(cell(mine, digits) if mine else missing(ours))
            for runtime in others:
                if (runtime, label) not in results:
                    row += ["(not run)", ""]
                    continue
                m, theirs = measured(runtime, label, key, field)
                why = "not run: shorter prompt timed out" if m is None else None
                row.append(cell(theirs, digits) if theirs else missing(m, why))
                row.append(ratio(mine, theirs) if mine and theirs else "")
        rows.append(row)

    def of_medians(a, b):
        a = median(a) if isinstance(a, list) else a
        b = median(b) if isinstance(b, list) else b
        return f"{a / b:.2f}x"

    rate = lambda name, key, field: row_of(name, key, field, 2, of_medians)
    value = lambda name, key, field, digits=2: row_of(name, key, field, digits, of_medians)
    value("load (s)", "short", "load")
    rate(f"prefill {args.short_prompt} tokens (tok/s)", "short", "prefill")
    for p in prompts:
        rate(f"prefill {p} tokens (tok/s)", p, "prefill")
    rate(f"decode after {args.short_prompt} tokens (tok/s)", "short", "decode")
    rate(f"decode after {longest} tokens (tok/s)", longest, "decode")
    value(f"peak RSS, {args.short_prompt}-token prompt (MiB)", "short", "rss", 0)
    value(f"peak RSS, {longest}-token prompt (MiB)", longest, "rss", 0)

    per_label = 1 + 2 * len(others)

    def machine_row(name, fn):
        row = [name]
        for label in labels:
            b = bandwidth.get(label)
            row += [fn(b, label) if b else "-"] + [""] * (per_label - 1)
        rows.append(row)

    machine_row("read bandwidth (GB/s, best of passes)", lambda b, l: f"{b['best_gb_s']:.1f}")
    machine_row("decode limit (tok/s)", lambda b, l: f"{b['decode_limit_tok_s']:.1f}")
    for key, name in (("short", f"decode after {args.short_prompt}"), (longest, f"decode after {longest}")):
        row = [f"{name} as % of limit"]
        for label in labels:
            b = bandwidth.get(label)
            for runtime in ["ours"] + others:
                m = results.get((runtime, label), {}).get(key)
                share = median(m.decode) / b["decode_limit_tok_s"] * 100 if b and m and m.decode else None
                row.append("-" if share is None else f"{share:.1f}%" if share < 10 else f"{share:.0f}%")
                if runtime != "ours":
                    row.append("")
        rows.append(row)

    header = ["measurement"]
    for label in labels:
        header.append(f"{label} cores: ours")
        for runtime in others:
            header += [runtime, f"ours/{runtime.split()[-1]}"]
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    print()
    print(f"Qwen2.5-1.5B-Instruct-4bit shape, random weights, {model['weight_bytes_per_token'] / 2**20:.0f} MiB of "
          f"weights read a token; greedy; ours and llama.cpp {args.new} new tokens, median of {args.repeats} runs; "
          f"mlx-lm {args.mlx_new} new tokens, {args.mlx_repeats} run(s), limit {args.mlx_timeout:.0f} s a measurement")
    for r in [header, ["-" * w for w in widths]] + rows:
        print(" | ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w) for i, (c, w) in enumerate(zip(r, widths))))

    # What the runs say beyond speed.
    print()
    for label in labels:
        theirs = results.get(("mlx-lm", label))
        if not theirs:
            continue
        ended = [f"{k}: {'ended, ' + str(m.tokens[0]) + ' tokens' if m.runs else missing(m)}"
                 for k, m in theirs.items() if m is not None]
        print(f"mlx-lm generation on {label} cores: " + "; ".join(ended))
    ours = results.get(("ours", labels[0]), {}).get("short")
    theirs = results.get(("mlx-lm", labels[0]), {}).get("short")
    if ours and theirs and ours.first_tokens and theirs.first_tokens:
        n = min(len(ours.first_tokens), len(theirs.first_tokens))
        same = sum(a == b for a, b in zip(ours.first_tokens[:n], theirs.first_tokens[:n]))
        print(f"greedy tokens after the {args.short_prompt}-token prompt: ours {ours.first_tokens[:n]}, "
              f"mlx-lm {theirs.first_tokens[:n]}: {same} of {n} agree")
    finite = [r["logits_finite"] for ms in results.values() for m in ms.values() if m for r in m.runs
              if "logits_finite" in r]
    if finite:
        print(f"logits finite at every step of mlx-lm's runs on the random weights: {all(finite)}")
    for name in ["ours"] + [r for r in others if r.startswith("llama.cpp")]:
        complete = all(m.complete for (runtime, _), ms in results.items() if runtime == name for m in ms.values() if m)
        print(f"{name} produced the asked count of new tokens in every run: {complete}")


if __name__ == "__main__":
    main()
