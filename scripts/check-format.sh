#!/usr/bin/env bash
# Fails when a C++ file of the product is not laid out as .clang-format says (clang-format 14,
# Debian 12's). Tests and benchmarks are left to their authors. With --fix, rewrites them.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- 'Sources/*.cpp' 'Sources/*.h' 'Platform/*.cpp' 'Platform/*.h' \
  'CorvelDesignKit/*.cpp' 'CorvelDesignKit/*.h')
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no git checkout here, nothing checked" >&2
  exit 0
fi
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}" 2> >(head -40 >&2); then
  echo "Files above are not formatted: run bash scripts/check-format.sh --fix" >&2
  exit 1
fi
