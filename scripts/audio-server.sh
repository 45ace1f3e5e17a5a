#!/usr/bin/env bash
# A private sound server for the tests, in a folder of its own:
#   audio-server.sh up   pulse|pipewire DIR   start it (again) and wait until it answers
#   audio-server.sh down pulse|pipewire DIR   stop it, as an update would (killed after 2 s)
#   audio-server.sh crash pulse|pipewire DIR  kill it at once, as a crash would
# Both kinds offer the same devices: a null sink "corvel_output" as the default output and a
# pipe source "corvel_mic" reading DIR/mic.fifo (float32le, 16 kHz, mono) as the microphone.
# The server answers at unix:DIR/native (PulseAudio) or unix:DIR/runtime/pulse/native
# (PipeWire's pulse server); the process that serves clients is in DIR/pid.
set -euo pipefail
action="$1" kind="$2" dir="$3"
mkdir -p "$dir/state" "$dir/runtime"
chmod 700 "$dir/runtime"

# Run in the background only: exec keeps the pid that $! names the server's own.
launch() {
  exec env HOME="$dir/state" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/state/config" \
    XDG_STATE_HOME="$dir/state" PULSE_STATE_PATH="$dir/state" "$@"
}

address() {
  if [ "$kind" = pulse ]; then echo "unix:$dir/native"; else echo "unix:$dir/runtime/pulse/native"; fi
}

answers() { PULSE_SERVER="$(address)" pactl info >/dev/null 2>&1; }

# Generous: a CI machine running the suite on two cores is slow to start a server.
wait_until_answering() {
  for _ in $(seq 400); do
    # The moment it answered (wall clock, seconds), for measurements of what follows.
    answers && date +%s.%N > "$dir/answered-at" && return 0
    sleep 0.05
  done
  return 1
}

# Retried: just after its start the pulse server may refuse a module while the session
# manager is still setting up the graph.
pactl_retried() {
  for _ in $(seq 20); do
    PULSE_SERVER="$(address)" pactl "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  PULSE_SERVER="$(address)" pactl "$@" >/dev/null
}

devices_pactl() {
  pactl_retried load-module module-null-sink sink_name=corvel_output sink_properties=device.description=CorvelOutput
  pactl_retried load-module module-pipe-source source_name=corvel_mic file="$dir/mic.fifo" \
    format=float32le rate=16000 channels=1 source_properties=device.description=CorvelMic
  pactl_retried set-default-sink corvel_output
  pactl_retried set-default-source corvel_mic
}

# Until the server offers the microphone: a server that answers without it would leave every
# capture waiting for a device that never comes.
wait_for_microphone() {
  for _ in $(seq 100); do
    PULSE_SERVER="$(address)" pactl list short sources 2>/dev/null | grep -q $'\tcorvel_mic\t' && return 0
    sleep 0.05
  done
  echo "audio-server.sh: $kind answers without corvel_mic (see $dir/log)" >&2
  return 1
}

up_pulse() {
  # A daemon that was killed leaves its FIFO behind, and the pipe source of the next one will
  # not open a FIFO it did not make.
  rm -f "$dir/mic.fifo"
  cat > "$dir/default.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=corvel_output sink_properties=device.description=CorvelOutput
load-module module-pipe-source source_name=corvel_mic file=$dir/mic.fifo format=float32le rate=16000 channels=1 source_properties=device.description=CorvelMic
set-default-sink corvel_output
set-default-source corvel_mic
PA
  launch pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no \
    --system=false --realtime=false --high-priority=false -F "$dir/default.pa" >>"$dir/log" 2>&1 &
  echo $! > "$dir/pid"
  wait_until_answering
  wait_for_microphone
}

# PipeWire, its session manager and its pulse server, as Debian's desktops run them; the
# devices are loaded through pactl, as a user would.
up_pipewire() {
  launch pipewire >>"$dir/log" 2>&1 &
  echo $! > "$dir/pipewire.pid"
  for _ in $(seq 400); do
    [ -S "$dir/runtime/pipewire-0" ] && break
    sleep 0.05
  done
  launch wireplumber >>"$dir/log" 2>&1 &
  echo $! > "$dir/wireplumber.pid"
  launch pipewire-pulse >>"$dir/log" 2>&1 &
  echo $! > "$dir/pid"
  wait_until_answering
  devices_pactl
  wait_for_microphone
}

# down() sends SIGTERM first; with signal=KILL the processes die at once.
down() {
  local pids=() signal="${1:-TERM}"
  for file in pid wireplumber.pid pipewire.pid; do
    [ -f "$dir/$file" ] && pids+=("$(cat "$dir/$file")")
  done
  for pid in "${pids[@]}"; do kill "-$signal" "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -f "$dir/pid" "$dir/wireplumber.pid" "$dir/pipewire.pid"
}

case "$action" in
  up) "up_$kind" ;;
  down) down ;;
  crash) down KILL ;;
  *) echo "usage: $0 up|down|crash pulse|pipewire DIR" >&2; exit 2 ;;
esac
