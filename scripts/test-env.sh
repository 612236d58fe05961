# Sourced by scripts/test.sh: a virtual desktop and a virtual microphone for
# the integration tests, each started in the background and stopped on exit.
#
#   start_display  Xvfb on a free display number, with openbox as the window
#                  manager (it maintains _NET_ACTIVE_WINDOW); exports DISPLAY.
#   start_audio    a private PulseAudio server with a null sink "vsink" whose
#                  monitor is remapped as the source "fakemic"; exports
#                  XDG_RUNTIME_DIR and PULSE_SERVER.
#   stop_test_env  stops everything started here, by process id.

test_env_pids=()
test_env_dirs=()

stop_test_env() {
  local pid
  for pid in "${test_env_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${test_env_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  test_env_pids=()
  local d
  for d in "${test_env_dirs[@]}"; do
    rm -rf "$d"
  done
  test_env_dirs=()
}

start_display() {
  local n
  for n in $(seq 99 120); do
    [[ -e "/tmp/.X11-unix/X$n" || -e "/tmp/.X$n-lock" ]] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    local xpid=$!
    local i
    for i in $(seq 1 100); do
      if DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
        test_env_pids+=("$xpid")
        export DISPLAY=":$n"
        openbox --sm-disable >/dev/null 2>&1 &
        test_env_pids+=("$!")
        # Wait until the window manager owns the screen.
        for i in $(seq 1 100); do
          if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
            return 0
          fi
          sleep 0.05
        done
        echo "test-env: openbox did not start" >&2
        return 1
      fi
      kill -0 "$xpid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$xpid" 2>/dev/null || true
  done
  echo "test-env: could not start Xvfb" >&2
  return 1
}

start_audio() {
  local dir
  dir=$(mktemp -d)
  chmod 700 "$dir"
  test_env_dirs+=("$dir")
  export XDG_RUNTIME_DIR="$dir"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=vsink rate=16000 channels=1" \
    --load="module-remap-source master=vsink.monitor source_name=fakemic" \
    >"$dir/pulse.log" 2>&1 &
  test_env_pids+=("$!")
  local i
  for i in $(seq 1 100); do
    if pactl info >/dev/null 2>&1; then
      export PULSE_SERVER="unix:$dir/pulse/native"
      return 0
    fi
    sleep 0.05
  done
  echo "test-env: PulseAudio did not start" >&2
  cat "$dir/pulse.log" >&2 || true
  return 1
}
