# A private PulseAudio daemon for the tests: no system mode, its own socket
# under $CW_TEST_RUN, a 48 kHz stereo float null sink "speakers" as the
# default sink, killed by its PID. Sourced by scripts/test.sh.
#
# Exports PULSE_SERVER, XDG_RUNTIME_DIR and CW_TEST_SINK for the tests.

svc_pulse_start() {
  # Never the user's own server: without the private daemon the tests skip.
  unset PULSE_SERVER CW_TEST_SINK
  if ! command -v pulseaudio >/dev/null 2>&1; then
    echo "[pulse] pulseaudio is not installed; audio tests will skip" >&2
    return 0
  fi
  local run="$CW_TEST_RUN/pulse"
  mkdir -p "$run/home"
  chmod 700 "$run"
  export XDG_RUNTIME_DIR="$run"
  export PULSE_SERVER="unix:$run/pulse.sock"
  export CW_TEST_SINK=speakers
  # The daemon reads no user or system configuration beyond what -n leaves
  # out; the two modules are all it loads.
  HOME="$run/home" pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
    --use-pid-file=no --log-target=stderr \
    --load="module-null-sink sink_name=speakers sink_properties=device.description=Speakers rate=48000 channels=2 format=float32le" \
    --load="module-native-protocol-unix socket=$run/pulse.sock auth-anonymous=1" \
    >"$run/pulse.log" 2>&1 &
  SVC_PULSE_PID=$!
  local i
  for ((i = 0; i < 200; i++)); do
    if pactl info >/dev/null 2>&1; then break; fi
    if ! kill -0 "$SVC_PULSE_PID" 2>/dev/null; then
      echo "[pulse] daemon exited (see $run/pulse.log); audio tests will skip" >&2
      unset SVC_PULSE_PID PULSE_SERVER CW_TEST_SINK
      return 0
    fi
    sleep 0.05
  done
  if ! pactl info >/dev/null 2>&1; then
    echo "[pulse] daemon did not answer within 10 s; audio tests will skip" >&2
    svc_pulse_stop
    unset PULSE_SERVER CW_TEST_SINK
    return 0
  fi
  # A failed step leaves the tests without the daemon (they skip, or fail
  # under CI=true) instead of ending the whole run.
  if ! pactl set-default-sink speakers; then
    echo "[pulse] pactl set-default-sink failed; audio tests will skip" >&2
    svc_pulse_stop
    unset PULSE_SERVER CW_TEST_SINK
    return 0
  fi
  echo "[pulse] started (pid $SVC_PULSE_PID, $PULSE_SERVER)"
}

svc_pulse_stop() {
  if [ -n "${SVC_PULSE_PID:-}" ]; then
    kill "$SVC_PULSE_PID" 2>/dev/null || true
    wait "$SVC_PULSE_PID" 2>/dev/null || true
    unset SVC_PULSE_PID
  fi
}
