# A private PulseAudio daemon for the tests: no system mode, its own socket
# under $CW_TEST_RUN, a 48 kHz stereo float null sink "speakers" as the
# default sink, killed by its PID. Sourced by scripts/test.sh.
#
# Exports PULSE_SERVER, XDG_RUNTIME_DIR, CW_TEST_SINK and
# CW_TEST_SOUND_SERVER=pulseaudio; svc_pulse_use exports them again (for a
# pass of the tests against this server when another one runs too) and
# fails when the daemon is not running.

# Kept when the file is sourced again while the daemon runs.
declare -p SVC_PULSE_ENV >/dev/null 2>&1 || SVC_PULSE_ENV=()

svc_pulse_start() {
  # Never the user's own server: without a private one the tests skip.
  [ -n "${CW_TEST_SOUND_SERVER:-}" ] || unset PULSE_SERVER CW_TEST_SINK
  if ! command -v pulseaudio >/dev/null 2>&1; then
    echo "[pulse] pulseaudio is not installed; no private PulseAudio daemon" >&2
    return 0
  fi
  local run="${CW_TEST_RUN:?CW_TEST_RUN is not set}/pulse" server
  mkdir -p "$run/home"
  chmod 700 "$run"
  server="unix:$run/pulse.sock"
  # The daemon reads no user or system configuration beyond what -n leaves
  # out; the two modules are all it loads.
  local t0=$EPOCHREALTIME
  HOME="$run/home" XDG_RUNTIME_DIR="$run" pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
    --use-pid-file=no --log-target=stderr \
    --load="module-null-sink sink_name=speakers sink_properties=device.description=Speakers rate=48000 channels=2 format=float32le" \
    --load="module-native-protocol-unix socket=$run/pulse.sock auth-anonymous=1" \
    >"$run/pulse.log" 2>&1 &
  SVC_PULSE_PID=$!
  local i
  for ((i = 0; i < 200; i++)); do
    if PULSE_SERVER="$server" pactl info >/dev/null 2>&1; then break; fi
    if ! kill -0 "$SVC_PULSE_PID" 2>/dev/null; then
      echo "[pulse] daemon exited (see $run/pulse.log); no private PulseAudio daemon" >&2
      unset SVC_PULSE_PID
      return 0
    fi
    sleep 0.05
  done
  # A failed step leaves the tests without the daemon (they skip, or fail
  # under CI=true) instead of ending the whole run.
  if ! PULSE_SERVER="$server" pactl info >/dev/null 2>&1; then
    echo "[pulse] daemon did not answer within 10 s; no private PulseAudio daemon" >&2
    svc_pulse_stop
    return 0
  fi
  if ! PULSE_SERVER="$server" pactl set-default-sink speakers; then
    echo "[pulse] pactl set-default-sink failed; no private PulseAudio daemon" >&2
    svc_pulse_stop
    return 0
  fi
  SVC_PULSE_ENV=(PULSE_SERVER="$server" XDG_RUNTIME_DIR="$run" CW_TEST_SINK=speakers CW_TEST_SOUND_SERVER=pulseaudio)
  svc_pulse_use
  local ms=$(( (${EPOCHREALTIME/./} - ${t0/./}) / 1000 ))
  echo "[pulse] started in $ms ms (pid $SVC_PULSE_PID, $PULSE_SERVER)"
}

# Points the tests at this daemon.
svc_pulse_use() {
  ((${#SVC_PULSE_ENV[@]})) || return 1
  export "${SVC_PULSE_ENV[@]}"
}

svc_pulse_stop() {
  if [ -n "${SVC_PULSE_PID:-}" ]; then
    kill "$SVC_PULSE_PID" 2>/dev/null || true
    wait "$SVC_PULSE_PID" 2>/dev/null || true
    unset SVC_PULSE_PID
  fi
  SVC_PULSE_ENV=()
  if [ "${CW_TEST_SOUND_SERVER:-}" = pulseaudio ]; then unset PULSE_SERVER CW_TEST_SINK CW_TEST_SOUND_SERVER; fi
  return 0
}
