# A private session bus for the tests of desktop notifications (sourced by
# scripts/test.sh): its own socket under $CW_TEST_RUN, no service
# activation (nothing starts by itself on it, and never the user's own bus),
# killed by its PID. The tests start their notification daemon (dunst) on
# it themselves, once the display is there.
#
# Exports DBUS_SESSION_BUS_ADDRESS and CW_TEST_BUS (the same address, by
# which the tests know the bus is the private one).

svc_dbus_start() {
  local run="${CW_TEST_RUN:?CW_TEST_RUN is not set}/dbus"
  if ! command -v dbus-daemon >/dev/null 2>&1; then
    echo "[dbus] dbus-daemon is not installed; the notification tests will skip (and fail under CI=true)" >&2
    return 0
  fi
  mkdir -p "$run"
  chmod 700 "$run"
  cat >"$run/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$run/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$run/session.conf" --nofork --nopidfile >"$run/dbus.log" 2>&1 &
  CW_DBUS_PID=$!
  local addr="unix:path=$run/bus.sock" i
  for ((i = 0; i < 200; i++)); do
    if DBUS_SESSION_BUS_ADDRESS="$addr" dbus-send --session --dest=org.freedesktop.DBus --print-reply \
      /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1; then
      export DBUS_SESSION_BUS_ADDRESS="$addr" CW_TEST_BUS="$addr"
      echo "[dbus] DBUS_SESSION_BUS_ADDRESS=$addr (pid $CW_DBUS_PID)" >&2
      return 0
    fi
    if ! kill -0 "$CW_DBUS_PID" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "[dbus] the bus did not start; see $run/dbus.log" >&2
  svc_dbus_stop
  return 0
}

svc_dbus_stop() {
  if [ -n "${CW_DBUS_PID:-}" ]; then
    kill "$CW_DBUS_PID" 2>/dev/null || true
    wait "$CW_DBUS_PID" 2>/dev/null || true
    unset CW_DBUS_PID
  fi
  return 0
}
