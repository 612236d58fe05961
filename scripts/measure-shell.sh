#!/usr/bin/env bash
# Measures the desktop shell of a Release build with the automation support
# (build/bench) and prints a short report:
#
#   1. start-up: process start to the main page's first command answered
#      (median of a few runs; goal below 1 s);
#   2. memory: proportional set size of the program and all its descendant
#      processes with every window created and idle (goal 250 MB at most);
#   3. the bridge round trip: sequential get_settings calls timed in the
#      main page through WebKitWebDriver (goal: median below 5 ms).
#
#   scripts/measure-shell.sh                     builds build/bench, measures
#   scripts/measure-shell.sh --no-build [BINARY] measures BINARY as it is
#                                                (default build/bench/quorvel)
#   scripts/measure-shell.sh --plain [--no-build] [BINARY]
#        the plain build of scripts/run.sh (build/release, no automation):
#        start-up and memory only
#   scripts/measure-shell.sh --compare BINARY_A BINARY_B
#        two plain builds as they are (for example a commit's build/release
#        and another's), side by side: alternating rounds, each build once
#        with fresh data and cache folders and once warm; medians of
#        start-up, footprint and total PSS
#
# It runs in a private D-Bus session with its own virtual display (Xvfb,
# openbox, xcompmgr), microphone and keyring, like scripts/test.sh. It
# reports the figures and does not fail on them; it exits non-zero only when
# it could not measure. QUORVEL_MEASURE_RUNS, QUORVEL_MEASURE_MEMORY_RUNS,
# QUORVEL_MEASURE_IDLE_SECONDS and QUORVEL_MEASURE_CALLS change the amounts
# (5, 3, 5 and 200).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [[ "${1:-}" == "--in-session" ]]; then
  mode=$2
  binary=$3
  # shellcheck source=scripts/test-env.sh
  source "$root/scripts/test-env.sh"
  trap 'stop_keyring; stop_test_env' EXIT
  start_keyring || true
  start_display || exit 1
  start_audio || true
  status=0
  if [[ "$mode" == compare ]]; then
    node "$root/scripts/measure-shell.mjs" --compare "$binary" "$4" || status=$?
  elif [[ "$mode" == plain ]]; then
    node "$root/scripts/measure-shell.mjs" --plain "$binary" || status=$?
  else
    node "$root/scripts/measure-shell.mjs" "$binary" || status=$?
  fi
  exit "$status"
fi

mode=full
if [[ "${1:-}" == "--compare" ]]; then
  if [[ $# -ne 3 || ! -x "$2" || ! -x "$3" ]]; then
    echo "measure-shell: --compare needs two programs" >&2
    exit 2
  fi
  if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
    npm ci --no-audit --no-fund
  fi
  exec dbus-run-session -- "$root/scripts/measure-shell.sh" --in-session compare "$(realpath "$2")" "$(realpath "$3")"
fi
if [[ "${1:-}" == "--plain" ]]; then
  mode=plain
  shift
fi
build=1
if [[ "${1:-}" == "--no-build" ]]; then
  build=0
  shift
fi
if [[ "$mode" == plain ]]; then
  binary=$(realpath -m "${1:-build/release/quorvel}")
else
  binary=$(realpath -m "${1:-build/bench/quorvel}")
fi

if [[ "$build" == 1 ]]; then
  scripts/deps.sh build test
  if [[ "$mode" == plain ]]; then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_SANITIZE=OFF \
      -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=ON
    cmake --build build/release --target quorvel -j "$(nproc 2>/dev/null || echo 2)"
  else
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_SANITIZE=OFF \
      -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=ON -DQUORVEL_AUTOMATION=ON
    cmake --build build/bench --target quorvel -j "$(nproc 2>/dev/null || echo 2)"
  fi
fi
if [[ ! -x "$binary" ]]; then
  echo "measure-shell: no program at $binary" >&2
  exit 2
fi
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund
fi

exec dbus-run-session -- "$root/scripts/measure-shell.sh" --in-session "$mode" "$binary"
