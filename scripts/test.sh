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
corvel_start_pocketbase

status=0
# No library includes a folder above it, and the product's sources are formatted.
python3 scripts/check-includes.py || status=1
bash scripts/check-format.sh || status=1
rm -f "${BUILD_DIR:-build}/Testing/Temporary/LastTest.log" # the skip report reads this run's only
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@") || status=$?
# QtTest skips pass in CTest: list them; under CI a skip for something CI provides fails.
strict=()
[ "${CI:-}" = true ] && strict=(--strict)
python3 scripts/skip-report.py "${BUILD_DIR:-build}" "${strict[@]}" || { [ "$status" -ne 0 ] || status=1; }
exit "$status"
