#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#
#   1. a sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer) in
#      build/asan, whose tests run under ctest inside a private D-Bus session
#      with a throw-away GNOME Keyring as the Secret Service;
#   2. a Release build in build/release, whose benchmarks run once, briefly.
#
# Exits non-zero on any failure. Set QUORVEL_SKIP_BENCH=1 to leave out the
# benchmark run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

# ---- inside the private session bus (this script runs itself there) ----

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

  for _ in $(seq 1 100); do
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
  echo "test.sh: WARNING: gnome-keyring-daemon did not come up; the Secret Service test will be skipped" >&2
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

if [[ "${1:-}" == "--in-session" ]]; then
  # shellcheck source=scripts/test-env.sh
  source "$root/scripts/test-env.sh"
  trap 'stop_keyring; stop_test_env' EXIT
  if start_keyring; then
    # From here on a Secret Service test that cannot run is a failure.
    export QUORVEL_REQUIRE_SECRET_SERVICE=1
  fi
  # Likewise for the tests that need a display or a microphone.
  if start_display; then
    export QUORVEL_REQUIRE_DISPLAY=1
  fi
  if start_audio; then
    export QUORVEL_REQUIRE_AUDIO=1
  fi
  status=0
  ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs" || status=$?
  exit "$status"
fi

# ---- main ----

scripts/deps.sh build test

echo "== sanitizer build (build/asan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON \
  -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_BENCH=OFF
cmake --build build/asan -j "$jobs"

echo "== tests"
export ASAN_OPTIONS=halt_on_error=1:print_stacktrace=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
dbus-run-session -- "$root/scripts/test.sh" --in-session

if [[ "${QUORVEL_SKIP_BENCH:-0}" != "0" ]]; then
  echo "== benchmarks skipped (QUORVEL_SKIP_BENCH)"
  exit 0
fi

echo "== release build (build/release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_SANITIZE=OFF \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=ON
cmake --build build/release -j "$jobs"

echo "== benchmarks (one short run each)"
shopt -s nullglob
for src in bench/*_bench.cpp; do
  name=$(basename "$src" .cpp)
  echo "-- $name"
  "build/release/$name" --benchmark_min_time=0.01
done
echo "== all tests passed"
