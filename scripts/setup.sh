#!/usr/bin/env bash
# Installs everything the build, the application and the tests need on Debian 12.
# Idempotent: packages already present and a venv with the pinned versions are left as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  # build
  cmake ninja-build ccache g++ pkg-config git libbenchmark-dev clang-format
  # Qt and coroutines
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libqt6sql6-sqlite libqt6svg6 qcoro-qt6-dev libgl-dev
  # audio
  libpulse-dev pulseaudio pulseaudio-utils libsamplerate0-dev sox espeak-ng
  # the other sound server the tests run on: PipeWire with its pulse server
  pipewire pipewire-bin pipewire-pulse wireplumber
  # platform speech recognizer
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us pocketsphinx-testdata
  # the recognizer on its own, for Benchmarks/speech_chain_wer.sh (pocketsphinx_continuous)
  pocketsphinx
  # keychain, session bus
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-x11 dbus-bin
  # text analysis, markdown
  libicu-dev libmd4c-dev libmd4c-html0-dev
  # fonts and symbols
  fonts-manrope fonts-inter fonts-material-design-icons-iconfont fontconfig
  # the one monospace family the tests draw summaries in
  fonts-dejavu-core
  # headless windows, desktop integration
  xvfb xauth x11-utils xdg-utils libxkbcommon-x11-0 libxcb-cursor0 libxcb1-dev
  # a real Wayland compositor for the tests (input by XTEST), and Qt's Wayland plugin
  weston qt6-wayland libxcb-xtest0-dev
  # installed desktop entry and metadata checks
  desktop-file-utils appstream
  # Debian package: dependencies, strip and debug symbols, search paths, checker, test root
  dpkg-dev file binutils patchelf lintian debootstrap
  # python for the venv
  python3 python3-venv python3-pip
  # tests: loopback TLS certificates, the test daemons' bookkeeping
  openssl procps
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash scripts/setup-venv.sh
