"""What the generation scripts of the comparison share: the prompt bench_language_model
feeds, and the JSON lines compare_mlx_lm.py reads from every runtime alike."""

import json

REGULAR_TOKENS = 151643


def prompt_tokens(count):
    # The same ids as promptTokens() in bench_language_model.cpp.
    return [256 + (i * 7919 + 13) % (REGULAR_TOKENS - 256) for i in range(count)]


def peak_rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return -1.0


def emit(obj):
    print(json.dumps(obj), flush=True)


def line_writer(common):
    """Prints one line: the object, the fields every line of the process carries, the peak memory."""
    def line(obj):
        obj.update(common)
        obj["peak_rss_mib"] = peak_rss_mib()
        emit(obj)
    return line


def run_repeats(generate, prompt, new, repeats, line):
    """The timed runs and the closing line; the exit code says whether every run got its tokens."""
    complete = True
    for r in range(repeats):
        result = generate(prompt, new)
        result["complete"] = result["tokens"] == new
        complete = complete and result["complete"]
        if r > 0:
            del result["first_tokens"]
        line({"kind": "run", "repeat": r, **{k: v for k, v in result.items() if v is not None}})
    line({"kind": "done", "complete": complete})
    return 0 if complete else 3
