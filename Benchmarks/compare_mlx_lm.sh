#!/usr/bin/env bash
# Our language-model runtime beside llama.cpp and mlx-lm on one random model of the
# Qwen2.5-1.5B-4bit shape (llama.cpp on GGUF files of it): prefill, decode, load and memory on
# 2 cores and on all, with the machine's decode limit. mlx-lm's CPU path is slow: without it,
#   bash Benchmarks/compare_mlx_lm.sh --no-mlx --prompts 128,2000
# Options (others go to compare_mlx_lm.py, see --help there):
#   --prompts 128,512,2000   prompt lengths; the longest also decodes
#   --cores 2,all            core sets; a count pins the process to the first cores
#   --model-dir DIR          model folder, kept and reused while complete (CORVEL_BENCH_MODEL_DIR)
#   --fresh-model            write it anew
#   --no-mlx                 without mlx-lm
#   --no-llama               without llama.cpp
#   --build-dir DIR          where the project was built (BUILD_DIR, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
MODEL_DIR="${CORVEL_BENCH_MODEL_DIR:-}"
with_mlx=1
with_llama=1
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) BUILD_DIR="$2"; shift 2 ;;
    --model-dir) MODEL_DIR="$2"; shift 2 ;;
    --no-mlx) with_mlx=0; shift ;;
    --no-llama) with_llama=0; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) pass+=("$1"); shift ;;
  esac
done
MODEL_DIR="${MODEL_DIR:-$BUILD_DIR/bench-model}"

bench="$BUILD_DIR/Benchmarks/bench_language_model"
if [ ! -x "$bench" ]; then
  BUILD_DIR="$BUILD_DIR" bash scripts/build.sh --target bench_language_model
fi
others=()
if [ "$with_mlx" = 1 ] || [ "$with_llama" = 1 ]; then
  BENCH_VENV="$BUILD_DIR/bench-venv" nice bash scripts/setup-bench-venv.sh
fi
[ "$with_mlx" = 1 ] && others+=(--mlx-python "$BUILD_DIR/bench-venv/bin/python")
[ "$with_llama" = 1 ] && others+=(--llama-python "$BUILD_DIR/bench-venv/bin/python" --llama-script Benchmarks/llama_cpp_generate.py)
mkdir -p "$MODEL_DIR" "$BUILD_DIR/bench-results"
log="$BUILD_DIR/bench-results/compare-$(date +%Y%m%d-%H%M%S).jsonl"
echo "every line the processes print: $log" >&2
exec python3 Benchmarks/compare_mlx_lm.py --bench "$bench" --mlx-script Benchmarks/mlx_lm_generate.py \
  --model-dir "$(realpath "$MODEL_DIR")" --log "$log" "${others[@]}" "${pass[@]}"
