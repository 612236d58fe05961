#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#
#   1. a sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer) with
#      the automation support in build/asan, whose tests run under ctest
#      inside a private D-Bus session with a throw-away GNOME Keyring as the
#      Secret Service, a virtual display, a virtual microphone and the
#      accessibility bus; among them
#      the WebDriver checks of the program's own windows (node, npm packages
#      from package-lock.json);
#   2. a Release build with the automation support in build/bench, whose
#      benchmarks run once, briefly, followed by one short run of
#      scripts/measure-shell.sh (start-up time, memory, bridge round trip),
#      which reports its figures and never fails the run, and likewise of
#      scripts/measure-hotkeys.sh and scripts/measure-field-reader.sh.
#
# Exits non-zero on any failure. Set QUORVEL_SKIP_BENCH=1 to leave out the
# benchmarks and the measurement.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

# ---- inside the private session bus (this script runs itself there) ----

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
  # The accessibility bus, for the focused-field reader's tests.
  if [[ -n "${DISPLAY:-}" ]] && start_accessibility; then
    export QUORVEL_REQUIRE_ACCESSIBILITY=1
  fi
  status=0
  ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs" || status=$?
  exit "$status"
fi

# ---- main ----

scripts/deps.sh build test

# The WebDriver client (selenium-webdriver), exactly as the lockfile says.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  echo "== npm ci"
  npm ci --no-audit --no-fund
fi

echo "== sanitizer build (build/asan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON \
  -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_AUTOMATION=ON
cmake --build build/asan -j "$jobs"

echo "== tests"
export ASAN_OPTIONS=halt_on_error=1:print_stacktrace=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
dbus-run-session -- "$root/scripts/test.sh" --in-session

if [[ "${QUORVEL_SKIP_BENCH:-0}" != "0" ]]; then
  echo "== benchmarks skipped (QUORVEL_SKIP_BENCH)"
  exit 0
fi

# build/release stays the plain release build of scripts/run.sh.
echo "== release build with automation (build/bench)"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_SANITIZE=OFF \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=ON -DQUORVEL_AUTOMATION=ON
cmake --build build/bench -j "$jobs"

echo "== benchmarks (one short run each)"
shopt -s nullglob
for src in bench/*_bench.cpp; do
  name=$(basename "$src" .cpp)
  echo "-- $name"
  "build/bench/$name" --benchmark_min_time=0.01
done

echo "== shell measurement (one short run; figures only, never a failure)"
QUORVEL_MEASURE_RUNS=3 QUORVEL_MEASURE_IDLE_SECONDS=3 QUORVEL_MEASURE_CALLS=100 \
  timeout -k 10 600 scripts/measure-shell.sh --no-build build/bench/quorvel ||
  echo "test.sh: WARNING: scripts/measure-shell.sh could not measure (exit $?)" >&2
echo "== keyboard dictation measurement (one short run; figures only, never a failure)"
QUORVEL_MEASURE_ROUNDS=5 timeout -k 10 300 scripts/measure-hotkeys.sh build/bench/quorvel \
  build/asan/x11_keyboard_dictation_test ||
  echo "test.sh: WARNING: scripts/measure-hotkeys.sh could not measure (exit $?)" >&2
echo "== focused-field reader measurement (one short run; figures only, never a failure)"
QUORVEL_MEASURE_ROUNDS=20 timeout -k 10 120 scripts/measure-field-reader.sh build/bench/quorvel-field-reader \
  build/asan/x11_field_reader_test ||
  echo "test.sh: WARNING: scripts/measure-field-reader.sh could not measure (exit $?)" >&2
echo "== all tests passed"
