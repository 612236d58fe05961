#!/usr/bin/env bash
# Measures a dictation by keyboard in a Release build of the program and
# prints the figures (it never fails on them):
#
#   1. from the push-to-talk key press (sent through XTest) to the recorder
#      reporting that it records, microphone pre-warmed (goal: median below
#      20 ms);
#   2. from the key's release to the text shown in a window of the test's
#      own, with the transcription service on 127.0.0.1 answering at once and
#      the paste's key events included (goal: median below 150 ms).
#
#   scripts/measure-hotkeys.sh [PROGRAM [TEST]]
#
# PROGRAM defaults to build/bench/quorvel, TEST (the harness that drives it)
# to build/asan/x11_keyboard_dictation_test. Each round plays a short phrase
# into the virtual microphone in real time. QUORVEL_MEASURE_ROUNDS sets the
# number of rounds (10). It runs in a private D-Bus session with its own
# virtual display and microphone, like scripts/test.sh.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [[ "${1:-}" == "--in-session" ]]; then
  # shellcheck source=scripts/test-env.sh
  source "$root/scripts/test-env.sh"
  trap stop_test_env EXIT
  start_display || exit 1
  start_audio || exit 1
  QUORVEL_BINARY=$2 QUORVEL_REQUIRE_DISPLAY=1 QUORVEL_MEASURE_ROUNDS=${QUORVEL_MEASURE_ROUNDS:-10} \
    ASAN_OPTIONS=detect_leaks=0 "$3" --gtest_filter='*MeasurePushToTalkLatency' --gtest_brief=1 |
    grep -E '^   ' || { echo "measure-hotkeys: the measurement did not run" >&2; exit 1; }
  exit 0
fi

program=$(realpath -m "${1:-build/bench/quorvel}")
harness=$(realpath -m "${2:-build/asan/x11_keyboard_dictation_test}")
for f in "$program" "$harness"; do
  if [[ ! -x "$f" ]]; then
    echo "measure-hotkeys: $f is missing (scripts/test.sh builds both)" >&2
    exit 2
  fi
done
echo "== keyboard dictation measurement of $program"
exec dbus-run-session -- "$root/scripts/measure-hotkeys.sh" --in-session "$program" "$harness"
