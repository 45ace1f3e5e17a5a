#!/usr/bin/env bash
# mlx-lm in a venv of its own (build/bench-venv): it pulls in transformers and more, which
# the app's .venv does not need. Reused while scripts/requirements-bench.txt is unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."
# llama.cpp compiles here, for the instructions of this CPU only (a few minutes).
export CMAKE_ARGS="${CMAKE_ARGS:--DGGML_NATIVE=ON -DGGML_OPENMP=ON -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
CORVEL_VENV="${BENCH_VENV:-build/bench-venv}" CORVEL_VENV_REQUIREMENTS=scripts/requirements-bench.txt \
  exec bash scripts/setup-venv.sh
