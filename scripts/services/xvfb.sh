# A private Xvfb for the tests that need a display (sourced by scripts/test.sh).
# svc_xvfb_start exports DISPLAY; svc_xvfb_stop kills the server by its PID.
# -noreset keeps root properties and RandR monitors when the last client
# leaves; -displayfd lets the server pick a free display number.
# When no private server runs, DISPLAY is cleared: the tests that grab keys
# and type must never reach the user's own session; they skip instead.

svc_xvfb_start() {
  local run="${CW_TEST_RUN:?CW_TEST_RUN is not set}"
  unset DISPLAY
  if ! command -v Xvfb >/dev/null 2>&1; then
    echo "[xvfb] Xvfb is not installed; the X11 tests will skip (and fail under CI=true)" >&2
    return 0
  fi
  local dnum="$run/xvfb.dnum"
  : >"$dnum"
  Xvfb -noreset -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>"$dnum" >"$run/xvfb.log" 2>&1 &
  CW_XVFB_PID=$!
  local i
  for ((i = 0; i < 200; i++)); do
    if grep -q '^[0-9][0-9]*$' "$dnum" 2>/dev/null; then
      export DISPLAY=":$(head -n1 "$dnum")"
      echo "[xvfb] DISPLAY=$DISPLAY (pid $CW_XVFB_PID)" >&2
      return 0
    fi
    if ! kill -0 "$CW_XVFB_PID" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "[xvfb] Xvfb did not start; see $run/xvfb.log; the X11 tests will skip" >&2
  svc_xvfb_stop
  unset DISPLAY
  return 0
}

svc_xvfb_stop() {
  if [ -n "${CW_XVFB_PID:-}" ]; then
    kill "$CW_XVFB_PID" 2>/dev/null || true
    wait "$CW_XVFB_PID" 2>/dev/null || true
    unset CW_XVFB_PID
  fi
  return 0
}
