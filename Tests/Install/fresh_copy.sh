#!/usr/bin/env bash
# fresh_copy.sh <source dir> <empty target dir>
# Copies the sources as a fresh clone would hold them: the files git tracks or would add, as
# they are now, with no Python environment and no build folder.
set -euo pipefail
src=$1
target=$2
if git -C "$src" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard \
    | xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh \
    | tar --null -T - -cf -) | tar -xf - -C "$target"
else
  tar -C "$src" --exclude=./.venv --exclude=./build -cf - . | tar -xf - -C "$target"
fi
rm -rf --one-file-system "$target/.venv" "$target/build"
