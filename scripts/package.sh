#!/usr/bin/env bash
# Builds the program and packs it as build/corvelmeeting_<version>_amd64.deb (run after
# scripts/setup.sh). lintian must report no error on the package.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
bash scripts/build.sh --target CorvelMeeting
(cd "$BUILD_DIR" && cpack -G DEB)
deb=$(ls -t "$BUILD_DIR"/corvelmeeting_*_amd64.deb | head -n 1)
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "$deb"
