#!/usr/bin/env bash
# Sets up the machine, builds the program and packs it as build/corvelmeeting_<version>_amd64.deb.
# lintian must report no error on the package.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
bash scripts/setup.sh
bash scripts/build.sh --target CorvelMeeting
rm -f "$BUILD_DIR"/corvelmeeting_*_amd64.deb "$BUILD_DIR"/corvelmeeting-dbgsym_*.ddeb
(cd "$BUILD_DIR" && cpack -G DEB)
deb=$(ls -t "$BUILD_DIR"/corvelmeeting_*_amd64.deb | head -n 1)
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "$deb"
