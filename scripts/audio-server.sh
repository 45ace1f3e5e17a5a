#!/usr/bin/env bash
# A private sound server for the tests, in a folder of its own:
#   audio-server.sh up    pulse|pipewire DIR [SECONDS]  (re)start it and wait until it answers with
#                                                        its devices; gives up after SECONDS (60)
#   audio-server.sh down  pulse|pipewire DIR   stop it, as an update would (killed after 2 s)
#   audio-server.sh crash pulse|pipewire DIR   kill it at once, as a crash would
#   audio-server.sh ready pulse|pipewire DIR   succeeds when it answers with its devices as defaults
# Both kinds offer the same devices: a null sink "corvel_output" as the default output and a
# pipe source "corvel_mic" reading DIR/mic.fifo (float32le, 16 kHz, mono) as the microphone.
# The server answers at unix:DIR/native (PulseAudio) or unix:DIR/runtime/pulse/native
# (PipeWire's pulse server); the process that serves clients is in DIR/pid. Its output goes to
# DIR/log; an up that gives up says on stderr what it waited for.
set -euo pipefail
action="$1" kind="$2" dir="$3"
mkdir -p "$dir/state" "$dir/runtime"
chmod 700 "$dir/runtime"

# Every wait of an up ends at one deadline, so whoever waits for the script knows its bound.
deadline=$((SECONDS + ${4:-60}))

# Run in the background only: exec keeps the pid that $! names the server's own.
launch() {
  exec env HOME="$dir/state" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/state/config" \
    XDG_STATE_HOME="$dir/state" PULSE_STATE_PATH="$dir/state" "$@"
}

address() {
  if [ "$kind" = pulse ]; then echo "unix:$dir/native"; else echo "unix:$dir/runtime/pulse/native"; fi
}

# A server that accepts but never answers would hold pactl for good. In English, as read below.
pactl_here() { LC_ALL=C PULSE_SERVER="$(address)" timeout 10 pactl "$@"; }

answers() { pactl_here info >/dev/null 2>&1; }

# Runs the command until it succeeds; once the deadline passed, fails with what it waited for
# and what the last try said.
until_deadline() {
  local what="$1" said
  shift
  until said="$("$@" 2>&1)"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "audio-server.sh: $kind gave up waiting for $what${said:+ (last try: $said)}; see $dir/log" >&2
      return 1
    fi
    sleep 0.05
  done
}

# Read whole before the match: with pipefail, grep -q leaving early could fail the pipe.
has_device() {
  local list
  list="$(pactl_here list short "$1" 2>/dev/null)" && grep -q $'\t'"$2"$'\t' <<<"$list"
}

# A load whose answer was lost may still have loaded the device: loaded once only.
load_once() {
  local list="$1" name="$2"
  shift 2
  has_device "$list" "$name" || pactl_here load-module "$@"
}

# On PipeWire the session manager sets the defaults a moment after pactl asked for them.
ready() {
  local info
  info="$(pactl_here info 2>/dev/null)" || return 1
  grep -qx 'Default Sink: corvel_output' <<<"$info" && grep -qx 'Default Source: corvel_mic' <<<"$info" &&
    has_device sources corvel_mic && has_device sinks corvel_output
}

note_answered() {
  # The moment it answered (wall clock, seconds), for measurements of what follows.
  date +%s.%N > "$dir/answered-at"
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
  until_deadline "its first answer" answers
  note_answered
  until_deadline "its devices as defaults" ready
}

# PipeWire, its session manager and its pulse server, as Debian's desktops run them; the
# devices are loaded through pactl, as a user would. The pulse server answers before they are
# in place.
up_pipewire() {
  # A killed pipewire leaves its socket: the others would be started before the new one listens.
  rm -f "$dir/runtime/pipewire-0" "$dir/runtime/pipewire-0.lock"
  launch pipewire >>"$dir/log" 2>&1 &
  echo $! > "$dir/pipewire.pid"
  until_deadline "pipewire's socket" test -S "$dir/runtime/pipewire-0"
  launch wireplumber >>"$dir/log" 2>&1 &
  echo $! > "$dir/wireplumber.pid"
  launch pipewire-pulse >>"$dir/log" 2>&1 &
  echo $! > "$dir/pid"
  until_deadline "its first answer" answers
  note_answered
  # Just after the start the pulse server may refuse a module while the session manager still
  # sets up the graph: every step is tried again until the deadline.
  until_deadline "corvel_output" load_once sinks corvel_output module-null-sink sink_name=corvel_output \
    sink_properties=device.description=CorvelOutput
  until_deadline "corvel_mic" load_once sources corvel_mic module-pipe-source source_name=corvel_mic \
    file="$dir/mic.fifo" format=float32le rate=16000 channels=1 source_properties=device.description=CorvelMic
  until_deadline "the default output" pactl_here set-default-sink corvel_output
  until_deadline "the default input" pactl_here set-default-source corvel_mic
  until_deadline "its devices as defaults" ready
}

# A process that ended counts as gone while it waits, a zombie, for whoever reaps orphans.
alive() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)" && [[ "$state" != Z* ]]
}

gone_within_2s() {
  for _ in $(seq 100); do
    alive "$1" || return 0
    sleep 0.02
  done
  return 1
}

# down() sends SIGTERM first; with signal=KILL the processes die at once.
down() {
  local pids=() signal="${1:-TERM}"
  for file in pid wireplumber.pid pipewire.pid; do
    [ -f "$dir/$file" ] && pids+=("$(cat "$dir/$file")")
  done
  for pid in "${pids[@]}"; do kill "-$signal" "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    gone_within_2s "$pid" || kill -9 "$pid" 2>/dev/null || true
  done
  # Gone before the next start opens their sockets and FIFO.
  for pid in "${pids[@]}"; do gone_within_2s "$pid" || true; done
  rm -f "$dir/pid" "$dir/wireplumber.pid" "$dir/pipewire.pid"
}

case "$action" in
  # Whatever an earlier start left (one that gave up, or was ended) goes first.
  up) down KILL && "up_$kind" ;;
  down) down ;;
  crash) down KILL ;;
  ready) ready ;;
  *) echo "usage: $0 up|down|crash|ready pulse|pipewire DIR [SECONDS]" >&2; exit 2 ;;
esac
