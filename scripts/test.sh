#!/usr/bin/env bash
# Sets up the machine, builds, starts the test daemons, runs every test with CTest.
# Extra arguments go to ctest (for example -R tst_store).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

source scripts/test-services.sh
trap corvel_stop_services EXIT
corvel_start_keyring
corvel_start_pulse

cd "${BUILD_DIR:-build}"
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
