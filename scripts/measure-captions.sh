#!/usr/bin/env bash
# Counts the captions card's black frames on a display without GLX, under
# openbox, without a compositor, with xcompmgr and after it stopped (see
# scripts/measure-captions.mjs for what is counted).
#
#   scripts/measure-captions.sh [BINARY [DICTATIONS_PER_PHASE]]
#        BINARY: default build/release/quorvel, as scripts/run.sh builds it;
#        the helper screen_frames comes from build/asan/tools, or from
#        QUORVEL_TEST_TOOLS_DIR.
#
# It runs in a private D-Bus session with the virtual microphone of
# scripts/test-env.sh; it reports and does not judge.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ "${1:-}" == "--in-session" ]]; then
  shift
  # shellcheck source=scripts/test-env.sh
  source "$root/scripts/test-env.sh"
  trap 'stop_test_env' EXIT
  start_audio || exit 1
  status=0
  node "$root/scripts/measure-captions.mjs" "$@" || status=$?
  exit "$status"
fi

binary=$(realpath -m "${1:-$root/build/release/quorvel}")
if [[ ! -x "$binary" ]]; then
  echo "measure-captions: no program at $binary" >&2
  exit 2
fi
export QUORVEL_TEST_TOOLS_DIR=${QUORVEL_TEST_TOOLS_DIR:-$root/build/asan/tools}
if [[ ! -x "$QUORVEL_TEST_TOOLS_DIR/screen_frames" ]]; then
  echo "measure-captions: no screen_frames in $QUORVEL_TEST_TOOLS_DIR" >&2
  exit 2
fi
cd "$root"
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund
fi
exec dbus-run-session -- "$root/scripts/measure-captions.sh" --in-session "$binary" "${2:-4}"
