# Sourced by scripts/test.sh: a virtual desktop and a virtual microphone for
# the integration tests, each started in the background and stopped on exit.
#
#   start_display  Xvfb on a free display number, with openbox as the window
#                  manager (it maintains _NET_ACTIVE_WINDOW) and xcompmgr as
#                  the compositor (transparent windows are see-through, not
#                  black); exports DISPLAY.
#   start_audio    a private PulseAudio server with a null sink "vsink" whose
#                  monitor is remapped as the source "fakemic"; exports
#                  XDG_RUNTIME_DIR and PULSE_SERVER.
#   start_accessibility
#                  the desktop's accessibility bus (AT-SPI) with accessibility
#                  turned on, so that GTK programs started afterwards can be
#                  read by the focused-field reader; after start_display and
#                  start_audio (it takes their DISPLAY and XDG_RUNTIME_DIR).
#   start_keyring  a throw-away GNOME Keyring as the Secret Service on the
#                  session bus (files and socket in a temporary directory).
#   stop_keyring   stops it and removes its directory.
#   stop_test_env  stops everything else started here, by process id.
#
# Each start waits up to 30 s for its service (a busy machine can take that
# long) and goes on as soon as the service answers.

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
  # Xvfb picks a free display number itself and writes it to the descriptor
  # once it accepts connections: two sessions starting at once never end up
  # on the same server, as a look at the lock files beforehand could.
  local dir
  dir=$(mktemp -d)
  test_env_dirs+=("$dir")
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
  local xpid=$!
  test_env_pids+=("$xpid")
  local i n=""
  for i in $(seq 1 600); do
    if grep -q '^[0-9][0-9]*$' "$dir/display" 2>/dev/null; then
      n=$(head -n 1 "$dir/display")
      break
    fi
    kill -0 "$xpid" 2>/dev/null || break
    sleep 0.05
  done
  if [[ -z "$n" ]]; then
    echo "test-env: could not start Xvfb" >&2
    return 1
  fi
  export DISPLAY=":$n"
  openbox --sm-disable >/dev/null 2>&1 &
  test_env_pids+=("$!")
  # Wait until the window manager owns the screen.
  for i in $(seq 1 600); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
      # Without a compositor only transparency suffers: go on.
      start_compositor || true
      return 0
    fi
    sleep 0.05
  done
  echo "test-env: openbox did not start" >&2
  return 1
}

# xcompmgr on $DISPLAY; it claims the compositing selection at once, so a
# short look that it is still running is enough.
start_compositor() {
  if ! command -v xcompmgr >/dev/null 2>&1; then
    echo "test-env: xcompmgr is not installed" >&2
    return 1
  fi
  xcompmgr >/dev/null 2>&1 &
  local cpid=$!
  sleep 0.2
  if ! kill -0 "$cpid" 2>/dev/null; then
    echo "test-env: xcompmgr did not start" >&2
    return 1
  fi
  test_env_pids+=("$cpid")
  return 0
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
  for i in $(seq 1 600); do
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

start_accessibility() {
  local launcher=/usr/libexec/at-spi-bus-launcher
  if [[ ! -x "$launcher" ]]; then
    echo "test-env: at-spi-bus-launcher is not installed (package at-spi2-core)" >&2
    return 1
  fi
  dbus-update-activation-environment DISPLAY XDG_RUNTIME_DIR HOME >/dev/null 2>&1 || true
  "$launcher" --launch-immediately --a11y=1 >/dev/null 2>&1 &
  local lpid=$!
  local i
  for i in $(seq 1 600); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q 'boolean true'; then
      test_env_pids+=("$lpid")
      return 0
    fi
    kill -0 "$lpid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$lpid" 2>/dev/null || true
  echo "test-env: the accessibility bus did not start" >&2
  return 1
}

start_keyring() {
  # The keyring keeps its files and control socket in a temporary directory,
  # never in the user's own; an empty password line creates and unlocks a
  # fresh "login" collection without any prompt.
  keyring_dir=$(mktemp -d)
  mkdir -m 700 "$keyring_dir/run"
  printf '\n' | XDG_RUNTIME_DIR="$keyring_dir/run" XDG_DATA_HOME="$keyring_dir/data" \
    gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$keyring_dir/log" 2>&1 &
  keyring_pid=$!

  for _ in $(seq 1 600); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q 'boolean true'; then
      return 0
    fi
    if ! kill -0 "$keyring_pid" 2>/dev/null; then
      break
    fi
    sleep 0.05
  done
  echo "test-env: WARNING: gnome-keyring-daemon did not come up; the Secret Service test will be skipped" >&2
  cat "$keyring_dir/log" >&2 || true
  return 1
}

stop_keyring() {
  if [[ -n "${keyring_pid:-}" ]]; then
    kill "$keyring_pid" 2>/dev/null || true
    wait "$keyring_pid" 2>/dev/null || true
  fi
  if [[ -n "${keyring_dir:-}" ]]; then
    rm -rf "$keyring_dir"
  fi
}
