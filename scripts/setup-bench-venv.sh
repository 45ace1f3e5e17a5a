#!/usr/bin/env bash
# mlx-lm in a venv of its own (build/bench-venv): it pulls in transformers and more, which
# the app's .venv does not need. Reused while scripts/requirements-bench.txt is unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV="${BENCH_VENV:-build/bench-venv}"
REQ=scripts/requirements-bench.txt
stamp="$VENV/.requirements.sha256"
want=$(sha256sum "$REQ" | cut -d' ' -f1)
if [ -x "$VENV/bin/python" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
PY=python3
command -v python3.11 >/dev/null 2>&1 && PY=python3.11
"$PY" -m venv "$VENV"
"$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$REQ"
echo "$want" > "$stamp"
