#!/usr/bin/env bash
# mlx-lm in a venv of its own (build/bench-venv): it pulls in transformers and more, which
# the app's .venv does not need. Reused while scripts/requirements-bench.txt is unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."
CORVEL_VENV="${BENCH_VENV:-build/bench-venv}" CORVEL_VENV_REQUIREMENTS=scripts/requirements-bench.txt \
  exec bash scripts/setup-venv.sh
