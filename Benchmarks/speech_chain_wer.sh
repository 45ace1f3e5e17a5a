#!/usr/bin/env bash
# The platform recognizer through the whole chain against pocketsphinx_continuous on the same
# audio, "Mic Only" and "System Audio Only", on a private PulseAudio daemon and scratch HOME.
#   bash Benchmarks/speech_chain_wer.sh [rounds]
# SPEECH_CHAIN_WER_WORDS=1 also prints what the chain heard. BUILD_DIR as for the build.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
bash scripts/build.sh --target speech_chain_wer
source scripts/test-services.sh
trap corvel_stop_services EXIT
corvel_start_pulse
home="$(mktemp -d)"
trap 'corvel_stop_services; rm -rf "$home"' EXIT
HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  "$BUILD_DIR/Benchmarks/speech_chain_wer" "${1:-1}"
