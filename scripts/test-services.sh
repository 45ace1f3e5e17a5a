# Sourced by scripts/test.sh: private daemons for the tests, stopped on exit.
#   - a D-Bus session bus with gnome-keyring's Secret Service, unlocked
#   - a PulseAudio daemon with a null sink as default output and a pipe source as microphone
# Everything lives under $CORVEL_SERVICES_DIR; nothing touches the user's own session.

CORVEL_SERVICES_DIR="$(mktemp -d /tmp/corvel-services.XXXXXX)"
chmod 700 "$CORVEL_SERVICES_DIR"
export CORVEL_SERVICES_DIR
corvel_service_pids=()

corvel_stop_services() {
  for pid in "${corvel_service_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "${DBUS_SESSION_BUS_PID:-}" ] && kill "$DBUS_SESSION_BUS_PID" 2>/dev/null || true
  [ -n "${CORVEL_PULSE_PID:-}" ] && kill "$CORVEL_PULSE_PID" 2>/dev/null || true
  rm -rf "$CORVEL_SERVICES_DIR"
}

corvel_start_keyring() {
  local home="$CORVEL_SERVICES_DIR/keyring-home"
  mkdir -p "$home/.local/share" "$CORVEL_SERVICES_DIR/run"
  chmod 700 "$CORVEL_SERVICES_DIR/run"
  local out
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 \
        --address="unix:path=$CORVEL_SERVICES_DIR/bus")
  export DBUS_SESSION_BUS_ADDRESS="$(echo "$out" | sed -n 1p)"
  export DBUS_SESSION_BUS_PID="$(echo "$out" | sed -n 2p)"
  # --unlock reads the login keyring's password from stdin and creates it when missing.
  (export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$CORVEL_SERVICES_DIR/run"
   echo -n "corvel-test" | gnome-keyring-daemon --unlock --components=secrets --daemonize \
     --control-directory="$CORVEL_SERVICES_DIR/run/keyring" >/dev/null 2>&1) || true
  # Found by its own control folder: other test runs on the machine have daemons of their own.
  local keyring_pid
  keyring_pid=$(pgrep -n -f -- "--control-directory=$CORVEL_SERVICES_DIR/run/keyring" || true)
  [ -n "$keyring_pid" ] && corvel_service_pids+=("$keyring_pid")
  # A stored and found item proves the Secret Service works; the keychain tests then fail
  # rather than skip when theirs do not.
  local probe="probe-$$"
  if echo -n x | secret-tool store --label="corvel probe" corvel-probe "$probe" 2>/dev/null &&
     [ "$(secret-tool lookup corvel-probe "$probe" 2>/dev/null)" = "x" ]; then
    secret-tool clear corvel-probe "$probe" 2>/dev/null || true
    export CORVEL_SECRET_SERVICE=1
  else
    echo "warning: the Secret Service did not start; keychain tests will skip" >&2
    corvel_required_service_missing
  fi
}

# Under CI a daemon that does not start is an error, not a reason for tests to skip.
corvel_required_service_missing() {
  if [ -n "${CI:-}" ]; then
    echo "error: CI needs the test daemons" >&2
    exit 1
  fi
}

corvel_start_pulse() {
  local dir="$CORVEL_SERVICES_DIR/pulse"
  mkdir -p "$dir/state" "$dir/runtime"
  chmod 700 "$dir/runtime"
  export CORVEL_MIC_FIFO="$dir/mic.fifo"
  cat > "$dir/default.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=corvel_output sink_properties=device.description=CorvelOutput
load-module module-pipe-source source_name=corvel_mic file=$CORVEL_MIC_FIFO format=float32le rate=16000 channels=1 source_properties=device.description=CorvelMic
set-default-sink corvel_output
set-default-source corvel_mic
PA
  HOME="$dir/state" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/state" PULSE_STATE_PATH="$dir/state" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no \
    --system=false --realtime=false --high-priority=false -F "$dir/default.pa" \
    >"$dir/log" 2>&1 &
  export CORVEL_PULSE_PID=$!
  export PULSE_SERVER="unix:$dir/native"
  for _ in $(seq 50); do
    pactl info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "warning: PulseAudio did not start; audio tests will skip (see $dir/log)" >&2
  cat "$dir/log" >&2 || true
  unset PULSE_SERVER
  corvel_required_service_missing
}
