# A private PipeWire for the tests (sourced by scripts/test.sh): pipewire,
# WirePlumber and pipewire-pulse on their own runtime directory under
# $CW_TEST_RUN, a 48 kHz stereo float null sink "speakers" as the default
# sink, killed by their PIDs.
#
# They read the configuration Debian ships (copied from /usr/share), never
# /etc's or the user's, and reach nothing of the user's session: no session
# or system bus (the addresses lead nowhere), no display, and none of
# WirePlumber's device monitors (ALSA, Bluetooth, V4L2, libcamera), so that
# on a desktop they never take its sound card.
#
# Exports PULSE_SERVER, XDG_RUNTIME_DIR, CW_TEST_SINK and
# CW_TEST_SOUND_SERVER=pipewire; svc_pipewire_use exports them again (for a
# pass of the tests against this server when another one runs too) and
# fails when the server is not running.

# Kept when the file is sourced again while the server runs.
declare -p SVC_PIPEWIRE_PIDS >/dev/null 2>&1 || SVC_PIPEWIRE_PIDS=() SVC_PIPEWIRE_ENV=()

svc_pipewire_start() {
  local run="${CW_TEST_RUN:?CW_TEST_RUN is not set}/pipewire" p
  # Never the user's own server: without a private one the tests skip.
  [ -n "${CW_TEST_SOUND_SERVER:-}" ] || unset PULSE_SERVER CW_TEST_SINK
  for p in pipewire wireplumber pipewire-pulse pactl; do
    if ! command -v "$p" >/dev/null 2>&1; then
      echo "[pipewire] $p is not installed; no private PipeWire" >&2
      return 0
    fi
  done
  mkdir -p "$run/home" "$run/config/pipewire/pipewire.conf.d" "$run/config/wireplumber"
  chmod 700 "$run"
  cp /usr/share/pipewire/{pipewire,pipewire-pulse,client}.conf "$run/config/pipewire/"
  # A graph cycle of at least 1024 frames (21 ms): without a desktop's
  # real-time priority, the short cycles a low-latency recorder asks for
  # miss their deadlines and leave gaps of silence in what a player plays.
  cat >"$run/config/pipewire/pipewire.conf.d/cw-test.conf" <<'CONF'
context.properties = {
    default.clock.min-quantum = 1024
}
context.objects = [
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = speakers
            node.description = Speakers
            media.class      = Audio/Sink
            audio.format     = F32
            audio.rate       = 48000
            audio.channels   = 2
            audio.position   = [ FL FR ]
            monitor.channel-volumes = true
        }
    }
]
CONF
  cp -r /usr/share/wireplumber/*.conf /usr/share/wireplumber/*.lua.d "$run/config/wireplumber/"
  # Read after the 50-*-config files and before 90-enable-all, which starts what is enabled.
  cat >"$run/config/wireplumber/main.lua.d/60-cw-test.lua" <<'LUA'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
LUA
  echo 'bluez_monitor.enabled = false' >"$run/config/wireplumber/bluetooth.lua.d/60-cw-test.lua"

  local env=(env -i PATH="$PATH" HOME="$run/home" XDG_RUNTIME_DIR="$run" PIPEWIRE_RUNTIME_DIR="$run"
    XDG_CONFIG_HOME="$run/home/.config" XDG_STATE_HOME="$run/home/.local/state"
    XDG_DATA_HOME="$run/home/.local/share" XDG_CACHE_HOME="$run/home/.cache"
    PIPEWIRE_CONFIG_DIR="$run/config/pipewire" WIREPLUMBER_CONFIG_DIR="$run/config/wireplumber"
    DBUS_SESSION_BUS_ADDRESS="unix:path=$run/no-bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$run/no-bus")
  local t0=$EPOCHREALTIME i
  "${env[@]}" pipewire >"$run/pipewire.log" 2>&1 &
  SVC_PIPEWIRE_PIDS=($!)
  for ((i = 0; i < 200; i++)); do
    [ -S "$run/pipewire-0" ] && break
    sleep 0.05
  done
  "${env[@]}" wireplumber >"$run/wireplumber.log" 2>&1 &
  SVC_PIPEWIRE_PIDS+=($!)
  "${env[@]}" pipewire-pulse >"$run/pipewire-pulse.log" 2>&1 &
  SVC_PIPEWIRE_PIDS+=($!)
  # Ready once the PulseAudio server answers and WirePlumber has made the
  # sink the default.
  local server="unix:$run/pulse/native" up=""
  for ((i = 0; i < 200; i++)); do
    if [ "$(PULSE_SERVER="$server" pactl get-default-sink 2>/dev/null)" = speakers ]; then up=1; break; fi
    for p in "${SVC_PIPEWIRE_PIDS[@]}"; do kill -0 "$p" 2>/dev/null || break 2; done
    sleep 0.05
  done
  # A failed step leaves the tests without this server (they skip, or fail
  # under CI=true) instead of ending the whole run.
  if [ -z "$up" ] || ! PULSE_SERVER="$server" pactl set-default-sink speakers; then
    echo "[pipewire] the private PipeWire did not come up with its sink (see $run/*.log); no private PipeWire" >&2
    svc_pipewire_stop
    return 0
  fi
  SVC_PIPEWIRE_ENV=(PULSE_SERVER="$server" XDG_RUNTIME_DIR="$run" CW_TEST_SINK=speakers CW_TEST_SOUND_SERVER=pipewire)
  svc_pipewire_use
  local ms=$(( (${EPOCHREALTIME/./} - ${t0/./}) / 1000 ))
  echo "[pipewire] started in $ms ms (pids ${SVC_PIPEWIRE_PIDS[*]}, $server, $(pactl info | sed -n 's/^Server Name: //p'))"
}

# Points the tests at this server.
svc_pipewire_use() {
  ((${#SVC_PIPEWIRE_ENV[@]})) || return 1
  export "${SVC_PIPEWIRE_ENV[@]}"
}

svc_pipewire_stop() {
  local i
  for ((i = ${#SVC_PIPEWIRE_PIDS[@]} - 1; i >= 0; i--)); do
    kill "${SVC_PIPEWIRE_PIDS[i]}" 2>/dev/null || true
    wait "${SVC_PIPEWIRE_PIDS[i]}" 2>/dev/null || true
  done
  SVC_PIPEWIRE_PIDS=() SVC_PIPEWIRE_ENV=()
  if [ "${CW_TEST_SOUND_SERVER:-}" = pipewire ]; then unset PULSE_SERVER CW_TEST_SINK CW_TEST_SOUND_SERVER; fi
  return 0
}
